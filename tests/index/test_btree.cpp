// The index engine: the file format, the shared header and block cache, and
// search, insertion and deletion, checked against a simple model and by the
// file checker after the changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "index/btree_check.h"
#include "index/index_fixture.h"
#include "common/ldmreplies.h"

// The checker is a test-only module of this folder; it is built with this program.

namespace {

using namespace idxtest;

// ---- the model -------------------------------------------------------------------------

// Keys with their record numbers in the order they were added.
struct Model {
  std::map<std::string, std::vector<uint32_t>> keys;
  bool dups = false;

  uint16_t insert(const std::string &k, uint32_t rn) {
    auto it = keys.find(k);
    if (it == keys.end()) {
      keys[k] = {rn};
      return BT_OK;
    }
    if (dups) it->second.push_back(rn);
    return BT_DUPLICATE;
  }
  uint16_t erase(const std::string &k, uint32_t rn) {
    auto it = keys.find(k);
    if (it == keys.end()) return BT_NOT_FOUND;
    auto r = std::find(it->second.begin(), it->second.end(), rn);
    if (r == it->second.end()) return BT_NOT_FOUND;
    it->second.erase(r);
    if (it->second.empty()) keys.erase(it);
    return BT_OK;
  }
  std::vector<std::pair<std::string, uint32_t>> pairs() const {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const auto &[k, v] : keys)
      for (uint32_t rn : v) out.emplace_back(k, rn);
    return out;
  }
  // Expected TreeSearch answer for a full-length key: status, key, record.
  std::tuple<uint16_t, std::string, uint32_t> search(const std::string &k, int type) const {
    if (keys.empty()) return {BT_INTERNAL, "", 0};
    auto ge = keys.lower_bound(k);
    auto gt = keys.upper_bound(k);
    bool present = ge != keys.end() && ge->first == k;
    auto first = [](auto it) {
      return std::tuple<uint16_t, std::string, uint32_t>{
          it->second.size() > 1 ? BT_DUPLICATE : BT_OK, it->first, it->second.front()};
    };
    auto last = [](auto it) {
      return std::tuple<uint16_t, std::string, uint32_t>{
          it->second.size() > 1 ? BT_DUPLICATE : BT_OK, it->first, it->second.back()};
    };
    auto none = std::tuple<uint16_t, std::string, uint32_t>{BT_NOT_FOUND, "", 0};
    auto below = [&]() { return ge == keys.begin() ? none : last(std::prev(ge)); };
    switch (type) {
      case BT_SRCH_GE: return ge == keys.end() ? none : first(ge);
      case BT_SRCH_GT: return gt == keys.end() ? none : first(gt);
      case BT_SRCH_EQ: return present ? first(ge) : none;
      case BT_SRCH_LE: return present ? first(ge) : below();
      case BT_SRCH_GE_LAST: return present ? last(ge) : (ge == keys.end() ? none : first(ge));
      case BT_SRCH_LT: return below();
    }
    return none;
  }
};

class BtreeTest : public IndexTest {
 protected:
  // Flushes, runs the checker and compares the file with the model.
  void Verify(Open &o, const Model &m, const char *where) {
    ASSERT_EQ(PinnedBuffers(o), 0u) << where;
    ASSERT_EQ(Flush(o), SEV_OK) << where;
    // The flush visited every changed buffer: none was changed after its release.
    for (BlockBuf *b = Hdr(o)->pMRU; b != nullptr; b = b->pOlder)
      ASSERT_NE(b->img[BLK_STATE], STATE_CHANGED) << where << ": block " << b->blkNo;
    ASSERT_EQ(Hdr(o)->pDirty, nullptr) << where;
    btcheck::Result r = btcheck::CheckIndexFile(o.path);
    ASSERT_TRUE(r.ok) << where << ": " << r.error;
    ASSERT_EQ(r.pairs, m.pairs()) << where;
  }

  // Walks the index forward and backward with KeyRetrieve and compares with the model.
  void VerifyWalk(Open &o, const Model &m) {
    auto want = m.pairs();
    uint32_t L = IndexKeyLength(o.x);
    std::vector<uint8_t> key(L);
    std::vector<std::pair<std::string, uint32_t>> got;
    uint32_t rn = 0;
    uint16_t rc = KeyRetrieve(o.x, BT_FIRST, 1, key.data(), &rn);
    if (want.empty()) {
      EXPECT_EQ(rc, BT_INTERNAL);
      return;
    }
    while (rc == BT_OK || rc == BT_DUPLICATE) {
      got.emplace_back(std::string(key.begin(), key.end()), rn);
      ASSERT_LE(got.size(), want.size());
      rc = KeyRetrieve(o.x, BT_NEXT, 1, key.data(), &rn);
    }
    EXPECT_EQ(rc, BT_END);
    EXPECT_EQ(got, want);
    uint32_t blk = 0, pos = 0;
    IndexGetPosition(o.x, &blk, &pos);
    EXPECT_EQ(blk, IndexLastLeaf(o.x));
    EXPECT_EQ(pos, 0u);
    got.clear();
    rc = KeyRetrieve(o.x, BT_LAST, 1, key.data(), &rn);
    while (rc == BT_OK || rc == BT_DUPLICATE) {
      got.emplace_back(std::string(key.begin(), key.end()), rn);
      ASSERT_LE(got.size(), want.size());
      rc = KeyRetrieve(o.x, BT_PREV, 1, key.data(), &rn);
    }
    EXPECT_EQ(rc, BT_END);
    std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }

  // Random searches of every type, compared with the model.
  void VerifySearches(Open &o, const Model &m, std::mt19937 &rng, uint32_t range, int n) {
    uint32_t L = IndexKeyLength(o.x);
    static constexpr int kTypes[] = {BT_SRCH_GE, BT_SRCH_GT, BT_SRCH_EQ, BT_SRCH_LE, BT_SRCH_GE_LAST,
                                     BT_SRCH_LT};
    for (int i = 0; i < n; ++i) {
      std::string k = KeyOf(rng() % range, L);
      int type = kTypes[rng() % 6];
      std::string buf = k;
      uint32_t rn = 0;
      uint16_t rc = TreeSearch(o.x, reinterpret_cast<uint8_t *>(buf.data()), L, &rn, type, 1);
      auto [wrc, wkey, wrn] = m.search(k, type);
      ASSERT_EQ(rc, wrc) << "type " << type;
      if (rc == BT_OK || rc == BT_DUPLICATE) {
        ASSERT_EQ(buf, wkey) << "type " << type;
        ASSERT_EQ(rn, wrn) << "type " << type;
        // The position stands on the record found.
        uint32_t cur = 0;
        std::string ck(L, '\0');
        ASSERT_EQ(KeyRetrieve(o.x, BT_CURRENT, 0, reinterpret_cast<uint8_t *>(ck.data()), &cur), BT_OK);
        ASSERT_EQ(cur, wrn);
        ASSERT_EQ(ck, wkey);
      }
      ASSERT_EQ(PinnedBuffers(o), 0u);
    }
  }
};

// ---- format -------------------------------------------------------------------------------

TEST_F(BtreeTest, HeaderSizesFollowTheKeyLength) {
  struct Case {
    uint16_t L;
    uint32_t maxKeys, minKeys, maxRecs;
  };
  for (Case c : {Case{1, 312, 208, 1015}, Case{4, 253, 169, 1015}, Case{255, 15, 10, 952}}) {
    uint8_t h[kIndexHdrSize];
    std::memset(h, 0xEE, sizeof h);
    BuildIndexHdr(h, c.L, 1);
    EXPECT_EQ(QelGet32(h + 0), 0u);
    EXPECT_EQ(QelGet32(h + 4), c.maxKeys) << c.L;
    EXPECT_EQ(QelGet32(h + 8), c.maxRecs) << c.L;
    EXPECT_EQ(QelGet16(h + 52), c.minKeys) << c.L;
    EXPECT_EQ(QelGet16(h + 54), c.L);
    EXPECT_EQ(h[56], 2);
    EXPECT_EQ(h[57], 1);
    uint8_t zeros[4096] = {};
    EXPECT_EQ(std::memcmp(h + 12, zeros, 40), 0);
    EXPECT_EQ(std::memcmp(h + 58, zeros, 4096 - 58), 0);
  }
  uint8_t h[kIndexHdrSize];
  BuildIndexHdr(h, 4, 2);   // only 1 allows duplicates
  EXPECT_EQ(h[57], 0);
}

TEST_F(BtreeTest, NewFileIsOneBlockAndTheFirstKeyAddsBlockOne) {
  std::string path = Create("a.idx", 4, false);
  EXPECT_EQ(FileSize(path), 4096);
  Open &o = OpenIndex(path);
  ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(7, 4)), 1, 0), BT_OK);
  EXPECT_EQ(HdrField(o, HDR_ROOT), 1u);
  EXPECT_EQ(HdrField(o, HDR_FIRSTLEAF), 1u);
  EXPECT_EQ(HdrField(o, HDR_LASTLEAF), 1u);
  ASSERT_EQ(Flush(o), SEV_OK);
  EXPECT_EQ(FileSize(path), 8192);
  btcheck::Result r = btcheck::CheckIndexFile(path);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.keyBlocks, 1u);
}

// The two-key leaf with a record block: AB (7), CD (3 and 9).
TEST_F(BtreeTest, LeafAndRecordBlockLayout) {
  std::string path = Create("l2.idx", 2, true);
  Open &o = OpenIndex(path);
  ASSERT_EQ(TreeInsert(o.x, U8("CD"), 3, 0), BT_OK);
  ASSERT_EQ(TreeInsert(o.x, U8("AB"), 7, 0), BT_OK);
  ASSERT_EQ(TreeInsert(o.x, U8("CD"), 9, 0), BT_DUPLICATE);
  ASSERT_EQ(Close(o), BT_OK);
  std::string f = LdmReadFile(path);
  ASSERT_EQ(f.size(), 3u * 4096);
  const uint8_t *b1 = U8(f) + 4096, *b2 = U8(f) + 8192;
  // Block 1: header, then P0; AB 7 0 P1; CD 3 2 P2; then zeros.
  EXPECT_EQ(QelGet32(b1 + 0), 1u);
  EXPECT_EQ(QelGet32(b1 + 4), 2u);
  EXPECT_EQ(QelGet32(b1 + 8), 4064u - 4 - 2 * 14);
  EXPECT_EQ(b1[28], BT_KEYBLK);
  const uint8_t want1[] = {0, 0, 0, 0, 'A', 'B', 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           'C', 'D', 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b1 + 32, want1, sizeof want1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b1) + 32 + sizeof want1, 4096 - 32 - sizeof want1),
            std::string(4096 - 32 - sizeof want1, '\0'));
  // Block 2: the record block of CD: the key copy, then 9; previous = 1.
  EXPECT_EQ(QelGet32(b2 + 0), 2u);
  EXPECT_EQ(QelGet32(b2 + 4), 1u);
  EXPECT_EQ(QelGet32(b2 + 8), 4064u - 2 - 4);
  EXPECT_EQ(QelGet32(b2 + 12), 0u);
  EXPECT_EQ(QelGet32(b2 + 16), 1u);
  EXPECT_EQ(b2[28], BT_RECBLK);
  const uint8_t want2[] = {'C', 'D', 9, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b2 + 32, want2, sizeof want2), 0);
  btcheck::Result r = btcheck::CheckIndexFile(path);
  EXPECT_TRUE(r.ok) << r.error;
}

// ---- randomised runs against the model ---------------------------------------------------------

struct RunCase {
  uint16_t L;
  bool dups;
  uint32_t nOps;
  uint32_t keyRange;    // keys drawn from 0..keyRange-1
  uint32_t checkEvery;
};

// A case's name, for the test's name and for GoogleTest's printing.
std::string RunName(const RunCase &c) {
  return "L" + std::to_string(c.L) + (c.dups ? "Dups" : "Unique") +
         (c.keyRange < 1000000 ? "Of" + std::to_string(c.keyRange) : "");
}
void PrintTo(const RunCase &c, std::ostream *os) { *os << RunName(c); }

class BtreeRandom : public BtreeTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(BtreeRandom, InsertDeleteMatchesModel) {
  const RunCase c = GetParam();
  std::string path = Create("r.idx", c.L, c.dups);
  Open *o = &OpenIndex(path);
  Model m;
  m.dups = c.dups;
  std::mt19937 rng(c.L * 7919 + (c.dups ? 1 : 0));
  uint32_t nextRec = 1;
  std::vector<std::pair<std::string, uint32_t>> live;
  for (uint32_t op = 1; op <= c.nOps; ++op) {
    // Grow for the first half, then shrink; delete misses now and then.
    bool growing = op <= c.nOps / 2;
    bool del = !live.empty() && (rng() % 100) < (growing ? 25u : 70u);
    if (del) {
      size_t i = rng() % live.size();
      auto [k, rn] = live[i];
      if (rng() % 10 == 0) rn += 1000000;   // a record number the key does not hold
      uint16_t want = m.erase(k, rn);
      ASSERT_EQ(TreeDelete(o->x, U8(k), rn, 0), want) << "op " << op;
      if (want == BT_OK) {
        live[i] = live.back();
        live.pop_back();
      }
    } else {
      std::string k = KeyOf(rng() % c.keyRange, c.L);
      uint32_t rn = nextRec++;
      uint16_t want = m.insert(k, rn);
      ASSERT_EQ(TreeInsert(o->x, U8(k), rn, 1), want) << "op " << op;
      if (want == BT_OK || c.dups) {
        live.emplace_back(k, rn);
        // The position was left on the new entry or record.
        std::string cur(c.L, '\0');
        uint32_t crn = 0;
        ASSERT_EQ(KeyRetrieve(o->x, BT_CURRENT, 0, reinterpret_cast<uint8_t *>(cur.data()), &crn), BT_OK);
        ASSERT_EQ(crn, rn) << "op " << op;
        ASSERT_EQ(cur, k) << "op " << op;
      }
    }
    if (op % c.checkEvery == 0) {
      ASSERT_NO_FATAL_FAILURE(Verify(*o, m, "step"));
    }
    if (op == c.nOps / 3 || op == (2 * c.nOps) / 3) {
      // Midway: close, reopen and compare again (walks and searches too).
      o = &Reopen(*o);
      ASSERT_NO_FATAL_FAILURE(Verify(*o, m, "reopened"));
      ASSERT_NO_FATAL_FAILURE(VerifyWalk(*o, m));
      ASSERT_NO_FATAL_FAILURE(VerifySearches(*o, m, rng, c.keyRange, 300));
    }
  }
  // Empty the index completely.
  for (auto &[k, rn] : live) {
    ASSERT_EQ(TreeDelete(o->x, U8(k), rn, 0), m.erase(k, rn));
  }
  ASSERT_NO_FATAL_FAILURE(Verify(*o, m, "emptied"));
  EXPECT_EQ(HdrField(*o, HDR_ROOT), 0u);
  EXPECT_EQ(HdrField(*o, HDR_INUSE), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    KeyLengths, BtreeRandom,
    ::testing::Values(RunCase{1, false, 1500, 256, 1}, RunCase{1, true, 3000, 40, 10},
                      RunCase{4, true, 7000, 3, 100},
                      RunCase{4, false, 30000, 1u << 30, 500}, RunCase{4, true, 12000, 2000, 200},
                      RunCase{17, false, 8000, 1u << 30, 100}, RunCase{17, true, 6000, 500, 60},
                      RunCase{255, false, 6000, 1u << 30, 10}, RunCase{255, true, 2500, 300, 5}),
    [](const ::testing::TestParamInfo<RunCase> &i) { return RunName(i.param); });

}  // namespace

namespace {

using namespace idxtest;

// Counts of the root's children, left to right.
std::vector<uint32_t> ChildCounts(const std::string &path) {
  std::string f = LdmReadFile(path);
  const uint8_t *h = U8(f);
  uint32_t root = QelGet32(h), L = QelGet16(h + 54);
  const uint8_t *r = h + root * 4096;
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i <= QelGet32(r + 4); ++i) out.push_back(QelGet32(h + QelGet32(r + 32 + i * (L + 12)) * 4096 + 4));
  return out;
}

TEST_F(BtreeTest, AscendingInsertsFillThenSplitTwoIntoThree) {
  std::string path = Create("s.idx", 255, false);
  Open &o = OpenIndex(path);
  for (uint32_t k = 1; k <= 15; ++k) ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(k, 255)), k, 0), BT_OK) << k;
  ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(16, 255)), 16, 0), BT_OK);
  ASSERT_EQ(Flush(o), SEV_OK);
  btcheck::Result r = btcheck::CheckIndexFile(path);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(ChildCounts(path), (std::vector<uint32_t>{5, 10}));
  EXPECT_EQ(r.pairs[5].second, 6u);   // the root holds the 6th key
  for (uint32_t k = 17; k <= 31; ++k) ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(k, 255)), k, 0), BT_OK) << k;
  ASSERT_EQ(Flush(o), SEV_OK);
  EXPECT_EQ(ChildCounts(path), (std::vector<uint32_t>{15, 15}));
  ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(32, 255)), 32, 0), BT_OK);
  ASSERT_EQ(Flush(o), SEV_OK);
  EXPECT_EQ(ChildCounts(path), (std::vector<uint32_t>{10, 10, 10}));
  r = btcheck::CheckIndexFile(path);
  EXPECT_TRUE(r.ok) << r.error;
}

// A full leaf passing a key to its neighbour: the unbounded walk (reach 0)
// passes one; a bounded reach evens the two out, so that the next
// insertions into either find room (keys beyond the new one move, the
// position stays on it).
TEST_F(BtreeTest, BoundedReachEvensOutWithTheNeighbour) {
  IndexSettings s = IndexGetSettings();
  for (uint32_t reach : {0u, 4u}) {
    SCOPED_TRACE(reach);
    s.reach = reach;
    IndexSetSettings(s);
    std::string path = Create("n" + std::to_string(reach) + ".idx", 255, false);
    Open &o = OpenIndex(path);
    for (uint32_t k = 1; k <= 16; ++k) ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(k * 10, 255)), k, 0), BT_OK);
    for (uint32_t k = 71; k <= 75; ++k) ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(k, 255)), k, 0), BT_OK);
    ASSERT_EQ(Flush(o), SEV_OK);
    ASSERT_EQ(ChildCounts(path), (std::vector<uint32_t>{5, 15}));
    ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(76, 255)), 76, 1), BT_OK);
    ASSERT_EQ(Flush(o), SEV_OK);
    EXPECT_EQ(ChildCounts(path), reach == 0 ? (std::vector<uint32_t>{6, 15}) : (std::vector<uint32_t>{10, 11}));
    std::string cur(255, '\0');
    uint32_t rn = 0;
    ASSERT_EQ(KeyRetrieve(o.x, BT_CURRENT, 0, reinterpret_cast<uint8_t *>(cur.data()), &rn), BT_OK);
    EXPECT_EQ(rn, 76u);
    EXPECT_TRUE(cur == KeyOf(76, 255));
    btcheck::Result r = btcheck::CheckIndexFile(path);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.pairs.size(), 22u);
  }
}

}  // namespace

namespace {

using namespace idxtest;

// ---- searching and stepping ----------------------------------------------------------------

// Keys K1a (record 100), K2a (records 1, 5, 9), K3a (record 200).
class BtreeSearch : public BtreeTest {
 protected:
  void SetUp() override {
    BtreeTest::SetUp();
    o_ = &OpenIndex(Create("k.idx", 3, true));
    ASSERT_EQ(TreeInsert(o_->x, U8("K1a"), 100, 0), BT_OK);
    ASSERT_EQ(TreeInsert(o_->x, U8("K2a"), 1, 0), BT_OK);
    ASSERT_EQ(TreeInsert(o_->x, U8("K2a"), 5, 0), BT_DUPLICATE);
    ASSERT_EQ(TreeInsert(o_->x, U8("K2a"), 9, 0), BT_DUPLICATE);
    ASSERT_EQ(TreeInsert(o_->x, U8("K3a"), 200, 0), BT_OK);
  }
  // TreeSearch with a 3-byte buffer holding key; returns status, key found, record.
  std::tuple<uint16_t, std::string, uint32_t> Search(const std::string &key, int type, uint32_t rn = 0,
                                                     uint32_t len = 0) {
    std::string buf = key;
    buf.resize(3);
    uint16_t rc = TreeSearch(o_->x, reinterpret_cast<uint8_t *>(buf.data()),
                             len != 0 ? len : static_cast<uint32_t>(key.size()), &rn, type, 1);
    return {rc, rc == BT_OK || rc == BT_DUPLICATE ? buf : "", rn};
  }
  std::tuple<uint16_t, std::string, uint32_t> Step(int step, int move = 1) {
    std::string buf(3, '\0');
    uint32_t rn = 0;
    uint16_t rc = KeyRetrieve(o_->x, step, move, reinterpret_cast<uint8_t *>(buf.data()), &rn);
    return {rc, rc == BT_OK || rc == BT_DUPLICATE ? buf : "", rn};
  }
  using R = std::tuple<uint16_t, std::string, uint32_t>;
  Open *o_ = nullptr;
};

TEST_F(BtreeSearch, RelationalTypesLandOnFirstOrLastRecord) {
  EXPECT_EQ(Search("K2a", BT_SRCH_GE), (R{BT_DUPLICATE, "K2a", 1}));
  EXPECT_EQ(Search("K2a", BT_SRCH_GE_LAST), (R{BT_DUPLICATE, "K2a", 9}));
  EXPECT_EQ(Search("K2a", BT_SRCH_GT), (R{BT_OK, "K3a", 200}));
  EXPECT_EQ(Search("K2a", BT_SRCH_LT), (R{BT_OK, "K1a", 100}));
  EXPECT_EQ(Search("K2z", BT_SRCH_LE), (R{BT_DUPLICATE, "K2a", 9}));
  EXPECT_EQ(Search("K2a", BT_SRCH_EQ, 5), (R{BT_DUPLICATE, "K2a", 5}));
  EXPECT_EQ(Search("K2a", BT_SRCH_EQ, 7), (R{BT_NOT_FOUND, "", 7}));
  EXPECT_EQ(std::get<0>(Search("K3a", BT_SRCH_GT)), BT_NOT_FOUND);
  EXPECT_EQ(std::get<0>(Search("K1a", BT_SRCH_LT)), BT_NOT_FOUND);
  // A partial key matches by its leading bytes.
  EXPECT_EQ(Search("K2", BT_SRCH_GE, 0, 2), (R{BT_DUPLICATE, "K2a", 1}));
  EXPECT_EQ(Search("K2", BT_SRCH_GT, 0, 2), (R{BT_OK, "K3a", 200}));
}

TEST_F(BtreeSearch, StepsWalkTheRecordsOfADuplicatedKey) {
  ASSERT_EQ(Search("K2a", BT_SRCH_GE), (R{BT_DUPLICATE, "K2a", 1}));
  EXPECT_EQ(Step(BT_NEXT), (R{BT_DUPLICATE, "K2a", 5}));
  EXPECT_EQ(Step(BT_NEXT), (R{BT_OK, "K2a", 9}));
  EXPECT_EQ(Step(BT_NEXT), (R{BT_OK, "K3a", 200}));
  EXPECT_EQ(Step(BT_PREV), (R{BT_DUPLICATE, "K2a", 9}));
  EXPECT_EQ(Step(BT_PREV), (R{BT_OK, "K2a", 5}));
  EXPECT_EQ(Step(BT_PREV), (R{BT_DUPLICATE, "K2a", 1}));
  EXPECT_EQ(Step(BT_CURRENT, 0), (R{BT_OK, "K2a", 1}));
  // Past the end: 101 without moving, 104 and (last leaf, 0) with the move.
  EXPECT_EQ(Step(BT_LAST), (R{BT_OK, "K3a", 200}));
  EXPECT_EQ(std::get<0>(Step(BT_NEXT, 0)), BT_NOT_FOUND);
  EXPECT_EQ(std::get<0>(Step(BT_NEXT)), BT_END);
  uint32_t blk = 0, pos = 0;
  IndexGetPosition(o_->x, &blk, &pos);
  EXPECT_EQ(blk, IndexLastLeaf(o_->x));
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(std::get<0>(Step(BT_CURRENT, 0)), BT_INTERNAL);
  EXPECT_EQ(Step(BT_FIRST), (R{BT_OK, "K1a", 100}));
  EXPECT_EQ(std::get<0>(Step(BT_PREV)), BT_END);
  EXPECT_EQ(PinnedBuffers(*o_), 0u);
}

TEST_F(BtreeTest, PartialKeyAndEmptyIndex) {
  Open &o = OpenIndex(Create("p.idx", 3, false));
  uint8_t buf[3];
  uint32_t rn = 0;
  EXPECT_EQ(TreeSearch(o.x, buf, 3, &rn, BT_SRCH_GE, 1), BT_INTERNAL);
  EXPECT_EQ(KeyRetrieve(o.x, BT_FIRST, 1, buf, &rn), BT_INTERNAL);
  EXPECT_EQ(KeyRetrieve(o.x, BT_LAST, 1, buf, &rn), BT_INTERNAL);
  uint32_t r = 1;
  for (const char *k : {"ABA", "ABC", "ABD", "AAZ"}) ASSERT_EQ(TreeInsert(o.x, U8(k), r++, 0), BT_OK);
  auto search = [&](int type) {
    std::memcpy(buf, "AB\0", 3);
    uint32_t n = 0;
    EXPECT_EQ(TreeSearch(o.x, buf, 2, &n, type, 0), BT_OK);
    return std::string(reinterpret_cast<char *>(buf), 3);
  };
  EXPECT_EQ(search(BT_SRCH_GE), "ABA");
  EXPECT_EQ(search(BT_SRCH_GT), "ABC");
  EXPECT_EQ(search(BT_SRCH_LT), "AAZ");
}

// ---- insertion and deletion details ------------------------------------------------------------

TEST_F(BtreeTest, DuplicateKeyRejectedOrAdded) {
  for (bool dups : {false, true}) {
    Open &o = OpenIndex(Create(dups ? "d1.idx" : "d0.idx", 4, dups));
    ASSERT_EQ(TreeInsert(o.x, U8("abcd"), 1, 0), BT_OK);
    EXPECT_EQ(TreeInsert(o.x, U8("abcd"), 2, 1), BT_DUPLICATE);
    uint8_t buf[4] = {'a', 'b', 'c', 'd'};
    uint32_t rn = 2;
    EXPECT_EQ(TreeSearch(o.x, buf, 4, &rn, BT_SRCH_EQ, 0), dups ? BT_DUPLICATE : BT_NOT_FOUND);
    if (dups) {
      // The position was left on the new record.
      uint32_t cur = 0;
      EXPECT_EQ(KeyRetrieve(o.x, BT_CURRENT, 0, buf, &cur), BT_OK);
      EXPECT_EQ(cur, 2u);
    }
    EXPECT_EQ(Close(o), BT_OK);
  }
}

TEST_F(BtreeTest, RecordChainsStayPacked) {
  std::string path = Create("c.idx", 4, true);
  Open &o = OpenIndex(path);
  const uint32_t cap = 1015;
  const std::string k = "kkkk";
  Model m;
  m.dups = true;
  auto check = [&](uint32_t recBlocks, uint32_t freeBlocks) {
    ASSERT_NO_FATAL_FAILURE(Verify(o, m, "chain"));
    btcheck::Result r = btcheck::CheckIndexFile(path);
    EXPECT_EQ(r.recBlocks, recBlocks);
    EXPECT_EQ(r.freeBlocks, freeBlocks);
  };
  auto ins = [&](uint32_t rn) { ASSERT_EQ(TreeInsert(o.x, U8(k), rn, 0), m.insert(k, rn)) << rn; };
  auto del = [&](uint32_t rn) { ASSERT_EQ(TreeDelete(o.x, U8(k), rn, 0), m.erase(k, rn)) << rn; };
  // Record 1 in the key entry, 2..cap+1 fill the first block, the next two
  // start a second one.
  for (uint32_t rn = 1; rn <= cap + 3; ++rn) ins(rn);
  check(2, 0);
  ASSERT_NO_FATAL_FAILURE(VerifyWalk(o, m));
  // Emptying the last block unlinks it from the block before it.
  del(cap + 3);
  del(cap + 2);
  check(1, 1);
  ins(cap + 2);
  check(2, 0);
  // A record from the first block: the second block's record moves forward
  // and the emptied block is freed.
  del(5);
  check(1, 1);
  // The first record: the next one takes its place in the key entry.
  del(1);
  del(1);
  check(1, 1);
  for (uint32_t rn = 2; rn <= cap + 1; ++rn) {
    if (rn != 5) del(rn);
  }
  check(0, 2);   // the last record left: no chain
  EXPECT_EQ(m.pairs(), (std::vector<std::pair<std::string, uint32_t>>{{k, cap + 2}}));
}

// A further duplicate goes to the end of its key's chain without reading
// the blocks before it, even when they left the cache; a chain that changed
// since is still ended where it ends now.
TEST_F(BtreeTest, AppendingToALongChainReadsNoEarlierBlock) {
  IndexSettings s = IndexGetSettings();
  s.cacheBytes = 0;   // a cache of a few blocks, far fewer than the chain
  IndexSetSettings(s);
  std::string path = Create("long.idx", 4, true);
  Open &o = OpenIndex(path);
  const uint32_t cap = 1015, n = 40 * cap;
  Model m;
  m.dups = true;
  auto ins = [&](const std::string &k, uint32_t rn) {
    ASSERT_EQ(TreeInsert(o.x, U8(k), rn, 0), m.insert(k, rn)) << rn;
  };
  for (uint32_t rn = 1; rn <= n; ++rn) ASSERT_NO_FATAL_FAILURE(ins("kkkk", rn));
  for (uint32_t rn = n + 1; rn <= n + 3 * cap; ++rn) {
    const uint64_t before = Hdr(o)->nReads;
    ASSERT_NO_FATAL_FAILURE(ins("kkkk", rn));
    ASSERT_LE(Hdr(o)->nReads - before, 2u) << rn;
  }
  // Another key in between, and the chain's last block emptied and freed.
  ASSERT_NO_FATAL_FAILURE(ins("aaaa", 1));
  for (uint32_t rn = n + 3 * cap; rn > n + 2 * cap; --rn)
    ASSERT_EQ(TreeDelete(o.x, U8("kkkk"), rn, 0), m.erase("kkkk", rn)) << rn;
  ASSERT_NO_FATAL_FAILURE(ins("kkkk", n + 3 * cap + 1));
  ASSERT_NO_FATAL_FAILURE(ins("aaaa", 2));
  ASSERT_NO_FATAL_FAILURE(ins("kkkk", n + 3 * cap + 2));
  ASSERT_NO_FATAL_FAILURE(Verify(o, m, "long chain"));
  btcheck::Result r = btcheck::CheckIndexFile(path);
  EXPECT_TRUE(r.ok) << r.error;
  // A cleared index starts its chains afresh, in the blocks numbered first.
  ASSERT_EQ(ClearIndexFile(o.x, 0), SEV_OK);
  Model fresh;
  fresh.dups = true;
  for (uint32_t rn = 1; rn <= 3 * cap; ++rn)
    ASSERT_EQ(TreeInsert(o.x, U8("kkkk"), rn, 0), fresh.insert("kkkk", rn)) << rn;
  EXPECT_TRUE(LdmTakeReplies().empty());
  ASSERT_NO_FATAL_FAILURE(Verify(o, fresh, "after clear"));
}

TEST_F(BtreeTest, EmptiedTreeReusesItsBlock) {
  std::string path = Create("e.idx", 4, false);
  Open &o = OpenIndex(path);
  ASSERT_EQ(TreeInsert(o.x, U8("aaaa"), 1, 0), BT_OK);
  ASSERT_EQ(TreeDelete(o.x, U8("aaaa"), 2, 0), BT_NOT_FOUND);
  ASSERT_EQ(TreeDelete(o.x, U8("aaaa"), 1, 0), BT_OK);
  EXPECT_EQ(HdrField(o, HDR_ROOT), 0u);
  EXPECT_EQ(HdrField(o, HDR_FIRSTLEAF), 0u);
  EXPECT_EQ(HdrField(o, HDR_EMPTY), 1u);
  ASSERT_EQ(Flush(o), SEV_OK);
  EXPECT_EQ(FileSize(path), 8192);
  btcheck::Result r = btcheck::CheckIndexFile(path);
  EXPECT_TRUE(r.ok) << r.error;
  ASSERT_EQ(TreeInsert(o.x, U8("bbbb"), 2, 0), BT_OK);
  EXPECT_EQ(HdrField(o, HDR_ROOT), 1u);
  ASSERT_EQ(Flush(o), SEV_OK);
  EXPECT_EQ(FileSize(path), 8192);
}

// Three sibling leaves of 10, 10 and 10 keys (M = 15, m = 10): the middle one
// neither borrows nor merges until it is down to 4, then takes its right
// neighbour in.
TEST_F(BtreeTest, UnderfullLeafMergesOnlyWhenBothFit) {
  std::string path = Create("u.idx", 255, false);
  Open &o = OpenIndex(path);
  for (uint32_t k = 1; k <= 32; ++k) ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(k, 255)), k, 0), BT_OK);
  ASSERT_EQ(Flush(o), SEV_OK);
  ASSERT_EQ(ChildCounts(path), (std::vector<uint32_t>{10, 10, 10}));
  uint32_t k = 12;   // the middle leaf holds 12..21
  for (uint32_t left = 9; left >= 5; --left, ++k) {
    ASSERT_EQ(TreeDelete(o.x, U8(KeyOf(k, 255)), k, 0), BT_OK);
    ASSERT_EQ(Flush(o), SEV_OK);
    EXPECT_EQ(ChildCounts(path), (std::vector<uint32_t>{10, left, 10}));
  }
  ASSERT_EQ(TreeDelete(o.x, U8(KeyOf(k, 255)), k, 0), BT_OK);
  ASSERT_EQ(Flush(o), SEV_OK);
  EXPECT_EQ(ChildCounts(path), (std::vector<uint32_t>{10, 15}));
  btcheck::Result r = btcheck::CheckIndexFile(path);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.freeBlocks, 1u);
}

TEST_F(BtreeTest, InactiveListKeepsOrderAndUnlinksEmptiedBlocks) {
  std::string path = Create("i.idx", 4, false);
  Open &o = OpenIndex(path);
  const uint32_t cap = 1015;
  for (uint32_t rn = 1; rn <= 2 * cap + 1; ++rn) ASSERT_EQ(TreeInsert(o.x, nullptr, rn, 0), BT_OK);
  uint32_t ord = cap + 1;
  EXPECT_EQ(TreeSearch(o.x, nullptr, 0, &ord, 0, 0), BT_OK);
  EXPECT_EQ(ord, cap + 1);
  ord = 2 * cap + 2;
  EXPECT_EQ(TreeSearch(o.x, nullptr, 0, &ord, 0, 0), BT_NO_ENTRY);
  // Empty the middle block, then the head: the chain closes up each time.
  for (uint32_t rn = cap + 1; rn <= 2 * cap; ++rn) ASSERT_EQ(TreeDelete(o.x, nullptr, rn, 0), BT_OK);
  ASSERT_EQ(Flush(o), SEV_OK);
  btcheck::Result r = btcheck::CheckIndexFile(path);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.inactBlocks, 2u);
  for (uint32_t rn = 1; rn <= cap; ++rn) ASSERT_EQ(TreeDelete(o.x, nullptr, rn, 0), BT_OK);
  EXPECT_EQ(TreeDelete(o.x, nullptr, 1, 0), BT_NO_ENTRY);
  ASSERT_EQ(Flush(o), SEV_OK);
  r = btcheck::CheckIndexFile(path);
  ASSERT_TRUE(r.ok) << r.error;   // A1: the new head's previous is 0
  EXPECT_EQ(r.inactive, std::vector<uint32_t>{2 * cap + 1});
  ASSERT_EQ(TreeDelete(o.x, nullptr, 2 * cap + 1, 0), BT_OK);
  ord = 1;
  EXPECT_EQ(TreeSearch(o.x, nullptr, 0, &ord, 0, 0), BT_NO_ENTRY);
}

}  // namespace

namespace {

using namespace idxtest;

// Overwrites a 32-bit field (or, with width 1, a byte) of block blk in a file.
void PokeBlock(const std::string &path, uint32_t blk, uint32_t off, uint32_t v, int width = 4) {
  std::string f = LdmReadFile(path);
  uint8_t *p = reinterpret_cast<uint8_t *>(f.data()) + size_t{blk} * 4096 + off;
  if (width == 1) *p = static_cast<uint8_t>(v);
  else QelPut32(p, v);
  LdmWriteFile(path, f);
}

// ---- the shared header and cache ---------------------------------------------------------------

TEST_F(BtreeTest, TwoOpensShareOneHeaderAndOnlyTheLastCloseWrites) {
  std::string path = Create("two.idx", 4, false);
  std::string before = LdmReadFile(path);
  Open &a = OpenIndex(path, OPEN_SHARE_DENYNONE);
  Open &b = OpenIndex(path, OPEN_SHARE_DENYNONE, 0x01);   // read-only intents
  EXPECT_EQ(Hdr(a), Hdr(b));
  EXPECT_EQ(pLdmShared->KeyFileAnchor, Hdr(a));
  for (uint32_t k = 1; k <= 50; ++k) ASSERT_EQ(TreeInsert(a.x, U8(KeyOf(k, 4)), k, 0), BT_OK);
  std::string key = KeyOf(7, 4);
  uint32_t rn = 0;
  EXPECT_EQ(TreeSearch(b.x, reinterpret_cast<uint8_t *>(key.data()), 4, &rn, BT_SRCH_EQ, 0), BT_OK);
  EXPECT_EQ(rn, 7u);
  // New blocks reach the file as they are taken (as free blocks); their
  // contents wait in the cache.
  std::string grown = LdmReadFile(path);
  EXPECT_EQ(Close(a), BT_OK);
  EXPECT_TRUE(LdmReadFile(path) == grown);   // the first close writes nothing
  EXPECT_EQ(Close(b), BT_OK);
  EXPECT_EQ(pLdmShared->KeyFileAnchor, nullptr);
  // The blocks were written; the header was not (the last open could not
  // change the file).
  std::string after = LdmReadFile(path);
  EXPECT_EQ(after.size(), 8192u);
  EXPECT_EQ(QelGet32(U8(after) + 4096 + 4), 50u);
  EXPECT_TRUE(after.substr(0, 4096) == before);
  // With a changing open last, the header goes out too.
  Open &c = OpenIndex(path);
  ASSERT_EQ(TreeInsert(c.x, U8(KeyOf(99, 4)), 99, 0), BT_OK);
  EXPECT_EQ(Close(c), BT_OK);
  EXPECT_NE(QelGet32(U8(LdmReadFile(path))), 0u);   // a root on disk now
}

// A flush visits the buffers changed since the last one and writes the
// header only when its bytes differ from the file's; what the file holds
// afterwards is the same either way.
TEST_F(BtreeTest, FlushWritesOnlyWhatChanged) {
  std::string path = Create("f.idx", 4, false);
  Open &o = OpenIndex(path);
  for (uint32_t k = 1; k <= 3000; ++k) ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(k * 2, 4)), k, 0), BT_OK);
  ASSERT_EQ(Flush(o), SEV_OK);
  ASSERT_GT(Hdr(o)->nBuffers, 10u);
  auto dirty = [&] {
    uint32_t n = 0;
    for (BlockBuf *b = Hdr(o)->pDirty; b != nullptr; b = b->pDirtyNext) ++n;
    return n;
  };
  uint64_t w0 = IndexGetCounters(o.x).blockWrites;
  EXPECT_EQ(dirty(), 0u);
  ASSERT_EQ(Flush(o), SEV_OK);   // nothing changed: nothing written, not even the header
  EXPECT_EQ(IndexGetCounters(o.x).blockWrites, w0);
  EXPECT_EQ(Hdr(o)->disk[HDR_STATE], STATE_CHANGED);   // the state byte stays as it was
  // A few keys: the buffers they changed are on the list, and only those
  // are written (with the header when its bytes changed).
  for (uint32_t k : {3u, 4001u, 5003u}) ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(k, 4)), k, 0), BT_OK);
  uint32_t changed = 0;
  for (BlockBuf *b = Hdr(o)->pMRU; b != nullptr; b = b->pOlder)
    changed += b->img[BLK_STATE] == STATE_CHANGED ? 1 : 0;
  EXPECT_EQ(dirty(), changed);
  EXPECT_LT(changed, 15u);
  std::string mem(reinterpret_cast<const char *>(Hdr(o)->disk), 4096);
  mem[56] = static_cast<char>(STATE_CLEAN);
  uint32_t hdrWrite = LdmReadFile(path).substr(0, 4096) == mem ? 0 : 1;
  w0 = IndexGetCounters(o.x).blockWrites;   // a new block was written as it was taken
  ASSERT_EQ(Flush(o), SEV_OK);
  EXPECT_EQ(IndexGetCounters(o.x).blockWrites, w0 + changed + hdrWrite);
  w0 = IndexGetCounters(o.x).blockWrites;
  // A change of the header's bytes is written, as a clean header.
  uint32_t inUse = HdrField(o, HDR_INUSE);
  for (uint32_t k = 1; HdrField(o, HDR_INUSE) == inUse; ++k)
    ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(k * 2 + 10001, 4)), 10000 + k, 0), BT_OK);
  ASSERT_EQ(Flush(o), SEV_OK);
  std::string f = LdmReadFile(path);
  EXPECT_EQ(QelGet32(U8(f) + HDR_INUSE), HdrField(o, HDR_INUSE));
  EXPECT_EQ(static_cast<uint8_t>(f[56]), STATE_CLEAN);
  mem.assign(reinterpret_cast<const char *>(Hdr(o)->disk), 4096);
  mem[56] = static_cast<char>(STATE_CLEAN);
  EXPECT_TRUE(f.substr(0, 4096) == mem);
  btcheck::Result r = btcheck::CheckIndexFile(path);
  EXPECT_TRUE(r.ok) << r.error;
}

// With a budget of 0 the cache follows the tree's size.
TEST_F(BtreeTest, CacheGrowsWithTheBlocksInUse) {
  IndexSettings s = IndexGetSettings();
  s.cacheBytes = 0;
  IndexSetSettings(s);
  std::string path = Create("g.idx", 255, false);
  Open *o = &OpenIndex(path);
  for (uint32_t k = 1; k <= 150; ++k) ASSERT_EQ(TreeInsert(o->x, U8(KeyOf(k, 255)), k, 0), BT_OK);
  ASSERT_GE(HdrField(*o, HDR_INUSE), 10u);
  struct Case {
    uint32_t inUse, buffersAfterNine;
  };
  for (Case c : {Case{101, 9}, Case{53, 8}, Case{60, 9}, Case{59, 8}}) {
    o = &Reopen(*o);
    IndexHdr *h = Hdr(*o);
    uint32_t real = HdrGet(h, HDR_INUSE);
    HdrSet(h, HDR_INUSE, c.inUse);
    for (uint32_t blk = 1; blk <= 9; ++blk) {
      BlockBuf *b = nullptr;
      ASSERT_EQ(GetBlock(o->x, blk, &b), BT_OK);
      (void)FreeBlock(o->x, b);
    }
    EXPECT_EQ(h->nBuffers, c.buffersAfterNine) << c.inUse;
    HdrSet(h, HDR_INUSE, real);
  }
  // Never beyond 500 buffers: 600 more blocks (free blocks outside every
  // chain) read with a count that would allow 1500.
  std::string path2 = o->path;
  ASSERT_EQ(Close(*o), BT_OK);
  std::string f = LdmReadFile(path2);
  uint32_t base = static_cast<uint32_t>(f.size() / 4096);
  for (uint32_t blk = base; blk < base + 600; ++blk) {
    std::string free(4096, '\0');
    QelPut32(reinterpret_cast<uint8_t *>(free.data()), blk);
    QelPut32(reinterpret_cast<uint8_t *>(free.data()) + BLK_FREE, kDataArea);
    free[BLK_TYPE] = static_cast<char>(BT_FREEBLK);
    f += free;
  }
  LdmWriteFile(path2, f);
  o = &OpenIndex(path2);
  IndexHdr *h = Hdr(*o);
  uint32_t real = HdrGet(h, HDR_INUSE);
  HdrSet(h, HDR_INUSE, 10000);
  for (uint32_t blk = base; blk < base + 600; ++blk) {
    BlockBuf *b = nullptr;
    ASSERT_EQ(GetBlock(o->x, blk, &b), BT_OK);
    (void)FreeBlock(o->x, b);
  }
  EXPECT_EQ(h->nBuffers, kCacheMax);
  HdrSet(h, HDR_INUSE, real);
  BlockBuf *b = nullptr;
  EXPECT_EQ(GetBlock(o->x, 0, &b), BT_INTERNAL);
}

// Within its budget the cache holds the whole index: nothing is read twice
// and nothing changed is written before a flush (new blocks reach the file
// as free blocks when they are taken, so that the file's end numbers them).
TEST_F(BtreeTest, CacheWithinItsBudgetHoldsTheWholeIndex) {
  std::string path = Create("w.idx", 8, false);
  Open *o = &OpenIndex(path);
  std::mt19937 rng(7);
  for (uint32_t k = 1; k <= 20000; ++k) {
    std::string key = KeyOf(rng(), 8);
    uint16_t rc = TreeInsert(o->x, U8(key), k, 0);
    ASSERT_TRUE(rc == BT_OK || rc == BT_DUPLICATE);
  }
  uint32_t blocks = static_cast<uint32_t>(FileSize(path) / 4096) - 1;
  IndexCounters c = IndexGetCounters(o->x);
  EXPECT_EQ(c.blockReads, 1u);        // the header, at open
  EXPECT_EQ(c.blockWrites, blocks);   // each new block once, as it was taken
  EXPECT_EQ(c.buffers, blocks);
  ASSERT_EQ(Flush(*o), SEV_OK);
  // After a reopen a walk reads every block once.
  o = &Reopen(*o);
  std::vector<uint8_t> key(8);
  uint32_t rn = 0;
  for (int pass = 0; pass < 2; ++pass) {
    uint16_t rc = KeyRetrieve(o->x, BT_FIRST, 1, key.data(), &rn);
    while (rc == BT_OK) rc = KeyRetrieve(o->x, BT_NEXT, 1, key.data(), &rn);
    ASSERT_EQ(rc, BT_END);
  }
  EXPECT_LE(IndexGetCounters(o->x).blockReads, blocks + 1u);
  EXPECT_EQ(IndexGetCounters(o->x).blockWrites, 0u);
}

// Over its budget the cache evicts the least recently used buffers, writing
// the changed ones, and the index stays whole: a budget of 10 buffers under
// a tree of thousands of blocks, with insertions, deletions, duplicates and
// searches, compared with the model; then a budget for the whole system
// smaller than one file's.
TEST_F(BtreeTest, CacheOverItsBudgetEvictsCorrectly) {
  for (bool systemBudget : {false, true}) {
    SCOPED_TRACE(systemBudget ? "system budget" : "file budget");
    IndexSettings s = IndexGetSettings();
    s.cacheBytes = systemBudget ? 64 * kIndexMiB : 10 * sizeof(BlockBuf);
    s.totalBytes = systemBudget ? 12 * sizeof(BlockBuf) : 512 * kIndexMiB;
    IndexSetSettings(s);
    std::string path = Create(systemBudget ? "e2.idx" : "e1.idx", 255, true);
    Open &o = OpenIndex(path);
    Model m;
    m.dups = true;
    std::mt19937 rng(11);
    std::vector<std::pair<std::string, uint32_t>> live;
    for (uint32_t op = 1; op <= 16000; ++op) {
      if (!live.empty() && rng() % 5 == 0) {
        size_t i = rng() % live.size();
        auto [k, rn] = live[i];
        ASSERT_EQ(TreeDelete(o.x, U8(k), rn, 0), m.erase(k, rn)) << op;
        live[i] = live.back();
        live.pop_back();
      } else {
        std::string k = KeyOf(rng() % 12000, 255);
        ASSERT_EQ(TreeInsert(o.x, U8(k), op, 0), m.insert(k, op)) << op;
        live.emplace_back(k, op);
      }
      ASSERT_LE(Hdr(o)->nBuffers, systemBudget ? 12u : 10u);
    }
    EXPECT_GT(HdrField(o, HDR_INUSE), 1000u);
    IndexCounters c = IndexGetCounters(o.x);
    EXPECT_GT(c.blockReads, 10000u);   // evicted blocks were read again
    ASSERT_NO_FATAL_FAILURE(Verify(o, m, "evicting"));
    ASSERT_NO_FATAL_FAILURE(VerifySearches(o, m, rng, 12000, 500));
    ASSERT_EQ(Close(o), BT_OK);
  }
}

// Files written with one reach are read and changed with any other: the
// reach changes only where keys go, never what the file may hold.
TEST_F(BtreeTest, FilesOfOneReachServeAnyOther) {
  std::string path = Create("x.idx", 17, true);
  Model m;
  m.dups = true;
  std::mt19937 rng(5);
  uint32_t rn = 1;
  IndexSettings s = IndexGetSettings();
  for (uint32_t reach : {1u, 0u, 3u, 1000u, 1u}) {
    s.reach = reach;
    IndexSetSettings(s);
    Open &o = OpenIndex(path);
    for (int i = 0; i < 3000; ++i) {
      std::string k = KeyOf(rng() % 5000, 17);
      ASSERT_EQ(TreeInsert(o.x, U8(k), rn, 0), m.insert(k, rn));
      ++rn;
    }
    ASSERT_NO_FATAL_FAILURE(Verify(o, m, "reach"));
    ASSERT_NO_FATAL_FAILURE(VerifyWalk(o, m));
    ASSERT_EQ(Close(o), BT_OK);
  }
}

// Ascending keys fill the last leaf, which passes keys to the left: with the
// unbounded walk (0) through every sibling with room, with a reach of 1 only
// to its neighbour before it splits, so that the tree has more blocks; a
// reach beyond the siblings a parent can have is the unbounded walk again.
TEST_F(BtreeTest, ReachBoundsTheSearchForRoom) {
  IndexSettings s = IndexGetSettings();
  std::map<uint32_t, uint32_t> keyBlocks;
  for (uint32_t reach : {0u, 1u, 2u, 1000u}) {
    SCOPED_TRACE(reach);
    s.reach = reach;
    IndexSetSettings(s);
    std::string path = Create("b" + std::to_string(reach) + ".idx", 255, false);
    Open &o = OpenIndex(path);
    for (uint32_t k = 1; k <= 150; ++k) ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(k, 255)), k, 0), BT_OK);
    ASSERT_EQ(Close(o), BT_OK);
    btcheck::Result r = btcheck::CheckIndexFile(path);
    ASSERT_TRUE(r.ok) << reach << ": " << r.error;
    ASSERT_EQ(r.pairs.size(), 150u);
    keyBlocks[reach] = r.keyBlocks;
  }
  EXPECT_GT(keyBlocks[1], keyBlocks[0]);
  EXPECT_GE(keyBlocks[1], keyBlocks[2]);
  EXPECT_GE(keyBlocks[2], keyBlocks[0]);
  EXPECT_EQ(keyBlocks[1000], keyBlocks[0]);
}

TEST_F(BtreeTest, ClearEmptiesTheIndex) {
  for (int overwrite : {0, 1}) {
    std::string path = Create(overwrite ? "c1.idx" : "c0.idx", 4, false);
    Open &o = OpenIndex(path);
    for (uint32_t k = 1; k <= 600; ++k) ASSERT_EQ(TreeInsert(o.x, U8(KeyOf(k, 4)), k, 0), BT_OK);
    ASSERT_EQ(Flush(o), SEV_OK);
    std::string hdrBefore = LdmReadFile(path).substr(0, 4096);
    IndexSetPosition(o.x, 1, 1);
    ASSERT_EQ(ClearIndexFile(o.x, overwrite), SEV_OK);
    EXPECT_EQ(FileSize(path), 4096);
    EXPECT_EQ(LdmReadFile(path), hdrBefore);   // the header is left to the next flush
    EXPECT_EQ(Hdr(o)->nBuffers, 0u);
    EXPECT_EQ(Hdr(o)->disk[HDR_STATE], STATE_CHANGED);
    uint32_t blk = 9, pos = 9;
    IndexGetPosition(o.x, &blk, &pos);
    EXPECT_EQ(blk + pos, 0u);
    ASSERT_EQ(Flush(o), SEV_OK);
    btcheck::Result r = btcheck::CheckIndexFile(path);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.pairs.empty());
    ASSERT_EQ(TreeInsert(o.x, U8("abcd"), 1, 0), BT_OK);
    ASSERT_EQ(Flush(o), SEV_OK);
    EXPECT_EQ(FileSize(path), 8192);
  }
}

TEST_F(BtreeTest, ShortHeaderOnlyOfHalfOrThreeQuarterBlock) {
  uint8_t hdr[4096];
  BuildIndexHdr(hdr, 4, 0);
  for (size_t cb : {size_t{2048}, size_t{3072}}) {
    std::string path = Path("short" + std::to_string(cb));
    LdmWriteFile(path, std::string(reinterpret_cast<char *>(hdr), cb));
    Open &o = OpenIndex(path);
    ASSERT_EQ(TreeInsert(o.x, U8("abcd"), 1, 0), BT_OK);
    EXPECT_EQ(HdrField(o, HDR_ROOT), 1u);   // the first tree block still goes to 4096
    ASSERT_EQ(Close(o), BT_OK);
    EXPECT_EQ(FileSize(path), 8192);
    btcheck::Result r = btcheck::CheckIndexFile(path);
    EXPECT_TRUE(r.ok) << r.error;
  }
}

// ---- failures ----------------------------------------------------------------------------------

// Builds a tree of n keys of length 255 (n / 10 blocks or so), flushed and
// reopened so that the cache starts empty.
class BtreeFault : public BtreeTest {
 protected:
  Open &Build(uint32_t n) {
    path_ = Create("flt.idx", 255, true);
    Open &o = OpenIndex(path_);
    for (uint32_t k = 1; k <= n; ++k) EXPECT_EQ(TreeInsert(o.x, U8(KeyOf(k * 2, 255)), k, 0), BT_OK);
    return Reopen(o);
  }
  std::string path_;
};

TEST_F(BtreeFault, ReadFailureIsReportedAndReleasesEverything) {
  Open &o = Build(300);
  QelRunClearReplies();
  ASSERT_EQ(PlatFaultSet("DosRead", 2, ERROR_READ_FAULT, 1), NO_ERROR);
  std::string k = KeyOf(100, 255);
  uint32_t rn = 0;
  EXPECT_EQ(TreeSearch(o.x, reinterpret_cast<uint8_t *>(k.data()), 255, &rn, BT_SRCH_EQ, 1), SEV_ERROR);
  EXPECT_GT(QelRunTakeReplies(nullptr, 0), 0u);   // FileIO built the reply
  EXPECT_EQ(PinnedBuffers(o), 0u);
  // The failed read left no trace: the same search now works.
  EXPECT_EQ(TreeSearch(o.x, reinterpret_cast<uint8_t *>(k.data()), 255, &rn, BT_SRCH_EQ, 1), BT_OK);
  EXPECT_EQ(rn, 50u);
}

TEST_F(BtreeFault, OpenFailsOnAShortOrFailedHeaderRead) {
  std::string path = Create("h.idx", 4, false);
  std::string hdr = LdmReadFile(path);
  LdmWriteFile(path, hdr.substr(0, 1000));
  // An OFI and AFE by hand, so that a failed OpenIndexFile can be looked at.
  uint32_t hPool = QELRUN_NEW_POOL;
  auto *x = static_cast<OFI *>(GetMemory(&hPool, sizeof(OFI), QELRUN_MEM_SHARED));
  auto *a = static_cast<AFE *>(GetMemory(&hPool, sizeof(AFE), QELRUN_MEM_SHARED));
  auto *name = static_cast<char *>(GetMemory(&hPool, LDM_NAME_BLOCK, QELRUN_MEM_WORK));
  ASSERT_TRUE(x != nullptr && a != nullptr && name != nullptr);
  std::memset(x, 0, sizeof *x);
  std::memset(a, 0, sizeof *a);
  std::snprintf(name, LDM_NAME_BLOCK, "%s", path.c_str());
  a->pFileName = name;
  a->hPool = hPool;
  x->pAFE = a;
  x->hPool = hPool;
  ULONG action = 0;
  ASSERT_EQ(DosOpen(path.c_str(), &x->hFile, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                    OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, nullptr),
            NO_ERROR);
  EXPECT_EQ(OpenIndexFile(x, path.c_str()), ERROR_READ_FAULT);
  EXPECT_EQ(x->pKeyCursor, nullptr);
  EXPECT_EQ(pLdmShared->KeyFileAnchor, nullptr);
  LdmWriteFile(path, hdr);
  ASSERT_EQ(PlatFaultSet("DosRead", 1, ERROR_GEN_FAILURE, 1), NO_ERROR);
  EXPECT_EQ(OpenIndexFile(x, path.c_str()), ERROR_GEN_FAILURE);
  for (uint32_t nth = 1; nth <= 3; ++nth) {
    ASSERT_EQ(PlatFaultSet("GetMemory", nth, ERROR_NOT_ENOUGH_MEMORY, 1), NO_ERROR);
    EXPECT_EQ(OpenIndexFile(x, path.c_str()), SEV_SEVERE) << nth;
    EXPECT_EQ(pLdmShared->KeyFileAnchor, nullptr);
    EXPECT_EQ(x->pKeyCursor, nullptr);
  }
  EXPECT_EQ(OpenIndexFile(x, path.c_str()), BT_OK);
  EXPECT_EQ(CloseIndexFile(x), BT_OK);
  (void)DosClose(x->hFile);
  (void)FreeMemory(hPool, nullptr, 0);
}

// Every allocation, read and write of a run of insertions and deletions is
// failed in turn, with the cache holding the whole tree and with a cache of
// 10 buffers that evicts all the time.  The operation that meets the failure
// answers with the code of its kind and leaves nothing pinned, and it is
// all or nothing: flushed, the file passes the checker and holds exactly the
// pairs of the model before that operation (unless the index is marked
// damaged, which none of these failures needs).  The engine then goes on
// with the rest of the run, and the file ends equal to the model.
TEST_F(BtreeFault, InjectedFailuresLeaveTheTreeAsBefore) {
  struct Case {
    const char *service;
    APIRET rc;
  };
  int hits = 0, undone = 0, damaged = 0;
  for (uint64_t budget : {settings_.cacheBytes, uint64_t{10 * sizeof(BlockBuf)}}) {
    IndexSettings s = settings_;
    s.cacheBytes = budget;
    IndexSetSettings(s);
    for (Case c : {Case{"GetMemory", ERROR_NOT_ENOUGH_MEMORY}, Case{"DosRead", ERROR_READ_FAULT},
                   Case{"DosWrite", ERROR_DISK_FULL}, Case{"DosSetFilePtr", ERROR_SEEK}}) {
      // The whole tree cached makes few calls: each of them fails in turn.
      bool whole = budget == settings_.cacheBytes;
      for (uint32_t nth = 1; nth <= 60; nth += whole ? 1 : 3) {
        std::string where = std::string(c.service) + " " + std::to_string(nth) + " budget " +
                            std::to_string(budget);
        uint32_t n = whole ? 120 : 900;
        Open &o = Build(n);
        Model m;
        m.dups = true;
        for (uint32_t k = 1; k <= n; ++k) (void)m.insert(KeyOf(k * 2, 255), k);
        ASSERT_EQ(PlatFaultSet(c.service, nth, c.rc, 1), NO_ERROR);
        bool failed = false;
        for (uint32_t k = 1; k <= 40; ++k) {
          uint32_t j = k * 211 % n + 1;   // spread over the tree
          bool del = k % 3 == 0;
          std::string key = del ? KeyOf(j * 2, 255) : KeyOf(j * 2 + 1, 255);
          Model next = m;
          uint16_t want = del ? next.erase(key, j) : next.insert(key, 1000 + k);
          uint16_t rc = del ? TreeDelete(o.x, U8(key), j, 1) : TreeInsert(o.x, U8(key), 1000 + k, 1);
          ASSERT_EQ(PinnedBuffers(o), 0u) << where << " op " << k;
          if (rc == want) {
            m = std::move(next);
            continue;
          }
          ASSERT_FALSE(failed) << where << " op " << k << ": a second failure, answer " << rc;
          failed = true;
          EXPECT_EQ(rc, c.rc == ERROR_NOT_ENOUGH_MEMORY ? SEV_SEVERE : SEV_ERROR) << where << " op " << k;
          PlatFaultClearAll();
          QelRunClearReplies();
          if (IndexIsDamaged(o.x)) {
            ++damaged;
            break;
          }
          ++undone;
          ASSERT_EQ(Flush(o), SEV_OK) << where;
          btcheck::Result r = btcheck::CheckIndexFile(path_);
          ASSERT_TRUE(r.ok) << where << " op " << k << ": " << r.error;
          ASSERT_TRUE(r.leaked.empty()) << where << " op " << k;
          ASSERT_TRUE(r.pairs == m.pairs()) << where << " op " << k << ": not the tree before";
        }
        PlatFaultClearAll();
        hits += failed ? 1 : 0;
        if (!IndexIsDamaged(o.x)) {
          EXPECT_EQ(Flush(o), SEV_OK) << where;
          btcheck::Result r = btcheck::CheckIndexFile(path_);
          EXPECT_TRUE(r.ok && r.pairs == m.pairs()) << where << ": " << r.error;
        }
        QelRunClearReplies();
        (void)Close(o);
      }
    }
  }
  std::printf("%d runs met their failure: %d undone, %d marked damaged\n", hits, undone, damaged);
  EXPECT_GT(hits, 60);
  EXPECT_EQ(damaged, 0);
}

// A root split whose second file extension fails (15 keys of length 255
// fill the root; the 16th needs two new blocks) answers the failure and
// loses nothing: the keys on disk and in the cache are those before, the
// block the file grew by waits on the empty chain, and the next insert of
// the same key succeeds.
TEST_F(BtreeFault, FailedRootSplitLosesNoKey) {
  path_ = Create("root.idx", 255, false);
  Open *o = &OpenIndex(path_);
  Model m;
  for (uint32_t k = 1; k <= 15; ++k) ASSERT_EQ(TreeInsert(o->x, U8(KeyOf(k, 255)), k, 0), m.insert(KeyOf(k, 255), k));
  ASSERT_EQ(Flush(*o), SEV_OK);
  ASSERT_EQ(PlatFaultSet("DosWrite", 2, ERROR_DISK_FULL, 1), NO_ERROR);
  EXPECT_EQ(TreeInsert(o->x, U8(KeyOf(16, 255)), 16, 1), SEV_ERROR);
  PlatFaultClearAll();
  QelRunClearReplies();
  EXPECT_FALSE(IndexIsDamaged(o->x));
  for (uint32_t k = 1; k <= 15; ++k) {
    std::string key = KeyOf(k, 255);
    uint32_t rn = 0;
    EXPECT_EQ(TreeSearch(o->x, reinterpret_cast<uint8_t *>(key.data()), 255, &rn, BT_SRCH_EQ, 0), BT_OK) << k;
    EXPECT_EQ(rn, k);
  }
  ASSERT_EQ(Flush(*o), SEV_OK);
  btcheck::Result r = btcheck::CheckIndexFile(path_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.pairs == m.pairs());
  EXPECT_EQ(r.freeBlocks, 1u);
  ASSERT_EQ(TreeInsert(o->x, U8(KeyOf(16, 255)), 16, 0), m.insert(KeyOf(16, 255), 16));
  o = &Reopen(*o);
  r = btcheck::CheckIndexFile(path_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.pairs == m.pairs());
}

// A damaged block is answered, never followed: each case damages one block
// of a flushed file, and the operation that meets it answers 8 with the
// damaged-record reply naming the index file and, as the record number, the
// block, leaving nothing pinned (and the damaged file as it was).
TEST_F(BtreeFault, DamagedBlocksAreAnsweredNotFollowed) {
  constexpr uint32_t L = 255;
  constexpr uint32_t kDupChainAt = 32 + 4 + L + 4;   // Y1 of the first entry
  struct Case {
    const char *what;
    int op;   // 0 search the first key's record 7777, 1 insert a further record of it,
              // 2 add an inactive record number, 3 walk back from the last key
    // The block to damage (from the header and the first leaf), the field, the value.
    uint32_t (*pick)(const std::string &f);
    uint32_t off, width;
    uint32_t (*value)(const std::string &f, uint32_t blk);
    bool namesValue = false;   // the reply names the block written, not the one damaged
  };
  auto root = [](const std::string &f) { return QelGet32(U8(f)); };
  auto firstLeaf = [](const std::string &f) { return QelGet32(U8(f) + 12); };
  auto recBlock = [](const std::string &f) {
    return QelGet32(U8(f) + size_t{QelGet32(U8(f) + 12)} * 4096 + kDupChainAt);
  };
  auto self = [](const std::string &, uint32_t blk) { return blk; };
  const Case cases[] = {
      {"root's first child is the root", 0, root, 32, 4, self},
      {"leaf with another block's number", 0, firstLeaf, 0, 4,
       [](const std::string &, uint32_t blk) { return blk + 1; }},
      {"leaf of an unknown type", 0, firstLeaf, 28, 1, [](const std::string &, uint32_t) { return 9u; }},
      {"leaf holding more keys than a block can", 0, firstLeaf, 4, 4,
       [](const std::string &, uint32_t) { return 16u; }},
      {"record block chained to itself (search)", 0, recBlock, 12, 4, self},
      {"record block chained to itself (insert)", 1, recBlock, 12, 4, self},
      {"record block of the key block's type", 0, recBlock, 28, 1,
       [](const std::string &, uint32_t) { return 1u; }},
      // The second key's entry takes the first key's records: a walk back
      // would land behind the keys it passed and go round again.
      {"entry chained to another key's records", 3, firstLeaf, kDupChainAt + L + 12, 4,
       [](const std::string &f, uint32_t) {
         return QelGet32(U8(f) + size_t{QelGet32(U8(f) + 12)} * 4096 + kDupChainAt);
       },
       true},
      {"last leaf naming a record block", 3, [](const std::string &) { return 0u; }, 16, 4,
       [](const std::string &f, uint32_t) {
         return QelGet32(U8(f) + size_t{QelGet32(U8(f) + 12)} * 4096 + kDupChainAt);
       },
       true},
      {"empty chain naming the root", 2, [](const std::string &) { return 0u; }, 20, 4,
       [](const std::string &f, uint32_t) { return QelGet32(U8(f)); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    path_ = Create("dmg.idx", L, true);
    Open *o = &OpenIndex(path_);
    for (uint32_t k = 1; k <= 300; ++k) ASSERT_EQ(TreeInsert(o->x, U8(KeyOf(k * 2, L)), k, 0), BT_OK);
    for (uint32_t r = 1001; r <= 1003; ++r) ASSERT_EQ(TreeInsert(o->x, U8(KeyOf(2, L)), r, 0), BT_DUPLICATE);
    ASSERT_EQ(Close(*o), BT_OK);
    std::string f = LdmReadFile(path_);
    uint32_t blk = c.pick(f);
    PokeBlock(path_, blk, c.off, c.value(f, blk), static_cast<int>(c.width));
    std::string damaged = LdmReadFile(path_);
    o = &OpenIndex(path_);
    QelRunClearReplies();
    std::string k = KeyOf(2, L);
    uint32_t rn = 7777;
    uint16_t rc = c.op == 0   ? TreeSearch(o->x, reinterpret_cast<uint8_t *>(k.data()), L, &rn, BT_SRCH_EQ, 1)
                  : c.op == 1 ? TreeInsert(o->x, U8(k), 1004, 1)
                  : c.op == 2 ? TreeInsert(o->x, nullptr, 55, 0)
                              : BT_OK;
    if (c.op == 3) {
      uint8_t kb[LDM_KEYBUF_LEN] = {};
      rc = KeyRetrieve(o->x, BT_LAST, 1, kb, &rn);
      for (int n = 0; (rc == BT_OK || rc == BT_DUPLICATE) && n < 2000; ++n) rc = KeyRetrieve(o->x, BT_PREV, 1, kb, &rn);
    }
    EXPECT_EQ(rc, SEV_ERROR);
    std::vector<LdmReply> replies = LdmTakeReplies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].cp, CP_RPY_1249);
    EXPECT_EQ(replies[0].num(0x1149), SEV_ERROR);
    EXPECT_EQ(replies[0].num(0x111D), c.off == 20 || c.namesValue ? c.value(f, blk) : blk);
    EXPECT_EQ(replies[0].text(0x110E), path_);
    EXPECT_EQ(PinnedBuffers(*o), 0u);
    ASSERT_EQ(Close(*o), BT_OK);
    EXPECT_TRUE(LdmReadFile(path_) == damaged);
  }
}

// An operation that gets no memory for its before-images goes on, but a
// later failure in it cannot be undone: the index is marked damaged.  Each
// allocation of a root split is failed in turn, with its second file
// extension failing too: the split is either undone (the allocation it
// lacked stopped it) or the index marked damaged (it was the images').
TEST_F(BtreeFault, NoMemoryForBeforeImagesMarksAFailureDamaged) {
  int undone = 0, marked = 0;
  for (uint32_t nth = 1; nth <= 8; ++nth) {
    SCOPED_TRACE(nth);
    path_ = Create("img" + std::to_string(nth) + ".idx", 255, false);
    Open *o = &OpenIndex(path_);
    Model m;
    for (uint32_t k = 1; k <= 15; ++k) ASSERT_EQ(TreeInsert(o->x, U8(KeyOf(k, 255)), k, 0), m.insert(KeyOf(k, 255), k));
    o = &Reopen(*o);   // no images kept yet
    ASSERT_EQ(PlatFaultSet("GetMemory", nth, ERROR_NOT_ENOUGH_MEMORY, 1), NO_ERROR);
    ASSERT_EQ(PlatFaultSet("DosWrite", 2, ERROR_DISK_FULL, 1), NO_ERROR);
    uint16_t rc = TreeInsert(o->x, U8(KeyOf(16, 255)), 16, 0);
    PlatFaultClearAll();
    QelRunClearReplies();
    if (rc == BT_OK) {
      ADD_FAILURE() << "the split met no failure";
      continue;
    }
    if (IndexIsDamaged(o->x)) {
      ++marked;
    } else {
      ++undone;
      ASSERT_EQ(Flush(*o), SEV_OK);
      btcheck::Result r = btcheck::CheckIndexFile(path_);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.pairs == m.pairs());
    }
    QelRunClearReplies();
    (void)Close(*o);
    QelRunClearReplies();
  }
  EXPECT_GT(marked, 0);
  EXPECT_GT(undone, 0);
}

// A flush whose first write fails has changed nothing on disk: the cache
// still holds everything and the next flush writes it.  A flush that fails
// after a write went through, and a close that cannot write everything
// (the cache goes with it), mark the index damaged: the mark survives the
// close, every later first open finds it, and the operations answer the
// damaged-record reply naming the index file until the mark is cleared.
TEST_F(BtreeFault, FlushAndCloseReportWriteFailures) {
  struct Case {
    const char *what;
    bool close;       // the failure at the last close, else at a flush
    uint32_t nth;     // the write that fails
    bool damaged;
  };
  const Case cases[] = {{"flush, first write", false, 1, false},
                        {"flush, a later write", false, 2, true},
                        {"close, first write", true, 1, true},
                        {"close, a later write", true, 3, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Open *o = &Build(400);
    for (uint32_t k = 1; k <= 400; k += 37) ASSERT_EQ(TreeInsert(o->x, U8(KeyOf(k * 2 + 1, 255)), 900 + k, 0), BT_OK);
    QelRunClearReplies();
    ASSERT_EQ(PlatFaultSet("DosWrite", c.nth, ERROR_DISK_FULL, 1), NO_ERROR);
    if (c.close) {
      EXPECT_EQ(Close(*o), ERROR_DISK_FULL);
      EXPECT_EQ(pLdmShared->KeyFileAnchor, nullptr);   // dropped all the same
    } else {
      EXPECT_EQ(Flush(*o), SEV_ERROR);
    }
    EXPECT_GT(QelRunTakeReplies(nullptr, 0), 0u);
    QelRunClearReplies();
    PlatFaultClearAll();
    if (c.close) o = &OpenIndex(path_);
    EXPECT_EQ(IndexIsDamaged(o->x), c.damaged);
    std::string k = KeyOf(2, 255);
    uint32_t rn = 0;
    if (!c.damaged) {
      ASSERT_EQ(Flush(*o), SEV_OK);
      EXPECT_TRUE(btcheck::CheckIndexFile(path_).ok);
      EXPECT_EQ(Close(*o), BT_OK);
      continue;
    }
    for (int op = 0; op < 4; ++op) {
      uint16_t rc = op == 0   ? TreeSearch(o->x, reinterpret_cast<uint8_t *>(k.data()), 255, &rn, BT_SRCH_EQ, 1)
                    : op == 1 ? TreeInsert(o->x, U8(KeyOf(5, 255)), 5, 1)
                    : op == 2 ? TreeDelete(o->x, U8(k), 1, 1)
                              : KeyRetrieve(o->x, BT_FIRST, 1, reinterpret_cast<uint8_t *>(k.data()), &rn);
      EXPECT_EQ(rc, SEV_ERROR) << op;
      std::vector<LdmReply> replies = LdmTakeReplies();
      ASSERT_EQ(replies.size(), 1u) << op;
      EXPECT_EQ(replies[0].cp, CP_RPY_1249);
      EXPECT_EQ(replies[0].num(0x111D), 0u);
      EXPECT_EQ(replies[0].text(0x110E), path_);
    }
    o = &Reopen(*o);
    EXPECT_TRUE(IndexIsDamaged(o->x)) << "the mark is on the file";
    ASSERT_EQ(IndexClearDamaged(o->x), NO_ERROR);
    EXPECT_FALSE(IndexIsDamaged(o->x));
    o = &Reopen(*o);
    EXPECT_FALSE(IndexIsDamaged(o->x));
    EXPECT_NE(TreeSearch(o->x, reinterpret_cast<uint8_t *>(k.data()), 255, &rn, BT_SRCH_EQ, 1), SEV_ERROR);
    QelRunClearReplies();
    EXPECT_EQ(Close(*o), BT_OK);
  }
}

}  // namespace
