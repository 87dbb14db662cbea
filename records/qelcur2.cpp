// qelcur2 - sequential and relative cursor positioning: start and end of
// file, first and last record, by record number, by a displacement, and the
// next and previous records (several in one call).
//
// The cursor of an open lives in its base OFI (the handle's base link):
// o_cursor is 0 before the first record, a record number on a record, and
// EOFNBR at the end of file.  Every positioning that reaches a record reads
// its slot into the base OFI's record buffer through one request list that
// also takes or gives back the record lock (update intent), then writes the
// record's reply group into the caller's buffer and moves the cursor; after
// every move the key cursor of a file with indexes is brought in step with
// the record at the cursor.
//
// Reply group of one record (the caller's buffer, groups back to back):
//
//   RECAL   6-byte header covering the group     when it holds two objects or more
//   RECCNT  10 bytes, the run length             a record followed by identical ones
//   RECNBR  10 bytes                             record-number bit
//   KEYVAL  6 + key length                       key-value bit
//   RECORD  the slot's object (or RECINA)        unless the no-data bit
//
// Next positioning of many records reads the slots ahead of the cursor in
// runs, one transfer for up to kWindowBytes of slots, and handles them one
// by one from there, exactly as if each had been read alone.  When a
// record's reply group is its slot image (fixed-length RECORDs and nothing
// else asked for) a run goes straight into the caller's buffer, where the
// records already lie as the reply wants them; otherwise, and from the first
// record in a run that is not a plain new record, the slots wait in a block
// of the call.  Nothing is kept from one command to the next, and every
// command runs inside the API mutex, so no other open can change the slots
// in between.  A run never covers the file's last slot (which may end with
// its object), a direct file's slots beyond its physical end, nor a record
// another open holds locked; a run that cannot be read is not reported: its
// records are read one at a time, so that a real failure is met at its
// record.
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
#include "records/records.h"
#include "trace/trace.h"

namespace {

constexpr char kComponent[] = "QELCUR2";

// Access-method bits that forbid positioning by place.
constexpr uint16_t kAccessMethodMask = 0xFF80;
// AccessFlags each worker refuses.
constexpr uint32_t kRefusedNxt = 0xFFFFFF08;
constexpr uint32_t kRefusedPrvFrsLst = 0xFFFFFF48;
constexpr uint32_t kRefusedNbr = 0xFFFFFE52;
constexpr uint32_t kRefusedMnsPls = 0xFFFFFE50;
// Diagnostics of reply 0xF212 and 0xF211.
constexpr uint32_t kDiagRecordBuf = 1;
constexpr uint32_t kDiagRecRtnCnt = 6;
constexpr uint32_t kDiagNoRoom = 2;
// Variable of reply 0x1252 for a record count of 0.
constexpr uint32_t kVarRecCount = CP_RECCNT;
// Largest run of slots read in one transfer by next positioning.
constexpr uint32_t kWindowBytes = 128 * 1024;
constexpr uint32_t kRecalLen = DDM_HDR;

// ---- the open --------------------------------------------------------------

// The base OFI of a handle; null when the handle names no open of this
// process (reply 0x1257 built, its severity in *pSev).  Nothing is read
// through a handle before it is known to be an open.
OFI *openOf(LDMHANDLE h, uint16_t *pSev) {
  if (FilesOfiOfProcess(h)) return h->pBaseLink;
  uint16_t res = 0;
  uint16_t rc = Err_Msg(ERROR_INVALID_HANDLE, nullptr, nullptr, &res);
  *pSev = QelSevMax(rc, res);
  return nullptr;
}

uint16_t refuse(OFI *pBase, uint16_t cp, uint16_t sev, uint32_t variable, uint32_t recnbr,
                uint16_t *pResult) {
  return BldErrMsg(cp, sev, pBase, variable, 0, recnbr, nullptr, pResult);
}

// A reply that is only a warning or a condition: its severity, merged.
uint16_t note(OFI *pBase, uint16_t cp, uint16_t sev, uint32_t recnbr) {
  uint16_t res = 0;
  uint16_t rc = BldErrMsg(cp, sev, pBase, 0, 0, recnbr, nullptr, &res);
  return QelSevMax(rc, res);
}

void clearKeyPositioned(OFI *pBase) { pBase->cursorFlags &= static_cast<uint8_t>(~CUR_KEYPOS); }

// ---- the key cursor ---------------------------------------------------------

// The end checks' re-synchronisation: through the key OFI that follows the
// record cursor; the key-state word is left alone and the result does not
// count.
void resyncKeyAtEnd(OFI *pBase) {
  if (OFI *pKey = RecFollowKeyOfi(pBase); pKey != nullptr) (void)SetKEYAtCursor(pKey);
}

// The cursor after a record was reached: on that record, key cursor in step,
// hold flag from the hold-cursor bit as given.
void moveCursor(OFI *pHandle, OFI *pBase, uint32_t givenFlags, uint16_t *pSev) {
  clearKeyPositioned(pBase);
  pBase->o_cursor = pBase->curRecNbr;
  RecSyncKeyCursor(pHandle, pBase, pSev);
  RecSetHold(pBase, givenFlags);
}

// ---- reading a record -------------------------------------------------------

// Slots read ahead by next positioning: records first .. first + count - 1
// in the block's slot images.
struct ScanWindow {
  uint32_t hPool = QELRUN_NEW_POOL;
  uint8_t *pSlots = nullptr;
  uint32_t cbCap = 0;
  uint32_t first = 0;
  uint32_t count = 0;
  bool failed = false;   // a run could not be read: one record at a time from here
};

// The highest record number a run starting at n may cover, at most n + k - 1:
// below the file's last slot, and below the first record another open of
// the file holds locked.
uint32_t windowEnd(OFI *pBase, uint32_t n, uint32_t k) {
  const AFE *pAFE = pBase->pAFE;
  uint32_t last = n + k - 1;
  if (pAFE->phyEof < 3) return 0;
  if (last > pAFE->phyEof - 2) last = pAFE->phyEof - 2;
  if (last + 1 >= pAFE->eofNbr) last = pAFE->eofNbr - 2;
  for (const LdmLinks *l = pAFE->ofiList.next; l != &pAFE->ofiList; l = l->next) {
    const OFI *o = reinterpret_cast<const OFI *>(l);
    if (o != pBase && o->heldRecord >= n && o->heldRecord <= last) last = o->heldRecord - 1;
  }
  return last;
}

// Reads record n for next positioning: from the run read ahead when it holds
// it, by a new run of up to `want` records when that is worth it, else
// alone.  Runs are taken only without update intent (each record's lock is
// its own list then) and without buffered inserts.  A run is read with the
// list executor itself: when it fails (a lock held by a program outside the
// system, say), nothing is reported and the records are read one at a time,
// so that the failure, if it is real, is met and reported at its record.
[[nodiscard]] uint16_t readNext(OFI *pBase, uint32_t accessFlags, uint32_t n, uint32_t want,
                                ScanWindow *pWin, const char *procnam) {
  bool runs = want > 1 && !pWin->failed && (accessFlags & LDM_AF_UPDINT) == 0 &&
              pBase->bufferedInserts != 1;
  const AFE *pAFE = pBase->pAFE;
  const uint32_t s = RecioSlotSize(pAFE);
  auto inWindow = [&] { return n >= pWin->first && n < pWin->first + pWin->count; };
  if (runs && !inWindow()) {
    pWin->count = 0;
    uint32_t k = kWindowBytes / s;
    if (k > want) k = want;
    uint32_t last = k >= 2 ? windowEnd(pBase, n, k) : 0;
    if (last >= n + 1 && pWin->pSlots == nullptr) {
      pWin->cbCap = (kWindowBytes / s) * s;
      pWin->pSlots = static_cast<uint8_t *>(GetMemory(&pWin->hPool, pWin->cbCap, QELRUN_MEM_WORK));
    }
    if (last >= n + 1 && pWin->pSlots != nullptr) {
      if (pBase->heldRecord != 0) {
        // Reading without update intent gives the held record back first.
        uint16_t sev = RecLockAs(pBase, accessFlags, n);
        if (sev != SEV_OK) {
          (void)UnLockFile(pBase, procnam);
          return sev;
        }
      }
      const uint32_t cnt = last - n + 1;
      uint8_t *pCur = pBase->ioArea;
      uint32_t cbList = 0, done = 0;
      IoAppendSeek(&pCur, &cbList, static_cast<int32_t>((n - 1) * s));
      IoAppendTransfer(&pCur, &cbList, IO_READ, pWin->pSlots, cnt * s);
      if (FileIO_Execute(pBase->hFile, pBase->ioArea, cbList, &done, pBase->pAFE) == NO_ERROR) {
        pWin->first = n;
        pWin->count = cnt;
      } else {
        pWin->failed = true;
      }
    }
  }
  if (!runs || !inWindow()) return RecReadRecord(pBase, accessFlags, n, true, procnam);
  const uint8_t *pSlot = pWin->pSlots + (n - pWin->first) * s;
  uint8_t *pBuf = pBase->pRecordBuf;
  if (RecioBareSlots(pAFE)) {
    QelObjSetHdr(pBuf, pAFE->recLen + DDM_HDR, CP_RECORD);
    memcpy(pBuf + DDM_HDR, pSlot, s);
  } else {
    // The object only: the filler behind it is never looked at.
    uint32_t len = QelObjLen(pSlot);
    memcpy(pBuf, pSlot, len >= DDM_HDR && len <= s ? len : s);
  }
  (void)UnLockFile(pBase, procnam);
  pBase->curRecNbr = n;
  return SEV_OK;
}

void releaseWindow(ScanWindow *pWin) {
  if (pWin->hPool != QELRUN_NEW_POOL) (void)FreeMemory(pWin->hPool, nullptr, 0);
  pWin->hPool = QELRUN_NEW_POOL;
  pWin->pSlots = nullptr;
}

// ---- inactive records -------------------------------------------------------------

// The inactive-record rules of positioning by number and displacement, for
// the record just read: 0 to go on (with *pFlags possibly gaining the
// no-data bit), else the severity that ends the command.
[[nodiscard]] uint16_t inactiveByNumber(OFI *pBase, uint32_t *pFlags, uint16_t *pSev) {
  if (QelObjCp(pBase->pRecordBuf) != CP_RECINA) return SEV_OK;
  uint32_t f = *pFlags;
  if ((f & LDM_AF_ALWINA) == 0) return note(pBase, CP_RPY_1259, SEV_ERROR, 0);
  if ((f & LDM_AF_NODATA) != 0) {
    *pSev = QelSevMax(*pSev, note(pBase, CP_RPY_1259, SEV_WARNING, 0));
  } else if ((f & LDM_AF_INAREPLY) == 0) {
    *pSev = QelSevMax(*pSev, note(pBase, CP_RPY_1259, SEV_WARNING, 0));
    *pFlags = f | LDM_AF_NODATA;
  }
  return *pSev > SEV_WARNING ? *pSev : uint16_t{SEV_OK};
}

}  // namespace

// ---- start and end of file --------------------------------------------------------

uint16_t SetCursorPosition(OFI *pOfi, int bof) {
  OFI *pBase = pOfi->pBaseLink != nullptr ? pOfi->pBaseLink : pOfi;
  if (uint16_t sev = RecReleaseHeld(pBase); sev != SEV_OK) return sev;
  clearKeyPositioned(pBase);
  pBase->o_cursor = bof != 0 ? 0 : pBase->pAFE->eofNbr;
  uint16_t sev = SEV_OK;
  RecSyncKeyCursor(pOfi, pBase, &sev);
  pBase->cursorFlags &= static_cast<uint8_t>(~CUR_HOLD);
  return sev;
}

uint32_t w_DDMSetBOF(void *pParms) {
  auto *p = static_cast<SetBOFParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetBOF:FileHandle", p->FileHandle)});
  uint16_t sev = SEV_OK;
  if (openOf(p->FileHandle, &sev) == nullptr) return sev;
  return SetCursorPosition(p->FileHandle, 1);
}

uint32_t w_DDMSetEOF(void *pParms) {
  auto *p = static_cast<SetEOFParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetEOF:FileHandle", p->FileHandle)});
  uint16_t sev = SEV_OK;
  if (openOf(p->FileHandle, &sev) == nullptr) return sev;
  return SetCursorPosition(p->FileHandle, 0);
}

// ---- first and last record ------------------------------------------------------------

uint16_t SetFirstLast(OFI *pOfi, uint32_t accessFlags, uint8_t *pRecordBuf, uint32_t recordBufLen,
                      int first) {
  static constexpr char kProc[] = "SetFrsLst";
  OFI *pBase = pOfi->pBaseLink;
  const AFE *pAFE = pBase->pAFE;
  const uint32_t given = accessFlags;
  uint32_t f = accessFlags;
  uint16_t res = 0, rc;
  if ((rc = AccessMethodChk(pBase, kAccessMethodMask, &res)) != 0) return rc;
  if ((rc = CheckNodata(f, pBase, &res)) != 0) return rc;
  if ((rc = Updint_Chk(pBase, f, &res)) != 0) return rc;
  if ((rc = AccessFlagsChk(pBase, f, kRefusedPrvFrsLst, &res)) != 0) return rc;
  if (!RecHasIndex(pBase)) f &= ~uint32_t{LDM_AF_KEYVAL};
  if (RecIsDirect(pBase) && (f & LDM_AF_INCINA) != 0 &&
      (rc = refuse(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, &res)) != 0)
    return rc;
  if ((rc = ReturnBufferChk(pBase, pRecordBuf, f, kDiagRecordBuf, &res)) != 0) return rc;
  (void)LockFile(pBase, kProc);
  bool incIna = (f & LDM_AF_INCINA) != 0;
  if (pAFE->eofNbr == 1 || (!incIna && pAFE->minArNb == 0)) {
    rc = refuse(pBase, CP_RPY_1225, SEV_ERROR, 0, 0, &res);
    (void)UnLockFile(pBase, kProc);
    return rc != 0 ? rc : res;
  }
  if (res != 0) {
    (void)UnLockFile(pBase, kProc);
    return res;
  }
  uint32_t n = first != 0 ? (incIna ? 1 : pAFE->minArNb) : (incIna ? pAFE->eofNbr - 1 : pAFE->maxArNb);
  uint16_t sev = RecReadRecord(pBase, f, n, true, kProc);
  if (sev != SEV_OK) return sev;
  if ((sev = DamageRecordChk(pBase, SEV_ERROR)) != SEV_OK) return sev;
  if (incIna && (f & LDM_AF_NODATA) != 0 && QelObjCp(pBase->pRecordBuf) == CP_RECINA) {
    sev = note(pBase, CP_RPY_1259, SEV_WARNING, 0);
    if (sev > SEV_WARNING) return sev;
  }
  uint16_t sevReply = RecSingleReply(RecKeyOfiOf(pOfi, pBase), pBase, f, pRecordBuf, recordBufLen);
  if (sevReply != SEV_OK) return QelSevMax(sev, sevReply);
  moveCursor(pOfi, pBase, given, &sev);
  return sev;
}

uint32_t w_DDMSetFrs(void *pParms) {
  auto *p = static_cast<SetFrsParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetFrs:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetFrs:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetFrs:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetFrs:RecordBufLen", p->RecordBufLen)});
  uint16_t sev = SEV_OK;
  if (openOf(p->FileHandle, &sev) == nullptr) return sev;
  return SetFirstLast(p->FileHandle, p->AccessFlags, static_cast<uint8_t *>(p->pRecordBuf),
                      p->RecordBufLen, 1);
}

uint32_t w_DDMSetLst(void *pParms) {
  auto *p = static_cast<SetLstParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetLst:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetLst:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetLst:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetLst:RecordBufLen", p->RecordBufLen)});
  uint16_t sev = SEV_OK;
  if (openOf(p->FileHandle, &sev) == nullptr) return sev;
  return SetFirstLast(p->FileHandle, p->AccessFlags, static_cast<uint8_t *>(p->pRecordBuf),
                      p->RecordBufLen, 0);
}

// ---- by record number ---------------------------------------------------------------------

uint32_t w_DDMSetNbr(void *pParms) {
  static constexpr char kProc[] = "DDMSetNbr";
  auto *p = static_cast<SetNbrParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetNbr:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetNbr:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetNbr:RecordNumber", p->RecordNumber),
                        QEL_REC_ITEM("w_DDMSetNbr:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetNbr:RecordBufLen", p->RecordBufLen)});
  uint16_t sev = SEV_OK;
  OFI *pBase = openOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  OFI *pOfi = p->FileHandle;
  const AFE *pAFE = pBase->pAFE;
  const uint32_t given = p->AccessFlags;
  uint32_t f = given;
  const uint32_t nbr = p->RecordNumber;
  uint16_t res = 0, rc;
  if ((rc = AccessMethodChk(pBase, kAccessMethodMask, &res)) != 0) return rc;
  if ((rc = AccessFlagsChk(pBase, f, kRefusedNbr, &res)) != 0) return rc;
  if (!RecHasIndex(pBase)) f &= ~uint32_t{LDM_AF_KEYVAL};
  if ((rc = CheckNodata(f, pBase, &res)) != 0) return rc;
  if ((rc = Updint_Chk(pBase, f, &res)) != 0) return rc;
  if ((rc = ReturnBufferChk(pBase, p->pRecordBuf, f, kDiagRecordBuf, &res)) != 0) return rc;
  if (nbr == 0 && (rc = refuse(pBase, CP_RPY_1224, SEV_ERROR, 0, 0, &res)) != 0) return rc;
  (void)LockFile(pBase, kProc);
  bool outOfRange = (RecHasIndex(pBase) && nbr >= pAFE->eofNbr) ||
                    (pAFE->fileClass == CP_FILCLS_SEQUENTIAL && nbr >= pAFE->eofNbr) ||
                    (RecIsDirect(pBase) && pAFE->maxFileSize != 0xFFFFFFFFu &&
                     nbr > pAFE->maxFileSize);
  if (nbr != 0 && outOfRange) {
    rc = refuse(pBase, CP_RPY_1224, SEV_ERROR, 0, nbr, &res);
    (void)UnLockFile(pBase, kProc);
    return rc != 0 ? rc : res;
  }
  if (res != 0) {
    (void)UnLockFile(pBase, kProc);
    return res;
  }
  if ((sev = RecReadRecord(pBase, f, nbr, true, kProc)) != SEV_OK) return sev;
  if ((sev = DamageRecordChk(pBase, SEV_ERROR)) != SEV_OK) return sev;
  if ((rc = inactiveByNumber(pBase, &f, &sev)) != SEV_OK) return rc;
  uint16_t sevReply = RecSingleReply(RecKeyOfiOf(pOfi, pBase), pBase, f,
                                     static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen);
  if (sevReply != SEV_OK) return QelSevMax(sev, sevReply);
  moveCursor(pOfi, pBase, given, &sev);
  return sev;
}

// ---- by displacement ------------------------------------------------------------------------

uint16_t SetMinusPlus(OFI *pOfi, uint32_t accessFlags, uint32_t csrDisp, uint8_t *pRecordBuf,
                      uint32_t recordBufLen, int minus) {
  static constexpr char kProc[] = "SetMnsPls";
  OFI *pBase = pOfi->pBaseLink;
  const AFE *pAFE = pBase->pAFE;
  const uint32_t given = accessFlags;
  uint32_t f = accessFlags;
  uint16_t res = 0, rc;
  if ((rc = AccessMethodChk(pBase, kAccessMethodMask, &res)) != 0) return rc;
  if (!RecHasIndex(pBase)) f &= ~uint32_t{LDM_AF_KEYVAL};
  if ((rc = AccessFlagsChk(pBase, f, kRefusedMnsPls, &res)) != 0) return rc;
  if ((rc = CheckNodata(f, pBase, &res)) != 0) return rc;
  if ((rc = Updint_Chk(pBase, f, &res)) != 0) return rc;
  if ((rc = ReturnBufferChk(pBase, pRecordBuf, f, kDiagRecordBuf, &res)) != 0) return rc;
  (void)LockFile(pBase, kProc);
  const uint32_t cur = pBase->o_cursor;
  // 64-bit: a displacement near 2^32 must not wrap round to a small target.
  const uint64_t target = minus != 0 ? (csrDisp < cur ? uint64_t{cur} - csrDisp : 0)
                                     : uint64_t{cur} + csrDisp;
  bool bad = false;
  uint32_t badNbr = 0;
  if (minus != 0) {
    bad = csrDisp >= cur || pAFE->eofNbr == 1;
    // Backward from the end of file by 0 would land past the last record.
    if (!bad && !RecIsDirect(pBase) && target >= pAFE->eofNbr) {
      bad = true;
      badNbr = static_cast<uint32_t>(target);
    }
  } else if (pAFE->eofNbr == 1 || target == 0) {
    bad = true;
  } else if (!RecIsDirect(pBase) && target >= pAFE->eofNbr) {
    bad = true;
    badNbr = target > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(target);
  } else if (RecIsDirect(pBase) &&
             (target > 0xFFFFFFFFu - 1 ||
              (pAFE->maxFileSize != 0xFFFFFFFFu && target > pAFE->maxFileSize))) {
    // A direct file without a limit still ends at the largest record number.
    bad = true;
    badNbr = target > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(target);
  }
  if (bad) {
    rc = refuse(pBase, CP_RPY_1224, SEV_ERROR, 0, badNbr, &res);
    (void)UnLockFile(pBase, kProc);
    return rc != 0 ? rc : res;
  }
  if (res != 0) {
    (void)UnLockFile(pBase, kProc);
    return res;
  }
  uint16_t sev = RecReadRecord(pBase, f, static_cast<uint32_t>(target), true, kProc);
  if (sev != SEV_OK) return sev;
  if ((sev = DamageRecordChk(pBase, SEV_ERROR)) != SEV_OK) return sev;
  if ((rc = inactiveByNumber(pBase, &f, &sev)) != SEV_OK) return rc;
  uint16_t sevReply = RecSingleReply(RecKeyOfiOf(pOfi, pBase), pBase, f, pRecordBuf, recordBufLen);
  if (sevReply != SEV_OK) return QelSevMax(sev, sevReply);
  moveCursor(pOfi, pBase, given, &sev);
  return sev;
}

uint32_t w_DDMSetMns(void *pParms) {
  auto *p = static_cast<SetMnsParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetMns:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetMns:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetMns:CsrDisp", p->CsrDisp),
                        QEL_REC_ITEM("w_DDMSetMns:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetMns:RecordBufLen", p->RecordBufLen)});
  uint16_t sev = SEV_OK;
  if (openOf(p->FileHandle, &sev) == nullptr) return sev;
  return SetMinusPlus(p->FileHandle, p->AccessFlags, p->CsrDisp,
                      static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen, 1);
}

uint32_t w_DDMSetPls(void *pParms) {
  auto *p = static_cast<SetPlsParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetPls:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetPls:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetPls:CsrDisp", p->CsrDisp),
                        QEL_REC_ITEM("w_DDMSetPls:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetPls:RecordBufLen", p->RecordBufLen)});
  uint16_t sev = SEV_OK;
  if (openOf(p->FileHandle, &sev) == nullptr) return sev;
  return SetMinusPlus(p->FileHandle, p->AccessFlags, p->CsrDisp,
                      static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen, 0);
}

// ---- next and previous ---------------------------------------------------------------------

namespace {

// The check phase of next (next 1) and previous (next 0) and their end
// checks.  *pFlags loses the key-value bit on a file without index.  0 on
// success, with the caller's LockFile still to be matched; else the
// severity that ends the command (4 after an end of file or start of file,
// the cursor moved there).
[[nodiscard]] uint16_t VerifyParms(OFI *pBase, uint32_t *pFlags, uint32_t given, const void *pRecordBuf,
                                   uint32_t recCount, const uint32_t *pRecRtnCnt, int next,
                                   uint32_t refusedMask) {
  static constexpr char kProc[] = "SetNxtPrv";
  const AFE *pAFE = pBase->pAFE;
  uint16_t res = 0, rc;
  if ((rc = AccessMethodChk(pBase, kAccessMethodMask, &res)) != 0) return rc;
  if ((*pFlags & LDM_AF_KEYVAL) != 0 && !RecHasIndex(pBase)) *pFlags &= ~uint32_t{LDM_AF_KEYVAL};
  uint32_t f = *pFlags;
  if (recCount == 0 && (rc = refuse(pBase, CP_RPY_1252, SEV_ERROR, kVarRecCount, 0, &res)) != 0)
    return rc;
  if ((rc = CheckNodata(f, pBase, &res)) != 0) return rc;
  if ((rc = Updint_Chk(pBase, f, &res)) != 0) return rc;
  if (RecIsDirect(pBase) && (f & LDM_AF_INCINA) != 0 &&
      (rc = refuse(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, &res)) != 0)
    return rc;
  if ((rc = AccessFlagsChk(pBase, f, refusedMask, &res)) != 0) return rc;
  if ((rc = ReturnBufferChk(pBase, pRecordBuf, f, kDiagRecordBuf, &res)) != 0) return rc;
  if ((rc = ReturnBufferChk(pBase, pRecRtnCnt, f, kDiagRecRtnCnt, &res)) != 0) return rc;
  (void)LockFile(pBase, kProc);

  bool incIna = (f & LDM_AF_INCINA) != 0;
  bool atEnd = false;
  if (next != 0) {
    // A cursor already at the end (possible with the include-inactive bit)
    // answers the end of file too, rather than reading past the last slot.
    bool reRead = RecHeld(pBase) && (given & LDM_AF_HOLDCSR) == 0 && pBase->o_cursor != 0 &&
                  pBase->o_cursor < pAFE->eofNbr;
    if (!reRead && (pBase->o_cursor + 1 >= pAFE->eofNbr ||
                    (pBase->o_cursor >= pAFE->maxArNb && !incIna))) {
      pBase->o_cursor = pAFE->eofNbr;
      atEnd = true;
    }
  } else if (pAFE->eofNbr == 1 || pBase->o_cursor == 0 ||
             (pBase->o_cursor <= pAFE->minArNb && !incIna)) {
    // A cursor already at the start likewise answers the start of file.
    pBase->o_cursor = 0;
    pBase->cursorFlags &= static_cast<uint8_t>(~CUR_HOLD);
    atEnd = true;
  }
  if (atEnd) {
    resyncKeyAtEnd(pBase);
    rc = refuse(pBase, CP_RPY_120B, SEV_WARNING, 0, 0, &res);
    (void)UnLockFile(pBase, kProc);
    return rc != 0 ? rc : res;
  }
  if (res != 0) {
    (void)UnLockFile(pBase, kProc);
    return res;
  }
  return SEV_OK;
}

// The reply of a multi-record next or previous: where it writes, and the
// last group written, for folding repeated records into it.
struct MultiReply {
  uint8_t *pBuf;
  uint32_t cbBuf;
  uint8_t *pCur;
  uint32_t cbLeft;
  uint32_t objects;        // objects per record (DataReturnChk)
  bool sized = false;      // the size check of the first group was made
  uint8_t *pGroup = nullptr;     // the last group written
  uint8_t *pReccnt = nullptr;    // its RECCNT, or null
  const uint8_t *pPrev = nullptr;  // the record object returned last (in the reply or the copy)
  uint32_t prevNbr = 0;    // its record number, 0 when none
  uint8_t *pCopy = nullptr;  // with the no-data bit: the copy of the last record
  uint8_t *pHigh = nullptr;  // end of the slots read straight into the reply
};

// Turns the last group into a counted group (RECCNT 1 inside a RECAL) the
// first time its record repeats.  0, or 0xF211's severity when the reply has
// no room for it.
[[nodiscard]] uint16_t countGroup(OFI *pBase, MultiReply *r) {
  uint8_t *g = r->pGroup;
  uint32_t cbGroup = static_cast<uint32_t>(r->pCur - g);
  bool hasRecal = r->objects > 1;
  uint32_t cbIns = hasRecal ? uint32_t{DDM_NUMOBJ_LEN} : kRecalLen + DDM_NUMOBJ_LEN;
  if (r->cbLeft < cbIns) {
    uint16_t res = 0;
    uint16_t rc = BldErrMsg(CP_RPY_F211, SEV_SEVERE, pBase, kDiagNoRoom, 0, 0, nullptr, &res);
    return QelSevMax(rc, res);
  }
  uint8_t *pAt = hasRecal ? g + kRecalLen : g;
  memmove(pAt + cbIns, pAt, static_cast<size_t>(r->pCur - pAt));
  if (r->pPrev >= pAt && r->pPrev < r->pCur) r->pPrev += cbIns;
  if (!hasRecal) QelObjSetHdr(g, kRecalLen, CP_RECAL);
  r->pReccnt = g + kRecalLen;
  (void)QelObjWrite32(r->pReccnt, CP_RECCNT, 1);
  QelPut32(g, cbGroup + cbIns);
  r->pCur += cbIns;
  r->cbLeft -= cbIns;
  return SEV_OK;
}

// True when the record in the buffer repeats the one returned just before
// (the record numbers adjacent in the walk's direction).
bool repeatsObject(const MultiReply *r, const uint8_t *pRec, uint32_t nbr, int next) {
  if (r->prevNbr == 0 || r->pPrev == nullptr) return false;
  if (next != 0 ? nbr != r->prevNbr + 1 : nbr + 1 != r->prevNbr) return false;
  uint32_t len = QelObjLen(pRec);
  if (len != QelObjLen(r->pPrev)) return false;
  // Neighbours mostly differ early: a first word of data settles most.
  if (len >= DDM_HDR + 8) {
    uint64_t a, b;
    memcpy(&a, pRec + DDM_HDR, 8);
    memcpy(&b, r->pPrev + DDM_HDR, 8);
    if (a != b) return false;
  }
  return memcmp(pRec, r->pPrev, len) == 0;
}
bool repeats(const OFI *pBase, const MultiReply *r, uint32_t nbr, int next) {
  return repeatsObject(r, pBase->pRecordBuf, nbr, next);
}

// Returns the record in the buffer: folded into the last group when it
// repeats, else as a group of its own.  0, or the severity that stops the walk.
[[nodiscard]] uint16_t returnRecord(OFI *pHandle, OFI *pBase, uint32_t f, uint32_t recCount,
                                    MultiReply *r, uint32_t nbr, int next) {
  if (repeats(pBase, r, nbr, next)) {
    if (r->pReccnt == nullptr) {
      uint16_t sev = countGroup(pBase, r);
      if (sev != SEV_OK) return sev;
    }
    QelPut32(r->pReccnt + DDM_HDR, QelObjRead32(r->pReccnt) + 1);
    r->prevNbr = nbr;
    return SEV_OK;
  }
  uint16_t sev;
  if (!r->sized) {
    OFI *pKey = RecKeyOfiOf(pHandle, pBase);
    if ((sev = RtnDtaLenChk(f, pKey, r->pBuf, r->cbBuf, recCount, 0)) != SEV_OK) return sev;
    r->sized = true;
  }
  uint8_t *g = r->pCur;
  uint32_t cbLeft = r->cbLeft;
  uint8_t *pRecord = nullptr;
  if (r->objects > 1 && (sev = RECAL_bld(pBase, &r->pCur, &r->cbLeft)) != SEV_OK) return sev;
  if ((f & LDM_AF_RECNBR) != 0 && (sev = RECNBR_bld(pBase, nbr, &r->pCur, &r->cbLeft)) != SEV_OK)
    return sev;
  if ((f & LDM_AF_KEYVAL) != 0 &&
      (sev = KEYVAL_bld(RecKeyOfiOf(pHandle, pBase), &r->pCur, &r->cbLeft)) != SEV_OK)
    return sev;
  if ((f & LDM_AF_NODATA) == 0) {
    pRecord = r->pCur;
    if ((sev = RECORD_bld(pBase, &r->pCur, &r->cbLeft)) != SEV_OK) return sev;
  } else {
    memcpy(r->pCopy, pBase->pRecordBuf, QelObjLen(pBase->pRecordBuf));
    pRecord = r->pCopy;
  }
  if (r->objects > 1) QelPut32(g, cbLeft - r->cbLeft);
  r->pGroup = g;
  r->pReccnt = nullptr;
  r->pPrev = pRecord;
  r->prevNbr = nbr;
  return SEV_OK;
}

// The scratch copy of the last record for the no-data bit: from the base
// OFI's pool, one record object long.
uint8_t *takeCopy(OFI *pBase) {
  uint32_t hPool = pBase->hPool;
  return static_cast<uint8_t *>(GetMemory(&hPool, pBase->pAFE->recLen + DDM_HDR, QELRUN_MEM_WORK));
}
void giveCopy(OFI *pBase, uint8_t *pCopy) {
  if (pCopy != nullptr) (void)FreeMemory(pBase->hPool, pCopy, QELRUN_MEM_WORK);
}

// Whether next positioning may read runs of slots straight into the reply:
// each record's group is then its slot image (a fixed-length RECORD fills
// its object slot exactly), so a run of distinct active records needs no
// copying at all.  Only without other reply objects, update intent, index
// (no key cursor to follow) or buffered inserts.
bool directRuns(const OFI *pBase, uint32_t f, uint32_t objects) {
  const AFE *pAFE = pBase->pAFE;
  return objects == 1 && (f & (LDM_AF_NODATA | LDM_AF_UPDINT)) == 0 && !RecHasIndex(pBase) &&
         pBase->bufferedInserts != 1 && !RecioBareSlots(pAFE) &&
         pAFE->recLenCl == CP_RECLENCL_FIXED;
}

// Next positioning of records nbr, nbr + 1, ... read as one run into the
// reply at its cursor.  The leading records that are active and not repeats
// of their predecessor are returned where they lie (cursor and counts as the
// walk keeps them); the rest of the run moves into the read-ahead window, to
// be handled one by one.  Returns how many records it returned (0 when no
// run was read, after a read failure too: the walk then reads one record at
// a time and meets the failure there).
uint32_t directRun(OFI *pBase, MultiReply *r, uint32_t nbr, uint32_t want, uint32_t recCount,
                   ScanWindow *pWin, uint32_t given, const char *procnam) {
  const AFE *pAFE = pBase->pAFE;
  const uint32_t s = RecioSlotSize(pAFE);
  // Before the first group the size check must pass as it would for a plain
  // record (room for a RECCNT too when several are asked for); otherwise the
  // walk makes the check itself.
  if (!r->sized && r->cbLeft < s + (recCount > 1 ? uint32_t{DDM_NUMOBJ_LEN} : 0)) return 0;
  uint32_t k = r->cbLeft / s;
  if (k > want) k = want;
  if (k > kWindowBytes / s) k = kWindowBytes / s;
  if (k < 2 || pWin->failed || pBase->heldRecord != 0) return 0;
  uint32_t last = windowEnd(pBase, nbr, k);
  if (last < nbr + 1) return 0;
  const uint32_t cnt = last - nbr + 1;
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0, done = 0;
  IoAppendSeek(&pCur, &cbList, static_cast<int32_t>((nbr - 1) * s));
  IoAppendTransfer(&pCur, &cbList, IO_READ, r->pCur, cnt * s);
  (void)LockFile(pBase, procnam);
  APIRET rc = FileIO_Execute(pBase->hFile, pBase->ioArea, cbList, &done, pBase->pAFE);
  (void)UnLockFile(pBase, procnam);
  if (rc != NO_ERROR) {
    pWin->failed = true;
    return 0;
  }
  uint32_t i = 0;
  for (; i < cnt; ++i) {
    const uint8_t *p = r->pCur;
    if (QelObjCp(p) != CP_RECORD || QelObjLen(p) != s || repeatsObject(r, p, nbr + i, 1)) break;
    r->pGroup = r->pCur;
    r->pReccnt = nullptr;
    r->pPrev = p;
    r->prevNbr = nbr + i;
    r->pCur += s;
    r->cbLeft -= s;
  }
  if (r->pCur + static_cast<size_t>(cnt - i) * s > r->pHigh)
    r->pHigh = r->pCur + static_cast<size_t>(cnt - i) * s;
  if (i < cnt && pWin->pSlots == nullptr) {
    // The window is only needed now; without it the rest is read again.
    pWin->cbCap = (kWindowBytes / s) * s;
    pWin->pSlots = static_cast<uint8_t *>(GetMemory(&pWin->hPool, pWin->cbCap, QELRUN_MEM_WORK));
  }
  if (i < cnt && pWin->pSlots != nullptr) {
    memcpy(pWin->pSlots, r->pCur, static_cast<size_t>(cnt - i) * s);
    pWin->first = nbr + i;
    pWin->count = cnt - i;
  }
  if (i != 0) {
    r->sized = true;
    // The record buffer holds the record last read, as after single reads.
    memcpy(pBase->pRecordBuf, r->pPrev, s);
    pBase->curRecNbr = nbr + i - 1;
    clearKeyPositioned(pBase);
    pBase->o_cursor = nbr + i - 1;
    RecSetHold(pBase, given);
  }
  return i;
}

}  // namespace

uint32_t w_DDMSetNxt(void *pParms) {
  static constexpr char kProc[] = "DDMSetNxt";
  auto *p = static_cast<SetNxtParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetNxt:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetNxt:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetNxt:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetNxt:RecordBufLen", p->RecordBufLen),
                        QEL_REC_ITEM("w_DDMSetNxt:RecCount", p->RecCount),
                        QEL_REC_ITEM("w_DDMSetNxt:&RecRtnCnt", p->pRecRtnCnt)});
  if (p->pRecRtnCnt != nullptr) *p->pRecRtnCnt = 0;
  uint16_t sev = SEV_OK;
  OFI *pBase = openOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  OFI *pOfi = p->FileHandle;
  const AFE *pAFE = pBase->pAFE;
  const uint32_t given = p->AccessFlags;
  uint32_t f = given;
  if ((sev = VerifyParms(pBase, &f, given, p->pRecordBuf, p->RecCount, p->pRecRtnCnt, 1,
                         kRefusedNxt)) != SEV_OK)
    return sev;
  MultiReply r{static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen,
               static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen, 0};
  (void)DataReturnChk(f, &r.objects);
  if ((f & LDM_AF_NODATA) != 0 && (r.pCopy = takeCopy(pBase)) == nullptr) {
    (void)UnLockFile(pBase, kProc);
    return LogOutofMemory();
  }
  const bool incIna = (f & LDM_AF_INCINA) != 0, noData = (f & LDM_AF_NODATA) != 0;
  const uint32_t recCount = p->RecCount;
  // A held cursor not held again returns its record once more.
  uint32_t j = pBase->o_cursor;
  if (RecHeld(pBase) && (given & LDM_AF_HOLDCSR) == 0 && j != 0) j -= 1;
  uint32_t counted = 0, returned = 0;
  bool stopped = false;
  ScanWindow win;
  const bool direct = directRuns(pBase, f, r.objects);
  while (counted < recCount && j + 1 < pAFE->eofNbr) {
    const uint32_t nbr = j + 1;
    // Runs of plain records go straight into the reply (not while a held
    // cursor is read again).
    if (direct && !RecHeld(pBase)) {
      if (uint32_t got = directRun(pBase, &r, nbr, recCount - counted, recCount, &win, given, kProc);
          got != 0) {
        counted += got;
        returned += got;
        if (p->pRecRtnCnt != nullptr) *p->pRecRtnCnt = returned;
        j += got;
        if (counted == recCount) break;
        (void)LockFile(pBase, kProc);
        continue;
      }
    }
    // With direct runs a record met here is read alone (or found in the
    // window a run left); otherwise runs go through the window.
    uint16_t s = readNext(pBase, f, nbr, direct ? 1 : recCount - counted, &win, kProc);
    if (s != SEV_OK) {
      sev = QelSevMax(sev, s);
      stopped = true;
      break;
    }
    const uint16_t cp = QelObjCp(pBase->pRecordBuf);
    if (cp != CP_RECORD && cp != CP_RECINA) {
      if ((f & LDM_AF_SKIPDMG) == 0) {
        sev = QelSevMax(sev, DamageRecordChk(pBase, SEV_ERROR));
        stopped = true;
        break;
      }
      sev = QelSevMax(sev, DamageRecordChk(pBase, SEV_WARNING));
      counted += 1;
      clearKeyPositioned(pBase);
      pBase->o_cursor = nbr;
      RecSyncKeyCursor(pOfi, pBase, &sev);
    } else {
      const bool inactive = cp == CP_RECINA;
      const bool passedOver = inactive && !incIna;
      if (inactive && noData &&
          (nbr == pAFE->eofNbr - 1 || (incIna && counted + 1 == recCount)))
        sev = QelSevMax(sev, note(pBase, CP_RPY_1259, SEV_WARNING, 0));
      if (!passedOver) {
        if (r.objects > 0) {
          s = returnRecord(pOfi, pBase, f, recCount, &r, nbr, 1);
          if (s != SEV_OK) {
            sev = QelSevMax(sev, s);
            stopped = true;
            break;
          }
          returned += 1;
          if (p->pRecRtnCnt != nullptr) *p->pRecRtnCnt = returned;
        }
        counted += 1;
      }
      bool moves = !RecHeld(pBase) || (given & LDM_AF_HOLDCSR) != 0 || passedOver;
      if (moves) {
        clearKeyPositioned(pBase);
        pBase->o_cursor = nbr;
        RecSyncKeyCursor(pOfi, pBase, &sev);
      }
      RecSetHold(pBase, given);
    }
    if (counted == recCount) break;
    (void)LockFile(pBase, kProc);
    j += 1;
  }
  releaseWindow(&win);
  // Slots read ahead into the reply but not returned leave no trace there.
  if (r.pHigh > r.pCur) memset(r.pCur, 0, static_cast<size_t>(r.pHigh - r.pCur));
  if (!stopped && counted < recCount) {
    (void)UnLockFile(pBase, kProc);
    clearKeyPositioned(pBase);
    pBase->o_cursor = pAFE->eofNbr;
    RecSyncKeyCursor(pOfi, pBase, &sev);
    sev = QelSevMax(sev, note(pBase, CP_RPY_120B, SEV_WARNING, 0));
  }
  giveCopy(pBase, r.pCopy);
  (void)UnLockFile(pBase, kProc);
  return sev;
}

uint32_t w_DDMSetPrv(void *pParms) {
  static constexpr char kProc[] = "DDMSetPrv";
  auto *p = static_cast<SetPrvParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetPrv:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetPrv:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetPrv:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetPrv:RecordBufLen", p->RecordBufLen),
                        QEL_REC_ITEM("w_DDMSetPrv:RecCount", p->RecCount),
                        QEL_REC_ITEM("w_DDMSetPrv:&RecRtnCnt", p->pRecRtnCnt)});
  if (p->pRecRtnCnt != nullptr) *p->pRecRtnCnt = 0;
  uint16_t sev = SEV_OK;
  OFI *pBase = openOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  OFI *pOfi = p->FileHandle;
  const uint32_t given = p->AccessFlags;
  uint32_t f = given;
  if ((sev = VerifyParms(pBase, &f, given, p->pRecordBuf, p->RecCount, p->pRecRtnCnt, 0,
                         kRefusedPrvFrsLst)) != SEV_OK)
    return sev;
  MultiReply r{static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen,
               static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen, 0};
  (void)DataReturnChk(f, &r.objects);
  if ((f & LDM_AF_NODATA) != 0 && (r.pCopy = takeCopy(pBase)) == nullptr) {
    (void)UnLockFile(pBase, kProc);
    return LogOutofMemory();
  }
  const bool incIna = (f & LDM_AF_INCINA) != 0, noData = (f & LDM_AF_NODATA) != 0;
  const uint32_t recCount = p->RecCount;
  uint32_t counted = 0, returned = 0;
  bool stopped = false;
  // Records o_cursor - 1 down to 1 (none when the cursor is on record 1).
  for (uint32_t nbr = pBase->o_cursor - 1; counted < recCount && nbr >= 1; --nbr) {
    uint16_t s = RecReadRecord(pBase, f, nbr, true, kProc);
    if (s == SEV_OK) s = DamageRecordChk(pBase, SEV_ERROR);
    if (s != SEV_OK) {
      sev = QelSevMax(sev, s);
      stopped = true;
      break;
    }
    const bool inactive = QelObjCp(pBase->pRecordBuf) == CP_RECINA;
    if (inactive && noData && (nbr == 1 || (incIna && counted + 1 == recCount)))
      sev = QelSevMax(sev, note(pBase, CP_RPY_1259, SEV_WARNING, 0));
    if (!inactive || incIna) {
      if (r.objects > 0) {
        s = returnRecord(pOfi, pBase, f, recCount, &r, nbr, 0);
        if (s != SEV_OK) {
          sev = QelSevMax(sev, s);
          stopped = true;
          break;
        }
        returned += 1;
        if (p->pRecRtnCnt != nullptr) *p->pRecRtnCnt = returned;
      }
      counted += 1;
      clearKeyPositioned(pBase);
      pBase->o_cursor = nbr;
      RecSyncKeyCursor(pOfi, pBase, &sev);
    }
    if (counted == recCount) break;
    (void)LockFile(pBase, kProc);
  }
  if (!stopped && counted < recCount) {
    (void)UnLockFile(pBase, kProc);
    clearKeyPositioned(pBase);
    pBase->o_cursor = 0;
    RecSyncKeyCursor(pOfi, pBase, &sev);
    sev = QelSevMax(sev, note(pBase, CP_RPY_120B, SEV_WARNING, 0));
  } else if (!stopped) {
    RecSetHold(pBase, given);
  }
  giveCopy(pBase, r.pCopy);
  (void)UnLockFile(pBase, kProc);
  return sev;
}
