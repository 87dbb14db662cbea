/*
 * qelconv - bringing a keyed file written by an earlier version of the
 * library up to the current one (w_DDMConvert, function code 50).
 *
 * A keyed file (class 0x141E) whose ".DDM_VERSION" is not "01.02" is
 * rebuilt: the old record file and its primary index (the file at the
 * index path, D + "@" + N for a file D + N) are moved into the
 * subdirectory "torvv01" beside them, a new keyed file of the same name is
 * created from the old file's attributes, its descriptive attributes are
 * copied over, and every record of the old file is reloaded into it in
 * record-number order, inactive records included, so that record numbers
 * carry over.  Files of the current version and files of other classes are
 * left alone.  The old files stay in the subdirectory after a successful
 * conversion.
 *
 *   state                 FileName     index path   torvv01/N    torvv01/@N
 *   before                old file     old index    -            -
 *   moved aside           -            -            old file     old index
 *   created               new, empty   new index    old file     old index
 *   converted             new, full    new index    old file     old index
 *   undone                old file     old index    -            -
 *
 * Every failure after the move ends in the "undone" state: the new files
 * are deleted and the old ones moved back under their names.  The file
 * system here moves a file that is open, so the conversion first makes sure
 * that no open holds the file: none in the system's table of open files,
 * and none anywhere (an exclusive open of the file, which also gives back
 * the opens of processes that ended).
 *
 * Runs inside the API mutex.  The command does not trace its parameters.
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

namespace {

constexpr char kSubdir[] = "torvv01";
constexpr char kIndexMark = '@';
// Every path of a conversion fits an area of this size with its NUL.
constexpr uint32_t kPathArea = 256;
constexpr uint32_t kPathExtra = 10;   // "torvv01/" + "@" + NUL
constexpr APIRET kDirExists = ERROR_ACCESS_DENIED;

// The descriptive attributes copied onto the new file and its index.
constexpr uint16_t kDescAttrs[19] = {
    CP_DELCP,    CP_DFTREC,   CP_DTACLSNM, CP_FILCLS,   CP_FILINISZ, CP_FILPRT,  CP_FILSYS,
    CP_FILHDD,   CP_GETCP,    CP_INSCP,    CP_KEYDEF,   CP_KEYDUPCP, CP_MGMCLSNM, CP_MODCP,
    CP_RECLEN,   CP_RECLENCL, CP_RTNCLS,   CP_STGCLSNM, CP_TITLE};
constexpr AttrCpList kDescList(kDescAttrs);
constexpr AttrCpList kOldList(kAttrFamilyRead);
constexpr uint16_t kVersionOnly[1] = {CP_VERSION};
constexpr AttrCpList kVersionList(kVersionOnly);
constexpr uint16_t kClassOnly[1] = {CP_FILCLS};
constexpr AttrCpList kClassList(kClassOnly);

// The capability attributes and the create flag each gives when true.
struct CapRow {
  uint16_t cp;
  uint32_t createFlag;
};
constexpr CapRow kCapTable[] = {{CP_DELCP, LDM_CRT_DELCP},
                                {CP_GETCP, LDM_CRT_GETCP},
                                {CP_INSCP, LDM_CRT_INSCP},
                                {CP_MODCP, LDM_CRT_MODCP},
                                {CP_KEYDUPCP, LDM_CRT_DUPKEYS}};

// The paths of one conversion (D the directory part of the file name with
// its final "/", N the name).
struct ConvPaths {
  char file[kPathArea];       // D N
  char subdir[kPathArea];     // D torvv01
  char oldFile[kPathArea];    // D torvv01/N: the old record file moved aside
  char index[kPathArea];      // D @N: the old primary index, then the new one
  char oldIndex[kPathArea];   // D torvv01/@N: the old primary index moved aside
};

uint16_t reply(uint16_t cp, uint16_t sev, uint32_t variable, const char *pszName) {
  uint16_t res = SEV_OK;
  uint16_t rc = BldErrMsg(cp, sev, nullptr, variable, 0, 0, pszName, &res);
  return QelSevMax(rc, res);
}
uint16_t osReply(APIRET rc, const char *pszName) {
  uint16_t res = SEV_OK;
  uint16_t r = Err_Msg(static_cast<uint16_t>(rc), nullptr, pszName, &res);
  return QelSevMax(r, res);
}

bool isTrue(const uint8_t *pObj) {
  return QelObjDataLen(pObj) >= 1 && QelDdmBool(QelObjData(pObj)[0]);
}
uint32_t num32(const uint8_t *pObj) { return QelObjDataLen(pObj) >= 4 ? QelObjRead32(pObj) : 0; }
uint16_t num16(const uint8_t *pObj) { return QelObjDataLen(pObj) >= 2 ? QelObjRead16(pObj) : 0; }

// Fills the paths; false when the name has no "/" with a name behind it or
// is too long for them.
bool makePaths(const char *pszFile, ConvPaths *pp) {
  size_t len = std::strlen(pszFile);
  const char *pSlash = std::strrchr(pszFile, '/');
  if (len + kPathExtra > kPathArea || pSlash == nullptr || pSlash[1] == '\0') return false;
  int cbDir = static_cast<int>(pSlash - pszFile + 1);
  const char *n = pSlash + 1;
  std::snprintf(pp->file, kPathArea, "%s", pszFile);
  std::snprintf(pp->subdir, kPathArea, "%.*s%s", cbDir, pszFile, kSubdir);
  std::snprintf(pp->oldFile, kPathArea, "%.*s%s/%s", cbDir, pszFile, kSubdir, n);
  std::snprintf(pp->index, kPathArea, "%.*s%c%s", cbDir, pszFile, kIndexMark, n);
  std::snprintf(pp->oldIndex, kPathArea, "%.*s%s/%c%s", cbDir, pszFile, kSubdir, kIndexMark, n);
  return true;
}

// Reads one attribute by itself into a block of *phPool; *ppObj is null
// when the file does not have it.  A read failure is returned (reply built,
// naming the file).
uint16_t readOne(const char *pszFile, const uint8_t *pCpList, uint16_t cp, uint32_t *phPool,
                 const uint8_t **ppObj) {
  *ppObj = nullptr;
  uint32_t cb = 2 + GetSizeFromCP(cp);
  auto *pList = static_cast<uint8_t *>(GetMemory(phPool, cb, QELRUN_MEM_WORK));
  if (pList == nullptr) return LogOutofMemory();
  uint16_t sev = GetAttributeByNameN(pszFile, pCpList, pList, cb, *phPool);
  if (sev >= SEV_ERROR) return sev;
  *ppObj = QelListFind(pList, cp);
  return sev;
}

// A move back of a file moved aside; 0xF216 (8) naming the place it stays
// at when it cannot be moved.
uint16_t moveBack(const char *pszAside, const char *pszHome) {
  if (DosMove(pszAside, pszHome) == NO_ERROR) return SEV_OK;
  return reply(CP_RPY_F216, SEV_ERROR, 0, pszAside);
}

// The new files deleted and the old ones moved back under their names
// (return codes of the deletes are not looked at: a file the failed step
// never made is not there).  0, or 0xF216's severity.
uint16_t undo(const ConvPaths &pp) {
  (void)DosDelete(pp.file);
  (void)DosDelete(pp.index);
  if (uint16_t sev = moveBack(pp.oldFile, pp.file); sev != SEV_OK) return sev;
  return moveBack(pp.oldIndex, pp.index);
}

// No open of any process holds the file or its index: refused with the
// sharing-violation reply naming the file held.  An exclusive open of the
// record file (its index with it) proves that nothing else, in this system
// or another, has either open, and first gives back what processes that
// ended held; then no entry of the table of open files may name either.
uint16_t checkNotOpen(const ConvPaths &pp) {
  LDMHANDLE h = nullptr;
  uint16_t sev = OpenFile(pp.file, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_EXCLUSIVE, nullptr, &h,
                          OPEN_F_GRANT);
  if (h != nullptr) sev = QelSevMax(sev, static_cast<uint16_t>(CloseFile(h) & 0xFFFFu));
  if (sev >= SEV_ERROR) return sev;
  for (const char *psz : {pp.file, pp.index}) {
    uint8_t create = 0;
    if (SearchAFE(psz, &create, QELRUN_NEW_POOL) != nullptr)
      return osReply(ERROR_SHARING_VIOLATION, psz);
  }
  return SEV_OK;
}

// The create block of the new file from the old attributes; 0x125A (8,
// naming the file) when one it needs is missing.
uint16_t newFileParms(const char *pszFile, uint16_t fileClass, const uint8_t *pOld,
                      CreateRecFileParms *pc) {
  auto need = [&](uint16_t cp) { return QelListFind(pOld, cp); };
  uint32_t flags = 0;
  const uint8_t *pKeyDef = need(CP_KEYDEF);
  if (fileClass == CP_FILCLS_KEYED && pKeyDef == nullptr) return reply(CP_RPY_125A, SEV_ERROR, 0, pszFile);
  for (const CapRow &r : kCapTable) {
    const uint8_t *pCap = need(r.cp);
    if (pCap == nullptr) return reply(CP_RPY_125A, SEV_ERROR, 0, pszFile);
    if (isTrue(pCap)) flags |= r.createFlag;
  }
  const uint8_t *pRtn = need(CP_RTNCLS), *pLen = need(CP_RECLEN), *pLenCl = need(CP_RECLENCL);
  const uint8_t *pIni = need(CP_FILINISZ), *pMax = need(CP_MAXFILESIZE);
  for (const uint8_t *pObj : {pRtn, pLen, pLenCl, pIni, pMax})
    if (pObj == nullptr) return reply(CP_RPY_125A, SEV_ERROR, 0, pszFile);
  if (num16(pRtn) == CP_RTNCLS_143E) flags |= LDM_CRT_RTNCLS;
  const uint8_t *pDft = need(CP_DFTREC);
  if (pDft != nullptr && need(CP_EOFNBR) == nullptr) return reply(CP_RPY_125A, SEV_ERROR, 0, pszFile);

  *pc = CreateRecFileParms{};
  pc->FileName = pszFile;
  pc->CreateFlags = flags;
  pc->RecLen = num32(pLen);
  pc->RecLenCls = num16(pLenCl);
  pc->pKeyDefBuf = pKeyDef;
  pc->InitFileSiz = num32(pIni);
  pc->MaxFileSiz = static_cast<int32_t>(num32(pMax));
  pc->DupFilOpt = CP_DUPFILOPT_FAIL;
  // The new file gets no default records of its own: the reload puts every
  // slot of the old file, default records included, back at its number, and
  // the default record pattern reaches the new file with the descriptive
  // attributes.
  pc->DftRecOpt = LDM_DFTRECOPT_NONE;
  pc->RecCnt = 0;
  pc->pEA2Buf = nullptr;
  pc->FileClass = CP_FILCLS_KEYED;
  pc->pDftRecBuf = pDft;
  return SEV_OK;
}

// Moves the old pair aside, creates the new file and gives it (and its
// primary index) the descriptive attributes.  A failure after the move
// undoes it: the result is then 8 or more with the old pair back under its
// names (or 0xF216 naming the file that could not be moved back).
uint16_t RecreateKeyedFile(const char *pszFile, uint16_t fileClass, const uint8_t *pOld,
                           const uint8_t *pDesc, const ConvPaths &pp) {
  CreateRecFileParms cp{};
  if (uint16_t sev = newFileParms(pszFile, fileClass, pOld, &cp); sev != SEV_OK) return sev;
  if (uint16_t sev = checkNotOpen(pp); sev != SEV_OK) return sev;

  if (APIRET rc = DosCreateDir(pp.subdir, nullptr); rc != NO_ERROR && rc != kDirExists)
    return osReply(rc, pp.subdir);
  if (APIRET rc = DosMove(pp.file, pp.oldFile); rc != NO_ERROR) return osReply(rc, pp.file);
  if (APIRET rc = DosMove(pp.index, pp.oldIndex); rc != NO_ERROR) {
    if (uint16_t sev = moveBack(pp.oldFile, pp.file); sev != SEV_OK) return sev;
    return osReply(rc, pp.index);
  }

  uint16_t sev = static_cast<uint16_t>(w_DDMCreateRecFile(&cp) & 0xFFFFu);
  if (sev < SEV_ERROR) {
    sev = QelSevMax(sev, SetAttributeByName(pp.file, pDesc, QELRUN_NEW_POOL));
    if (sev < SEV_ERROR) sev = QelSevMax(sev, SetAttributeByName(pp.index, pDesc, QELRUN_NEW_POOL));
  }
  if (sev >= SEV_ERROR) {
    if (uint16_t sevU = undo(pp); sevU != SEV_OK) return QelSevMax(sev, sevU);
  }
  return sev;
}

// The whole conversion of one file.
uint16_t ConvertKeyedFile(const char *pszFile) {
  uint32_t hPool = QELRUN_NEW_POOL;
  auto done = [&](uint16_t sev) {
    if (hPool != QELRUN_NEW_POOL) (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
    return sev;
  };

  const uint8_t *pVersion = nullptr;
  if (uint16_t sev = readOne(pszFile, kVersionList.b, CP_VERSION, &hPool, &pVersion); sev >= SEV_ERROR)
    return done(sev);
  if (pVersion != nullptr) {
    const char *v = AttrObjName(pVersion, nullptr);
    if (v != nullptr && std::strcmp(v, kDdmVersion) == 0) return done(SEV_OK);
  }
  const uint8_t *pClass = nullptr;
  if (uint16_t sev = readOne(pszFile, kClassList.b, CP_FILCLS, &hPool, &pClass); sev >= SEV_ERROR)
    return done(sev);
  if (pClass == nullptr || num16(pClass) != CP_FILCLS_KEYED) return done(SEV_OK);

  uint8_t *pOld = nullptr, *pDesc = nullptr;
  if (uint16_t sev = AttrReadSized(pszFile, kOldList.b, &hPool, &pOld); sev >= SEV_ERROR)
    return done(sev);
  if (uint16_t sev = AttrReadSized(pszFile, kDescList.b, &hPool, &pDesc); sev >= SEV_ERROR)
    return done(sev);

  ConvPaths pp{};
  if (!makePaths(pszFile, &pp)) return done(reply(CP_RPY_124F, SEV_ERROR, 0, pszFile));
  uint16_t sev = RecreateKeyedFile(pp.file, CP_FILCLS_KEYED, pOld, pDesc, pp);
  if (sev >= SEV_ERROR) return done(sev);

  // Every slot of the old file, inactive ones included, back at its number.
  sev = QelSevMax(sev, AttrMoveRecords(pp.oldFile, pp.file, LDM_AF_INAREPLY, 1, &hPool));
  if (sev >= SEV_ERROR) sev = QelSevMax(sev, undo(pp));
  return done(sev);
}

}  // namespace

uint32_t w_DDMConvert(void *pParms) {
  auto *p = static_cast<ConvertParms *>(pParms);
  if (p == nullptr || p->FileName == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, 7, nullptr);
  return ConvertKeyedFile(p->FileName);
}
