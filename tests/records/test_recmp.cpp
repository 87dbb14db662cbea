// Record commands between processes: record locks of update intent held by
// one process against another's commands, and buffered inserts reaching the
// file where a reader in another process sees them.  The other process is
// tests/records/helper_rec.cpp, driven command by command.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "records/rec_fixture.h"

namespace {

constexpr uint32_t kRecLen = 16;
constexpr uint16_t kLockReply = 0x124A;

// The other process: one helper_rec, its commands and their answers.
class Child {
 public:
  explicit Child(const std::string &dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    pid_ = LdmSpawn({LdmHelperPath("helper_rec"), dir_});
  }
  ~Child() {
    if (pid_ > 0) {
      (void)kill(pid_, SIGKILL);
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
  int Kill() {
    (void)kill(pid_, SIGKILL);
    int st = LdmWait(pid_);
    pid_ = -1;
    return st;
  }
  int Exit() {
    LdmWriteFile(dir_ + "/cmd.tmp", "exit\n");
    std::filesystem::rename(dir_ + "/cmd.tmp", dir_ + "/cmd." + std::to_string(++i_));
    int st = LdmWait(pid_);
    pid_ = -1;
    return st;
  }

 private:
  std::string dir_;
  int pid_ = -1;
  int i_ = 0;
};

class RecMpTest : public RecTest {
 protected:
  // A sequential file of records 1 .. n (record k holds Data(k)).
  RecFile Filled(const std::string &name, uint32_t n) {
    RecFile f = MakeFile(name, Shape(CP_FILCLS_SEQUENTIAL, kRecLen));
    LDMHANDLE h = OpenH(f);
    std::vector<std::string> objs;
    for (uint32_t k = 1; k <= n; ++k) objs.push_back(Rec(Data(k, kRecLen)));
    EXPECT_EQ(InsEF(h, objs).sev, 0u);
    EXPECT_EQ(Close(h), 0u);
    return f;
  }
  static std::string OpenCmd(const RecFile &f, uint32_t intents, uint16_t share) {
    return "open " + f.path + " " + std::to_string(intents) + " " + std::to_string(share);
  }
};

// Record 3 held by the other process: update intent on it fails at once
// with the lock reply, by number and by positioning; other records can be
// read, locked, modified and deleted.  Each way the holder lets go (unlock,
// modify, delete, close, being killed) lets update intent through.
TEST_F(RecMpTest, RecordLockOfAnotherProcessRefusesAtOnceMultiProcess) {
  const char *releases[] = {"unlock", "mod", "del", "close", "kill"};
  for (const char *how : releases) {
    SCOPED_TRACE(how);
    RecFile f = Filled(std::string("lk") + how, 6);
    Child c(Dir() + "/child." + how);
    ASSERT_EQ(c.Do(OpenCmd(f, kAllInt, LDM_SHARE_ALL)), 0);
    ASSERT_EQ(c.Do("updnb 3"), 0);
    LDMHANDLE h = OpenH(f);

    auto t0 = std::chrono::steady_clock::now();
    RecAnswer a = UpdNb(h, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "no waiting";
    EXPECT_EQ(a.sev, 8u);
    EXPECT_TRUE(a.has(kLockReply));
    EXPECT_EQ(h->pBaseLink->heldRecord, 0u);
    a = ByNbr(h, 3, LDM_AF_UPDINT);
    EXPECT_EQ(a.sev, 8u);
    EXPECT_TRUE(a.has(kLockReply));
    // Another record is read, held, modified and deleted as usual.
    EXPECT_EQ(ByNbr(h, 2).sev, 0u);
    ASSERT_EQ(UpdNb(h, 4).sev, 0u);
    EXPECT_EQ(Mod(h, Rec(Data(44, kRecLen))).sev, 0u);
    ASSERT_EQ(UpdNb(h, 5).sev, 0u);
    EXPECT_EQ(Del(h).sev, 0u);
    // Inserting over record 3 (were it inactive) would need its lock too.
    EXPECT_EQ(h->pBaseLink->heldRecord, 0u);

    std::string want3 = Data(3, kRecLen);
    if (std::string(how) == "kill") {
      EXPECT_EQ(c.Kill(), 128 + SIGKILL);
    } else if (std::string(how) == "mod") {
      want3 = Data(33, kRecLen);
      EXPECT_EQ(c.Do("mod " + want3), 0);
    } else {
      EXPECT_EQ(c.Do(how), 0);
    }
    a = UpdNb(h, 3);
    if (std::string(how) == "del") {
      EXPECT_EQ(a.sev, 8u);
      EXPECT_TRUE(a.has(CP_RPY_1259)) << "deleted, no lock in the way";
    } else {
      EXPECT_EQ(a.sev, 0u) << Replies();
      EXPECT_EQ(Unlock(h).sev, 0u);
    }
    Model m{{1, Data(1, kRecLen)}, {2, Data(2, kRecLen)}, {4, Data(44, kRecLen)},
            {6, Data(6, kRecLen)}};
    if (std::string(how) != "del") m[3] = want3;
    EXPECT_EQ(Check(h, m), "");
    EXPECT_EQ(Close(h), 0u);
  }
}

// An open for insertion only collects records in its insert buffer: the
// file gets them when the buffer is full, at force buffer and at close, and
// a reader in another process finds them there then.
TEST_F(RecMpTest, BufferedInsertsReachTheFileForAReaderMultiProcess) {
  RecFile f = MakeFile("buf", Shape(CP_FILCLS_SEQUENTIAL, kRecLen));
  const uint32_t slot = kRecLen + DDM_HDR;
  Child c(Dir() + "/child");
  ASSERT_EQ(c.Do(OpenCmd(f, LDM_ACC_INS, LDM_SHARE_READ)), 0);
  LDMHANDLE h = OpenH(f, LDM_ACC_GET, LDM_SHARE_ALL);
  ASSERT_EQ(h->pBaseLink->bufferedInserts, 0);
  OFI *pWriter = nullptr;
  for (const LdmLinks *l = h->pBaseLink->pAFE->ofiList.next; l != &h->pBaseLink->pAFE->ofiList; l = l->next)
    if (reinterpret_cast<const OFI *>(l) != h->pBaseLink) pWriter = reinterpret_cast<OFI *>(const_cast<LdmLinks *>(l));
  ASSERT_NE(pWriter, nullptr);
  ASSERT_EQ(pWriter->bufferedInserts, 1);
  const uint32_t perBuffer = pWriter->bufferSize / slot;

  // Records that fit the buffer stay there: the file is still empty.
  ASSERT_EQ(c.Do("ins 100 1 " + std::to_string(kRecLen)), 0);
  EXPECT_EQ(ExtentsOf(h).eof, 101u);
  EXPECT_EQ(FileSize(f.path), 0);
  // The buffer full: the records it held are written before the next one.
  ASSERT_EQ(c.Do("ins " + std::to_string(perBuffer - 100 + 1) + " 101 " + std::to_string(kRecLen)), 0);
  EXPECT_EQ(FileSize(f.path), static_cast<off_t>(perBuffer) * slot);
  EXPECT_EQ(ByNbr(h, perBuffer).sev, 0u);
  EXPECT_EQ(ByNbr(h, 1).sev, 0u);
  // Force buffer: the rest.
  ASSERT_EQ(c.Do("ins 5 " + std::to_string(perBuffer + 2) + " " + std::to_string(kRecLen)), 0);
  ASSERT_EQ(c.Do("force"), 0);
  const uint32_t total = perBuffer + 6;
  EXPECT_EQ(FileSize(f.path), static_cast<off_t>(total) * slot);
  EXPECT_EQ(ByNbr(h, total).sev, 0u);
  // Close: the last ones.
  ASSERT_EQ(c.Do("ins 3 " + std::to_string(total + 1) + " " + std::to_string(kRecLen)), 0);
  EXPECT_EQ(FileSize(f.path), static_cast<off_t>(total) * slot);
  ASSERT_EQ(c.Do("close"), 0);
  EXPECT_EQ(FileSize(f.path), static_cast<off_t>(total + 3) * slot);
  EXPECT_EQ(c.Exit(), 0);
  Model m;
  for (uint32_t k = 1; k <= total + 3; ++k) m[k] = Data(k, kRecLen);
  EXPECT_EQ(Check(h, m), "");
  EXPECT_EQ(ExtentsOf(h), (Extents{total + 4, total + 4, 1, total + 3}));
}

// A process killed with records in its insert buffer: the next open of the
// system gives its open back, and the buffer, which lies in the shared
// area, still reaches the file; the file is consistent with its extents.
TEST_F(RecMpTest, KilledWriterWithFullBufferLeavesAConsistentFileMultiProcess) {
  RecFile f = MakeFile("kill", Shape(CP_FILCLS_SEQUENTIAL, kRecLen));
  {
    Child c(Dir() + "/child");
    ASSERT_EQ(c.Do(OpenCmd(f, LDM_ACC_INS, LDM_SHARE_EXCLUSIVE)), 0);
    ASSERT_EQ(c.Do("ins 50 1 " + std::to_string(kRecLen)), 0);
    EXPECT_EQ(FileSize(f.path), 0);
    EXPECT_EQ(c.Kill(), 128 + SIGKILL);
  }
  LDMHANDLE h = OpenH(f, LDM_ACC_GET, LDM_SHARE_EXCLUSIVE);
  ASSERT_NE(h, nullptr);
  const Extents e = ExtentsOf(h);
  EXPECT_EQ(FileSize(f.path), static_cast<off_t>(e.eof - 1) * (kRecLen + DDM_HDR));
  Model m;
  for (uint32_t k = 1; k < e.eof; ++k) m[k] = Data(k, kRecLen);
  EXPECT_EQ(Check(h, m), "");
}

}  // namespace

// A reader serves its reads from its map of the file: every write another
// process completed is seen by the next read, records changed inside the
// mapped bytes as well as records appended past them, beyond the first map
// and the next.
TEST_F(RecMpTest, ReaderSeesEveryCompletedWriteOfAnotherProcessMultiProcess) {
  RecFile f = Filled("map", 4);
  LDMHANDLE h = OpenH(f, LDM_ACC_GET, LDM_SHARE_ALL);
  auto read = [&](uint32_t nbr) {
    std::vector<uint8_t> buf(256);
    SetNbrParms p{h, 0, nbr, buf.data(), static_cast<uint32_t>(buf.size())};
    if ((LDMRouter(LDM_FC_SetNbr, &p) & 0xFFFF) != 0 || QelObjCp(buf.data()) != CP_RECORD) return std::string("?");
    return std::string(reinterpret_cast<const char *>(buf.data()) + DDM_HDR, QelObjLen(buf.data()) - DDM_HDR);
  };
  for (uint32_t k = 1; k <= 4; ++k) ASSERT_EQ(read(k), Data(k, kRecLen));
  Child c(Dir() + "/child");
  ASSERT_EQ(c.Do(OpenCmd(f, LDM_ACC_GET | LDM_ACC_INS | LDM_ACC_MOD, LDM_SHARE_ALL)), 0);
  for (uint32_t k : {3u, 1u, 4u, 3u}) {
    const std::string data = Data(k + 1000 * (read(3)[0] == '?' ? 0 : 1), kRecLen, 'm');
    ASSERT_EQ(c.Do("updnb " + std::to_string(k)), 0);
    ASSERT_EQ(c.Do("mod " + data), 0);
    EXPECT_EQ(read(k), data) << k;
  }
  // Appended records: 3 x 25000 slots of 22 bytes run past a 1 MiB map.
  uint32_t next = 5;
  for (int round = 0; round < 3; ++round, next += 25000) {
    ASSERT_EQ(c.Do("ins 25000 " + std::to_string(next) + " " + std::to_string(kRecLen)), 0);
    for (uint32_t k : {next, next + 12345, next + 24999}) EXPECT_EQ(read(k), Data(k, kRecLen)) << k;
  }
  EXPECT_EQ(read(next), "?");  // past the end, as before
  ASSERT_EQ(c.Do("close"), 0);
  EXPECT_EQ(c.Exit(), 0);
  EXPECT_EQ(Close(h), 0u);
}

// Batches by key of another process into a keyed file with an alternate
// index: once each command has answered, a reader here finds every record
// it inserted, in the file and in both indexes, and none of a batch that
// stopped at a duplicate key from that record on.
TEST_F(RecMpTest, BatchByKeyOfAnotherProcessIsWholeForAReaderMultiProcess) {
  RecShape s = Shape(CP_FILCLS_KEYED, kRecLen);
  s.alts = {{4, 4, false}};
  RecFile f = MakeFile("batch", s);
  LDMHANDLE h = OpenH(f, LDM_ACC_GET, LDM_SHARE_ALL);
  Child c(Dir() + "/child");
  ASSERT_EQ(c.Do(OpenCmd(f, LDM_ACC_GET | LDM_ACC_INS, LDM_SHARE_ALL)), 0);
  auto data = [](uint32_t k) {
    char alt[8];
    std::snprintf(alt, sizeof alt, "%04u", (9000 + k) % 10000);
    return Data(k, 4) + alt + std::string(kRecLen - 8, '.');
  };
  auto read = [&](uint32_t nbr) {
    std::vector<uint8_t> buf(256);
    SetNbrParms p{h, 0, nbr, buf.data(), static_cast<uint32_t>(buf.size())};
    if ((LDMRouter(LDM_FC_SetNbr, &p) & 0xFFFF) != 0 || QelObjCp(buf.data()) != CP_RECORD) return std::string("?");
    return std::string(reinterpret_cast<const char *>(buf.data()) + DDM_HDR, QelObjLen(buf.data()) - DDM_HDR);
  };
  Model m;
  ASSERT_EQ(c.Do("insky 500 1 " + std::to_string(kRecLen)), 0);
  for (uint32_t k = 1; k <= 500; ++k) m[k] = data(k);
  EXPECT_EQ(ExtentsOf(h), (Extents{501, 501, 1, 500}));
  EXPECT_EQ(Check(h, m), "");
  for (uint32_t k : {1u, 250u, 500u}) EXPECT_EQ(read(k), data(k)) << k;
  // Record 150 of the next batch repeats the key of its first record.
  EXPECT_EQ(c.Do("insky 300 501 " + std::to_string(kRecLen) + " 150"), 16);
  for (uint32_t k = 501; k < 651; ++k) m[k] = data(k);
  EXPECT_EQ(ExtentsOf(h), (Extents{651, 651, 1, 650}));
  EXPECT_EQ(Check(h, m), "");
  EXPECT_EQ(read(650), data(650));
  EXPECT_EQ(read(651), "?");
  ASSERT_EQ(c.Do("close"), 0);
  EXPECT_EQ(c.Exit(), 0);
  EXPECT_EQ(Close(h), 0u);
}
