// Process and thread identifiers, and starting a detached program (used by
// our tools for their background keepers).
#include "platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/plat_int.h"

extern char **environ;

// Both identifiers are asked for on every command (the owners of the
// entry locks, the trace), so each is a system call once per process and
// thread, not per call.  A fork makes a new process whose one thread is the
// forking one: the handler below forgets both there, and the thread's
// number is also kept with the process it was learnt in.
namespace {

std::atomic<ULONG> gPid{0};
thread_local ULONG tTid = 0;
thread_local ULONG tTidPid = 0;

void forgetAfterFork() {
  gPid.store(0, std::memory_order_relaxed);
  tTid = 0;
  tTidPid = 0;
}

const int gAtFork = pthread_atfork(nullptr, nullptr, forgetAfterFork);

}  // namespace

extern "C" ULONG PlatProcessId(void) {
  (void)gAtFork;
  ULONG pid = gPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<ULONG>(getpid());
    gPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

extern "C" ULONG PlatThreadId(void) {
  ULONG pid = PlatProcessId();
  if (tTidPid != pid) {
    tTid = static_cast<ULONG>(syscall(SYS_gettid));
    tTidPid = pid;
  }
  return tTid;
}

extern "C" int PlatProcessAlive(ULONG pid) {
  if (pid == 0) return 0;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? 1 : 0;
}

extern "C" APIRET PlatSelfPath(char *out, size_t cbOut) {
  if (out == nullptr || cbOut == 0) return ERROR_INVALID_PARAMETER;
  ssize_t n = readlink("/proc/self/exe", out, cbOut - 1);
  if (n < 0) return PlatErrnoToRc(errno);
  if (static_cast<size_t>(n) >= cbOut - 1) return ERROR_BUFFER_OVERFLOW;
  out[n] = '\0';
  return NO_ERROR;
}

extern "C" APIRET PlatStartDetached(const char *path, char *const argv[]) {
  if (path == nullptr || argv == nullptr) return ERROR_INVALID_PARAMETER;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int err = posix_spawn(&pid, path, &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return err == 0 ? APIRET{NO_ERROR} : PlatErrnoToRc(err);
}
