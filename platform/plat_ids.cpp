// Process and thread identifiers, for trace entries and process records.
#include "platform/platform.h"

#include <sys/syscall.h>
#include <unistd.h>

extern "C" ULONG PlatProcessId(void) { return static_cast<ULONG>(getpid()); }

// Not cached: a cached value would be wrong in the child after a fork.
extern "C" ULONG PlatThreadId(void) { return static_cast<ULONG>(syscall(SYS_gettid)); }
