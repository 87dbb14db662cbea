// Helper for the trace tests, run as a child process.
//   die-holding: takes the trace mutex and ends without releasing it.
#include <cstring>

#include "platform/os2.h"

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "die-holding") == 0) {
    HMTX h = 0;
    if (DosOpenMutexSem("\\SEM32\\HUV$TRAC", &h) != NO_ERROR) return 2;
    if (DosRequestMutexSem(h, 5000) != NO_ERROR) return 3;
    return 0;
  }
  return 1;
}
