// The library entry of libqelldm.so.
//
// The operating system calls the entry when it loads the library into a
// process (flag 0) and when it unloads it (flag 1).  Loading runs initdata;
// on Linux a load cannot be refused, so a start-up that fails leaves the
// process's start-up state failed (gLdmStartup) and every command answers
// severity 16 with a reply that says why.  Unloading does nothing: shared
// state is never torn down.
//
// This file is part of libqelldm.so only; the tests call initdata themselves.
#include <cstdint>

#include "entry/entry.h"

namespace {

enum : uint32_t { ENTRY_LOAD = 0, ENTRY_UNLOAD = 1 };

// 1 on success, 0 on failure (a failed start-up), as the loader expects.
uint32_t libraryEntry(uint32_t flag) {
  switch (flag) {
    case ENTRY_LOAD:
      return initdata();
    case ENTRY_UNLOAD:
      return 1;
    default:
      return 0;
  }
}

__attribute__((constructor)) void onLoad() { (void)libraryEntry(ENTRY_LOAD); }

}  // namespace
