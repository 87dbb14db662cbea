/*
 * qelfile2_copy - copying a record file into a new one (w_DDMCopyFile,
 * function code 2), and the record transfer that copy and conversion share.
 *
 * The target is always a whole, new file: created with the create command
 * as a file of the source's class, record length, record-length class, key
 * definition and capabilities, given the source's descriptive attributes
 * (default record, class names, title, protection, version), then filled
 * with every record of the source through the unload and load routines, in
 * record-number order so that record numbers carry over.  A keyed target
 * has a primary index of its own holding the keys of the copied records;
 * the source's alternate indexes are not copied (the target's list of them
 * is empty).  Its dates, counts and extent numbers are its own.
 *
 * A copy that fails after the target was created deletes the target again,
 * so that no partial file stays behind.  Runs inside the API mutex.
 */
#include <cstring>

#include "attributes/attr_int.h"
#include "attributes/attributes.h"
#include "entry/entry.h"
#include "entry/workers.h"
#include "files/files.h"
#include "platform/os2.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"
#include "records/records.h"
#include "trace/trace.h"

namespace {

constexpr char kComponent[] = "QELFILE2";
constexpr uint8_t kTraceType = 0x20;

constexpr uint8_t kDdmFalse = 0xF0;

// Diagnostic of reply 0xF212 for a missing file name.
constexpr uint32_t kDiagFileName = 7;

// The attributes written onto the target after its creation, in this order.
constexpr uint16_t kCopiedAttrs[18] = {
    CP_DELCP,   CP_DFTREC,  CP_DTACLSNM, CP_FILCLS,   CP_FILINISZ, CP_FILPRT,
    CP_GETCP,   CP_INSCP,   CP_KEYDEF,   CP_KEYDUPCP, CP_MGMCLSNM, CP_MODCP,
    CP_RECLEN,  CP_RECLENCL, CP_RTNCLS,  CP_STGCLSNM, CP_TITLE,    CP_VERSION};
constexpr AttrCpList kCopiedList(kCopiedAttrs);
constexpr AttrCpList kReadList(kAttrFamilyRead);

uint16_t reply(uint16_t cp, uint16_t sev, uint32_t variable, const char *pszName) {
  uint16_t res = SEV_OK;
  uint16_t rc = BldErrMsg(cp, sev, nullptr, variable, 0, 0, pszName, &res);
  return QelSevMax(rc, res);
}

void traceText(uint32_t entryNo, const char *label, const char *labelNull, const char *text) {
  if (text != nullptr)
    (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label,
                   static_cast<uint32_t>(std::strlen(text)), text);
  else
    (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, labelNull, 0, nullptr);
}

void traceParms(const CopyFileParms *p) {
  if (!QelTraceOn(TRC_PARMS)) return;
  traceText(1, "w_DDMCopyFile:FromFileName", "w_DDMCopyFile:FromFileName is NULL", p->FromFileName);
  traceText(2, "w_DDMCopyFile:ToFileName", "w_DDMCopyFile:ToFileName is NULL", p->ToFileName);
  (void)HUVTrace(kComponent, 3, kTraceType, nullptr, "w_DDMCopyFile:CopyFlags", sizeof p->CopyFlags,
                 &p->CopyFlags);
  uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p->pSubsetDefBuf));
  (void)HUVTrace(kComponent, 4, kTraceType, nullptr, "w_DDMCopyFile:&SubsetDefBuf", sizeof a, &a);
  (void)HUVTrace(kComponent, 5, kTraceType, nullptr, "w_DDMCopyFile:ToFileOld", sizeof p->ToFileOld,
                 &p->ToFileOld);
  (void)HUVTrace(kComponent, 6, kTraceType, nullptr, "w_DDMCopyFile:ToFileNew", sizeof p->ToFileNew,
                 &p->ToFileNew);
}

bool isTrue(const uint8_t *pObj) {
  return QelObjDataLen(pObj) >= 1 && QelDdmBool(QelObjData(pObj)[0]);
}
uint32_t num32(const uint8_t *pObj) { return QelObjDataLen(pObj) >= 4 ? QelObjRead32(pObj) : 0; }
uint16_t num16(const uint8_t *pObj) { return QelObjDataLen(pObj) >= 2 ? QelObjRead16(pObj) : 0; }

// ---- the target ------------------------------------------------------------------

// Builds the create block of the target from the source's attributes
// (pAttrs); 0x125A (8, naming the target) when one it needs is missing.
uint16_t targetParms(const char *pszTo, uint16_t fileClass, const uint8_t *pAttrs,
                     CreateRecFileParms *pc) {
  const bool keyed = fileClass == CP_FILCLS_KEYED;
  struct Need {
    uint16_t cp;
    bool keyedOnly;
  };
  static constexpr Need kNeeded[] = {{CP_DELCP, false},    {CP_GETCP, false},  {CP_INSCP, false},
                                     {CP_MODCP, false},    {CP_KEYDUPCP, true}, {CP_KEYDEF, true},
                                     {CP_RTNCLS, false},   {CP_RECLEN, false}, {CP_RECLENCL, false},
                                     {CP_FILINISZ, false}, {CP_MAXFILESIZE, false}};
  for (const Need &n : kNeeded)
    if ((keyed || !n.keyedOnly) && QelListFind(pAttrs, n.cp) == nullptr)
      return reply(CP_RPY_125A, SEV_ERROR, 0, pszTo);

  uint32_t flags = 0;
  if (isTrue(QelListFind(pAttrs, CP_DELCP))) flags |= LDM_CRT_DELCP;
  if (isTrue(QelListFind(pAttrs, CP_GETCP))) flags |= LDM_CRT_GETCP;
  if (isTrue(QelListFind(pAttrs, CP_INSCP))) flags |= LDM_CRT_INSCP;
  if (isTrue(QelListFind(pAttrs, CP_MODCP))) flags |= LDM_CRT_MODCP;
  if (num16(QelListFind(pAttrs, CP_RTNCLS)) == CP_RTNCLS_143E) flags |= LDM_CRT_RTNCLS;
  if (keyed && isTrue(QelListFind(pAttrs, CP_KEYDUPCP))) flags |= LDM_CRT_DUPKEYS;

  *pc = CreateRecFileParms{};
  pc->FileName = pszTo;
  pc->CreateFlags = flags;
  pc->RecLen = num32(QelListFind(pAttrs, CP_RECLEN));
  pc->RecLenCls = num16(QelListFind(pAttrs, CP_RECLENCL));
  pc->pKeyDefBuf = keyed ? QelListFind(pAttrs, CP_KEYDEF) : nullptr;
  pc->InitFileSiz = num32(QelListFind(pAttrs, CP_FILINISZ));
  pc->MaxFileSiz = static_cast<int32_t>(num32(QelListFind(pAttrs, CP_MAXFILESIZE)));
  pc->DupFilOpt = CP_DUPFILOPT_FAIL;
  pc->DftRecOpt = LDM_DFTRECOPT_NONE;
  pc->RecCnt = 0;
  pc->pEA2Buf = nullptr;
  pc->FileClass = fileClass;
  pc->pDftRecBuf = QelListFind(pAttrs, CP_DFTREC);
  return SEV_OK;
}

// Creates the target and gives it the source's descriptive attributes.
// Nonzero when nothing was created (the create's own failure) or, with the
// target made, when the attributes could not be written.
uint16_t CreateCopyTarget(const char *pszTo, const char *pszFrom, uint16_t fileClass,
                          const uint8_t *pAttrs, uint32_t *phPool, bool *pCreated) {
  CreateRecFileParms cp{};
  if (uint16_t sev = targetParms(pszTo, fileClass, pAttrs, &cp); sev != SEV_OK) return sev;
  if (uint16_t sev = static_cast<uint16_t>(w_DDMCreateRecFile(&cp) & 0xFFFFu); sev != SEV_OK)
    return sev;
  *pCreated = true;
  if ((cp.CreateFlags & LDM_CRT_RTNCLS) != 0) ChainTmpFile(pszTo, 1);

  uint8_t *pCopied = nullptr;
  uint16_t sev = AttrReadSized(pszFrom, kCopiedList.b, phPool, &pCopied);
  if (sev >= SEV_ERROR) return sev;
  return QelSevMax(sev, SetAttributeByName(pszTo, pCopied, *phPool));
}

// Deletes a target that the copy made, also when the source's protection
// reached it with the descriptive attributes.
void removeTarget(const char *pszTo, uint32_t hPool) {
  uint8_t list[2 + ATTR_BOOL_LEN];
  QelPut16(list, 1);
  (void)QelObjWrite8(list + 2, CP_FILPRT, kDdmFalse);
  (void)SetAttributeByName(pszTo, list, hPool);
  DelFilParms dp{pszTo, 0};
  (void)w_DDMDelFil(&dp);
}

}  // namespace

// ---- the record transfer -------------------------------------------------------------

uint16_t AttrMoveRecords(const char *pszFrom, const char *pszTo, uint32_t accessFlags,
                         int exclusive, uint32_t *phPool) {
  const uint32_t cbBuf = kAttrTransferSize;
  auto *pBuf = static_cast<uint8_t *>(GetMemory(phPool, cbBuf, QELRUN_MEM_WORK));
  if (pBuf == nullptr) return LogOutofMemory();

  LDMHANDLE hUnload = nullptr, hLoad = nullptr;
  uint32_t flags = 0, count = 0;
  UldRecFParms up{pszFrom, &hUnload, accessFlags, &flags, pBuf, cbBuf, CP_ULDORD_RECNBR, &count};
  uint16_t sev = UnLoad(&up, exclusive);
  bool more = sev < SEV_ERROR && (flags & LDM_ULD_MORE) != 0;
  bool loadOpen = false;

  while (sev < SEV_ERROR) {
    if (count > 0) {
      uint16_t sevL;
      if (!loadOpen) {
        // A new load appends at the target's end of file, where the stream
        // goes on; the elements that follow passed-over records carry their
        // numbers.
        LodRecFParms lp{pszTo, &hLoad, more ? uint32_t{LDM_LOD_MORE} : 0u, pBuf, count};
        sevL = Load(&lp, 2);
        loadOpen = more && sevL < SEV_ERROR;
      } else {
        LodRecNxtParms lp{hLoad, more ? 0u : uint32_t{LDM_LOD_LAST}, pBuf, count};
        sevL = static_cast<uint16_t>(w_DDMLodRecNxt(&lp) & 0xFFFFu);
        // Any answer but 0 closes a continuing load (a warning such as a
        // duplicate key too); the next batch starts a load of its own.
        loadOpen = more && sevL == SEV_OK;
      }
      sev = QelSevMax(sev, sevL);
      if (sev >= SEV_ERROR) break;
    }
    if (!more) break;
    UldRecNxtParms np{hUnload, LDM_ULD_CONTINUE, &flags, pBuf, cbBuf, &count};
    flags = 0;
    count = 0;
    sev = QelSevMax(sev, static_cast<uint16_t>(w_DDMUldRecNxt(&np) & 0xFFFFu));
    more = (flags & LDM_ULD_MORE) != 0;
  }

  // Nothing stays open: an unload that still has records to give is ended,
  // and a load left open by a last batch of no records is closed.
  if (more) {
    uint32_t f2 = 0, c2 = 0;
    UldRecNxtParms end{hUnload, LDM_ULD_END, &f2, pBuf, cbBuf, &c2};
    (void)w_DDMUldRecNxt(&end);
  }
  if (loadOpen) sev = QelSevMax(sev, static_cast<uint16_t>(CloseFile(hLoad) & 0xFFFFu));
  (void)FreeMemory(*phPool, pBuf, QELRUN_MEM_WORK);
  return sev;
}

// ---- the command ---------------------------------------------------------------------

uint32_t w_DDMCopyFile(void *pParms) {
  auto *p = static_cast<CopyFileParms *>(pParms);
  if (p == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, 1, nullptr);
  traceParms(p);

  const char *pszFrom = p->FromFileName, *pszTo = p->ToFileName;
  if (pszTo == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, kDiagFileName, nullptr);
  if (pszTo[0] == '\0') return reply(CP_RPY_124F, SEV_ERROR, 0, nullptr);
  if (pszFrom == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, kDiagFileName, nullptr);
  if (std::strcmp(pszFrom, pszTo) == 0) return reply(CP_RPY_1207, SEV_ERROR, 0, pszFrom);
  if (VerifyTORVFileByName(pszFrom) == 0) return SEV_ERROR;
  if (p->CopyFlags != 0) return reply(CP_RPY_F205, SEV_SEVERE, p->CopyFlags, pszFrom);

  uint32_t hPool = QELRUN_NEW_POOL;
  uint8_t *pAttrs = nullptr;
  auto done = [&](uint16_t sev) {
    if (hPool != QELRUN_NEW_POOL) (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
    return sev;
  };
  if (uint16_t sev = AttrReadSized(pszFrom, kReadList.b, &hPool, &pAttrs); sev >= SEV_ERROR)
    return done(sev);

  const uint8_t *pCls = QelListFind(pAttrs, CP_FILCLS);
  uint16_t fileClass = pCls != nullptr ? num16(pCls) : 0;
  if (pCls == nullptr || fileClass == CP_FILCLS_ALTINDEX)
    return done(reply(CP_RPY_123C, SEV_ERROR, 0, pszFrom));
  if (p->pSubsetDefBuf != nullptr) return done(reply(CP_RPY_1251, SEV_ERROR, 0, pszFrom));
  if (p->ToFileOld != CP_TOFILEOLD_NOTEXIST)
    return done(reply(CP_RPY_1251, SEV_ERROR, p->ToFileOld, pszFrom));
  if (p->ToFileNew != CP_TOFILENEW_CREATE)
    return done(reply(CP_RPY_1251, SEV_ERROR, p->ToFileNew, pszFrom));

  // Anything of the target's name, a directory included, is left alone.
  FILESTATUS3 fs{};
  if (DosQueryPathInfo(pszTo, FIL_STANDARD, &fs, sizeof fs) == NO_ERROR)
    return done(reply(CP_RPY_1207, SEV_ERROR, 0, pszTo));

  bool created = false;
  uint16_t sev = CreateCopyTarget(pszTo, pszFrom, fileClass, pAttrs, &hPool, &created);
  if (sev == SEV_OK) {
    // Direct files are moved without their inactive slots: the load refills
    // the gaps before each numbered record.
    uint32_t accessFlags = fileClass == CP_FILCLS_DIRECT ? 0u : uint32_t{LDM_AF_INAREPLY};
    sev = AttrMoveRecords(pszFrom, pszTo, accessFlags, 0, &hPool);
  }
  if (created && sev > SEV_WARNING) removeTarget(pszTo, hPool);
  return done(sev);
}
