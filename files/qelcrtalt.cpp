// qelcrtalt - creating alternate indexes: an index file of class 0x1423 over
// an existing record file (the base file), with a key definition of its own,
// filled with the key of every active record of the base file and listed in
// the base file's ".DDM_ALTINDLS", so that every later open of the base file
// opens it too and every record command keeps it in step.
//
// The command checks everything before it makes anything: the base file
// (present, a record file that opens, not itself an alternate index), the
// index name (a bare name or one in the base file's directory), the flags,
// the key definition against the base file's record length, the existing-file
// option and the extra attributes.  Then it makes the index file (header
// block, attributes: eleven of the base file's, the keyed group of a new
// file, the key definition, the base file's name), lists it in the base
// file, and fills it by walking the base file's records by number.  A step
// that fails after the index file was made takes it away again, with its
// entry in the base file's list: a duplicate key met while filling an index
// without duplicates leaves no half-built index behind.
//
// Everything runs inside the API mutex; the memory of a command comes from
// one pool, released before it returns.
#include <cstring>

#include "attributes/attributes.h"
#include "entry/entry.h"
#include "entry/workers.h"
#include "files/files.h"
#include "index/index.h"
#include "platform/os2.h"
#include "platform/os2ea.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"
#include "records/records.h"
#include "trace/trace.h"

namespace {

constexpr char kComponent[] = "QELCRT";
constexpr uint8_t kTraceType = 0x20;

constexpr uint32_t kAltFlagsMask = LDM_CRT_DUPKEYS | LDM_CRT_RTNCLS | LDM_CRT_FILPRT;
constexpr uint32_t kDiagName = 7, kDiagKeyDef = 2;
// The base file's attributes an alternate index carries, in this order.
constexpr uint16_t kBaseAttrs[] = {CP_DELCP,  CP_EOFNBR,   CP_FILINISZ, CP_FILSIZ,
                                   CP_GETCP,  CP_INSCP,    CP_LSTACCDT, CP_MAXARNB,
                                   CP_MODCP,  CP_RECLEN,   CP_RECLENCL};
constexpr uint32_t kBaseAttrCount = sizeof kBaseAttrs / sizeof kBaseAttrs[0];
// Room for them: exactly what they need when each has its usual size, with
// a margin for a file whose objects are larger.
constexpr uint32_t kBaseListLen = 512;
// The group written by the create's attribute builder for an index.
constexpr uint32_t kCreateListLen = 2758;
// Walk of the base file: one record (RECORD or RECINA object) per call.
constexpr uint32_t kRecBufUnit = 4096;
constexpr uint32_t kNameEntryMax = 266;
// BuildCreateAttributes' mode for an alternate index.
constexpr int kModeAltIndex = 8;

uint16_t reply(uint16_t cp, uint16_t sev, OFI *pOfi, uint32_t variable, uint32_t recnbr,
               const char *pszName) {
  uint16_t res = 0;
  uint16_t rc = BldErrMsg(cp, sev, pOfi, variable, 0, recnbr, pszName, &res);
  return QelSevMax(rc, res);
}

// A reply of the validation; its severity merged into *pSev.  The answer is
// BldErrMsg's: nonzero ends the validation at once.
uint16_t reject(uint16_t cp, uint16_t sev, uint32_t variable, const char *pszName, uint16_t *pSev) {
  uint16_t res = 0;
  uint16_t rc = BldErrMsg(cp, sev, nullptr, variable, 0, 0, pszName, &res);
  *pSev = QelSevMax(*pSev, res);
  return rc;
}

void traceText(uint32_t entryNo, const char *label, const char *psz) {
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label,
                 psz != nullptr ? static_cast<uint32_t>(std::strlen(psz)) + 1 : 0, psz);
}

void traceParms(const CreateAltIndexParms *p) {
  if (!QelTraceOn(TRC_PARMS)) return;
  if (p->FileName != nullptr)
    traceText(1, "w_DDMCreateAltIndex:FileName", p->FileName);
  else
    traceText(1, "w_DDMCreateAltIndex:FileName is NULL", nullptr);
  if (p->BaseFileName != nullptr)
    traceText(2, "w_DDMCreateAltIndex:BaseFileName", p->BaseFileName);
  else
    traceText(2, "w_DDMCreateAltIndex:BaseFileName is NULL", nullptr);
  (void)HUVTrace(kComponent, 3, kTraceType, nullptr, "w_DDMCreateAltIndex:CreateFlags",
                 sizeof p->CreateFlags, &p->CreateFlags);
  (void)HUVTrace(kComponent, 4, kTraceType, nullptr, "w_DDMCreateAltIndex:&KeyDefBuf",
                 sizeof p->pKeyDefBuf, &p->pKeyDefBuf);
  (void)HUVTrace(kComponent, 5, kTraceType, nullptr, "w_DDMCreateAltIndex:DupFilOpt",
                 sizeof p->DupFilOpt, &p->DupFilOpt);
  (void)HUVTrace(kComponent, 6, kTraceType, nullptr, "w_DDMCreateAltIndex:&EA2Buf",
                 sizeof p->pEA2Buf, &p->pEA2Buf);
}

// The index engine's answer as a severity: severities stay, status codes
// are internal errors.
uint16_t engineAnswer(uint16_t rc, OFI *pOfi) {
  if (rc == SEV_OK || rc == SEV_WARNING || rc == SEV_ERROR || rc == SEV_SEVERE) return rc;
  return reply(CP_RPY_1254, SEV_SEVERE, pOfi, rc, 0, nullptr);
}

}  // namespace

// ---- validation ------------------------------------------------------------------------

uint16_t ValidateAltIndexParms(const CreateAltIndexParms *p, uint32_t baseRecLen, uint32_t *pKeyLen,
                               uint32_t *pcbDir) {
  const char *name = p->FileName;
  uint16_t sev = SEV_OK, rc;
  *pKeyLen = 0;
  *pcbDir = 0;
#define QEL_CHECK(expr)                \
  do {                                 \
    if ((rc = (expr)) != 0) return rc; \
  } while (0)
  if (name == nullptr) QEL_CHECK(reject(CP_RPY_F212, SEV_SEVERE, kDiagName, nullptr, &sev));
  if (name != nullptr) {
    uint32_t cbDir = 0, cbBaseDir = 0;
    const char *bare = GetName(name, &cbDir);
    (void)GetName(p->BaseFileName, &cbBaseDir);
    // The index lives beside its base file under a bare name of its own.
    bool elsewhere = cbDir != 0 && (cbDir != cbBaseDir || std::memcmp(name, p->BaseFileName, cbDir) != 0);
    if (elsewhere || !AttrFamilyNameOk(bare, static_cast<uint32_t>(std::strlen(bare))))
      QEL_CHECK(reject(CP_RPY_123C, SEV_SEVERE, 0, name, &sev));
    *pcbDir = cbDir != 0 ? 0 : cbBaseDir;
  }
  if ((p->CreateFlags & ~kAltFlagsMask) != 0)
    QEL_CHECK(reject(CP_RPY_F205, SEV_SEVERE, p->CreateFlags, name, &sev));
  if (p->pKeyDefBuf == nullptr)
    QEL_CHECK(reject(CP_RPY_F212, SEV_SEVERE, kDiagKeyDef, name, &sev));
  else
    QEL_CHECK(CheckKeyDefinition(name, static_cast<const uint8_t *>(p->pKeyDefBuf), baseRecLen,
                                 pKeyLen, &sev));
  QEL_CHECK(CheckDupFilOpt(name, p->DupFilOpt, &sev));
  if (p->pEA2Buf != nullptr) QEL_CHECK(CheckCreateEABuffer(p->pEA2Buf, name, &sev));
#undef QEL_CHECK
  return sev;
}

// ---- the base file's list of alternate indexes -----------------------------------------

namespace {

// Reads the base file's ".DDM_ALTINDLS" into a block of the pool (*ppObj,
// null when the file has none).
uint16_t readAltIndexList(const char *pszBase, uint32_t *phPool, uint8_t **ppObj, uint32_t cbExtra) {
  *ppObj = nullptr;
  uint32_t cbEA = 0;
  uint16_t sev = getFileInfo(pszBase, &cbEA, nullptr, nullptr);
  if (sev != SEV_OK) return sev;
  const uint32_t cbList = cbEA + 2 + cbExtra;
  auto *pList = static_cast<uint8_t *>(GetMemory(phPool, cbList, QELRUN_MEM_WORK));
  if (pList == nullptr) return LogOutofMemory();
  uint8_t cpList[4];
  QelPut16(cpList, 1);
  QelPut16(cpList + 2, CP_ALTINDLS);
  QelPut16(pList, 0);
  if ((sev = GetAttributeByName(pszBase, cpList, pList, *phPool)) != SEV_OK) return sev;
  if (QelGet16(pList) == 1 && QelObjCp(pList + 2) == CP_ALTINDLS) *ppObj = pList + 2;
  return SEV_OK;
}

// Writes one ".DDM_ALTINDLS" object (the family's dates follow).
uint16_t writeAltIndexList(const char *pszBase, const uint8_t *pObj, uint32_t *phPool) {
  const uint32_t len = QelObjLen(pObj);
  auto *pList = static_cast<uint8_t *>(GetMemory(phPool, len + 2, QELRUN_MEM_WORK));
  if (pList == nullptr) return LogOutofMemory();
  QelPut16(pList, 1);
  std::memcpy(pList + 2, pObj, len);
  return SetAttributeByName(pszBase, pList, *phPool);
}

}  // namespace

uint16_t AddToAltIndexList(const char *pszBase, const char *pszIndexName, uint32_t *phPool) {
  uint8_t *pOld = nullptr;
  uint16_t sev = readAltIndexList(pszBase, phPool, &pOld, kNameEntryMax);
  if (sev != SEV_OK) return sev;
  const char *bare = GetName(pszIndexName, nullptr);
  uint8_t entry[kNameEntryMax + 256];
  if (std::strlen(bare) + ATTR_NAME_EXTRA > sizeof entry) return reply(CP_RPY_1212, SEV_ERROR, nullptr, 0, 0, pszIndexName);
  const uint32_t cbEntry = AttrNameObjWrite(entry, CP_FILNAMOBJ, bare, 0);
  const uint32_t cbOld = pOld != nullptr ? QelObjLen(pOld) : uint32_t{DDM_HDR};
  auto *pNew = static_cast<uint8_t *>(GetMemory(phPool, cbOld + cbEntry, QELRUN_MEM_WORK));
  if (pNew == nullptr) return LogOutofMemory();
  if (pOld != nullptr) std::memcpy(pNew, pOld, cbOld);
  QelObjSetHdr(pNew, cbOld + cbEntry, CP_ALTINDLS);
  std::memcpy(pNew + cbOld, entry, cbEntry);
  return writeAltIndexList(pszBase, pNew, phPool);
}

// ---- filling the index -------------------------------------------------------------------

uint16_t InsertBaseRecToAltIndexFile(const char *pszBase, uint32_t baseRecLen) {
  LDMHANDLE h = nullptr;
  uint16_t sev = OpenFile(pszBase, CP_ACCMTH_1405, LDM_ACC_GET | LDM_ACC_INS, LDM_SHARE_EXCLUSIVE,
                          nullptr, &h, OPEN_F_GRANT);
  if (sev >= SEV_ERROR) return sev;
  OFI *pBase = h->pBaseLink;
  // The new index is listed last, so it is the last index of the chain.
  OFI *pIdx = pBase;
  while (pIdx->pNextInOpen != nullptr) pIdx = pIdx->pNextInOpen;
  uint32_t hPool = QELRUN_NEW_POOL;
  uint32_t cbRec = kRecBufUnit;
  while (cbRec <= baseRecLen + DDM_HDR) cbRec += kRecBufUnit;
  auto *pRec = static_cast<uint8_t *>(GetMemory(&hPool, cbRec, QELRUN_MEM_WORK));
  auto *pKey = static_cast<uint8_t *>(GetMemory(&hPool, LDM_KEYBUF_LEN, QELRUN_MEM_WORK));
  if (pIdx == pBase || pIdx->pKeyCursor == nullptr) {
    sev = reply(CP_RPY_1254, SEV_SEVERE, pBase, 0, 0, nullptr);
  } else if (pRec == nullptr || pKey == nullptr) {
    sev = LogOutofMemory();
  } else {
    const bool dups = IndexAllowsDuplicates(pIdx);
    const uint32_t eof = pBase->pAFE->eofNbr;
    for (uint32_t n = 1; n < eof && sev < SEV_ERROR; ++n) {
      SetNbrParms nbr = CursorNbrParms(h, LDM_AF_ALWINA | LDM_AF_INAREPLY, n, pRec, cbRec);
      uint16_t s = QelSevOf(w_DDMSetNbr(&nbr));
      sev = QelSevMax(sev, s);
      if (s >= SEV_ERROR || QelObjCp(pRec) != CP_RECORD) continue;
      if ((s = BuildKEY(pIdx, pRec, pKey, LDM_KEYBUF_LEN, 1)) != SEV_OK) {
        sev = QelSevMax(sev, s);
        continue;
      }
      uint16_t rc = BuildIndexFile(pIdx, QelObjData(pKey), n);
      if (rc == BT_DUPLICATE) {
        // The key is there already: the record joined its records, or, in
        // an index without duplicates, the index cannot be made.
        if (!dups) sev = QelSevMax(sev, reply(CP_RPY_1209, SEV_ERROR, pBase, 0, n, nullptr));
      } else if (rc != BT_OK) {
        sev = QelSevMax(sev, engineAnswer(rc, pBase));
      }
    }
  }
  if (pKey != nullptr && FreeMemory(hPool, pKey, QELRUN_MEM_WORK) != 0 && QelTraceOn(TRC_REPLY))
    (void)HUVTrace("QELKFRNT", 1, kTraceType, nullptr, "LDMKFRNT:Error on FreeMemory", 0, nullptr);
  if (hPool != QELRUN_NEW_POOL) (void)FreeMemory(hPool, nullptr, 0);
  // The close writes the index blocks out: an index it could not write is
  // not made.
  uint16_t sevClose = QelSevOf(CloseFile(h));
  if (sevClose >= SEV_ERROR) sev = QelSevMax(sev, sevClose);
  return sev;
}

// ---- the command ----------------------------------------------------------------------------

namespace {

// The trial open of the base file: it must open, and not through an
// alternate index (an index takes no index of its own).
uint16_t trialOpen(const char *pszBase) {
  LDMHANDLE h = nullptr;
  uint16_t sev = OpenFile(pszBase, CP_ACCMTH_1405, LDM_ACC_GET | LDM_ACC_INS, LDM_SHARE_ALL,
                          nullptr, &h, OPEN_F_GRANT);
  if (h == nullptr) return sev;
  const bool throughIndex = h != h->pBaseLink && (h->pAFE->flags & AFE_HAS_BASFILNM) != 0;
  (void)CloseFile(h);
  if (throughIndex) return reply(CP_RPY_1234, SEV_ERROR, nullptr, 0, 0, pszBase);
  return sev;
}

// The new index file: header block and attributes.
uint16_t makeIndexFile(const CreateAltIndexParms *p, const char *pszIndex, uint32_t keyLen,
                       const uint8_t *pBaseList, uint32_t *phPool) {
  CreateRecFileParms cp{};
  cp.FileName = pszIndex;
  cp.CreateFlags = p->CreateFlags;
  cp.pKeyDefBuf = p->pKeyDefBuf;
  cp.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
  cp.DupFilOpt = p->DupFilOpt;
  cp.DftRecOpt = LDM_DFTRECOPT_NONE;
  cp.pEA2Buf = p->pEA2Buf;
  cp.FileClass = CP_FILCLS_ALTINDEX;
  auto *pHdr = static_cast<uint8_t *>(GetMemory(phPool, kIndexHdrSize, QELRUN_MEM_WORK));
  auto *pGroup = static_cast<uint8_t *>(GetMemory(phPool, kCreateListLen, QELRUN_MEM_WORK));
  auto *pList = static_cast<uint8_t *>(GetMemory(phPool, kCreateListLen + kBaseListLen, QELRUN_MEM_WORK));
  if (pHdr == nullptr || pGroup == nullptr || pList == nullptr) return LogOutofMemory();
  uint16_t sev = BuildCreateAttributes(&cp, pGroup, kCreateListLen, p->BaseFileName, kModeAltIndex);
  if (sev != SEV_OK) return sev;
  // The base file's attributes first, then the index's own.
  uint32_t cbBase = 2;
  for (uint32_t i = 0, n = QelGet16(pBaseList); i < n; ++i) cbBase += QelObjLen(pBaseList + cbBase);
  uint32_t cbGroup = 2;
  for (uint32_t i = 0, n = QelGet16(pGroup); i < n; ++i) cbGroup += QelObjLen(pGroup + cbGroup);
  QelPut16(pList, static_cast<uint16_t>(QelGet16(pBaseList) + QelGet16(pGroup)));
  std::memcpy(pList + 2, pBaseList + 2, cbBase - 2);
  std::memcpy(pList + cbBase, pGroup + 2, cbGroup - 2);
  BuildIndexHdr(pHdr, static_cast<uint16_t>(keyLen), (p->CreateFlags & LDM_CRT_DUPKEYS) != 0 ? 1 : 0);
  return CreateIndexFile(pszIndex, p->DupFilOpt, FILE_NORMAL, pHdr, pList, *phPool);
}

}  // namespace

uint32_t w_DDMCreateAltIndex(void *pParms) {
  auto *p = static_cast<CreateAltIndexParms *>(pParms);
  if (p == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, nullptr, kDiagName, 0, nullptr);
  traceParms(p);
  if (p->BaseFileName == nullptr || p->FileName == nullptr)
    return reply(CP_RPY_F212, SEV_SEVERE, nullptr, kDiagName, 0, nullptr);
  const char *pszBase = p->BaseFileName;

  FILESTATUS3 st{};
  APIRET rcq = DosQueryPathInfo(pszBase, FIL_STANDARD, &st, sizeof st);
  if (rcq == ERROR_FILE_NOT_FOUND || rcq == ERROR_PATH_NOT_FOUND)
    return reply(CP_RPY_1234, SEV_ERROR, nullptr, 0, 0, pszBase);
  if (VerifyTORVFileByName(pszBase) == 0) return SEV_ERROR;
  uint16_t sev = trialOpen(pszBase);
  if (sev >= SEV_ERROR) return sev;

  uint32_t hPool = QELRUN_NEW_POOL;
  auto done = [&](uint16_t s) {
    if (hPool != QELRUN_NEW_POOL) (void)FreeMemory(hPool, nullptr, 0);
    return s;
  };
  auto *pBaseList = static_cast<uint8_t *>(GetMemory(&hPool, kBaseListLen, QELRUN_MEM_WORK));
  if (pBaseList == nullptr) return done(LogOutofMemory());
  uint8_t cpList[2 + 2 * kBaseAttrCount];
  QelPut16(cpList, kBaseAttrCount);
  for (uint32_t i = 0; i < kBaseAttrCount; ++i) QelPut16(cpList + 2 + 2 * i, kBaseAttrs[i]);
  if ((sev = GetAttributeByNameN(pszBase, cpList, pBaseList, kBaseListLen, hPool)) != SEV_OK)
    return done(sev);
  const uint8_t *pRecLen = pBaseList + 2;
  if (SearchForEA(&pRecLen, CP_RECLEN, QelGet16(pBaseList)) == 0 || QelObjDataLen(pRecLen) != 4)
    return done(reply(CP_RPY_125A, SEV_ERROR, nullptr, 0, 0, pszBase));
  const uint32_t recLen = QelGet32(QelObjData(pRecLen));

  uint32_t keyLen = 0, cbDir = 0;
  if ((sev = ValidateAltIndexParms(p, recLen, &keyLen, &cbDir)) != SEV_OK) return done(sev);

  // The index path: the base file's directory followed by the index's bare
  // name (a name that carried a directory carried that one).
  const char *pszBare = GetName(p->FileName, nullptr);
  const uint32_t cbBare = static_cast<uint32_t>(std::strlen(pszBare));
  auto *pNameObj = static_cast<uint8_t *>(GetMemory(&hPool, cbBare + ATTR_NAME_EXTRA, QELRUN_MEM_WORK));
  if (pNameObj == nullptr) return done(LogOutofMemory());
  (void)AttrNameObjWrite(pNameObj, CP_FILNAMOBJ, pszBare, 0);
  char *pszIndex = nullptr;
  if ((sev = AttrFamilyPath(pszBase, pNameObj, &hPool, &pszIndex)) != SEV_OK) return done(sev);
  if (std::strlen(pszIndex) > pLdmShared->MaxPathLength)
    return done(reply(CP_RPY_1212, SEV_ERROR, nullptr, 0, 0, pszIndex));

  // The list as it was, to put back when a later step fails.
  uint8_t *pOldList = nullptr;
  if ((sev = readAltIndexList(pszBase, &hPool, &pOldList, 0)) != SEV_OK) return done(sev);
  uint8_t emptyList[DDM_HDR];
  QelObjSetHdr(emptyList, DDM_HDR, CP_ALTINDLS);
  if (pOldList == nullptr) pOldList = emptyList;

  sev = makeIndexFile(p, pszIndex, keyLen, pBaseList, &hPool);
  // An index file found in the way by the keep option is not this call's:
  // it is neither listed nor filled.
  if (sev != SEV_OK) return done(sev);
  uint16_t sevStep = AddToAltIndexList(pszBase, pszIndex, &hPool);
  if (sevStep >= SEV_ERROR) {
    (void)DosDelete(pszIndex);
    return done(QelSevMax(sev, sevStep));
  }
  sev = QelSevMax(sev, sevStep);
  sevStep = InsertBaseRecToAltIndexFile(pszBase, recLen);
  sev = QelSevMax(sev, sevStep);
  if (sevStep >= SEV_ERROR) {
    // Nothing of the index stays: its entry leaves the list, its file goes.
    (void)writeAltIndexList(pszBase, pOldList, &hPool);
    (void)DosDelete(pszIndex);
  }
  return done(sev);
}
