// The damaged mark of an index file, the library's structural check, and
// index repair: a marked index refuses every command that reaches it until
// IndexRepair rebuilt it from the records (its old contents kept beside it).
#include "index/index.h"
#include "records/rec_fixture.h"

namespace {

class RepairTest : public RecTest {
 protected:
  RecFile file() {
    RecShape s = Shape(CP_FILCLS_KEYED, 16);
    s.alts = {{4, 4, false}, {8, 4, true}};
    return MakeFile("f", s);
  }
  // 16 bytes: key, first alternate key, second (duplicates), fill.
  static std::string data(uint32_t k) {
    char b[32];
    std::snprintf(b, sizeof b, "%04u%04u%04u....", k, 9999 - k, k % 3);
    return b;
  }
  // Inserts records 1..n and closes.
  void fill(const RecFile &f, uint32_t n) {
    LDMHANDLE h = OpenH(f);
    for (uint32_t k = 1; k <= n; ++k) ASSERT_LE(InsKy(h, {Rec(data(k))}).sev, 4u);
    ASSERT_EQ(CloseFile(h) & 0xFFFF, 0u);
  }
  // The index files of the family, primary first.
  std::vector<std::string> indexes(const RecFile &f) {
    LDMHANDLE h = OpenH(f);
    std::vector<std::string> names;
    for (OFI *p = h->pBaseLink->pNextInOpen; p != nullptr; p = p->pNextInOpen)
      names.push_back(p->pAFE->pFileName);
    EXPECT_EQ(CloseFile(h) & 0xFFFF, 0u);
    return names;
  }
  static APIRET check(const std::string &path, uint32_t *pBad) {
    HFILE hf = 0;
    ULONG action = 0;
    EXPECT_EQ(DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr),
              NO_ERROR);
    uint32_t nPairs = 0;
    APIRET rc = IndexCheckFile(hf, &nPairs, pBad);
    (void)DosClose(hf);
    return rc;
  }
};

TEST_F(RepairTest, MarkedIndexRefusesCommandsUntilRepaired) {
  RecFile f = file();
  fill(f, 300);
  std::vector<std::string> idx = indexes(f);
  ASSERT_EQ(idx.size(), 3u);
  uint32_t bad = 0;
  for (const std::string &n : idx) EXPECT_EQ(check(n, &bad), NO_ERROR) << n;

  // Damage the first alternate index's block 1 and mark it.
  std::string before = LdmReadFile(idx[1]);
  std::string broken = before;
  for (size_t i = 4096 + 40; i < 4096 + 200; ++i) broken[i] = '\x5a';
  LdmWriteFile(idx[1], broken);
  EXPECT_EQ(check(idx[1], &bad), static_cast<APIRET>(ERROR_INVALID_DATA));
  ASSERT_EQ(IndexMarkDamagedByName(idx[1].c_str(), true), NO_ERROR);
  EXPECT_TRUE(IndexIsDamagedByName(idx[1].c_str()));
  EXPECT_FALSE(IndexIsDamagedByName(idx[0].c_str()));

  // Commands that reach it answer the damaged-index reply naming it.
  LDMHANDLE h = OpenH(f);
  RecAnswer a = InsKy(h, {Rec(data(301))});
  EXPECT_EQ(a.sev, 8u);
  ASSERT_TRUE(a.has(CP_RPY_1249));
  ASSERT_EQ(CloseFile(h) & 0xFFFF, 0u);

  uint32_t n = 0;
  ASSERT_EQ(IndexRepair(f.path.c_str(), &n), 0u) << Replies();
  EXPECT_EQ(n, 3u);
  for (const std::string &x : idx) {
    EXPECT_FALSE(IndexIsDamagedByName(x.c_str())) << x;
    EXPECT_EQ(check(x, &bad), NO_ERROR) << x;
  }
  EXPECT_EQ(LdmReadFile(idx[1] + ".bak"), broken);   // the old contents, kept

  h = OpenH(f);
  EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "");
  EXPECT_LE(InsKy(h, {Rec(data(301))}).sev, 4u);
  EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "");
  ASSERT_EQ(CloseFile(h) & 0xFFFF, 0u);
}

// Repair of a file some of whose records were deleted: the primary index
// takes the inactive records onto its inactive list, the indexes agree with
// the records, and a file open elsewhere is not repaired under its opens.
TEST_F(RepairTest, RepairRebuildsFromRecordsAndRefusesAnOpenFile) {
  RecFile f = file();
  fill(f, 40);
  LDMHANDLE h = OpenH(f);
  for (uint32_t k : {3u, 17u, 18u}) {
    ASSERT_LE(UpdKy(h, Data(k, 4)).sev, 4u);
    ASSERT_EQ(Del(h).sev, 0u);
  }
  EXPECT_EQ(IndexRepair(f.path.c_str(), nullptr), 8u);   // open here: sharing
  EXPECT_GT(LdmTakeReplies().size(), 0u);
  ASSERT_EQ(CloseFile(h) & 0xFFFF, 0u);
  ASSERT_EQ(IndexRepair(f.path.c_str(), nullptr), 0u) << Replies();
  h = OpenH(f);
  std::vector<uint32_t> inactive;
  EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink, &inactive), "");
  EXPECT_EQ(inactive.size(), 3u);
  ASSERT_EQ(CloseFile(h) & 0xFFFF, 0u);
}

}  // namespace
