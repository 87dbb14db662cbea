// Copying record files: copies of every file class and record-length class
// with 0, 1 and 100,000 records read back the same records (by number and,
// keyed, by key) and carry the source's descriptive attributes; keyed
// copies with duplicate keys; every refused parameter and an existing
// target leave everything as it was; and a failure injected into any call
// of the copy leaves no target behind.
#include <filesystem>

#include "attributes/filemgmt_fixture.h"

namespace {

// The attributes a copy carries over from its source.
constexpr uint16_t kCarried[] = {CP_DELCP,    CP_DFTREC,   CP_DTACLSNM, CP_FILCLS,  CP_FILINISZ,
                                 CP_FILPRT,   CP_GETCP,    CP_INSCP,    CP_KEYDEF,  CP_KEYDUPCP,
                                 CP_MGMCLSNM, CP_MODCP,    CP_RECLEN,   CP_RECLENCL, CP_RTNCLS,
                                 CP_STGCLSNM, CP_TITLE,    CP_VERSION};

class CopyTest : public FileMgmtTest {
 protected:
  static CopyFileParms Parms(const std::string &from, const std::string &to) {
    return CopyFileParms{from.c_str(), to.c_str(), 0, nullptr, CP_TOFILEOLD_NOTEXIST,
                         CP_TOFILENEW_CREATE};
  }
  static uint32_t Copy(CopyFileParms p) { return LDMRouter(LDM_FC_CopyFile, &p); }
  static uint32_t Copy(const std::string &from, const std::string &to) { return Copy(Parms(from, to)); }

  // Loads records into the file in one batch, the way a caller fills it.
  static void Fill(const std::string &path, const std::vector<std::string> &recs) {
    if (recs.empty()) return;
    std::vector<uint8_t> stream;
    for (const std::string &r : recs) {
      size_t at = stream.size();
      stream.resize(at + DDM_HDR + r.size());
      QelObjWrite(stream.data() + at, CP_RECORD, r.data(), static_cast<uint32_t>(r.size()));
    }
    LDMHANDLE h = nullptr;
    LodRecFParms p{path.c_str(), &h, 0, stream.data(), static_cast<uint32_t>(recs.size())};
    ASSERT_LE(LDMRouter(LDM_FC_LodRecF, &p), 4u) << Replies();
    QelRunClearReplies();
  }

  static std::vector<std::string> Recs(uint32_t n, const Shape &s, uint32_t keyEvery = 1) {
    std::vector<std::string> v;
    v.reserve(n);
    for (uint32_t i = 1; i <= n; ++i) {
      std::string r = Rec((i + keyEvery - 1) / keyEvery * 7919 % 1000000, s.recLen);
      if (s.recLenCl == CP_RECLENCL_VARIABLE) r.resize(8 + i % (s.recLen - 8));
      v.push_back(r);
    }
    return v;
  }

  // The target holds what the source holds, with the source's attributes.
  void ExpectSameFile(const std::string &from, const std::string &to, uint16_t fileClass) {
    std::vector<std::string> src = Records(from), dst = Records(to);
    EXPECT_EQ(dst.size(), src.size());
    EXPECT_TRUE(dst == src);
    for (uint16_t cp : kCarried) EXPECT_TRUE(Attr(to, cp) == Attr(from, cp)) << std::hex << cp;
    EXPECT_EQ(AttrNum(to, CP_EOFNBR), AttrNum(from, CP_EOFNBR));
    if (fileClass == CP_FILCLS_KEYED) {
      EXPECT_EQ(CheckIndexes(to), "");
      EXPECT_EQ(AttrText(to, CP_PRMINDEX), "@" + std::string(GetName(to.c_str(), nullptr)));
      for (size_t i = 0; i < src.size(); i += src.size() / 7 + 1)
        if (src[i] != kInactive) {
          EXPECT_EQ(ByKey(to, src[i].substr(0, 7)).substr(0, 7), src[i].substr(0, 7));
        }
    }
  }
};

TEST_F(CopyTest, EveryKindAndLengthClassCopied) {
  struct Kind {
    const char *name;
    uint16_t fileClass, recLenCl;
    uint32_t createFlags;
  } kinds[] = {
      {"seqbare", CP_FILCLS_SEQUENTIAL, CP_RECLENCL_FIXED, LDM_CRT_GETCP | LDM_CRT_INSCP},
      {"seq", CP_FILCLS_SEQUENTIAL, CP_RECLENCL_FIXED, 0},
      {"seqvar", CP_FILCLS_SEQUENTIAL, CP_RECLENCL_VARIABLE, 0},
      {"direct", CP_FILCLS_DIRECT, CP_RECLENCL_FIXED, 0},
      {"directvar", CP_FILCLS_DIRECT, CP_RECLENCL_VARIABLE, 0},
      {"keyed", CP_FILCLS_KEYED, CP_RECLENCL_FIXED, 0},
      {"keyedvar", CP_FILCLS_KEYED, CP_RECLENCL_VARIABLE, 0},
  };
  for (const Kind &k : kinds) {
    for (uint32_t n : {0u, 1u, 100000u}) {
      std::string name = std::string(k.name) + std::to_string(n);
      SCOPED_TRACE(name);
      Shape s;
      s.fileClass = k.fileClass;
      s.recLenCl = k.recLenCl;
      s.recLen = 40;
      if (k.createFlags != 0) s.createFlags = k.createFlags;
      std::string from = Path(name), to = Path(name + ".copy");
      ASSERT_EQ(Create(from, s), 0u) << Replies();
      SetAttr(from, TextObj(CP_TITLE, "title of " + name));
      Fill(from, Recs(n, s));
      EXPECT_EQ(Copy(from, to), 0u) << Replies();
      ExpectSameFile(from, to, k.fileClass);
    }
  }
}

TEST_F(CopyTest, InactiveRecordsAndOlderVersionCarried) {
  for (uint16_t cls : {CP_FILCLS_SEQUENTIAL, CP_FILCLS_DIRECT, CP_FILCLS_KEYED}) {
    SCOPED_TRACE(cls);
    std::string from = Path("holes" + std::to_string(cls)), to = from + ".copy";
    ASSERT_EQ(Create(from, cls), 0u);
    Put(from, {Rec(1), kInactive, kInactive, Rec(4), Rec(5), kInactive, Rec(7)});
    SetAttr(from, TextObj(CP_VERSION, kDdmVersionUnchecked));
    EXPECT_EQ(Copy(from, to), 0u) << Replies();
    ExpectSameFile(from, to, cls);
    EXPECT_EQ(AttrText(to, CP_VERSION), kDdmVersionUnchecked);
  }
}

TEST_F(CopyTest, KeyedWithDuplicateKeysAcrossBatches) {
  Shape s;
  s.dupKeys = true;
  s.recLen = 200;
  std::string from = Path("dups"), to = Path("dups.copy");
  ASSERT_EQ(Create(from, s), 0u);
  Fill(from, Recs(20000, s, 3));   // every key three times
  EXPECT_LE(Copy(from, to), 4u) << Replies();
  QelRunClearReplies();
  ExpectSameFile(from, to, CP_FILCLS_KEYED);
}

TEST_F(CopyTest, RefusalsChangeNothing) {
  std::string from = Path("src"), existing = Path("there"), dir = Path("adir");
  ASSERT_EQ(Create(from, CP_FILCLS_KEYED), 0u);
  Put(from, {Rec(1), Rec(2)});
  ASSERT_EQ(Create(existing, CP_FILCLS_DIRECT), 0u);
  std::filesystem::create_directory(dir);
  std::string plain = Path("plain");
  LdmWriteFile(plain, "not a record file");
  std::string alt = Path("alt");
  ASSERT_EQ(Create(alt, CP_FILCLS_SEQUENTIAL), 0u);
  std::vector<uint8_t> altCls(ATTR_CP_LEN);
  QelObjWrite(altCls.data(), CP_FILCLS, "\x23\x14", 2);
  SetAttr(alt, altCls);
  std::string to = Path("new");

  struct Case {
    const char *name;
    CopyFileParms p;
    uint32_t sev;
    uint16_t reply;
  } cases[] = {
      {"no target name", {from.c_str(), nullptr, 0, nullptr, CP_TOFILEOLD_NOTEXIST, CP_TOFILENEW_CREATE}, 16, CP_RPY_F212},
      {"empty target name", {from.c_str(), "", 0, nullptr, CP_TOFILEOLD_NOTEXIST, CP_TOFILENEW_CREATE}, 8, CP_RPY_124F},
      {"no source name", {nullptr, to.c_str(), 0, nullptr, CP_TOFILEOLD_NOTEXIST, CP_TOFILENEW_CREATE}, 16, CP_RPY_F212},
      {"onto itself", Parms(from, from), 8, CP_RPY_1207},
      {"not a record file", Parms(plain, to), 8, CP_RPY_123B},
      {"copy flags", {from.c_str(), to.c_str(), 1, nullptr, CP_TOFILEOLD_NOTEXIST, CP_TOFILENEW_CREATE}, 16, CP_RPY_F205},
      {"alternate index", Parms(alt, to), 8, CP_RPY_123C},
      {"subset", {from.c_str(), to.c_str(), 0, "x", CP_TOFILEOLD_NOTEXIST, CP_TOFILENEW_CREATE}, 8, CP_RPY_1251},
      {"replace old", {from.c_str(), to.c_str(), 0, nullptr, 0x1482, CP_TOFILENEW_CREATE}, 8, CP_RPY_1251},
      {"other new", {from.c_str(), to.c_str(), 0, nullptr, CP_TOFILEOLD_NOTEXIST, 0x1467}, 8, CP_RPY_1251},
      {"existing target", Parms(from, existing), 8, CP_RPY_1207},
      {"directory target", Parms(from, dir), 8, CP_RPY_1207},
  };
  std::set<std::string> before = Entries(Dir());
  std::string existingBytes = LdmReadFile(existing);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Copy(c.p), c.sev);
    std::vector<LdmReply> r = LdmTakeReplies();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].cp, c.reply);
    EXPECT_EQ(Entries(Dir()), before);
  }
  EXPECT_TRUE(LdmReadFile(existing) == existingBytes);

  // A source without an attribute the target is made from.
  DropAttr(from, ".DDM_MAXFILESIZE");
  EXPECT_EQ(Copy(from, to), 8u);
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_125A);
  EXPECT_EQ(Entries(Dir()), before);
}

// A failure of the nth call of a service during a copy, for every n: the
// copy either succeeds whole or leaves nothing of the target's name.
TEST_F(CopyTest, FaultAnywhereLeavesNoTarget) {
  std::string from = Path("src");
  ASSERT_EQ(Create(from, CP_FILCLS_KEYED), 0u);
  SetAttr(from, TextObj(CP_TITLE, "source"));
  std::vector<uint8_t> prt(ATTR_BOOL_LEN);
  (void)QelObjWrite8(prt.data(), CP_FILPRT, DDM_TRUE);
  SetAttr(from, prt);
  Put(from, {Rec(1), Rec(2), kInactive, Rec(4)});
  std::set<std::string> before = Entries(Dir());
  for (const FaultService &s : FaultServices()) {
    // A delete that fails leaves its file by nature (the create's probe of
    // an index name among them); an injected close failure keeps its
    // descriptor and the file's sharing locks, which the delete of the
    // target then meets (a real close gives the descriptor up even when it
    // reports a failure).
    if (std::strcmp(s.name, "DosDelete") == 0 || std::strcmp(s.name, "DosClose") == 0) continue;
    for (ULONG nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(s.name) + " call " + std::to_string(nth));
      std::string to = Path("copy");
      ASSERT_EQ(PlatFaultSet(s.name, nth, kFaultInjected, 1), 0u);
      uint32_t sev = Copy(from, to);
      bool hit = s.probe() != kFaultInjected;
      PlatFaultClearAll();
      SCOPED_TRACE("copy: " + std::to_string(sev) + " " + Replies());
      if (sev <= 4) {
        ExpectSameFile(from, to, CP_FILCLS_KEYED);
        std::vector<uint8_t> off(ATTR_BOOL_LEN);
        (void)QelObjWrite8(off.data(), CP_FILPRT, 0xF0);
        SetAttr(to, off);
        DelFilParms dp{to.c_str(), 0};
        ASSERT_EQ(LDMRouter(LDM_FC_DelFil, &dp), 0u) << Replies();
      }
      EXPECT_EQ(Entries(Dir()), before);
      if (::testing::Test::HasFailure() || !hit) break;
    }
  }
}

}  // namespace
