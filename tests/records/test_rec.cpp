// Tests of the record commands: insertion at end of file, by number and by
// key; reading at the cursor, update intent by number and by key,
// modification, deletion, lock release and truncation.  Everything goes
// through LDMRouter on files made by the create command; the file and every
// index are held against a model after each step.
#include <functional>
#include <random>

#include "index/index.h"
#include "records/rec_fixture.h"

namespace {

constexpr uint32_t kRecLen = 16;

// ---- insertion ----------------------------------------------------------------------------

TEST_F(RecTest, InsertAtEndGivesNumbersExtentsAndFeedback) {
  RecFile f = MakeFile("s", Shape(CP_FILCLS_SEQUENTIAL, kRecLen));
  LDMHANDLE h = OpenH(f);
  std::vector<uint8_t> fdbk(64, 0);
  RecAnswer a = InsEF(h, {Rec(Data(1, kRecLen)), Rec(Data(2, kRecLen)), Rec(Data(3, kRecLen))},
                      LDM_AF_RECNBR, &fdbk);
  EXPECT_EQ(a.sev, 0u);
  EXPECT_EQ(QelObjCp(fdbk.data()), CP_RECNBR);
  EXPECT_EQ(QelObjRead32(fdbk.data()), 3u);
  EXPECT_EQ(ExtentsOf(h), (Extents{4, 4, 1, 3}));
  EXPECT_EQ(Check(h, {{1, Data(1, kRecLen)}, {2, Data(2, kRecLen)}, {3, Data(3, kRecLen)}}), "");
  EXPECT_EQ(FileSize(f.path), 3 * (kRecLen + DDM_HDR));
}

TEST_F(RecTest, InsertAtEndOfKeyedFileFeedsBackNumberAndKey) {
  RecFile f = MakeFile("k", Shape(CP_FILCLS_KEYED, kRecLen));
  LDMHANDLE h = OpenH(f);
  std::vector<uint8_t> fdbk(64, 0);
  RecAnswer a = InsEF(h, {Rec(Data(7, kRecLen)), Rec(Data(4, kRecLen))},
                      LDM_AF_RECNBR | LDM_AF_KEYVAL | LDM_AF_CSRFOLLOW, &fdbk);
  EXPECT_EQ(a.sev, 0u) << Replies();
  // RECAL [RECNBR 2, KEYVAL "0004"].
  EXPECT_EQ(QelObjCp(fdbk.data()), CP_RECAL);
  EXPECT_EQ(QelObjLen(fdbk.data()), DDM_HDR + 10 + DDM_HDR + 4);
  EXPECT_EQ(QelObjRead32(fdbk.data() + DDM_HDR), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(fdbk.data()) + DDM_HDR + 10 + DDM_HDR, 4), "0004");
  EXPECT_EQ(h->pBaseLink->o_cursor, 2u);
  EXPECT_EQ(Check(h, {{1, Data(7, kRecLen)}, {2, Data(4, kRecLen)}}), "");
}

// A batch that fails at its third object inserts the first two, says so in
// the reply's reccnt, and the file and every index hold exactly those two,
// on disk when the command returns.
TEST_F(RecTest, BatchFailingPartWayKeepsWhatWentIn) {
  struct Case {
    const char *name;
    int how;            // 0 end of file, 1 by key
    std::string third;  // the object that fails
    uint16_t cp;
  };
  std::string tooLong = Rec(Data(3, kRecLen + 1));
  std::string badCp = Rec(Data(3, kRecLen));
  QelPut16(badCp.data() + 4, 0x1234);
  const Case cases[] = {
      {"EndBadCodePoint", 0, badCp, CP_RPY_1253},
      {"EndTooLong", 0, tooLong, CP_RPY_1215},
      {"EndDuplicateAltKey", 0, Rec(Data(9, 4) + "AAAA" + std::string(8, '.')), CP_RPY_1208},
      {"KeyBadCodePoint", 1, badCp, CP_RPY_1206},
      {"KeyDuplicatePrimary", 1, Rec(Data(1, kRecLen)), CP_RPY_1209},
      {"KeyDuplicateAltKey", 1, Rec(Data(9, 4) + "AAAA" + std::string(8, '.')), CP_RPY_1208},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecShape s = Shape(CP_FILCLS_KEYED, kRecLen);
    s.alts = {{4, 4, false}};   // bytes 4-7, no duplicates
    RecFile f = MakeFile(std::string("b") + c.name, s);
    LDMHANDLE h = OpenH(f);
    std::string r1 = Data(1, 4) + "AAAA" + std::string(8, '.');
    std::string r2 = Data(2, 4) + "BBBB" + std::string(8, '.');
    RecAnswer a = c.how == 0 ? InsEF(h, {Rec(r1), Rec(r2), c.third, Rec(Data(5, kRecLen))})
                             : InsKy(h, {Rec(r1), Rec(r2), c.third, Rec(Data(5, kRecLen))});
    EXPECT_EQ(a.sev, 16u);
    ASSERT_NE(a.first(), nullptr);
    EXPECT_EQ(a.replies.back().cp, c.cp);
    EXPECT_EQ(a.replies.back().num(CP_RECCNT), 2u);
    EXPECT_EQ(ExtentsOf(h), (Extents{3, 3, 1, 2}));
    EXPECT_FALSE(LeftInCache(h));
    EXPECT_EQ(Check(h, {{1, r1}, {2, r2}}), "");
    EXPECT_EQ(Close(h), 0u);
  }
}

TEST_F(RecTest, InsertByNumberFillsInactiveSlotsAndWritesBeyondDirectEnd) {
  RecShape s = Shape(CP_FILCLS_DIRECT, kRecLen);
  RecFile f = MakeFile("d", s);
  LDMHANDLE h = OpenH(f);
  Model m;
  for (uint32_t n = 1; n <= 4; ++n) m[n] = Data(n, kRecLen);
  ASSERT_EQ(InsEF(h, {Rec(m[1]), Rec(m[2]), Rec(m[3]), Rec(m[4])}).sev, 0u);
  // Record 8 beyond EOFNBR 5: inactive records go into slots 5 to 7 first.
  m[8] = Data(8, kRecLen);
  RecAnswer a = InsNb(h, 8, {Rec(m[8])});
  EXPECT_EQ(a.sev, 0u) << Replies();
  EXPECT_EQ(ExtentsOf(h), (Extents{9, 9, 1, 8}));
  EXPECT_EQ(Check(h, m), "");
  // An active slot is refused; a deleted one is filled.
  a = InsNb(h, 2, {Rec(Data(22, kRecLen))});
  EXPECT_EQ(a.sev, 16u);
  EXPECT_TRUE(a.has(CP_RPY_120A));
  ASSERT_EQ(UpdNb(h, 2).sev, 0u);
  ASSERT_EQ(Del(h).sev, 0u);
  m.erase(2);
  EXPECT_EQ(Check(h, m), "");
  m[2] = Data(22, kRecLen);
  EXPECT_EQ(InsNb(h, 2, {Rec(m[2])}).sev, 0u);
  EXPECT_EQ(Check(h, m), "");
}

TEST_F(RecTest, InsertByNumberIntoDeletedVariableRecordKeepsItsLength) {
  RecShape s = Shape(CP_FILCLS_SEQUENTIAL, 64);
  s.recLenCl = CP_RECLENCL_VARIABLE;
  RecFile f = MakeFile("v", s);
  LDMHANDLE h = OpenH(f);
  ASSERT_EQ(InsEF(h, {Rec(std::string(10, 'a')), Rec(std::string(40, 'b')), Rec(std::string(5, 'c'))}).sev, 0u);
  ASSERT_EQ(UpdNb(h, 2).sev, 0u);
  ASSERT_EQ(Del(h).sev, 0u);
  RecAnswer a = InsNb(h, 2, {Rec(std::string(30, 'x'))});
  EXPECT_EQ(a.sev, 16u);
  EXPECT_TRUE(a.has(CP_RPY_1215));
  EXPECT_EQ(InsNb(h, 2, {Rec(std::string(40, 'y'))}).sev, 0u);
  EXPECT_EQ(Check(h, {{1, std::string(10, 'a')}, {2, std::string(40, 'y')}, {3, std::string(5, 'c')}}), "");
  // In a sequential file a number at EOFNBR is no inactive slot.
  a = InsNb(h, 4, {Rec(std::string(5, 'z'))});
  EXPECT_EQ(a.sev, 16u);
  EXPECT_TRUE(a.has(CP_RPY_1224));
}

TEST_F(RecTest, InactiveRecordsAtEndOfDirectFile) {
  RecShape s = Shape(CP_FILCLS_DIRECT, kRecLen);
  RecFile f = MakeFile("i", s);
  LDMHANDLE h = OpenH(f);
  // A RECINA raises PHYEOF but not EOFNBR; the RECORD after it in the batch
  // takes the next number, and EOFNBR passes both.
  ASSERT_EQ(InsEF(h, {Ina(kRecLen)}).sev, 0u) << Replies();
  EXPECT_EQ(ExtentsOf(h), (Extents{1, 2, 0, 0}));
  ASSERT_EQ(InsEF(h, {Ina(kRecLen), Rec(Data(2, kRecLen))}).sev, 0u);
  EXPECT_EQ(ExtentsOf(h), (Extents{3, 3, 2, 2}));
  EXPECT_EQ(Check(h, {{2, Data(2, kRecLen)}}), "");
  // Without the delete capability no RECINA goes in.
  RecShape nd = Shape(CP_FILCLS_DIRECT, kRecLen);
  nd.del = false;
  LDMHANDLE h2 = OpenH(MakeFile("nd", nd), LDM_ACC_GET | LDM_ACC_INS);
  RecAnswer a = InsEF(h2, {Ina(kRecLen)});
  EXPECT_EQ(a.sev, 16u);
  EXPECT_TRUE(a.has(CP_RPY_1206));
}

// ---- bad input ----------------------------------------------------------------------------

// Each bad call answers its reply and severity and changes nothing: the
// extent numbers, the file's bytes and its index stay.
TEST_F(RecTest, BadInputAnswersAndChangesNothing) {
  RecShape s = Shape(CP_FILCLS_KEYED, kRecLen);
  s.maxFileSize = 5;
  RecFile f = MakeFile("bad", s);
  LDMHANDLE h = OpenH(f);
  Model m;
  for (uint32_t k = 1; k <= 3; ++k) m[k] = Data(k, kRecLen);
  ASSERT_EQ(InsEF(h, {Rec(m[1]), Rec(m[2]), Rec(m[3])}).sev, 0u);
  LDMHANDLE hGet = OpenH(f, LDM_ACC_GET);
  LDMHANDLE hClosed = OpenH(f);
  ASSERT_EQ(Close(hClosed), 0u);
  std::string badCp = Rec(Data(9, kRecLen));
  QelPut16(badCp.data() + 4, 0x1449);
  std::vector<uint8_t> small(8);
  std::vector<uint8_t> keySmall(5);

  struct Case {
    const char *name;
    std::function<RecAnswer()> call;
    uint16_t cp;
    uint32_t sev;
  };
  const Case cases[] = {
      {"TooLong", [&] { return InsEF(h, {Rec(Data(9, kRecLen + 1))}); }, CP_RPY_1215, 16},
      {"TooShortFixed", [&] { return InsKy(h, {Rec(Data(9, kRecLen - 1))}); }, CP_RPY_1215, 16},
      {"WrongCodePoint", [&] { return InsEF(h, {badCp}); }, CP_RPY_1253, 16},
      {"LengthPastRecord", [&] {
         std::string o = Rec(Data(9, kRecLen));
         QelPut32(o.data(), 0x10000);
         return InsEF(h, {o});
       }, CP_RPY_1215, 16},
      {"CountZero", [&] { return InsEF(h, {}); }, CP_RPY_1252, 8},
      {"NullRecordBuf", [&] {
         InsRecEFParms p{h, 0, nullptr, 1, nullptr, 0};
         return Done(LDMRouter(LDM_FC_InsRecEF, &p));
       }, CP_RPY_F212, 16},
      {"FeedbackTooSmall", [&] { return InsEF(h, {Rec(Data(9, kRecLen))}, LDM_AF_RECNBR | LDM_AF_KEYVAL, &small); },
       CP_RPY_F211, 16},
      {"KeyFeedbackTooSmall", [&] { return InsNb(h, 2, {Rec(Data(9, kRecLen))}, LDM_AF_KEYVAL, &keySmall); },
       CP_RPY_F211, 16},
      {"NoInsertIntent", [&] { return InsEF(hGet, {Rec(Data(9, kRecLen))}); }, CP_RPY_123C, 8},
      {"FlagsOutsideSet", [&] { return InsEF(h, {Rec(Data(9, kRecLen))}, LDM_AF_UPDINT); }, CP_RPY_F205, 16},
      {"InsNbNumberZero", [&] { return InsNb(h, 0, {Rec(Data(9, kRecLen))}); }, CP_RPY_1224, 8},
      {"InsNbPastEnd", [&] { return InsNb(h, 4, {Rec(Data(9, kRecLen))}); }, CP_RPY_1224, 16},
      {"UpdNbNumberZero", [&] { return UpdNb(h, 0); }, CP_RPY_1224, 8},
      {"UpdNbPastEnd", [&] { return UpdNb(h, 4); }, CP_RPY_1224, 8},
      {"ModifyNothingHeld", [&] { return Mod(h, Rec(Data(1, kRecLen))); }, CP_RPY_124E, 8},
      {"DeleteNothingHeld", [&] { return Del(h); }, CP_RPY_124E, 8},
      {"GetNoGetIntentOnClosed", [&] {
         std::vector<uint8_t> b(64);
         return Get(hClosed, 0, &b);
       }, 0, 8},
      {"InsertOnClosedHandle", [&] { return InsEF(hClosed, {Rec(Data(9, kRecLen))}); }, 0, 8},
      {"DeleteOnNullHandle", [&] { return Del(nullptr); }, 0, 8},
      {"UpdKyWrongCodePoint", [&] {
         std::string kv = Rec("0001");
         std::vector<uint8_t> b(64);
         SetUpdKyParms p{h, 0, kv.data(), b.data(), 64};
         return Done(LDMRouter(LDM_FC_SetUpdKy, &p));
       }, CP_RPY_1253, 8},
      {"UpdKyNoSuchKey", [&] { return UpdKy(h, "0077"); }, CP_RPY_1225, 8},
  };
  const Extents before = ExtentsOf(h);
  const std::string bytes = LdmReadFile(f.path);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecAnswer a = c.call();
    EXPECT_EQ(a.sev, c.sev);
    ASSERT_FALSE(a.replies.empty());
    if (c.cp != 0) {
      EXPECT_EQ(a.replies.back().cp, c.cp);
    }
    EXPECT_EQ(ExtentsOf(h), before);
    EXPECT_EQ(LdmReadFile(f.path), bytes);
    EXPECT_EQ(Check(h, m), "");
  }
  // Past the largest record number of a direct file.
  RecShape ds = Shape(CP_FILCLS_DIRECT, kRecLen);
  ds.maxFileSize = 2;
  LDMHANDLE hd = OpenH(MakeFile("dmax", ds));
  RecAnswer a = InsEF(hd, {Rec(Data(1, kRecLen)), Rec(Data(2, kRecLen)), Rec(Data(3, kRecLen))});
  EXPECT_EQ(a.sev, 16u);
  EXPECT_EQ(a.replies.back().cp, CP_RPY_120C);
  EXPECT_EQ(a.replies.back().num(CP_RECCNT), 2u);
  EXPECT_EQ(ExtentsOf(hd), (Extents{3, 3, 1, 2}));
}

// ---- reading, update intent, modification, deletion ------------------------------------------

TEST_F(RecTest, HeldRecordIsTheOneModifiedWhereverTheCursorIs) {
  RecFile f = MakeFile("h", Shape(CP_FILCLS_SEQUENTIAL, kRecLen));
  LDMHANDLE h = OpenH(f);
  Model m;
  std::vector<std::string> objs;
  for (uint32_t n = 1; n <= 8; ++n) {
    m[n] = Data(n, kRecLen);
    objs.push_back(Rec(m[n]));
  }
  ASSERT_EQ(InsEF(h, objs).sev, 0u);
  std::vector<uint8_t> buf(64, 0);
  EXPECT_EQ(Get(h, 0, &buf).sev, 8u) << "cursor at the start of file";
  ASSERT_EQ(ByNbr(h, 2).sev, 0u);
  ASSERT_EQ(UpdNb(h, 7, 0, &buf).sev, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()) + DDM_HDR, 4), "0007");
  EXPECT_EQ(h->pBaseLink->o_cursor, 2u);
  // Reading the record at the cursor (2) releases the held record 7 ...
  ASSERT_EQ(Get(h, 0, &buf).sev, 0u);
  EXPECT_EQ(h->pBaseLink->heldRecord, 0u);
  EXPECT_TRUE(Mod(h, Rec(Data(70, kRecLen))).has(CP_RPY_124E));
  // ... reading the held one keeps it.
  ASSERT_EQ(UpdNb(h, 2).sev, 0u);
  ASSERT_EQ(Get(h, 0, &buf).sev, 0u);
  EXPECT_EQ(h->pBaseLink->heldRecord, 2u);
  ASSERT_EQ(UpdNb(h, 7).sev, 0u);
  m[7] = Data(70, kRecLen);
  EXPECT_EQ(Mod(h, Rec(m[7])).sev, 0u);
  EXPECT_EQ(h->pBaseLink->heldRecord, 0u);
  EXPECT_EQ(Check(h, m), "");
  RecAnswer a = Unlock(h);
  EXPECT_EQ(a.sev, 4u);
  EXPECT_TRUE(a.has(CP_RPY_123A));
  ASSERT_EQ(UpdNb(h, 3).sev, 0u);
  EXPECT_EQ(Unlock(h).sev, 0u);
  EXPECT_EQ(h->pBaseLink->heldRecord, 0u);
}

// Reading at the ends: before the first record and at the end of a
// sequential file there is no record; at the end of a direct file without
// a size limit there is an inactive one, returned only when asked for.
TEST_F(RecTest, GetRecAtTheEnds) {
  for (uint16_t cls : {CP_FILCLS_SEQUENTIAL, CP_FILCLS_DIRECT}) {
    SCOPED_TRACE(cls);
    RecFile f = MakeFile("e" + std::to_string(cls), Shape(cls, kRecLen));
    LDMHANDLE h = OpenH(f);
    ASSERT_EQ(InsEF(h, {Rec(Data(1, kRecLen)), Rec(Data(2, kRecLen))}).sev, 0u);
    std::vector<uint8_t> buf(64, 0);
    RecAnswer a = Get(h, 0, &buf);
    EXPECT_EQ(a.sev, 8u);
    EXPECT_TRUE(a.has(CP_RPY_1205));
    SetEOFParms e{h};
    ASSERT_EQ(LDMRouter(LDM_FC_SetEOF, &e), 0u);
    a = Get(h, 0, &buf);
    EXPECT_EQ(a.sev, 8u);
    EXPECT_TRUE(a.has(cls == CP_FILCLS_DIRECT ? CP_RPY_1259 : CP_RPY_1205));
    a = Get(h, LDM_AF_INAREPLY | LDM_AF_RECNBR, &buf);
    if (cls == CP_FILCLS_DIRECT) {
      EXPECT_EQ(a.sev, 0u);
      // RECAL [RECNBR 3, RECINA].
      EXPECT_EQ(QelObjCp(buf.data()), CP_RECAL);
      EXPECT_EQ(QelObjRead32(buf.data() + DDM_HDR), 3u);
      EXPECT_EQ(QelObjCp(buf.data() + DDM_HDR + 10), CP_RECINA);
    } else {
      EXPECT_EQ(a.sev, 8u);
    }
    EXPECT_EQ(Close(h), 0u);
  }
}

TEST_F(RecTest, ModifyOfVariableRecordNeedsItsLength) {
  RecShape s = Shape(CP_FILCLS_SEQUENTIAL, 100);
  s.recLenCl = CP_RECLENCL_VARIABLE;
  RecFile f = MakeFile("mv", s);
  LDMHANDLE h = OpenH(f);
  ASSERT_EQ(InsEF(h, {Rec(std::string(90, 'a'))}).sev, 0u);
  ASSERT_EQ(UpdNb(h, 1).sev, 0u);
  RecAnswer a = Mod(h, Rec(std::string(50, 'b')));
  EXPECT_EQ(a.sev, 16u);
  EXPECT_TRUE(a.has(CP_RPY_1215));
  EXPECT_EQ(h->pBaseLink->heldRecord, 1u);
  EXPECT_EQ(Mod(h, Rec(std::string(90, 'c'))).sev, 0u);
  EXPECT_EQ(Check(h, {{1, std::string(90, 'c')}}), "");
}

TEST_F(RecTest, DeletionMovesTheBounds) {
  struct Case {
    const char *name;
    uint16_t cls;
    std::vector<uint32_t> order;   // records deleted, in order (of 5)
    Extents after;
  };
  const Case cases[] = {
      {"SequentialLastOfFive", CP_FILCLS_SEQUENTIAL, {1, 2, 3, 4, 5}, {6, 6, 0, 0}},
      {"DirectLastOfFive", CP_FILCLS_DIRECT, {1, 2, 3, 4, 5}, {1, 6, 0, 0}},
      {"DirectTrailing", CP_FILCLS_DIRECT, {4, 5}, {4, 6, 1, 3}},
      {"SequentialFirst", CP_FILCLS_SEQUENTIAL, {1, 2}, {6, 6, 3, 5}},
      {"Middle", CP_FILCLS_SEQUENTIAL, {3}, {6, 6, 1, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecFile f = MakeFile(std::string("del") + c.name, Shape(c.cls, kRecLen));
    LDMHANDLE h = OpenH(f);
    Model m;
    std::vector<std::string> objs;
    for (uint32_t n = 1; n <= 5; ++n) {
      m[n] = Data(n, kRecLen);
      objs.push_back(Rec(m[n]));
    }
    ASSERT_EQ(InsEF(h, objs).sev, 0u);
    for (uint32_t n : c.order) {
      ASSERT_EQ(UpdNb(h, n).sev, 0u) << n;
      ASSERT_EQ(Del(h).sev, 0u) << n;
      m.erase(n);
    }
    EXPECT_EQ(ExtentsOf(h), c.after);
    EXPECT_EQ(Check(h, m), "");
    EXPECT_EQ(Close(h), 0u);
  }
}

TEST_F(RecTest, DeletingAnInactiveRecordWarnsAndReleases) {
  RecShape s = Shape(CP_FILCLS_SEQUENTIAL, kRecLen);
  RecFile f = MakeFile("di", s);
  LDMHANDLE h = OpenH(f);
  ASSERT_EQ(InsEF(h, {Rec(Data(1, kRecLen)), Rec(Data(2, kRecLen))}).sev, 0u);
  ASSERT_EQ(UpdNb(h, 1).sev, 0u);
  ASSERT_EQ(Del(h).sev, 0u);
  std::vector<uint8_t> buf(64);
  ASSERT_EQ(UpdNb(h, 1, LDM_AF_ALWINA | LDM_AF_INAREPLY, &buf).sev, 0u);
  EXPECT_EQ(QelObjCp(buf.data()), CP_RECINA);
  RecAnswer a = Del(h);
  EXPECT_EQ(a.sev, 4u);
  EXPECT_TRUE(a.has(CP_RPY_123A));
  EXPECT_EQ(h->pBaseLink->heldRecord, 0u);
  // Without the allow-inactive bit the inactive record is refused.
  a = UpdNb(h, 1);
  EXPECT_EQ(a.sev, 8u);
  EXPECT_TRUE(a.has(CP_RPY_1259));
  EXPECT_EQ(h->pBaseLink->heldRecord, 0u);
}

// A record held before an insertion stays held with the keep-lock bit and
// is released without it; insertion by number gives the last key back.
TEST_F(RecTest, KeepLockAndKeyFeedback) {
  RecFile f = MakeFile("kl", Shape(CP_FILCLS_KEYED, kRecLen));
  LDMHANDLE h = OpenH(f);
  ASSERT_EQ(InsKy(h, {Rec(Data(1, kRecLen)), Rec(Data(2, kRecLen))}).sev, 0u);
  ASSERT_EQ(UpdNb(h, 2).sev, 0u);
  ASSERT_EQ(InsKy(h, {Rec(Data(3, kRecLen))}, LDM_AF_KEEPLOCK).sev, 0u);
  EXPECT_EQ(h->pBaseLink->heldRecord, 2u);
  ASSERT_EQ(InsEF(h, {Rec(Data(4, kRecLen))}, LDM_AF_KEEPLOCK).sev, 0u);
  EXPECT_EQ(h->pBaseLink->heldRecord, 2u);
  uint32_t n = 0;
  ASSERT_EQ(InsKy(h, {Rec(Data(5, kRecLen))}, LDM_AF_RECNBR | LDM_AF_CSRFOLLOW, &n).sev, 0u);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(h->pBaseLink->heldRecord, 0u);
  EXPECT_EQ(h->pBaseLink->o_cursor, 5u);
  EXPECT_NE(h->pBaseLink->cursorFlags & CUR_KEYPOS, 0);
  // Record 3 deleted, then filled again by number: its key comes back.
  ASSERT_EQ(UpdNb(h, 3).sev, 0u);
  ASSERT_EQ(Del(h).sev, 0u);
  std::vector<uint8_t> key(32, 0);
  ASSERT_EQ(InsNb(h, 3, {Rec(Data(33, kRecLen))}, LDM_AF_KEYVAL, &key).sev, 0u) << Replies();
  EXPECT_EQ(QelObjCp(key.data()), CP_KEYVAL);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(key.data()) + DDM_HDR, 4), "0033");
  EXPECT_EQ(Check(h, {{1, Data(1, kRecLen)}, {2, Data(2, kRecLen)}, {3, Data(33, kRecLen)},
                      {4, Data(4, kRecLen)}, {5, Data(5, kRecLen)}}), "");
}

// A slot that holds neither a record nor an inactive record: reading it
// answers 0x1249 with severity 8, locking, replacing, deleting and filling
// it with severity 16, and nothing is changed or left held.
TEST_F(RecTest, DamagedSlotIsRefused) {
  RecFile f = MakeFile("dmg", Shape(CP_FILCLS_DIRECT, kRecLen));
  LDMHANDLE h = OpenH(f);
  ASSERT_EQ(InsEF(h, {Rec(Data(1, kRecLen)), Rec(Data(2, kRecLen)), Rec(Data(3, kRecLen))}).sev, 0u);
  ASSERT_EQ(ByNbr(h, 2).sev, 0u);
  ASSERT_EQ(UpdNb(h, 2).sev, 0u);
  std::string bytes = LdmReadFile(f.path);
  QelPut16(bytes.data() + (kRecLen + DDM_HDR) + 4, 0x1234);
  LdmWriteFile(f.path, bytes);
  std::vector<uint8_t> buf(64);
  struct Case {
    const char *name;
    std::function<RecAnswer()> call;
    uint32_t sev;
  };
  const Case cases[] = {
      {"Modify", [&] { return Mod(h, Rec(Data(22, kRecLen))); }, 16},
      {"Delete", [&] { return Del(h); }, 16},
      {"Get", [&] { return Get(h, 0, &buf); }, 8},
      {"UpdateIntent", [&] { return UpdNb(h, 2); }, 16},
      {"InsertByNumber", [&] { return InsNb(h, 2, {Rec(Data(22, kRecLen))}); }, 16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecAnswer a = c.call();
    EXPECT_EQ(a.sev, c.sev);
    ASSERT_FALSE(a.replies.empty());
    EXPECT_EQ(a.replies.back().cp, CP_RPY_1249);
    EXPECT_EQ(a.replies.back().num(CP_RECNBR), 2u);
    EXPECT_EQ(LdmReadFile(f.path), bytes);
  }
  EXPECT_EQ(Unlock(h).sev, 4u) << "nothing held after the refusals";
  EXPECT_EQ(ExtentsOf(h), (Extents{4, 4, 1, 3}));
}

// ---- truncation -------------------------------------------------------------------------------

TEST_F(RecTest, TruncationAtEveryFunctionCodeKeepsExtentsIndexesAndSize) {
  for (int32_t fc = LDM_FC_TruncFile1; fc <= LDM_FC_TruncFile5; ++fc) {
    SCOPED_TRACE(fc);
    RecShape s = Shape(CP_FILCLS_SEQUENTIAL, kRecLen);
    s.alts = {{0, 4, true}};
    RecFile f = MakeFile("t" + std::to_string(fc), s);
    LDMHANDLE h = OpenH(f, kAllInt, LDM_SHARE_EXCLUSIVE);
    Model m;
    std::vector<std::string> objs;
    for (uint32_t n = 1; n <= 10; ++n) {
      m[n] = Data(n, kRecLen);
      objs.push_back(Rec(m[n]));
    }
    ASSERT_EQ(InsEF(h, objs).sev, 0u) << Replies();
    ASSERT_EQ(UpdNb(h, 3).sev, 0u);
    ASSERT_EQ(Del(h).sev, 0u);
    m.erase(3);
    // Cursor on record 4: records 4 to 10 go.
    ASSERT_EQ(ByNbr(h, 4, LDM_AF_UPDINT).sev, 0u);
    RecAnswer a = Trunc(h, fc);
    EXPECT_EQ(a.sev, 0u);
    for (uint32_t n = 4; n <= 10; ++n) m.erase(n);
    EXPECT_EQ(ExtentsOf(h), (Extents{4, 4, 1, 2}));
    EXPECT_EQ(FileSize(f.path), 3 * (kRecLen + DDM_HDR));
    EXPECT_EQ(h->pBaseLink->heldRecord, 0u);
    EXPECT_EQ(Check(h, m), "");
    // At the end of file nothing changes; at the start the file empties.
    EXPECT_EQ(Trunc(h, fc).sev, 0u);
    EXPECT_EQ(ExtentsOf(h), (Extents{4, 4, 1, 2}));
    ASSERT_EQ(Bof(h).sev, 0u);
    EXPECT_EQ(Trunc(h, fc).sev, 0u);
    EXPECT_EQ(ExtentsOf(h), (Extents{1, 1, 0, 0}));
    EXPECT_EQ(FileSize(f.path), 0);
    EXPECT_EQ(Check(h, {}), "");
    EXPECT_EQ(Close(h), 0u);
  }
}

TEST_F(RecTest, TruncationRefusedOnSharedOpenOrOtherClass) {
  RecFile f = MakeFile("ts", Shape(CP_FILCLS_SEQUENTIAL, kRecLen));
  LDMHANDLE h = OpenH(f);
  RecAnswer a = Trunc(h);
  EXPECT_EQ(a.sev, 8u);
  EXPECT_TRUE(a.has(CP_RPY_120D));
  RecFile d = MakeFile("td", Shape(CP_FILCLS_DIRECT, kRecLen));
  LDMHANDLE hd = OpenH(d, kAllInt, LDM_SHARE_EXCLUSIVE);
  a = Trunc(hd);
  EXPECT_EQ(a.sev, 8u);
  EXPECT_TRUE(a.has(CP_RPY_123C));
}

// ---- indexes in step ------------------------------------------------------------------------

// A keyed file with a no-duplicates and a duplicates alternate index: random
// insertions (at end, by key), modifications and deletions, each checked
// against the model; modifications that would duplicate an alternate key or
// change a key under the key-unchanged bit are refused and change nothing.
TEST_F(RecTest, EveryIndexInStepThroughRandomCommands) {
  RecShape s = Shape(CP_FILCLS_KEYED, kRecLen);
  s.alts = {{4, 4, false}, {8, 2, true}};
  RecFile f = MakeFile("rnd", s);
  LDMHANDLE h = OpenH(f);
  Model m;
  std::mt19937 rng(15);
  auto record = [&](uint32_t key, uint32_t alt, uint32_t grp) {
    char b[32];
    std::snprintf(b, sizeof b, "%04u%04u%02u", key % 10000, alt % 10000, grp % 100);
    return Data(0, kRecLen).replace(0, 10, b);
  };
  auto altOf = [](const std::string &d) { return d.substr(4, 4); };
  auto keyOf = [](const std::string &d) { return d.substr(0, 4); };
  auto altTaken = [&](const std::string &alt, uint32_t except) {
    for (auto &[n, d] : m)
      if (n != except && altOf(d) == alt) return true;
    return false;
  };
  auto keyTaken = [&](const std::string &key) {
    for (auto &[n, d] : m)
      if (keyOf(d) == key) return true;
    return false;
  };
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    int op = static_cast<int>(rng() % 5);
    if (op <= 1 || m.empty()) {
      std::string d = record(rng() % 200, rng() % 200, rng() % 5);
      bool ok = !keyTaken(keyOf(d)) && !altTaken(altOf(d), 0);
      uint32_t n = 0;
      RecAnswer a = op == 0 ? InsKy(h, {Rec(d)}, LDM_AF_RECNBR, &n) : InsEF(h, {Rec(d)});
      if (op != 0) n = h->pBaseLink->curRecNbr;
      EXPECT_EQ(a.sev > 4, !ok) << Replies();
      if (ok) m[n] = d;
    } else {
      auto it = m.begin();
      std::advance(it, rng() % m.size());
      const uint32_t n = it->first;
      RecAnswer lk = op == 4 ? UpdKy(h, keyOf(it->second)) : UpdNb(h, n);
      ASSERT_EQ(lk.sev, 0u) << Replies();
      if (op == 2) {
        ASSERT_EQ(Del(h).sev, 0u);
        m.erase(n);
      } else {
        // Same key; the alternate key often taken by another record.
        std::string d = record(std::stoul(keyOf(it->second)), rng() % 200, rng() % 5);
        bool keyUnchanged = rng() % 4 == 0;
        if (keyUnchanged && altOf(d) != altOf(it->second)) {
          RecAnswer a = Mod(h, Rec(d), LDM_AF_KEYUNCHG);
          EXPECT_EQ(a.sev, 8u);
          EXPECT_EQ(h->pBaseLink->heldRecord, n);
          ASSERT_EQ(Unlock(h).sev, 0u);
        } else if (altTaken(altOf(d), n)) {
          RecAnswer a = Mod(h, Rec(d));
          EXPECT_EQ(a.sev, 8u);
          EXPECT_TRUE(a.has(CP_RPY_1208));
          EXPECT_EQ(h->pBaseLink->heldRecord, n) << "stays held";
          ASSERT_EQ(Unlock(h).sev, 0u);
        } else {
          EXPECT_LE(Mod(h, Rec(d)).sev, 4u);
          m[n] = d;
        }
      }
    }
    ASSERT_EQ(Check(h, m), "");
  }
}

// A write that fails after the index changed: the index change is taken
// back, and the file and every index end as before the command.  Each
// command runs with its n-th write failing, for n from the first write on
// until the command succeeds.  A batch by key writes its index blocks once,
// after its slots: a slot write that fails leaves the records before it (in
// the file and in every index), a failed index write all of them, their
// keys still in the cache for the next flush.  A failure part-way through
// the flush of an index marks that index damaged instead (its change cannot
// be taken back through it); the run ends there, as nothing more can be
// done with the file until the index is repaired.
TEST_F(RecTest, WriteFailingAfterIndexChangeLeavesFileAndIndexesFault) {
  RecShape s = Shape(CP_FILCLS_KEYED, kRecLen);
  s.alts = {{4, 4, false}};
  RecFile f = MakeFile("flt", s);
  LDMHANDLE h = OpenH(f);
  Model m;
  uint32_t next = 1;
  auto rec = [&](uint32_t k) { return Data(k, 4) + Data(k + 5000, 4) + std::string(8, '.'); };
  for (; next <= 20; ++next) {
    uint32_t n = 0;
    ASSERT_EQ(InsKy(h, {Rec(rec(next))}, LDM_AF_RECNBR, &n).sev, 0u);
    m[n] = rec(next);
  }
  struct Op {
    const char *name;
    std::function<RecAnswer()> run;       // the command (after its preparation)
    std::function<void()> prepare;
    std::function<void()> apply;          // the model after success
    std::function<void(uint32_t)> part;   // the model after k records of a batch went in
  };
  uint32_t target = 0;
  std::string newData;
  std::vector<std::string> batch;
  const Op ops[] = {
      {"InsRecKy", [&] { return InsKy(h, {Rec(batch[0]), Rec(batch[1]), Rec(batch[2])}); },
       [&] {
         batch = {rec(next), rec(next + 1), rec(next + 2)};
         next += 3;
         target = ExtentsOf(h).eof;   // where the batch goes
       },
       [&] { for (uint32_t i = 0; i < 3; ++i) m[target + i] = batch[i]; },
       [&](uint32_t k) { for (uint32_t i = 0; i < k; ++i) m[target + i] = batch[i]; }},
      {"InsRecEF", [&] { return InsEF(h, {Rec(newData)}); }, [&] { newData = rec(next); },
       [&] { m[h->pBaseLink->curRecNbr] = newData; ++next; }, nullptr},
      {"ModRec", [&] { return Mod(h, Rec(newData)); },
       [&] {
         target = m.begin()->first;
         newData = m[target].substr(0, 4) + Data(next + 7000, 4) + std::string(8, '*');
         ++next;
         ASSERT_EQ(UpdNb(h, target).sev, 0u);
       },
       [&] { m[target] = newData; }, nullptr},
      {"DelRec", [&] { return Del(h); },
       [&] {
         target = std::next(m.begin(), 3)->first;
         ASSERT_EQ(UpdNb(h, target).sev, 0u);
       },
       [&] { m.erase(target); }, nullptr},
  };
  for (const Op &op : ops) {
    for (ULONG nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(op.name) + " write " + std::to_string(nth));
      ASSERT_LT(nth, 20u);
      op.prepare();
      const Extents before = ExtentsOf(h);
      ASSERT_EQ(PlatFaultSet("DosWrite", nth, ERROR_WRITE_FAULT, 1), NO_ERROR);
      RecAnswer a = op.run();
      PlatFaultClearAll();
      if (a.sev == 0) {
        op.apply();
        EXPECT_FALSE(LeftInCache(h));
        ASSERT_EQ(Check(h, m), "");
        break;
      }
      EXPECT_GE(a.sev, 8u);
      bool marked = false;
      for (OFI *x = h->pBaseLink->pNextInOpen; x != nullptr; x = x->pNextInOpen)
        marked = marked || IndexIsDamaged(x);
      if (marked) {
        std::printf("%s: write %lu marked an index damaged\n", op.name, static_cast<unsigned long>(nth));
        (void)LdmTakeReplies();
        return;
      }
      if (op.part != nullptr) {
        op.part(ExtentsOf(h).eof - before.eof);
        ASSERT_EQ(Check(h, m), "");
        (void)LdmTakeReplies();
        continue;
      }
      EXPECT_EQ(ExtentsOf(h), before);
      ASSERT_EQ(Check(h, m), "");
      (void)Unlock(h);
      (void)LdmTakeReplies();
    }
  }
}

}  // namespace
