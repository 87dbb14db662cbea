// Forcing buffers: buffered inserts written and the open kept as it was
// (later inserts land behind them at close), the kept attributes written
// unless the open only reads, the held record released, the data file's
// counters handed to its index files, failures of each step, and, across
// processes, a reader that sees every forced record and a writer killed
// right after the force that loses none of them.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "attributes/filemgmt_fixture.h"

namespace {

class ForceTest : public FileMgmtTest {
 protected:
  // A sequential file of fixed-length records: bare slots without the
  // delete capability, record objects with it.
  std::string SeqFile(bool objectSlots) {
    std::string p = Path(objectSlots ? "seqobj" : "seqbare");
    Shape s;
    s.fileClass = CP_FILCLS_SEQUENTIAL;
    s.createFlags = LDM_CRT_GETCP | LDM_CRT_INSCP | (objectSlots ? LDM_CRT_DELCP : 0);
    EXPECT_EQ(Create(p, s), 0u);
    return p;
  }

  // Buffers `count` records at the end of file, as the insert command puts
  // them into an open's insert buffer.
  static void Buffer(OFI *f, uint32_t count) {
    ASSERT_EQ(f->bufferedInserts, 1u);
    AFE *a = f->pAFE;
    uint32_t s = RecioSlotSize(a);
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_LE(f->bufferedCount + s, f->bufferSize);
      std::string r = Rec(a->eofNbr);
      uint8_t *slot = f->pRecordBuf + f->bufferedCount;
      std::memset(slot, 0, s);
      if (RecioBareSlots(a))
        std::memcpy(slot, r.data(), r.size());
      else
        QelObjWrite(slot, CP_RECORD, r.data(), static_cast<uint32_t>(r.size()));
      f->bufferedCount += s;
      if (a->minArNb == 0) a->minArNb = a->eofNbr;
      a->maxArNb = a->eofNbr;
      a->eofNbr += 1;
    }
  }
  static uint32_t Force(LDMHANDLE h) {
    ForceBufferParms p{h};
    return LDMRouter(LDM_FC_ForceBuffer2, &p);
  }
  // The records 1..n as the device holds them: the file read back through
  // a descriptor of its own, slot by slot.
  static std::vector<std::string> OnDevice(const std::string &path, uint32_t recLen, bool objectSlots) {
    std::string raw = LdmReadFile(path);
    uint32_t s = objectSlots ? recLen + DDM_HDR : recLen;
    std::vector<std::string> out;
    for (size_t off = 0; off + s <= raw.size(); off += s)
      out.push_back(objectSlots ? raw.substr(off + DDM_HDR, recLen) : raw.substr(off, recLen));
    return out;
  }
  static std::vector<std::string> Recs(uint32_t first, uint32_t last) {
    std::vector<std::string> v;
    for (uint32_t i = first; i <= last; ++i) v.push_back(Rec(i));
    return v;
  }
};

TEST_F(ForceTest, BufferedInsertsReachTheDeviceAndTheOpenGoesOn) {
  for (bool objectSlots : {false, true}) {
    SCOPED_TRACE(objectSlots ? "object slots" : "bare slots");
    std::string p = SeqFile(objectSlots);
    LDMHANDLE h = nullptr;
    ASSERT_EQ(Open(p, LDM_ACC_INS, LDM_SHARE_EXCLUSIVE, &h), 0u);
    Buffer(h, 10);
    EXPECT_TRUE(OnDevice(p, 16, objectSlots).empty());

    EXPECT_EQ(Force(h), 0u) << Replies();
    EXPECT_EQ(h->bufferedCount, 0u);
    EXPECT_EQ(h->firstBuffered, 11u);
    EXPECT_EQ(OnDevice(p, 16, objectSlots), Recs(1, 10));
    EXPECT_EQ(AttrNum(p, CP_EOFNBR), 11u) << "the kept attributes are forced with the records";
    EXPECT_EQ(AttrNum(p, CP_MAXARNB), 10u);

    // The open goes on: later inserts are buffered from the end of file and
    // land behind the forced ones at close.
    Buffer(h, 5);
    ASSERT_EQ(Close(h), 0u);
    EXPECT_EQ(Records(p), Recs(1, 15));
  }
}

TEST_F(ForceTest, AttributesWrittenBackUnlessTheOpenOnlyReads) {
  struct Case {
    uint32_t intents;
    bool written;
  } cases[] = {{LDM_ACC_GET, false},
               {LDM_ACC_GET | LDM_ACC_WRITETHRU, true},
               {LDM_ACC_GET | LDM_ACC_MOD, true}};
  std::string p = Path("direct");
  Shape s;
  s.fileClass = CP_FILCLS_DIRECT;
  ASSERT_EQ(Create(p, s), 0u);
  Put(p, Recs(1, 3));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.intents);
    // A mark the write-back replaces; an end of file the file's slots hold.
    SetAttr(p, NumObj(CP_EOFNBR, 2));
    LDMHANDLE h = nullptr;
    ASSERT_EQ(Open(p, c.intents, LDM_SHARE_ALL, &h), 0u) << Replies();
    h->pAFE->eofNbr = 4;
    EXPECT_EQ(Force(h), 0u) << Replies();
    EXPECT_EQ(AttrNum(p, CP_EOFNBR), c.written ? 4u : 2u);
    ASSERT_EQ(Close(h), 0u);
    QelRunClearReplies();
  }
}

TEST_F(ForceTest, HeldRecordReleasedCursorKept) {
  std::string p = Path("direct");
  Shape s;
  s.fileClass = CP_FILCLS_DIRECT;
  ASSERT_EQ(Create(p, s), 0u);
  Put(p, Recs(1, 3));
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(p, LDM_ACC_GET | LDM_ACC_MOD, LDM_SHARE_ALL, &h), 0u);
  std::vector<uint8_t> buf(256);
  SetNbrParms sp{h, LDM_AF_UPDINT, 2, buf.data(), static_cast<uint32_t>(buf.size())};
  ASSERT_EQ(LDMRouter(LDM_FC_SetNbr, &sp), 0u) << Replies();
  ASSERT_EQ(h->heldRecord, 2u);

  EXPECT_EQ(Force(h), 0u) << Replies();
  EXPECT_EQ(h->heldRecord, 0u);
  EXPECT_EQ(h->o_cursor, 2u) << "the cursor stays where it was";
  // The lock is gone: another open takes the record for update at once.
  LDMHANDLE h2 = nullptr;
  ASSERT_EQ(Open(p, LDM_ACC_GET | LDM_ACC_MOD, LDM_SHARE_ALL, &h2), 0u);
  SetNbrParms sp2{h2, LDM_AF_UPDINT, 2, buf.data(), static_cast<uint32_t>(buf.size())};
  EXPECT_EQ(LDMRouter(LDM_FC_SetNbr, &sp2), 0u) << Replies();
  // An open that holds nothing is forced without an unlock.
  EXPECT_EQ(Force(h), 0u) << Replies();
}

TEST_F(ForceTest, KeyedFileIndexGetsTheDataFileCounters) {
  std::string p = Path("keyed");
  ASSERT_EQ(Create(p, CP_FILCLS_KEYED), 0u);
  Put(p, Recs(1, 4));
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(p, LDM_ACC_GET | LDM_ACC_INS, LDM_SHARE_ALL, &h), 0u);
  ASSERT_NE(h, h->pBaseLink) << "a keyed file's handle is its primary index's OFI";
  AFE *data = h->pBaseLink->pAFE, *index = h->pAFE;
  data->maxArNb = 9;
  data->phyEof = 10;
  data->eofNbr = 10;
  std::memcpy(data->basChgDt, "XXXXXXXXXXXXXXXXXXXX", DDM_DATE_LEN);

  EXPECT_EQ(Force(h), 0u) << Replies();
  EXPECT_EQ(index->maxArNb, 9u);
  EXPECT_EQ(index->phyEof, 10u);
  EXPECT_EQ(index->eofNbr, 10u);
  EXPECT_EQ(std::memcmp(index->basChgDt, data->basChgDt, DDM_DATE_LEN), 0);
  EXPECT_EQ(AttrNum(p, CP_EOFNBR), 10u);
  std::string indexPath = Path("@keyed");
  EXPECT_EQ(AttrNum(indexPath, CP_EOFNBR), 10u) << "the index file's attributes are written too";
  data->maxArNb = 4;
  data->phyEof = 5;
  data->eofNbr = 5;
  ASSERT_EQ(Close(h), 0u);
}

TEST_F(ForceTest, FailuresOfEachStep) {
  std::string p = SeqFile(false);
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(p, LDM_ACC_INS, LDM_SHARE_EXCLUSIVE, &h), 0u);
  Buffer(h, 3);

  // The write of the buffered records fails: nothing is lost, the records
  // stay buffered and go out with the next force.
  ASSERT_EQ(PlatFaultSet("DosWrite", 1, ERROR_WRITE_FAULT, 1), 0u);
  EXPECT_EQ(Force(h), 8u);
  EXPECT_EQ(h->bufferedCount, 3u * 16);
  QelRunClearReplies();
  PlatFaultClearAll();

  // The device refuses to force: reply 0xF000's mapping, severity 8.
  ASSERT_EQ(PlatFaultSet("DosResetBuffer", 1, ERROR_WRITE_FAULT, 1), 0u);
  EXPECT_EQ(Force(h), 8u);
  std::vector<LdmReply> r = LdmTakeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].num(0x1149), 8u);
  PlatFaultClearAll();

  EXPECT_EQ(Force(h), 0u) << Replies();
  EXPECT_EQ(OnDevice(p, 16, false), Recs(1, 3));

  // Handles that name no open of this process, and no parameter block.
  OFI bogus{};
  EXPECT_EQ(Force(&bogus), 8u) << Replies();
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_1257);
  EXPECT_EQ(LDMRouter(LDM_FC_ForceBuffer1, nullptr), 16u);
  EXPECT_EQ(LdmTakeReplies().at(0).cp, CP_RPY_F212);
}

TEST_F(ForceTest, MultiProcessReaderSeesForcedRecordsAndAKillLosesNone) {
  std::string p = SeqFile(false);
  std::string ready = Path("ready"), release = Path("release");
  int pid = LdmSpawn({LdmHelperPath("helper_force"), p, "16", "20", "5", ready, release});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(LdmReadFile(ready), "0");

  // A reader in this process sees the 20 forced records.
  {
    LDMHANDLE h = nullptr;
    ASSERT_EQ(Open(p, LDM_ACC_GET, LDM_SHARE_ALL, &h), 0u) << Replies();
    OFI *f = h->pBaseLink;
    for (uint32_t n = 1; n <= 20; ++n) {
      uint8_t *pCur = f->ioArea;
      uint32_t cb = 0;
      (void)FileIO_ReadParms_Set(f, n - 1, &pCur, &cb);
      ASSERT_EQ(FileIO(f, cb, 0, 0, 0), 0u) << n;
      EXPECT_EQ(std::string(reinterpret_cast<char *>(f->pRecordBuf + DDM_HDR), 16), Rec(n));
    }
    ASSERT_EQ(Close(h), 0u);
  }

  // The writer dies right after: the device holds exactly what was forced,
  // and the attributes agree with it.
  kill(pid, SIGKILL);
  EXPECT_EQ(LdmWait(pid), 128 + SIGKILL);
  EXPECT_EQ(OnDevice(p, 16, false), Recs(1, 20));
  EXPECT_EQ(AttrNum(p, CP_EOFNBR), 21u);
}

}  // namespace
