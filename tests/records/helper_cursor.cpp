// A process that walks a record file with its own open through the real
// libqelldm.so, for the multi-process cursor tests:
//
//   helper_cursor walk PATH N
//
// opens PATH (access method 0x1405, get intent, shared with everyone),
// expects records 1 to N from one next per record, record N - 1 from a
// previous, record N again from a next, then closes.  The records are those
// of the test files: their first four data bytes hold their number, big end
// first.  Exit 0 when every step found what it expected; 1 the open failed;
// 2 a step found another record; 3 bad arguments; 4 the close failed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qelldm.h"

namespace {

// The record number a single-record reply holds, 0 when it holds none.
uint32_t step(LDMHANDLE h, int32_t fc) {
  std::vector<uint8_t> buf(4096);
  uint32_t rtn = 0;
  SetNxtParms p{h, 0, buf.data(), static_cast<uint32_t>(buf.size()), 1, &rtn};
  if (LDMRouter(fc, &p) != 0 || rtn != 1 || QelObjCp(buf.data()) != CP_RECORD) return 0;
  const uint8_t *d = QelObjData(buf.data());
  return uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 || std::strcmp(argv[1], "walk") != 0) return 3;
  const uint32_t n = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  if (n < 2) return 3;
  LDMHANDLE h = nullptr;
  OpenRFParms op{argv[2], &h, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_ALL, nullptr};
  if (LDMRouter(LDM_FC_OpenRF, &op) != 0 || h == nullptr) return 1;
  int rc = 0;
  for (uint32_t i = 1; i <= n && rc == 0; ++i)
    if (step(h, LDM_FC_SetNxt) != i) rc = 2;
  if (rc == 0 && step(h, LDM_FC_SetPrv) != n - 1) rc = 2;
  if (rc == 0 && step(h, LDM_FC_SetNxt) != n) rc = 2;
  if (CloseFile(h) != 0 && rc == 0) rc = 4;
  return rc;
}
