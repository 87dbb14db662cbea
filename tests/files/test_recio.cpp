// Record I/O: slot formats, write lengths, inactive slots, record locks and
// the held record (also across processes and after failed lists), the shared
// checks, reply sizes and reply builders, and the record-file test.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "attributes/attributes.h"
#include "files/recio_fixture.h"

namespace {

constexpr uint32_t kRecLen = 100, kSlot = kRecLen + DDM_HDR;

// Lock range of record n in a file of record length kRecLen.
uint32_t LockOff(uint32_t n) { return (n - 1) * kSlot; }

// A second handle on the file, as another open would have it.
struct OtherHandle {
  HFILE h = 0;
  explicit OtherHandle(const std::string &path) {
    ULONG action = 0;
    EXPECT_EQ(DosOpen(path.c_str(), &h, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
              0u);
  }
  ~OtherHandle() { (void)DosClose(h); }
  // Whether record n's lock range can be taken now (given back at once).
  bool CanLock(uint32_t n) const {
    FILELOCK fl{static_cast<LONG>(LockOff(n)), static_cast<LONG>(kSlot)};
    if (DosSetFileLocks(h, nullptr, &fl, 0, 0) != 0) return false;
    EXPECT_EQ(DosSetFileLocks(h, &fl, nullptr, 0, 0), 0u);
    return true;
  }
};

std::string Slots(uint32_t n, char fill) { return std::string(n * kSlot, fill); }

// An object slot's bytes: a RECORD of `data`, filled to the slot size.
std::string ObjSlot(const std::string &data, uint32_t slot = kSlot) {
  std::string s(slot, '\0');
  QelObjWrite(s.data(), CP_RECORD, data.data(), static_cast<uint32_t>(data.size()));
  return s;
}

class RecioTestF : public RecioTest {
 protected:
  // A direct file of `n` records "rec<i>..." written through the record layer.
  OFI *DirectWithRecords(uint32_t n, bool locking) {
    RecioShape shape;
    shape.locking = locking;
    OFI *f = Open(Path("d.rec"), shape).pOFI;
    for (uint32_t i = 1; i <= n; ++i) {
      SetRecord(f, "rec" + std::to_string(i) + std::string(kRecLen - 4, '.'));
      EXPECT_EQ(WriteRecord(f, i), 0);
    }
    f->pAFE->eofNbr = n + 1;
    return f;
  }
};

// ---- slot formats and transfers ---------------------------------------------------

TEST_F(RecioTestF, BareSlotReadsRecLenBytesAndGetsRecordHeader) {
  std::string path = Path("s.rec");
  LdmWriteFile(path, "AAAAAAAAAABBBBBBBBBBCCCCCCCCCC");
  RecioShape shape{CP_FILCLS_SEQUENTIAL, CP_RECLENCL_FIXED, 10, CAP_GET | CAP_INS, false,
                 OPEN_SHARE_DENYNONE};
  OFI *f = Open(path, shape, false).pOFI;
  ASSERT_TRUE(RecioBareSlots(f->pAFE));
  EXPECT_EQ(RecioSlotSize(f->pAFE), 10u);
  ASSERT_EQ(ReadRecord(f, 3, 0), 0);
  EXPECT_EQ(QelObjLen(f->pRecordBuf), 16u);
  EXPECT_EQ(QelObjCp(f->pRecordBuf), CP_RECORD);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(f->pRecordBuf) + 6, 10), "CCCCCCCCCC");

  // Written back, the slot holds the bytes only.
  memcpy(f->pRecordBuf + 6, "bbbbbbbbbb", 10);
  ASSERT_EQ(WriteRecord(f, 2), 0);
  EXPECT_EQ(LdmReadFile(path), "AAAAAAAAAAbbbbbbbbbbCCCCCCCCCC");
}

// Direct-file slots at or beyond PHYEOF are inactive and cost no I/O: armed
// read and seek faults stay unused.
TEST_F(RecioTestF, DirectSlotBeyondPhyEofIsInactiveWithoutIO) {
  struct Case {
    uint16_t lenClass;
    uint32_t number;
  } cases[] = {{CP_RECLENCL_FIXED, kRecLen}, {CP_RECLENCL_VARIABLE, 0xFFFFFFFFu}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lenClass);
    std::string path = Path("d" + std::to_string(c.lenClass));
    LdmWriteFile(path, Slots(4, 'x'));
    RecioShape shape;
    shape.recLenCl = c.lenClass;
    OFI *f = Open(path, shape, false).pOFI;
    f->pAFE->phyEof = 5;
    ASSERT_EQ(PlatFaultSet("DosRead", 1, ERROR_READ_FAULT, 0), 0u);
    ASSERT_EQ(PlatFaultSet("DosSetFilePtr", 1, ERROR_SEEK, 0), 0u);
    for (uint32_t n : {5u, 9u}) {
      EXPECT_EQ(ReadRecord(f, n, 0), 0);
      EXPECT_EQ(QelObjLen(f->pRecordBuf), 10u);
      EXPECT_EQ(QelObjCp(f->pRecordBuf), CP_RECINA);
      EXPECT_EQ(QelObjRead32(f->pRecordBuf), c.number);
    }
    // The faults are still armed for the next call: nothing was read.
    char b;
    ULONG cb = 0;
    EXPECT_EQ(DosRead(f->hFile, &b, 1, &cb), ERROR_READ_FAULT);
    PlatFaultClearAll();
    EXPECT_TRUE(ReplyCps().empty());
  }
}

// The last slot may end with its object; a file that ends inside the object
// is a short read.
TEST_F(RecioTestF, ShortLastSlotReadsWhenItHoldsTheObject) {
  std::string path = Path("d.rec");
  std::string obj = ObjSlot(std::string(24, 'z'), 30);
  LdmWriteFile(path, ObjSlot("first") + obj);
  OFI *f = Open(path, RecioShape{}, false).pOFI;
  f->pAFE->phyEof = 3;
  ASSERT_EQ(ReadRecord(f, 2, 0), 0);
  EXPECT_EQ(QelObjLen(f->pRecordBuf), 30u);
  EXPECT_EQ(ReplyCps().size(), 0u);

  LdmWriteFile(path, ObjSlot("first") + obj.substr(0, 20));
  EXPECT_EQ(ReadRecord(f, 2, 0), SEV_ERROR);
  EXPECT_EQ(ReplyCps(), std::vector<uint16_t>{CP_RPY_1254});
  // Nothing at all in the slot: end of file.
  f->pAFE->phyEof = 4;
  EXPECT_EQ(ReadRecord(f, 3, 0), SEV_ERROR);
  EXPECT_EQ(ReplyCps().size(), 1u);
}

// A slot is written up to the longer of its new and old object; what lies
// between is zero, what lies after is untouched.
TEST_F(RecioTestF, WriteCoversTheOldObjectWithZeros) {
  struct Case {
    uint32_t newLen, minLen, written;
  } cases[] = {{20, 50, 50}, {20, 0, kSlot}, {50, 20, 50}, {kSlot, 50, kSlot}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.newLen << "/" << c.minLen);
    std::string path = Path("w" + std::to_string(c.newLen) + "_" + std::to_string(c.minLen));
    LdmWriteFile(path, Slots(2, 'x'));
    OFI *f = Open(path, RecioShape{}, false).pOFI;
    f->pAFE->phyEof = 3;
    SetRecord(f, std::string(c.newLen - DDM_HDR, 'n'));
    ASSERT_EQ(WriteRecord(f, 1, c.minLen), 0);
    std::string got = LdmReadFile(path);
    ASSERT_EQ(got.size(), 2 * kSlot);
    EXPECT_EQ(got.substr(6, c.newLen - 6), std::string(c.newLen - 6, 'n'));
    EXPECT_EQ(got.substr(c.newLen, c.written - c.newLen), std::string(c.written - c.newLen, '\0'));
    EXPECT_EQ(got.substr(c.written, 2 * kSlot - c.written), std::string(2 * kSlot - c.written, 'x'));
    EXPECT_EQ(f->pAFE->phyEof, 3u);   // slot 1 lies below PHYEOF
  }
}

// ---- inactive records into a gap ---------------------------------------------------

TEST_F(RecioTestF, RecinaBldFillsExactlyTheGap) {
  std::string path = Path("d.rec");
  LdmWriteFile(path, Slots(2, 'x'));
  OFI *f = Open(path, RecioShape{}, false).pOFI;
  f->pAFE->phyEof = 3;
  ASSERT_EQ(RECINA_bld(f, 3), 0);   // no gap
  EXPECT_EQ(LdmReadFile(path).size(), 2 * kSlot);

  ASSERT_EQ(RECINA_bld(f, 6), 0);
  EXPECT_EQ(f->pAFE->phyEof, 6u);
  EXPECT_EQ(f->curRecNbr, 5u);
  std::string got = LdmReadFile(path);
  ASSERT_EQ(got.size(), 5 * kSlot);
  EXPECT_EQ(got.substr(0, 2 * kSlot), Slots(2, 'x'));
  std::string ina(kSlot, '\0');
  QelObjWrite32(ina.data(), CP_RECINA, kRecLen);
  for (uint32_t n = 3; n <= 5; ++n) EXPECT_EQ(got.substr((n - 1) * kSlot, kSlot), ina) << n;
  EXPECT_EQ(ReplyCps().size(), 0u);
}

// A write that fails after its forced lock leaves no lock behind.
TEST_F(RecioTestF, RecinaBldFaultStopsAndGivesBackItsLock) {
  std::string path = Path("d.rec");
  OFI *f = Open(path, RecioShape{}).pOFI;
  ASSERT_EQ(PlatFaultSet("DosWrite", 2, ERROR_DISK_FULL, 1), 0u);
  EXPECT_EQ(RECINA_bld(f, 4), SEV_ERROR);
  EXPECT_EQ(ReplyCps(), std::vector<uint16_t>{CP_RPY_120F});
  EXPECT_EQ(f->curRecNbr, 1u);
  OtherHandle other(path);
  EXPECT_TRUE(other.CanLock(1));
  EXPECT_TRUE(other.CanLock(2));
}

// ---- record locks and the held record -------------------------------------------------

TEST_F(RecioTestF, SetRecordLockAppendsWhatTheReadNeeds) {
  struct Case {
    bool locking;
    uint32_t held, flags, rec;
    int relWithout;
    std::vector<std::pair<uint16_t, uint32_t>> entries;   // kind, record
    int rel, take;
  } cases[] = {
      {true, 0, LDM_AF_UPDINT, 7, 1, {{IO_LOCK, 7}}, 0, 1},
      {true, 3, LDM_AF_UPDINT, 7, 1, {{IO_UNLOCK, 3}, {IO_LOCK, 7}}, 1, 1},
      {true, 7, LDM_AF_UPDINT, 7, 1, {}, 0, 0},
      {true, 3, 0, 7, 1, {{IO_UNLOCK, 3}}, 1, 0},
      {true, 3, 0, 7, 0, {}, 0, 0},
      {true, 0, LDM_AF_RECNBR, 7, 1, {}, 0, 0},
      {false, 3, LDM_AF_UPDINT, 7, 1, {}, 1, 1},   // bookkeeping only
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.locking << " held " << c.held << " flags " << c.flags);
    RecioShape shape;
    shape.locking = c.locking;
    OFI *f = Open(Path("l" + std::to_string(opens_.size())), shape).pOFI;
    f->heldRecord = c.held;
    uint8_t *pCur = f->ioArea;
    uint32_t cb = 0;
    int rel = -1, take = -1;
    (void)SetRecordLock(f, c.flags, c.rec, &pCur, &cb, 0, &rel, &take, c.relWithout);
    EXPECT_EQ(rel, c.rel);
    EXPECT_EQ(take, c.take);
    ASSERT_EQ(cb, IO_RANGE_ENTRY_SIZE * c.entries.size());
    EXPECT_EQ(pCur, f->ioArea + cb);
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const uint8_t *e = f->ioArea + IO_RANGE_ENTRY_SIZE * i;
      EXPECT_EQ(QelGet16(e), c.entries[i].first);
      EXPECT_EQ(QelGet16(e + 2), 1u);
      EXPECT_EQ(QelGet32(e + 4), LockOff(c.entries[i].second));
      EXPECT_EQ(QelGet32(e + 8), 0u);   // the offset's high half
      EXPECT_EQ(QelGet32(e + 12), kSlot);
    }
  }
}

TEST_F(RecioTestF, UpdateIntentReadHoldsTheRecordAndPlainReadReleasesIt) {
  OFI *f = DirectWithRecords(5, true);
  OtherHandle other(Path("d.rec"));
  ASSERT_EQ(ReadRecord(f, 3, LDM_AF_UPDINT), 0);
  EXPECT_EQ(f->heldRecord, 3u);
  EXPECT_NE(f->cursorFlags & CUR_LOCKHELD, 0);
  EXPECT_FALSE(other.CanLock(3));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(f->pRecordBuf) + 6, 4), "rec3");

  ASSERT_EQ(ReadRecord(f, 4, LDM_AF_UPDINT), 0);   // moves the lock
  EXPECT_EQ(f->heldRecord, 4u);
  EXPECT_TRUE(other.CanLock(3));
  EXPECT_FALSE(other.CanLock(4));

  ASSERT_EQ(ReadRecord(f, 4, LDM_AF_UPDINT), 0);   // already held: kept
  EXPECT_FALSE(other.CanLock(4));

  ASSERT_EQ(ReadRecord(f, 5, 0), 0);
  EXPECT_EQ(f->heldRecord, 0u);
  EXPECT_EQ(f->cursorFlags & CUR_LOCKHELD, 0);
  EXPECT_TRUE(other.CanLock(4));
}

// A list that fails part-way leaves the open holding what it held before.
TEST_F(RecioTestF, FailedReadKeepsTheHeldRecordFault) {
  for (uint32_t flags : {uint32_t{LDM_AF_UPDINT}, uint32_t{0}}) {
    SCOPED_TRACE(flags);
    OFI *f = DirectWithRecords(8, true);
    OtherHandle other(Path("d.rec"));
    ASSERT_EQ(ReadRecord(f, 3, LDM_AF_UPDINT), 0);
    ASSERT_EQ(PlatFaultSet("DosRead", 1, ERROR_ACCESS_DENIED, 1), 0u);
    EXPECT_EQ(ReadRecord(f, 7, flags), SEV_ERROR);
    EXPECT_EQ(ReplyCps(), std::vector<uint16_t>{CP_RPY_123B});
    EXPECT_EQ(f->heldRecord, 3u);
    EXPECT_NE(f->cursorFlags & CUR_LOCKHELD, 0);
    EXPECT_FALSE(other.CanLock(3));
    EXPECT_TRUE(other.CanLock(7));
    Close(opens_.back());
  }
}

// A record locked by another process fails at once with the lock-conflict
// reply naming the open's current record; the held record stays.
TEST_F(RecioTestF, RecordLockedByAnotherProcessFailsAtOnceMultiProcess) {
  OFI *f = DirectWithRecords(8, true);
  ASSERT_EQ(ReadRecord(f, 3, LDM_AF_UPDINT), 0);
  f->curRecNbr = 5;   // the reply names the current record, not the held one
  std::string ready = Path("ready");
  int pid = LdmSpawn({LdmHelperPath("helper_share"), Path("child.out"),
                      "open:" + Path("d.rec") + ":2:0x40",
                      "lock:" + std::to_string(LockOff(7)) + ":" + std::to_string(kSlot),
                      "ready:" + ready, "wait"});
  ASSERT_GT(pid, 0);
  // The child sleeps until killed: kill it on every way out of the test.
  struct Reaper {
    int pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      LdmWait(pid);
    }
  } reaper{pid};
  // Generous: a loaded machine may be slow to start the child.
  for (int i = 0; i < 3000 && access(ready.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(access(ready.c_str(), F_OK), 0);

  // At once: a lock request that waited would never come back.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadRecord(f, 7, LDM_AF_UPDINT), SEV_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  std::vector<uint8_t> log = TakeReplies();
  EXPECT_EQ(ReplyParam32(log, CP_RPY_124A, QELRUN_CP_RECNBR), 5);
  EXPECT_EQ(f->heldRecord, 3u);
  OtherHandle other(Path("d.rec"));
  EXPECT_FALSE(other.CanLock(3));

  // A plain read of the locked bytes is refused too.
  EXPECT_EQ(ReadRecord(f, 7, 0), SEV_ERROR);
  EXPECT_EQ(ReplyParam32(TakeReplies(), CP_RPY_124A, QELRUN_CP_RECNBR), 5);
}

// A record read and write allocate nothing: they work with every allocation failing.
TEST_F(RecioTestF, RecordAccessNeedsNoMemoryFault) {
  OFI *f = DirectWithRecords(2, true);
  ASSERT_EQ(PlatFaultSet("GetMemory", 1, ERROR_NOT_ENOUGH_MEMORY, 0), 0u);
  SetRecord(f, std::string(kRecLen, 'm'));
  EXPECT_EQ(WriteRecord(f, 3), 0);
  EXPECT_EQ(ReadRecord(f, 1, LDM_AF_UPDINT), 0);
  EXPECT_EQ(ReadRecord(f, 3, 0), 0);
  EXPECT_EQ(f->pRecordBuf[6], 'm');
  EXPECT_EQ(f->pAFE->phyEof, 4u);
}

TEST_F(RecioTestF, ExecuteRefusesAnUnknownEntry) {
  OFI *f = Open(Path("d.rec"), RecioShape{}).pOFI;
  uint8_t list[4] = {9, 0, 0, 0};
  uint32_t done = 7;
  EXPECT_EQ(FileIO_Execute(f->hFile, list, 4, &done, f->pAFE), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(done, 0u);
}

// A seek not directly followed by its transfer moves the file pointer, and
// the transfer then runs at it; a read past the end is code 38.
TEST_F(RecioTestF, ExecuteRunsLoneSeeksAndTransfers) {
  std::string path = Path("d.rec");
  LdmWriteFile(path, ObjSlot("one") + ObjSlot("two"));
  OFI *f = Open(path, RecioShape{}, false).pOFI;
  uint8_t buf[kSlot] = {};
  uint8_t list[OFI_IOAREA_SIZE];
  uint8_t *pCur = list;
  uint32_t cb = 0, done = 0;
  IoAppendSeek(&pCur, &cb, kSlot);
  IoAppendRange(&pCur, &cb, IO_LOCK, 0, 1);
  IoAppendTransfer(&pCur, &cb, IO_READ, buf, kSlot);
  IoAppendRange(&pCur, &cb, IO_UNLOCK, 0, 1);
  ASSERT_EQ(FileIO_Execute(f->hFile, list, cb, &done, f->pAFE), 0u);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(QelGet32(list + IO_SEEK_POS_AT), kSlot);         // the position reached
  EXPECT_EQ(QelGet32(list + IO_SEEK_ENTRY_SIZE + IO_RANGE_ENTRY_SIZE + IO_XFER_DONE_AT),
            kSlot);                                          // bytes read
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 6, 3), "two");

  pCur = list;
  cb = 0;
  IoAppendTransfer(&pCur, &cb, IO_READ, buf, kSlot);        // at the end now
  EXPECT_EQ(FileIO_Execute(f->hFile, list, cb, &done, f->pAFE), ERROR_HANDLE_EOF);
  EXPECT_EQ(done, 0u);
}

// ---- files past 4 GiB --------------------------------------------------------------------

// A direct file of 64000-byte records, sparse: slot offsets and record-lock
// ranges are 64-bit, so no record past 2^31 or 2^32 bytes lands on, or locks,
// another one.
class BigRecio : public RecioTestF {
 protected:
  static constexpr uint32_t kBigLen = 64000, kBigSlot = kBigLen + DDM_HDR;
  static LONGLONG BigOff(uint32_t n) { return LONGLONG{n - 1} * kBigSlot; }
  static std::string BigRecord(uint32_t n) {
    std::string r = "record " + std::to_string(n) + " ";
    return r + std::string(kBigLen - r.size(), static_cast<char>('a' + n % 26));
  }
  // Whether the record buffer holds record n as BigRecord wrote it (the
  // first bytes are shown when not: the record that is there instead).
  static testing::AssertionResult HoldsBigRecord(const OFI *f, uint32_t n) {
    std::string got(reinterpret_cast<const char *>(f->pRecordBuf) + DDM_HDR, kBigLen);
    if (QelObjLen(f->pRecordBuf) == kBigSlot && got == BigRecord(n))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "holds \"" << got.substr(0, 20) << "...\"";
  }
  OFI *OpenBig(const std::string &name) {
    RecioShape shape;
    shape.recLen = kBigLen;
    shape.locking = true;
    OFI *f = Open(Path(name), shape).pOFI;
    f->pAFE->phyEof = 1;
    return f;
  }
  static off_t FileSize(const std::string &path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_size;
  }
};

TEST_F(BigRecio, RecordsOnBothSidesOfTwoAndFourGiBReadBackIntact) {
  // 33551 ends below 2^31, 33552 straddles it; 67102 ends below 2^32, 67103
  // straddles it, 67104 lies past it (a 32-bit offset puts it over records 1
  // and 2).
  const uint32_t recs[] = {1, 2, 33551, 33552, 33553, 67102, 67103, 67104, 67105};
  static_assert(uint64_t{33551} * kBigSlot <= (uint64_t{1} << 31) &&
                uint64_t{33552} * kBigSlot > (uint64_t{1} << 31));
  static_assert(uint64_t{67102} * kBigSlot <= (uint64_t{1} << 32) &&
                uint64_t{67103} * kBigSlot > (uint64_t{1} << 32));
  OFI *f = OpenBig("big.rec");
  f->pAFE->phyEof = 67106;   // every slot up to the last is read from the file
  for (uint32_t n : recs) {
    SetRecord(f, BigRecord(n));
    ASSERT_EQ(WriteRecord(f, n), 0) << n;
  }
  EXPECT_EQ(FileSize(Path("big.rec")), BigOff(67106));
  for (uint32_t n : recs) {
    SCOPED_TRACE(n);
    ASSERT_EQ(ReadRecord(f, n, 0), 0);
    EXPECT_TRUE(HoldsBigRecord(f, n));
  }
  EXPECT_TRUE(ReplyCps().empty());
}

TEST_F(BigRecio, ALockPastFourGiBKeepsOffItsOwnRecordOnly) {
  OFI *f = OpenBig("big.rec");
  f->pAFE->phyEof = 67106;
  SetRecord(f, BigRecord(67104));
  ASSERT_EQ(WriteRecord(f, 67104), 0);
  ASSERT_EQ(ReadRecord(f, 67104, LDM_AF_UPDINT), 0);
  ASSERT_EQ(f->heldRecord, 67104u);

  OtherHandle other(Path("big.rec"));
  auto canLock = [&](LONGLONG off) {
    FILELOCKL fl{off, kBigSlot};
    if (DosSetFileLocksL(other.h, nullptr, &fl, 0, 0) != 0) return false;
    EXPECT_EQ(DosSetFileLocksL(other.h, &fl, nullptr, 0, 0), 0u);
    return true;
  };
  // The records the lock would wrap onto are free to the other handle.
  EXPECT_TRUE(canLock(BigOff(1)));
  EXPECT_TRUE(canLock(BigOff(2)));
  char b[16];
  ULONG n = 0;
  EXPECT_EQ(PlatWriteAt(other.h, BigOff(1) + 27322, "written by other", 16, &n), NO_ERROR);
  // The record itself is not.
  EXPECT_FALSE(canLock(BigOff(67104)));
  EXPECT_EQ(PlatReadAt(other.h, BigOff(67104) + 10, b, sizeof b, &n), ERROR_LOCK_VIOLATION);
  // Released with a plain read, it is.
  ASSERT_EQ(ReadRecord(f, 67104, 0), 0);
  EXPECT_TRUE(canLock(BigOff(67104)));
  EXPECT_TRUE(ReplyCps().empty());
}

// A write that cannot be carried out changes nothing: not the file, not
// PHYEOF, and no lock stays behind.  The highest record number of a 64000-byte
// file lies at 2^48 bytes: past the largest file ext4 takes (16 TiB), within
// what tmpfs or xfs take, where it is written and read back like any other.
TEST_F(BigRecio, AWriteThatFailsChangesNothingFault) {
  OFI *f = OpenBig("big.rec");
  SetRecord(f, BigRecord(1));
  ASSERT_EQ(WriteRecord(f, 1), 0);
  ASSERT_EQ(f->pAFE->phyEof, 2u);

  ASSERT_EQ(PlatFaultSet("DosWrite", 1, ERROR_DISK_FULL, 1), 0u);
  SetRecord(f, BigRecord(2));
  EXPECT_EQ(WriteRecord(f, 2), SEV_ERROR);
  EXPECT_EQ(ReplyCps(), std::vector<uint16_t>{CP_RPY_120F});
  EXPECT_EQ(f->pAFE->phyEof, 2u);

  // Record 0xFFFFFFFF has no PHYEOF after it: refused before anything is done.
  f->pAFE->phyEof = 0xFFFFFFFFu;
  SetRecord(f, BigRecord(7));
  EXPECT_EQ(WriteRecord(f, 0xFFFFFFFFu), SEV_ERROR);
  EXPECT_EQ(ReplyParam32(TakeReplies(), CP_RPY_120C, QELRUN_CP_RECNBR), 0xFFFFFFFFu);
  EXPECT_EQ(f->pAFE->phyEof, 0xFFFFFFFFu);

  constexpr uint32_t kLast = 0xFFFFFFFEu;
  f->pAFE->phyEof = kLast;
  SetRecord(f, BigRecord(kLast));
  uint16_t sev = WriteRecord(f, kLast);
  if (sev == SEV_OK) {
    EXPECT_EQ(f->pAFE->phyEof, kLast + 1);
    EXPECT_EQ(FileSize(Path("big.rec")), BigOff(kLast) + kBigSlot);
    ASSERT_EQ(ReadRecord(f, kLast, 0), 0);
    EXPECT_TRUE(HoldsBigRecord(f, kLast));
  } else {
    EXPECT_EQ(sev, SEV_ERROR);
    EXPECT_EQ(ReplyCps(), std::vector<uint16_t>{CP_RPY_120F});
    EXPECT_EQ(f->pAFE->phyEof, kLast);
    EXPECT_EQ(FileSize(Path("big.rec")), BigOff(2));
  }
  OtherHandle other(Path("big.rec"));
  FILELOCKL fl{BigOff(kLast), kBigSlot};
  EXPECT_EQ(DosSetFileLocksL(other.h, nullptr, &fl, 0, 0), 0u);
  ASSERT_EQ(ReadRecord(f, 1, 0), 0);
  EXPECT_TRUE(HoldsBigRecord(f, 1));
}

// ---- checks -----------------------------------------------------------------------------

// Refused checks each log their reply; the result field ends with the
// severity of the last one.
TEST_F(RecioTestF, ChecksAccumulateTheirReplies) {
  OFI *f = Open(Path("d.rec"), RecioShape{}).pOFI;
  f->accessIntents = CAP_INS;
  uint16_t result = 0;
  EXPECT_EQ(AddressChk(f, f, 1, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(AccessFlagsChk(f, LDM_AF_NODATA | LDM_AF_KEEPLOCK, LDM_AF_KEEPLOCK, &result), 0);
  EXPECT_EQ(result, SEV_SEVERE);
  EXPECT_EQ(CheckNodata(0, f, &result), 0);
  EXPECT_EQ(result, SEV_ERROR);
  EXPECT_EQ(Updint_Chk(f, LDM_AF_UPDINT, &result), 0);
  EXPECT_EQ(AddressChk(f, nullptr, 3, &result), 0);
  EXPECT_EQ(result, SEV_SEVERE);
  std::vector<uint8_t> log = TakeReplies();
  EXPECT_EQ(ReplyParam32(log, CP_RPY_F205, QELRUN_CP_SRVDGN), LDM_AF_KEEPLOCK);
  EXPECT_EQ(ReplyParam32(log, CP_RPY_F212, QELRUN_CP_SRVDGN), 3);

  // Passing checks leave the field alone.
  result = 0;
  f->accessIntents = CAP_GET | CAP_DEL;
  EXPECT_EQ(CheckNodata(0, f, &result) | Updint_Chk(f, LDM_AF_UPDINT, &result), 0);
  EXPECT_EQ(AccessMethodChk(f, 0x0F, &result), 0);
  EXPECT_EQ(result, 0);
  f->accessMethods = 0x02;
  EXPECT_EQ(AccessMethodChk(f, 0x06, &result), SEV_ERROR);
  EXPECT_EQ(result, SEV_ERROR);
}

TEST_F(RecioTestF, ReturnBufferChkAcceptsNullOnlyWhenNothingIsReturned) {
  OFI *f = Open(Path("d.rec"), RecioShape{}).pOFI;
  struct Case {
    uint32_t flags;
    bool refused;
  } cases[] = {{LDM_AF_NODATA, false}, {0, true}, {LDM_AF_NODATA | LDM_AF_RECNBR, true},
               {LDM_AF_NODATA | LDM_AF_KEYVAL, true}, {LDM_AF_NODATA | LDM_AF_UPDINT, false}};
  for (const Case &c : cases) {
    uint16_t result = 0;
    EXPECT_EQ(ReturnBufferChk(f, nullptr, c.flags, 4, &result), 0);
    EXPECT_EQ(result, c.refused ? SEV_SEVERE : 0) << c.flags;
    uint8_t b = 0;
    EXPECT_EQ(ReturnBufferChk(f, &b, c.flags, 4, &result), 0);
  }
}

TEST_F(RecioTestF, DamageRecordChkNamesTheCurrentRecord) {
  OFI *f = Open(Path("d.rec"), RecioShape{}).pOFI;
  SetRecord(f, "ok");
  EXPECT_EQ(DamageRecordChk(f, SEV_WARNING), 0);
  QelObjWrite(f->pRecordBuf, 0x1234, "xx", 2);
  f->curRecNbr = 12;
  EXPECT_EQ(DamageRecordChk(f, SEV_WARNING), SEV_WARNING);
  EXPECT_EQ(ReplyParam32(TakeReplies(), CP_RPY_1249, QELRUN_CP_RECNBR), 12);
}

TEST_F(RecioTestF, IVLrcdChkComparesLengths) {
  OFI *f = Open(Path("d.rec"), RecioShape{}).pOFI;
  auto obj = [](uint16_t cp, uint32_t dataLen, uint32_t nbr) {
    std::vector<uint8_t> o(DDM_HDR + dataLen);
    QelObjSetHdr(o.data(), DDM_HDR + dataLen, cp);
    if (cp == CP_RECINA) QelPut32(o.data() + DDM_HDR, nbr);
    return o;
  };
  struct Case {
    std::vector<uint8_t> now, next;
    uint16_t sev;
  } cases[] = {
      {obj(CP_RECINA, 4, 0xFFFFFFFFu), obj(CP_RECORD, 33, 0), 0},
      {obj(CP_RECINA, 4, 33), obj(CP_RECORD, 33, 0), 0},
      {obj(CP_RECINA, 4, 32), obj(CP_RECORD, 33, 0), SEV_ERROR},
      {obj(CP_RECORD, 33, 0), obj(CP_RECORD, 33, 0), 0},
      {obj(CP_RECORD, 33, 0), obj(CP_RECORD, 34, 0), SEV_ERROR},
      {obj(CP_RECINA, 4, 0xFFFFFFFFu), obj(CP_RECINA, 4, 20), 0},
      {obj(CP_RECINA, 4, 20), obj(CP_RECINA, 4, 20), 0},
      {obj(CP_RECINA, 4, 20), obj(CP_RECINA, 4, 21), SEV_ERROR},
      {obj(CP_RECORD, 33, 0), obj(CP_RECINA, 4, 21), 0},
      {obj(CP_RECORD, 33, 0), obj(0x1111, 2, 0), 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    memcpy(f->pRecordBuf, cases[i].now.data(), cases[i].now.size());
    EXPECT_EQ(IVLrcd_chk(f, cases[i].next.data()), cases[i].sev) << i;
  }
  EXPECT_TRUE(ReplyCps().empty());
}

// ---- reply sizes and builders -----------------------------------------------------------

TEST_F(RecioTestF, RtnDtaLenChkAtTheBufferBoundary) {
  RecioOpen &o = Open(Path("k.rec"), RecioShape{});
  OFI *f = o.pOFI;
  // A key of two fields, 5 + 3 bytes.
  uint8_t keyDef[6 + 32] = {};
  QelObjSetHdr(keyDef, sizeof keyDef, CP_KEYDEF);
  QelPut16(keyDef + 6 + 10, 5);
  QelPut16(keyDef + 6 + 16 + 10, 3);
  f->pAFE->pKeyDef = keyDef;
  SetRecord(f, std::string(44, 'r'));   // a 50-byte RECORD
  const uint32_t all = LDM_AF_RECNBR | LDM_AF_KEYVAL;
  struct Case {
    uint32_t flags, recCount;
    int oneLess;
    bool inactive;
    uint32_t need;
  } cases[] = {
      {all, 2, 0, false, 6 + 10 + 10 + 14 + 50},
      {all, 1, 0, false, 6 + 10 + 14 + 50},
      {all, 1, 0, true, 6 + 10 + 10 + 10},
      {LDM_AF_RECNBR, 1, 1, false, 10},        // insertion feedback: no record
      {0, 1, 0, false, 50},
      {LDM_AF_NODATA | LDM_AF_KEYVAL, 1, 0, false, 14},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.flags << " " << c.recCount << " " << c.oneLess);
    if (c.inactive)
      RecioSetInactive(f->pAFE, f->pRecordBuf);
    else
      SetRecord(f, std::string(44, 'r'));
    std::vector<uint8_t> buf(c.need + 1, 0xEE);
    EXPECT_EQ(RtnDtaLenChk(c.flags, f, buf.data(), c.need, c.recCount, c.oneLess), 0);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_TRUE(ReplyCps().empty());
    EXPECT_EQ(RtnDtaLenChk(c.flags, f, buf.data(), c.need - 1, c.recCount, c.oneLess), SEV_SEVERE);
    EXPECT_EQ(QelGet32(buf.data()), c.need);
    EXPECT_EQ(ReplyParam32(TakeReplies(), CP_RPY_F211, QELRUN_CP_SRVDGN), 2);
  }
  // Fewer than 4 bytes: refused, nothing written.
  uint8_t small[3] = {0xEE, 0xEE, 0xEE};
  EXPECT_EQ(RtnDtaLenChk(0, f, small, 3, 1, 0), SEV_SEVERE);
  EXPECT_EQ(small[0], 0xEE);
  EXPECT_EQ(small[2], 0xEE);
  // Nothing to return: nothing checked.
  EXPECT_EQ(RtnDtaLenChk(LDM_AF_RECNBR | LDM_AF_NODATA, f, nullptr, 0, 1, 1), 0);
  f->pAFE->pKeyDef = nullptr;
}

TEST_F(RecioTestF, BuildersWriteWhenTheObjectFitsAndNothingWhenNot) {
  OFI *f = Open(Path("d.rec"), RecioShape{}).pOFI;
  SetRecord(f, "hello");
  struct Case {
    const char *name;
    uint32_t len;
    uint16_t cp;
    uint16_t (*build)(OFI *, uint8_t **, uint32_t *);
  } cases[] = {
      {"RECORD", 11, CP_RECORD, [](OFI *o, uint8_t **c, uint32_t *l) { return RECORD_bld(o, c, l); }},
      {"RECNBR", 10, CP_RECNBR, [](OFI *o, uint8_t **c, uint32_t *l) { return RECNBR_bld(o, 9, c, l); }},
      {"RECCNT", 10, CP_RECCNT, [](OFI *o, uint8_t **c, uint32_t *l) { return RECCNT_bld(o, 2, c, l); }},
      {"RECAL", 6, CP_RECAL, [](OFI *o, uint8_t **c, uint32_t *l) { return RECAL_bld(o, c, l); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buf[16];
    memset(buf, 0xEE, sizeof buf);
    uint8_t *pCur = buf;
    uint32_t left = c.len - 1;
    EXPECT_EQ(c.build(f, &pCur, &left), SEV_SEVERE);
    EXPECT_EQ(pCur, buf);
    EXPECT_EQ(left, c.len - 1);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(ReplyCps(), std::vector<uint16_t>{CP_RPY_F211});
    left = c.len;
    EXPECT_EQ(c.build(f, &pCur, &left), 0);
    EXPECT_EQ(pCur, buf + c.len);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(QelObjCp(buf), c.cp);
    EXPECT_EQ(QelObjLen(buf), c.len);
  }
}

// KEYVAL_bld goes through the key layer's builder and passes its failure on.
TEST_F(RecioTestF, KeyvalBldUsesTheKeyLayer) {
  OFI *f = Open(Path("d.rec"), RecioShape{}).pOFI;
  SetRecord(f, "abcdef");
  RecioBuildKeyFn saved = RecioBuildKey;
  RecioBuildKey = [](OFI *, const uint8_t *pRec, uint8_t *pKey, uint32_t cap, int) -> uint16_t {
    if (cap < 9) return SEV_SEVERE;
    QelObjWrite(pKey, CP_KEYVAL, QelObjData(pRec) + 1, 3);
    return 0;
  };
  uint8_t buf[16] = {};
  uint8_t *pCur = buf;
  uint32_t left = 8;
  EXPECT_EQ(KEYVAL_bld(f, &pCur, &left), SEV_SEVERE);
  EXPECT_EQ(pCur, buf);
  left = 16;
  EXPECT_EQ(KEYVAL_bld(f, &pCur, &left), 0);
  EXPECT_EQ(left, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 6, 3), "bcd");
  RecioBuildKey = saved;
}

// A group whose RECCNT stayed 1 loses it, and a RECAL left around one object
// goes too; the next group behind moves down with its markers.
TEST_F(RecioTestF, AdjustRecordStripsACountOfOne) {
  OFI *f = Open(Path("d.rec"), RecioShape{}).pOFI;
  SetRecord(f, "abcd");   // RECORD of 10 bytes
  uint8_t buf[128];
  uint8_t *pCur = buf;
  uint32_t left = sizeof buf;
  RecReplyMarks m{};
  ASSERT_EQ(RecalBld(f, 1, &pCur, &left, &m), 0);
  ASSERT_EQ(RecCountBld(f, 1, 1, &pCur, &left, &m), 0);
  ASSERT_EQ(RecNumberBld(f, 5, 1, &pCur, &left, &m), 0);
  ASSERT_EQ(DataBld(f, 1, &pCur, &left, &m), 0);
  EXPECT_EQ(QelObjLen(buf), 6u + 10 + 10 + 10);
  ASSERT_EQ(RecalBld(f, 2, &pCur, &left, &m), 0);
  ASSERT_EQ(RecCountBld(f, 1, 2, &pCur, &left, &m), 0);
  ASSERT_EQ(DataBld(f, 2, &pCur, &left, &m), 0);
  ASSERT_EQ(pCur - buf, 36 + 26);

  AdjustRecord(&m, &pCur, &left);
  EXPECT_EQ(pCur - buf, 26 + 26);
  EXPECT_EQ(left, sizeof buf - 52);
  EXPECT_EQ(QelObjLen(buf), 26u);
  EXPECT_EQ(QelObjCp(buf + 6), CP_RECNBR);
  EXPECT_EQ(QelObjCp(buf + 16), CP_RECORD);
  EXPECT_EQ(m.first.pRecord, buf + 16);
  EXPECT_EQ(m.later.pRecal, buf + 26);
  EXPECT_EQ(m.later.pRecord, buf + 26 + 16);
  EXPECT_EQ(QelObjCp(buf + 26), CP_RECAL);

  // The next group alone: RECCNT and RECAL both go.
  m.first = m.later;
  m.later = RecGroupMarks{};
  AdjustRecord(&m, &pCur, &left);
  EXPECT_EQ(pCur - buf, 26 + 10);
  EXPECT_EQ(QelObjCp(buf + 26), CP_RECORD);
  EXPECT_EQ(m.first.pRecord, buf + 26);
  EXPECT_EQ(m.first.pRecal, nullptr);

  // A count above 1 stays.
  RecReplyMarks k{};
  uint8_t *pK = pCur;
  ASSERT_EQ(RecalBld(f, 1, &pCur, &left, &k), 0);
  ASSERT_EQ(RecCountBld(f, 2, 1, &pCur, &left, &k), 0);
  ASSERT_EQ(DataBld(f, 1, &pCur, &left, &k), 0);
  AdjustRecord(&k, &pCur, &left);
  EXPECT_EQ(QelObjLen(pK), 26u);
}

// ---- is it a record file -----------------------------------------------------------------

TEST_F(RecioTestF, VerifyTORVFileByName) {
  // Open: known without reading attributes.
  std::string open = Path("open.rec");
  Open(open, RecioShape{});
  ASSERT_EQ(PlatFaultSet("DosFindFirst", 1, ERROR_ACCESS_DENIED, 0), 0u);
  ASSERT_EQ(PlatFaultSet("DosQueryPathInfo", 1, ERROR_ACCESS_DENIED, 0), 0u);
  EXPECT_EQ(VerifyTORVFileByName(open.c_str()), 1);
  PlatFaultClearAll();
  EXPECT_TRUE(ReplyCps().empty());

  std::string plain = Path("plain.txt");
  LdmWriteFile(plain, "text");
  EXPECT_EQ(VerifyTORVFileByName(plain.c_str()), 0);
  EXPECT_EQ(ReplyCps(), std::vector<uint16_t>{CP_RPY_123B});

  std::string rec = Path("closed.rec");
  LdmWriteFile(rec, "");
  uint8_t list[2 + 8];
  QelPut16(list, 1);
  QelObjWrite16(list + 2, CP_FILCLS, CP_FILCLS_DIRECT);
  HFILE h = 0;
  ULONG action = 0;
  ASSERT_EQ(DosOpen(rec.c_str(), &h, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                    OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
            0u);
  ASSERT_EQ(SetAttributeByHandle(h, rec.c_str(), list, QELRUN_NEW_POOL), 0);
  ASSERT_EQ(DosClose(h), 0u);
  EXPECT_EQ(VerifyTORVFileByName(rec.c_str()), 1);
  EXPECT_TRUE(ReplyCps().empty());

  EXPECT_EQ(VerifyTORVFileByName(Path("missing").c_str()), 0);
  EXPECT_EQ(ReplyCps(), std::vector<uint16_t>{CP_RPY_120E});
}

}  // namespace
