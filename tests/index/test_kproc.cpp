// Key building and index maintenance: keys from records, the key buffer at
// the cursor, and every index of a record file kept in step through
// insertions, modifications and deletions, with slot reuse and all-or-
// nothing changes across the indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/ldmreplies.h"
#include "index/keyfile_fixture.h"


namespace {

using keytest::Field;
using keytest::KeyFile;
using keytest::KeyFileShape;

class KeyProc : public keytest::KeyFileTest {};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}
std::string KeyData(const uint8_t *kv) { return std::string(reinterpret_cast<const char *>(QelObjData(kv)), QelObjDataLen(kv)); }

// ---- building keys ---------------------------------------------------------------------------

TEST_F(KeyProc, BuildKEYFormsAndFailures) {
  struct Case {
    const char *what;
    std::vector<Field> fields;
    std::string data;
    int complement;
    uint32_t capacity;
    uint16_t sev;
    uint16_t reply;      // 0: none
    std::string key;     // expected key data on success
  };
  const std::string d = Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  const Case cases[] = {
      {"ascending", {{2, 4}}, d, 1, 261, 0, 0, Bytes({0x22, 0x33, 0x44, 0x55})},
      {"descending", {{2, 4, true}}, d, 1, 261, 0, 0, Bytes({0xDD, 0xCC, 0xBB, 0xAA})},
      {"record form", {{2, 4, true}}, d, 0, 261, 0, 0, Bytes({0x22, 0x33, 0x44, 0x55})},
      {"fields in key order", {{4, 2}, {0, 1, true}, {1, 1}}, d, 1, 261, 0, 0,
       Bytes({0x44, 0x55, 0xFF, 0x11})},
      {"exact capacity", {{0, 6}}, d, 1, 12, 0, 0, d},
      {"field outside", {{4, 4}}, d, 1, 261, 16, CP_RPY_1240, ""},
      {"capacity short", {{0, 6}}, d, 1, 11, 16, CP_RPY_F211, ""},
  };
  for (const Case &c : cases) {
    KeyFile &f = OpenKeyFile(std::string("bk") + std::to_string(&c - cases), {CP_RECLENCL_FIXED, 6, {{c.fields, false}}});
    f.r->curRecNbr = 77;
    std::string rec = Rec(c.data);
    uint8_t key[300] = {};
    EXPECT_EQ(BuildKEY(f.X(0), U8(rec), key, c.capacity, c.complement), c.sev) << c.what;
    std::vector<LdmReply> replies = LdmTakeReplies();
    if (c.reply == 0) {
      EXPECT_TRUE(replies.empty()) << c.what;
      EXPECT_EQ(QelObjCp(key), CP_KEYVAL) << c.what;
      EXPECT_EQ(KeyData(key), c.key) << c.what;
    } else {
      ASSERT_EQ(replies.size(), 1u) << c.what;
      EXPECT_EQ(replies[0].cp, c.reply) << c.what;
    }
    if (c.reply == CP_RPY_1240) {
      EXPECT_EQ(replies[0].num(QELRUN_CP_RECNBR), 77u);
      // What the record holds of the field, never bytes beyond it.
      EXPECT_EQ(replies[0].find(QELRUN_CP_KEYVAL)->text(), Bytes({0x44, 0x55}));
    }
    if (c.reply == CP_RPY_F211) {
      EXPECT_EQ(replies[0].num(QELRUN_CP_SRVDGN), 3u);   // the key buffer
      EXPECT_EQ(QelGet32(key), 6u);            // the key length the caller needs
    }
  }
}

TEST_F(KeyProc, BuildKEYOfInactiveRecordAndThroughTheRecordLayer) {
  KeyFile &f = OpenKeyFile("bi", {CP_RECLENCL_FIXED, 6, {{{{2, 4, true}}, false}}});
  uint8_t key[32];
  std::string ina = Inactive(f.r->pAFE);
  EXPECT_EQ(BuildKEY(f.X(0), U8(ina), key, sizeof key, 1), SEV_OK);
  EXPECT_EQ(QelObjLen(key), 10u);
  EXPECT_EQ(QelObjRead32(key), 0u);
  // KEYVAL replies of the record layer are built in record form.
  ASSERT_EQ(RecioBuildKey, &BuildKEY);
  SetRecord(f.r, Bytes({0, 0x11, 0x22, 0x33, 0x44, 0x55}));
  uint8_t out[32];
  uint8_t *pCur = out;
  uint32_t left = sizeof out;
  ASSERT_EQ(KEYVAL_bld(f.X(0), &pCur, &left), SEV_OK);
  EXPECT_EQ(KeyData(out), Bytes({0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(left, sizeof out - 10);
}

TEST_F(KeyProc, ComplementKeyAndTheNoDescendingMark) {
  KeyFile &f = OpenKeyFile("ck", {CP_RECLENCL_FIXED, 8, {{{{0, 2}, {2, 3, true}, {5, 1}}, false},
                                                          {{{0, 4}}, true}}});
  EXPECT_EQ(f.idx[0].a->flags & AFE_NO_DESCKEY, 0);
  EXPECT_NE(f.idx[1].a->flags & AFE_NO_DESCKEY, 0);
  EXPECT_EQ(KeyDefKeyLength(f.idx[0].a->pKeyDef), 6u);
  // Partial keys: only the bytes given, field by field.
  std::string k = Bytes({1, 2, 3, 4, 5, 6});
  ComplementKey(f.X(0), reinterpret_cast<uint8_t *>(k.data()), 3);
  EXPECT_EQ(k, Bytes({1, 2, 0xFC, 4, 5, 6}));
  k = Bytes({1, 2, 3, 4, 5, 6});
  ComplementKey(f.X(0), reinterpret_cast<uint8_t *>(k.data()), 6);
  EXPECT_EQ(k, Bytes({1, 2, 0xFC, 0xFB, 0xFA, 6}));
  // Loading another definition replaces the copy and the mark.
  ASSERT_EQ(KeyDefLoad(f.idx[1].a, U8(keytest::KeyDef({{0, 4, true}}))), SEV_OK);
  EXPECT_EQ(f.idx[1].a->flags & AFE_NO_DESCKEY, 0);
  ASSERT_EQ(PlatFaultSet("GetMemory", 1, ERROR_NOT_ENOUGH_MEMORY, 1), NO_ERROR);
  EXPECT_EQ(KeyDefLoad(f.idx[1].a, U8(keytest::KeyDef({{0, 4}}))), SEV_SEVERE);
  EXPECT_EQ(f.idx[1].a->flags & AFE_NO_DESCKEY, 0);   // unchanged
}

// ---- the key buffer at the cursor --------------------------------------------------------------

TEST_F(KeyProc, SetKEYAtCursorFollowsTheCursor) {
  KeyFile &f = OpenKeyFile("kc", {CP_RECLENCL_FIXED, 8, {{{{0, 2, true}}, false}, {{{2, 1}}, true}}});
  uint32_t n1 = 0, n2 = 0;
  ASSERT_EQ(InsertRec(f, "ab1xxxxx", &n1), SEV_OK);
  ASSERT_EQ(InsertRec(f, "cd2xxxxx", &n2), SEV_OK);
  ASSERT_EQ(DeleteRec(f, n2), SEV_OK);
  // End and start of file: markers, nothing read.
  ASSERT_EQ(PlatFaultSet("DosRead", 1, ERROR_READ_FAULT, 100), NO_ERROR);
  for (uint32_t cur : {0u, f.r->pAFE->eofNbr}) {
    f.r->o_cursor = cur;
    EXPECT_EQ(SetKEYAtCursor(f.X(0)), SEV_OK);
    EXPECT_EQ(QelObjLen(f.r->pKeyBuf), 0u);
    EXPECT_EQ(QelObjCp(f.r->pKeyBuf), CP_EOFNBR);
  }
  // A record not in the buffer is read; a failed read is answered.
  f.r->o_cursor = n1;
  f.r->curRecNbr = 0;
  EXPECT_EQ(SetKEYAtCursor(f.X(1)), SEV_ERROR);
  EXPECT_FALSE(LdmTakeReplies().empty());
  PlatFaultClearAll();
  f.X(0)->cursorFlags |= CUR_KEYCHANGED;
  f.X(1)->cursorFlags |= CUR_KEYCHANGED;
  EXPECT_EQ(SetKEYAtCursor(f.X(1)), SEV_OK);
  EXPECT_EQ(f.r->curRecNbr, n1);
  EXPECT_EQ(KeyData(f.r->pKeyBuf), "1");    // built for the key OFI given
  EXPECT_EQ((f.X(0)->cursorFlags | f.X(1)->cursorFlags) & CUR_KEYCHANGED, 0);
  EXPECT_EQ(SetKEYAtCursor(f.X(0)), SEV_OK);
  EXPECT_EQ(KeyData(f.r->pKeyBuf), Bytes({0x9E, 0x9D}));
  // An inactive record.
  f.r->o_cursor = n2;
  EXPECT_EQ(SetKEYAtCursor(f.X(0)), SEV_OK);
  EXPECT_EQ(QelObjLen(f.r->pKeyBuf), 0u);
  EXPECT_EQ(QelObjCp(f.r->pKeyBuf), CP_RECINA);
}

// ---- duplicates, refusals and their undo ------------------------------------------------------------

TEST_F(KeyProc, DuplicateRefusedByOneIndexLeavesNoKeyAnywhere) {
  struct Case {
    bool primaryDups, altDups;
    uint16_t reply;          // the refusal
    bool namesAlternate;     // other-file form naming the alternate index
  };
  for (Case c : {Case{false, true, CP_RPY_1209, false}, Case{true, false, CP_RPY_1208, true}}) {
    KeyFile &f = OpenKeyFile(c.primaryDups ? "dupa" : "dupp",
                             {CP_RECLENCL_FIXED, 8, {{{{0, 2}}, c.primaryDups}, {{{2, 2}}, c.altDups}}});
    uint32_t n = 0;
    ASSERT_EQ(InsertRec(f, "AABBxxxx", &n), SEV_OK);
    LdmTakeReplies();
    uint32_t m = 0;
    EXPECT_EQ(InsertRec(f, "AABByyyy", &m), SEV_SEVERE);
    std::vector<LdmReply> r = LdmTakeReplies();
    // A duplicate accepted by the first index answers its warning first.
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().cp, c.reply);
    EXPECT_EQ(r.back().num(QELRUN_CP_RECNBR), 2u);
    if (c.namesAlternate) {
      EXPECT_EQ(r.front().cp, CP_RPY_1209);   // the primary's warning: own file
      EXPECT_EQ(r.back().text(QELRUN_CP_ERRFILNM), f.idx[1].path);
    }
    EXPECT_EQ(f.r->pAFE->eofNbr, 2u);
    EXPECT_EQ(idxcheck::CheckIndexes(f.r), "");
  }
  // An open through the alternate index: the primary index's refusal names
  // the data file, the alternate's is its own.
  KeyFile &f = OpenKeyFile("dupx", {CP_RECLENCL_FIXED, 8, {{{{0, 2}}, false}, {{{2, 2}}, false}}});
  f.r->pAccessPath = f.X(1);
  uint32_t n = 0;
  ASSERT_EQ(InsertRec(f, "AABBxxxx", &n), SEV_OK);
  for (auto [data, reply] : {std::pair<const char *, uint16_t>{"AACCxxxx", CP_RPY_1208},
                             std::pair<const char *, uint16_t>{"DDBBxxxx", CP_RPY_1209}}) {
    uint32_t m = 0;
    EXPECT_EQ(InsertRec(f, data, &m), SEV_SEVERE);
    std::vector<LdmReply> r = LdmTakeReplies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cp, reply);
    if (reply == CP_RPY_1208) {
      EXPECT_EQ(r[0].text(QELRUN_CP_ERRFILNM), Path("dupx"));
    }
  }
  EXPECT_EQ(idxcheck::CheckIndexes(f.r), "");
}

TEST_F(KeyProc, ModifyMovesOnlyTheIndexesWhoseKeyChanged) {
  KeyFile &f = OpenKeyFile("mod", {CP_RECLENCL_FIXED, 8, {{{{0, 2}}, false}, {{{2, 2}}, true},
                                                            {{{4, 2, true}}, false}}});
  uint32_t n = 0, m = 0;
  ASSERT_EQ(InsertRec(f, "AABBCCxx", &n), SEV_OK);
  ASSERT_EQ(InsertRec(f, "DDEEFFxx", &m), SEV_OK);
  std::vector<std::string> before;
  for (auto &io : f.idx) before.push_back(LdmReadFile(io.path));
  // A non-key byte: no index touched, no flag set.
  ASSERT_EQ(ModifyRec(f, n, "AABBCCzz", 1), SEV_OK);
  for (size_t i = 0; i < f.idx.size(); ++i) {
    EXPECT_EQ(LdmReadFile(f.idx[i].path), before[i]) << i;
    EXPECT_EQ(f.X(i)->cursorFlags & CUR_KEYCHANGED, 0) << i;
  }
  // One key changes: only its index moves and gets the flag.
  IndexSetPosition(f.X(1), 5, 5);
  ASSERT_EQ(ModifyRec(f, n, "AAQQCCzz"), SEV_OK);
  EXPECT_EQ(f.X(0)->cursorFlags & CUR_KEYCHANGED, 0);
  EXPECT_NE(f.X(1)->cursorFlags & CUR_KEYCHANGED, 0);
  uint32_t b = 9, p = 9;
  IndexGetPosition(f.X(1), &b, &p);
  EXPECT_EQ(b + p, 0u);
  EXPECT_EQ(idxcheck::CheckIndexes(f.r), "");
  // The key-unchanged bit refuses a key change (own file / other file).
  for (auto [data, reply] : {std::pair<const char *, uint16_t>{"XXQQCCzz", CP_RPY_123F},
                             std::pair<const char *, uint16_t>{"AAQQXXzz", CP_RPY_1201}}) {
    EXPECT_EQ(ModifyRec(f, n, data, 1), SEV_ERROR);
    std::vector<LdmReply> r = LdmTakeReplies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cp, reply);
  }
  // A duplicate in the third index (no duplicates) undoes the second.
  EXPECT_EQ(ModifyRec(f, n, "AAEEFFzz"), SEV_ERROR);
  std::vector<LdmReply> r = LdmTakeReplies();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().cp, CP_RPY_1208);
  EXPECT_EQ(idxcheck::CheckIndexes(f.r), "");
  // A duplicate the second index allows is a warning.
  ASSERT_EQ(ModifyRec(f, n, "AAEECCzz"), SEV_WARNING);
  EXPECT_EQ(LdmTakeReplies().back().cp, CP_RPY_1208);
  EXPECT_EQ(idxcheck::CheckIndexes(f.r), "");
}

// ---- record numbers of new records -------------------------------------------------------------------

TEST_F(KeyProc, DeletedSlotsAreReusedByKeyInserts) {
  KeyFile &f = OpenKeyFile("fix", {CP_RECLENCL_FIXED, 8, {{{{0, 2}}, false}, {{{2, 1}}, true}}});
  uint32_t n[4] = {};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(InsertRec(f, std::string(2, char('a' + i)) + char('5' + i) + "xxxxx", &n[i]), SEV_OK);
  EXPECT_EQ(n[3], 4u);
  ASSERT_EQ(DeleteRec(f, 3), SEV_OK);
  std::vector<uint32_t> inactive;
  EXPECT_EQ(idxcheck::CheckIndexes(f.r, &inactive), "");
  EXPECT_EQ(inactive, std::vector<uint32_t>{3});
  uint32_t m = 0;
  ASSERT_EQ(InsertRec(f, "zz5xxxxx", &m), SEV_WARNING);   // "5" is a duplicate in the alternate
  EXPECT_EQ(m, 3u);
  EXPECT_EQ(idxcheck::CheckIndexes(f.r, &inactive), "");
  EXPECT_TRUE(inactive.empty());
  m = 0;
  ASSERT_EQ(InsertRec(f, "yy2xxxxx", &m), SEV_OK);
  EXPECT_EQ(m, 5u);
  // Inserting by number into an inactive slot takes it off the list too.
  ASSERT_EQ(DeleteRec(f, 2), SEV_OK);
  m = 2;
  ASSERT_EQ(InsertRec(f, "xx3xxxxx", &m), SEV_OK);
  EXPECT_EQ(idxcheck::CheckIndexes(f.r, &inactive), "");
  EXPECT_TRUE(inactive.empty());
  // Beyond the maximum file size nothing changes.
  f.r->pAFE->maxFileSize = 5;
  LdmTakeReplies();
  m = 0;
  EXPECT_EQ(InsertRec(f, "ww4xxxxx", &m), SEV_SEVERE);
  std::vector<LdmReply> r = LdmTakeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cp, CP_RPY_120C);
  EXPECT_EQ(r[0].num(QELRUN_CP_RECNBR), 6u);
  EXPECT_EQ(idxcheck::CheckIndexes(f.r), "");
}

TEST_F(KeyProc, VariableLengthSlotsAreReusedOnlyWhenLargeEnough) {
  KeyFile &f = OpenKeyFile("var", {CP_RECLENCL_VARIABLE, 20, {{{{0, 2}}, false}}});
  uint32_t n = 0;
  for (const char *d : {"aa-----", "bb-----", "cc-----", "dd-----"}) ASSERT_EQ(InsertRec(f, d, &(n = 0)), SEV_OK);
  ASSERT_EQ(DeleteRec(f, 2), SEV_OK);
  ASSERT_EQ(DeleteRec(f, 3), SEV_OK);
  // Slot 2 now holds an inactive record that claims room for 8 bytes only.
  std::string small(DDM_HDR + 4, '\0');
  QelObjWrite32(small.data(), CP_RECINA, 8);
  std::memset(f.r->pRecordBuf, 0, 26);
  std::memcpy(f.r->pRecordBuf, small.data(), small.size());
  ASSERT_EQ(WriteRecord(f.r, 2), SEV_OK);
  f.r->curRecNbr = 0;
  uint32_t m = 0;
  ASSERT_EQ(InsertRec(f, "ee-----", &m), SEV_OK);   // 13 bytes: not in slot 2
  EXPECT_EQ(m, 3u);
  m = 0;
  ASSERT_EQ(InsertRec(f, "f", &m), SEV_SEVERE);     // the key field lies outside: refused
  LdmTakeReplies();
  m = 0;
  ASSERT_EQ(InsertRec(f, "ff", &m), SEV_OK);        // 8 bytes: fits
  EXPECT_EQ(m, 2u);
  std::vector<uint32_t> inactive;
  EXPECT_EQ(idxcheck::CheckIndexes(f.r, &inactive), "");
  EXPECT_TRUE(inactive.empty());
}

// ---- randomised model runs -------------------------------------------------------------------------

// A record file whose three indexes each draw their key from a "seed" (a
// small number expanded into the key's bytes), so that keys collide often.
struct ModelShape {
  const char *name;
  uint16_t recLenCl;
  uint32_t recLen;
  std::vector<Field> fields[3];   // primary (no duplicates), alternate (duplicates), alternate (none)
};

void PrintTo(const ModelShape &s, std::ostream *os) { *os << s.name; }

class KeyProcModel : public KeyProc, public ::testing::WithParamInterface<ModelShape> {};

uint32_t regionEnd(const std::vector<Field> &fs) {
  uint32_t e = 0;
  for (const Field &f : fs) e = std::max(e, f.off + f.len);
  return e;
}

TEST_P(KeyProcModel, IndexesStayInStepWithTheRecords) {
  const ModelShape &s = GetParam();
  KeyFile &f = OpenKeyFile("model", {s.recLenCl, s.recLen, {{s.fields[0], false}, {s.fields[1], true},
                                                              {s.fields[2], false}}});
  uint32_t minLen = 0;
  for (const auto &fs : s.fields) minLen = std::max(minLen, regionEnd(fs));
  std::mt19937 rng(12345);
  auto build = [&](const uint32_t seeds[3], uint8_t filler, uint32_t len) {
    std::string d(len, static_cast<char>(filler));
    for (int i = 0; i < 3; ++i) {
      uint32_t at = 0;
      for (const Field &fl : s.fields[i])
        for (uint32_t b = 0; b < fl.len; ++b, ++at) d[fl.off + b] = static_cast<char>(seeds[i] * 37 + at * 11);
    }
    return d;
  };
  struct Rec {
    uint32_t seeds[3];
    std::string data;
  };
  std::map<uint32_t, Rec> model;
  std::set<uint32_t> inactiveSlots;
  auto taken = [&](int i, uint32_t seed, uint32_t except) {
    for (auto &[n, r] : model)
      if (n != except && r.seeds[i] == seed) return true;
    return false;
  };
  auto randomRec = [&](uint32_t seeds[3]) {
    for (int i = 0; i < 3; ++i) seeds[i] = rng() % 30;
    uint32_t len = s.recLenCl == CP_RECLENCL_VARIABLE ? minLen + rng() % (s.recLen - minLen + 1) : s.recLen;
    return build(seeds, static_cast<uint8_t>(rng()), len);
  };

  for (int step = 0; step < 400; ++step) {
    int op = model.size() < 5 ? 0 : static_cast<int>(rng() % 3);
    std::string ctx = std::string(s.name) + " step " + std::to_string(step);
    if (op == 0) {
      Rec r;
      r.data = randomRec(r.seeds);
      bool refuse = taken(0, r.seeds[0], 0) || taken(2, r.seeds[2], 0);
      bool warn = taken(1, r.seeds[1], 0);
      uint32_t n = 0;
      uint16_t sev = InsertRec(f, r.data, &n);
      EXPECT_EQ(sev, refuse ? SEV_SEVERE : warn ? SEV_WARNING : SEV_OK) << ctx;
      if (!refuse) {
        if (!inactiveSlots.empty()) {
          EXPECT_EQ(inactiveSlots.count(n), 1u) << ctx << " took " << n;
        } else {
          EXPECT_EQ(n, f.r->pAFE->eofNbr - 1) << ctx;
        }
        inactiveSlots.erase(n);
        model[n] = r;
      }
    } else if (op == 1) {
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      uint32_t n = it->first;
      Rec r = it->second;
      // Change no key, one key or several.
      uint32_t which = rng() % 4;
      for (int i = 0; i < 3; ++i)
        if (which == 3 ? rng() % 2 == 0 : which == static_cast<uint32_t>(i) && rng() % 2 == 0)
          r.seeds[i] = rng() % 30;
      uint32_t len = s.recLenCl == CP_RECLENCL_VARIABLE ? minLen + rng() % (s.recLen - minLen + 1) : s.recLen;
      r.data = build(r.seeds, static_cast<uint8_t>(rng()), len);
      int keyUnchanged = rng() % 4 == 0;
      bool changed = false;
      for (int i = 0; i < 3; ++i) changed |= r.seeds[i] != it->second.seeds[i];
      bool refuse = (keyUnchanged && changed) ||
                    (r.seeds[0] != it->second.seeds[0] && taken(0, r.seeds[0], n)) ||
                    (r.seeds[2] != it->second.seeds[2] && taken(2, r.seeds[2], n));
      bool warn = r.seeds[1] != it->second.seeds[1] && taken(1, r.seeds[1], n);
      uint16_t sev = ModifyRec(f, n, r.data, keyUnchanged);
      EXPECT_EQ(sev, refuse ? SEV_ERROR : warn ? SEV_WARNING : SEV_OK) << ctx;
      if (!refuse) model[n] = r;
    } else {
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      uint32_t n = it->first;
      ASSERT_EQ(DeleteRec(f, n), SEV_OK) << ctx;
      model.erase(it);
      inactiveSlots.insert(n);
    }
    QelRunClearReplies();
    std::vector<uint32_t> inactive;
    ASSERT_EQ(idxcheck::CheckIndexes(f.r, &inactive), "") << ctx;
    ASSERT_EQ(std::set<uint32_t>(inactive.begin(), inactive.end()), inactiveSlots) << ctx;
    ASSERT_EQ(inactive.size(), inactiveSlots.size()) << ctx;
    ASSERT_EQ(Pinned(f), 0u) << ctx;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KeyProcModel,
    ::testing::Values(
        ModelShape{"short", CP_RECLENCL_FIXED, 8, {{{0, 1, true}}, {{1, 1}}, {{2, 1}}}},
        ModelShape{"mixed", CP_RECLENCL_FIXED, 40,
                   {{{0, 3}, {3, 2, true}}, {{10, 2, true}, {5, 1}}, {{20, 4}, {24, 3, true}}}},
        ModelShape{"long", CP_RECLENCL_VARIABLE, 600,
                   {{{0, 100}, {100, 55, true}, {155, 100}}, {{300, 255, true}}, {{255, 20}, {275, 5, true}}}}),
    [](const ::testing::TestParamInfo<ModelShape> &i) { return std::string(i.param.name); });

// An open's changes take no memory for their keys once it made its first:
// with every allocation failing (and no index block to add), records are
// still inserted, modified and deleted, and the indexes stay in step.
TEST_F(KeyProc, ChangesAfterTheFirstTakeNoMemory) {
  KeyFile &f = OpenKeyFile("mem", {CP_RECLENCL_FIXED, 8, {{{{0, 2}}, false}, {{{2, 2}}, true}}});
  // The first changes of each kind fill the block cache.
  for (const char *d : {"AAxxdata", "BByydata", "CCzzdata", "EEvvdata"}) {
    uint32_t n = 0;
    ASSERT_EQ(InsertRec(f, d, &n), SEV_OK);
  }
  ASSERT_EQ(DeleteRec(f, 4), SEV_OK);
  uint32_t again = 0;
  ASSERT_EQ(InsertRec(f, "EEvvdata", &again), SEV_OK);
  ASSERT_EQ(PlatFaultSet("GetMemory", 1, ERROR_NOT_ENOUGH_MEMORY, 0), NO_ERROR);
  EXPECT_EQ(ModifyRec(f, 1, "AAxxDATA"), SEV_OK);
  EXPECT_EQ(ModifyRec(f, 2, "BBwwdata"), SEV_OK);
  EXPECT_EQ(DeleteRec(f, 3), SEV_OK);
  uint32_t n = 0;
  EXPECT_EQ(InsertRec(f, "DDqqdata", &n), SEV_OK);
  EXPECT_EQ(n, 3u);   // the deleted record's slot
  PlatFaultClearAll();
  EXPECT_TRUE(LdmTakeReplies().empty());
  EXPECT_EQ(idxcheck::CheckIndexes(f.r), "");
}

// ---- failures injected into every call ---------------------------------------------------------------

class KeyProcFault : public KeyProc {};

// Every allocation, read and write of a small workload (inserts with
// duplicates, modifications, deletions, inserts into reused slots) is failed
// in turn: each failure is answered, no buffer stays pinned, and the indexes
// agree with the records afterwards - unless a flush that failed part-way
// marked an index damaged (its commands then answer so until it is
// repaired, and its contents are not to be trusted).
TEST_F(KeyProcFault, EveryFailureIsAnsweredAndLeavesTheIndexesInStep) {
  struct Case {
    const char *service;
    APIRET rc;
  };
  int runs = 0, damaged = 0;
  for (Case c : {Case{"GetMemory", ERROR_NOT_ENOUGH_MEMORY}, Case{"DosRead", ERROR_READ_FAULT},
                 Case{"DosWrite", ERROR_DISK_FULL}}) {
    // Until several calls in a row lie beyond the workload.
    for (uint32_t nth = 1, clean = 0; clean < 5; ++nth) {
      KeyFile &f = OpenKeyFile(std::string("flt") + c.service + std::to_string(nth),
                               {CP_RECLENCL_FIXED, 12, {{{{0, 3}}, false}, {{{3, 2, true}}, true},
                                                         {{{5, 2}}, false}}});
      ASSERT_EQ(PlatFaultSet(c.service, nth, c.rc, 1), NO_ERROR);
      bool failed = false, answered = true;
      for (int k = 0; k < 14; ++k) {
        char d[13];
        std::snprintf(d, sizeof d, "%03d%02d%02dxxxxx", k, k % 3, k);
        uint32_t n = 0;
        uint16_t sev = SEV_OK;
        if (k < 8 || k >= 12) sev = InsertRec(f, d, &n);
        else if (k < 10) sev = ModifyRec(f, static_cast<uint32_t>(k - 6), std::string("m") + (d + 1));
        else sev = DeleteRec(f, static_cast<uint32_t>(k - 8));
        if (sev > SEV_WARNING) {
          failed = true;
          if (QelRunTakeReplies(nullptr, 0) == 0) answered = false;
        }
        QelRunClearReplies();
        ASSERT_EQ(Pinned(f), 0u) << c.service << " " << nth << " op " << k;
      }
      EXPECT_TRUE(answered) << c.service << " " << nth;
      PlatFaultClearAll();
      // Every change the workload made either stands in every index or in
      // none: the indexes agree with the records after any failure.
      bool marked = false;
      for (const auto &x : f.idx) marked = marked || IndexIsDamaged(x.x);
      if (marked) {
        EXPECT_EQ(std::string(c.service), "DosWrite") << nth << ": only a failed write marks";
        ++damaged;
      } else {
        EXPECT_EQ(idxcheck::CheckIndexes(f.r), "") << c.service << " " << nth;
      }
      ++runs;
      CloseKeyFile(f);
      clean = failed ? 0 : clean + 1;
    }
  }
  std::printf("%d runs, %d with an index marked damaged\n", runs, damaged);
  EXPECT_GT(runs, 100);
  EXPECT_LT(damaged, runs / 2);
}

}  // namespace
