// qelrec - the commands that work on one existing record of an open: reading
// the record at the cursor, locking a record for update by number or by key
// (the cursor stays), replacing and deleting the record the open holds,
// giving up the held lock, and truncating a sequential file at the cursor.
//
// The held record ties them together: update intent leaves one record of
// the open locked (an exclusive byte-range lock on its range, never waited
// for) and held; modification and deletion act on that record, re-read it
// under a freshly taken lock, keep every index of the file in step before
// the slot is written, and release it.  An update that stops before its
// write leaves the record held and the file and its indexes as they were:
// index changes are taken back when the write that follows them fails.
//
// Extent numbers (EOFNBR, PHYEOF, MINARNB, MAXARNB) live in the AFE while
// the file is open; deletion and truncation scan slot by slot only when the
// first or last active record goes.
#include <cstring>

#include "entry/entry.h"
#include "entry/workers.h"
#include "files/files.h"
#include "files/recio.h"
#include "index/index.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"
#include "records/rec_int.h"
#include "records/records.h"
#include "trace/trace.h"

// ---- helpers shared with insertion ------------------------------------------------

OFI *RecOpenOf(LDMHANDLE h, uint16_t *pSev) {
  if (h != nullptr && PlatAreaContains(h) != 0 && FilesOfiOfProcess(h)) {
    OFI *b = h->pBaseLink;
    if (b != nullptr && (b->cursorFlags & CUR_OPEN) != 0 && b->pAFE != nullptr &&
        b->pRecordBuf != nullptr)
      return b;
  }
  uint16_t res = 0;
  uint16_t rc = Err_Msg(ERROR_INVALID_HANDLE, nullptr, nullptr, &res);
  *pSev = QelSevMax(rc, res);
  return nullptr;
}

uint16_t RecNoParms() { return RecNote(nullptr, CP_RPY_F212, SEV_SEVERE, 1, 0, 0); }

uint16_t RecRefuse(OFI *pBase, uint16_t cp, uint16_t sev, uint32_t variable, uint32_t reccnt,
                   uint32_t recnbr, uint16_t *pResult, const void *ptr) {
  return BldErrMsg(cp, sev, pBase, variable, reccnt, recnbr, ptr, pResult);
}

uint16_t RecNote(OFI *pBase, uint16_t cp, uint16_t sev, uint32_t variable, uint32_t reccnt,
                 uint32_t recnbr, const void *ptr) {
  uint16_t res = 0;
  uint16_t rc = BldErrMsg(cp, sev, pBase, variable, reccnt, recnbr, ptr, &res);
  return QelSevMax(rc, res);
}

uint32_t RecKeyFlags(const OFI *pBase) {
  uint32_t bits = 0, i = 0;
  for (const OFI *x = pBase->pNextInOpen; x != nullptr && i < 32; x = x->pNextInOpen, ++i)
    if ((x->cursorFlags & CUR_KEYCHANGED) != 0) bits |= 1u << i;
  return bits;
}

void RecRestoreKeyFlags(OFI *pBase, uint32_t bits) {
  uint32_t i = 0;
  for (OFI *x = pBase->pNextInOpen; x != nullptr && i < 32; x = x->pNextInOpen, ++i) {
    if ((bits & (1u << i)) != 0)
      x->cursorFlags |= CUR_KEYCHANGED;
    else
      x->cursorFlags &= static_cast<uint8_t>(~CUR_KEYCHANGED);
  }
}

namespace {

// Access-method bits that forbid the commands by place, and by key.
constexpr uint16_t kAccessMethodMask = 0xFF80;
constexpr uint16_t kAccessMethodKeyMask = 0xFF87;
// AccessFlags each worker refuses.
constexpr uint32_t kRefusedGetRec = 0xFFFFFFF0;
constexpr uint32_t kRefusedSetUpdNb = 0xFFFFFED3;
constexpr uint32_t kRefusedSetUpdKy = 0xFFFFFFD9;
constexpr uint32_t kRefusedModRec = 0xFFFFFDFF;
constexpr uint32_t kRefusedDelRec = 0xFFFFFFFE;
// Diagnostics of reply 0xF212.
constexpr uint32_t kDiagRecordBuf = 1;
constexpr uint32_t kDiagKeyValBuf = 2;
// The smallest object that is a record at all (header, no data).
constexpr uint32_t kMinObject = 4;

bool isInactive(const uint8_t *pObj) { return QelObjCp(pObj) == CP_RECINA; }

// Reads record n into the record buffer without touching any lock (the
// bound scans of deletion and truncation).
[[nodiscard]] uint16_t readPlain(OFI *pBase, uint32_t n) {
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0;
  (void)FileIO_ReadParms_Set(pBase, n - 1, &pCur, &cbList);
  uint16_t sev = cbList != 0 ? FileIO(pBase, cbList, 0, 0, 0) : uint16_t{SEV_OK};
  if (sev == SEV_OK) pBase->curRecNbr = n;
  return sev;
}

// Re-reads the held record under its lock given back and taken again in one
// list (so a lock lost underneath is noticed), leaving it held.
[[nodiscard]] uint16_t rereadHeld(OFI *pBase) {
  const uint32_t n = pBase->heldRecord;
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0;
  (void)Lock_Unlock(pBase, n, &pCur, &cbList, 0, 0);
  (void)Lock_Unlock(pBase, n, &pCur, &cbList, 0, 1);
  (void)FileIO_ReadParms_Set(pBase, n - 1, &pCur, &cbList);
  uint16_t sev = FileIO(pBase, cbList, 1, 1, n);
  if (sev == SEV_OK) pBase->curRecNbr = n;
  return sev;
}

// Writes the record buffer to the held record's slot (minLen: the length of
// the object that was there) and releases the held lock in the same list.
[[nodiscard]] uint16_t writeHeldAndRelease(OFI *pBase, uint32_t minLen) {
  const uint32_t n = pBase->heldRecord;
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0;
  uint16_t sev = FileIO_WriteParms_Set(pBase, n - 1, minLen, &pCur, &cbList);
  if (sev != SEV_OK) return sev;
  (void)Lock_Unlock(pBase, n, &pCur, &cbList, 0, 0);
  return FileIO(pBase, cbList, 1, 0, n);
}

// A work copy of the record buffer's object (files with an index: the old
// record that index changes are taken back to).  Null with LogOutofMemory's
// severity in *pSev.
uint8_t *copyRecord(OFI *pBase, uint16_t *pSev) {
  uint32_t hPool = pBase->hPool;
  const uint32_t cb = pBase->pAFE->recLen + DDM_HDR;
  auto *p = static_cast<uint8_t *>(GetMemory(&hPool, cb, QELRUN_MEM_WORK));
  if (p == nullptr) {
    *pSev = LogOutofMemory();
    return nullptr;
  }
  std::memcpy(p, pBase->pRecordBuf, QelObjLen(pBase->pRecordBuf) <= cb ? QelObjLen(pBase->pRecordBuf) : cb);
  return p;
}
void dropCopy(OFI *pBase, uint8_t *p) {
  if (p != nullptr) (void)FreeMemory(pBase->hPool, p, QELRUN_MEM_WORK);
}

}  // namespace

// ---- reading the record at the cursor --------------------------------------------------

uint32_t w_DDMGetRec(void *pParms) {
  static constexpr char kProc[] = "DDMGetRec";
  auto *p = static_cast<GetRecParms *>(pParms);
  if (p == nullptr) return RecNoParms();
  RecTrace({QEL_REC_ITEM("w_DDMGetRec:FileHandle", p->FileHandle),
            QEL_REC_ITEM("w_DDMGetRec:AccessFlags", p->AccessFlags),
            QEL_REC_ITEM("w_DDMGetRec:&RecordBuf", p->pRecordBuf),
            QEL_REC_ITEM("w_DDMGetRec:RecordBufLen", p->RecordBufLen)});
  uint16_t sev = SEV_OK;
  OFI *pBase = RecOpenOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  OFI *pHandle = p->FileHandle;
  const AFE *pAFE = pBase->pAFE;
  uint32_t f = p->AccessFlags;
  if (!RecHasIndex(pBase)) f &= ~uint32_t{LDM_AF_KEYVAL};
  // Reading the held record keeps it held.
  if (pBase->heldRecord != 0 && pBase->heldRecord == pBase->o_cursor) f |= LDM_AF_UPDINT;

  uint16_t res = 0, rc;
  if ((rc = AddressChk(pBase, p->pRecordBuf, kDiagRecordBuf, &res)) != 0) return rc;
  if (!RecHasIntent(pBase, CAP_GET) &&
      (rc = RecRefuse(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, 0, &res)) != 0)
    return rc;
  if ((rc = Updint_Chk(pBase, f, &res)) != 0) return rc;
  if ((rc = AccessFlagsChk(pBase, f, kRefusedGetRec, &res)) != 0) return rc;
  if (res != 0) return res;

  (void)LockFile(pBase, kProc);
  const uint32_t cur = pBase->o_cursor;
  bool off = cur == 0;
  if (!RecIsDirect(pBase))
    off = off || cur >= pAFE->eofNbr;
  else
    off = off || (pAFE->maxFileSize != kNoMaxFileSize && cur > pAFE->maxFileSize);
  if (off) {
    sev = RecNote(pBase, CP_RPY_1205, SEV_ERROR, 0, 0, 0);
    (void)UnLockFile(pBase, kProc);
    return sev;
  }
  if ((sev = RecReadRecord(pBase, f, cur, true, kProc)) != SEV_OK) return sev;
  if ((sev = DamageRecordChk(pBase, SEV_ERROR)) != SEV_OK) return sev;
  if (isInactive(pBase->pRecordBuf) && (f & LDM_AF_INAREPLY) == 0)
    return RecNote(pBase, CP_RPY_1259, SEV_ERROR, 0, 0, 0);
  sev = RecSingleReply(RecKeyOfiOf(pHandle, pBase), pBase, f,
                       static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen);
  if (sev != SEV_OK) return sev;
  if (RecHasIndex(pBase) && (pBase->cursorFlags & CUR_KEYPOS) != 0) {
    for (OFI *x = pBase->pNextInOpen; x != nullptr; x = x->pNextInOpen) {
      if ((x->cursorFlags & CUR_KEYCHANGED) == 0) continue;
      return RecNote(pBase, CP_RPY_1260, SEV_ERROR, 0, 0, cur, x->pAFE->pFileName);
    }
  }
  return SEV_OK;
}

// ---- locking a record by number ---------------------------------------------------------

uint32_t w_DDMSetUpdNb(void *pParms) {
  static constexpr char kProc[] = "DDMSetUpdNb";
  auto *p = static_cast<SetUpdNbParms *>(pParms);
  if (p == nullptr) return RecNoParms();
  RecTrace({QEL_REC_ITEM("w_DDMSetUpdNb:FileHandle", p->FileHandle),
            QEL_REC_ITEM("w_DDMSetUpdNb:AccessFlags", p->AccessFlags),
            QEL_REC_ITEM("w_DDMSetUpdNb:RecordNumber", p->RecordNumber),
            QEL_REC_ITEM("w_DDMSetUpdNb:&RecordBuf", p->pRecordBuf),
            QEL_REC_ITEM("w_DDMSetUpdNb:RecordBufLen", p->RecordBufLen)});
  uint16_t sev = SEV_OK;
  OFI *pBase = RecOpenOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  OFI *pHandle = p->FileHandle;
  const AFE *pAFE = pBase->pAFE;
  const uint32_t nbr = p->RecordNumber;
  uint32_t f = p->AccessFlags;

  uint16_t res = 0, rc;
  if ((rc = AccessMethodChk(pBase, kAccessMethodMask, &res)) != 0) return rc;
  if (!RecHasIndex(pBase)) f &= ~uint32_t{LDM_AF_KEYVAL};
  if ((rc = ReturnBufferChk(pBase, p->pRecordBuf, f, kDiagRecordBuf, &res)) != 0) return rc;
  if ((rc = CheckNodata(f, pBase, &res)) != 0) return rc;
  if ((rc = Updint_Chk(pBase, f | LDM_AF_UPDINT, &res)) != 0) return rc;
  if ((rc = AccessFlagsChk(pBase, f, kRefusedSetUpdNb, &res)) != 0) return rc;
  if (nbr == 0 && (rc = RecRefuse(pBase, CP_RPY_1224, SEV_ERROR, 0, 0, 0, &res)) != 0) return rc;
  if (res != 0) return res;

  (void)LockFile(pBase, kProc);
  bool outOfRange = RecIsDirect(pBase)
                        ? (pAFE->maxFileSize != kNoMaxFileSize && nbr > pAFE->maxFileSize) ||
                              nbr == kNoMaxFileSize
                        : nbr >= pAFE->eofNbr;
  if (outOfRange) {
    sev = RecNote(pBase, CP_RPY_1224, SEV_ERROR, 0, 0, nbr);
    (void)UnLockFile(pBase, kProc);
    return sev;
  }
  if ((sev = RecReadRecord(pBase, f | LDM_AF_UPDINT, nbr, true, kProc)) != SEV_OK) return sev;
  if (DamageRecordChk(pBase, SEV_SEVERE) != SEV_OK) {
    (void)RecReleaseHeld(pBase);
    return SEV_SEVERE;
  }
  if (isInactive(pBase->pRecordBuf)) {
    if ((f & LDM_AF_ALWINA) == 0) {
      uint16_t sevRel = RecReleaseHeld(pBase);
      return QelSevMax(sevRel, RecNote(pBase, CP_RPY_1259, SEV_ERROR, 0, 0, 0));
    }
    if ((f & LDM_AF_NODATA) != 0 || (f & LDM_AF_INAREPLY) == 0)
      sev = RecNote(pBase, CP_RPY_1259, SEV_WARNING, 0, 0, 0);
    if ((f & LDM_AF_INAREPLY) == 0) f |= LDM_AF_NODATA;
  }
  uint16_t sevReply =
      RecSingleReply(RecKeyOfiOf(pHandle, pBase), pBase, f & ~uint32_t{LDM_AF_RECNBR},
                     static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen);
  return QelSevMax(sev, sevReply);
}

// ---- locking a record by key ------------------------------------------------------------

uint32_t w_DDMSetUpdKy(void *pParms) {
  static constexpr char kProc[] = "DDMSetUpdKy";
  auto *p = static_cast<SetUpdKyParms *>(pParms);
  if (p == nullptr) return RecNoParms();
  RecTrace({QEL_REC_ITEM("w_DDMSetUpdKy:FileHandle", p->FileHandle),
            QEL_REC_ITEM("w_DDMSetUpdKy:AccessFlags", p->AccessFlags),
            QEL_REC_ITEM("w_DDMSetUpdKy:&KeyValBuf", p->pKeyValBuf),
            QEL_REC_ITEM("w_DDMSetUpdKy:&RecordBuf", p->pRecordBuf),
            QEL_REC_ITEM("w_DDMSetUpdKy:RecordBufLen", p->RecordBufLen)});
  uint16_t sev = SEV_OK;
  OFI *pBase = RecOpenOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  OFI *pHandle = p->FileHandle;
  const uint32_t f = p->AccessFlags;

  uint16_t res = 0, rc;
  if ((rc = AccessMethodChk(pBase, kAccessMethodKeyMask, &res)) != 0) return rc;
  if (!RecHasIndex(pBase) || RecIsDirect(pBase)) return RecNote(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, 0);
  if ((rc = CheckNodata(f, pBase, &res)) != 0) return rc;
  if ((rc = AccessFlagsChk(pBase, f, kRefusedSetUpdKy, &res)) != 0) return rc;
  if ((rc = ReturnBufferChk(pBase, p->pRecordBuf, f, kDiagRecordBuf, &res)) != 0) return rc;
  if ((rc = AddressChk(pBase, p->pKeyValBuf, kDiagKeyValBuf, &res)) != 0) return rc;
  if (res != 0) return res;
  if (!RecHasIntent(pBase, CAP_MOD | CAP_DEL)) return RecNote(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, 0);
  const auto *pKeyIn = static_cast<const uint8_t *>(p->pKeyValBuf);
  if (QelObjCp(pKeyIn) != CP_KEYVAL)
    return RecNote(pBase, CP_RPY_1253, SEV_ERROR, QelObjCp(pKeyIn), 0, 0);

  // The search writes the key it finds into its argument: it works on a
  // copy with room for the longest key, never on the caller's buffer.
  OFI *pKey = RecKeyOfiOf(pHandle, pBase);
  uint8_t key[LDM_KEYBUF_LEN] = {};
  const uint32_t cbKey = QelObjLen(pKeyIn);
  if (cbKey < DDM_HDR || cbKey > sizeof key) return RecNote(pBase, CP_RPY_122D, SEV_ERROR, 0, 0, 0);
  std::memcpy(key, pKeyIn, cbKey);

  (void)LockFile(pBase, kProc);
  uint32_t n = 0;
  uint16_t sevKey = SetKEYValue(pKey, key, &n, CP_RELOPR_EQ);
  if (sevKey > SEV_WARNING) {
    (void)UnLockFile(pBase, kProc);
    return sevKey;
  }
  if ((sev = RecReadRecord(pBase, f | LDM_AF_UPDINT, n, true, kProc)) != SEV_OK) return sev;
  if (DamageRecordChk(pBase, SEV_SEVERE) != SEV_OK) {
    (void)RecReleaseHeld(pBase);
    return SEV_SEVERE;
  }
  sev = RecSingleReply(pKey, pBase, f, static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen);
  return sev > SEV_WARNING ? sev : QelSevMax(sev, sevKey);
}

// ---- replacing the held record -----------------------------------------------------------

uint32_t w_DDMModRec(void *pParms) {
  static constexpr char kProc[] = "DDMModRec";
  auto *p = static_cast<ModRecParms *>(pParms);
  if (p == nullptr) return RecNoParms();
  RecTrace({QEL_REC_ITEM("w_DDMModRec:FileHandle", p->FileHandle),
            QEL_REC_ITEM("w_DDMModRec:AccessFlags", p->AccessFlags),
            QEL_REC_ITEM("w_DDMModRec:&RecordBuf", p->pRecordBuf)});
  uint16_t sev = SEV_OK;
  OFI *pBase = RecOpenOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  AFE *pAFE = pBase->pAFE;
  const uint32_t f = p->AccessFlags;

  // Each check ends the command when it refuses.
  uint16_t res = 0, rc;
  if (!RecHasIntent(pBase, CAP_MOD)) return RecNote(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, 0);
  if ((rc = AccessFlagsChk(pBase, f, kRefusedModRec, &res)) != 0 || res != 0) return rc != 0 ? rc : res;
  if (pBase->heldRecord == 0) return RecNote(pBase, CP_RPY_124E, SEV_ERROR, 0, 0, 0);
  if ((rc = AddressChk(pBase, p->pRecordBuf, kDiagRecordBuf, &res)) != 0 || res != 0)
    return rc != 0 ? rc : res;
  const uint32_t n = pBase->heldRecord;
  const auto *pNew = static_cast<const uint8_t *>(p->pRecordBuf);
  const uint32_t cbNew = QelObjLen(pNew);
  const uint32_t cbMax = pAFE->recLen + DDM_HDR;
  if (QelObjCp(pNew) != CP_RECORD) return RecNote(pBase, CP_RPY_1253, SEV_ERROR, QelObjCp(pNew), 0, 0);
  // Shorter than a header is no record at all.
  if (cbNew < kMinObject) return RecNote(pBase, CP_RPY_1215, SEV_ERROR, 0, 0, n);
  if (cbNew < DDM_HDR || (pAFE->recLenCl == CP_RECLENCL_FIXED && cbNew < cbMax))
    return RecNote(pBase, CP_RPY_1215, SEV_SEVERE, 0, 0, n);

  if (RecIsDirect(pBase) && n > pAFE->eofNbr && (sev = RECINA_bld(pBase, n)) != SEV_OK) return sev;
  if ((sev = rereadHeld(pBase)) != SEV_OK) return sev;
  if ((sev = DamageRecordChk(pBase, SEV_SEVERE)) != SEV_OK) return sev;
  if (cbNew > cbMax || (pAFE->recLenCl == CP_RECLENCL_VARIABLE && IVLrcd_chk(pBase, pNew) != 0))
    return RecNote(pBase, CP_RPY_1215, SEV_SEVERE, 0, 0, n);

  // The indexes first; the slot's present record is what they go back to
  // when the write fails.
  uint8_t *pOld = nullptr;
  uint32_t keyFlags = 0;
  uint16_t sevKey = SEV_OK;
  if (RecHasIndex(pBase)) {
    if ((pOld = copyRecord(pBase, &sev)) == nullptr) return sev;
    keyFlags = RecKeyFlags(pBase);
    sevKey = ModifyKEY(pBase, pOld, pNew, (f & LDM_AF_KEYUNCHG) != 0 ? 1 : 0);
    if (sevKey <= SEV_WARNING) {
      uint16_t sevFlush = FlushKEYCashe(pBase);
      if (sevFlush > SEV_WARNING) {
        (void)ModifyKEY(pBase, pNew, pOld, 0);
        (void)FlushKEYCashe(pBase);
        RecRestoreKeyFlags(pBase, keyFlags);
        sevKey = sevFlush;
      }
    }
    if (sevKey > SEV_WARNING) {
      dropCopy(pBase, pOld);
      return sevKey;
    }
  }

  const uint32_t cbOld = QelObjLen(pBase->pRecordBuf);
  std::memcpy(pBase->pRecordBuf, pNew, cbNew);
  (void)LockFile(pBase, kProc);
  sev = writeHeldAndRelease(pBase, cbOld <= cbMax ? cbOld : cbMax);
  if (sev != SEV_OK) {
    (void)UnLockFile(pBase, kProc);
    if (pOld != nullptr) {
      (void)ModifyKEY(pBase, pNew, pOld, 0);
      (void)FlushKEYCashe(pBase);
      RecRestoreKeyFlags(pBase, keyFlags);
      std::memcpy(pBase->pRecordBuf, pOld, QelObjLen(pOld));
    }
    dropCopy(pBase, pOld);
    return sev;
  }
  dropCopy(pBase, pOld);
  if (RecIsDirect(pBase) && n >= pAFE->eofNbr) {
    pAFE->eofNbr = n + 1;
    if (pAFE->phyEof < pAFE->eofNbr) pAFE->phyEof = pAFE->eofNbr;
  }
  if (pAFE->maxArNb < n) pAFE->maxArNb = n;
  if (pAFE->minArNb == 0 || pAFE->minArNb > n) pAFE->minArNb = n;
  (void)UnLockFile(pBase, kProc);
  return sevKey;
}

// ---- deleting the held record -------------------------------------------------------------

namespace {

// The new bounds after record n went inactive (the deletion's scans).  A
// read failure is returned (the bounds then stay as far as they got).
[[nodiscard]] uint16_t boundsAfterDelete(OFI *pBase, uint32_t n) {
  AFE *pAFE = pBase->pAFE;
  const bool direct = RecIsDirect(pBase);
  if (pAFE->eofNbr == n + 1) {
    if (direct) pAFE->eofNbr = n;
    if (n <= 1) {
      pAFE->minArNb = pAFE->maxArNb = 0;
      return SEV_OK;
    }
    for (uint32_t k = n - 1; k >= 1; --k) {
      uint16_t sev = readPlain(pBase, k);
      if (sev != SEV_OK) return sev;
      if (!isInactive(pBase->pRecordBuf)) {
        pAFE->maxArNb = k;
        return SEV_OK;
      }
      if (direct) pAFE->eofNbr = k;
      if (pAFE->minArNb == pAFE->maxArNb) pAFE->minArNb = k - 1;
      pAFE->maxArNb = k - 1;
    }
    pAFE->minArNb = pAFE->maxArNb = 0;
    return SEV_OK;
  }
  if (n == 1 || n == pAFE->minArNb) {
    for (uint32_t k = n + 1; k < pAFE->eofNbr; ++k) {
      uint16_t sev = readPlain(pBase, k);
      if (sev != SEV_OK) return sev;
      if (!isInactive(pBase->pRecordBuf)) {
        pAFE->minArNb = k;
        return SEV_OK;
      }
    }
    pAFE->minArNb = pAFE->maxArNb = 0;
    return SEV_OK;
  }
  if (n == pAFE->maxArNb) pAFE->maxArNb = n - 1;
  return SEV_OK;
}

}  // namespace

uint32_t w_DDMDelRec(void *pParms) {
  static constexpr char kProc[] = "DDMDelRec";
  auto *p = static_cast<DelRecParms *>(pParms);
  if (p == nullptr) return RecNoParms();
  RecTrace({QEL_REC_ITEM("w_DDMDelRec:FileHandle", p->FileHandle),
            QEL_REC_ITEM("w_DDMDelRec:AccessFlags", p->AccessFlags)});
  uint16_t sev = SEV_OK;
  OFI *pBase = RecOpenOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  AFE *pAFE = pBase->pAFE;

  uint16_t res = 0, rc;
  if (!RecHasIntent(pBase, CAP_DEL) &&
      (rc = RecRefuse(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, 0, &res)) != 0)
    return rc;
  if (pBase->heldRecord == 0 && (rc = RecRefuse(pBase, CP_RPY_124E, SEV_ERROR, 0, 0, 0, &res)) != 0)
    return rc;
  if ((rc = AccessFlagsChk(pBase, p->AccessFlags, kRefusedDelRec, &res)) != 0) return rc;
  if (RecIsDirect(pBase) && pAFE->minArNb == 0 && pAFE->maxArNb == 0 &&
      (rc = RecRefuse(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, 0, &res)) != 0)
    return rc;
  if (res != 0) return res;

  const uint32_t n = pBase->heldRecord;
  if ((sev = rereadHeld(pBase)) != SEV_OK) return sev;
  if ((sev = DamageRecordChk(pBase, SEV_SEVERE)) != SEV_OK) return sev;
  if (isInactive(pBase->pRecordBuf)) {
    uint16_t sevRel = RecReleaseHeld(pBase);
    return QelSevMax(sevRel, RecNote(pBase, CP_RPY_123A, SEV_WARNING, 0, 0, n));
  }

  uint8_t *pOld = nullptr;
  uint32_t keyFlags = 0;
  if (RecHasIndex(pBase)) {
    if ((pOld = copyRecord(pBase, &sev)) == nullptr) return sev;
    keyFlags = RecKeyFlags(pBase);
    sev = DeleteKEY(pBase);
    if (sev == SEV_OK && (sev = FlushKEYCashe(pBase)) != SEV_OK) {
      uint32_t back = n;
      (void)InsertKEY(pBase, pOld, &back, 0, 0);
      (void)FlushKEYCashe(pBase);
      RecRestoreKeyFlags(pBase, keyFlags);
    }
    if (sev != SEV_OK) {
      dropCopy(pBase, pOld);
      return sev;
    }
  }

  // The slot becomes an inactive record in place; a variable-length record
  // keeps its data length as the room of the slot.
  uint8_t *pBuf = pBase->pRecordBuf;
  const uint32_t cbSlotMax = pAFE->recLen + DDM_HDR;
  uint32_t cbOld = QelObjLen(pBuf);
  if (cbOld < DDM_HDR) cbOld = DDM_HDR;
  if (cbOld > cbSlotMax) cbOld = cbSlotMax;
  const uint32_t room = pAFE->recLenCl == CP_RECLENCL_VARIABLE ? cbOld - DDM_HDR : pAFE->recLen;
  QelObjWrite32(pBuf, CP_RECINA, room);

  (void)LockFile(pBase, kProc);
  sev = writeHeldAndRelease(pBase, cbOld);
  if (sev != SEV_OK) {
    (void)UnLockFile(pBase, kProc);
    if (pOld != nullptr) {
      uint32_t back = n;
      (void)InsertKEY(pBase, pOld, &back, 0, 0);
      (void)FlushKEYCashe(pBase);
      RecRestoreKeyFlags(pBase, keyFlags);
      std::memcpy(pBase->pRecordBuf, pOld, QelObjLen(pOld));
    }
    dropCopy(pBase, pOld);
    return sev;
  }
  dropCopy(pBase, pOld);
  sev = boundsAfterDelete(pBase, n);
  (void)UnLockFile(pBase, kProc);
  return sev;
}

// ---- releasing the held lock ----------------------------------------------------------------

uint32_t w_DDMUnlImpLk(void *pParms) {
  auto *p = static_cast<UnlImpLkParms *>(pParms);
  if (p == nullptr) return RecNoParms();
  RecTrace({QEL_REC_ITEM("w_DDMUnlImpLk:FileHandle", p->FileHandle)});
  uint16_t sev = SEV_OK;
  OFI *pBase = RecOpenOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  if (pBase->heldRecord == 0) return RecNote(pBase, CP_RPY_123A, SEV_WARNING, 0, 0, 0);
  return RecReleaseHeld(pBase);
}

// ---- truncating at the cursor ----------------------------------------------------------------

namespace {

// Puts the keys of the active records t .. end - 1 back into every index.
void restoreKeys(OFI *pBase, uint32_t t, uint32_t end) {
  for (uint32_t j = t; j < end; ++j) {
    if (readPlain(pBase, j) != SEV_OK || QelObjCp(pBase->pRecordBuf) != CP_RECORD) continue;
    uint32_t back = j;
    (void)InsertKEY(pBase, pBase->pRecordBuf, &back, 0, 0);
  }
  (void)FlushKEYCashe(pBase);
}

// Takes the keys of the active records t .. EOFNBR - 1 out of every index
// (the records truncation cuts off) and writes the changed blocks.  All or
// nothing: after a failure the keys taken out go back in.
[[nodiscard]] uint16_t dropKeysFrom(OFI *pBase, uint32_t t) {
  const uint32_t eof = pBase->pAFE->eofNbr;
  uint32_t k = t;
  uint16_t sev = SEV_OK;
  for (; k < eof; ++k) {
    if ((sev = readPlain(pBase, k)) != SEV_OK) break;
    if (QelObjCp(pBase->pRecordBuf) != CP_RECORD) continue;
    pBase->heldRecord = k;
    sev = DeleteKEY(pBase);
    pBase->heldRecord = 0;
    if (sev != SEV_OK) break;
  }
  if (sev == SEV_OK && (sev = FlushKEYCashe(pBase)) == SEV_OK) return SEV_OK;
  restoreKeys(pBase, t, k);
  return sev;
}

}  // namespace

uint32_t w_DDMTruncFile(void *pParms) {
  auto *p = static_cast<TruncFileParms *>(pParms);
  if (p == nullptr) return RecNoParms();
  RecTrace({QEL_REC_ITEM("w_DDMTruncFile:FileHandle", p->FileHandle)});
  uint16_t sev = SEV_OK;
  OFI *pBase = RecOpenOf(p->FileHandle, &sev);
  if (pBase == nullptr) return sev;
  RecTrace({QEL_REC_ITEM("Cursor at record:Ofiptr->o_cursor", pBase->o_cursor)});
  AFE *pAFE = pBase->pAFE;

  uint16_t res = 0, rc;
  if ((rc = AccessMethodChk(pBase, kAccessMethodMask, &res)) != 0) return rc;
  if (pAFE->fileClass != CP_FILCLS_SEQUENTIAL &&
      (rc = RecRefuse(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, 0, &res)) != 0)
    return rc;
  if (!RecHasIntent(pBase, CAP_MOD) && (rc = RecRefuse(pBase, CP_RPY_123C, SEV_ERROR, 0, 0, 0, &res)) != 0)
    return rc;
  if (pBase->shareMode != LDM_SHARE_EXCLUSIVE &&
      (rc = RecRefuse(pBase, CP_RPY_120D, SEV_ERROR, 0, 0, 0, &res)) != 0)
    return rc;
  if (res != 0) return res;

  if ((sev = RecReleaseHeld(pBase)) != SEV_OK) return sev;
  const uint32_t cur = pBase->o_cursor;
  if (cur == pAFE->eofNbr) return SEV_OK;
  const uint32_t t = cur == 0 ? 1 : cur;
  if (RecHasIndex(pBase) && (sev = dropKeysFrom(pBase, t)) != SEV_OK) return sev;

  const uint64_t cbFile = uint64_t{t - 1} * RecioSlotSize(pAFE);
  if (APIRET os = DosSetFileSizeL(pBase->hFile, static_cast<LONGLONG>(cbFile)); os != NO_ERROR) {
    uint16_t r2 = 0;
    uint16_t e = Err_Msg(static_cast<uint16_t>(os), pBase, pAFE->pFileName, &r2);
    if (RecHasIndex(pBase)) restoreKeys(pBase, t, pAFE->eofNbr);
    return QelSevMax(e, r2);
  }
  pAFE->phyEof = pAFE->eofNbr = t;
  pBase->curRecNbr = 0;
  if (pAFE->minArNb >= cur) {
    pAFE->minArNb = pAFE->maxArNb = 0;
  } else {
    pAFE->maxArNb = 0;
    for (uint32_t k = cur - 1; k >= 1; --k) {
      if ((sev = readPlain(pBase, k)) != SEV_OK) return sev;
      if (!isInactive(pBase->pRecordBuf)) {
        pAFE->maxArNb = k;
        break;
      }
    }
    // No active record left below the cut: no lower bound either.
    if (pAFE->maxArNb == 0) pAFE->minArNb = 0;
  }
  pBase->cursorFlags &= static_cast<uint8_t>(~(CUR_HOLD | CUR_KEYPOS));
  RecSyncKeyCursor(p->FileHandle, pBase, &sev);
  return sev;
}
