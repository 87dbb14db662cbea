// Opening and closing record files through LDMRouter, on files made by hand.
#include <fcntl.h>
#include <signal.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "files/openrf_fixture.h"
#include "index/index_check.h"

namespace {

using Attrs = RfAttrs;

constexpr uint32_t kAllIntents = LDM_ACC_GET | LDM_ACC_INS | LDM_ACC_MOD | LDM_ACC_DEL;

// The digits of a date attribute's raw EA value, read through the library.
std::string dateDigits(const std::string &path, uint16_t cp) {
  uint8_t cps[4];
  QelPut16(cps, 1);
  QelPut16(cps + 2, cp);
  uint8_t list[64] = {};
  if (GetAttributeByNameN(path.c_str(), cps, list, sizeof list, QELRUN_NEW_POOL) != SEV_OK ||
      QelListCount(list) != 1)
    return "";
  const uint8_t *o = QelListFirst(list);
  return std::string(reinterpret_cast<const char *>(o) + 2 * DDM_HDR, kDdmDateDigits);
}

std::string mtimeDigits(const std::string &path) {
  FILESTATUS3 fs{};
  EXPECT_EQ(DosQueryPathInfo(path.c_str(), FIL_STANDARD, &fs, sizeof fs), NO_ERROR);
  DdmDate d{};
  EXPECT_EQ(FDateFTime_ConvertToDDMDate(fs.fdateLastWrite, fs.ftimeLastWrite, &d), NO_ERROR);
  return std::string(reinterpret_cast<const char *>(d.b) + DDM_HDR, kDdmDateDigits);
}

uint32_t numAttr(const std::string &path, uint16_t cp) {
  uint8_t cps[4];
  QelPut16(cps, 1);
  QelPut16(cps + 2, cp);
  uint8_t list[64] = {};
  EXPECT_EQ(GetAttributeByNameN(path.c_str(), cps, list, sizeof list, QELRUN_NEW_POOL), SEV_OK);
  return QelListCount(list) == 1 ? QelObjRead32(QelListFirst(list)) : 0xDEADu;
}

// ---- a whole open and close ------------------------------------------------------------

TEST_F(OpenRfTest, KeyedFileWithAlternatesOpensAsOneChainAndCloseWritesBack) {
  RfShape s;
  s.fileClass = CP_FILCLS_KEYED;
  s.alts = {"alt1", "alt2"};
  std::string path = MakeFile("cust", s);
  RfCensus before = Census();

  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(path, &h), SEV_OK);
  EXPECT_TRUE(LdmTakeReplies().empty());
  // The handle is the primary index's OFI; the open positions through the data file.
  OFI *base = h->pBaseLink;
  ASSERT_NE(base, h);
  EXPECT_EQ(std::string(base->pAFE->pFileName), path);
  EXPECT_EQ(std::string(h->pAFE->pFileName), path + ".pix");
  EXPECT_EQ(base->pAccessPath, base);
  ASSERT_EQ(base->pNextInOpen, h);
  ASSERT_NE(h->pNextInOpen, nullptr);
  EXPECT_EQ(std::string(h->pNextInOpen->pAFE->pFileName), Path("alt1"));
  ASSERT_NE(h->pNextInOpen->pNextInOpen, nullptr);
  EXPECT_EQ(h->pNextInOpen->pNextInOpen->pNextInOpen, nullptr);
  EXPECT_EQ(base->pAFE->flags & (AFE_BASEFILE_F | AFE_HAS_INDEXES), AFE_BASEFILE_F | AFE_HAS_INDEXES);
  EXPECT_EQ(h->pAFE->flags & AFE_HAS_BASEFILE, AFE_HAS_BASEFILE);
  EXPECT_EQ(base->pAFE->flags & AFE_NO_DESCKEY, AFE_NO_DESCKEY);
  ASSERT_NE(base->pAFE->pKeyDef, nullptr);
  EXPECT_EQ(QelObjLen(base->pAFE->pKeyDef), DDM_HDR + 16u);
  EXPECT_EQ(base->pAFE->eofNbr, 4u);
  EXPECT_NE(base->pKeyBuf, nullptr);
  for (OFI *p = h; p != nullptr; p = p->pNextInOpen) EXPECT_NE(p->pKeyCursor, nullptr);
  RfCensus during = Census();
  EXPECT_EQ(during.afes, before.afes + 4);
  EXPECT_EQ(during.ofis, before.ofis + 4);
  EXPECT_EQ(during.headers, before.headers + 3);
  EXPECT_EQ(during.fds, before.fds + 4);

  // As insertions would have left it: five more slots, and the end of file after them.
  {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    std::string slots(5 * (s.recLen + DDM_HDR), '\0');
    f.write(slots.data(), static_cast<std::streamsize>(slots.size()));
  }
  base->pAFE->eofNbr = 9;
  ASSERT_EQ(Close(h), SEV_OK);
  EXPECT_EQ(Census(), before);
  EXPECT_EQ(numAttr(path, CP_EOFNBR), 9u);
  EXPECT_EQ(numAttr(Path("alt2"), CP_EOFNBR), 9u);
  // Change date, access date and last-write time agree, on even seconds.
  for (const std::string &f : {path, path + ".pix", Path("alt1")}) {
    std::string chg = dateDigits(f, CP_FILCHGDT);
    EXPECT_EQ(chg, dateDigits(f, CP_LSTACCDT)) << f;
    EXPECT_EQ(chg, mtimeDigits(f)) << f;
    EXPECT_EQ((chg.back() - '0') % 2, 0) << f;
  }
  EXPECT_EQ(dateDigits(Path("alt1"), CP_BASCHGDT), dateDigits(path, CP_FILCHGDT));

  // The dates written back pass the next open's checks.
  ASSERT_EQ(Open(path, &h, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_READ), SEV_OK);
  EXPECT_TRUE(LdmTakeReplies().empty());
  EXPECT_EQ(Close(h), SEV_OK);
}

// ---- every failure answers and leaves nothing -----------------------------------------

struct FailRow {
  const char *what;
  std::string (*make)(OpenRfTest *t);   // the file to open
  uint16_t accMth;
  uint32_t accInt;
  uint16_t share;
  uint16_t reply;
  uint16_t sev;
};
void PrintTo(const FailRow &r, std::ostream *os) { *os << r.what; }

class OpenFailTest : public OpenRfTest, public ::testing::WithParamInterface<FailRow> {
 public:
  std::string Make(const std::string &n, const RfShape &s) { return MakeFile(n, s); }
  std::string P(const std::string &n) { return Path(n); }
  void Attr(const std::string &path, const Attrs &a) { WriteAttrs(path, a); }
};

std::string directFile(OpenRfTest *t) { return static_cast<OpenFailTest *>(t)->Make("f", RfShape{}); }
std::string seqFile(OpenRfTest *t) {
  RfShape s;
  s.fileClass = CP_FILCLS_SEQUENTIAL;
  return static_cast<OpenFailTest *>(t)->Make("f", s);
}
std::string keyedFile(OpenRfTest *t, bool dropPrimary, bool badBase) {
  auto *x = static_cast<OpenFailTest *>(t);
  RfShape s;
  s.fileClass = CP_FILCLS_KEYED;
  s.alts = {"alt1"};
  std::string p = x->Make("k", s);
  if (dropPrimary) std::filesystem::remove(p + ".pix");
  if (badBase) {
    uint8_t d[DDM_DATE_LEN] = {};
    QelObjSetHdr(d, DDM_DATE_LEN, CP_DDMDATE);
    std::memcpy(d + DDM_HDR, "19990101000000", kDdmDateDigits);
    Attrs a;
    a.raw(CP_BASCHGDT, d, sizeof d);
    x->Attr(x->P("alt1"), a);
    // Its own change date must stay right for the base date to be reached.
    EXPECT_EQ(SyncIndexFileDates(x->P("alt1").c_str(), DdmDate{}), SEV_OK);
    a = Attrs{};
    a.raw(CP_BASCHGDT, d, sizeof d);
    x->Attr(x->P("alt1"), a);
  }
  return p;
}

// Where the index header keeps its counts: keys and records a block
// holds, the fewest keys a block keeps, and the count of blocks in use.
constexpr uint32_t kHdrMaxKeys = 4, kHdrMaxRecs = 8, kHdrMinKeys = 52, kHdrInUse = 28;

// A keyed file whose primary index header has one field (of 2 or 4 bytes)
// moved by delta.
std::string keyedWithHeaderField(OpenRfTest *t, uint32_t off, int width, int delta) {
  std::string p = keyedFile(t, false, false);
  std::string hdr = LdmReadFile(p + ".pix");
  auto *b = reinterpret_cast<uint8_t *>(hdr.data());
  if (width == 4) QelPut32(b + off, static_cast<uint32_t>(static_cast<int>(QelGet32(b + off)) + delta));
  else QelPut16(b + off, static_cast<uint16_t>(QelGet16(b + off) + delta));
  LdmWriteFile(p + ".pix", hdr);
  return p;
}

// A direct file with one attribute written over.
std::string withAttr(OpenRfTest *t, const RfAttrs &a) {
  std::string p = directFile(t);
  static_cast<OpenFailTest *>(t)->Attr(p, a);
  return p;
}

const FailRow kFailRows[] = {
    {"share 4", directFile, CP_ACCMTH_1405, LDM_ACC_GET, 4, CP_RPY_1251, SEV_ERROR},
    {"share 0", directFile, CP_ACCMTH_1405, LDM_ACC_GET, 0, CP_RPY_1251, SEV_ERROR},
    {"unknown method", directFile, 0x1234, LDM_ACC_GET, 3, CP_RPY_1231, SEV_ERROR},
    {"keyed method on direct", directFile, CP_ACCMTH_1406, LDM_ACC_GET, 3, CP_RPY_1230, SEV_ERROR},
    {"0x1432 on sequential", seqFile, CP_ACCMTH_1432, LDM_ACC_GET, 3, CP_RPY_1230, SEV_ERROR},
    {"intent bits above 0x7F", directFile, CP_ACCMTH_1405, 0x80, 3, CP_RPY_F205, SEV_SEVERE},
    {"method not in ACCMTHLS",
     [](OpenRfTest *t) {
       RfShape s;
       s.accMths = {CP_ACCMTH_1407};
       return static_cast<OpenFailTest *>(t)->Make("f", s);
     },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_1230, SEV_ERROR},
    {"no intent", directFile, CP_ACCMTH_1405, LDM_ACC_WRITETHRU, 3, CP_RPY_1266, SEV_ERROR},
    {"not a record file",
     [](OpenRfTest *t) {
       std::string p = static_cast<OpenFailTest *>(t)->P("plain");
       LdmWriteFile(p, "hello");
       return p;
     },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_123B, SEV_ERROR},
    {"directory",
     [](OpenRfTest *t) {
       std::string p = static_cast<OpenFailTest *>(t)->P("dir");
       std::filesystem::create_directory(p);
       return p;
     },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_123B, SEV_ERROR},
    {"missing", [](OpenRfTest *t) { return static_cast<OpenFailTest *>(t)->P("nothing"); },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_120E, SEV_ERROR},
    {"missing directory", [](OpenRfTest *t) { return static_cast<OpenFailTest *>(t)->P("no/such"); },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_120E, SEV_ERROR},
    {"path too long",
     [](OpenRfTest *t) { return static_cast<OpenFailTest *>(t)->P(std::string(5000, 'x')); },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_1212, SEV_ERROR},
    {"primary index named",
     [](OpenRfTest *t) { return keyedFile(t, false, false) + ".pix"; }, CP_ACCMTH_1405, LDM_ACC_GET,
     3, CP_RPY_123C, SEV_ERROR},
    {"no FILCLS",
     [](OpenRfTest *t) {
       RfShape s;
       s.withFilCls = false;
       return static_cast<OpenFailTest *>(t)->Make("f", s);
     },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_125A, SEV_ERROR},
    {"no ACCMTHLS",
     [](OpenRfTest *t) {
       RfShape s;
       s.withAccMthLs = false;
       return static_cast<OpenFailTest *>(t)->Make("f", s);
     },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_125A, SEV_ERROR},
    {"invalid ACCMTHLS element",
     [](OpenRfTest *t) {
       RfShape s;
       s.accMths = {CP_ACCMTH_1405, 0x0042};
       return static_cast<OpenFailTest *>(t)->Make("f", s);
     },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_125A, SEV_ERROR},
    {"damaged FILCLS",
     [](OpenRfTest *t) {
       RfShape s;
       s.withFilCls = false;
       std::string p = static_cast<OpenFailTest *>(t)->Make("f", s);
       // Not a whole DDM object: ignored, as if absent.
       EXPECT_EQ(setxattr(p.c_str(), "user..DDM_FILCLS", "\x01\x02\x03", 3, 0), 0);
       return p;
     },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_125A, SEV_ERROR},
    {"intent not allowed",
     [](OpenRfTest *t) {
       RfShape s;
       s.del = false;
       return static_cast<OpenFailTest *>(t)->Make("f", s);
     },
     CP_ACCMTH_1405, LDM_ACC_GET | LDM_ACC_DEL, 3, CP_RPY_125C, SEV_ERROR},
    {"primary index missing", [](OpenRfTest *t) { return keyedFile(t, true, false); },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_120E, SEV_ERROR},
    {"index base date differs", [](OpenRfTest *t) { return keyedFile(t, false, true); },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_125A, SEV_SEVERE},
    // Damaged attributes and headers that size buffers or bound walks.
    {"record length 0", [](OpenRfTest *t) { return withAttr(t, RfAttrs().num(CP_RECLEN, 0)); },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_125A, SEV_ERROR},
    {"record length above 64000",
     [](OpenRfTest *t) { return withAttr(t, RfAttrs().num(CP_RECLEN, 64001)); }, CP_ACCMTH_1405,
     LDM_ACC_GET, 3, CP_RPY_125A, SEV_ERROR},
    {"EOFNBR beyond the slots",
     [](OpenRfTest *t) { return withAttr(t, RfAttrs().num(CP_EOFNBR, 3000000000u)); },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_125A, SEV_ERROR},
    {"index key length not the key definition's",
     [](OpenRfTest *t) {
       std::string p = keyedFile(t, false, false);
       uint8_t hdr[kIndexHdrSize];
       BuildIndexHdr(hdr, 7, 1);
       LdmWriteFile(p + ".pix", std::string(reinterpret_cast<char *>(hdr), sizeof hdr));
       return p;
     },
     CP_ACCMTH_1405, LDM_ACC_GET, 3, CP_RPY_1249, SEV_ERROR},
    // A block geometry other than the key length's would have the engine
    // read and write past a block holding the counts the header allows.
    {"index header claiming more records a block",
     [](OpenRfTest *t) { return keyedWithHeaderField(t, kHdrMaxRecs, 4, +1); }, CP_ACCMTH_1405,
     LDM_ACC_GET, 3, CP_RPY_1249, SEV_ERROR},
    {"index header claiming more keys a block",
     [](OpenRfTest *t) { return keyedWithHeaderField(t, kHdrMaxKeys, 4, +1000); }, CP_ACCMTH_1405,
     LDM_ACC_GET, 3, CP_RPY_1249, SEV_ERROR},
    {"index header keeping more keys a block than it holds",
     [](OpenRfTest *t) { return keyedWithHeaderField(t, kHdrMinKeys, 2, +500); }, CP_ACCMTH_1405,
     LDM_ACC_GET, 3, CP_RPY_1249, SEV_ERROR},
    // The count in use bounds every walk along a chain of blocks.
    {"index header counting more blocks in use than the file holds",
     [](OpenRfTest *t) { return keyedWithHeaderField(t, kHdrInUse, 4, +1); }, CP_ACCMTH_1405,
     LDM_ACC_GET, 3, CP_RPY_1249, SEV_ERROR},
};

TEST_P(OpenFailTest, AnswersAndLeavesNothingBehind) {
  const FailRow &r = GetParam();
  std::string path = r.make(this);
  QelRunClearReplies();
  RfCensus before = Census();
  LDMHANDLE h = reinterpret_cast<LDMHANDLE>(0x1);
  EXPECT_EQ(Open(path, &h, r.accMth, r.accInt, r.share), r.sev) << r.what;
  EXPECT_EQ(h, nullptr);
  std::vector<LdmReply> replies = LdmTakeReplies();
  bool found = false;
  for (const LdmReply &rp : replies) found = found || rp.cp == r.reply;
  EXPECT_TRUE(found) << r.what << ": first reply 0x" << std::hex
                     << (replies.empty() ? 0 : replies[0].cp);
  EXPECT_EQ(Census(), before) << r.what;
}

INSTANTIATE_TEST_SUITE_P(Rows, OpenFailTest, ::testing::ValuesIn(kFailRows),
                         [](const auto &info) {
                           std::string n = info.param.what;
                           for (char &ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST_F(OpenRfTest, RefusedIntentsCarryTheirCodePoints) {
  RfShape s;
  s.ins = s.del = false;
  std::string path = MakeFile("f", s);
  LDMHANDLE h = nullptr;
  EXPECT_EQ(Open(path, &h, CP_ACCMTH_1405, kAllIntents), SEV_ERROR);
  std::vector<LdmReply> r = LdmTakeReplies();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].cp, CP_RPY_125C);
  const LdmReplyParam *p = r[0].find(QELRUN_CP_ACCINTLS);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->data.size(), 10u);
  EXPECT_EQ(QelGet16(p->data.data()), 4);
  EXPECT_EQ(QelGet16(p->data.data() + 2), pLdmShared->cpAccList[1]);
  EXPECT_EQ(QelGet16(p->data.data() + 4), pLdmShared->cpAccList[3]);
  EXPECT_EQ(QelGet16(p->data.data() + 6), 0);
}

TEST_F(OpenRfTest, FileTheCallerMayNotOpenAnswersAReply) {
  std::string path = MakeFile("f", RfShape{});
  RfCensus before = Census();
  LDMHANDLE h = nullptr;
  // Without the right to read it (root reads everything: the refusal of the
  // system is then made by fault injection).
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    EXPECT_EQ(Open(path, &h), SEV_ERROR);
    chmod(path.c_str(), 0600);
  } else {
    ASSERT_EQ(PlatFaultSet("DosOpen", 1, ERROR_ACCESS_DENIED, 1), NO_ERROR);
    EXPECT_EQ(Open(path, &h), SEV_ERROR);
  }
  EXPECT_EQ(h, nullptr);
  std::vector<LdmReply> r = LdmTakeReplies();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().cp, CP_RPY_123B);
  EXPECT_EQ(Census(), before);
}

// Every allocation, open and information call of an open may fail: the open
// answers and leaves nothing behind, or succeeds and closes cleanly.
TEST_F(OpenRfTest, EveryFailingStepLeavesNothingBehindFault) {
  RfShape s;
  s.fileClass = CP_FILCLS_KEYED;
  s.alts = {"alt1", "alt2"};
  std::string path = MakeFile("cust", s);
  RfCensus before = Census();
  for (const char *svc : {"GetMemory", "DosOpen", "DosQueryFileInfo", "DosQueryPathInfo", "DosRead",
                          "DosFindFirst"}) {
    for (ULONG nth = 1; nth <= 40; ++nth) {
      ASSERT_EQ(PlatFaultSet(svc, nth, ERROR_NOT_ENOUGH_MEMORY, 1), NO_ERROR);
      LDMHANDLE h = nullptr;
      uint16_t sev = Open(path, &h);
      PlatFaultClearAll();
      if (sev >= SEV_ERROR) {
        EXPECT_EQ(h, nullptr) << svc << " " << nth;
      } else {
        ASSERT_NE(h, nullptr) << svc << " " << nth;
        EXPECT_EQ(Close(h), SEV_OK) << svc << " " << nth;
      }
      QelRunClearReplies();
      ASSERT_EQ(Census(), before) << svc << " " << nth;
    }
  }
}

// ---- opens sharing a file ---------------------------------------------------------------

TEST_F(OpenRfTest, TwoOpensInOneProcessShareOneAFEAndOneIndexHeader) {
  RfShape s;
  s.fileClass = CP_FILCLS_KEYED;
  std::string path = MakeFile("k", s);
  RfCensus before = Census();
  for (uint16_t share : {LDM_SHARE_ALL, LDM_SHARE_EXCLUSIVE}) {
    LDMHANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(Open(path, &a, CP_ACCMTH_1405, kAllIntents, share), SEV_OK);
    // The second open costs no attribute read: a failing read would show.
    ASSERT_EQ(PlatFaultSet("DosQueryPathInfo", 1, ERROR_ACCESS_DENIED, 0), NO_ERROR);
    ASSERT_EQ(PlatFaultSet("DosQueryFileInfo", 1, ERROR_ACCESS_DENIED, 0), NO_ERROR);
    ASSERT_EQ(Open(path, &b, CP_ACCMTH_1405, kAllIntents, share), SEV_OK) << share;
    PlatFaultClearAll();
    EXPECT_EQ(a->pAFE, b->pAFE);
    EXPECT_EQ(a->pBaseLink->pAFE, b->pBaseLink->pAFE);
    EXPECT_EQ(a->pAFE->openCount, 2);
    EXPECT_EQ(Census().headers, before.headers + 1);
    if (share == LDM_SHARE_EXCLUSIVE) {
      EXPECT_EQ(a->pBaseLink->hFile, b->pBaseLink->hFile);
    }
    // Closing one leaves the other working.
    ASSERT_EQ(Close(a), SEV_OK);
    EXPECT_EQ(b->pAFE->openCount, 1);
    uint8_t room[256];
    Ea2ListSetCb(room, sizeof room);
    EAOP2 eaop{nullptr, reinterpret_cast<PFEA2LIST>(room), 0};
    QueryFileInfoParms q{b, LDM_INFO_LEVEL, &eaop, sizeof eaop};
    EXPECT_EQ(LDMRouter(LDM_FC_QueryFileInfo, &q), 0u) << share;
    EXPECT_EQ(Close(b), SEV_OK);
    EXPECT_EQ(Census(), before);
  }
}

TEST_F(OpenRfTest, OpenThroughAlternateIndexAndCloseThroughAnyHandle) {
  RfShape s;
  s.fileClass = CP_FILCLS_KEYED;
  s.alts = {"alt1", "alt2"};
  std::string path = MakeFile("k", s);
  RfCensus before = Census();
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(Path("alt2"), &h, CP_ACCMTH_1405, LDM_ACC_GET), SEV_OK);
  EXPECT_EQ(std::string(h->pAFE->pFileName), Path("alt2"));
  EXPECT_EQ(h->pBaseLink->pAccessPath, h);
  EXPECT_EQ(std::string(h->pBaseLink->pAFE->pFileName), path);
  EXPECT_EQ(Census().afes, before.afes + 4);
  // Closing through the data file's OFI (not the handle given out) closes all.
  EXPECT_EQ(CloseFile(h->pBaseLink), 0u);
  std::erase(open_, h);
  EXPECT_EQ(Census(), before);
  // A handle that is no open (any more) is refused.
  EXPECT_EQ(CloseFile(h), SEV_ERROR);
  EXPECT_EQ(LdmTakeReplies().back().cp, CP_RPY_1257);
}

// ---- buffers, warnings, flags ----------------------------------------------------------------

TEST_F(OpenRfTest, InsertBufferOnlyForInsertOnlyOpensOfSequentialFiles) {
  RfShape s;
  s.fileClass = CP_FILCLS_SEQUENTIAL;
  std::string path = MakeFile("s", s);
  struct {
    uint32_t accInt;
    uint16_t share;
    bool buffered;
  } rows[] = {{LDM_ACC_INS, LDM_SHARE_EXCLUSIVE, true},
              {LDM_ACC_INS | LDM_ACC_FAILONERR, LDM_SHARE_READ, true},
              {LDM_ACC_INS, LDM_SHARE_ALL, false},
              {LDM_ACC_INS | LDM_ACC_GET, LDM_SHARE_EXCLUSIVE, false}};
  for (const auto &r : rows) {
    LDMHANDLE h = nullptr;
    ASSERT_EQ(Open(path, &h, CP_ACCMTH_1405, r.accInt, r.share), SEV_OK);
    EXPECT_EQ(h->bufferedInserts, r.buffered ? 1 : 0) << r.accInt << " " << r.share;
    EXPECT_EQ(h->bufferSize, r.buffered ? 524288u : s.recLen + DDM_HDR);
    EXPECT_EQ(h->firstBuffered, r.buffered ? 4u : 0u);
    EXPECT_EQ(h->shareMode & SHARE_LOCKING, r.share == LDM_SHARE_ALL ||
                                                    (r.share == LDM_SHARE_READ) ? SHARE_LOCKING : 0);
    EXPECT_EQ(Close(h), SEV_OK);
  }
}

TEST_F(OpenRfTest, BufferedRecordsAreWrittenAtClose) {
  RfShape s;
  s.fileClass = CP_FILCLS_SEQUENTIAL;
  s.del = false;   // bare slots
  std::string path = MakeFile("s", s);
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(path, &h, CP_ACCMTH_1405, LDM_ACC_INS, LDM_SHARE_EXCLUSIVE), SEV_OK);
  ASSERT_EQ(h->bufferedInserts, 1);
  // Two records buffered as the insertion would leave them.
  std::memset(h->pRecordBuf, 'Z', 2 * s.recLen);
  h->bufferedCount = 2 * s.recLen;
  h->pAFE->eofNbr += 2;
  h->pAFE->maxArNb += 2;
  // A failed write keeps the open.
  ASSERT_EQ(PlatFaultSet("DosWrite", 1, ERROR_DISK_FULL, 1), NO_ERROR);
  EXPECT_EQ(Close(h), SEV_ERROR);
  open_.push_back(h);
  EXPECT_EQ(h->pAFE->openCount, 1);
  EXPECT_EQ(Close(h), SEV_OK);
  EXPECT_EQ(LdmReadFile(path).size(), 5u * s.recLen);
  EXPECT_EQ(LdmReadFile(path).substr(3 * s.recLen), std::string(2 * s.recLen, 'Z'));
  EXPECT_EQ(numAttr(path, CP_EOFNBR), 6u);
  EXPECT_EQ(numAttr(path, CP_PHYEOF), 6u);
  EXPECT_EQ(numAttr(path, CP_FILSIZ), 5u);
}

TEST_F(OpenRfTest, ChangedOutsideTheServiceWarns) {
  std::string path = MakeFile("f", RfShape{});
  struct timespec ts[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  LDMHANDLE h = nullptr;
  EXPECT_EQ(Open(path, &h), SEV_WARNING);
  ASSERT_NE(h, nullptr);
  std::vector<LdmReply> r = LdmTakeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cp, CP_RPY_125A);
  EXPECT_EQ(Close(h), SEV_OK);
}

// A keyed file made here takes records by the commands as a created one
// does: inserted records enter its primary index, whose key values the
// replies carry.
TEST_F(OpenRfTest, MadeKeyedFileKeepsItsIndexLikeACreatedOne) {
  RfShape s;
  s.fileClass = CP_FILCLS_KEYED;
  s.records = 0;
  std::string path = MakeFile("k", s);
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(path, &h), SEV_OK);
  for (const char *key : {"\x00\x00\x00\x07", "\x00\x00\x00\x03"}) {
    std::string data(key, 4);
    data.resize(s.recLen, 'r');
    std::vector<uint8_t> rec(DDM_HDR + s.recLen), fb(64, 0);
    QelObjWrite(rec.data(), CP_RECORD, data.data(), s.recLen);
    InsRecEFParms p{h, LDM_AF_KEYVAL, rec.data(), 1, fb.data(), static_cast<uint32_t>(fb.size())};
    ASSERT_EQ(LDMRouter(LDM_FC_InsRecEF, &p), 0u) << LdmTakeReplies().size();
    ASSERT_EQ(QelObjCp(fb.data()), CP_KEYVAL);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(QelObjData(fb.data())), 4), data.substr(0, 4));
  }
  std::vector<uint8_t> buf(256, 0);
  GetRecParms first{h, LDM_AF_RECNBR | LDM_AF_NODATA, buf.data(), static_cast<uint32_t>(buf.size())};
  ASSERT_EQ(LDMRouter(LDM_FC_SetKeyFr, &first), 0u);
  ASSERT_EQ(QelObjCp(buf.data()), CP_RECNBR);
  EXPECT_EQ(QelObjRead32(buf.data()), 2u);
  EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "");
  EXPECT_EQ(Close(h), SEV_OK);
}

TEST_F(OpenRfTest, IndexOfVersion0100IsOpenedWithoutItsBaseDate) {
  RfShape s;
  s.fileClass = CP_FILCLS_KEYED;
  std::string path = MakeFile("k", s);
  uint8_t d[DDM_DATE_LEN] = {};
  QelObjSetHdr(d, DDM_DATE_LEN, CP_DDMDATE);
  std::memcpy(d + DDM_HDR, "19990101000000", kDdmDateDigits);
  Attrs a;
  a.raw(CP_BASCHGDT, d, sizeof d).name(CP_VERSION, kDdmVersionUnchecked);
  WriteAttrs(path + ".pix", a);
  LDMHANDLE h = nullptr;
  EXPECT_EQ(Open(path, &h), SEV_OK);
  EXPECT_EQ(Close(h), SEV_OK);
}

TEST_F(OpenRfTest, RelaxingFlags) {
  std::string path = MakeFile("f", [] {
    RfShape s;
    s.del = false;
    return s;
  }());
  RfCensus before = Census();
  LDMHANDLE h = nullptr;
  // Flag 1 grants what the file does not allow.
  EXPECT_EQ(OpenFile(path.c_str(), CP_ACCMTH_1405, kAllIntents, 3, nullptr, &h, OPEN_F_GRANT), SEV_OK);
  EXPECT_EQ(CloseFile(h), 0u);
  // Flags 2 and 4 refuse it with 0x123C.
  EXPECT_EQ(OpenFile(path.c_str(), CP_ACCMTH_1405, kAllIntents, 3, nullptr, &h, 2), SEV_ERROR);
  EXPECT_EQ(LdmTakeReplies().back().cp, CP_RPY_123C);
  // Flag 8: a missing file is a warning without a reply.
  EXPECT_EQ(OpenFile(Path("none").c_str(), CP_ACCMTH_1405, LDM_ACC_GET, 3, nullptr, &h,
                     OPEN_F_MAY_BE_MISSING),
            SEV_WARNING);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(LdmTakeReplies().empty());
  EXPECT_EQ(Census(), before);
}

TEST_F(OpenRfTest, EABufferReceivesTheInformationOrTheOpenIsUndone) {
  RfShape s;
  s.fileClass = CP_FILCLS_KEYED;
  std::string path = MakeFile("k", s);
  RfCensus before = Census();
  auto ask = [&](const char *name, LDMHANDLE *ph, std::vector<uint8_t> *pOut) {
    uint8_t gea[64];
    Ea2Builder b;
    Ea2BuildStart(&b, gea, sizeof gea);
    Gea2Append(&b, name, static_cast<BYTE>(std::strlen(name)));
    pOut->assign(512, 0);
    Ea2ListSetCb(pOut->data(), 512);
    EAOP2 eaop{reinterpret_cast<PGEA2LIST>(gea), reinterpret_cast<PFEA2LIST>(pOut->data()), 0};
    return Open(path, ph, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_ALL, &eaop);
  };
  LDMHANDLE h = nullptr;
  std::vector<uint8_t> out;
  ASSERT_EQ(ask(".DDM_TITLE", &h, &out), SEV_OK);
  ASSERT_NE(h, nullptr);
  // The title of the data file, reached through the keyed file's handle.
  const uint8_t *e = out.data() + Ea2First(out.data());
  EXPECT_EQ(std::string(Fea2Name(e)), ".DDM_TITLE");
  EXPECT_EQ(AttrObjName(Fea2Value(e), nullptr), std::string("a title"));
  EXPECT_EQ(Close(h), SEV_OK);
  // An internal name makes the query fail: the open is undone.
  EXPECT_EQ(ask(".DDM_FILCHGDT", &h, &out), SEV_ERROR);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(Census(), before);
}

TEST_F(OpenRfTest, DescendingKeyFieldClearsTheMark) {
  RfShape s;
  s.fileClass = CP_FILCLS_KEYED;
  std::string path = MakeFile("k", s);
  Attrs a;
  a.obj(KeyDef(4, CP_KEY_DESCENDING));
  WriteAttrs(path, a);
  ASSERT_EQ(FileSpec_DateTime_SyncToFS(path.c_str()), SEV_OK);
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(path, &h), SEV_OK);
  EXPECT_EQ(h->pBaseLink->pAFE->flags & AFE_NO_DESCKEY, 0);
  EXPECT_EQ(Close(h), SEV_OK);
}

TEST_F(OpenRfTest, ManyOpenCloseCyclesLeakNothing) {
  RfShape s;
  s.fileClass = CP_FILCLS_KEYED;
  s.alts = {"alt1", "alt2"};
  std::string path = MakeFile("k", s);
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(path, &h), SEV_OK);
  ASSERT_EQ(Close(h), SEV_OK);
  RfCensus before = Census();
  // First opens (the attributes read each time), then opens of a file that
  // another open holds (the AFE and index headers shared).  ldmbench open
  // runs 100,000 of the second kind with the same check.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(Open(path, &h, CP_ACCMTH_1405, i % 100 == 0 ? kAllIntents : uint32_t{LDM_ACC_GET}), SEV_OK);
    ASSERT_EQ(Close(h), SEV_OK);
  }
  EXPECT_EQ(Census(), before);
  LDMHANDLE holder = nullptr;
  ASSERT_EQ(Open(path, &holder), SEV_OK);
  RfCensus held = Census();
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(Open(path, &h, CP_ACCMTH_1405, LDM_ACC_GET), SEV_OK);
    ASSERT_EQ(Close(h), SEV_OK);
  }
  EXPECT_EQ(Census(), held);
  ASSERT_EQ(Close(holder), SEV_OK);
  EXPECT_EQ(Census(), before);
}

// ---- more than one process -------------------------------------------------------------------------

// Starts a helper that opens the file and holds it; its pid once it has
// answered, with the open's severity.
// With cwd, the helper works in that directory.
int holdInHelper(const std::string &dir, const std::string &path, uint16_t share, uint32_t accInt,
                 const std::string &tag, int *pSev, const std::string &cwd = "") {
  std::string ready = dir + "/ready." + tag, release = dir + "/release." + tag;
  std::vector<std::string> argv{LdmHelperPath("helper_open"), "hold", path, std::to_string(share),
                                std::to_string(accInt), ready, release};
  if (!cwd.empty()) argv.push_back(cwd);
  int pid = LdmSpawn(argv);
  for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  *pSev = std::stoi(LdmReadFile(ready));
  return pid;
}

TEST_F(OpenRfTest, SharingModesDecideTheSecondOpenMultiProcess) {
  std::string path = MakeFile("f", RfShape{});
  struct {
    uint16_t share1;
    uint32_t acc1;
    uint16_t share2;
    uint32_t acc2;
    bool ok;
  } rows[] = {
      {LDM_SHARE_EXCLUSIVE, LDM_ACC_GET, LDM_SHARE_ALL, LDM_ACC_GET, false},
      {LDM_SHARE_READ, LDM_ACC_GET, LDM_SHARE_READ, LDM_ACC_GET, true},
      {LDM_SHARE_READ, LDM_ACC_GET, LDM_SHARE_ALL, kAllIntents, false},
      {LDM_SHARE_ALL, kAllIntents, LDM_SHARE_READ, LDM_ACC_GET, false},
      {LDM_SHARE_ALL, kAllIntents, LDM_SHARE_ALL, kAllIntents, true},
  };
  int i = 0;
  for (const auto &r : rows) {
    std::string tag = std::to_string(i++);
    int sev = -1;
    int pid = holdInHelper(Dir(), path, r.share1, r.acc1, tag, &sev);
    ASSERT_EQ(sev, 0);
    LDMHANDLE h = nullptr;
    uint16_t got = Open(path, &h, CP_ACCMTH_1405, r.acc2, r.share2);
    if (r.ok) {
      EXPECT_EQ(got, SEV_OK) << tag;
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->pAFE->openCount, 2) << "one AFE for both processes";
      EXPECT_EQ(Close(h), SEV_OK);
    } else {
      EXPECT_EQ(got, SEV_ERROR) << tag;
      EXPECT_EQ(LdmTakeReplies().back().cp, CP_RPY_120D) << tag;
    }
    LdmWriteFile(Dir() + "/release." + tag, "1");
    EXPECT_EQ(LdmWait(pid), 0);
  }
  EXPECT_EQ(FindAFE(path), nullptr);
}

TEST_F(OpenRfTest, OpensOfAKilledProcessAreGivenBackMultiProcess) {
  RfShape s;
  s.fileClass = CP_FILCLS_KEYED;
  s.alts = {"alt1"};
  std::string path = MakeFile("k", s);
  RfCensus before = Census();
  int sev = -1;
  int pid = holdInHelper(Dir(), path, LDM_SHARE_EXCLUSIVE, kAllIntents, "k", &sev);
  ASSERT_EQ(sev, 0);
  ASSERT_NE(FindAFE(path), nullptr);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(LdmWait(pid), 128 + SIGKILL);

  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(path, &h, CP_ACCMTH_1405, kAllIntents, LDM_SHARE_EXCLUSIVE), SEV_OK);
  EXPECT_EQ(h->pAFE->openCount, 1);
  EXPECT_EQ(h->pBaseLink->pAFE->openCount, 1);
  EXPECT_EQ(Close(h), SEV_OK);
  EXPECT_EQ(Census(), before);
  // The given-back open wrote its kept attributes: the family opens cleanly.
  ASSERT_EQ(Open(path, &h), SEV_OK);
  EXPECT_TRUE(LdmTakeReplies().empty());
}

// ---- file names ------------------------------------------------------------------------------

// Works in another directory for the life of the object.
struct InDirectory {
  std::filesystem::path was = std::filesystem::current_path();
  explicit InDirectory(const std::string &dir) { std::filesystem::current_path(dir); }
  ~InDirectory() { std::filesystem::current_path(was); }
};

uint32_t insertOne(LDMHANDLE h, const std::string &data) {
  std::string rec(DDM_HDR + data.size(), '\0');
  QelObjWrite(rec.data(), CP_RECORD, data.data(), static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> fb(64, 0);
  InsRecEFParms p{h, LDM_AF_RECNBR, rec.data(), 1, fb.data(), static_cast<uint32_t>(fb.size())};
  EXPECT_EQ(LDMRouter(LDM_FC_InsRecEF, &p), 0u);
  return QelObjCp(fb.data()) == CP_RECNBR ? QelObjRead32(fb.data()) : 0;
}

// Every spelling of one file (relative, "./", "..", repeated slashes) is one
// open file: one AFE, one end of file for the records each open adds, and
// the same-process sharing of an exclusive open.
TEST_F(OpenRfTest, OneFileUnderEverySpellingIsOneOpenFile) {
  std::string path = MakeFile("f", RfShape{});
  std::filesystem::create_directory(Path("sub"));
  InDirectory in(Dir());
  LDMHANDLE h1 = nullptr;
  ASSERT_EQ(Open(path, &h1), SEV_OK);
  AFE *a = h1->pBaseLink->pAFE;
  EXPECT_EQ(std::string(a->pFileName), path);
  for (const std::string &name :
       {std::string("f"), std::string("./f"), std::string("sub/../f"), Dir() + "//f", Dir() + "/./f",
        Dir() + "/sub/../f", std::string("sub/./..//f")}) {
    SCOPED_TRACE(name);
    LDMHANDLE h2 = nullptr;
    ASSERT_EQ(Open(name, &h2), SEV_OK);
    EXPECT_EQ(h2->pBaseLink->pAFE, a);
    EXPECT_EQ(a->openCount, 2);
    // Both opens add at the one end of file: neither record is lost.
    uint32_t n1 = insertOne(h1, std::string(20, '1')), n2 = insertOne(h2, std::string(20, '2'));
    EXPECT_EQ(n2, n1 + 1);
    EXPECT_EQ(Close(h2), SEV_OK);
  }
  EXPECT_EQ(Close(h1), SEV_OK);
  EXPECT_EQ(FindAFE(path), nullptr);

  // An exclusive open and a second one in this process under another
  // spelling: the second uses the first one's descriptor, as under the same.
  ASSERT_EQ(Open(path, &h1, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_EXCLUSIVE), SEV_OK);
  LDMHANDLE h2 = nullptr;
  ASSERT_EQ(Open("./f", &h2, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_EXCLUSIVE), SEV_OK);
  EXPECT_EQ(h2->pBaseLink->pAFE, h1->pBaseLink->pAFE);
  EXPECT_EQ(h1->pBaseLink->pAFE->openCount, 2);
  EXPECT_EQ(Close(h2), SEV_OK);
  EXPECT_EQ(Close(h1), SEV_OK);

  // Replies name the file as the caller wrote it.
  EXPECT_EQ(Open("./sub/../nothing", &h1), SEV_ERROR);
  std::vector<LdmReply> r = LdmTakeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cp, CP_RPY_120E);
  const LdmReplyParam *pName = r[0].find(CP_FILNAM);
  ASSERT_NE(pName, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char *>(pName->data.data()), "./sub/../nothing");
}

// One relative name from two working directories names two files: a
// process in d2 opening "f" gets d2/f's own entry, and may delete it,
// while another process holds d1/f open exclusively under the same name.
TEST_F(OpenRfTest, OneRelativeNameInTwoDirectoriesIsTwoFilesMultiProcess) {
  std::filesystem::create_directory(Path("d1"));
  std::filesystem::create_directory(Path("d2"));
  RfShape s1, s2;
  s2.recLen = 30;
  s2.records = 5;
  std::string f1 = MakeFile("d1/f", s1), f2 = MakeFile("d2/f", s2);
  int sev = -1;
  int pid = holdInHelper(Dir(), "f", LDM_SHARE_EXCLUSIVE, kAllIntents, "d1", &sev, Path("d1"));
  ASSERT_EQ(sev, 0);
  {
    InDirectory in(Path("d2"));
    LDMHANDLE h = nullptr;
    ASSERT_EQ(Open("f", &h, CP_ACCMTH_1405, kAllIntents, LDM_SHARE_EXCLUSIVE), SEV_OK);
    EXPECT_EQ(std::string(h->pAFE->pFileName), f2);
    EXPECT_EQ(h->pAFE->openCount, 1);
    EXPECT_EQ(h->pAFE->recLen, 30u);
    EXPECT_EQ(h->pAFE->eofNbr, 6u);
    EXPECT_EQ(Close(h), SEV_OK);
    // The file the helper holds, under a name that leads to it, is in use.
    DelFilParms del{"../d1/f", 0};
    EXPECT_EQ(LDMRouter(LDM_FC_DelFil, &del), uint32_t{SEV_ERROR});
    EXPECT_EQ(LdmTakeReplies().back().cp, CP_RPY_120D);
    del.FileName = "f";
    EXPECT_EQ(LDMRouter(LDM_FC_DelFil, &del), uint32_t{SEV_OK});
  }
  EXPECT_FALSE(std::filesystem::exists(f2));
  EXPECT_TRUE(std::filesystem::exists(f1));
  LdmWriteFile(Dir() + "/release.d1", "1");
  EXPECT_EQ(LdmWait(pid), 0);
  EXPECT_EQ(FindAFE(f1), nullptr);
}

}  // namespace
