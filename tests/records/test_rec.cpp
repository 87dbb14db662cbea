// Tests of the record commands on one existing record and of insertion:
// through LDMRouter on files made by the create command.
#include "records/rec_fixture.h"

namespace {

TEST_F(RecTest, Smoke) {
  RecFile f = MakeFile("s", Shape(CP_FILCLS_KEYED, 16));
  LDMHANDLE h = OpenH(f);
  ASSERT_NE(h, nullptr);
  Model m;
  for (uint32_t k : {5u, 3u, 9u}) {
    uint32_t n = 0;
    RecAnswer a = InsKy(h, {Rec(Data(k, 16))}, LDM_AF_RECNBR, &n);
    EXPECT_EQ(a.sev, 0u);
    m[n] = Data(k, 16);
  }
  EXPECT_EQ(Check(h, m), "");
}

}  // namespace
