// Test support for record I/O: a record file with a hand-made open, the
// fields the record layer reads filled as the open command will fill them.
//
//   RecioTest::Open(path, {class, lenClass, recLen, caps, locking, share})
//
// gives a real file opened with DosOpen, an AFE (entered in the AFE table
// under the path) and a base OFI with its record buffer, all from one pool.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/ldmstarted.h"
#include "common/ldmtest.h"
#include "entry/entry.h"
#include "files/files.h"
#include "files/recio.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"

struct RecioShape {
  uint16_t fileClass = CP_FILCLS_DIRECT;
  uint16_t recLenCl = CP_RECLENCL_FIXED;
  uint32_t recLen = 100;
  uint32_t capabilities = CAP_GET | CAP_INS | CAP_MOD | CAP_DEL;
  bool locking = false;                  // the open shares: record locks are taken
  ULONG share = OPEN_SHARE_DENYNONE;     // DosOpen sharing mode
};

struct RecioOpen {
  uint32_t hPool = QELRUN_NEW_POOL;
  AFE *pAFE = nullptr;
  OFI *pOFI = nullptr;
};

class RecioTest : public LdmStartedTest {
 protected:
  void TearDown() override {
    PlatFaultClearAll();   // before closing: a fault left armed must not hit the close
    for (RecioOpen &o : opens_) Close(o);
    LdmStartedTest::TearDown();
  }

  // Opens (creating or replacing) the file and makes its AFE and OFI.
  // EOFNBR and PHYEOF start at 1.
  RecioOpen &Open(const std::string &path, const RecioShape &shape, bool replace = true) {
    opens_.emplace_back();
    RecioOpen &o = opens_.back();
    EXPECT_NE(GetMemory(&o.hPool, 1, QELRUN_MEM_WORK), nullptr);
    uint8_t fCreate = 1;
    o.pAFE = SearchAFE(path.c_str(), &fCreate, o.hPool);
    o.pOFI = GetOFI(o.hPool);
    EXPECT_TRUE(o.pAFE != nullptr && o.pOFI != nullptr);
    AFE *a = o.pAFE;
    OFI *f = o.pOFI;
    a->fileClass = shape.fileClass;
    a->recLenCl = shape.recLenCl;
    a->recLen = shape.recLen;
    a->capabilities = shape.capabilities;
    a->eofNbr = 1;
    a->phyEof = 1;
    a->openCount += 1;
    LinkIn(&a->ofiList, &f->links);
    ULONG action = 0;
    ULONG flags = replace ? (OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS)
                          : (OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS);
    EXPECT_EQ(DosOpen(path.c_str(), &f->hFile, &action, 0, FILE_NORMAL, flags,
                      OPEN_ACCESS_READWRITE | shape.share, nullptr),
              0u);
    f->pAFE = a;
    f->cursorFlags = CUR_OPEN;
    f->shareMode = static_cast<uint16_t>(1 + (shape.locking ? SHARE_LOCKING : 0));
    f->accessIntents = CAP_GET | CAP_INS | CAP_MOD | CAP_DEL;
    f->pBaseLink = f;
    f->pAccessPath = f;
    f->bareSlots = RecioBareSlots(a) ? 1 : 0;
    f->pRecordBuf = static_cast<uint8_t *>(GetMemory(&o.hPool, shape.recLen + DDM_HDR,
                                                     QELRUN_MEM_SHARED));
    EXPECT_NE(f->pRecordBuf, nullptr);
    memset(f->pRecordBuf, 0, shape.recLen + DDM_HDR);
    // An open of this process, as the commands that take a handle check.
    EXPECT_EQ(QelRunAddHandle(f), 0u);
    return o;
  }

  static void Close(RecioOpen &o) {
    if (o.pOFI == nullptr) return;
    QelRunRemoveHandle(o.pOFI);
    (void)DosClose(o.pOFI->hFile);
    AFE *a = o.pAFE;
    FreeOFI(o.pOFI);
    a->openCount -= 1;
    FreeAFE(a);
    (void)FreeMemory(o.hPool, nullptr, 0);
    o.pOFI = nullptr;
  }

  // Puts a RECORD of the given bytes into the open's record buffer.
  static void SetRecord(OFI *f, const std::string &data) {
    QelObjWrite(f->pRecordBuf, CP_RECORD, data.data(), static_cast<uint32_t>(data.size()));
  }

  // Reads record n as the cursor commands do: locks by AccessFlags, then the
  // slot; the severity of FileIO.
  static uint16_t ReadRecord(OFI *f, uint32_t n, uint32_t accessFlags) {
    uint8_t *pCur = f->ioArea;
    uint32_t cb = 0;
    int rel = 0, take = 0;
    (void)SetRecordLock(f, accessFlags, n, &pCur, &cb, 0, &rel, &take, 1);
    (void)FileIO_ReadParms_Set(f, n - 1, &pCur, &cb);
    uint16_t sev = FileIO(f, cb, rel, take, n);
    if (sev == SEV_OK) f->curRecNbr = n;
    return sev;
  }

  // Writes the record buffer to record n under a forced lock; minLen as
  // FileIO_WriteParms_Set takes it.
  static uint16_t WriteRecord(OFI *f, uint32_t n, uint32_t minLen = 0) {
    uint8_t *pCur = f->ioArea;
    uint32_t cb = 0;
    (void)Lock_Unlock(f, n, &pCur, &cb, 0, 1);
    if (uint16_t sev = FileIO_WriteParms_Set(f, n - 1, minLen, &pCur, &cb); sev != SEV_OK) return sev;
    (void)Lock_Unlock(f, n, &pCur, &cb, 0, 0);
    return FileIO(f, cb, 0, 0, 0);
  }

  // The reply code points logged since the last call, oldest first.
  static std::vector<uint8_t> TakeReplies() {
    uint32_t need = QelRunTakeReplies(nullptr, 0);
    std::vector<uint8_t> buf(need);
    if (need != 0) {
      EXPECT_EQ(QelRunTakeReplies(buf.data(), need), need);
    }
    return buf;
  }
  static std::vector<uint16_t> ReplyCps() {
    std::vector<uint8_t> buf = TakeReplies();
    std::vector<uint16_t> cps;
    for (size_t off = 0; off + DDM_HDR <= buf.size(); off += QelObjLen(buf.data() + off))
      cps.push_back(QelObjCp(buf.data() + off));
    return cps;
  }

  // The 4-byte parameter `paramCp` of the first logged reply `replyCp`; -1
  // when absent.
  static int64_t ReplyParam32(const std::vector<uint8_t> &log, uint16_t replyCp, uint16_t paramCp) {
    for (size_t off = 0; off + DDM_HDR <= log.size(); off += QelObjLen(log.data() + off)) {
      const uint8_t *r = log.data() + off;
      if (QelObjCp(r) != replyCp) continue;
      for (const uint8_t *p = QelObjData(r); p < r + QelObjLen(r); p = QelObjNext(p))
        if (QelObjCp(p) == paramCp) return QelObjRead32(p);
    }
    return -1;
  }

  std::deque<RecioOpen> opens_;
};
