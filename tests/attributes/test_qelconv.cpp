// Converting older keyed files: a keyed file of an older version (a record
// file N and its primary index @N, both marked with an older ".DDM_VERSION")
// converted into one that the index checkers accept and that reads back the
// same records by number and by key, the old pair kept in "torvv01"; files
// that are left alone; refusals that leave the old pair as it was; files
// held by an open; and a failure injected into every call of every service
// the conversion makes, each of which leaves either the converted file or
// the untouched old one.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "attributes/filemgmt_fixture.h"

namespace {

constexpr char kOldVersion[] = "01.01";

class ConvertTest : public FileMgmtTest {
 protected:
  // What an old file looked like before the conversion.
  struct Old {
    std::string path, index, aside, indexAside;
    std::string bytes, indexBytes;
    std::vector<std::string> records;
  };

  // An older keyed file with the given records (kInactive for an inactive
  // one) and a title.
  Old MakeOld(const std::string &name, const std::vector<std::string> &recs) {
    Old o;
    o.path = Path(name);
    o.index = Path("@" + name);
    o.aside = Path("torvv01/" + name);
    o.indexAside = Path("torvv01/@" + name);
    EXPECT_EQ(Create(o.path, CP_FILCLS_KEYED), 0u) << Replies();
    Put(o.path, recs);
    SetAttr(o.path, TextObj(CP_VERSION, kOldVersion));
    SetAttr(o.index, TextObj(CP_VERSION, kOldVersion));
    SetAttr(o.path, TextObj(CP_TITLE, "customers"));
    o.bytes = LdmReadFile(o.path);
    o.indexBytes = LdmReadFile(o.index);
    o.records = recs;
    return o;
  }
  static uint32_t Convert(const std::string &path) {
    ConvertParms p{path.c_str()};
    return LDMRouter(LDM_FC_Convert, &p);
  }

  // The old pair exactly as it was, under its names, and nothing aside.
  void ExpectUntouched(const Old &o) {
    EXPECT_TRUE(LdmReadFile(o.path) == o.bytes);
    EXPECT_TRUE(LdmReadFile(o.index) == o.indexBytes);
    EXPECT_EQ(AttrText(o.path, CP_VERSION), kOldVersion);
    EXPECT_FALSE(std::filesystem::exists(o.aside));
    EXPECT_FALSE(std::filesystem::exists(o.indexAside));
  }
  // The new file under the old name, sound and holding the old records by
  // number and by key; the old pair aside, as it was.
  void ExpectConverted(const Old &o) {
    EXPECT_EQ(AttrText(o.path, CP_VERSION), kDdmVersion);
    EXPECT_EQ(AttrText(o.path, CP_TITLE), "customers");
    EXPECT_EQ(CheckIndexes(o.path), "");
    EXPECT_EQ(Records(o.path), o.records);
    for (const std::string &r : o.records)
      if (r != kInactive) {
        EXPECT_EQ(ByKey(o.path, r.substr(0, 7)), r);
      }
    EXPECT_TRUE(LdmReadFile(o.aside) == o.bytes);
    EXPECT_TRUE(LdmReadFile(o.indexAside) == o.indexBytes);
  }

  static std::vector<std::string> Recs(uint32_t n, uint32_t inactiveEvery = 0) {
    std::vector<std::string> v;
    for (uint32_t i = 1; i <= n; ++i)
      v.push_back(inactiveEvery != 0 && i % inactiveEvery == 0 ? kInactive : Rec(i * 7 % 1000));
    return v;
  }
};

TEST_F(ConvertTest, OlderKeyedFileConverted) {
  struct Case {
    const char *name;
    uint32_t n, inactiveEvery;
  } cases[] = {{"empty", 0, 0}, {"one", 1, 0}, {"many", 300, 7}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Old o = MakeOld(c.name, Recs(c.n, c.inactiveEvery));
    EXPECT_EQ(Convert(o.path), 0u) << Replies();
    ExpectConverted(o);
    std::vector<uint32_t> inactive;
    EXPECT_EQ(CheckIndexes(o.path, &inactive), "");
    EXPECT_EQ(inactive.size(), c.inactiveEvery != 0 ? c.n / c.inactiveEvery : 0u);

    // Converting again finds the current version and does nothing.
    std::string now = LdmReadFile(o.path);
    EXPECT_EQ(Convert(o.path), 0u) << Replies();
    EXPECT_TRUE(LdmReadFile(o.path) == now);
    EXPECT_TRUE(LdmReadFile(o.aside) == o.bytes);
  }
}

TEST_F(ConvertTest, DescriptiveAttributesCarriedOver) {
  Old o = MakeOld("hidden", Recs(3));
  std::vector<uint8_t> hdd(ATTR_BOOL_LEN);
  (void)QelObjWrite8(hdd.data(), CP_FILHDD, DDM_TRUE);
  SetAttr(o.path, hdd);
  // A default record pattern: the records are not doubled by default
  // records of the new file, and the pattern reaches it.
  std::vector<uint8_t> dft(DDM_HDR + 16);
  QelObjWrite(dft.data(), CP_DFTREC, "default record..", 16);
  SetAttr(o.path, dft);
  EXPECT_EQ(Convert(o.path), 0u) << Replies();
  EXPECT_EQ(Records(o.path), o.records);
  EXPECT_TRUE(Attr(o.path, CP_DFTREC) == dft);
  std::vector<uint8_t> got = Attr(o.path, CP_FILHDD);
  ASSERT_EQ(got.size(), size_t{ATTR_BOOL_LEN});
  EXPECT_EQ(got[DDM_HDR], DDM_TRUE);
  EXPECT_EQ(AttrText(o.index, CP_TITLE), "customers") << "the new primary index receives them too";
  EXPECT_EQ(AttrText(o.index, CP_VERSION), kDdmVersion);
}

TEST_F(ConvertTest, FilesLeftAlone) {
  // The current version, and an older file that is not keyed.
  std::string cur = Path("current");
  ASSERT_EQ(Create(cur, CP_FILCLS_KEYED), 0u);
  std::string seq = Path("seq");
  ASSERT_EQ(Create(seq, CP_FILCLS_SEQUENTIAL), 0u);
  SetAttr(seq, TextObj(CP_VERSION, kOldVersion));
  for (const std::string &p : {cur, seq}) {
    std::string before = LdmReadFile(p);
    EXPECT_EQ(Convert(p), 0u) << Replies();
    EXPECT_TRUE(LdmReadFile(p) == before);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("torvv01")));

  EXPECT_EQ(Convert(Path("missing")), 8u);
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_120E);
  EXPECT_EQ(LDMRouter(LDM_FC_Convert, nullptr), 16u);
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_F212);
}

TEST_F(ConvertTest, RefusalsLeaveTheOldPair) {
  // A required attribute missing: 0x125A, nothing moved.
  Old noMax = MakeOld("nomax", Recs(4));
  DropAttr(noMax.path, ".DDM_MAXFILESIZE");
  noMax.bytes = LdmReadFile(noMax.path);
  EXPECT_EQ(Convert(noMax.path), 8u);
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_125A);
  ExpectUntouched(noMax);

  // A path too long for the conversion's paths (247 characters): 0x124F.
  std::string name(247 - Dir().size() - 1, 'n');
  Old longName = MakeOld(name, Recs(2));
  ASSERT_EQ(longName.path.size(), 247u);
  EXPECT_EQ(Convert(longName.path), 8u);
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_124F);
  ExpectUntouched(longName);

  // An index under another name than @N: the index move fails, the record
  // file is moved back.
  Old other = MakeOld("other", Recs(2));
  std::filesystem::rename(other.index, Path("@@other"));
  EXPECT_EQ(Convert(other.path), 8u);
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_120E);
  EXPECT_TRUE(LdmReadFile(other.path) == other.bytes);
  EXPECT_FALSE(std::filesystem::exists(other.aside));

  // A file already converted once leaves its old pair aside: a second old
  // file of the same name is refused before anything moves.
  Old first = MakeOld("again", Recs(2));
  ASSERT_EQ(Convert(first.path), 0u) << Replies();
  SetAttr(first.path, TextObj(CP_VERSION, kOldVersion));
  std::string bytes = LdmReadFile(first.path);
  EXPECT_EQ(Convert(first.path), 8u);
  QelRunClearReplies();
  EXPECT_TRUE(LdmReadFile(first.path) == bytes);
  EXPECT_TRUE(LdmReadFile(first.aside) == first.bytes);
}

TEST_F(ConvertTest, FileHeldByAnOpenIsRefused) {
  Old o = MakeOld("held", Recs(5));
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(o.path, LDM_ACC_GET, LDM_SHARE_ALL, &h), 0u) << Replies();
  EXPECT_EQ(Convert(o.path), 8u);
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_120D) << "a sharing violation naming the file";
  ExpectUntouched(o);
  ASSERT_EQ(Close(h), 0u);
}

TEST_F(ConvertTest, MultiProcessOpenRefusedDeadOpenGivenBack) {
  Old o = MakeOld("proc", Recs(5));
  std::string ready = Path("ready"), release = Path("release");
  int pid = LdmSpawn({LdmHelperPath("helper_open"), "hold", o.path, "3", "1", ready, release});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(LdmReadFile(ready), "0");
  EXPECT_EQ(Convert(o.path), 8u);
  QelRunClearReplies();
  ExpectUntouched(o);

  // The holder dies without closing: its open is given back, and the
  // conversion goes ahead.
  kill(pid, SIGKILL);
  EXPECT_EQ(LdmWait(pid), 128 + SIGKILL);
  EXPECT_EQ(Convert(o.path), 0u) << Replies();
  ExpectConverted(o);
}

// A failure of the nth call of one service, for every n up to the last
// call the conversion makes: the converted file or the untouched old one.
TEST_F(ConvertTest, FaultAtEveryStepLeavesOneWholeFile) {
  uint32_t file = 0;
  for (const FaultService &s : FaultServices()) {
    for (ULONG nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(s.name) + " call " + std::to_string(nth));
      Old o = MakeOld("f" + std::to_string(++file), Recs(12, 5));
      ASSERT_EQ(PlatFaultSet(s.name, nth, kFaultInjected, 1), 0u);
      uint32_t sev = Convert(o.path);
      bool hit = s.probe() != kFaultInjected;
      PlatFaultClearAll();
      QelRunClearReplies();
      if (sev < 8) {
        ExpectConverted(o);
      } else {
        ExpectUntouched(o);
      }
      if (::testing::Test::HasFailure() || !hit) break;
    }
  }
}

}  // namespace
