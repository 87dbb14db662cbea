// qelrecins - record insertion: at the end of file, at record numbers the
// caller chooses, and at record numbers the file's first index chooses
// (by key), each a batch of RECORD (and, where allowed, RECINA) objects in
// one call.
//
// Each record's keys go into every index of the file before its slot is
// written (under a forced record lock released in the same list, so a record
// another open holds makes the write fail at once); when the write fails the
// keys go out again, so a batch that stops part-way leaves exactly the
// records before the failing one in the file and in its indexes, and the
// reply's reccnt says how many.  At end of file the changed index blocks are
// written after each record's keys went in, before its slot is written.  By
// number and by key they are written once, when the batch is done or has
// stopped, before the command returns: a block that several records of the
// batch change is written once, and no change of a finished command is left
// only in the cache (which a recovery after a process died drops).  A failed
// write there is answered against the index file; the records stay in the
// file, and their keys in the cache, written by the next flush or close.
//
// Slot runs.  The records of a batch by key that extend the file take
// consecutive numbers at its end, so their slots are collected in a run
// buffer from the pool and go to the file in one write (one per buffer
// full), before the index blocks.  A run is kept only while the primary
// index has no inactive record to reuse (the numbers are then known before
// the keys go in) and the cursor does not follow the records; the extent
// numbers count a record only once its slot is written, so nothing of a
// run that is not written shows outside the command.  A run write that
// fails part-way keeps the records whose slots it wrote whole and takes the
// keys of the rest out again: the batch stops at the first record not
// written, as a write of its own would have stopped it.
//
// Buffered inserts.  An open of a sequential file made for insertion only
// collects end-of-file insertions in its record buffer, which is then a
// large insert buffer holding the slot images of records not yet written
// (bare slots: the data bytes; object slots: the object padded with zeros to
// the slot size), in record-number order from the first buffered record.
// The records count in the extent numbers at once; they reach the file when
// the next one would not fit whole, when the open is closed and when
// buffers are forced.  Insertion by number or by key on such an open first
// writes the buffer out and then uses the start of it as a one-record
// buffer for its own slots.
#include <cstring>

#include "entry/entry.h"
#include "entry/workers.h"
#include "files/files.h"
#include "files/recio.h"
#include "index/index.h"
#include "platform/os2.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"
#include "records/rec_int.h"
#include "records/records.h"
#include "trace/trace.h"

namespace {

constexpr uint16_t kAccessMethodMask = 0xFF80;
constexpr uint16_t kAccessMethodKeyMask = 0xFF87;
constexpr uint32_t kRefusedInsRecEF = 0xFFFFF3F9;
constexpr uint32_t kRefusedInsRecNb = 0xFFFFFBFB;
constexpr uint32_t kRefusedInsRecKy = 0xFFFFF3FD;
// Diagnostics of reply 0xF212 (and its variable for the key feedback).
constexpr uint32_t kDiagRecordBuf = 1;
constexpr uint32_t kDiagKeyFdbk = 2;
constexpr uint32_t kDiagRecordNumber = 4;
constexpr uint32_t kDiagFdbkBuf = 11;
// Variable of reply 0xF211: the reply does not fit.
constexpr uint32_t kVarNoRoom = 2;
// Smallest objects: a RECORD of one data byte, a RECINA with its number.
constexpr uint32_t kMinRecord = 7;
constexpr uint32_t kMinInactive = 10;

enum class Ins { EndOfFile, ByNumber, ByKey };

// The per-object checks of a batch.  0 when the object may be inserted as
// record n; else the reply (severity 16, reccnt = objects already in, recnbr
// = n, or 0 by key and for a wrong code point) and its severity.
[[nodiscard]] uint16_t validate(OFI *pBase, const uint8_t *pObj, Ins how, uint32_t done, uint32_t n) {
  const AFE *pAFE = pBase->pAFE;
  const uint16_t cp = QelObjCp(pObj);
  const uint32_t len = QelObjLen(pObj);
  const uint32_t recnbr = how == Ins::ByKey ? 0 : n;
  const bool fixed = pAFE->recLenCl == CP_RECLENCL_FIXED;
  auto fail = [&](uint16_t rpy, uint32_t variable, uint32_t nbr) {
    return RecNote(pBase, rpy, SEV_SEVERE, variable, done, nbr);
  };
  if (how == Ins::ByKey) {
    if (cp != CP_RECORD) return fail(CP_RPY_1206, 0, 0);
  } else if (cp != CP_RECORD && cp != CP_RECINA) {
    return fail(CP_RPY_1253, cp, 0);
  }
  const bool inactive = cp == CP_RECINA;
  if (inactive && (pAFE->capabilities & CAP_DEL) == 0) return fail(CP_RPY_1206, 0, recnbr);
  if (len < (inactive ? kMinInactive : kMinRecord)) return fail(CP_RPY_1215, 0, recnbr);
  if (len > pAFE->recLen + DDM_HDR) return fail(CP_RPY_1215, 0, recnbr);
  if (!inactive) {
    if (fixed && len != pAFE->recLen + DDM_HDR) return fail(CP_RPY_1215, 0, recnbr);
    return SEV_OK;
  }
  const uint32_t room = QelObjRead32(pObj);
  bool ok = true;
  if (fixed)
    ok = room == pAFE->recLen || (how == Ins::EndOfFile && room == RECINA_ANY_LENGTH);
  else if (how == Ins::EndOfFile)
    ok = room == RECINA_ANY_LENGTH || room <= pAFE->recLen;
  return ok ? uint16_t{SEV_OK} : fail(CP_RPY_1215, 0, recnbr);
}

// The key OFI after the cursor followed a record to n: clears or sets the
// key-positioned flag, moves o_cursor, brings the key cursor in step.  With
// buffered inserts the record buffer holds no record, so the key is built
// from the inserted object itself.
void followCursor(OFI *pBase, uint32_t n, bool keyPositioned, const uint8_t *pObj, uint16_t *pSev) {
  if (keyPositioned)
    pBase->cursorFlags |= CUR_KEYPOS;
  else
    pBase->cursorFlags &= static_cast<uint8_t>(~CUR_KEYPOS);
  pBase->o_cursor = n;
  OFI *pKey = RecFollowKeyOfi(pBase);
  if (pKey == nullptr) return;
  if (pKey->pIndexWork != nullptr) QelPut32(pKey->pIndexWork, kRecKeyStateNoLimit);
  uint16_t sev = SEV_OK;
  if (pBase->bufferedInserts != 1) {
    sev = SetKEYAtCursor(pKey);
  } else if (pBase->pKeyBuf != nullptr) {
    if (QelObjCp(pObj) != CP_RECORD) {
      QelObjSetHdr(pBase->pKeyBuf, 0, CP_RECINA);
    } else if ((sev = BuildKEY(pKey, pObj, pBase->pKeyBuf, LDM_KEYBUF_LEN, 1)) != SEV_OK) {
      QelObjSetHdr(pBase->pKeyBuf, 0, CP_RECINA);
    } else {
      for (OFI *x = pBase->pNextInOpen; x != nullptr; x = x->pNextInOpen)
        x->cursorFlags &= static_cast<uint8_t>(~CUR_KEYCHANGED);
    }
  }
  if (sev != SEV_OK) *pSev = QelSevMax(*pSev, sev);
}


// Takes the keys InsertKEY entered for record n (object pObj) out again
// after its slot write failed, so the indexes are as before: DeleteKEY
// removes them (and a primary index takes n onto its inactive list); a
// number that was not on that list before leaves it again.  The changed
// blocks are left to the caller's flush.
void undoKeys(OFI *pBase, const uint8_t *pObj, uint32_t n, bool wasInactiveSlot) {
  OFI *pFirst = pBase->pNextInOpen;
  if (pFirst == nullptr) return;
  const uint32_t keyFlags = RecKeyFlags(pBase);
  if (QelObjCp(pObj) == CP_RECINA) {
    (void)TreeDelete(pFirst, nullptr, n, 0);
  } else {
    // DeleteKEY takes the record from the record buffer and its number from
    // the held record: both stand in for the record inserted meanwhile.
    const uint32_t held = pBase->heldRecord;
    uint8_t *pKeep = pBase->pRecordBuf;
    pBase->heldRecord = n;
    pBase->pRecordBuf = const_cast<uint8_t *>(pObj);
    (void)DeleteKEY(pBase);
    pBase->pRecordBuf = pKeep;
    pBase->heldRecord = held;
    if (!wasInactiveSlot) (void)TreeDelete(pFirst, nullptr, n, 0);
  }
  RecRestoreKeyFlags(pBase, keyFlags);
}

// Enters record n's keys and writes the changed index blocks, all or
// nothing: a failed write of the blocks takes the keys out again.
// InsertKEY's severity (4: a duplicate key accepted), or the failure.
[[nodiscard]] uint16_t enterKeys(OFI *pBase, const uint8_t *pObj, uint32_t *pN, uint32_t ordinal,
                                 int setPos) {
  const uint32_t eofBefore = pBase->pAFE->eofNbr;
  uint16_t sev = InsertKEY(pBase, pObj, pN, ordinal, setPos);
  if (sev > SEV_WARNING) return sev;
  uint16_t sevFlush = FlushKEYCashe(pBase);
  if (sevFlush == SEV_OK) return sev;
  undoKeys(pBase, pObj, *pN, *pN < eofBefore);
  (void)FlushKEYCashe(pBase);
  return sevFlush;
}

// Writes the index blocks a batch changed (keyed: some record reached its
// InsertKEY) and joins a failure to the command's.
void flushBatch(OFI *pBase, bool keyed, uint16_t *pFail) {
  if (!keyed) return;
  uint16_t sev = FlushKEYCashe(pBase);
  if (sev > SEV_WARNING) *pFail = QelSevMax(*pFail, sev);
}

// The forced record lock of a slot transfer keeps out the record locks of
// other opens; an open that shares its file with no other open (in any
// process) has none to keep out, and takes none.
int forceLock(const OFI *pBase) { return pBase->shareMode == LDM_SHARE_EXCLUSIVE ? 0 : 1; }

// Copies the object into the record buffer and writes record n's slot: a
// forced lock of n, the write (minLen: the length of the object there, 0
// for the whole slot), a forced unlock of n.  A record the open itself holds
// keeps its lock (no forced lock or unlock of it).
[[nodiscard]] uint16_t writeSlot(OFI *pBase, const uint8_t *pObj, uint32_t n, uint32_t minLen) {
  std::memcpy(pBase->pRecordBuf, pObj, QelObjLen(pObj));
  const int force = pBase->heldRecord == n ? 0 : forceLock(pBase);
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0;
  if (force != 0) (void)Lock_Unlock(pBase, n, &pCur, &cbList, 1, 1);
  uint16_t sev = FileIO_WriteParms_Set(pBase, n - 1, minLen, &pCur, &cbList);
  if (sev != SEV_OK) return sev;
  if (force != 0) (void)Lock_Unlock(pBase, n, &pCur, &cbList, 1, 0);
  return FileIO(pBase, cbList, 0, 0, n);
}

// Reads record n's slot under a forced lock released in the same list.
[[nodiscard]] uint16_t readSlotForced(OFI *pBase, uint32_t n) {
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0;
  const int force = forceLock(pBase);
  (void)Lock_Unlock(pBase, n, &pCur, &cbList, force, 1);
  (void)FileIO_ReadParms_Set(pBase, n - 1, &pCur, &cbList);
  (void)Lock_Unlock(pBase, n, &pCur, &cbList, force, 0);
  uint16_t sev = FileIO(pBase, cbList, 0, 0, n);
  if (sev == SEV_OK) pBase->curRecNbr = n;
  return sev;
}

// ---- slot runs ---------------------------------------------------------------------

// The largest run buffer: one write of up to this many bytes of slots.
constexpr uint32_t kRunBytes = 128 * 1024;

// The pending slots of a batch by key: records first .. first + count - 1,
// whose objects follow one another in the caller's buffer from pFirstObj.
struct SlotRun {
  uint8_t *pBuf = nullptr;  // count slot images, from the base OFI's pool
  uint32_t cap = 0;         // slots the buffer holds
  uint32_t first = 0;
  uint32_t count = 0;
  const uint8_t *pFirstObj = nullptr;
  const uint8_t *pLastObj = nullptr;
};

// Leaves the object in the record buffer as a write of its slot leaves it:
// an object slot's image, zeros after the object; a bare slot's object.
void leaveInRecordBuf(OFI *pBase, const uint8_t *pObj) {
  const uint32_t len = QelObjLen(pObj);
  std::memcpy(pBase->pRecordBuf, pObj, len);
  const uint32_t s = RecioSlotSize(pBase->pAFE);
  if (pBase->bareSlots != 1 && len < s) std::memset(pBase->pRecordBuf + len, 0, s - len);
}

// A run buffer for a batch of cnt records by key, or none (the records are
// then written one by one): a run needs two records at least, a cursor that
// does not follow them, and a primary index whose inactive list is empty
// (an inactive record would be reused first, at a number out of line).
void startRun(OFI *pBase, uint32_t cnt, bool follow, SlotRun *pRun) {
  const uint32_t s = RecioSlotSize(pBase->pAFE);
  uint32_t cap = kRunBytes / s;
  if (cap > cnt) cap = cnt;
  if (follow || cap < 2 || pBase->pNextInOpen == nullptr) return;
  uint32_t ord = 1;
  if (TreeSearch(pBase->pNextInOpen, nullptr, 0, &ord, 0, 0) != BT_NO_ENTRY) return;
  uint32_t hPool = pBase->hPool;
  pRun->pBuf = static_cast<uint8_t *>(GetMemory(&hPool, cap * s, QELRUN_MEM_WORK));
  if (pRun->pBuf != nullptr) pRun->cap = cap;
}

void endRun(OFI *pBase, SlotRun *pRun) {
  if (pRun->pBuf != nullptr) (void)FreeMemory(pBase->hPool, pRun->pBuf, QELRUN_MEM_WORK);
  pRun->pBuf = nullptr;
}

// The number the next record of the batch joins the run at, or 0 when it
// cannot join (the open holds that record, or it would be 0xFFFFFFFF, or
// the file's end lies beyond its last slot).
uint32_t runNext(const OFI *pBase, const SlotRun &run) {
  const AFE *pAFE = pBase->pAFE;
  if (run.pBuf == nullptr || run.count == run.cap || pAFE->eofNbr > pAFE->phyEof) return 0;
  const uint64_t n = uint64_t{pAFE->eofNbr} + run.count;
  if (n >= kNoMaxFileSize || n == pBase->heldRecord) return 0;
  return static_cast<uint32_t>(n);
}

// Puts record n's slot image (object pObj, its keys in) into the run.
void joinRun(OFI *pBase, SlotRun *pRun, const uint8_t *pObj, uint32_t n) {
  const uint32_t s = RecioSlotSize(pBase->pAFE);
  uint8_t *pAt = pRun->pBuf + size_t{pRun->count} * s;
  const uint32_t len = QelObjLen(pObj);
  if (pBase->bareSlots == 1) {
    std::memcpy(pAt, pObj + DDM_HDR, s);
  } else {
    const uint32_t cb = len < s ? len : s;
    std::memcpy(pAt, pObj, cb);
    std::memset(pAt + cb, 0, s - cb);
  }
  if (pRun->count == 0) {
    pRun->first = n;
    pRun->pFirstObj = pObj;
  }
  pRun->pLastObj = pObj;
  ++pRun->count;
}

// Writes the run's slots; the records written count in the extent numbers,
// the keys of those not written go out again.  SEV_OK or the failure.  A
// refused run lock has the slots written one by one, each under its own
// forced lock, so the refusal is met and answered at its record.
[[nodiscard]] uint16_t writeRun(OFI *pBase, SlotRun *pRun) {
  if (pRun->count == 0) return SEV_OK;
  AFE *pAFE = pBase->pAFE;
  uint32_t written = 0;
  bool refused = false;
  uint16_t sev = FileIO_WriteRun(pBase, pRun->first, pRun->count, pRun->pBuf,
                                 pBase->shareMode == LDM_SHARE_EXCLUSIVE ? 0 : 1, &written, &refused);
  const uint8_t *pObj = pRun->pFirstObj;
  if (refused) {
    for (; written < pRun->count; ++written, pObj += QelObjLen(pObj))
      if ((sev = writeSlot(pBase, pObj, pRun->first + written, 0)) != SEV_OK) break;
  } else {
    for (uint32_t i = 0; i < written; ++i) pObj += QelObjLen(pObj);
  }
  for (uint32_t n = pRun->first; n < pRun->first + written; ++n) {
    if (pAFE->eofNbr == n) pAFE->eofNbr = n + 1;
    if (pAFE->maxArNb < n) pAFE->maxArNb = n;
    if (pAFE->minArNb == 0 || pAFE->minArNb > n) pAFE->minArNb = n;
  }
  if (written != 0) pBase->curRecNbr = pRun->first + written - 1;
  if (sev == SEV_OK) {
    // The last record's object, as its own write would have left it.
    leaveInRecordBuf(pBase, pRun->pLastObj);
  } else {
    // The batch stops at the first record not written: its object stays in
    // the record buffer, and its keys and those of the rest go out again.
    leaveInRecordBuf(pBase, pObj);
    for (uint32_t i = written; i < pRun->count; ++i, pObj += QelObjLen(pObj))
      undoKeys(pBase, pObj, pRun->first + i, false);
  }
  pRun->count = 0;
  return sev;
}

// Insertion by number and by key on an open with buffered inserts: the
// buffer is written out and its start serves as a one-record buffer until
// resumeBuffer.
struct BufferPause {
  bool paused = false;
};
[[nodiscard]] uint16_t pauseBuffer(OFI *pBase, BufferPause *pPause) {
  if (pBase->bufferedInserts != 1) return SEV_OK;
  uint16_t sev = RecWriteOutInserts(pBase);
  if (sev != SEV_OK) return sev;
  pBase->bufferedInserts = 0;
  pPause->paused = true;
  return SEV_OK;
}
void resumeBuffer(OFI *pBase, const BufferPause &pause) {
  if (!pause.paused) return;
  pBase->bufferedInserts = 1;
  pBase->bufferedCount = 0;
  pBase->firstBuffered = pBase->pAFE->eofNbr;
  pBase->curRecNbr = 0;
}

// The bytes the end-of-file feedback needs (RECAL header, RECNBR, KEYVAL).
uint32_t feedbackNeed(OFI *pHandle, uint32_t f) {
  const bool nbr = (f & LDM_AF_RECNBR) != 0, key = (f & LDM_AF_KEYVAL) != 0;
  uint32_t need = nbr && key ? DDM_HDR : 0;
  if (nbr) need += DDM_NUMOBJ_LEN;
  if (key) {
    // A RECINA's KEYVAL holds four zero bytes.
    uint32_t cbKey = DDM_HDR + IndexKeyLength(pHandle);
    need += cbKey > DDM_HDR + 4 ? cbKey : DDM_HDR + 4;
  }
  return need;
}

// Reply 0xF211 for feedback that cannot fit, with the bytes needed in the
// buffer's first four bytes when it has them.
uint16_t noRoom(OFI *pBase, uint8_t *pBuf, uint32_t cbBuf, uint32_t need) {
  uint16_t sev = RecNote(pBase, CP_RPY_F211, SEV_SEVERE, kVarNoRoom, 0, 0);
  if (pBuf != nullptr && cbBuf >= 4) QelPut32(pBuf, need);
  return sev;
}

void traceRecord(const char *labelAddr, const char *labelLen, const char *labelCp, const uint8_t *pObj) {
  if (!QelTraceOn(TRC_PARMS)) return;
  uint32_t len = QelObjLen(pObj);
  uint16_t cp = QelObjCp(pObj);
  RecTrace({RecTraceItem{labelAddr, &pObj, sizeof pObj}, RecTraceItem{labelLen, &len, sizeof len},
            RecTraceItem{labelCp, &cp, sizeof cp}});
}

}  // namespace

// ---- at end of file -----------------------------------------------------------------------

uint32_t w_DDMInsRecEF(void *pParms) {
  static constexpr char kProc[] = "DDMInsRecEF";
  auto *p = static_cast<InsRecEFParms *>(pParms);
  if (p == nullptr) return RecNoParms();
  RecTrace({QEL_REC_ITEM("w_DDMInsRecEF:FileHandle", p->FileHandle),
            QEL_REC_ITEM("w_DDMInsRecEF:AccessFlags", p->AccessFlags),
            QEL_REC_ITEM("w_DDMInsRecEF:&RecordBuf", p->pRecordBuf),
            QEL_REC_ITEM("w_DDMInsRecEF:RecCount", p->RecCount),
            QEL_REC_ITEM("w_DDMInsRecEF:&FdbkBuf", p->pFdbkBuf),
            QEL_REC_ITEM("w_DDMInsRecEF:FdbkBufLen", p->FdbkBufLen)});
  uint16_t sev = SEV_OK;
  OFI *pBase = RecOpenOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  OFI *pHandle = p->FileHandle;
  AFE *pAFE = pBase->pAFE;
  const bool indexed = RecHasIndex(pBase);
  uint32_t f = p->AccessFlags;
  auto *pFdbk = static_cast<uint8_t *>(p->pFdbkBuf);

  uint16_t res = 0, rc;
  if ((rc = AccessMethodChk(pBase, kAccessMethodMask, &res)) != 0) return rc;
  if (!RecHasIntent(pBase, CAP_INS) &&
      (rc = RecRefuse(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, 0, &res)) != 0)
    return rc;
  if ((rc = AccessFlagsChk(pBase, f, kRefusedInsRecEF, &res)) != 0) return rc;
  if (!indexed) f &= ~uint32_t{LDM_AF_KEYVAL};
  f |= LDM_AF_NODATA;
  if ((rc = ReturnBufferChk(pBase, pFdbk, f, kDiagFdbkBuf, &res)) != 0) return rc;
  if ((rc = AddressChk(pBase, p->pRecordBuf, kDiagRecordBuf, &res)) != 0) return rc;
  if (p->RecCount == 0 && (rc = RecRefuse(pBase, CP_RPY_1252, SEV_ERROR, CP_RECCNT, 0, 0, &res)) != 0)
    return rc;
  if (res != 0) return res;
  // Feedback that cannot fit is refused before anything is inserted.
  uint32_t nObjects = 0;
  (void)DataReturnChk(f, &nObjects);
  if (nObjects != 0) {
    uint32_t need = feedbackNeed(RecKeyOfiOf(pHandle, pBase), f);
    if (need > p->FdbkBufLen) return noRoom(pBase, pFdbk, p->FdbkBufLen, need);
  }

  (void)LockFile(pBase, kProc);
  const bool buffered = pBase->bufferedInserts == 1;
  const bool bare = pBase->bareSlots == 1;
  const uint32_t cbSlot = pAFE->recLen + DDM_HDR;
  const auto *pObj = static_cast<const uint8_t *>(p->pRecordBuf);
  const uint8_t *pLast = nullptr;
  uint16_t warn = SEV_OK, fail = SEV_OK;
  uint32_t n = pAFE->eofNbr;
  for (uint32_t i = 0; i < p->RecCount; ++i, ++n, pObj += QelObjLen(pObj)) {
    traceRecord("Record data to insert:buffaddr", "Record data to insert:reclength",
                "Record data to insert:codepoint", pObj);
    if ((fail = validate(pBase, pObj, Ins::EndOfFile, i, n)) != SEV_OK) break;
    if ((pAFE->maxFileSize != kNoMaxFileSize && n > pAFE->maxFileSize) || n == kNoMaxFileSize) {
      fail = RecNote(pBase, CP_RPY_120C, SEV_SEVERE, 0, i, n);
      break;
    }
    const uint32_t len = QelObjLen(pObj);
    const uint32_t cbImage = bare ? len - DDM_HDR : cbSlot;
    // The buffer is written out before a record that would not fit whole;
    // before the keys go in, so a failure there leaves nothing to undo.
    if (buffered && pBase->bufferedCount + cbImage > pBase->bufferSize) {
      if ((fail = RecWriteOutInserts(pBase)) != SEV_OK) break;
    }
    const bool isRecord = QelObjCp(pObj) == CP_RECORD;
    if (indexed) {
      uint32_t nk = n;
      uint16_t s = enterKeys(pBase, pObj, &nk, i, (f & LDM_AF_CSRFOLLOW) != 0 ? 1 : 0);
      if (s > SEV_WARNING) {
        fail = s;
        break;
      }
      warn = QelSevMax(warn, s);
    }
    if (buffered) {
      if (pBase->bufferedCount == 0) pBase->firstBuffered = n;
      uint8_t *pAt = pBase->pRecordBuf + pBase->bufferedCount;
      if (bare) {
        std::memcpy(pAt, pObj + DDM_HDR, cbImage);
      } else {
        std::memcpy(pAt, pObj, len);
        std::memset(pAt + len, 0, cbSlot - len);
      }
      pBase->bufferedCount += cbImage;
    } else if ((fail = writeSlot(pBase, pObj, n, 0)) != SEV_OK) {
      if (indexed) {
        undoKeys(pBase, pObj, n, false);
        (void)FlushKEYCashe(pBase);
      }
      break;
    }
    pLast = pObj;
    pBase->curRecNbr = n;
    if (isRecord) {
      pAFE->maxArNb = n;
      pAFE->eofNbr = n + 1;
      if (pAFE->minArNb == 0) pAFE->minArNb = n;
    } else if (!RecIsDirect(pBase)) {
      pAFE->eofNbr = n + 1;
    }
    if ((f & LDM_AF_CSRFOLLOW) != 0) followCursor(pBase, n, false, pObj, &warn);
  }

  if (fail == SEV_OK && nObjects != 0) {
    uint8_t *pCur = pFdbk;
    uint32_t cbLeft = p->FdbkBufLen;
    if (nObjects > 1) fail = RECAL_bld(pBase, &pCur, &cbLeft);
    if (fail == SEV_OK && (f & LDM_AF_RECNBR) != 0)
      fail = RECNBR_bld(pBase, pBase->curRecNbr, &pCur, &cbLeft);
    if (fail == SEV_OK && (f & LDM_AF_KEYVAL) != 0) {
      // The key of the last record, built from its object (the record
      // buffer of a buffered open holds slot images, not the record).
      fail = BuildKEY(RecKeyOfiOf(pHandle, pBase), pLast, pCur, cbLeft, 0);
      if (fail == SEV_OK) {
        cbLeft -= QelObjLen(pCur);
        pCur += QelObjLen(pCur);
      }
    }
    if (fail == SEV_OK && nObjects > 1) QelPut32(pFdbk, p->FdbkBufLen - cbLeft);
  }
  if (fail == SEV_OK && (f & LDM_AF_KEEPLOCK) == 0) fail = RecReleaseHeld(pBase);
  (void)UnLockFile(pBase, kProc);
  return fail != SEV_OK ? QelSevMax(fail, warn) : warn;
}

// ---- at a given record number ------------------------------------------------------------

uint32_t w_DDMInsRecNb(void *pParms) {
  static constexpr char kProc[] = "DDMInsRecNb";
  auto *p = static_cast<InsRecNbParms *>(pParms);
  if (p == nullptr) return RecNoParms();
  RecTrace({QEL_REC_ITEM("w_DDMInsRecNb:FileHandle", p->FileHandle),
            QEL_REC_ITEM("w_DDMInsRecNb:AccessFlags", p->AccessFlags),
            QEL_REC_ITEM("w_DDMInsRecNb:&RecordBuf", p->pRecordBuf),
            QEL_REC_ITEM("w_DDMInsRecNb:&KeyFdbk", p->pKeyFdbk),
            QEL_REC_ITEM("w_DDMInsRecNb:KeyFdbkLen", p->KeyFdbkLen),
            QEL_REC_ITEM("w_DDMInsRecNb:RecordNumber", p->RecordNumber),
            QEL_REC_ITEM("w_DDMInsRecNb:RecCount", p->RecCount)});
  uint16_t sev = SEV_OK;
  OFI *pBase = RecOpenOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  OFI *pHandle = p->FileHandle;
  AFE *pAFE = pBase->pAFE;
  const bool indexed = RecHasIndex(pBase);
  uint32_t f = p->AccessFlags;
  auto *pKeyFdbk = static_cast<uint8_t *>(p->pKeyFdbk);

  uint16_t res = 0, rc;
  if ((rc = AccessMethodChk(pBase, kAccessMethodMask, &res)) != 0) return rc;
  if (!RecHasIntent(pBase, CAP_INS) &&
      (rc = RecRefuse(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, 0, &res)) != 0)
    return rc;
  if ((rc = AddressChk(pBase, p->pRecordBuf, kDiagRecordBuf, &res)) != 0) return rc;
  if (!indexed) f &= ~uint32_t{LDM_AF_KEYVAL};
  const bool wantKey = (f & LDM_AF_KEYVAL) != 0;
  if (wantKey && pKeyFdbk == nullptr &&
      (rc = RecRefuse(pBase, CP_RPY_F212, SEV_SEVERE, kDiagKeyFdbk, 0, 0, &res)) != 0)
    return rc;
  if ((rc = AccessFlagsChk(pBase, f, kRefusedInsRecNb, &res)) != 0) return rc;
  if (p->RecCount == 0 && (rc = RecRefuse(pBase, CP_RPY_1252, SEV_ERROR, CP_RECCNT, 0, 0, &res)) != 0)
    return rc;
  if (p->RecordNumber == 0 && (rc = RecRefuse(pBase, CP_RPY_1224, SEV_ERROR, 0, 0, 0, &res)) != 0)
    return rc;
  if (res != 0) return res;
  if (wantKey) {
    uint32_t need = DDM_HDR + IndexKeyLength(RecKeyOfiOf(pHandle, pBase));
    if (need < DDM_HDR + 4) need = DDM_HDR + 4;
    if (need > p->KeyFdbkLen) return noRoom(pBase, pKeyFdbk, p->KeyFdbkLen, need);
  }
  BufferPause pause;
  if ((sev = pauseBuffer(pBase, &pause)) != SEV_OK) return sev;

  const bool follow = (f & LDM_AF_CSRFOLLOW) != 0;
  const auto *pObj = static_cast<const uint8_t *>(p->pRecordBuf);
  bool beyond = false, inserted = false, keyed = false;
  uint16_t warn = SEV_OK, fail = SEV_OK;
  for (uint32_t k = 0; k < p->RecCount; ++k, pObj += QelObjLen(pObj)) {
    traceRecord("Record data to add:buffaddr", "Record data to add:reclength",
                "Record data to add:codepoint", pObj);
    const uint64_t r64 = uint64_t{p->RecordNumber} + k;
    const uint32_t r = r64 > kNoMaxFileSize ? kNoMaxFileSize : static_cast<uint32_t>(r64);
    if ((fail = validate(pBase, pObj, Ins::ByNumber, k, r)) != SEV_OK) break;
    (void)LockFile(pBase, kProc);
    bool inRange = RecIsDirect(pBase) && !indexed
                       ? (pAFE->maxFileSize == kNoMaxFileSize || r <= pAFE->maxFileSize) &&
                             r64 < kNoMaxFileSize
                       : r64 < pAFE->eofNbr;
    if (!inRange) {
      fail = RecNote(pBase, k > 0 && follow ? CP_RPY_120C : CP_RPY_1224, SEV_SEVERE, 0, k, r);
      (void)UnLockFile(pBase, kProc);
      break;
    }
    if (k == 0 && RecIsDirect(pBase) && p->RecordNumber >= pAFE->eofNbr) {
      beyond = true;
      if (p->RecordNumber > pAFE->eofNbr && (fail = RECINA_bld(pBase, p->RecordNumber)) != SEV_OK) {
        (void)UnLockFile(pBase, kProc);
        break;
      }
    }
    uint32_t minLen = 0;
    if (!beyond) {
      if ((fail = RecReleaseHeld(pBase)) != SEV_OK || (fail = readSlotForced(pBase, r)) != SEV_OK ||
          (fail = DamageRecordChk(pBase, SEV_SEVERE)) != SEV_OK) {
        (void)UnLockFile(pBase, kProc);
        break;
      }
      if (QelObjCp(pBase->pRecordBuf) != CP_RECINA) {
        fail = RecNote(pBase, CP_RPY_120A, SEV_SEVERE, 0, k, r);
        (void)UnLockFile(pBase, kProc);
        break;
      }
      if (pAFE->recLenCl == CP_RECLENCL_VARIABLE && IVLrcd_chk(pBase, pObj) != 0) {
        fail = RecNote(pBase, CP_RPY_1215, SEV_SEVERE, 0, k, r);
        (void)UnLockFile(pBase, kProc);
        break;
      }
      minLen = QelObjLen(pBase->pRecordBuf);
    }
    const bool wasInactiveSlot = r < pAFE->eofNbr;
    if (indexed) {
      uint32_t nk = r;
      keyed = true;
      uint16_t s = InsertKEY(pBase, pObj, &nk, k, follow ? 1 : 0);
      if (s > SEV_WARNING) {
        fail = s;
        (void)UnLockFile(pBase, kProc);
        break;
      }
      warn = QelSevMax(warn, s);
    }
    if ((fail = writeSlot(pBase, pObj, r, minLen)) != SEV_OK) {
      if (indexed) undoKeys(pBase, pObj, r, wasInactiveSlot);
      (void)UnLockFile(pBase, kProc);
      break;
    }
    inserted = true;
    pBase->curRecNbr = r;
    if (QelObjCp(pObj) == CP_RECORD) {
      if (pAFE->minArNb == 0 || pAFE->minArNb > r) pAFE->minArNb = r;
      if (pAFE->maxArNb < r) pAFE->maxArNb = r;
      if (RecIsDirect(pBase) && pAFE->maxArNb >= pAFE->eofNbr) pAFE->eofNbr = pAFE->maxArNb + 1;
    }
    (void)UnLockFile(pBase, kProc);
    if (follow) followCursor(pBase, r, false, pObj, &warn);
  }
  flushBatch(pBase, keyed, &fail);
  if (fail == SEV_OK && wantKey && inserted)
    fail = BuildKEY(RecKeyOfiOf(pHandle, pBase), pBase->pRecordBuf, pKeyFdbk, p->KeyFdbkLen, 0);
  resumeBuffer(pBase, pause);
  return fail != SEV_OK ? QelSevMax(fail, warn) : warn;
}

// ---- by key -----------------------------------------------------------------------------------

uint32_t w_DDMInsRecKy(void *pParms) {
  static constexpr char kProc[] = "DDMInsRecKy";
  auto *p = static_cast<InsRecKyParms *>(pParms);
  if (p == nullptr) return RecNoParms();
  RecTrace({QEL_REC_ITEM("w_DDMInsRecKy:FileHandle", p->FileHandle),
            QEL_REC_ITEM("w_DDMInsRecKy:AccessFlags", p->AccessFlags),
            QEL_REC_ITEM("w_DDMInsRecKy:&RecordBuf", p->pRecordBuf),
            QEL_REC_ITEM("w_DDMInsRecKy:&RecordNumber", p->pRecordNumber),
            QEL_REC_ITEM("w_DDMInsRecKy:RecCount", p->RecCount)});
  uint16_t sev = SEV_OK;
  OFI *pBase = RecOpenOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  AFE *pAFE = pBase->pAFE;
  const uint32_t f = p->AccessFlags;

  uint16_t res = 0, rc;
  if ((rc = AccessMethodChk(pBase, kAccessMethodKeyMask, &res)) != 0) return rc;
  if (!RecHasIndex(pBase) && (rc = RecRefuse(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, 0, &res)) != 0)
    return rc;
  if (!RecHasIntent(pBase, CAP_INS) &&
      (rc = RecRefuse(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, 0, &res)) != 0)
    return rc;
  if (p->RecCount == 0 && (rc = RecRefuse(pBase, CP_RPY_1252, SEV_ERROR, CP_RECCNT, 0, 0, &res)) != 0)
    return rc;
  if ((rc = AccessFlagsChk(pBase, f, kRefusedInsRecKy, &res)) != 0) return rc;
  if ((f & LDM_AF_RECNBR) != 0 && p->pRecordNumber == nullptr &&
      (rc = RecRefuse(pBase, CP_RPY_F212, SEV_ERROR, kDiagRecordNumber, 0, 0, &res)) != 0)
    return rc;
  if ((rc = ReturnBufferChk(pBase, p->pRecordBuf, f, kDiagRecordBuf, &res)) != 0) return rc;
  if (res != 0) return res;
  BufferPause pause;
  if ((sev = pauseBuffer(pBase, &pause)) != SEV_OK) return sev;

  const bool follow = (f & LDM_AF_CSRFOLLOW) != 0;
  const auto *pObj = static_cast<const uint8_t *>(p->pRecordBuf);
  uint16_t warn = SEV_OK, fail = SEV_OK;
  uint32_t last = 0;
  bool keyed = false;
  SlotRun run;
  startRun(pBase, p->RecCount, follow, &run);
  for (uint32_t i = 0; i < p->RecCount; ++i, pObj += QelObjLen(pObj)) {
    traceRecord("Record data to insert:buffaddr", "Record data to insert:reclength",
                "Record data to insert:codepoint", pObj);
    if ((fail = validate(pBase, pObj, Ins::ByKey, i, 0)) != SEV_OK) break;
    (void)LockFile(pBase, kProc);
    // A record that cannot join the run has the run written first: it takes
    // its number from the extent numbers, and is written on its own.
    if (run.count == run.cap && (fail = writeRun(pBase, &run)) != SEV_OK) {
      (void)UnLockFile(pBase, kProc);
      break;
    }
    uint32_t n = runNext(pBase, run);
    if (n == 0 && (fail = writeRun(pBase, &run)) != SEV_OK) {
      (void)UnLockFile(pBase, kProc);
      break;
    }
    const bool joins = n != 0;
    const uint32_t eofBefore = pAFE->eofNbr;
    keyed = true;
    uint16_t s = InsertKEY(pBase, pObj, &n, i, follow ? 1 : 0);
    if (s > SEV_WARNING) {
      fail = s;
      (void)UnLockFile(pBase, kProc);
      break;
    }
    warn = QelSevMax(warn, s);
    if (joins) {
      joinRun(pBase, &run, pObj, n);
      last = n;
      (void)UnLockFile(pBase, kProc);
      continue;
    }
    if ((fail = writeSlot(pBase, pObj, n, 0)) != SEV_OK) {
      undoKeys(pBase, pObj, n, n < eofBefore);
      (void)UnLockFile(pBase, kProc);
      break;
    }
    last = n;
    pBase->curRecNbr = n;
    if (pAFE->eofNbr == n) pAFE->eofNbr = n + 1;
    if (pAFE->maxArNb < n) pAFE->maxArNb = n;
    if (pAFE->minArNb == 0 || pAFE->minArNb > n) pAFE->minArNb = n;
    (void)UnLockFile(pBase, kProc);
    if (follow) followCursor(pBase, n, true, pObj, &warn);
  }
  // The slots of the run go to the file before its index blocks.
  (void)LockFile(pBase, kProc);
  if (uint16_t sevRun = writeRun(pBase, &run); sevRun != SEV_OK) fail = QelSevMax(fail, sevRun);
  (void)UnLockFile(pBase, kProc);
  endRun(pBase, &run);
  flushBatch(pBase, keyed, &fail);
  if (fail == SEV_OK && (f & LDM_AF_RECNBR) != 0) *p->pRecordNumber = last;
  if (fail == SEV_OK && (f & LDM_AF_KEEPLOCK) == 0) fail = RecReleaseHeld(pBase);
  resumeBuffer(pBase, pause);
  (void)UnLockFile(pBase, kProc);
  return fail != SEV_OK ? QelSevMax(fail, warn) : warn;
}
