// Creating alternate indexes: filled from the base file's records and
// accepted by the index checker, listed in the base file so that later opens
// keep it in step; the checks of the base file, the name, the flags and the
// key definition; duplicates; nothing left behind when a step fails.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "index/index_check.h"
#include "index/keyed_fixture.h"

namespace {

using keyed::KeyDefOf;

// Another process running record commands (tests/records/helper_rec.cpp),
// one command at a time.
class Child {
 public:
  explicit Child(const std::string &dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    pid_ = LdmSpawn({LdmHelperPath("helper_rec"), dir_});
  }
  ~Child() {
    if (pid_ > 0) {
      LdmWriteFile(dir_ + "/cmd.tmp", "exit\n");
      std::filesystem::rename(dir_ + "/cmd.tmp", dir_ + "/cmd." + std::to_string(++i_));
      (void)LdmWait(pid_);
    }
  }
  // Runs one command; its severity (-1 when no answer came).
  int Do(const std::string &line) {
    const std::string n = std::to_string(++i_);
    LdmWriteFile(dir_ + "/cmd.tmp", line + "\n");
    std::filesystem::rename(dir_ + "/cmd.tmp", dir_ + "/cmd." + n);
    const std::string ack = dir_ + "/ack." + n;
    for (int w = 0; w < 6000 && !std::filesystem::exists(ack); ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string a = LdmReadFile(ack);
    return a.empty() ? -1 : std::stoi(a);
  }

 private:
  std::string dir_;
  int pid_ = -1;
  int i_ = 0;
};

class AltIndex : public keyed::KeyedTest {
 protected:
  // The names ".DDM_ALTINDLS" of the file lists.
  static std::vector<std::string> Listed(const std::string &path) {
    std::vector<uint8_t> list(4096, 0);
    uint8_t cps[4];
    QelPut16(cps, 1);
    QelPut16(cps + 2, CP_ALTINDLS);
    EXPECT_EQ(GetAttributeByName(path.c_str(), cps, list.data(), QELRUN_NEW_POOL), SEV_OK);
    std::vector<std::string> names;
    if (QelGet16(list.data()) != 1) return names;
    for (const uint8_t *e = AttrAltIndexFirst(list.data() + 2); e != nullptr;
         e = AttrAltIndexNext(list.data() + 2, e))
      names.push_back(AttrObjName(e, nullptr));
    return names;
  }
  static bool Exists(const std::string &path) {
    FILESTATUS3 st{};
    return DosQueryPathInfo(path.c_str(), FIL_STANDARD, &st, sizeof st) == NO_ERROR;
  }
  static std::vector<uint16_t> Replies() {
    std::vector<uint16_t> v;
    for (const LdmReply &r : LdmTakeReplies()) v.push_back(r.cp);
    return v;
  }
  // The number of index OFIs an open of the file chains.
  uint32_t IndexesOpened(const std::string &path) {
    LDMHANDLE h = nullptr;
    EXPECT_EQ(Open(path, &h), 0);
    if (h == nullptr) return 0;
    uint32_t n = 0;
    for (OFI *x = h->pBaseLink->pNextInOpen; x != nullptr; x = x->pNextInOpen) ++n;
    EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "");
    EXPECT_EQ(Close(h), 0);
    return n;
  }
  // A base file whose records' first four bytes hold their number.
  std::string Base(const std::string &name, uint32_t records) {
    RfShape s;
    s.fileClass = CP_FILCLS_SEQUENTIAL;
    s.recLen = 20;
    s.records = records;
    return MakeFile(name, s);
  }
};

// A million records: the index the command fills is the one the checker
// expects, later opens chain it, and the record commands of opens in this
// and in another process keep it in step.
TEST_F(AltIndex, FilledOverAMillionRecordsAndKeptInStepByLaterOpensMultiProcess) {
  std::string base = Base("big.rec", 1000000);
  ASSERT_EQ(CreateAlt(base, "big.alt", KeyDefOf({{0, 4}}), false), 0u);
  EXPECT_EQ(Listed(base), std::vector<std::string>{"big.alt"});
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(base, &h), 0);
  ASSERT_NE(h->pBaseLink->pNextInOpen, nullptr);
  EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "");
  // Records put, changed and removed through the open enter the new index.
  uint32_t n = Put(h, std::string("\xFF\xFF\xFF\x01", 4) + "new record");
  Change(h, 17, std::string("\xFF\xFF\xFF\x02", 4) + "changed");
  Remove(h, 99);
  EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "");
  {
    Child c(Path("child"));
    ASSERT_EQ(c.Do("open " + base + " 15 3"), 0);
    EXPECT_EQ(c.Do("ins 2 1000 20"), 0);
    EXPECT_EQ(c.Do("updnb 5"), 0);
    EXPECT_EQ(c.Do("mod 9999zzzzzzzzzzzzzzzz"), 0);
    EXPECT_EQ(c.Do("updnb 7"), 0);
    EXPECT_EQ(c.Do("del"), 0);
    EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "");
    EXPECT_EQ(c.Do("close"), 0);
  }
  EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "");
  // Positioning through the alternate index finds them.
  ASSERT_EQ(Close(h), 0);
  LDMHANDLE a = nullptr;
  ASSERT_EQ(Open(Path("big.alt"), &a), 0);
  EXPECT_EQ(SetKey(a, std::string("\xFF\xFF\xFF\x01", 4), CP_RELOPR_EQ).nbr(), n);
  EXPECT_EQ(SetKey(a, std::string("\xFF\xFF\xFF\x02", 4), CP_RELOPR_EQ).nbr(), 17u);
  EXPECT_EQ(SetKey(a, std::string("\x00\x00\x00\x63", 4), CP_RELOPR_EQ).sev, 8u);
  EXPECT_EQ(SetKey(a, "9999", CP_RELOPR_EQ).nbr(), 5u);
  EXPECT_EQ(SetKey(a, "1001", CP_RELOPR_EQ).nbr(), n + 2);
  EXPECT_EQ(SetKey(a, std::string("\x00\x00\x00\x07", 4), CP_RELOPR_EQ).sev, 8u);
  EXPECT_EQ(FirstLast(a, true).nbr(), 1u);
}

TEST_F(AltIndex, NamesFlagsAndKeyDefinitionsChecked) {
  std::string base = Base("b.rec", 3);
  const std::vector<uint8_t> kd = KeyDefOf({{0, 4}});
  struct Case {
    const char *what;
    std::string name;
    uint32_t flags;
    std::vector<uint8_t> keyDef;
    uint32_t sev;
    uint16_t reply;
  } cases[] = {
      {"another directory", "/tmp/elsewhere/x.alt", 0, kd, 16, CP_RPY_123C},
      {"a name that leaves the directory", "..", 0, kd, 16, CP_RPY_123C},
      {"the hidden flag", "x.alt", LDM_CRT_FILHDD, kd, 16, CP_RPY_F205},
      {"a field beyond the record", "x.alt", 0, KeyDefOf({{18, 4}}), 8, CP_RPY_123D},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CreateAlt(base, c.name, c.keyDef, false, CP_DUPFILOPT_FAIL, c.flags), c.sev);
    EXPECT_EQ(Replies().at(0), c.reply);
    EXPECT_FALSE(Exists(Path("x.alt")));
    EXPECT_TRUE(Listed(base).empty());
  }
  // The base file missing, not a record file, or an alternate index itself.
  EXPECT_EQ(CreateAlt(Path("none.rec"), "x.alt", kd, false), 8u);
  EXPECT_EQ(Replies().at(0), CP_RPY_1234);
  LdmWriteFile(Path("plain.txt"), "not a record file");
  EXPECT_EQ(CreateAlt(Path("plain.txt"), "x.alt", kd, false), 8u);
  EXPECT_EQ(Replies().at(0), CP_RPY_123B);
  // A bare name and a path in the base file's directory both land there.
  ASSERT_EQ(CreateAlt(base, "a1.alt", kd, false), 0u);
  ASSERT_EQ(CreateAlt(base, Path("a2.alt"), KeyDefOf({{4, 2}}), true), 0u);
  EXPECT_EQ(Listed(base), (std::vector<std::string>{"a1.alt", "a2.alt"}));
  EXPECT_EQ(IndexesOpened(base), 2u);
  EXPECT_EQ(CreateAlt(Path("a1.alt"), "x.alt", kd, false), 8u);
  EXPECT_EQ(Replies().at(0), CP_RPY_1234);
  // An existing file: refused, or kept with a warning; nothing else changes.
  EXPECT_EQ(CreateAlt(base, "a1.alt", kd, false), 8u);
  EXPECT_EQ(Replies().at(0), CP_RPY_1207);
  EXPECT_EQ(CreateAlt(base, "a1.alt", kd, false, CP_DUPFILOPT_KEEP), 4u);
  EXPECT_EQ(Replies().at(0), CP_RPY_123A);
  EXPECT_EQ(Listed(base), (std::vector<std::string>{"a1.alt", "a2.alt"}));
  EXPECT_EQ(IndexesOpened(base), 2u);
}

TEST_F(AltIndex, DuplicatesInactiveRecordsAndEmptyFiles) {
  // Records 1 and 2 share a key (their fifth byte); record 3 is inactive.
  std::string base = Base("d.rec", 4);
  {
    LDMHANDLE h = nullptr;
    ASSERT_EQ(Open(base, &h), 0);
    Change(h, 2, std::string("\0\0\0\x02", 4) + std::string(1, static_cast<char>('a' + 1)) + "x");
    Remove(h, 3);
    ASSERT_EQ(Close(h), 0);
  }
  const std::vector<uint8_t> kd = KeyDefOf({{4, 1}});
  ASSERT_EQ(CreateAlt(base, "dup.alt", kd, true), 0u);
  LDMHANDLE a = nullptr;
  ASSERT_EQ(Open(Path("dup.alt"), &a), 0);
  EXPECT_EQ(idxcheck::CheckIndexes(a->pBaseLink), "");
  keyed::Step s = SetKey(a, "b", CP_RELOPR_EQ);
  EXPECT_EQ(s.nbr(), 1u);
  EXPECT_EQ(s.sev, 4u);
  EXPECT_EQ(NextEqual(a, "b").nbr(), 2u);
  ASSERT_EQ(Close(a), 0);
  // Without duplicates the command stops at record 2 and leaves nothing.
  const std::vector<std::string> before = Listed(base);
  EXPECT_EQ(CreateAlt(base, "uni.alt", kd, false), 8u);
  std::vector<LdmReply> r = LdmTakeReplies();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().cp, CP_RPY_1209);
  EXPECT_EQ(r.back().num(CP_RECNBR), 2u);
  EXPECT_FALSE(Exists(Path("uni.alt")));
  EXPECT_EQ(Listed(base), before);
  EXPECT_EQ(IndexesOpened(base), 1u);
  // An empty base file gets an empty index.
  std::string empty = Base("e.rec", 0);
  ASSERT_EQ(CreateAlt(empty, "e.alt", kd, false), 0u);
  EXPECT_EQ(Listed(empty), std::vector<std::string>{"e.alt"});
  EXPECT_EQ(IndexesOpened(empty), 1u);
}

// The record cursor of an open of the base file goes with the key cursor of
// its first alternate index: the key values its replies hold are that
// index's keys, for one record and for several.
TEST_F(AltIndex, BaseOpensCursorRepliesCarryTheAlternateKey) {
  std::string base = Base("kv.rec", 3);
  ASSERT_EQ(CreateAlt(base, "kv.alt", KeyDefOf({{4, 1}}), true), 0u);
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(base, &h), 0);
  auto keys = [](const std::vector<uint8_t> &buf) {
    std::string out;
    const uint8_t *p = buf.data(), *pEnd = buf.data() + buf.size();
    while (p + DDM_HDR <= pEnd && QelObjLen(p) >= DDM_HDR && p + QelObjLen(p) <= pEnd) {
      if (QelObjCp(p) == CP_RECAL) {
        p += DDM_HDR;
        continue;
      }
      if (QelObjCp(p) == CP_KEYVAL)
        out.append(reinterpret_cast<const char *>(QelObjData(p)), QelObjLen(p) - DDM_HDR);
      p += QelObjLen(p);
    }
    return out;
  };
  for (uint32_t count : {1u, 2u}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> buf(1024, 0);
    uint32_t rtn = 0;
    SetNxtParms p{h, LDM_AF_RECNBR | LDM_AF_KEYVAL, buf.data(), static_cast<uint32_t>(buf.size()),
                  count, &rtn};
    EXPECT_EQ(LDMRouter(LDM_FC_SetNxt, &p), 0u);
    EXPECT_TRUE(Replies().empty());
    EXPECT_EQ(rtn, count);
    EXPECT_EQ(keys(buf), count == 1 ? "b" : "cd");
  }
  ASSERT_EQ(Close(h), 0);
}

// A base file another open holds cannot be filled: the index goes again.
TEST_F(AltIndex, BaseOpenElsewhereLeavesNothingBehind) {
  std::string base = Base("o.rec", 3);
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(base, &h), 0);
  const RfCensus before = Census();
  EXPECT_GE(CreateAlt(base, "o.alt", KeyDefOf({{0, 4}}), false), 8u);
  EXPECT_FALSE(Exists(Path("o.alt")));
  EXPECT_TRUE(Listed(base).empty());
  EXPECT_EQ(Census(), before);
}

}  // namespace
