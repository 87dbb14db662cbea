// Positioning by place: walks forward and backward over every slot form,
// multi-record next and previous (end of file, small buffers, runs of
// identical records, long batches), the hold cursor, inactive and damaged
// records, by number and by displacement at both ends, first and last,
// start and end of file with held records, and the check phase.
#include <string>
#include <vector>

#include "files/trace_capture.h"
#include "records/cursor_fixture.h"

namespace {

constexpr uint32_t kRecLen = 40;

RecioShape Shape(uint16_t cls, uint16_t lenCl = CP_RECLENCL_FIXED, uint32_t caps = CAP_GET | CAP_INS | CAP_MOD | CAP_DEL) {
  RecioShape s;
  s.fileClass = cls;
  s.recLenCl = lenCl;
  s.recLen = kRecLen;
  s.capabilities = caps;
  return s;
}

std::string Rec(uint32_t n) { return "R:" + CursorRecData(n, 4); }

// Walks the whole file one record at a time forward, then backward, for
// bare slots, object slots of fixed and variable length and direct files.
TEST_F(CursorTest, WalkForwardAndBackwardOverEverySlotForm) {
  const RecioShape shapes[] = {
      Shape(CP_FILCLS_SEQUENTIAL, CP_RECLENCL_FIXED, CAP_GET | CAP_INS),  // bare slots
      Shape(CP_FILCLS_SEQUENTIAL, CP_RECLENCL_VARIABLE),
      Shape(CP_FILCLS_SEQUENTIAL, CP_RECLENCL_FIXED),  // object slots (delete capability)
      Shape(CP_FILCLS_DIRECT)};
  int i = 0;
  for (const RecioShape &shape : shapes) {
    SCOPED_TRACE(i);
    OFI *f = FileWithRecords(shape, 5, "w" + std::to_string(i++));
    for (uint32_t n = 1; n <= 5; ++n) {
      Multi m = Next(f, 0, 1);
      EXPECT_EQ(m.sev, 0u);
      EXPECT_EQ(m.groups, Rec(n));
      EXPECT_EQ(m.rtn, 1u);
      EXPECT_EQ(f->o_cursor, n);
    }
    Multi end = Next(f, 0, 1);
    EXPECT_EQ(end.sev, 4u);
    EXPECT_EQ(end.groups, "");
    EXPECT_EQ(f->o_cursor, 6u);
    EXPECT_EQ(Replies(), "120B/4");
    for (uint32_t n = 5; n >= 1; --n) {
      Multi m = Prev(f, LDM_AF_RECNBR, 1);
      EXPECT_EQ(m.sev, 0u);
      EXPECT_EQ(m.groups, "[N" + std::to_string(n) + " " + Rec(n) + "]");
      EXPECT_EQ(f->o_cursor, n);
    }
    Multi start = Prev(f, 0, 1);
    EXPECT_EQ(start.sev, 4u);
    EXPECT_EQ(f->o_cursor, 0u);
    EXPECT_EQ(Replies(), "120B/4");
  }
}

// More asked for than is left: the records found, the end-of-file reply and
// the cursor at EOFNBR; previous likewise at the start.
TEST_F(CursorTest, MultiRecordStopsAtEitherEnd) {
  OFI *f = FileWithRecords(Shape(CP_FILCLS_DIRECT), 3);
  Multi m = Next(f, 0, 10);
  EXPECT_EQ(m.sev, 4u);
  EXPECT_EQ(m.rtn, 3u);
  EXPECT_EQ(m.groups, Rec(1) + " " + Rec(2) + " " + Rec(3));
  EXPECT_EQ(f->o_cursor, 4u);
  EXPECT_EQ(Replies(), "120B/4");

  Multi p = Prev(f, LDM_AF_RECNBR | LDM_AF_NODATA, 10);
  EXPECT_EQ(p.sev, 4u);
  EXPECT_EQ(p.rtn, 3u);
  EXPECT_EQ(p.groups, "N3 N2 N1");
  EXPECT_EQ(f->o_cursor, 0u);
  EXPECT_EQ(Replies(), "120B/4");

  // From the last record, nothing is read; a null count address is refused
  // and the end is still reached.
  f->o_cursor = 3;
  std::vector<uint8_t> buf(256);
  SetNxtParms np{f, 0, buf.data(), 256, 1, nullptr};
  EXPECT_EQ(w_DDMSetNxt(&np), 4u);
  EXPECT_EQ(f->o_cursor, 4u);
  EXPECT_EQ(Replies(), "F212/16 120B/4");
}

// Identical neighbours fold into one counted group.
TEST_F(CursorTest, RepeatedRecordsFoldIntoCountedGroups) {
  OFI *f = FileWithRecords(Shape(CP_FILCLS_DIRECT), 8);
  for (uint32_t n = 3; n <= 6; ++n) Rewrite(f, n, CursorRecData(3, kRecLen));
  struct Case {
    uint32_t flags;
    std::string groups;
  } cases[] = {
      {0, Rec(1) + " " + Rec(2) + " [C3 " + Rec(3) + "]"},
      {LDM_AF_RECNBR, "[N1 " + Rec(1) + "] [N2 " + Rec(2) + "] [C3 N3 " + Rec(3) + "]"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(Bof(f), 0u);
    Multi m = Next(f, c.flags, 5);
    EXPECT_EQ(m.sev, 0u);
    EXPECT_EQ(m.groups, c.groups);
    EXPECT_EQ(m.rtn, 5u);
    EXPECT_EQ(f->o_cursor, 5u);
    // The next call continues behind the run, which holds one more copy.
    Multi rest = Next(f, c.flags, 3);
    EXPECT_EQ(rest.rtn, 3u);
    EXPECT_EQ(f->o_cursor, 8u);
  }
  // Backward the run folds the same way.
  ASSERT_EQ(Eof(f), 0u);
  Multi back = Prev(f, 0, 6);
  EXPECT_EQ(back.groups, Rec(8) + " " + Rec(7) + " [C4 " + Rec(3) + "]");
  EXPECT_EQ(back.rtn, 6u);
  EXPECT_EQ(f->o_cursor, 3u);
}

// A buffer too small for the first group: 0xF211 with the bytes needed and
// no move; too small for a later one: the walk stops before it, on the last
// record returned.
TEST_F(CursorTest, SmallBufferStopsBeforeTheRecordThatDoesNotFit) {
  OFI *f = FileWithRecords(Shape(CP_FILCLS_DIRECT), 6);
  Multi tiny = Next(f, 0, 3, 20);
  EXPECT_EQ(tiny.sev, 16u);
  EXPECT_EQ(tiny.rtn, 0u);
  EXPECT_EQ(QelGet32(tiny.buf.data()), kRecLen + DDM_HDR + 10);
  EXPECT_EQ(f->o_cursor, 0u);
  EXPECT_EQ(Replies(), "F211/16");

  const uint32_t two = 2 * (kRecLen + DDM_HDR) + 10;  // two records and a little
  Multi m = Next(f, 0, 5, two);
  EXPECT_EQ(m.sev, 16u);
  EXPECT_EQ(m.rtn, 2u);
  EXPECT_EQ(m.groups, Rec(1) + " " + Rec(2));
  EXPECT_EQ(f->o_cursor, 2u);
  EXPECT_EQ(Replies(), "F211/16");
  Multi rest = Next(f, 0, 5);
  EXPECT_EQ(rest.groups, Rec(3) + " " + Rec(4) + " " + Rec(5) + " " + Rec(6));

  // Single-record commands leave the cursor where it was.
  Single s = FirstLast(f, 0, true, 20);
  EXPECT_EQ(s.sev, 16u);
  EXPECT_EQ(f->o_cursor, 7u);
}

// Batches of 1000 over a file longer than two batches, in each way the walk
// reads: straight into the reply, through the read-ahead window (bare slots,
// record numbers asked for) and one slot at a time (update intent).
TEST_F(CursorTest, BatchesOf1000EndOnTheLastRecordReturned) {
  struct Case {
    RecioShape shape;
    uint32_t flags;
  } cases[] = {{Shape(CP_FILCLS_DIRECT), 0},
               {Shape(CP_FILCLS_SEQUENTIAL, CP_RECLENCL_FIXED, CAP_GET | CAP_INS), LDM_AF_RECNBR},
               {Shape(CP_FILCLS_DIRECT), LDM_AF_RECNBR | LDM_AF_UPDINT}};
  const uint32_t n = 2500;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint32_t flags = cases[i].flags;
    OFI *f = FileWithRecords(cases[i].shape, n, "b" + std::to_string(i));
    uint32_t seen = 0;
    for (uint32_t batch = 0; batch < 3; ++batch) {
      Multi m = Next(f, flags, 1000, 1000 * (kRecLen + 6 + 16) + 100);
      uint32_t expect = batch < 2 ? 1000 : n - 2000;
      EXPECT_EQ(m.sev, batch < 2 ? 0u : 4u);
      EXPECT_EQ(m.rtn, expect);
      EXPECT_EQ(f->o_cursor, batch < 2 ? seen + expect : n + 1);
      // Every group in order, with the record's data (and number).
      const uint8_t *p = m.buf.data();
      for (uint32_t k = 1; k <= expect; ++k) {
        const uint8_t *rec = p;
        if ((flags & LDM_AF_RECNBR) != 0) {
          ASSERT_EQ(QelObjCp(p), CP_RECAL);
          ASSERT_EQ(QelObjRead32(p + DDM_HDR), seen + k);
          rec = p + DDM_HDR + 10;
        }
        ASSERT_EQ(QelObjCp(rec), CP_RECORD);
        ASSERT_EQ(std::string(reinterpret_cast<const char *>(rec + DDM_HDR), kRecLen),
                  CursorRecData(seen + k, kRecLen));
        p += QelObjLen(p);
      }
      seen += expect;
    }
    // The record buffer holds the last record read; with update intent it
    // is the one held.
    EXPECT_EQ(f->curRecNbr, n);
    EXPECT_EQ(f->heldRecord, (flags & LDM_AF_UPDINT) != 0 ? n : 0u);
    (void)LdmTakeReplies();
  }
}

TEST_F(CursorTest, HoldCursorReturnsTheHeldRecordOnceMore) {
  OFI *f = FileWithRecords(Shape(CP_FILCLS_DIRECT), 3);
  EXPECT_EQ(Next(f, LDM_AF_HOLDCSR, 1).groups, Rec(1));
  EXPECT_EQ(Next(f, 0, 1).groups, Rec(1));
  EXPECT_EQ(Next(f, 0, 1).groups, Rec(2));
  // Held on the last record, next reads it again instead of ending.
  EXPECT_EQ(Next(f, LDM_AF_HOLDCSR, 1).groups, Rec(3));
  EXPECT_EQ(Next(f, 0, 2).groups, Rec(3));
  EXPECT_EQ(f->o_cursor, 4u);
}

// Inactive records are passed over unless asked for; damaged ones stop the
// walk, or are passed over with a warning and counted.
TEST_F(CursorTest, InactiveAndDamagedRecordsFollowTheAccessFlags) {
  OFI *f = FileWithRecords(Shape(CP_FILCLS_DIRECT), 5);
  MakeInactive(f, 2);
  MakeInactive(f, 3);
  EXPECT_EQ(Next(f, 0, 2).groups, Rec(1) + " " + Rec(4));
  EXPECT_EQ(f->o_cursor, 4u);
  ASSERT_EQ(Bof(f), 0u);
  EXPECT_EQ(Next(f, LDM_AF_NODATA | LDM_AF_RECNBR, 2).groups, "N1 N4");
  ASSERT_EQ(Eof(f), 0u);
  EXPECT_EQ(Prev(f, 0, 3).groups, Rec(5) + " " + Rec(4) + " " + Rec(1));
  EXPECT_EQ(Replies(), "");

  OFI *g = FileWithRecords(Shape(CP_FILCLS_DIRECT), 4, "dmg");
  MakeDamaged(g, 2);
  Multi skip = Next(g, LDM_AF_SKIPDMG, 3);
  EXPECT_EQ(skip.sev, 4u);
  EXPECT_EQ(skip.groups, Rec(1) + " " + Rec(3));
  EXPECT_EQ(skip.rtn, 2u);
  EXPECT_EQ(g->o_cursor, 3u);
  std::vector<LdmReply> r = LdmTakeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cp, CP_RPY_1249);
  EXPECT_EQ(r[0].num(CP_RECNBR), 2u);
  ASSERT_EQ(Bof(g), 0u);
  Multi two = Next(g, LDM_AF_SKIPDMG, 2);
  EXPECT_EQ(two.groups, Rec(1));
  EXPECT_EQ(g->o_cursor, 2u);
  ASSERT_EQ(Bof(g), 0u);
  Multi stop = Next(g, 0, 3);
  EXPECT_EQ(stop.sev, 8u);
  EXPECT_EQ(stop.groups, Rec(1));
  EXPECT_EQ(g->o_cursor, 1u);
  EXPECT_EQ(Replies(), "1249/4 1249/8");
  // Previous never passes over a damaged slot.
  g->o_cursor = 4;
  EXPECT_EQ(Prev(g, 0, 3).sev, 8u);
  EXPECT_EQ(g->o_cursor, 3u);
}

// By number: range limits by file class, inactive records and the
// allow-inactive and inactive-reply bits, accumulated check replies.
TEST_F(CursorTest, ByNumberRangesAndInactiveRecords) {
  OFI *d = FileWithRecords(Shape(CP_FILCLS_DIRECT), 9);
  Single s = Nbr(d, LDM_AF_ALWINA, 50);
  EXPECT_EQ(s.sev, 4u);
  EXPECT_EQ(s.groups, "");
  EXPECT_EQ(d->o_cursor, 50u);
  EXPECT_EQ(Replies(), "1259/4");
  EXPECT_EQ(Nbr(d, LDM_AF_ALWINA | LDM_AF_INAREPLY, 60).groups, "I");
  (void)LdmTakeReplies();
  EXPECT_EQ(Nbr(d, 0, 7).groups, Rec(7));
  EXPECT_EQ(Nbr(d, 0, 50).sev, 8u);
  EXPECT_EQ(d->o_cursor, 7u);
  EXPECT_EQ(Replies(), "1259/8");

  // Record 0 with a refused bit: both replies, the last one's severity.
  EXPECT_EQ(Nbr(d, 0x2000, 0).sev, 8u);
  EXPECT_EQ(Replies(), "F205/16 1224/8");

  d->pAFE->maxFileSize = 20;
  EXPECT_EQ(Nbr(d, LDM_AF_ALWINA, 20).sev, 4u);
  EXPECT_EQ(Nbr(d, LDM_AF_ALWINA, 21).sev, 8u);
  std::vector<LdmReply> r = LdmTakeReplies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].cp, CP_RPY_1224);
  EXPECT_EQ(r[1].num(CP_RECNBR), 21u);
  EXPECT_EQ(d->o_cursor, 20u);

  OFI *q = FileWithRecords(Shape(CP_FILCLS_SEQUENTIAL), 4, "seq");
  EXPECT_EQ(Nbr(q, 0, 4).groups, Rec(4));
  EXPECT_EQ(Nbr(q, 0, 5).sev, 8u);
  EXPECT_EQ(q->o_cursor, 4u);
  EXPECT_EQ(Replies(), "1224/8");
}

// Displacements past either end, to 0 and to the largest record number.
TEST_F(CursorTest, DisplacementsAtBothEnds) {
  OFI *q = FileWithRecords(Shape(CP_FILCLS_SEQUENTIAL), 5);
  OFI *d = FileWithRecords(Shape(CP_FILCLS_DIRECT), 5, "direct");
  struct Case {
    OFI *f;
    uint32_t from, flags, disp;
    bool minus;
    uint32_t sev, cursor;   // cursor after the call
    const char *replies;
  } cases[] = {
      {q, 2, 0, 3, true, 8, 2, "1224/8"},          // before record 1
      {q, 2, 0, 2, true, 8, 2, "1224/8"},          // to record 0
      {q, 3, 0, 2, true, 0, 1, ""},                // to record 1
      {q, 0, 0, 0, false, 8, 0, "1224/8"},         // forward by 0 from the start
      {q, 2, 0, 3, false, 0, 5, ""},               // to the last record
      {q, 2, 0, 4, false, 8, 2, "1224/8"},         // past the end
      {q, 6, 0, 0, true, 8, 6, "1224/8"},          // backward by 0 at the end
      {q, 1, 0, 0xFFFFFFFFu, false, 8, 1, "1224/8"},  // would wrap round
      {d, 5, LDM_AF_ALWINA, 3, false, 4, 8, "1259/4"},  // beyond the end of a direct file
      {d, 1, LDM_AF_ALWINA, 0xFFFFFFFDu, false, 4, 0xFFFFFFFEu, "1259/4"},  // the largest number
      {d, 1, LDM_AF_ALWINA, 0xFFFFFFFEu, false, 8, 1, "1224/8"},
      {d, 0xFFFFFFFEu, 0, 0xFFFFFFFEu, true, 8, 0xFFFFFFFEu, "1224/8"},
      {d, 0xFFFFFFFEu, 0, 0xFFFFFFFDu, true, 0, 1, ""},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(i++);
    c.f->o_cursor = c.from;
    Single s = Disp(c.f, c.flags, c.disp, c.minus);
    EXPECT_EQ(s.sev, c.sev);
    EXPECT_EQ(c.f->o_cursor, c.cursor);
    EXPECT_EQ(Replies(), c.replies);
  }
  d->pAFE->maxFileSize = 10;
  d->o_cursor = 5;
  EXPECT_EQ(Disp(d, LDM_AF_ALWINA, 5, false).sev, 4u);
  EXPECT_EQ(Disp(d, LDM_AF_ALWINA, 1, false).sev, 8u);
  EXPECT_EQ(d->o_cursor, 10u);
}

TEST_F(CursorTest, FirstAndLastRecord) {
  OFI *f = FileWithRecords(Shape(CP_FILCLS_SEQUENTIAL), 4);
  MakeInactive(f, 1);
  f->pAFE->minArNb = 2;
  EXPECT_EQ(FirstLast(f, LDM_AF_RECNBR, true).groups, "[N2 " + Rec(2) + "]");
  EXPECT_EQ(f->o_cursor, 2u);
  EXPECT_EQ(FirstLast(f, 0, false).groups, Rec(4));
  EXPECT_EQ(f->o_cursor, 4u);
  EXPECT_EQ(FirstLast(f, LDM_AF_INCINA, true).groups, "I");
  EXPECT_EQ(f->o_cursor, 1u);
  // No active record: refused unless inactive ones are included.
  f->pAFE->minArNb = 0;
  EXPECT_EQ(FirstLast(f, 0, true).sev, 8u);
  EXPECT_EQ(Replies(), "1225/8");
  Single w = FirstLast(f, LDM_AF_INCINA | LDM_AF_NODATA, true);
  EXPECT_EQ(w.sev, 4u);
  EXPECT_EQ(Replies(), "1259/4");

  OFI *e = FileWithRecords(Shape(CP_FILCLS_DIRECT), 0, "empty");
  EXPECT_EQ(FirstLast(e, 0, false).sev, 8u);
  EXPECT_EQ(Next(e, 0, 1).sev, 4u);
  EXPECT_EQ(Prev(e, 0, 1).sev, 4u);
  EXPECT_EQ(Replies(), "1225/8 120B/4 120B/4");
  // The include-inactive bit is refused on a direct file.
  EXPECT_EQ(FirstLast(e, LDM_AF_INCINA, true).sev, 8u);
  EXPECT_EQ(Replies(), "123C/8 1225/8");
}

// Update intent holds the record reached; start and end of file give it back.
TEST_F(CursorTest, UpdateIntentHoldsTheRecordReachedUntilBofOrEof) {
  RecioShape shape = Shape(CP_FILCLS_DIRECT);
  shape.locking = true;
  OFI *f = FileWithRecords(shape, 3);
  ULONG action = 0;
  HFILE other = 0;
  ASSERT_EQ(DosOpen(Path("c.rec").c_str(), &other, &action, 0, FILE_NORMAL,
                    OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE,
                    nullptr),
            0u);
  auto canLock = [&](uint32_t n) {
    FILELOCK fl{static_cast<LONG>((n - 1) * (kRecLen + DDM_HDR)), static_cast<LONG>(kRecLen + DDM_HDR)};
    if (DosSetFileLocks(other, nullptr, &fl, 0, 0) != 0) return false;
    EXPECT_EQ(DosSetFileLocks(other, &fl, nullptr, 0, 0), 0u);
    return true;
  };
  EXPECT_EQ(Next(f, LDM_AF_UPDINT, 2).sev, 0u);
  EXPECT_EQ(f->heldRecord, 2u);
  EXPECT_FALSE(canLock(2));
  EXPECT_TRUE(canLock(1));
  EXPECT_EQ(Nbr(f, LDM_AF_UPDINT, 3).sev, 0u);
  EXPECT_TRUE(canLock(2));
  EXPECT_FALSE(canLock(3));
  EXPECT_EQ(Bof(f), 0u);
  EXPECT_EQ(f->heldRecord, 0u);
  EXPECT_TRUE(canLock(3));
  // Reading without update intent gives a held record back too.
  EXPECT_EQ(FirstLast(f, LDM_AF_UPDINT, false).sev, 0u);
  EXPECT_FALSE(canLock(3));
  EXPECT_EQ(Disp(f, 0, 1, true).sev, 0u);
  EXPECT_TRUE(canLock(3));
  // Another open's lock stops a walk at once, before that record.
  FILELOCK fl{static_cast<LONG>(1 * (kRecLen + DDM_HDR)), static_cast<LONG>(kRecLen + DDM_HDR)};
  ASSERT_EQ(DosSetFileLocks(other, nullptr, &fl, 0, 0), 0u);
  ASSERT_EQ(Bof(f), 0u);
  Multi m = Next(f, LDM_AF_UPDINT, 3);
  EXPECT_EQ(m.sev, 8u);
  EXPECT_EQ(m.rtn, 1u);
  EXPECT_EQ(f->o_cursor, 1u);
  EXPECT_EQ(f->heldRecord, 1u);
  EXPECT_EQ(Replies(), "124A/8");
  // Without update intent the walk also stops at the locked record, having
  // returned the ones before it.
  ASSERT_EQ(Bof(f), 0u);
  m = Next(f, 0, 3);
  EXPECT_EQ(m.sev, 8u);
  EXPECT_EQ(m.groups, Rec(1));
  EXPECT_EQ(f->o_cursor, 1u);
  EXPECT_EQ(Replies(), "124A/8");
  (void)DosClose(other);
}

// Two opens of one file keep cursors of their own.
TEST_F(CursorTest, OneOpensMoveNeverMovesAnothers) {
  OFI *a = FileWithRecords(Shape(CP_FILCLS_DIRECT), 6);
  AFE saved = *a->pAFE;
  RecioOpen &ob = Open(Path("c.rec"), Shape(CP_FILCLS_DIRECT), false);
  OFI *b = ob.pOFI;
  ASSERT_EQ(a->pAFE, b->pAFE);
  // The second open finds the file's extent numbers as the first left them.
  b->pAFE->eofNbr = saved.eofNbr;
  b->pAFE->phyEof = saved.phyEof;
  b->pAFE->minArNb = saved.minArNb;
  b->pAFE->maxArNb = saved.maxArNb;
  EXPECT_EQ(Next(a, 0, 4).rtn, 4u);
  EXPECT_EQ(Next(b, 0, 1).groups, Rec(1));
  EXPECT_EQ(Prev(a, 0, 1).groups, Rec(3));
  EXPECT_EQ(Next(b, 0, 1).groups, Rec(2));
  ASSERT_EQ(Eof(b), 0u);
  EXPECT_EQ(a->o_cursor, 3u);
  EXPECT_EQ(Disp(a, 0, 2, false).groups, Rec(5));
  EXPECT_EQ(b->o_cursor, 7u);
}

// The check phase: refused bits per worker, missing buffers, intents and the
// access method.
TEST_F(CursorTest, CheckPhaseRefusals) {
  OFI *f = FileWithRecords(Shape(CP_FILCLS_DIRECT), 3);
  EXPECT_EQ(Next(f, 0x100, 1).sev, 16u);    // allow-inactive: not for next
  f->o_cursor = 2;
  EXPECT_EQ(Prev(f, 0x40, 1).sev, 16u);     // skip-damaged: next only
  EXPECT_EQ(Nbr(f, LDM_AF_RECNBR, 1).sev, 16u);
  EXPECT_EQ(Replies(), "F205/16 F205/16 F205/16");
  EXPECT_EQ(Next(f, 0, 0).sev, 8u);
  EXPECT_EQ(Next(f, LDM_AF_INCINA, 1).sev, 8u);
  EXPECT_EQ(Replies(), "1252/8 123C/8");
  // A null buffer while data is wanted, with a refused bit: both replies.
  SetFrsParms fp{f, 0x40, nullptr, 0};
  EXPECT_EQ(w_DDMSetFrs(&fp), 16u);
  EXPECT_EQ(Replies(), "F205/16 F212/16");
  // No data asked and no buffer: fine.
  SetNbrParms np{f, LDM_AF_NODATA, 2, nullptr, 0};
  EXPECT_EQ(w_DDMSetNbr(&np), 0u);
  EXPECT_EQ(f->o_cursor, 2u);
  f->accessIntents = CAP_INS;
  EXPECT_EQ(Nbr(f, 0, 1).sev, 8u);
  EXPECT_EQ(Nbr(f, LDM_AF_NODATA | LDM_AF_UPDINT, 1).sev, 8u);
  EXPECT_EQ(Replies(), "123C/8 123C/8");
  f->accessIntents = CAP_GET;
  f->accessMethods = 0x80;
  EXPECT_EQ(Next(f, 0, 1).sev, 8u);
  EXPECT_EQ(Replies(), "123C/8");
  EXPECT_EQ(f->o_cursor, 2u);
  // A handle that names no open.
  SetBOFParms bp{nullptr};
  EXPECT_GE(w_DDMSetBOF(&bp), 8u);
  (void)LdmTakeReplies();
}

// An open collecting inserts keeps records not yet written in its record
// buffer: they are written out before a slot is read into it.
TEST_F(CursorTest, BufferedInsertsAreWrittenOutBeforeASlotIsRead) {
  OFI *f = FileWithRecords(Shape(CP_FILCLS_SEQUENTIAL, CP_RECLENCL_FIXED, CAP_GET | CAP_INS), 2);
  uint32_t hPool = f->hPool;
  auto *pIns = static_cast<uint8_t *>(GetMemory(&hPool, 4 * kRecLen, QELRUN_MEM_SHARED));
  ASSERT_NE(pIns, nullptr);
  const std::string pending = CursorRecData(3, kRecLen) + CursorRecData(4, kRecLen);
  memcpy(pIns, pending.data(), pending.size());
  f->pRecordBuf = pIns;
  f->bufferedInserts = 1;
  f->bufferSize = 4 * kRecLen;
  f->bufferedCount = 2 * kRecLen;
  f->firstBuffered = 3;
  f->accessIntents = CAP_INS;
  f->pAFE->eofNbr = 5;
  f->pAFE->maxArNb = 4;
  Multi m = Next(f, LDM_AF_NODATA | LDM_AF_RECNBR, 10);
  EXPECT_EQ(m.sev, 4u);
  EXPECT_EQ(m.groups, "N1 N2 N3 N4");
  EXPECT_EQ(f->bufferedCount, 0u);
  EXPECT_EQ(f->pAFE->phyEof, 5u);
  EXPECT_EQ(LdmReadFile(Path("c.rec")), CursorRecData(1, kRecLen) + CursorRecData(2, kRecLen) + pending);
  EXPECT_EQ(Replies(), "120B/4");
}

// With parameter tracing on, a worker traces its parameters under
// "QELCUR2" in the block's order.
TEST_F(CursorTest, TracesItsParameters) {
  OFI *f = FileWithRecords(Shape(CP_FILCLS_DIRECT), 2);
  TraceCapture trace;
  trace.Start(TRC_PARMS);
  EXPECT_EQ(Next(f, 0, 1).sev, 0u);
  std::vector<std::string> labels;
  for (const TraceEntry &e : trace.Entries("QELCUR2")) labels.push_back(e.label);
  const std::vector<std::string> expect = {"w_DDMSetNxt:FileHandle", "w_DDMSetNxt:AccessFlags",
                                           "w_DDMSetNxt:&RecordBuf", "w_DDMSetNxt:RecordBufLen",
                                           "w_DDMSetNxt:RecCount", "w_DDMSetNxt:&RecRtnCnt"};
  EXPECT_EQ(labels, expect);
}

}  // namespace
