// Cursors of opens made by the open command: each open keeps its own, in
// one process and across processes, on files with and without an index.
#include <string>
#include <vector>

#include "files/openrf_fixture.h"

namespace {

class CursorOpenTest : public OpenRfTest {
 protected:
  // The number a single-record reply of next or previous holds (the test
  // files keep it in their records' first four bytes), 0 for none.
  static uint32_t Step(LDMHANDLE h, int32_t fc, uint32_t *pSev = nullptr) {
    std::vector<uint8_t> buf(4096);
    uint32_t rtn = 0;
    SetNxtParms p{h, 0, buf.data(), static_cast<uint32_t>(buf.size()), 1, &rtn};
    uint32_t sev = LDMRouter(fc, &p);
    if (pSev != nullptr) *pSev = sev;
    if (rtn != 1 || QelObjCp(buf.data()) != CP_RECORD) return 0;
    const uint8_t *d = QelObjData(buf.data());
    return uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
  }
};

// Two opens in this process and a third in a child: no move of one is seen
// by another; keyed files bring each open's key buffer along.
TEST_F(CursorOpenTest, OneOpensMoveNeverMovesAnothersMultiProcess) {
  for (uint16_t cls : {CP_FILCLS_DIRECT, CP_FILCLS_KEYED}) {
    SCOPED_TRACE(cls);
    RfShape s;
    s.fileClass = cls;
    s.records = 6;
    std::string path = MakeFile(cls == CP_FILCLS_KEYED ? "k.rec" : "d.rec", s);
    LDMHANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(Open(path, &a, CP_ACCMTH_1405, LDM_ACC_GET), 0);
    ASSERT_EQ(Open(path, &b, CP_ACCMTH_1405, LDM_ACC_GET), 0);
    uint32_t sev = 0;
    for (uint32_t i = 1; i <= 3; ++i) {
      EXPECT_EQ(Step(a, LDM_FC_SetNxt, &sev), i);
      EXPECT_EQ(sev, 0u);
    }
    EXPECT_EQ(Step(b, LDM_FC_SetNxt), 1u);
    EXPECT_EQ(LdmRun({LdmHelperPath("helper_cursor"), "walk", path, "5"}), 0);
    EXPECT_EQ(Step(a, LDM_FC_SetNxt), 4u);
    EXPECT_EQ(Step(b, LDM_FC_SetNxt), 2u);
    SetEOFParms eof{b};
    EXPECT_EQ(LDMRouter(LDM_FC_SetEOF, &eof), 0u);
    EXPECT_EQ(Step(b, LDM_FC_SetPrv), 6u);
    EXPECT_EQ(Step(a, LDM_FC_SetPrv), 3u);
    if (cls == CP_FILCLS_KEYED) {
      // The key buffer follows each open's own cursor: the key of record 3
      // (its first four bytes, the key) in a's, of record 6 in b's.
      for (auto [h, n] : {std::pair{a, 3u}, {b, 6u}}) {
        const uint8_t *k = h->pBaseLink->pKeyBuf;
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(QelObjCp(k), CP_KEYVAL);
        ASSERT_EQ(QelObjLen(k), uint32_t{DDM_HDR + 4});
        const uint8_t *d = QelObjData(k);
        EXPECT_EQ(uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3], n);
      }
    }
    EXPECT_EQ(Close(a), 0);
    EXPECT_EQ(Close(b), 0);
  }
}

}  // namespace
