// qelrecio - reading a record and building its reply group, the pieces the
// cursor, keyed-cursor and record workers share: writing out buffered
// inserts before a slot is read, reading a slot under the record lock the
// update-intent bit asks for, giving the held lock back, bringing the key
// cursor in step with the record cursor, the reply group of one record, and
// the parameter trace of a worker.
//
// "Base" is the open's data-file OFI (the handle's base link): it holds the
// record buffer, the held record, the cursor and the I/O parameter area.
// Everything runs inside the API mutex.
#include "entry/entry.h"
#include "files/files.h"
#include "files/recio.h"
#include "index/index.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"
#include "records/rec_int.h"
#include "records/records.h"
#include "trace/trace.h"

// ---- the key cursor ------------------------------------------------------------

OFI *RecKeyOfiOf(OFI *pHandle, OFI *pBase) {
  OFI *p = pBase->pAccessPath;
  if (p != nullptr && p != pBase) return p;
  return pHandle != pBase || pBase->pNextInOpen == nullptr ? pHandle : pBase->pNextInOpen;
}

OFI *RecFollowKeyOfi(OFI *pBase) {
  if (!RecHasIndex(pBase)) return nullptr;
  OFI *p = pBase->pAccessPath;
  return p != nullptr && p != pBase ? p : pBase->pNextInOpen;
}

void RecSyncKeyCursor(OFI *pHandle, OFI *pBase, uint16_t *pSev) {
  if (!RecHasIndex(pBase)) return;
  OFI *pKey = RecKeyOfiOf(pHandle, pBase);
  if (pKey->pIndexWork != nullptr) QelPut32(pKey->pIndexWork, kRecKeyStateNoLimit);
  uint16_t sev = SetKEYAtCursor(pKey);
  if (sev != SEV_OK) *pSev = QelSevMax(*pSev, sev);
}

// ---- reading a record ------------------------------------------------------------

uint16_t RecWriteOutInserts(OFI *pBase) {
  if (pBase->bufferedInserts != 1 || pBase->bufferedCount == 0) return SEV_OK;
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0;
  uint16_t sev = FileIO_WriteParms_Set(pBase, pBase->firstBuffered - 1, 0, &pCur, &cbList);
  if (sev != SEV_OK) return sev;
  sev = FileIO(pBase, cbList, 0, 0, pBase->pAFE->eofNbr - 1);
  if (sev != SEV_OK) return sev;
  pBase->bufferedCount = 0;
  pBase->firstBuffered = pBase->pAFE->eofNbr;
  return SEV_OK;
}

uint16_t RecReadRecord(OFI *pBase, uint32_t accessFlags, uint32_t n, bool lock,
                       const char *procnam) {
  uint16_t sev = RecWriteOutInserts(pBase);
  if (sev != SEV_OK) {
    (void)UnLockFile(pBase, procnam);
    return sev;
  }
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0;
  int releases = 0, takes = 0;
  if (lock) (void)SetRecordLock(pBase, accessFlags, n, &pCur, &cbList, 0, &releases, &takes, 1);
  (void)FileIO_ReadParms_Set(pBase, n - 1, &pCur, &cbList);
  sev = FileIO(pBase, cbList, releases, takes, n);
  (void)UnLockFile(pBase, procnam);
  if (sev != SEV_OK) return sev;
  pBase->curRecNbr = n;
  return SEV_OK;
}

uint16_t RecLockAs(OFI *pBase, uint32_t accessFlags, uint32_t n) {
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0;
  int releases = 0, takes = 0;
  (void)SetRecordLock(pBase, accessFlags, n, &pCur, &cbList, 0, &releases, &takes, 1);
  return FileIO(pBase, cbList, releases, takes, n);
}

uint16_t RecReleaseHeld(OFI *pBase) {
  if (pBase->heldRecord == 0) return SEV_OK;
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0;
  (void)Lock_Unlock(pBase, pBase->heldRecord, &pCur, &cbList, 0, 0);
  return FileIO(pBase, cbList, 1, 0, 0);
}

// ---- the reply group ----------------------------------------------------------------

uint16_t RecSingleReply(OFI *pKey, OFI *pBase, uint32_t flags, uint8_t *pBuf, uint32_t cbBuf) {
  uint32_t n = 0;
  (void)DataReturnChk(flags, &n);
  if (n == 0) return SEV_OK;
  uint16_t sev = RtnDtaLenChk(flags, pKey, pBuf, cbBuf, 0, 0);
  if (sev != SEV_OK) return sev;
  uint8_t *pCur = pBuf;
  uint32_t cbLeft = cbBuf;
  if (n > 1 && (sev = RECAL_bld(pBase, &pCur, &cbLeft)) != SEV_OK) return sev;
  if ((flags & LDM_AF_RECNBR) != 0 &&
      (sev = RECNBR_bld(pBase, pBase->curRecNbr, &pCur, &cbLeft)) != SEV_OK)
    return sev;
  if ((flags & LDM_AF_KEYVAL) != 0 && (sev = KEYVAL_bld(pKey, &pCur, &cbLeft)) != SEV_OK)
    return sev;
  if ((flags & LDM_AF_NODATA) == 0 && (sev = RECORD_bld(pBase, &pCur, &cbLeft)) != SEV_OK)
    return sev;
  if (n > 1) QelPut32(pBuf, cbBuf - cbLeft);
  return SEV_OK;
}

// ---- tracing --------------------------------------------------------------------------

void RecTraceParms(const char *component, const RecTraceItem *pItems, size_t n) {
  if (!QelTraceOn(TRC_PARMS)) return;
  for (size_t i = 0; i < n; ++i)
    (void)HUVTrace(component, static_cast<uint32_t>(i + 1), 0x20, nullptr, pItems[i].label,
                   pItems[i].cb, pItems[i].pData);
}
