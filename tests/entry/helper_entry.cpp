// A process that loads the real libqelldm.so (its library entry starts it)
// and does one thing, for the start-up and serialisation tests:
//
//   helper_entry run CODE SEV REPLY   runs LDMRouter(CODE, null); exits 0 when
//                                     the result is SEV and the first reply
//                                     logged has code point REPLY (0: none),
//                                     else 2
//   helper_entry hold READY RELEASE   takes the API mutex, creates the file
//                                     READY, waits until RELEASE exists (at
//                                     most 60 s), releases, exits 0
//   helper_entry wait READY RELEASE   only stays loaded: creates READY and waits
//                                     for RELEASE
//   helper_entry idle                 loads the library and exits 0
//
// Numbers may be given in hex with 0x.  Exit code 3: bad arguments or a failed
// step of the helper itself.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/os2.h"
#include "qelldm.h"
#include "qelrun.h"

namespace {

uint16_t firstReply() {
  uint32_t need = QelRunTakeReplies(nullptr, 0);
  if (need == 0) return 0;
  std::vector<uint8_t> buf(need);
  if (QelRunTakeReplies(buf.data(), need) != need || need < 6) return 0;
  return QelGet16(buf.data() + 4);
}

bool waitForFile(const char *path) {
  for (int i = 0; i < 6000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void touch(const char *path) { std::ofstream(path) << "1"; }

int run(const char *code, const char *sev, const char *reply) {
  uint32_t result = LDMRouter(static_cast<int32_t>(std::strtol(code, nullptr, 0)), nullptr);
  uint16_t rpy = firstReply();
  unsigned long wantSev = std::strtoul(sev, nullptr, 0);
  unsigned long wantRpy = std::strtoul(reply, nullptr, 0);
  if (result == wantSev && rpy == wantRpy) return 0;
  std::fprintf(stderr, "helper_entry: result %u reply 0x%04X, wanted %lu 0x%04lX\n", result, rpy,
               wantSev, wantRpy);
  return 2;
}

int hold(const char *ready, const char *release, bool takeMutex) {
  HMTX h = 0;
  if (takeMutex) {
    if (DosOpenMutexSem("\\sem32\\TORV\\APIANC", &h) != NO_ERROR) return 3;
    if (DosRequestMutexSem(h, SEM_INDEFINITE_WAIT) != NO_ERROR) return 3;
  }
  touch(ready);
  bool released = waitForFile(release);
  if (takeMutex) (void)DosReleaseMutexSem(h);
  return released ? 0 : 3;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "run") == 0) return run(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2], argv[3], true);
  if (argc == 4 && std::strcmp(argv[1], "wait") == 0) return hold(argv[2], argv[3], false);
  if (argc == 2 && std::strcmp(argv[1], "idle") == 0) return 0;
  std::fprintf(stderr, "usage: helper_entry run CODE SEV REPLY | hold|wait READY RELEASE | idle\n");
  return 3;
}
