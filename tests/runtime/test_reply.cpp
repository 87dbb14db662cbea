// The reply chain and the per-thread reply log: every builder's value
// reaches the log with its code point and width, in call order; taking the
// log is all or nothing; LogRpyMsg's result; the log's bound.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/ldmtest.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelrun.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One parameter cut out of a reply. The data excludes the DDM_HDR bytes of length and code point,
// so comparing it with expected bytes checks the width as well as the value.
struct Parm {
  uint16_t cp;
  Bytes data;
};
struct ParsedReply {
  uint16_t cp;
  std::vector<Parm> parms;
};

// Parses a packed sequence of reply objects; fails the test on a bad length.
std::vector<ParsedReply> parseReplies(const uint8_t *p, uint32_t cb) {
  // Walks two nested levels, replies and then the parameters inside each. Either level may hold
  // nothing, so cb of 0 gives an empty vector and a bare header gives a reply without parameters.
  std::vector<ParsedReply> out;
  uint32_t off = 0;
  while (off < cb) {
    uint32_t len = QelObjLen(p + off);
    EXPECT_GE(len, uint32_t{DDM_HDR});
    EXPECT_LE(off + len, cb);
    // EXPECT only records a failure and carries on, so the break is needed as well: a length of 0
    // would loop here forever, and one too long would read past the buffer.
    if (len < DDM_HDR || off + len > cb) break;
    ParsedReply r{QelObjCp(p + off), {}};
    for (uint32_t o = off + DDM_HDR; o < off + len;) {
      uint32_t plen = QelObjLen(p + o);
      EXPECT_GE(plen, uint32_t{DDM_HDR});
      EXPECT_LE(o + plen, off + len);
      // Leaves only the parameter loop. The reply is still kept with what was parsed, and the
      // outer walk goes on from the reply's own length.
      if (plen < DDM_HDR || o + plen > off + len) break;
      r.parms.push_back({QelObjCp(p + o), Bytes(p + o + DDM_HDR, p + o + plen)});
      o += plen;
    }
    out.push_back(r);
    off += len;
  }
  return out;
}

// Asks for the size with a null buffer, which takes nothing, then takes exactly that much and
// checks the log is empty. Tests here end with this or a clear, because the log belongs to the
// thread and what stayed in it would be counted by the next test.
std::vector<ParsedReply> takeAll() {
  uint32_t need = QelRunTakeReplies(nullptr, 0);
  Bytes buf(need);
  EXPECT_EQ(QelRunTakeReplies(buf.data(), need), need);
  EXPECT_EQ(QelRunTakeReplies(nullptr, 0), 0u);
  return parseReplies(buf.data(), need);
}

// Lowest byte first whatever the host's order: 0xA1B2C3D4 becomes D4 C3 B2 A1.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// The closing NUL is part of the expected value, so "bm" is three bytes and an empty name is one
// zero byte.
Bytes str(const char *s) { return Bytes(s, s + std::strlen(s) + 1); }

// Logs a reply of two parameters, a four-byte diagnostic and a two-byte severity. Their sizes with
// headers are the 10 and 8 in the size checks of this file.
void logOne(uint16_t cp, uint32_t diag) {
  void *p = Build_srvdgn(1, diag, nullptr);
  p = Build_svrcod(SEV_ERROR, p);
  EXPECT_EQ(LogRpyMsg(cp, p), 0);
}

TEST(Reply, EveryBuilderReachesTheLogInOrderWithItsWidth) {
  const uint8_t key[3] = {0x00, 0xFF, 0x41};
  const uint16_t intents[4] = {0x1417, 0x140B, 0, 0};
  struct Step {
    void *(*build)(void *prev);
    uint16_t cp;
    Bytes data;
  };
  // The builds are plain function pointers, so their lambdas cannot capture. They reach the local
  // arrays through these statics, which must be set before the first build runs.
  static const uint8_t *sKey;
  static const uint16_t *sIntents;
  sKey = key;
  sIntents = intents;
  const Step steps[] = {
      {[](void *p) { return Build_srvdgn(1, 0xA1B2C3D4, p); }, QELRUN_CP_SRVDGN, le32(0xA1B2C3D4)},
      {[](void *p) { return Build_reccnt(7, p); }, QELRUN_CP_RECCNT, le32(7)},
      {[](void *p) { return Build_recnbr(0x01020304, p); }, QELRUN_CP_RECNBR, le32(0x01020304)},
      {[](void *p) { return Build_maxopn(0, p); }, QELRUN_CP_MAXOPN, le32(0)},
      {[](void *p) { return Build_filnam("/d/a.rf", p); }, QELRUN_CP_FILNAM, str("/d/a.rf")},
      {[](void *p) { return Build_filnam(nullptr, p); }, QELRUN_CP_FILNAM, Bytes{0}},
      {[](void *p) { return Build_errfilnm("e.ix", p); }, QELRUN_CP_ERRFILNM, str("e.ix")},
      {[](void *p) { return Build_newfilnm("n.rf", p); }, QELRUN_CP_NEWFILNM, str("n.rf")},
      {[](void *p) { return Build_basfilnm("b.rf", p); }, QELRUN_CP_BASFILNM, str("b.rf")},
      {[](void *p) { return Build_basmgmnm("bm", p); }, QELRUN_CP_BASMGMNM, str("bm")},
      {[](void *p) { return Build_basstgnm("bs", p); }, QELRUN_CP_BASSTGNM, str("bs")},
      {[](void *p) { return Build_mgmclsnm("m", p); }, QELRUN_CP_MGMCLSNM, str("m")},
      {[](void *p) { return Build_stgclsnm("", p); }, QELRUN_CP_STGCLSNM, Bytes{0}},
      {[](void *p) { return Build_keyval(sKey, 3, p); }, QELRUN_CP_KEYVAL, Bytes{0x00, 0xFF, 0x41}},
      {[](void *p) { return Build_keyval(nullptr, 5, p); }, QELRUN_CP_KEYVAL, Bytes{}},
      {[](void *p) { return Build_codpnt(0x1114, p); }, QELRUN_CP_CODPNT, le16(0x1114)},
      {[](void *p) { return Build_accmthcl(0x1405, p); }, QELRUN_CP_ACCMTHCL, le16(0x1405)},
      {[](void *p) { return Build_keydefcd(3, p); }, QELRUN_CP_KEYDEFCD, Bytes{3}},
      {[](void *p) { return Build_prccnvcd(4, p); }, QELRUN_CP_PRCCNVCD, Bytes{4}},
      {[](void *p) { return Build_synerrcd(0x12, p); }, QELRUN_CP_SYNERRCD, Bytes{0x12}},
      {[](void *p) { return Build_dtalckst(DDM_TRUE, p); }, QELRUN_CP_DTALCKST, Bytes{0xF1}},
      {[](void *p) { return Build_csrposst(DDM_TRUE, p); }, QELRUN_CP_CSRPOSST, Bytes{0xF1}},
      {[](void *p) { return Build_accintls(4, sIntents, p); }, QELRUN_CP_ACCINTLS,
       Bytes{4, 0, 0x17, 0x14, 0x0B, 0x14, 0, 0, 0, 0}},
      {[](void *p) { return Build_svrcod(SEV_SEVERE, p); }, QELRUN_CP_SVRCOD, le16(16)},
  };
  void *chain = nullptr;
  // The first builder gets null, which starts the chain, and each later one gets its predecessor's
  // result. The order of the table is therefore the order expected in the log.
  for (const Step &s : steps) chain = s.build(chain);
  ASSERT_EQ(LogRpyMsg(CP_RPY_1240, chain), 0);

  std::vector<ParsedReply> replies = takeAll();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].cp, CP_RPY_1240);
  // Must stop the test on a mismatch, as the loop below indexes the parameters by step.
  ASSERT_EQ(replies[0].parms.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(replies[0].parms[i].cp, steps[i].cp) << "step " << i;
    EXPECT_EQ(replies[0].parms[i].data, steps[i].data) << "step " << i;
  }
}

TEST(Reply, TakeNeedsRoomForTheWholeLog) {
  logOne(CP_RPY_120E, 1);
  logOne(CP_RPY_F211, 2);
  uint32_t need = QelRunTakeReplies(nullptr, 0);
  ASSERT_EQ(need, 2u * (DDM_HDR + 10 + 8));

  // One byte short: nothing copied, the log kept.
  Bytes buf(need + 4, 0xEE);
  // A buffer that is too small is reported by a result larger than the size passed in, not by an
  // error code.
  EXPECT_EQ(QelRunTakeReplies(buf.data(), need - 1), need);
  EXPECT_EQ(buf, Bytes(need + 4, 0xEE));
  EXPECT_EQ(QelRunTakeReplies(nullptr, 0), need);

  // Exactly enough: copied oldest first, nothing written past it, log emptied.
  EXPECT_EQ(QelRunTakeReplies(buf.data(), need), need);
  EXPECT_EQ(buf[need], 0xEE);
  std::vector<ParsedReply> r = parseReplies(buf.data(), need);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].cp, CP_RPY_120E);
  EXPECT_EQ(r[0].parms[0].data, le32(1));
  EXPECT_EQ(r[1].cp, CP_RPY_F211);
  EXPECT_EQ(QelRunTakeReplies(buf.data(), need), 0u);

  logOne(CP_RPY_120E, 3);
  QelRunClearReplies();
  EXPECT_EQ(QelRunTakeReplies(nullptr, 0), 0u);
}

TEST(Reply, LogRpyMsgAnswersTheArmedSeverityAndLogsNothing) {
  for (APIRET sev : {4u, 8u, 16u}) {
    // Armed anew in each round, since the fault is spent by one call. The last LogRpyMsg of this
    // test relies on that to succeed without clearing anything.
    ASSERT_EQ(PlatFaultSet("LogRpyMsg", 1, sev, 1), NO_ERROR);
    void *p = Build_srvdgn(1, 0, nullptr);
    p = Build_filnam("x", p);
    EXPECT_EQ(LogRpyMsg(CP_RPY_120E, Build_svrcod(SEV_ERROR, p)), sev);
    EXPECT_EQ(QelRunTakeReplies(nullptr, 0), 0u);
  }
  // The failed chain is finished: the next one logs only its own parameters.
  EXPECT_EQ(LogRpyMsg(CP_RPY_1266, Build_svrcod(SEV_ERROR, nullptr)), 0);
  std::vector<ParsedReply> r = takeAll();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].parms.size(), 1u);
  EXPECT_EQ(r[0].parms[0].cp, QELRUN_CP_SVRCOD);
}

TEST(Reply, ChainsStartWithNullAndBelongToTheirThread) {
  // An abandoned chain is dropped by the next chain's null start.
  (void)Build_filnam("abandoned", Build_srvdgn(1, 9, nullptr));
  logOne(CP_RPY_1257, 5);
  std::vector<ParsedReply> r = takeAll();
  ASSERT_EQ(r.size(), 1u);
  // Two are logOne's own; four would mean the abandoned pair had been carried along.
  EXPECT_EQ(r[0].parms.size(), 2u);

  // A reply without parameters.
  EXPECT_EQ(LogRpyMsg(CP_RPY_F216, nullptr), 0);
  r = takeAll();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].parms.empty());

  // Another thread has its own log, and a chain value from this thread
  // spoils its reply instead of mixing the two.
  void *mine = Build_srvdgn(1, 1, nullptr);
  uint16_t foreignResult = 0;
  uint32_t otherLog = 0;
  std::thread t([&] {
    logOne(CP_RPY_120E, 2);
    // Only asks for the size, and runs before the foreign chain is tried, so it counts logOne's
    // reply alone.
    otherLog = QelRunTakeReplies(nullptr, 0);
    foreignResult = LogRpyMsg(CP_RPY_120E, Build_reccnt(1, mine));
  });
  // The join must come before the results are read and before this thread uses its own chain
  // again.
  t.join();
  EXPECT_EQ(otherLog, uint32_t{DDM_HDR + 10 + 8});
  EXPECT_EQ(foreignResult, SEV_SEVERE);
  EXPECT_EQ(QelRunTakeReplies(nullptr, 0), 0u);
  // The other thread's attempt did not use up the chain: it still logs here, with its single
  // parameter.
  EXPECT_EQ(LogRpyMsg(CP_RPY_1257, mine), 0);
  r = takeAll();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].parms.size(), 1u);
}

TEST(Reply, FullLogDropsTheOldestReplies) {
  const std::string big(1000, 'k');
  const uint32_t cbReply = DDM_HDR + (DDM_HDR + 4) + (DDM_HDR + 1000);
  // Five replies more than fit whole. The division rounds down, as a reply is kept or dropped
  // entire.
  const uint32_t n = QELRUN_REPLY_LOG_MAX / cbReply + 5;
  for (uint32_t i = 0; i < n; ++i) {
    void *p = Build_srvdgn(1, i, nullptr);
    ASSERT_EQ(LogRpyMsg(CP_RPY_1240, Build_keyval(big.data(), 1000, p)), 0) << i;
  }
  std::vector<ParsedReply> r = takeAll();
  // The five oldest are gone, so the first survivor carries diagnostic n - r.size() = 5 and the
  // last n - 1.
  ASSERT_EQ(r.size(), QELRUN_REPLY_LOG_MAX / cbReply);
  // The newest replies survive, in order.
  for (size_t i = 0; i < r.size(); ++i)
    EXPECT_EQ(r[i].parms[0].data, le32(static_cast<uint32_t>(n - r.size() + i)));

  // A reply larger than the whole log is refused and leaves the log alone.
  logOne(CP_RPY_120E, 1);
  // The value alone is as large as the log's bound, so the headers push the reply over it.
  Bytes huge(QELRUN_REPLY_LOG_MAX, 1);
  void *p = Build_keyval(huge.data(), static_cast<uint32_t>(huge.size()), nullptr);
  EXPECT_EQ(LogRpyMsg(CP_RPY_1240, p), SEV_SEVERE);
  EXPECT_EQ(takeAll().size(), 1u);
}

}  // namespace
