// Child process for the runtime tests.  Sub-commands:
//   block <address hex> <text> <pool handle> <address hex>
//       the block at the first address holds <text> (with its NUL); the child
//       appends "+child" to it and frees the block at the second address
//       (kind 2) through the pool handle.  Exit 0 when all held, 1 when the
//       text differed, 2 when the free failed.
//   mask        exit code: TraceLevelMask() (low 8 bits)
//   sem         exit code: 1 when TraceSemHandle() is nonzero, else 0
//   tmp <path> [quick]
//       hands the file to ChainTmpFile and exits normally, or with "quick"
//       ends without the process's exit handlers (_exit).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "qelrun.h"

int main(int argc, char **argv) {
  if (argc < 2) return 100;
  std::string cmd = argv[1];
  if (cmd == "block" && argc == 6) {
    if (PlatAreaAttach() != NO_ERROR) return 101;
    auto *p = reinterpret_cast<char *>(std::strtoull(argv[2], nullptr, 16));
    auto *q = reinterpret_cast<void *>(std::strtoull(argv[5], nullptr, 16));
    if (std::strcmp(p, argv[3]) != 0) return 1;
    std::strcat(p, "+child");
    return FreeMemory(static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)), q,
                      QELRUN_MEM_SHARED) == 0 ? 0 : 2;
  }
  if (cmd == "mask") return TraceLevelMask() & 0xFF;
  if (cmd == "sem") return TraceSemHandle() != 0 ? 1 : 0;
  if (cmd == "tmp" && argc >= 3) {
    ChainTmpFile(argv[2], 1);
    if (argc > 3 && std::strcmp(argv[3], "quick") == 0) _exit(0);
    return 0;
  }
  return 100;
}
