// A process that opens a record file through the real libqelldm.so and
// holds the open, for the multi-process tests of opening and closing:
//
//   helper_open hold PATH SHARE INTENTS READY RELEASE [DIR]
//
// (working in DIR when given; READY and RELEASE are then absolute) opens PATH (access method 0x1405) with the FileShare and AccIntList given,
// writes the open's severity into the file READY, then waits until RELEASE
// exists (at most 60 s; a test may kill it instead), closes and exits 0.
// A failed open exits 1 after writing READY.  Exit code 3: bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qelldm.h"

int main(int argc, char **argv) {
  if ((argc != 7 && argc != 8) || std::strcmp(argv[1], "hold") != 0) return 3;
  if (argc == 8) {
    std::error_code ec;
    std::filesystem::current_path(argv[7], ec);
    if (ec) return 3;
  }
  LDMHANDLE h = nullptr;
  OpenRFParms p{argv[2], &h, CP_ACCMTH_1405,
                static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)),
                static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 0)), nullptr};
  uint32_t sev = LDMRouter(LDM_FC_OpenRF, &p);
  {
    std::string tmp = std::string(argv[5]) + ".tmp";
    std::ofstream(tmp) << sev;
    std::filesystem::rename(tmp, argv[5]);
  }
  if (h == nullptr) return 1;
  for (int i = 0; i < 6000 && !std::filesystem::exists(argv[6]); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return CloseFile(h) == 0 ? 0 : 2;
}
