// Keyed cursors: positioning by key value with every relational operator,
// full and partial keys, first and last, next and previous in key order
// (one and many per call), the next record with an equal key, key limits,
// through the primary index and through an alternate index, held against a
// sorted model; cursors that keep their place while another open changes
// the file; bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "index/index_int.h"
#include "index/keyed_fixture.h"

namespace {

using keyed::Fld;
using keyed::KeyDefOf;
using keyed::Step;

constexpr uint32_t kL = 6;   // key length: bytes 0-5 (primary), 6-11 (alternate)
constexpr uint16_t kOps[] = {CP_RELOPR_EQGT, CP_RELOPR_GT, CP_RELOPR_EQ, CP_RELOPR_EQLT, CP_RELOPR_LT};

std::string Key(uint32_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%06u", v % 1000000);
  return b;
}

// The index as a sorted list: keys in byte order, the records of one key in
// the order they came.
struct Model {
  std::vector<std::pair<std::string, uint32_t>> e;
  bool dups = false;

  // Entries are added in the order their records came, then sorted once.
  void Add(const std::string &k, uint32_t n) { e.push_back({k, n}); }
  void Sort() {
    std::stable_sort(e.begin(), e.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  }
  size_t Lower(const std::string &k) const {
    return std::lower_bound(e.begin(), e.end(), k, [](const auto &a, const std::string &b) { return a.first < b; }) - e.begin();
  }
  size_t Upper(const std::string &k) const {
    return std::upper_bound(e.begin(), e.end(), k, [](const std::string &a, const auto &b) { return a < b.first; }) - e.begin();
  }
  // The entry a key (or a leading part of it) and an operator reach; -1 none.
  long Find(const std::string &k, uint16_t op) const {
    std::string low = k + std::string(kL - k.size(), '\0'), high = k + std::string(kL - k.size(), '\xFF');
    long n = static_cast<long>(e.size());
    switch (op) {
      case CP_RELOPR_EQ: {
        size_t i = Lower(low);
        return i < e.size() && e[i].first.compare(0, k.size(), k) == 0 ? static_cast<long>(i) : -1;
      }
      case CP_RELOPR_EQGT: {
        size_t i = Lower(low), j = Upper(low);
        if (j > i) return static_cast<long>(j) - 1;
        return i < e.size() ? static_cast<long>(i) : -1;
      }
      case CP_RELOPR_GT: {
        size_t j = Upper(low);
        return j < e.size() ? static_cast<long>(j) : -1;
      }
      case CP_RELOPR_EQLT: {
        size_t i = Lower(high), j = Upper(high);
        if (j > i) return static_cast<long>(i);
        return i > 0 ? static_cast<long>(i) - 1 : -1;
      }
      default: {
        size_t i = Lower(high);
        return i > 0 && n > 0 ? static_cast<long>(i) - 1 : -1;
      }
    }
  }
  // The severity positioning onto entry i answers: 4 for a key with several
  // records (a step in key order warns when it reaches such a key's group,
  // not at every record inside it).
  uint32_t Sev(long i) const {
    if (!dups) return 0;
    const std::string &k = e[static_cast<size_t>(i)].first;
    return Upper(k) - Lower(k) > 1 ? 4u : 0u;
  }
};

struct Shape {
  uint32_t count;
  bool dups;
  bool alt;   // positions through an alternate index (its key: bytes 6-11)
};
void PrintTo(const Shape &s, std::ostream *os) {
  *os << s.count << (s.dups ? " dups" : " unique") << (s.alt ? " alt" : " primary");
}

class KeyedModel : public keyed::KeyedTest, public ::testing::WithParamInterface<Shape> {
 protected:
  // Record i: primary key unique, alternate key unique or shared by three.
  static std::string Data(uint32_t i, bool dups, bool alt, std::string *pKey) {
    uint32_t v = dups ? i / 3 : i;
    std::string pk = Key(alt ? i * 2 + 10 : v * 2 + 10), ak = Key(alt ? v * 2 + 10 : i);
    *pKey = alt ? ak : pk;
    return pk + ak + "data";
  }
};

TEST_P(KeyedModel, PositionsAndWalksAsTheSortedModel) {
  const Shape s = GetParam();
  std::string path = CreateKeyed("m.rec", KeyDefOf({{0, 6}}), s.dups && !s.alt);
  LDMHANDLE h = nullptr;
  if (s.alt) {
    ASSERT_EQ(CreateAlt(path, "m.alt", KeyDefOf({{6, 6}}), s.dups), 0u);
    ASSERT_EQ(Open(Path("m.alt"), &h), 0);
  } else {
    ASSERT_EQ(Open(path, &h), 0);
  }
  Model m;
  m.dups = s.dups;
  std::vector<uint32_t> order(s.count);
  for (uint32_t i = 0; i < s.count; ++i) order[i] = i;
  std::mt19937 rng(s.count);
  std::shuffle(order.begin(), order.end(), rng);
  for (uint32_t i : order) {
    std::string k;
    std::string d = Data(i, s.dups, s.alt, &k);
    m.Add(k, Put(h, d));
  }
  m.Sort();

  // The probes: below the first, above the last, present keys, absent keys
  // between them, and leading parts of present keys of every length.
  std::vector<std::string> probes = {"000000", "999999", "0"};
  for (int t = 0; t < 40; ++t) {
    const std::string &k = m.e[rng() % m.e.size()].first;
    probes.push_back(k);
    probes.push_back(Key(std::stoul(k) + 1));
    probes.push_back(k.substr(0, 1 + rng() % (kL - 1)));
  }
  for (uint32_t n = 1; n < kL; ++n) probes.push_back(m.e.back().first.substr(0, n));

  const uint32_t eof = h->pBaseLink->pAFE->eofNbr;
  for (const std::string &k : probes) {
    for (uint16_t op : kOps) {
      SCOPED_TRACE("key '" + k + "' op " + std::to_string(op));
      long i = m.Find(k, op);
      Step st = SetKey(h, k, op);
      if (i < 0) {
        EXPECT_EQ(st.sev, 8u);
        EXPECT_EQ(st.replies, std::vector<uint16_t>{CP_RPY_1225});
        continue;
      }
      ASSERT_EQ(st.nbr(), m.e[i].second);
      EXPECT_EQ(st.sev, m.Sev(i));
      EXPECT_EQ(st.cursor, m.e[i].second);
      Step nx = Walk(h, true, 1);
      if (static_cast<size_t>(i) + 1 < m.e.size()) {
        EXPECT_EQ(nx.nbr(), m.e[i + 1].second);
        EXPECT_LE(nx.sev, m.Sev(i + 1));
      } else {
        EXPECT_EQ(nx.sev, 4u);
        EXPECT_EQ(nx.replies, std::vector<uint16_t>{CP_RPY_120B});
        EXPECT_EQ(nx.cursor, eof);
      }
      (void)SetKey(h, k, op);
      Step pv = Walk(h, false, 1);
      if (i > 0) {
        EXPECT_EQ(pv.nbr(), m.e[i - 1].second);
        EXPECT_LE(pv.sev, m.Sev(i - 1));
      } else {
        EXPECT_EQ(pv.sev, 4u);
        EXPECT_EQ(pv.cursor, 0u);
      }
    }
  }

  // Whole walks in key order, forward and backward, in batches of 1 and 1000.
  std::vector<uint32_t> want;
  for (const auto &e : m.e) want.push_back(e.second);
  for (uint32_t batch : {1u, 1000u}) {
    if (batch == 1 && s.count > 5000) continue;
    SCOPED_TRACE(batch);
    Step f = FirstLast(h, true);
    ASSERT_EQ(f.nbr(), want.front());
    std::vector<uint32_t> got = {f.nbr()};
    for (int guard = 0; guard < 200000; ++guard) {
      Step w = Walk(h, true, batch);
      got.insert(got.end(), w.nbrs.begin(), w.nbrs.end());
      EXPECT_EQ(w.rtn, w.nbrs.size());
      if (w.cursor == eof) {
        EXPECT_EQ(w.sev, 4u);
        break;
      }
    }
    EXPECT_EQ(got, want);
    Step l = FirstLast(h, false);
    ASSERT_EQ(l.nbr(), want.back());
    got = {l.nbr()};
    for (int guard = 0; guard < 200000; ++guard) {
      Step w = Walk(h, false, batch);
      got.insert(got.end(), w.nbrs.begin(), w.nbrs.end());
      if (w.cursor == 0) break;
    }
    std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, KeyedModel,
    ::testing::Values(Shape{1, false, false}, Shape{2, false, false}, Shape{255, false, false},
                      Shape{100000, false, false}, Shape{2, true, false}, Shape{255, true, false},
                      Shape{100000, true, false}, Shape{1, false, true}, Shape{255, false, true},
                      Shape{255, true, true}, Shape{100000, true, true}),
    [](const auto &info) {
      return std::to_string(info.param.count) + (info.param.dups ? "Dups" : "Unique") +
             (info.param.alt ? "Alt" : "Primary");
    });

class KeyedCursor : public keyed::KeyedTest {
 protected:
  // A keyed file (key: bytes 0-1, duplicates allowed) with records of the
  // given keys, numbered 1, 2, ... in this order.
  LDMHANDLE Sample(const std::vector<std::string> &keys, std::string *pPath = nullptr) {
    std::string path = CreateKeyed("s.rec", KeyDefOf({{0, 2}}), true);
    if (pPath != nullptr) *pPath = path;
    LDMHANDLE h = nullptr;
    EXPECT_EQ(Open(path, &h), 0);
    for (size_t i = 0; i < keys.size(); ++i) Put(h, keys[i] + "#" + std::to_string(i + 1));
    return h;
  }
};

using Nbrs = std::vector<uint32_t>;
using Cps = std::vector<uint16_t>;

// Records 4, 9 and 12 share a key: equal finds 4 with the duplicate warning,
// the next with an equal key walks 9, 12, then the end of file.
TEST_F(KeyedCursor, DuplicatesInTheOrderTheyCame) {
  LDMHANDLE h = Sample({"K1", "K2", "K3", "K5", "K6", "K7", "K8", "K0", "K5", "K9", "KA", "K5"});
  Step s = SetKey(h, "K5", CP_RELOPR_EQ);
  EXPECT_EQ(s.nbr(), 4u);
  EXPECT_EQ(s.sev, 4u);
  EXPECT_EQ(s.replies, Cps{CP_RPY_1209});
  EXPECT_EQ(NextEqual(h, "K5").nbr(), 9u);
  EXPECT_EQ(NextEqual(h, "K5").nbr(), 12u);
  Step e = NextEqual(h, "K5");
  EXPECT_EQ(e.sev, 4u);
  EXPECT_EQ(e.replies, Cps{CP_RPY_120B});
  EXPECT_EQ(e.cursor, h->pBaseLink->pAFE->eofNbr);
  // At end of file it answers the end at once.
  EXPECT_EQ(NextEqual(h, "K5").replies, Cps{CP_RPY_120B});
  // From the start of file: the first record when its key begins so.
  SetBOFParms bof{h};
  ASSERT_EQ(LDMRouter(LDM_FC_SetBOF, &bof), 0u);
  EXPECT_EQ(NextEqual(h, "K0").nbr(), 8u);
  ASSERT_EQ(LDMRouter(LDM_FC_SetBOF, &bof), 0u);
  EXPECT_EQ(NextEqual(h, "K5").replies, Cps{CP_RPY_120B});
  // Greater-or-equal on a present key takes its last record, less-or-equal its first.
  EXPECT_EQ(SetKey(h, "K5", CP_RELOPR_EQGT).nbr(), 12u);
  EXPECT_EQ(SetKey(h, "K5", CP_RELOPR_EQLT).nbr(), 4u);
}

TEST_F(KeyedCursor, FirstLastAndBatchesFromTheEnds) {
  LDMHANDLE h = Sample({"K5", "K5", "K5", "K5", "K5", "K5", "K1", "K3", "K3", "K1"});
  EXPECT_EQ(FirstLast(h, true).nbr(), 7u);
  EXPECT_EQ(FirstLast(h, false).nbr(), 6u);
  SetBOFParms bof{h};
  ASSERT_EQ(LDMRouter(LDM_FC_SetBOF, &bof), 0u);
  Step s = Walk(h, true, 3);
  EXPECT_EQ(s.nbrs, (Nbrs{7, 10, 8}));
  EXPECT_EQ(s.rtn, 3u);
  SetEOFParms eof{h};
  ASSERT_EQ(LDMRouter(LDM_FC_SetEOF, &eof), 0u);
  s = Walk(h, true, 3);
  EXPECT_EQ(s.sev, 4u);
  EXPECT_EQ(s.replies, Cps{CP_RPY_120B});
  EXPECT_TRUE(s.nbrs.empty());
  // Previous from the first record answers the start of file; from there too.
  (void)FirstLast(h, true);
  s = Walk(h, false, 1);
  EXPECT_EQ(s.sev, 4u);
  EXPECT_EQ(s.cursor, 0u);
  s = Walk(h, false, 1);
  EXPECT_EQ(s.replies, Cps{CP_RPY_120B});
}

// Identical records with consecutive numbers come back as one group that
// counts them.  The reply of a batch, byte for byte, in both directions and
// for each choice of objects: a group of one record is its objects alone (a
// RECAL only around several), a group of several opens with a RECAL and a
// RECCNT; the RECNBR names the run's first record reached.
TEST_F(KeyedCursor, BatchRepliesCountIdenticalRecordsByteForByte) {
  // Key order: K0 (9), K1 (1), K2 (5), K3 (2, 3, 4 alike), K4 (6, 7 alike, 8).
  std::string path = CreateKeyed("s.rec", KeyDefOf({{0, 2}}), true);
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(path, &h), 0);
  for (const char *d : {"K1a", "K3x", "K3x", "K3x", "K2b", "K4y", "K4y", "K4z", "K0c"}) Put(h, d);
  struct Run {
    uint32_t first, count;
    std::string data;
  };
  const std::vector<Run> forward = {{9, 1, "K0c"}, {1, 1, "K1a"}, {5, 1, "K2b"},
                                    {2, 3, "K3x"}, {6, 2, "K4y"}, {8, 1, "K4z"}};
  const std::vector<Run> backward = {{8, 1, "K4z"}, {7, 2, "K4y"}, {4, 3, "K3x"},
                                     {5, 1, "K2b"}, {1, 1, "K1a"}, {9, 1, "K0c"}};
  auto expected = [](const std::vector<Run> &runs, uint32_t flags) {
    std::string out;
    for (const Run &r : runs) {
      std::string objs;
      if ((flags & LDM_AF_RECNBR) != 0) {
        std::string o(DDM_NUMOBJ_LEN, '\0');
        (void)QelObjWrite32(o.data(), CP_RECNBR, r.first);
        objs += o;
      }
      if ((flags & LDM_AF_KEYVAL) != 0) {
        std::vector<uint8_t> kv = keyed::Obj(CP_KEYVAL, r.data.substr(0, 2));
        objs.append(kv.begin(), kv.end());
      }
      if ((flags & LDM_AF_NODATA) == 0) objs += Rec(r.data);
      const bool several = ((flags & LDM_AF_NODATA) == 0) + ((flags & LDM_AF_KEYVAL) != 0) +
                               ((flags & LDM_AF_RECNBR) != 0) > 1;
      std::string head;
      if (r.count > 1 || several) {
        uint32_t len = DDM_HDR + (r.count > 1 ? DDM_NUMOBJ_LEN : 0) + static_cast<uint32_t>(objs.size());
        head.assign(DDM_HDR, '\0');
        QelObjSetHdr(head.data(), len, CP_RECAL);
        if (r.count > 1) {
          std::string c(DDM_NUMOBJ_LEN, '\0');
          (void)QelObjWrite32(c.data(), CP_RECCNT, r.count);
          head += c;
        }
      }
      out += head + objs;
    }
    return out;
  };
  const uint32_t flagSets[] = {0, LDM_AF_RECNBR, LDM_AF_KEYVAL, LDM_AF_RECNBR | LDM_AF_KEYVAL,
                               LDM_AF_NODATA | LDM_AF_RECNBR, LDM_AF_NODATA | LDM_AF_RECNBR | LDM_AF_KEYVAL};
  for (uint32_t flags : flagSets) {
    for (bool next : {true, false}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << (next ? " next" : " previous"));
      SetBOFParms bof{h};
      SetEOFParms eof{h};
      ASSERT_EQ(LDMRouter(next ? LDM_FC_SetBOF : LDM_FC_SetEOF, next ? static_cast<void *>(&bof) : &eof), 0u);
      std::vector<uint8_t> buf(2048, 0);
      uint32_t rtn = 0;
      SetNxtParms p{h, flags, buf.data(), static_cast<uint32_t>(buf.size()), 20, &rtn};
      uint32_t sev = LDMRouter(next ? LDM_FC_SetKeyNx : LDM_FC_SetKeyPr, &p);
      QelRunClearReplies();
      EXPECT_EQ(sev, 4u);   // the end of the index
      EXPECT_EQ(rtn, 9u);
      const std::string want = expected(next ? forward : backward, flags);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + want.size()), want);
    }
  }
  // Every group asks for room for a RECAL and a RECCNT even when it counts
  // one record, so a repeat always fits: 56 bytes hold three lone RECNBRs
  // and the fourth group with its two repeats, then the fifth does not fit.
  SetBOFParms bof{h};
  ASSERT_EQ(LDMRouter(LDM_FC_SetBOF, &bof), 0u);
  std::vector<uint8_t> buf(56, 0);
  uint32_t rtn = 0;
  SetNxtParms p{h, LDM_AF_NODATA | LDM_AF_RECNBR, buf.data(), static_cast<uint32_t>(buf.size()), 20, &rtn};
  const uint32_t sev = LDMRouter(LDM_FC_SetKeyNx, &p);
  Step s = Finish(sev, buf, h, rtn);
  EXPECT_EQ(s.sev, 16u);
  EXPECT_EQ(s.replies, (Cps{CP_RPY_1209, CP_RPY_1209, CP_RPY_1209, CP_RPY_F211}));  // K3's duplicates
  EXPECT_EQ(s.rtn, 6u);
  EXPECT_EQ(s.nbrs, (Nbrs{9, 1, 5, 2, 3, 4}));
  EXPECT_EQ(s.cursor, 4u);
}

TEST_F(KeyedCursor, HoldCursorAndUpdateIntent) {
  LDMHANDLE h = Sample({"K1", "K2", "K3", "K4"});
  Step s = SetKey(h, "K2", CP_RELOPR_EQ, LDM_AF_RECNBR | LDM_AF_HOLDCSR | LDM_AF_UPDINT);
  EXPECT_EQ(s.nbr(), 2u);
  EXPECT_EQ(h->pBaseLink->heldRecord, 2u);
  // Not held again: the held record comes first.
  s = Walk(h, true, 2, LDM_AF_RECNBR | LDM_AF_UPDINT);
  EXPECT_EQ(s.nbrs, (Nbrs{2, 3}));
  EXPECT_EQ(h->pBaseLink->heldRecord, 3u);
  s = Walk(h, true, 1);
  EXPECT_EQ(s.nbrs, (Nbrs{4}));
  EXPECT_EQ(h->pBaseLink->heldRecord, 0u);
  // Another open cannot take the lock a keyed positioning holds.
  LDMHANDLE b = nullptr;
  ASSERT_EQ(Open(Path("s.rec"), &b), 0);
  EXPECT_EQ(SetKey(h, "K1", CP_RELOPR_EQ, LDM_AF_UPDINT).sev, 0u);
  EXPECT_GE(SetKey(b, "K1", CP_RELOPR_EQ, LDM_AF_UPDINT).sev, 8u);
  EXPECT_GE(SetKey(b, "K1", CP_RELOPR_EQ).sev, 8u);
  EXPECT_EQ(b->pBaseLink->o_cursor, 0u);
  // Once released, the other open reaches it.
  EXPECT_EQ(SetKey(h, "K1", CP_RELOPR_EQ).sev, 0u);
  EXPECT_EQ(SetKey(b, "K1", CP_RELOPR_EQ, LDM_AF_UPDINT).sev, 0u);
}

// A held cursor returned again by a batch: the steps after it find their
// place from the record, not from an index position another open's insert
// moved (a step from that position would return the held record twice).
TEST_F(KeyedCursor, BatchFromAHeldCursorAfterAnotherOpensInsert) {
  std::string path;
  LDMHANDLE a = Sample({"K1", "K3", "K5", "K7"}, &path);
  LDMHANDLE b = nullptr;
  ASSERT_EQ(Open(path, &b), 0);
  EXPECT_EQ(SetKey(a, "K3", CP_RELOPR_EQ, LDM_AF_RECNBR | LDM_AF_HOLDCSR).nbr(), 2u);
  uint32_t n2 = Put(b, "K2 before");   // the held record's entry moves up one
  uint32_t n4 = Put(b, "K4 after");
  EXPECT_EQ(Walk(a, true, 4).nbrs, (Nbrs{2, n4, 3, 4}));
  EXPECT_EQ(Walk(a, false, 10).nbrs, (Nbrs{3, n4, 2, n2, 1}));
}

TEST_F(KeyedCursor, KeyLimitsBoundForwardStepsOnly) {
  LDMHANDLE h = Sample({"K1", "K2", "K3", "K4", "K5", "K6"});
  Step l = Limits(h, "K2", "K4");
  EXPECT_EQ(l.sev, 0u);
  EXPECT_EQ(l.cursor, 2u);
  Step s = Walk(h, true, 10);
  EXPECT_EQ(s.nbrs, (Nbrs{2, 3, 4}));
  EXPECT_EQ(s.sev, 4u);
  EXPECT_EQ(s.replies, Cps{CP_RPY_120B});
  EXPECT_EQ(s.cursor, 7u);
  // The limit is gone: a new walk runs to the end.
  (void)FirstLast(h, true);
  EXPECT_EQ(Walk(h, true, 10).nbrs, (Nbrs{2, 3, 4, 5, 6}));
  // A backward walk passes below the low limit.
  (void)Limits(h, "K3", "K4");
  EXPECT_EQ(Walk(h, true, 1).nbrs, (Nbrs{3}));
  EXPECT_EQ(Walk(h, false, 10).nbrs, (Nbrs{2, 1}));
  // A range of one key.
  (void)Limits(h, "K2", "K2");
  EXPECT_EQ(Walk(h, true, 1).nbrs, (Nbrs{2}));
  EXPECT_EQ(Walk(h, true, 1).replies, Cps{CP_RPY_120B});
  // A range below every key, and one between keys, hold nothing.
  for (auto [lo, hi] : {std::pair{"", "K0"}, std::pair{"K3", "K2"}}) {
    Step e = Limits(h, lo, hi);
    if (std::string(lo) == "K3") {
      EXPECT_EQ(e.sev, 8u);
      EXPECT_EQ(e.replies, Cps{CP_RPY_123C});
    } else {
      EXPECT_EQ(e.sev, 4u);
      EXPECT_EQ(e.replies, Cps{CP_RPY_120B});
      EXPECT_EQ(e.cursor, 7u);
    }
  }
  // Open ends: from the first key, up to the last.
  (void)Limits(h, "", "K2");
  EXPECT_EQ(Walk(h, true, 10).nbrs, (Nbrs{1, 2}));
  (void)Limits(h, "K5", "");
  EXPECT_EQ(Walk(h, true, 10).nbrs, (Nbrs{5, 6}));
}

// Another open inserts, changes and deletes records around and under the
// cursor; next and previous continue in the order the file now has.
TEST_F(KeyedCursor, CursorKeepsItsPlaceWhileAnotherOpenChangesTheFile) {
  std::string path;
  LDMHANDLE a = Sample({"K2", "K4", "K6", "K6", "K6", "K8"}, &path);
  LDMHANDLE b = nullptr;
  ASSERT_EQ(Open(path, &b), 0);
  EXPECT_EQ(SetKey(a, "K4", CP_RELOPR_EQ).nbr(), 2u);
  uint32_t n5 = Put(b, "K5 new");                  // inserted just after the cursor
  EXPECT_EQ(Walk(a, true, 1).nbrs, Nbrs{n5});
  Remove(b, n5);                                   // the record under the cursor goes
  EXPECT_EQ(Walk(a, true, 1).nbrs, Nbrs{3});       // the first K6
  Remove(b, 3);                                    // under the cursor, first of its key
  EXPECT_EQ(Walk(a, true, 1).nbrs, Nbrs{4});
  Change(b, 5, "K9 moved");                        // the next duplicate moves away
  EXPECT_EQ(Walk(a, true, 10).nbrs, (Nbrs{6, 5}));
  // Inside a run of duplicates: the record under the cursor goes, and the
  // walk goes on with the one that followed it, forward and backward.
  uint32_t d1 = Put(b, "K7 one"), d2 = Put(b, "K7 two"), d3 = Put(b, "K7 three");
  EXPECT_EQ(SetKey(a, "K7", CP_RELOPR_EQ).nbr(), d1);
  EXPECT_EQ(Walk(a, true, 1).nbrs, Nbrs{d2});
  Remove(b, d2);
  EXPECT_EQ(Walk(a, true, 10).nbrs, (Nbrs{d3, 6, 5}));
  uint32_t d4 = Put(b, "K7 four");
  EXPECT_EQ(SetKey(a, "K7", CP_RELOPR_EQ).nbr(), d1);
  EXPECT_EQ(Walk(a, true, 1).nbrs, Nbrs{d3});
  Remove(b, d3);
  EXPECT_EQ(Walk(a, false, 10).nbrs, (Nbrs{d1, 4, 2, 1}));
  Remove(b, d1);
  Remove(b, d4);
  // Backward after the record under the cursor changed its key.
  EXPECT_EQ(SetKey(a, "K6", CP_RELOPR_EQ).nbr(), 4u);
  Change(b, 4, "K7 moved");
  EXPECT_EQ(Walk(a, false, 10).nbrs, (Nbrs{2, 1}));
  // Forward likewise: the record that now follows the old key.
  EXPECT_EQ(SetKey(a, "K4", CP_RELOPR_EQ).nbr(), 2u);
  Change(b, 2, "K3 moved");
  EXPECT_EQ(Walk(a, true, 10).nbrs, (Nbrs{4, 6, 5}));
  // A held cursor whose record was deleted returns the one that follows.
  EXPECT_EQ(SetKey(a, "K3", CP_RELOPR_EQ, LDM_AF_RECNBR | LDM_AF_HOLDCSR).nbr(), 2u);
  Remove(b, 2);
  EXPECT_EQ(Walk(a, true, 1).nbrs, Nbrs{4});
}

// A run of duplicates long enough for several record blocks: another open
// deletes the record under the cursor where that is the last entry of a
// block (a full one that more follow, the last block, or alone in the last
// block), and a step forward, backward or to the next equal key goes to the
// entry beside the deleted one in key order.
TEST_F(KeyedCursor, WalkResumesBesideADeletedLastEntryOfABlock) {
  enum Op { NEXT, PREV, EQUAL };
  struct Case {
    const char *what;
    uint32_t extra;     // records of the run past the key entry and one full block
    bool atFirstBlockEnd;  // the cursor on the first block's last entry, else the run's last
  } cases[] = {
      {"last of a full block, more follow", 5, true},
      {"last of the last block", 5, false},
      {"alone in the last block", 1, false},
  };
  uint32_t cap = 0;
  int file = 0;
  for (const Case &c : cases) {
    for (Op op : {NEXT, PREV, EQUAL}) {
      SCOPED_TRACE(testing::Message() << c.what << ", step " << op);
      std::string path = CreateKeyed("run" + std::to_string(file++) + ".rec", KeyDefOf({{0, 2}}), true);
      LDMHANDLE a = nullptr, b = nullptr;
      ASSERT_EQ(Open(path, &a), 0);
      ASSERT_EQ(Open(path, &b), 0);
      if (cap == 0) cap = HdrMaxRecs(OfiHdr(a));
      ASSERT_GT(cap, 1u);
      // Key order: the K3 record, the run of K5 in the order they came, K7.
      std::vector<uint32_t> order{Put(b, "K3")};
      for (uint32_t i = 0; i < 1 + cap + c.extra; ++i) order.push_back(Put(b, "K5 " + std::to_string(i)));
      order.push_back(Put(b, "K7"));
      // order[1] is held by the key entry, order[2..cap+1] by the first block.
      size_t at = c.atFirstBlockEnd ? 1 + cap : order.size() - 2;
      ASSERT_EQ(SetKey(a, "K5", CP_RELOPR_EQ).nbr(), order[1]);
      ASSERT_EQ(Walk(a, true, static_cast<uint32_t>(at - 1)).nbrs.back(), order[at]);
      Remove(b, order[at]);
      uint32_t want = op == PREV ? order[at - 1] : order[at + 1];
      if (op == EQUAL && at + 1 == order.size() - 1) want = 0;   // no K5 follows: the end
      Step s = op == EQUAL ? NextEqual(a, "K5") : Walk(a, op == NEXT, 1);
      EXPECT_EQ(s.nbr(), want);
      if (want == 0) {
        EXPECT_EQ(s.replies, Cps{CP_RPY_120B});
      }
      ASSERT_EQ(Close(a), 0);
      ASSERT_EQ(Close(b), 0);
    }
  }
}

// Bad input: reply and severity, and the cursor where it was.
TEST_F(KeyedCursor, BadInputChangesNothing) {
  std::string path;
  LDMHANDLE h = Sample({"K1", "K2"}, &path);
  EXPECT_EQ(SetKey(h, "K2", CP_RELOPR_EQ).nbr(), 2u);
  struct Case {
    const char *what;
    std::string key;
    uint16_t relOpr;
    uint32_t flags;
    uint32_t sev;
    Cps replies;
  } cases[] = {
      {"key longer than the index's", "K1x", CP_RELOPR_EQ, 0, 8, {CP_RPY_122D}},
      {"empty key value", "", CP_RELOPR_EQ, 0, 8, {CP_RPY_122D}},
      {"unknown operator", "K1", 0x1448, 0, 8, {CP_RPY_1251}},
      {"flag outside the set and unknown operator", "K1", 0x1234, LDM_AF_INCINA, 16,
       {CP_RPY_F205, CP_RPY_1251}},
      {"no key satisfies", "K3", CP_RELOPR_EQ, 0, 8, {CP_RPY_1225}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Step s = SetKey(h, c.key, c.relOpr, c.flags);
    EXPECT_EQ(s.sev, c.sev);
    EXPECT_EQ(s.replies, c.replies);
    EXPECT_EQ(s.cursor, 2u);
  }
  // A key value object of another code point; no key value at all.
  std::vector<uint8_t> buf(256), bad = keyed::Obj(CP_RECORD, "K1");
  SetKeyParms p{h, 0, bad.data(), CP_RELOPR_EQ, buf.data(), 256};
  EXPECT_EQ(LDMRouter(LDM_FC_SetKey, &p), 8u);
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_1253);
  p.pKeyValBuf = nullptr;
  EXPECT_EQ(LDMRouter(LDM_FC_SetKey, &p), 16u);
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_F212);
  EXPECT_EQ(NextEqual(h, "K2x").replies, Cps{CP_RPY_122D});
  // Limits of the wrong code point or length.
  std::vector<uint8_t> lo = keyed::Obj(CP_HIKEYLIM, "K1"), hi = keyed::Obj(CP_HIKEYLIM, "K222");
  SetKeyLmParms lm{h, lo.data(), hi.data()};
  EXPECT_EQ(LDMRouter(LDM_FC_SetKeyLm, &lm), 8u);
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_1253);
  lo = keyed::Obj(CP_LOWKEYLIM, "K1");
  lm = SetKeyLmParms{h, lo.data(), hi.data()};
  EXPECT_EQ(LDMRouter(LDM_FC_SetKeyLm, &lm), 8u);
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_122D);
  EXPECT_EQ(h->pBaseLink->o_cursor, 2u);

  // A file without an index, an alternate-index base opened by its own
  // name, and an access method without keyed positioning: every keyed
  // command answers 0x123C.
  std::string seq = CreateKeyed("q.rec", {}, false, CP_FILCLS_SEQUENTIAL);
  LDMHANDLE q = nullptr, k = nullptr;
  ASSERT_EQ(Open(seq, &q), 0);
  ASSERT_EQ(Close(h), 0);
  ASSERT_EQ(Open(path, &k, CP_ACCMTH_1407), 0);
  for (LDMHANDLE x : {q, k}) {
    EXPECT_EQ(SetKey(x, "K1", CP_RELOPR_EQ).replies, Cps{CP_RPY_123C});
    EXPECT_EQ(FirstLast(x, true).replies, Cps{CP_RPY_123C});
    EXPECT_EQ(Walk(x, true, 1).replies, Cps{CP_RPY_123C});
    EXPECT_EQ(Walk(x, false, 1).replies, Cps{CP_RPY_123C});
    EXPECT_EQ(NextEqual(x, "K1").replies, Cps{CP_RPY_123C});
    Step l = Limits(x, "K1", "K2");
    EXPECT_EQ(l.sev, 8u);
    EXPECT_EQ(l.replies, Cps{CP_RPY_123C});
  }
  ASSERT_EQ(Close(q), 0);
  ASSERT_EQ(CreateAlt(seq, "q.alt", KeyDefOf({{0, 2}}), true), 0u);
  ASSERT_EQ(Open(seq, &q), 0);
  EXPECT_EQ(SetKey(q, "K1", CP_RELOPR_EQ).replies, Cps{CP_RPY_123C});
  // Key limits on a key with a descending field.
  std::string desc = CreateKeyed("d.rec", KeyDefOf({{0, 2, true}}), false);
  LDMHANDLE d = nullptr;
  ASSERT_EQ(Open(desc, &d), 0);
  EXPECT_EQ(Limits(d, "K1", "K2").replies, Cps{CP_RPY_123C});
}

}  // namespace
