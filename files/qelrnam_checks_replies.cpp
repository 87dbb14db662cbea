// qelrnam2 - the checks the record and cursor commands share, the builders
// of the reply objects that carry records back to the caller, and the test
// whether a named file is a record file.
//
// The check phase of a command makes its checks one after another: each
// refused check builds its reply, and BldErrMsg stores that reply's severity
// into the command's result field, so the command fails with the severity
// of the last reply built.  A check's function result is BldErrMsg's: 0 once
// the reply is logged.
//
// Reply group of one record, in the caller's buffer:
//
//   RECAL   length 6 + the group, code point 0x1430   only when the group
//                                                     holds two objects or more
//   RECCNT  10 bytes, 0x111A, count                   a record repeated by
//                                                     identical successors
//   RECNBR  10 bytes, 0x111D, record number           record-number bit
//   KEYVAL  6 + key length, 0x1115, key               key-value bit
//   RECORD  the record object (RECORD or RECINA)      unless the no-data bit
#include <cstring>
#include <initializer_list>

#include "attributes/attributes.h"
#include "entry/entry.h"
#include "files/files.h"
#include "files/recio.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"
#include "trace/trace.h"

RecioBuildKeyFn RecioBuildKey = nullptr;

namespace {

constexpr char kComponent[] = "QELRNAM";
constexpr uint8_t kTraceType = 0x20;

// Diagnostic of reply 0xF211 for a caller's record buffer.
constexpr uint32_t kDiagRecordBuffer = 2;
// Diagnostic of reply 0x1254 (unexpected condition) when no key layer is
// linked in to build a KEYVAL.
constexpr uint32_t kDiagNoKeyLayer = 2;
constexpr uint32_t kRecalLen = DDM_HDR;
// A key definition's fields: 16 bytes each, the field's length at offset 10.
constexpr uint32_t kKeyFieldLen = 16, kKeyFieldLenAt = 10;

OFI *baseOf(OFI *pOfi) { return pOfi->pBaseLink != nullptr ? pOfi->pBaseLink : pOfi; }

uint16_t refuse(uint16_t cp, uint16_t sev, OFI *pOfi, uint32_t variable, uint16_t *pResult) {
  return BldErrMsg(cp, sev, pOfi, variable, 0, 0, nullptr, pResult);
}

// Reply 0xF211 for a reply object that does not fit; its severity.
uint16_t noRoom(OFI *pOfi) {
  uint16_t res = 0;
  uint16_t rc = refuse(CP_RPY_F211, SEV_SEVERE, pOfi, kDiagRecordBuffer, &res);
  return QelSevMax(rc, res);
}

uint16_t appendNumber(OFI *pOfi, uint16_t cp, uint32_t v, uint8_t **ppCur, uint32_t *pcbLeft) {
  if (*pcbLeft < DDM_NUMOBJ_LEN) return noRoom(pOfi);
  *ppCur += QelObjWrite32(*ppCur, cp, v);
  *pcbLeft -= DDM_NUMOBJ_LEN;
  return SEV_OK;
}

// Key length of the open: the sum of its key definition's field lengths;
// 0 when no file of the open carries a key definition.
uint32_t keyLengthOf(OFI *pOfi) {
  const OFI *cand[] = {pOfi, baseOf(pOfi)->pAccessPath, baseOf(pOfi)};
  for (const OFI *p : cand) {
    if (p == nullptr || p->pAFE == nullptr || p->pAFE->pKeyDef == nullptr) continue;
    const uint8_t *pDef = p->pAFE->pKeyDef;
    uint32_t n = QelObjDataLen(pDef) / kKeyFieldLen, len = 0;
    for (uint32_t i = 0; i < n; ++i)
      len += QelGet16(QelObjData(pDef) + i * kKeyFieldLen + kKeyFieldLenAt);
    return len;
  }
  return 0;
}

void traceAddr(uint32_t entryNo, const char *label, const void *p) {
  uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label, sizeof v, &v);
}

}  // namespace

// ---- the check phase -------------------------------------------------------------

uint16_t AddressChk(OFI *pOfi, const void *pAddr, uint32_t diag, uint16_t *pResult) {
  if (pAddr != nullptr) return SEV_OK;
  return refuse(CP_RPY_F212, SEV_SEVERE, pOfi, diag, pResult);
}

uint16_t ReturnBufferChk(OFI *pOfi, const void *pBuf, uint32_t accessFlags, uint32_t diag,
                         uint16_t *pResult) {
  bool wanted = (accessFlags & LDM_AF_NODATA) == 0 ||
                (accessFlags & (LDM_AF_RECNBR | LDM_AF_KEYVAL)) != 0;
  if (pBuf != nullptr || !wanted) return SEV_OK;
  return refuse(CP_RPY_F212, SEV_SEVERE, pOfi, diag, pResult);
}

uint16_t AccessFlagsChk(OFI *pOfi, uint32_t accessFlags, uint32_t refused, uint16_t *pResult) {
  uint32_t bad = accessFlags & refused;
  if (bad == 0) return SEV_OK;
  return refuse(CP_RPY_F205, SEV_SEVERE, pOfi, bad, pResult);
}

uint16_t AccessMethodChk(OFI *pOfi, uint16_t mask, uint16_t *pResult) {
  if ((pOfi->accessMethods & mask) == 0) return SEV_OK;
  uint16_t rc = refuse(CP_RPY_123C, SEV_ERROR, pOfi, 0, pResult);
  return QelSevMax(rc, SEV_ERROR);
}

uint16_t CheckNodata(uint32_t accessFlags, OFI *pOfi, uint16_t *pResult) {
  if ((accessFlags & LDM_AF_NODATA) != 0 || (pOfi->accessIntents & CAP_GET) != 0) return SEV_OK;
  return refuse(CP_RPY_123C, SEV_ERROR, pOfi, 0, pResult);
}

uint16_t Updint_Chk(OFI *pOfi, uint32_t accessFlags, uint16_t *pResult) {
  if ((accessFlags & LDM_AF_UPDINT) == 0 || (pOfi->accessIntents & (CAP_MOD | CAP_DEL)) != 0)
    return SEV_OK;
  return refuse(CP_RPY_123C, SEV_ERROR, pOfi, 0, pResult);
}

uint16_t DamageRecordChk(OFI *pOfi, uint16_t sev) {
  const OFI *pBase = baseOf(pOfi);
  uint16_t cp = QelObjCp(pBase->pRecordBuf);
  if (cp == CP_RECORD || cp == CP_RECINA) return SEV_OK;
  uint16_t res = 0;
  uint16_t rc = BldErrMsg(CP_RPY_1249, sev, pOfi, 0, 0, pBase->curRecNbr, nullptr, &res);
  return QelSevMax(rc, res);
}

// ---- reply sizes -------------------------------------------------------------------

uint16_t DataReturnChk(uint32_t accessFlags, uint32_t *pCount) {
  uint32_t n = (accessFlags & LDM_AF_NODATA) == 0 ? 1 : 0;
  if ((accessFlags & LDM_AF_KEYVAL) != 0) n += 1;
  if ((accessFlags & LDM_AF_RECNBR) != 0) n += 1;
  *pCount = n;
  return SEV_OK;
}

uint16_t RtnDtaLenChk(uint32_t accessFlags, OFI *pOfi, uint8_t *pBuf, uint32_t cbBuf,
                      uint32_t recCount, int oneLess) {
  uint32_t n = 0;
  (void)DataReturnChk(accessFlags, &n);
  if (oneLess != 0 && n > 0) n -= 1;
  if (n == 0) return SEV_OK;
  const uint8_t *pRec = baseOf(pOfi)->pRecordBuf;
  uint32_t need = n > 1 ? kRecalLen : 0;
  if (recCount > 1) need += DDM_NUMOBJ_LEN;
  if ((accessFlags & LDM_AF_RECNBR) != 0) need += DDM_NUMOBJ_LEN;
  if ((accessFlags & LDM_AF_KEYVAL) != 0)
    need += QelObjCp(pRec) == CP_RECINA ? uint32_t{DDM_NUMOBJ_LEN} : keyLengthOf(pOfi) + DDM_HDR;
  if ((accessFlags & LDM_AF_NODATA) == 0 && oneLess == 0) need += QelObjLen(pRec);
  if (need <= cbBuf) return SEV_OK;
  uint16_t sev = noRoom(pOfi);
  // The caller learns the size to retry with.
  if (pBuf != nullptr && cbBuf >= 4) QelPut32(pBuf, need);
  return sev;
}

// ---- reply builders -----------------------------------------------------------------

uint16_t RECORD_bld(OFI *pOfi, uint8_t **ppCur, uint32_t *pcbLeft) {
  if (!QelObjAppend(ppCur, pcbLeft, baseOf(pOfi)->pRecordBuf)) return noRoom(pOfi);
  return SEV_OK;
}

uint16_t RECNBR_bld(OFI *pOfi, uint32_t recNbr, uint8_t **ppCur, uint32_t *pcbLeft) {
  return appendNumber(pOfi, CP_RECNBR, recNbr, ppCur, pcbLeft);
}

uint16_t RECCNT_bld(OFI *pOfi, uint32_t count, uint8_t **ppCur, uint32_t *pcbLeft) {
  return appendNumber(pOfi, CP_RECCNT, count, ppCur, pcbLeft);
}

uint16_t RECAL_bld(OFI *pOfi, uint8_t **ppCur, uint32_t *pcbLeft) {
  if (*pcbLeft < kRecalLen) return noRoom(pOfi);
  QelObjSetHdr(*ppCur, kRecalLen, CP_RECAL);
  *ppCur += kRecalLen;
  *pcbLeft -= kRecalLen;
  return SEV_OK;
}

uint16_t KEYVAL_bld(OFI *pOfi, uint8_t **ppCur, uint32_t *pcbLeft) {
  if (RecioBuildKey == nullptr) {
    // No key layer linked in: an internal error, not a caller's mistake.
    uint16_t res = 0;
    uint16_t rc = refuse(CP_RPY_1254, SEV_SEVERE, pOfi, kDiagNoKeyLayer, &res);
    return QelSevMax(rc, res);
  }
  uint16_t sev = RecioBuildKey(pOfi, baseOf(pOfi)->pRecordBuf, *ppCur, *pcbLeft, 0);
  if (sev != SEV_OK) return sev;
  uint32_t len = QelObjLen(*ppCur);
  *ppCur += len;
  *pcbLeft -= len;
  return SEV_OK;
}

// ---- multi-record replies ------------------------------------------------------------

namespace {

RecGroupMarks &groupOf(RecReplyMarks *pMarks, uint32_t ordinal) {
  return ordinal <= 1 ? pMarks->first : pMarks->later;
}

// Notes an object just written at pAt into its group and keeps the group's
// RECAL length covering it.
void noteObject(RecGroupMarks &g, uint8_t **ppSlot, uint8_t *pAt, uint8_t *pEnd) {
  uint32_t len = static_cast<uint32_t>(pEnd - pAt);
  if (g.pGroup == nullptr) g.pGroup = pAt;
  if (ppSlot != nullptr) *ppSlot = pAt;
  g.cbGroup += len;
  if (g.pRecal != nullptr) QelPut32(g.pRecal, g.cbGroup);
}

template <typename Build>
uint16_t wrap(RecReplyMarks *pMarks, uint32_t ordinal, uint8_t *RecGroupMarks::*slot,
              uint8_t **ppCur, Build build) {
  uint8_t *pAt = *ppCur;
  uint16_t sev = build();
  if (sev != SEV_OK) return sev;
  RecGroupMarks &g = groupOf(pMarks, ordinal);
  noteObject(g, &(g.*slot), pAt, *ppCur);
  return SEV_OK;
}

// Removes cb bytes at pAt from the reply written so far (up to *ppCur),
// moving everything behind it down, markers included.
void closeGap(RecReplyMarks *pMarks, uint8_t *pAt, uint32_t cb, uint8_t **ppCur,
              uint32_t *pcbLeft) {
  memmove(pAt, pAt + cb, static_cast<size_t>(*ppCur - (pAt + cb)));
  *ppCur -= cb;
  *pcbLeft += cb;
  for (RecGroupMarks *g : {&pMarks->first, &pMarks->later})
    for (uint8_t **pp : {&g->pGroup, &g->pRecal, &g->pReccnt, &g->pRecnbr, &g->pKeyval,
                         &g->pRecord})
      if (*pp != nullptr && *pp > pAt) *pp -= cb;
}

}  // namespace

uint16_t RecalBld(OFI *pOfi, uint32_t ordinal, uint8_t **ppCur, uint32_t *pcbLeft,
                  RecReplyMarks *pMarks) {
  uint8_t *pAt = *ppCur;
  uint16_t sev = RECAL_bld(pOfi, ppCur, pcbLeft);
  if (sev != SEV_OK) return sev;
  RecGroupMarks &g = groupOf(pMarks, ordinal);
  g.pRecal = pAt;
  noteObject(g, nullptr, pAt, *ppCur);
  return SEV_OK;
}

uint16_t DataBld(OFI *pOfi, uint32_t ordinal, uint8_t **ppCur, uint32_t *pcbLeft,
                 RecReplyMarks *pMarks) {
  return wrap(pMarks, ordinal, &RecGroupMarks::pRecord, ppCur,
              [&] { return RECORD_bld(pOfi, ppCur, pcbLeft); });
}

uint16_t KeyValueBld(OFI *pOfi, uint32_t ordinal, uint8_t **ppCur, uint32_t *pcbLeft,
                     RecReplyMarks *pMarks) {
  return wrap(pMarks, ordinal, &RecGroupMarks::pKeyval, ppCur,
              [&] { return KEYVAL_bld(pOfi, ppCur, pcbLeft); });
}

uint16_t RecNumberBld(OFI *pOfi, uint32_t recNbr, uint32_t ordinal, uint8_t **ppCur,
                      uint32_t *pcbLeft, RecReplyMarks *pMarks) {
  return wrap(pMarks, ordinal, &RecGroupMarks::pRecnbr, ppCur,
              [&] { return RECNBR_bld(pOfi, recNbr, ppCur, pcbLeft); });
}

uint16_t RecCountBld(OFI *pOfi, uint32_t count, uint32_t ordinal, uint8_t **ppCur,
                     uint32_t *pcbLeft, RecReplyMarks *pMarks) {
  return wrap(pMarks, ordinal, &RecGroupMarks::pReccnt, ppCur,
              [&] { return RECCNT_bld(pOfi, count, ppCur, pcbLeft); });
}

void AdjustRecord(RecReplyMarks *pMarks, uint8_t **ppCur, uint32_t *pcbLeft) {
  RecGroupMarks &g = pMarks->first;
  if (g.pReccnt == nullptr || QelObjRead32(g.pReccnt) != 1) return;
  uint8_t *pCnt = g.pReccnt;
  g.pReccnt = nullptr;
  g.cbGroup -= DDM_NUMOBJ_LEN;
  if (g.pRecal != nullptr) QelPut32(g.pRecal, g.cbGroup);
  closeGap(pMarks, pCnt, DDM_NUMOBJ_LEN, ppCur, pcbLeft);
  uint32_t objects = (g.pRecnbr != nullptr) + (g.pKeyval != nullptr) + (g.pRecord != nullptr);
  if (g.pRecal != nullptr && objects == 1) {
    uint8_t *pRecal = g.pRecal;
    g.pRecal = nullptr;
    g.cbGroup -= kRecalLen;
    closeGap(pMarks, pRecal, kRecalLen, ppCur, pcbLeft);
    g.pGroup = pRecal;
  }
}

// ---- replacement length check ----------------------------------------------------------

uint16_t IVLrcd_chk(OFI *pBase, const uint8_t *pNew) {
  const uint8_t *pOld = pBase->pRecordBuf;
  if (QelTraceOn(TRC_REPLY)) {
    traceAddr(1, "IVLrcd_chk:Ofiptr", pBase);
    traceAddr(2, "IVLrcd_chk:recordbfr", pNew);
  }
  uint16_t cpNew = QelObjCp(pNew), cpOld = QelObjCp(pOld);
  bool ok = true;
  if (cpNew == CP_RECORD && cpOld == CP_RECINA) {
    uint32_t nbr = QelObjRead32(pOld);
    ok = nbr == RECINA_ANY_LENGTH || nbr == QelObjDataLen(pNew);
  } else if (cpNew == CP_RECORD && cpOld == CP_RECORD) {
    ok = QelObjLen(pNew) == QelObjLen(pOld);
  } else if (cpNew == CP_RECINA && cpOld == CP_RECINA) {
    uint32_t nbr = QelObjRead32(pOld);
    ok = nbr == RECINA_ANY_LENGTH || nbr == QelObjRead32(pNew);
  }
  return ok ? SEV_OK : SEV_ERROR;
}

// ---- is it a record file ------------------------------------------------------------------

int VerifyTORVFile(const uint8_t *pAttrList) {
  // Every object of a read names a DDM attribute the file carries: one is enough.
  return QelListCount(pAttrList) != 0 ? 1 : 0;
}

uint16_t VerifyTORVFileByName(const char *pszName) {
  static constexpr char kProc[] = "VerifyTORVFileByName";
  (void)LockTblAFE(kProc);
  uint8_t fCreate = 0;
  if (AFE *pAFE = SearchAFE(pszName, &fCreate, QELRUN_NEW_POOL); pAFE != nullptr) {
    (void)UnLockAFE(pAFE, kProc);
    (void)UnLockTblAFE(kProc);
    return 1;
  }
  uint32_t cbEA = 0;
  if (getFileInfo(pszName, &cbEA, nullptr, nullptr) != SEV_OK) {
    (void)UnLockTblAFE(kProc);
    return 0;
  }
  // The full list of the attributes' code points.
  uint8_t cpList[2 + 2 * DDM_ATTR_COUNT];
  QelPut16(cpList, DDM_ATTR_COUNT);
  for (uint32_t i = 0; i < DDM_ATTR_COUNT; ++i) QelPut16(cpList + 2 + 2 * i, DdmAttrTable[i].cp);

  uint32_t hPool = QELRUN_NEW_POOL;
  auto *pList = static_cast<uint8_t *>(GetMemory(&hPool, cbEA + 2, QELRUN_MEM_WORK));
  if (pList == nullptr) {
    (void)UnLockTblAFE(kProc);
    // Callers take any nonzero answer for a record file; the logged reply
    // says why the command goes no further.
    return LogOutofMemory();
  }
  QelPut16(pList, 0);
  // Bounded by the buffer: another program may add EAs after the estimate.
  uint16_t sev = GetAttributeByNameN(pszName, cpList, pList, cbEA + 2, hPool);
  uint16_t result = 0;
  if (sev == SEV_OK) {
    if (VerifyTORVFile(pList) != 0) {
      result = 1;
    } else {
      uint16_t res = 0;
      (void)BldErrMsg(CP_RPY_123B, SEV_ERROR, nullptr, 1, 0, 0, pszName, &res);
    }
  }
  (void)FreeMemory(hPool, nullptr, 0);
  (void)UnLockTblAFE(kProc);
  return result;
}
