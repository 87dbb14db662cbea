// A process that holds a record of a record file for the tests of `ldm who`:
//
//   helper_who FILE RECNBR READY RELEASE
//
// opens FILE (access method 0x1405, get and modify, shared with all), takes
// update intent on record RECNBR, writes its process id into READY and
// waits until RELEASE exists; then closes and exits 0.
// Exit code 3: bad arguments; 4: a command failed; 5: no RELEASE within 60 s.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qelldm.h"

int main(int argc, char **argv) {
  if (argc != 5) return 3;
  const char *file = argv[1];
  uint32_t recNbr = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  LDMHANDLE h = nullptr;
  OpenRFParms op{file, &h, CP_ACCMTH_1405, LDM_ACC_GET | LDM_ACC_MOD, LDM_SHARE_ALL, nullptr};
  if (LDMRouter(LDM_FC_OpenRF, &op) >= SEV_ERROR) return 4;
  uint8_t rec[1024];
  SetUpdNbParms up{h, 0, recNbr, rec, sizeof rec};
  if (LDMRouter(LDM_FC_SetUpdNb, &up) >= SEV_ERROR) return 4;
  {
    std::string tmp = std::string(argv[3]) + ".tmp";
    std::ofstream(tmp) << getpid() << "\n";
    std::filesystem::rename(tmp, argv[3]);
  }
  for (int i = 0; !std::filesystem::exists(argv[4]); ++i) {
    if (i > 6000) return 5;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (CloseFile(h) >= SEV_ERROR) return 4;
  (void)APITerm();
  return 0;
}
