// Keyed positioning: positioning by key value and relational operator, full
// and partial keys; stepping first, last, next and previous in key order with
// the end-of-file answers, equal-key walks and the high key limit; finding
// the place again after keys moved under the cursor; key ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/ldmreplies.h"
#include "index/keyfile_fixture.h"


namespace {

using keytest::Field;
using keytest::KeyFile;

class KeyPos : public keytest::KeyFileTest {
 protected:
  // Records 1..12 with the keys below (two bytes, one index allowing
  // duplicates); in key order: K1 1 6, K2 7, K3 3, K4 10, K5 4 9 12, K6 11,
  // K7 5, K9 2 8.
  KeyFile &Sample(bool dups = true) {
    KeyFile &f = OpenKeyFile("sample", {CP_RECLENCL_FIXED, 6, {{{{0, 2}}, dups}}});
    const char *keys[] = {"K1", "K9", "K3", "K5", "K7", "K1", "K2", "K9", "K5", "K4", "K6", "K5"};
    for (const char *k : keys) {
      uint32_t n = 0;
      EXPECT_LE(InsertRec(f, std::string(k) + "data", &n), SEV_WARNING);
    }
    QelRunClearReplies();
    return f;
  }

  // A KEYVAL object of a record-form key with room for the whole key.
  static std::string KeyVal(const std::string &k, uint32_t room = 255) {
    std::string o(DDM_HDR + std::max<size_t>(room, k.size()), '\0');
    QelObjWrite(o.data(), CP_KEYVAL, k.data(), static_cast<uint32_t>(k.size()));
    return o;
  }

  // Moves the record cursor as the keyed commands do after a service found n.
  static void MoveTo(KeyFile &f, uint32_t n) {
    f.r->o_cursor = n;
    ASSERT_EQ(SetKEYAtCursor(f.X(0)), SEV_OK);
  }

  static std::vector<uint16_t> Cps() {
    std::vector<uint16_t> v;
    for (const LdmReply &r : LdmTakeReplies()) v.push_back(r.cp);
    return v;
  }
};

using Cpv = std::vector<uint16_t>;

TEST_F(KeyPos, SetKEYValueByEveryOperator) {
  KeyFile &f = Sample();
  struct Case {
    uint16_t relOpr;
    const char *key;
    uint32_t rec;   // 0: none
    uint16_t sev;
    Cpv replies;
  };
  const Cpv dup{CP_RPY_1209}, none{CP_RPY_1225};
  const Case cases[] = {
      {CP_RELOPR_EQ, "K5", 4, 4, dup},      {CP_RELOPR_EQ, "K3", 3, 0, {}},
      {CP_RELOPR_EQ, "K8", 0, 8, none},     {CP_RELOPR_EQ, "K0", 0, 8, none},
      {CP_RELOPR_EQGT, "K5", 12, 4, dup},   {CP_RELOPR_EQGT, "K8", 2, 4, dup},
      {CP_RELOPR_EQGT, "K0", 1, 4, dup},    {CP_RELOPR_EQGT, "KA", 0, 8, none},
      {CP_RELOPR_GT, "K5", 11, 0, {}},      {CP_RELOPR_GT, "K9", 0, 8, none},
      {CP_RELOPR_GT, "K0", 1, 4, dup},      {CP_RELOPR_EQLT, "K5", 4, 4, dup},
      {CP_RELOPR_EQLT, "K8", 5, 0, {}},     {CP_RELOPR_EQLT, "K0", 0, 8, none},
      {CP_RELOPR_EQLT, "KA", 8, 4, dup},    {CP_RELOPR_LT, "K5", 10, 0, {}},
      {CP_RELOPR_LT, "K1", 0, 8, none},     {CP_RELOPR_LT, "KA", 8, 4, dup},
      {0x9999, "K7", 5, 0, {}},   // an operator that slipped through counts as equal
  };
  for (const Case &c : cases) {
    std::string kv = KeyVal(c.key);
    uint32_t rn = 777;
    EXPECT_EQ(SetKEYValue(f.X(0), reinterpret_cast<uint8_t *>(kv.data()), &rn, c.relOpr), c.sev)
        << std::hex << c.relOpr << " " << c.key;
    EXPECT_EQ(rn, c.rec == 0 ? 777u : c.rec) << std::hex << c.relOpr << " " << c.key;
    EXPECT_EQ(Cps(), c.replies) << std::hex << c.relOpr << " " << c.key;
    if (c.rec != 0) {
      uint32_t cur = 0;
      EXPECT_EQ(KeyRetrieve(f.X(0), BT_CURRENT, 0, nullptr, &cur), BT_OK);
      EXPECT_EQ(cur, c.rec) << "the index position";
    }
  }
  // Too long, or empty: the key value's length is refused.
  for (const char *k : {"K5x", ""}) {
    std::string kv = KeyVal(k);
    uint32_t rn = 0;
    EXPECT_EQ(SetKEYValue(f.X(0), reinterpret_cast<uint8_t *>(kv.data()), &rn, CP_RELOPR_EQ), SEV_ERROR);
    EXPECT_EQ(Cps(), Cpv{CP_RPY_122D});
  }
  EXPECT_EQ(f.r->o_cursor, 0u);   // never moved by the service
}

// A partial key positions as the whole key filled with the lowest (>=, >)
// or highest (<=, <) bytes in key order would; "equal" finds the first key
// that begins with it.  Keys of 3 and of 255 bytes with ascending and
// descending fields, many duplicates and shared leading bytes.
struct PartShape {
  const char *name;
  std::vector<Field> fields;
};
void PrintTo(const PartShape &s, std::ostream *os) { *os << s.name; }
class KeyPosPartial : public KeyPos, public ::testing::WithParamInterface<PartShape> {};

TEST_P(KeyPosPartial, PartialKeysPositionByTheirLeadingBytes) {
  const std::vector<Field> &fields = GetParam().fields;
  uint32_t L = keytest::KeyLen(fields);
  KeyFile &f = OpenKeyFile("part", {CP_RECLENCL_FIXED, L, {{fields, true}}});
  std::mt19937 rng(7);
  const uint8_t alphabet[] = {0x00, 0x01, 0x7F, 0xFE, 0xFF};
  auto indexForm = [&](std::string k) {
    uint32_t at = 0;
    for (const Field &fl : fields)
      for (uint32_t i = 0; i < fl.len && at < k.size(); ++i, ++at)
        if (fl.desc) k[at] = static_cast<char>(~k[at]);
    return k;
  };
  // Record form keys: a few leading bytes vary, the rest follow from them.
  struct Entry {
    std::string ikey;
    uint32_t seq, rec;
  };
  std::vector<Entry> model;
  std::vector<std::string> recKeys;
  for (uint32_t i = 0; i < 150; ++i) {
    std::string k(L, '\0');
    for (uint32_t b = 0; b < L; ++b)
      k[b] = static_cast<char>(b < 3 ? alphabet[rng() % 5] : static_cast<uint8_t>(k[b % 3] + b));
    if (rng() % 4 == 0 && !recKeys.empty()) k = recKeys[rng() % recKeys.size()];
    uint32_t n = 0;
    ASSERT_LE(InsertRec(f, k, &n), SEV_WARNING);
    recKeys.push_back(k);
    model.push_back({indexForm(k), i, n});
  }
  QelRunClearReplies();
  // The key at the cursor fills the key buffer, however long the key.
  MoveTo(f, model.back().rec);
  EXPECT_EQ(QelObjLen(f.r->pKeyBuf), DDM_HDR + L);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(f.r->pKeyBuf) + DDM_HDR, L), model.back().ikey);
  std::sort(model.begin(), model.end(), [](const Entry &a, const Entry &b) {
    return a.ikey != b.ikey ? a.ikey < b.ikey : a.seq < b.seq;
  });
  auto cmpU = [](const std::string &a, const std::string &b) {   // unsigned order
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  };
  // First record of the first key >= k (or > k); last record of the last key <= k (< k).
  auto firstFrom = [&](const std::string &k, bool strict) -> const Entry * {
    for (const Entry &e : model)
      if (strict ? cmpU(k, e.ikey) : !cmpU(e.ikey, k)) return &e;
    return nullptr;
  };
  auto lastUpTo = [&](const std::string &k, bool strict) -> const Entry * {
    for (auto it = model.rbegin(); it != model.rend(); ++it)
      if (strict ? cmpU(it->ikey, k) : !cmpU(k, it->ikey)) return &*it;
    return nullptr;
  };
  auto lastOf = [&](const std::string &k) -> const Entry * { return lastUpTo(k, false); };
  auto firstOf = [&](const std::string &k) -> const Entry * { return firstFrom(k, false); };

  for (int q = 0; q < 300; ++q) {
    std::string base = recKeys[rng() % recKeys.size()];
    uint32_t n = 1 + rng() % L;
    if (q % 3 == 0) n = 1 + rng() % std::min<uint32_t>(L, 4);
    std::string part = base.substr(0, n);
    if (rng() % 3 == 0) part[n - 1] = static_cast<char>(alphabet[rng() % 5]);
    std::string ip = indexForm(part);
    std::string lo = ip + std::string(L - n, '\x00'), hi = ip + std::string(L - n, '\xFF');
    for (uint16_t op : {CP_RELOPR_EQ, CP_RELOPR_EQGT, CP_RELOPR_GT, CP_RELOPR_EQLT, CP_RELOPR_LT}) {
      const Entry *want = nullptr;
      switch (op) {
        case CP_RELOPR_EQ:
          want = firstFrom(lo, false);
          if (want != nullptr && want->ikey.compare(0, n, ip) != 0) want = nullptr;
          break;
        case CP_RELOPR_EQGT: {
          const Entry *e = firstFrom(lo, false);
          want = e != nullptr && e->ikey == lo ? lastOf(lo) : e;
          break;
        }
        case CP_RELOPR_GT: want = firstFrom(lo, true); break;
        case CP_RELOPR_EQLT: {
          const Entry *e = lastUpTo(hi, false);
          want = e != nullptr && e->ikey == hi ? firstOf(hi) : e;
          break;
        }
        default: want = lastUpTo(hi, true); break;
      }
      std::string kv = KeyVal(part, L);
      uint32_t rn = 0;
      uint16_t sev = SetKEYValue(f.X(0), reinterpret_cast<uint8_t *>(kv.data()), &rn, op);
      QelRunClearReplies();
      std::string ctx = "query " + std::to_string(q) + " op " + std::to_string(op) + " n " + std::to_string(n);
      if (want == nullptr) {
        EXPECT_EQ(sev, SEV_ERROR) << ctx;
        continue;
      }
      ASSERT_LE(sev, SEV_WARNING) << ctx;
      EXPECT_EQ(rn, want->rec) << ctx;
      EXPECT_EQ(std::string(reinterpret_cast<char *>(kv.data()) + DDM_HDR, L), want->ikey) << ctx;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, KeyPosPartial,
                         ::testing::Values(PartShape{"short", {{0, 1}, {1, 2, true}}},
                                           PartShape{"long", {{0, 2, true}, {2, 100}, {102, 153, true}}}),
                         [](const ::testing::TestParamInfo<PartShape> &i) { return std::string(i.param.name); });

// ---- stepping ---------------------------------------------------------------------------------------

TEST_F(KeyPos, NextAndPreviousWalkTheKeyOrderToTheEnds) {
  KeyFile &f = Sample();
  const std::vector<uint32_t> order{1, 6, 7, 3, 10, 4, 9, 12, 11, 5, 2, 8};
  // Forward from before the first record.
  std::vector<uint32_t> got;
  MoveTo(f, 0);
  for (int i = 0; i < 20; ++i) {
    uint32_t rn = 0;
    uint16_t sev = MapKEYRecNum(f.X(0), &rn, nullptr, MAPKEY_NEXT, 1);
    if (f.X(0)->keyEndStatus == BT_END) {
      EXPECT_EQ(sev, SEV_WARNING);
      EXPECT_EQ(Cps(), Cpv{CP_RPY_120B});
      EXPECT_EQ(rn, f.r->pAFE->eofNbr);
      EXPECT_EQ(f.r->o_cursor, f.r->pAFE->eofNbr);
      break;
    }
    ASSERT_LE(sev, SEV_WARNING);
    QelRunClearReplies();
    got.push_back(rn);
    MoveTo(f, rn);
  }
  EXPECT_EQ(got, order);
  // Backward from end of file.
  got.clear();
  MoveTo(f, f.r->pAFE->eofNbr);
  for (int i = 0; i < 20; ++i) {
    uint32_t rn = 99;
    uint16_t sev = MapKEYRecNum(f.X(0), &rn, nullptr, MAPKEY_PREV, 1);
    if (sev == SEV_WARNING && f.r->o_cursor == 0) {
      EXPECT_EQ(Cps().back(), CP_RPY_120B);
      EXPECT_EQ(f.X(0)->keyEndStatus, BT_END);
      EXPECT_EQ(QelObjCp(f.r->pKeyBuf), CP_EOFNBR);   // before the first record
      break;
    }
    ASSERT_LE(sev, SEV_WARNING);
    QelRunClearReplies();
    got.push_back(rn);
    MoveTo(f, rn);
  }
  std::reverse(got.begin(), got.end());
  EXPECT_EQ(got, order);
  // First and last; the last key's records 2 and 8: the last is 8.
  uint32_t rn = 0;
  EXPECT_EQ(MapKEYRecNum(f.X(0), &rn, nullptr, MAPKEY_FIRST, 1), SEV_WARNING);
  EXPECT_EQ(rn, 1u);
  EXPECT_EQ(Cps(), Cpv{CP_RPY_1209});
  EXPECT_EQ(MapKEYRecNum(f.X(0), &rn, nullptr, MAPKEY_LAST, 1), SEV_WARNING);
  EXPECT_EQ(rn, 8u);
  EXPECT_EQ(Cps(), Cpv{CP_RPY_1209});
  // The quiet mode ends without a reply.
  MoveTo(f, 8);
  EXPECT_EQ(MapKEYRecNum(f.X(0), &rn, nullptr, MAPKEY_NEXT_QUIET, 1), BT_END);
  EXPECT_TRUE(Cps().empty());
  EXPECT_EQ(f.r->o_cursor, f.r->pAFE->eofNbr);
}

TEST_F(KeyPos, NextWithAKeyValueWalksItsDuplicates) {
  KeyFile &f = Sample();
  std::string kv = KeyVal("K5");
  uint32_t rn = 0;
  ASSERT_EQ(SetKEYValue(f.X(0), reinterpret_cast<uint8_t *>(kv.data()), &rn, CP_RELOPR_EQ), SEV_WARNING);
  EXPECT_EQ(rn, 4u);
  MoveTo(f, rn);
  std::string key = KeyVal("K5", 2);
  std::vector<uint32_t> got;
  for (int i = 0; i < 5; ++i) {
    uint16_t sev = MapKEYRecNum(f.X(0), &rn, U8(key), MAPKEY_NEXT, 1);
    if (f.X(0)->keyEndStatus == BT_END) {
      EXPECT_EQ(sev, SEV_WARNING);
      break;
    }
    got.push_back(rn);
    MoveTo(f, rn);
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{9, 12}));
  EXPECT_EQ(f.r->o_cursor, f.r->pAFE->eofNbr);
  EXPECT_EQ(Cps().back(), CP_RPY_120B);
}

TEST_F(KeyPos, StepsAfterKeysMovedUnderTheCursor) {
  KeyFile &f = Sample();
  uint32_t rn = 0;
  // The record at the cursor (K3, record 3) is deleted: next gives the
  // record that follows its old key, previous the one before it.
  MoveTo(f, 3);
  ASSERT_EQ(DeleteRec(f, 3), SEV_OK);
  EXPECT_NE(f.X(0)->cursorFlags & CUR_KEYCHANGED, 0);
  EXPECT_EQ(MapKEYRecNum(f.X(0), &rn, nullptr, MAPKEY_NEXT, 1), SEV_OK);
  EXPECT_EQ(rn, 10u);
  MoveTo(f, 10);
  ASSERT_EQ(DeleteRec(f, 10), SEV_OK);
  EXPECT_EQ(MapKEYRecNum(f.X(0), &rn, nullptr, MAPKEY_PREV, 1), SEV_OK);
  EXPECT_EQ(rn, 7u);
  // The key of the record at the cursor changes (K7 -> K0): next goes on
  // from its old place.
  MoveTo(f, 5);
  ASSERT_EQ(ModifyRec(f, 5, "K0data"), SEV_OK);
  EXPECT_EQ(MapKEYRecNum(f.X(0), &rn, nullptr, MAPKEY_NEXT, 1), SEV_WARNING);
  EXPECT_EQ(rn, 2u);
  // The index position moved elsewhere (another search): found again from
  // the cursor's key.
  MoveTo(f, 7);
  std::string kv = KeyVal("K9");
  ASSERT_EQ(SetKEYValue(f.X(0), reinterpret_cast<uint8_t *>(kv.data()), &rn, CP_RELOPR_EQ), SEV_WARNING);
  EXPECT_EQ(MapKEYRecNum(f.X(0), &rn, nullptr, MAPKEY_NEXT, 1), SEV_WARNING);
  EXPECT_EQ(rn, 4u);   // K2 -> K5 (K3 and K4 are gone)
  EXPECT_EQ(idxcheck::CheckIndexes(f.r), "");
}

// ---- the high key limit -----------------------------------------------------------------------------

TEST_F(KeyPos, KeyLimitsBoundForwardSteps) {
  KeyFile &f = Sample();
  auto lim = [](const char *k) { return KeyVal(k, 2); };
  uint32_t rn = 0;
  ASSERT_EQ(SetKEYLimits(f.X(0), U8(lim("K2")), U8(lim("K4")), &rn), SEV_OK);
  EXPECT_EQ(rn, 7u);
  EXPECT_EQ(f.r->o_cursor, 7u);
  ASSERT_EQ(SetKEYAtCursor(f.X(0)), SEV_OK);
  std::vector<uint32_t> got{rn};
  for (int i = 0; i < 10; ++i) {
    uint16_t sev = MapKEYRecNum(f.X(0), &rn, nullptr, MAPKEY_NEXT, 1);
    if (f.X(0)->keyEndStatus == BT_END) {
      EXPECT_EQ(sev, SEV_WARNING);
      break;
    }
    got.push_back(rn);
    MoveTo(f, rn);
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{7, 3, 10}));
  EXPECT_EQ(f.r->o_cursor, f.r->pAFE->eofNbr);
  EXPECT_EQ(QelGet32(f.X(0)->pIndexWork), 0u);   // the limit is gone
  QelRunClearReplies();

  struct Case {
    const char *low, *high;
    uint16_t sev;
    Cpv replies;
    uint32_t cursor;   // 0: EOFNBR
  };
  const Case cases[] = {
      {nullptr, "K0", 4, {CP_RPY_120B}, 0},      // below every key
      {"K8", "K8", 4, {CP_RPY_120B}, 0},         // between two keys
      {"KA", nullptr, 4, {CP_RPY_120B}, 0},      // above every key
      {"K6", "K2", 8, {CP_RPY_123C}, 99},        // low above high
      {"K", "K4", 8, {CP_RPY_122D}, 99},         // wrong length
      {nullptr, "K1", 0, {}, 1},                 // open low end
  };
  for (const Case &c : cases) {
    f.r->o_cursor = 99;
    std::string lo = c.low != nullptr ? lim(c.low) : "", hi = c.high != nullptr ? lim(c.high) : "";
    uint16_t sev = SetKEYLimits(f.X(0), c.low != nullptr ? U8(lo) : nullptr, c.high != nullptr ? U8(hi) : nullptr, &rn);
    std::string ctx = std::string(c.low ? c.low : "-") + ".." + (c.high ? c.high : "-");
    EXPECT_EQ(sev, c.sev) << ctx;
    EXPECT_EQ(Cps(), c.replies) << ctx;
    EXPECT_EQ(f.r->o_cursor, c.cursor == 0 ? f.r->pAFE->eofNbr : c.cursor) << ctx;
  }
}

}  // namespace
