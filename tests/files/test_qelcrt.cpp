// Creating record files: files of each class and record-length class, with
// and without default records, created and then opened and walked both
// ways (keyed files held against the index checkers); every bad parameter
// refused with nothing left behind; an existing file left byte for byte as
// it was; the attributes and slots of new files; index file names; and a
// failure of any step along the way leaving nothing behind.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "attributes/attributes.h"
#include "common/ldmreplies.h"
#include "common/ldmstarted.h"
#include "files/trace_capture.h"
#include "entry/workers.h"
#include "files/files.h"
#include "index/index_check.h"
#include "platform/os2.h"
#include "platform/os2ea.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelldm.h"

namespace {

constexpr uint32_t kCaps = LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP;

// A key definition: fields of (offset, length), ascending.
std::vector<uint8_t> KeyDef(std::vector<std::pair<uint32_t, uint16_t>> fields) {
  std::vector<uint8_t> kd(DDM_HDR + 16 * fields.size());
  QelObjSetHdr(kd.data(), static_cast<uint32_t>(kd.size()), CP_KEYDEF);
  for (size_t i = 0; i < fields.size(); ++i) {
    uint8_t *e = kd.data() + DDM_HDR + 16 * i;
    QelPut32(e, 16);
    QelPut16(e + 4, CP_KEYFLD);
    QelPut16(e + 6, CP_KEY_ASCENDING);
    QelPut16(e + 8, CP_KEY_FIELDTYPE);
    QelPut16(e + 10, fields[i].second);
    QelPut32(e + 12, fields[i].first);
  }
  return kd;
}

std::vector<uint8_t> DftRec(const std::string &pattern, uint16_t cp = CP_DFTREC) {
  std::vector<uint8_t> o(DDM_HDR + pattern.size());
  QelObjWrite(o.data(), cp, pattern.data(), static_cast<uint32_t>(pattern.size()));
  return o;
}

// An EA buffer of one caller attribute (a DDM object of code point cp with
// cbData data bytes).
struct ExtraAttr {
  std::vector<uint8_t> list = std::vector<uint8_t>(512);
  EAOP2 eaop{};
  ExtraAttr(uint16_t cp, uint32_t cbData) {
    Ea2Builder b;
    Ea2BuildStart(&b, list.data(), static_cast<ULONG>(list.size()));
    std::vector<uint8_t> obj(DDM_HDR + cbData, 'T');
    QelObjSetHdr(obj.data(), static_cast<uint32_t>(obj.size()), cp);
    EXPECT_NE(Fea2Append(&b, 0, ".DDM_TITLE", 10, obj.data(), static_cast<USHORT>(obj.size())), 0u);
    eaop.fpFEA2List = reinterpret_cast<PFEA2LIST>(list.data());
  }
};

class CreateTest : public LdmStartedTest {
 protected:
  void TearDown() override {
    for (LDMHANDLE h : opens_) (void)CloseFile(h);
    LdmStartedTest::TearDown();
  }

  // A create block: no limit, fail if the file exists, no default records.
  CreateRecFileParms Parms(const std::string &name, uint16_t cls, uint32_t recLen = 20,
                           uint16_t lenCl = CP_RECLENCL_FIXED) {
    path_ = Path(name);
    CreateRecFileParms p{};
    p.FileName = path_.c_str();
    p.CreateFlags = kCaps | LDM_CRT_DELCP;
    p.RecLen = recLen;
    p.RecLenCls = lenCl;
    p.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
    p.DupFilOpt = CP_DUPFILOPT_FAIL;
    p.DftRecOpt = LDM_DFTRECOPT_NONE;
    p.FileClass = cls;
    if (cls == CP_FILCLS_KEYED) {
      keyDef_ = KeyDef({{0, 4}});
      p.pKeyDefBuf = keyDef_.data();
      p.CreateFlags |= LDM_CRT_DUPKEYS;
    }
    return p;
  }
  static uint32_t Create(CreateRecFileParms &p) { return LDMRouter(LDM_FC_CreateRecFile, &p); }

  // The reply code points and severities logged since the last call.
  static std::string Replies() {
    std::string out;
    for (const LdmReply &r : LdmTakeReplies()) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%04X/%u", out.empty() ? "" : " ", r.cp, r.num(0x1149));
      out += b;
    }
    return out;
  }

  // Every entry of the test directory (hidden EA stores included), sorted.
  std::set<std::string> Entries() const {
    std::set<std::string> s;
    for (const auto &e : std::filesystem::directory_iterator(Dir())) s.insert(e.path().filename());
    return s;
  }

  // One attribute of a file, or an empty vector.
  static std::vector<uint8_t> Attr(const std::string &path, uint16_t cp) {
    uint8_t req[4];
    QelPut16(req, 1);
    QelPut16(req + 2, cp);
    std::vector<uint8_t> list(70000);
    if (GetAttributeByName(path.c_str(), req, list.data(), QELRUN_NEW_POOL) != SEV_OK ||
        QelListCount(list.data()) == 0)
      return {};
    const uint8_t *o = QelListFirst(list.data());
    return std::vector<uint8_t>(o, o + QelObjLen(o));
  }
  static uint32_t AttrNum(const std::string &path, uint16_t cp) {
    std::vector<uint8_t> a = Attr(path, cp);
    return a.size() >= DDM_HDR + 4 ? QelObjRead32(a.data()) : 0xDEADBEEFu;
  }
  static std::string AttrName(const std::string &path, uint16_t cp) {
    std::vector<uint8_t> a = Attr(path, cp);
    const char *n = a.empty() ? nullptr : AttrObjName(a.data(), nullptr);
    return n != nullptr ? n : "<none>";
  }
  // All DDM attributes of a file as one byte string, dates included.
  static std::string AllAttrs(const std::string &path) {
    std::string s;
    for (uint32_t i = 0; i < DDM_ATTR_COUNT; ++i) {
      std::vector<uint8_t> a = Attr(path, DdmAttrTable[i].cp);
      s += std::string(a.begin(), a.end()) + "|";
    }
    return s;
  }

  LDMHANDLE Open(const std::string &path) {
    LDMHANDLE h = nullptr;
    OpenRFParms op{path.c_str(), &h, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_ALL, nullptr};
    EXPECT_EQ(LDMRouter(LDM_FC_OpenRF, &op), 0u) << Replies();
    if (h != nullptr) opens_.push_back(h);
    return h;
  }
  void Close(LDMHANDLE h) {
    CloseRFParms cp{h};
    EXPECT_EQ(LDMRouter(LDM_FC_CloseRF, &cp), 0u);
    std::erase(opens_, h);
  }

  // The records a walk meets, one call per record, forward or backward, as
  // their objects' bytes; the walk ends with the end or start of file.
  static std::vector<std::string> Walk(LDMHANDLE h, uint32_t flags, bool backward) {
    std::vector<std::string> out;
    for (int guard = 0; guard < 100; ++guard) {
      std::vector<uint8_t> buf(70000);
      uint32_t rtn = 0;
      SetNxtParms p{h, flags, buf.data(), static_cast<uint32_t>(buf.size()), 1, &rtn};
      uint32_t sev = LDMRouter(backward ? LDM_FC_SetPrv : LDM_FC_SetNxt, &p);
      if (sev != 0) {
        EXPECT_EQ(sev, 4u);
        EXPECT_EQ(Replies(), "120B/4");
        break;
      }
      EXPECT_EQ(rtn, 1u);
      out.emplace_back(reinterpret_cast<char *>(buf.data()), QelObjLen(buf.data()));
    }
    return out;
  }

  std::string path_;
  std::vector<uint8_t> keyDef_;
  std::vector<LDMHANDLE> opens_;
};

// The object a default record reads as.
std::string RecordObj(const std::string &data) {
  std::string o(DDM_HDR + data.size(), '\0');
  QelObjWrite(o.data(), CP_RECORD, data.data(), static_cast<uint32_t>(data.size()));
  return o;
}
std::string InactiveObj(uint32_t nbr) {
  std::string o(10, '\0');
  QelObjWrite32(o.data(), CP_RECINA, nbr);
  return o;
}

// Files of every class, fixed and variable length, with and without default
// records: opened, walked forward and backward, and (keyed) their index
// checked against their records.
TEST_F(CreateTest, CreatedFilesOpenAndWalkBothWays) {
  const std::vector<uint8_t> pattern = DftRec("xyz");
  struct Case {
    const char *name;
    uint16_t cls, lenCl, dft;
    uint32_t n, flags;   // flags: extra CreateFlags / ~DELCP when 0x8000
    uint32_t walkFlags;
    std::string record;  // the object every default record reads as
  } cases[] = {
      {"seq_bare", CP_FILCLS_SEQUENTIAL, CP_RECLENCL_FIXED, CP_DFTRECOPT_FILL, 5, 0x8000, 0,
       RecordObj(std::string(20, '!'))},
      {"seq_var", CP_FILCLS_SEQUENTIAL, CP_RECLENCL_VARIABLE, CP_DFTRECOPT_BUF, 4, 0, 0,
       RecordObj("xyzxyzxyzxyzxyzxyzxy")},
      {"seq_ina", CP_FILCLS_SEQUENTIAL, CP_RECLENCL_FIXED, CP_DFTRECOPT_INACTIVE, 3, 0,
       LDM_AF_INCINA, InactiveObj(20)},
      {"seq_none", CP_FILCLS_SEQUENTIAL, CP_RECLENCL_VARIABLE, LDM_DFTRECOPT_NONE, 0, 0, 0, ""},
      {"dir_fix", CP_FILCLS_DIRECT, CP_RECLENCL_FIXED, CP_DFTRECOPT_FILL, 3, 0, 0,
       RecordObj(std::string(20, '!'))},
      {"dir_var", CP_FILCLS_DIRECT, CP_RECLENCL_VARIABLE, CP_DFTRECOPT_BUF, 2, 0, 0,
       RecordObj("xyzxyzxyzxyzxyzxyzxy")},
      {"dir_none", CP_FILCLS_DIRECT, CP_RECLENCL_FIXED, LDM_DFTRECOPT_NONE, 0, 0, 0, ""},
      {"key_fix", CP_FILCLS_KEYED, CP_RECLENCL_FIXED, CP_DFTRECOPT_FILL, 4, 0, 0,
       RecordObj(std::string(20, '!'))},
      {"key_var", CP_FILCLS_KEYED, CP_RECLENCL_VARIABLE, CP_DFTRECOPT_BUF, 3, 0, 0,
       RecordObj("xyzxyzxyzxyzxyzxyzxy")},
      {"key_ina", CP_FILCLS_KEYED, CP_RECLENCL_FIXED, CP_DFTRECOPT_INACTIVE, 3, 0, LDM_AF_INCINA,
       InactiveObj(20)},
      {"key_none", CP_FILCLS_KEYED, CP_RECLENCL_FIXED, LDM_DFTRECOPT_NONE, 0, 0, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CreateRecFileParms p = Parms(c.name, c.cls, 20, c.lenCl);
    if ((c.flags & 0x8000) != 0) p.CreateFlags &= ~uint32_t{LDM_CRT_DELCP};
    p.DftRecOpt = c.dft;
    p.RecCnt = c.n;
    p.InitFileSiz = 2;
    p.pDftRecBuf = pattern.data();
    ASSERT_EQ(Create(p), 0u) << Replies();
    LDMHANDLE h = Open(path_);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> expect(c.n, c.record);
    EXPECT_EQ(Walk(h, c.walkFlags, false), expect);
    EXPECT_EQ(Walk(h, c.walkFlags, true), expect);
    if (c.n != 0 && c.walkFlags == 0) {
      // All at once: identical records come back as one counted group.
      std::vector<uint8_t> buf(4096);
      uint32_t rtn = 0;
      SetNxtParms np{h, 0, buf.data(), 4096, 1000, &rtn};
      EXPECT_EQ(LDMRouter(LDM_FC_SetNxt, &np), 4u);
      EXPECT_EQ(rtn, c.n);
      ASSERT_EQ(QelObjCp(buf.data()), CP_RECAL);
      EXPECT_EQ(QelObjRead32(buf.data() + DDM_HDR), c.n);
      EXPECT_EQ(Replies(), "120B/4");
    }
    if (c.cls == CP_FILCLS_KEYED) {
      std::vector<uint32_t> inactive;
      EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink, &inactive), "");
      std::vector<uint32_t> expectInactive;
      if (c.dft == CP_DFTRECOPT_INACTIVE)
        for (uint32_t n = 1; n <= c.n; ++n) expectInactive.push_back(n);
      EXPECT_EQ(inactive, expectInactive);
    }
    Close(h);
  }
}

// Every bad parameter answers its reply and severity and leaves nothing.
TEST_F(CreateTest, BadParametersAnswerTheirReplyAndLeaveNothing) {
  const std::vector<uint8_t> outside = KeyDef({{8, 4}}), tooLong = KeyDef({{0, 200}, {200, 56}}),
                             empty = KeyDef({{0, 0}}), wrongCp = DftRec("ab", 0x1111),
                             shortPat = DftRec("");
  ExtraAttr title256(CP_TITLE, 256), unknown(0x1234, 4);
  const std::string missing = Path("nodir/f.rec");
  struct Case {
    const char *name;
    void (*edit)(CreateRecFileParms &, const void *);
    const void *arg;
    uint32_t sev;
    const char *replies;
  } cases[] = {
      {"reclen0", [](CreateRecFileParms &p, const void *) { p.RecLen = 0; }, nullptr, 8,
       "1252/8 123D/8"},   // the key field lies outside a record of length 0 too
      {"reclen64001", [](CreateRecFileParms &p, const void *) { p.RecLen = 64001; }, nullptr, 8, "1252/8"},
      {"lenclass", [](CreateRecFileParms &p, const void *) { p.RecLenCls = 0x1430; }, nullptr, 8, "1252/8"},
      {"class", [](CreateRecFileParms &p, const void *) { p.FileClass = 0x1423; }, nullptr, 16,
       "F205/16 1252/8"},   // the duplicate-keys bit belongs to keyed files only
      {"keyoutside", [](CreateRecFileParms &p, const void *a) { p.RecLen = 10; p.pKeyDefBuf = a; },
       outside.data(), 8, "123D/8"},
      {"key256", [](CreateRecFileParms &p, const void *a) { p.RecLen = 300; p.pKeyDefBuf = a; },
       tooLong.data(), 8, "123D/8"},
      {"keylen0", [](CreateRecFileParms &p, const void *a) { p.pKeyDefBuf = a; }, empty.data(), 8,
       "123D/8"},
      {"nokeydef", [](CreateRecFileParms &p, const void *) { p.pKeyDefBuf = nullptr; }, nullptr, 16,
       "F212/16"},
      {"dftopt", [](CreateRecFileParms &p, const void *) { p.DftRecOpt = 0x1234; }, nullptr, 8,
       "1252/8"},
      {"nodups", [](CreateRecFileParms &p, const void *) {
         p.CreateFlags &= ~uint32_t{LDM_CRT_DUPKEYS};
         p.DftRecOpt = CP_DFTRECOPT_FILL;
       }, nullptr, 8, "124C/8"},
      {"dftcp", [](CreateRecFileParms &p, const void *a) { p.DftRecOpt = CP_DFTRECOPT_BUF; p.pDftRecBuf = a; },
       wrongCp.data(), 8, "1252/8"},
      {"dftlen", [](CreateRecFileParms &p, const void *a) { p.DftRecOpt = CP_DFTRECOPT_BUF; p.pDftRecBuf = a; },
       shortPat.data(), 16, "F211/16"},
      {"nodftbuf", [](CreateRecFileParms &p, const void *) { p.DftRecOpt = CP_DFTRECOPT_BUF; }, nullptr,
       16, "F212/16"},
      {"flags", [](CreateRecFileParms &p, const void *) { p.CreateFlags |= 0x400; }, nullptr, 16, "F205/16"},
      {"dupfilopt", [](CreateRecFileParms &p, const void *) { p.DupFilOpt = 0x145B; }, nullptr, 8, "1252/8"},
      {"dupfil145c", [](CreateRecFileParms &p, const void *) { p.DupFilOpt = 0x145C; }, nullptr, 8, "1251/8"},
      {"maxsize", [](CreateRecFileParms &p, const void *) { p.MaxFileSiz = 2; p.RecCnt = 3; }, nullptr, 8,
       "1252/8"},
      {"maxsize2g", [](CreateRecFileParms &p, const void *) { p.MaxFileSiz = 2; p.RecCnt = 0x80000000u; },
       nullptr, 8, "1252/8"},
      {"title256", [](CreateRecFileParms &p, const void *a) { p.pEA2Buf = const_cast<EAOP2 *>(static_cast<const EAOP2 *>(a)); },
       &title256.eaop, 8, "1252/8"},
      {"unknownea", [](CreateRecFileParms &p, const void *a) { p.pEA2Buf = const_cast<EAOP2 *>(static_cast<const EAOP2 *>(a)); },
       &unknown.eaop, 8, "1251/8"},
      {"noname", [](CreateRecFileParms &p, const void *) { p.FileName = nullptr; }, nullptr, 16, "F212/16"},
      {"several", [](CreateRecFileParms &p, const void *) { p.RecLen = 0; p.DupFilOpt = 0x145B; },
       nullptr, 8, "1252/8 123D/8 1252/8"},
      {"nodir", [](CreateRecFileParms &p, const void *a) { p.FileName = static_cast<const char *>(a); },
       missing.c_str(), 8, nullptr},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    CreateRecFileParms p = Parms("bad.rec", CP_FILCLS_KEYED);
    c.edit(p, c.arg);
    EXPECT_EQ(Create(p), c.sev);
    std::string r = Replies();
    if (c.replies != nullptr) {
      EXPECT_EQ(r, c.replies);
    }
    EXPECT_EQ(Entries(), std::set<std::string>{});
  }
}

// The file system refusing access (injected, so that it also holds for the
// superuser): the reply, and nothing made.
TEST_F(CreateTest, AccessDeniedLeavesNothingFault) {
  CreateRecFileParms p = Parms("f.rec", CP_FILCLS_KEYED);
  ASSERT_EQ(PlatFaultSet("DosOpen", 1, ERROR_ACCESS_DENIED, 1), 0u);
  EXPECT_EQ(Create(p), 8u);
  EXPECT_NE(Replies(), "");
  EXPECT_EQ(Entries(), std::set<std::string>{});
}

// A directory the caller may not write into.
TEST_F(CreateTest, NoPermissionLeavesNothing) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  CreateRecFileParms p = Parms("f.rec", CP_FILCLS_KEYED);
  std::string dir = Path("ro");
  ASSERT_EQ(mkdir(dir.c_str(), 0500), 0);
  std::string inside = dir + "/f.rec";
  p.FileName = inside.c_str();
  EXPECT_EQ(Create(p), 8u);
  EXPECT_NE(Replies(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  chmod(dir.c_str(), 0700);
}

// An existing file: refused with the fail option, kept as it is (bytes,
// attributes, its index file, the directory) with the keep option, even
// when the new file would be of another kind.
TEST_F(CreateTest, ExistingFileIsLeftByteForByte) {
  CreateRecFileParms p = Parms("keep.rec", CP_FILCLS_KEYED);
  p.DftRecOpt = CP_DFTRECOPT_FILL;
  p.RecCnt = 3;
  ASSERT_EQ(Create(p), 0u);
  const std::set<std::string> entries = Entries();
  const std::string bytes = LdmReadFile(path_), attrs = AllAttrs(path_);
  const std::string index = Path(AttrName(path_, CP_PRMINDEX));
  const std::string indexBytes = LdmReadFile(index), indexAttrs = AllAttrs(index);
  EXPECT_EQ(Create(p), 8u);
  EXPECT_EQ(Replies(), "1207/8");
  CreateRecFileParms other = Parms("keep.rec", CP_FILCLS_SEQUENTIAL, 99);
  other.DupFilOpt = CP_DUPFILOPT_KEEP;
  other.DftRecOpt = CP_DFTRECOPT_FILL;
  other.RecCnt = 7;
  EXPECT_EQ(Create(other), 4u);
  p.DupFilOpt = CP_DUPFILOPT_KEEP;
  p.FileName = path_.c_str();   // Parms made the path anew
  EXPECT_EQ(Create(p), 4u);
  EXPECT_EQ(Replies(), "123A/4 123A/4");
  EXPECT_EQ(Entries(), entries);
  EXPECT_EQ(LdmReadFile(path_), bytes);
  EXPECT_EQ(AllAttrs(path_), attrs);
  EXPECT_EQ(LdmReadFile(index), indexBytes);
  EXPECT_EQ(AllAttrs(index), indexAttrs);
}

// The slots, size and extent attributes of new files.
TEST_F(CreateTest, NewFilesHoldTheirSlotsAndAttributes) {
  // Bare slots are not pre-sized.
  CreateRecFileParms a = Parms("bare", CP_FILCLS_SEQUENTIAL, 20);
  a.CreateFlags = kCaps;
  a.InitFileSiz = 100;
  ASSERT_EQ(Create(a), 0u);
  EXPECT_EQ(LdmReadFile(Path("bare")).size(), 0u);
  EXPECT_EQ(AttrNum(Path("bare"), CP_FILSIZ), 100u);
  EXPECT_EQ(AttrNum(Path("bare"), CP_EOFNBR), 1u);
  EXPECT_EQ(AttrNum(Path("bare"), CP_PHYEOF), 1u);
  EXPECT_EQ(AttrNum(Path("bare"), CP_FILBYTCN), 26u * 100 / 1024 + 1);

  // Default records of a direct file: object slots of ten 0x21 bytes.
  CreateRecFileParms d = Parms("direct", CP_FILCLS_DIRECT, 10);
  d.RecCnt = 3;
  d.DftRecOpt = CP_DFTRECOPT_FILL;
  ASSERT_EQ(Create(d), 0u);
  std::string slot = RecordObj(std::string(10, '!'));
  EXPECT_EQ(LdmReadFile(Path("direct")), slot + slot + slot);
  for (auto [cp, v] : {std::pair{CP_EOFNBR, 4u}, {CP_PHYEOF, 4u}, {CP_MINARNB, 1u}, {CP_MAXARNB, 3u},
                       {CP_FILSIZ, 3u}, {CP_RECLEN, 10u}, {CP_MAXFILESIZE, 0xFFFFFFFFu}})
    EXPECT_EQ(AttrNum(Path("direct"), cp), v) << std::hex << cp;
  EXPECT_EQ(Attr(Path("direct"), CP_DFTREC), (std::vector<uint8_t>{7, 0, 0, 0, 0x2B, 0x14, 0x21}));
  EXPECT_EQ(AttrName(Path("direct"), CP_VERSION), "01.02");
  EXPECT_EQ(Attr(Path("direct"), CP_ACCMTHLS).size(), 14u);

  // A pattern shorter than the record repeats and is cut.
  const std::vector<uint8_t> pat = DftRec("abc");
  CreateRecFileParms s = Parms("pattern", CP_FILCLS_SEQUENTIAL, 8);
  s.CreateFlags = kCaps;
  s.RecCnt = 2;
  s.DftRecOpt = CP_DFTRECOPT_BUF;
  s.pDftRecBuf = pat.data();
  s.InitFileSiz = 5;
  ASSERT_EQ(Create(s), 0u);
  EXPECT_EQ(LdmReadFile(Path("pattern")), "abcabcababcabcab");
  EXPECT_EQ(AttrNum(Path("pattern"), CP_FILSIZ), 5u);

  // Pre-sized object slots; without pre-sizing only the default records count.
  CreateRecFileParms z = Parms("presized", CP_FILCLS_DIRECT, 10);
  z.InitFileSiz = 10;
  z.RecCnt = 2;
  z.DftRecOpt = CP_DFTRECOPT_INACTIVE;
  ASSERT_EQ(Create(z), 0u);
  EXPECT_EQ(LdmReadFile(Path("presized")).size(), 160u);
  EXPECT_EQ(AttrNum(Path("presized"), CP_EOFNBR), 1u);
  CreateRecFileParms np = Parms("unsized", CP_FILCLS_DIRECT, 10);
  np.CreateFlags |= LDM_CRT_NOPRESIZE;
  np.InitFileSiz = 10;
  np.RecCnt = 2;
  np.DftRecOpt = CP_DFTRECOPT_FILL;
  ASSERT_EQ(Create(np), 0u);
  EXPECT_EQ(LdmReadFile(Path("unsized")).size(), 32u);
  EXPECT_EQ(AttrNum(Path("unsized"), CP_FILSIZ), 2u);
  EXPECT_EQ(AttrNum(Path("unsized"), CP_FILBYTCN), 16u * 2 / 1024 + 1);

  // A title of 255 bytes is stored; hidden, system and protected files.
  ExtraAttr title(CP_TITLE, 255);
  CreateRecFileParms k = Parms("ORDERS.DAT", CP_FILCLS_KEYED);
  k.CreateFlags |= LDM_CRT_FILHDD | LDM_CRT_FILSYS | LDM_CRT_FILPRT;
  k.pEA2Buf = &title.eaop;
  ASSERT_EQ(Create(k), 0u) << Replies();
  EXPECT_EQ(Attr(path_, CP_TITLE).size(), 261u);
  EXPECT_EQ(Attr(path_, CP_FILHDD).back(), 0xF1);
  EXPECT_EQ(Attr(path_, CP_FILPRT).back(), 0xF1);
  EXPECT_EQ(Attr(path_, CP_KEYDUPCP).back(), 0xF1);
  EXPECT_EQ(Attr(path_, CP_ACCMTHLS).size(), 20u);
  EXPECT_EQ(AttrName(path_, CP_PRMINDEX), "@ORDERS.DAT");
  const std::string idx = Path("@ORDERS.DAT");
  EXPECT_EQ(AttrName(idx, CP_BASEFILE), "ORDERS.DAT");
  EXPECT_EQ(Attr(idx, CP_BASEFILE).size(), 267u);
  EXPECT_EQ(Attr(idx, CP_KEYDEF), keyDef_);
  EXPECT_EQ(LdmReadFile(idx).size(), 4096u);
  for (const std::string &f : {path_, idx}) {
    FILESTATUS3 st{};
    ASSERT_EQ(DosQueryPathInfo(f.c_str(), FIL_STANDARD, &st, sizeof st), 0u);
    EXPECT_EQ(st.attrFile & (FILE_HIDDEN | FILE_SYSTEM), ULONG{FILE_HIDDEN | FILE_SYSTEM}) << f;
  }
}

// The index file's name: the record file's name behind at signs, then
// capital letters; shortened to fit the longest path.
TEST_F(CreateTest, IndexFileNamesTakeTheFirstFreeCandidate) {
  char out[4096];
  const std::string rec = Path("ORDERS.DAT");
  ASSERT_EQ(MakeIndexFileName(rec.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), Path("@ORDERS.DAT"));
  LdmWriteFile(Path("@ORDERS.DAT"), "x");
  ASSERT_EQ(mkdir(Path("@@ORDERS.DAT").c_str(), 0700), 0);   // a directory is taken too
  ASSERT_EQ(MakeIndexFileName(rec.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), Path("@@@ORDERS.DAT"));
  for (int n = 3; n <= 8; ++n) LdmWriteFile(Path(std::string(n, '@') + "ORDERS.DAT"), "x");
  ASSERT_EQ(MakeIndexFileName(rec.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), Path("AORDERS.DAT"));
  // Through create, the keyed file's index takes that name.
  CreateRecFileParms k = Parms("ORDERS.DAT", CP_FILCLS_KEYED);
  ASSERT_EQ(Create(k), 0u);
  EXPECT_EQ(AttrName(rec, CP_PRMINDEX), "AORDERS.DAT");

  // A name at the path limit gives up stem characters, not its extension.
  uint32_t saved = pLdmShared->MaxPathLength;
  pLdmShared->MaxPathLength = static_cast<uint32_t>(Dir().size() + 1 + 10);
  const std::string other = Path("LEDGER.DAT");
  ASSERT_EQ(MakeIndexFileName(other.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), Path("@LEDGE.DAT"));
  LdmWriteFile(Path("@LEDGE.DAT"), "x");
  ASSERT_EQ(MakeIndexFileName(other.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), Path("@@LEDG.DAT"));
  pLdmShared->MaxPathLength = saved;
  EXPECT_EQ(Replies(), "");
}

// A failure of any step after the first (every nth call of each file
// service the create makes) leaves nothing behind; a create the fault did
// not stop left a complete file.
TEST_F(CreateTest, FailureOfAnyStepLeavesNothingFault) {
  const char *services[] = {"DosOpen", "DosWrite", "DosClose", "DosSetFileInfo", "DosSetPathInfo",
                            "DosQueryPathInfo", "DosRead", "GetMemory"};
  for (const char *svc : services) {
    for (ULONG nth = 1; nth <= 30; ++nth) {
      SCOPED_TRACE(std::string(svc) + " " + std::to_string(nth));
      CreateRecFileParms p = Parms("f.rec", CP_FILCLS_KEYED);
      p.DftRecOpt = CP_DFTRECOPT_FILL;
      p.RecCnt = 3;
      ASSERT_EQ(PlatFaultSet(svc, nth, std::string(svc) == "GetMemory" ? 8 : ERROR_WRITE_FAULT, 1), 0u);
      uint32_t sev = Create(p);
      PlatFaultClearAll();
      (void)LdmTakeReplies();
      if (sev >= 8) {
        EXPECT_EQ(Entries(), std::set<std::string>{});
        continue;
      }
      // Complete: it opens, and its index holds the default records.
      LDMHANDLE h = Open(path_);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "");
      Close(h);
      std::string idx = Path(AttrName(path_, CP_PRMINDEX));
      EXPECT_EQ(DosDelete(idx.c_str()), 0u);
      EXPECT_EQ(DosDelete(path_.c_str()), 0u);
      EXPECT_EQ(Entries(), std::set<std::string>{});
    }
  }
}

// With parameter tracing on, every parameter is traced under "QELCRT" in
// the block's order; a missing name says so.
TEST_F(CreateTest, TracesItsParameters) {
  TraceCapture trace;
  trace.Start(TRC_PARMS);
  CreateRecFileParms p = Parms("t.rec", CP_FILCLS_DIRECT);
  p.FileName = nullptr;
  EXPECT_EQ(w_DDMCreateRecFile(&p), 16u);   // the worker itself: the router follows the trace tool
  std::vector<std::string> labels;
  for (const TraceEntry &e : trace.Entries("QELCRT")) labels.push_back(e.label);
  const std::vector<std::string> expect = {
      "w_DDMCreateRecFile:FileName is NULL", "w_DDMCreateRecFile:CreateFlags",
      "w_DDMCreateRecFile:RecLen",           "w_DDMCreateRecFile:RecLenCls",
      "w_DDMCreateRecFile:&KeyDefBuf",       "w_DDMCreateRecFile:InitFileSiz",
      "w_DDMCreateRecFile:MaxFileSiz",       "w_DDMCreateRecFile:DupFilOpt",
      "w_DDMCreateRecFile:DftRecOpt",        "w_DDMCreateRecFile:RecCnt",
      "w_DDMCreateRecFile:&EA2Buf",          "w_DDMCreateRecFile:FileClass",
      "w_DDMCreateRecFile:&DftRecBuf"};
  EXPECT_EQ(labels, expect);
  (void)LdmTakeReplies();
}

}  // namespace
