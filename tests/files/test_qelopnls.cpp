// The list of opens and record locks (w_DDMQueryOpens, function code 49):
// what each entry says about an open and a held record, and the answers to
// buffers that are missing or too small.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "files/openrf_fixture.h"

namespace {

using Reply = LdmReply;

struct Listing {
  uint16_t sev = 0;
  uint32_t nOpens = 0, nLocks = 0;
  std::vector<LDMOpenEntry> opens;
  std::vector<LDMLockEntry> locks;
  std::vector<Reply> replies;
  const LDMOpenEntry *open(LDMHANDLE h) const {
    for (const LDMOpenEntry &e : opens)
      if (e.Handle == h) return &e;
    return nullptr;
  }
  const LDMLockEntry *lock(LDMHANDLE h) const {
    for (const LDMLockEntry &e : locks)
      if (e.Handle == h) return &e;
    return nullptr;
  }
};

class QueryOpensTest : public OpenRfTest {
 protected:
  // The whole list, through a buffer of ample size.
  Listing List() {
    Listing l;
    std::vector<uint64_t> buf(64 * 1024 / 8);
    QueryOpensParms p{buf.data(), static_cast<uint32_t>(buf.size() * 8), &l.nOpens, &l.nLocks};
    l.sev = static_cast<uint16_t>(LDMRouter(LDM_FC_QueryOpens, &p));
    l.replies = LdmTakeReplies();
    const auto *pOpens = reinterpret_cast<const LDMOpenEntry *>(buf.data());
    const auto *pLocks = reinterpret_cast<const LDMLockEntry *>(pOpens + l.nOpens);
    l.opens.assign(pOpens, pOpens + l.nOpens);
    l.locks.assign(pLocks, pLocks + l.nLocks);
    return l;
  }
  // Update intent on record n: the open holds it.
  uint16_t Hold(LDMHANDLE h, uint32_t n) {
    uint8_t rec[256];
    SetUpdNbParms p{h, 0, n, rec, sizeof rec};
    uint16_t sev = static_cast<uint16_t>(LDMRouter(LDM_FC_SetUpdNb, &p));
    for (const Reply &r : LdmTakeReplies()) ADD_FAILURE() << "hold: reply 0x" << std::hex << r.cp;
    return sev;
  }
};

// Each open with its process, mode, class, index files and name; each held
// record with its open, kind and record file.
TEST_F(QueryOpensTest, EntriesDescribeEachOpenAndHeldRecord) {
  Listing none = List();
  EXPECT_EQ(none.sev, 0);
  EXPECT_EQ(none.nOpens + none.nLocks, 0u);

  RfShape direct;
  std::string d = MakeFile("d.rf", direct);
  RfShape keyed;
  keyed.fileClass = CP_FILCLS_KEYED;
  keyed.alts = {"k.alt"};
  std::string k = MakeFile("k.rf", keyed);
  RfShape seq;
  seq.fileClass = CP_FILCLS_SEQUENTIAL;
  seq.accMths = {CP_ACCMTH_1405, CP_ACCMTH_1433};
  std::string s = MakeFile("s.rf", seq);

  LDMHANDLE hd = nullptr, hk = nullptr, ha = nullptr, hs = nullptr;
  ASSERT_EQ(Open(d, &hd, CP_ACCMTH_1405, LDM_ACC_GET | LDM_ACC_MOD, LDM_SHARE_ALL), 0);
  ASSERT_EQ(Open(k, &hk, CP_ACCMTH_1407, LDM_ACC_GET | LDM_ACC_INS, LDM_SHARE_ALL), 0);
  ASSERT_EQ(Open(Path("k.alt"), &ha, CP_ACCMTH_1435, LDM_ACC_GET, LDM_SHARE_ALL), 0);
  ASSERT_EQ(Open(s, &hs, CP_ACCMTH_1433, LDM_ACC_GET | LDM_ACC_MOD | LDM_ACC_WRITETHRU,
                 LDM_SHARE_EXCLUSIVE),
            0);
  ASSERT_EQ(Hold(hd, 2), 0);
  ASSERT_EQ(Hold(hs, 3), 0);

  Listing l = List();
  EXPECT_EQ(l.sev, 0);
  EXPECT_TRUE(l.replies.empty());
  ASSERT_EQ(l.nOpens, 4u);
  ASSERT_EQ(l.nLocks, 2u);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  struct Want {
    LDMHANDLE h;
    uint16_t accMth, share;
    uint32_t intents;
    uint16_t cls;
    uint32_t indexes;
    std::string name;
  } wants[] = {
      {hd, CP_ACCMTH_1405, LDM_SHARE_ALL, LDM_ACC_GET | LDM_ACC_MOD, CP_FILCLS_DIRECT, 0, d},
      // A keyed file's handle is its primary index's OFI; the name is the
      // record file's.
      {hk, CP_ACCMTH_1407, LDM_SHARE_ALL, LDM_ACC_GET | LDM_ACC_INS, CP_FILCLS_KEYED, 2, k},
      // Opened through the alternate index: that is the file named.
      {ha, CP_ACCMTH_1435, LDM_SHARE_ALL, LDM_ACC_GET, CP_FILCLS_ALTINDEX, 2, Path("k.alt")},
      {hs, CP_ACCMTH_1433, LDM_SHARE_EXCLUSIVE, LDM_ACC_GET | LDM_ACC_MOD | LDM_ACC_WRITETHRU,
       CP_FILCLS_SEQUENTIAL, 0, s},
  };
  for (const Want &w : wants) {
    SCOPED_TRACE(w.name);
    const LDMOpenEntry *e = l.open(w.h);
    ASSERT_NE(e, nullptr) << "the handle the open handed out";
    EXPECT_EQ(e->ProcessId, pid);
    EXPECT_EQ(e->AccessMethod, w.accMth);
    EXPECT_EQ(e->FileShare, w.share);
    EXPECT_EQ(e->AccIntList, w.intents);
    EXPECT_EQ(e->FileClass, w.cls);
    EXPECT_EQ(e->IndexFiles, w.indexes);
    EXPECT_EQ(e->Flags, 0);
    EXPECT_STREQ(e->FileName, w.name.c_str());
  }
  const LDMLockEntry *ld = l.lock(hd);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ld->ProcessId, pid);
  EXPECT_EQ(ld->RecordNumber, 2u);
  EXPECT_EQ(ld->LockKind, LDM_LOCK_RECORD);
  EXPECT_STREQ(ld->FileName, d.c_str());
  const LDMLockEntry *ls = l.lock(hs);
  ASSERT_NE(ls, nullptr);
  EXPECT_EQ(ls->RecordNumber, 3u);
  EXPECT_EQ(ls->LockKind, LDM_LOCK_SOLE) << "an exclusive open takes no byte lock";

  // An open whose process is gone is listed, and marked.
  OFI *pBase = hd->pBaseLink;
  const uint32_t own = pBase->ownerPid;
  int gone = LdmSpawn({"/bin/true"});
  ASSERT_GT(gone, 0);
  ASSERT_EQ(LdmWait(gone), 0);
  pBase->ownerPid = static_cast<uint32_t>(gone);
  l = List();
  pBase->ownerPid = own;
  ASSERT_NE(l.open(hd), nullptr);
  EXPECT_EQ(l.open(hd)->Flags, LDM_QRY_OWNER_GONE);
  EXPECT_EQ(l.open(hd)->ProcessId, static_cast<uint32_t>(gone));
  ASSERT_NE(l.lock(hd), nullptr);
  EXPECT_EQ(l.lock(hd)->Flags, LDM_QRY_OWNER_GONE);

  // A released record and a closed open leave the list.
  UnlImpLkParms u{hd};
  ASSERT_EQ(LDMRouter(LDM_FC_UnlImpLk, &u), 0u);
  ASSERT_EQ(Close(ha), 0);
  l = List();
  EXPECT_EQ(l.nOpens, 3u);
  ASSERT_EQ(l.nLocks, 1u);
  EXPECT_EQ(l.locks[0].Handle, hs);
  EXPECT_EQ(l.open(ha), nullptr);
}

// Buffers: whole list or nothing, the counts always; missing addresses are
// refused before anything is read.
TEST_F(QueryOpensTest, BufferCases) {
  std::string d = MakeFile("d.rf", RfShape{});
  LDMHANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(Open(d, &h1), 0);
  ASSERT_EQ(Open(d, &h2), 0);
  ASSERT_EQ(Hold(h1, 1), 0);
  const uint32_t need = 2 * sizeof(LDMOpenEntry) + sizeof(LDMLockEntry);

  enum Addr { kBuf, kNoBuf };
  struct Case {
    const char *what;
    Addr buf;
    uint32_t len;
    bool noOpenCount, noLockCount;
    uint16_t sev, reply;
    uint32_t diag;   // of 0xF212
  } cases[] = {
      {"exact size", kBuf, need, false, false, 0, 0, 0},
      {"ample", kBuf, need + 1000, false, false, 0, 0, 0},
      {"one byte short", kBuf, need - 1, false, false, 4, CP_RPY_F21A, 0},
      {"room for the opens only", kBuf, 2 * sizeof(LDMOpenEntry), false, false, 4, CP_RPY_F21A, 0},
      {"counts only", kNoBuf, 0, false, false, 4, CP_RPY_F21A, 0},
      {"length without buffer", kNoBuf, need, false, false, 16, CP_RPY_F212, 1},
      {"no open count", kBuf, need, true, false, 16, CP_RPY_F212, 3},
      {"no lock count", kBuf, need, false, true, 16, CP_RPY_F212, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint64_t> buf(need / 8 + 200, 0xEEEEEEEEEEEEEEEEull);
    const std::vector<uint64_t> before = buf;
    uint32_t nOpens = 77, nLocks = 77;
    QueryOpensParms p{c.buf == kBuf ? buf.data() : nullptr, c.len,
                      c.noOpenCount ? nullptr : &nOpens, c.noLockCount ? nullptr : &nLocks};
    EXPECT_EQ(LDMRouter(LDM_FC_QueryOpens, &p), c.sev);
    std::vector<Reply> replies = LdmTakeReplies();
    if (c.reply == 0) {
      EXPECT_TRUE(replies.empty());
    } else {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].cp, c.reply);
      EXPECT_EQ(replies[0].num(QELRUN_CP_SVRCOD), c.sev);
    }
    if (c.sev == 16) {
      EXPECT_EQ(replies[0].num(QELRUN_CP_SRVDGN), c.diag);
      EXPECT_EQ(buf, before);
      continue;
    }
    EXPECT_EQ(nOpens, 2u);
    EXPECT_EQ(nLocks, 1u);
    if (c.sev == 4) {
      EXPECT_EQ(buf, before) << "nothing is written when the list does not fit";
      // The reply carries the counts: opens, then locks.
      ASSERT_EQ(replies[0].params.size(), 4u);
      EXPECT_EQ(replies[0].params[1].cp, QELRUN_CP_RECCNT);
      EXPECT_EQ(replies[0].params[1].num(), 2u);
      EXPECT_EQ(replies[0].params[2].cp, QELRUN_CP_RECCNT);
      EXPECT_EQ(replies[0].params[2].num(), 1u);
      continue;
    }
    const auto *pLock = reinterpret_cast<const LDMLockEntry *>(
        reinterpret_cast<const LDMOpenEntry *>(buf.data()) + 2);
    EXPECT_EQ(pLock->Handle, h1);
    EXPECT_EQ(pLock->RecordNumber, 1u);
    // Past the list the buffer is as it was.
    EXPECT_TRUE(std::equal(buf.begin() + need / 8, buf.end(), before.begin() + need / 8));
  }

  // All three addresses missing: three replies, one severity.
  QueryOpensParms none{nullptr, 8, nullptr, nullptr};
  EXPECT_EQ(LDMRouter(LDM_FC_QueryOpens, &none), 16u);
  EXPECT_EQ(LdmTakeReplies().size(), 3u);
  EXPECT_EQ(LDMRouter(LDM_FC_QueryOpens, nullptr), 16u);
  std::vector<Reply> r = LdmTakeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cp, CP_RPY_F212);
  EXPECT_EQ(r[0].num(QELRUN_CP_SRVDGN), 0u);
}

}  // namespace
