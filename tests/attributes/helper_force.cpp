// A process that buffers inserts into a sequential file of bare slots
// through the real libqelldm.so, forces them, and then is killed, for the
// multi-process tests of forcing buffers:
//
//   helper_force PATH RECLEN N M READY RELEASE
//
// opens PATH for insertion only (FileShare 2: others may read), puts N
// records into the open's insert buffer the way the insert command does
// (record i is "kNNNNNN " and dots, numbered from the file's end of file),
// forces the buffer (function code 41), buffers M more records without
// forcing them, writes the force's severity into READY, then waits until
// RELEASE exists (at most 60 s; the test kills it instead) and exits
// without closing.  Exit codes: 0 done, 1 open failed, 3 bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qelddm.h"
#include "qelldm.h"
#include "qelofi.h"

namespace {

// Appends one record to the insert buffer and raises the end of file.
bool bufferOne(OFI *f, uint32_t recLen) {
  if (f->bufferedCount + recLen > f->bufferSize) return false;
  uint32_t n = f->pAFE->eofNbr;
  char b[24];
  std::snprintf(b, sizeof b, "k%06u ", n % 1000000);
  std::string rec(b);
  rec.resize(recLen, '.');
  std::memcpy(f->pRecordBuf + f->bufferedCount, rec.data(), recLen);
  f->bufferedCount += recLen;
  f->pAFE->eofNbr = n + 1;
  if (f->pAFE->minArNb == 0) f->pAFE->minArNb = n;
  f->pAFE->maxArNb = n;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 7) return 3;
  uint32_t recLen = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  uint32_t n = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
  uint32_t m = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
  LDMHANDLE h = nullptr;
  OpenRFParms op{argv[1], &h, CP_ACCMTH_1405, LDM_ACC_INS, LDM_SHARE_READ, nullptr};
  uint32_t sev = LDMRouter(LDM_FC_OpenRF, &op);
  if (h == nullptr || h->bufferedInserts != 1) {
    std::ofstream(argv[5]) << "open " << sev;
    return 1;
  }
  for (uint32_t i = 0; i < n; ++i)
    if (!bufferOne(h, recLen)) return 3;
  ForceBufferParms fp{h};
  sev = LDMRouter(LDM_FC_ForceBuffer1, &fp);
  for (uint32_t i = 0; i < m; ++i)
    if (!bufferOne(h, recLen)) return 3;
  {
    std::string tmp = std::string(argv[5]) + ".tmp";
    std::ofstream(tmp) << sev;
    std::filesystem::rename(tmp, argv[5]);
  }
  for (int i = 0; i < 6000 && !std::filesystem::exists(argv[6]); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}
