// A process that starts an unload or a load of a record file through the
// real libqelldm.so and never finishes it, for the tests of abandoned work:
//
//   helper_load unload|load PATH exit|kill|term
//
// unload: the first buffer-full of PATH's records (a buffer of one record of
// 4 bytes, so that more follow); load: one batch of one 4-byte
// record ("ABCD", for a file of record length 4) with more batches promised.
// Then the process ends with the work open: exit (no APITerm), kill
// (SIGKILL to itself) or term (APITerm, then exit).  Exit 0 when the work
// was left open as asked; 1 the first call did not leave it open; 3 bad
// arguments.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qelldm.h"

int main(int argc, char **argv) {
  if (argc != 4) return 3;
  const bool unload = std::strcmp(argv[1], "unload") == 0;
  if (!unload && std::strcmp(argv[1], "load") != 0) return 3;
  LDMHANDLE h = nullptr;
  if (unload) {
    std::vector<uint8_t> buf(10);
    uint32_t flags = 0, count = 0;
    UldRecFParms p{argv[2], &h, 0, &flags, buf.data(), static_cast<uint32_t>(buf.size()),
                   CP_ULDORD_RECNBR, &count};
    if (LDMRouter(LDM_FC_UldRecF, &p) != 0 || h == nullptr || flags != LDM_ULD_MORE) return 1;
  } else {
    uint8_t rec[10] = {10, 0, 0, 0, 0x4A, 0x14, 'A', 'B', 'C', 'D'};
    LodRecFParms p{argv[2], &h, LDM_LOD_MORE, rec, 1};
    if (LDMRouter(LDM_FC_LodRecF, &p) > 4 || h == nullptr) return 1;
  }
  if (std::strcmp(argv[3], "kill") == 0) raise(SIGKILL);
  if (std::strcmp(argv[3], "term") == 0) APITerm();
  std::_Exit(0);
}
