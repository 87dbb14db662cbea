/*
 * qelattr.cpp - the DDM attributes of a file as extended attributes.
 *
 * Every DDM attribute of a record file or index file is one EA of the file,
 * named after the attribute (".DDM_RECLEN"), whose value is the attribute's
 * whole DDM object.  This module holds the attribute table and its lookups,
 * reads a set of attributes by path or by handle into an object list, writes
 * an object list as EAs, and offers the small helpers the whole library uses
 * (getFileInfo, SearchForEA, GetName).  The DDM date, the change-date check
 * and the date synchronisation are in qeldate.cpp.
 *
 * The EA lists handed to the file-information services (GEA2LIST, FEA2LIST)
 * are built and walked with the byte accessors of platform/os2ea.h.
 */
#include <cstring>

#include "attributes/attr_int.h"
#include "attributes/attributes.h"
#include "entry/entry.h"
#include "platform/os2.h"
#include "platform/os2ea.h"
#include "qelddm.h"
#include "qelrun.h"

// ---- the attribute table ------------------------------------------------------
//
// Name, code point, largest object size (header included), internal,
// settable.  Lookups are linear; the first match wins.
constexpr DdmAttrRow DdmAttrTable[DDM_ATTR_COUNT + 1] = {
    {".DDM_ACCMTHLS", CP_ACCMTHLS, 20, 0, 0},
    {".DDM_ALCINIEX", CP_ALCINIEX, 7, 0, 0},
    {".DDM_ALTINDLS", CP_ALTINDLS, 266, 0, 0},
    {".DDM_BASCHGDT", CP_BASCHGDT, 26, 1, 0},
    {".DDM_BASFILNM", CP_BASFILNM, 266, 0, 0},
    {".DDM_DELCP", CP_DELCP, 7, 0, 1},
    {".DDM_DFTREC", CP_DFTREC, 64006, 0, 0},
    {".DDM_DTACLSNM", CP_DTACLSNM, 22, 0, 0},
    {".DDM_EOFNBR", CP_EOFNBR, 10, 0, 0},
    {".DDM_FILBYTCN", CP_FILBYTCN, 10, 0, 0},
    {".DDM_FILCHGDT", CP_FILCHGDT, 26, 1, 0},
    {".DDM_FILCLS", CP_FILCLS, 8, 0, 0},
    {".DDM_FILCRTDT", CP_FILCRTDT, 26, 0, 0},
    {".DDM_FILHDD", CP_FILHDD, 7, 0, 1},
    {".DDM_FILINISZ", CP_FILINISZ, 10, 0, 1},
    {".DDM_FILPRT", CP_FILPRT, 7, 0, 1},
    {".DDM_FILSIZ", CP_FILSIZ, 10, 0, 0},
    {".DDM_FILSYS", CP_FILSYS, 7, 0, 1},
    {".DDM_GETCP", CP_GETCP, 7, 0, 1},
    {".DDM_INSCP", CP_INSCP, 7, 0, 1},
    {".DDM_KEYDEF", CP_KEYDEF, 4086, 0, 0},
    {".DDM_KEYDUPCP", CP_KEYDUPCP, 7, 0, 0},
    {".DDM_LSTACCDT", CP_LSTACCDT, 26, 1, 0},
    {".DDM_LSTARCDT", CP_LSTARCDT, 26, 0, 0},
    {".DDM_MAXARNB", CP_MAXARNB, 10, 0, 0},
    {".DDM_MGMCLSNM", CP_MGMCLSNM, 22, 0, 1},
    {".DDM_MODCP", CP_MODCP, 7, 0, 1},
    {".DDM_RECLEN", CP_RECLEN, 10, 0, 0},
    {".DDM_RECLENCL", CP_RECLENCL, 8, 0, 0},
    {".DDM_RTNCLS", CP_RTNCLS, 8, 0, 0},
    {".DDM_STGCLSNM", CP_STGCLSNM, 22, 0, 1},
    {".DDM_TITLE", CP_TITLE, 261, 0, 1},
    {".DDM_MINARNB", CP_MINARNB, 10, 1, 0},
    {".DDM_VERSION", CP_VERSION, 12, 1, 0},
    {".DDM_PRMINDEX", CP_PRMINDEX, 267, 1, 0},
    {".DDM_BASEFILE", CP_BASEFILE, 267, 1, 0},
    {".DDM_MAXFILESIZE", CP_MAXFILESIZE, 10, 1, 0},
    {".DDM_PHYEOF", CP_PHYEOF, 10, 1, 0},
    {"", 0, 0, 0, 0},
};

namespace {

constexpr bool tableIsWellFormed() {
  for (int i = 0; i < DDM_ATTR_COUNT; ++i) {
    const DdmAttrRow &r = DdmAttrTable[i];
    if (r.name[0] != '.' || r.cp == 0 || r.maxSize < DDM_HDR) return false;
    for (int j = 0; j < i; ++j)
      if (DdmAttrTable[j].cp == r.cp) return false;
  }
  const DdmAttrRow &end = DdmAttrTable[DDM_ATTR_COUNT];
  return end.name[0] == '\0' && end.cp == 0 && end.maxSize == 0 && end.internal == 0 &&
         end.settable == 0;
}
static_assert(tableIsWellFormed(), "38 distinct attributes, then the terminating row");
static_assert(DdmAttrTable[35].cp == CP_BASEFILE && DdmAttrTable[35].maxSize == ATTR_BASEFILE_LEN,
              "the fixed size of .DDM_BASEFILE is its largest size");

// The row of a code point; the terminating row when it is not in the table.
const DdmAttrRow &rowOfCp(uint16_t cp) {
  int i = 0;
  while (i < DDM_ATTR_COUNT && DdmAttrTable[i].cp != cp) ++i;
  return DdmAttrTable[i];
}

}  // namespace

uint16_t GetCPFromName(const char *pszName, uint32_t *pInternal, uint32_t *pSettable) {
  int i = 0;
  while (i < DDM_ATTR_COUNT && (pszName == nullptr || std::strcmp(DdmAttrTable[i].name, pszName) != 0))
    ++i;
  const DdmAttrRow &r = DdmAttrTable[i];
  if (pInternal != nullptr) *pInternal = r.internal;
  if (pSettable != nullptr) *pSettable = r.settable;
  return r.cp;
}

const char *GetNameFromCP(uint16_t cp) { return rowOfCp(cp).name; }

uint16_t GetSizeFromCP(uint16_t cp) { return rowOfCp(cp).maxSize; }

// ---- name objects ------------------------------------------------------------------

uint32_t AttrNameObjWrite(void *pObj, uint16_t cp, const char *pszName, uint32_t cbFixed) {
  uint32_t cbName = static_cast<uint32_t>(std::strlen(pszName));
  uint32_t len = cbName + ATTR_NAME_EXTRA;
  if (cbFixed > len) {
    std::memset(QelObjDataW(pObj), 0, cbFixed - DDM_HDR);
    len = cbFixed;
  }
  QelObjSetHdr(pObj, len, cp);
  std::memcpy(QelObjDataW(pObj), pszName, cbName + 1);
  return len;
}

const char *AttrObjName(const void *pObj, uint32_t *pcbName) {
  const char *p = reinterpret_cast<const char *>(QelObjData(pObj));
  const void *nul = std::memchr(p, '\0', QelObjDataLen(pObj));
  if (nul == nullptr) return nullptr;
  if (pcbName != nullptr) *pcbName = static_cast<uint32_t>(static_cast<const char *>(nul) - p);
  return p;
}

// ---- reading attributes ------------------------------------------------------------
//
// One GEA2 entry per code point asked for, in list order, goes to the file
// system, which answers with one FEA2 entry per name: the value is the
// attribute's object, or empty when the file does not have the attribute.
// The objects present are copied into the caller's list in that order.

namespace {

constexpr uint32_t kFeaFirstSize = 2048;   // the answer's first buffer
constexpr uint32_t kGeaPerCp = 10;         // room per GEA2 entry besides its name
constexpr uint32_t kFeaPerObj = 13;        // room per FEA2 entry besides name and value
constexpr uint32_t kUnbounded = UINT32_MAX;

// Where the attributes are read from or written to.
struct EaTarget {
  const char *pszPath;  // by name; for the handle form the name of replies (may be null)
  HFILE hFile;
  bool byHandle;
};

// A block of the operation's pool, freed when the scope ends.
struct PoolBlock {
  AttrPoolScope &pool;
  uint8_t *p = nullptr;
  explicit PoolBlock(AttrPoolScope &s) : pool(s) {}
  ~PoolBlock() {
    if (p != nullptr) (void)FreeMemory(pool.hPool, p, QELRUN_MEM_WORK);
  }
  PoolBlock(const PoolBlock &) = delete;
  PoolBlock &operator=(const PoolBlock &) = delete;
  // Takes cb bytes (a block held before is freed first); false when memory ran out.
  bool take(uint32_t cb) {
    if (p != nullptr) (void)FreeMemory(pool.hPool, p, QELRUN_MEM_WORK);
    p = static_cast<uint8_t *>(GetMemory(&pool.hPool, cb, QELRUN_MEM_WORK));
    return p != nullptr;
  }
};

// An EA value that is a whole DDM object: at least its header long, and
// exactly as long as its own length says.  Anything else is not one of
// ours and is left out of the answer.
bool isObjectValue(const uint8_t *pValue, uint32_t cbValue) {
  return cbValue >= DDM_HDR && QelObjLen(pValue) == cbValue;
}

// Fills the GEA2LIST at pGea (cbGea bytes) with the names of the code points.
// False when an entry does not fit (never, with the size computed below).
bool buildGeaList(const void *pCpList, uint8_t *pGea, uint32_t cbGea) {
  Ea2Builder b;
  if (!Ea2BuildStart(&b, pGea, cbGea)) return false;
  for (uint32_t i = 0; i < QelCpListCount(pCpList); ++i) {
    const char *name = GetNameFromCP(QelCpListAt(pCpList, i));
    if (Gea2Append(&b, name, static_cast<BYTE>(std::strlen(name))) == 0) return false;
  }
  return true;
}

APIRET queryEas(const EaTarget &t, EAOP2 *pEaop) {
  return t.byHandle ? DosQueryFileInfo(t.hFile, FIL_QUERYEASFROMLIST, pEaop, sizeof(EAOP2))
                    : DosQueryPathInfo(t.pszPath, FIL_QUERYEASFROMLIST, pEaop, sizeof(EAOP2));
}

// The bytes the caller's list needs for the objects of the answer.
uint32_t answerSize(const uint8_t *pFea) {
  uint32_t cb = 2;
  for (ULONG off = Ea2First(pFea); off != 0; off = Ea2Next(pFea, off)) {
    if (!Fea2Valid(pFea, off)) break;
    const uint8_t *e = pFea + off;
    if (isObjectValue(Fea2Value(e), Fea2CbValue(e))) cb += Fea2CbValue(e);
  }
  return cb;
}

// Copies the objects of the answer into the caller's object list.
void copyAnswer(const uint8_t *pFea, uint8_t *pObjList) {
  uint16_t count = 0;
  uint8_t *pOut = pObjList + 2;
  for (ULONG off = Ea2First(pFea); off != 0; off = Ea2Next(pFea, off)) {
    if (!Fea2Valid(pFea, off)) break;
    const uint8_t *e = pFea + off;
    const uint8_t *pValue = Fea2Value(e);
    if (!isObjectValue(pValue, Fea2CbValue(e))) continue;   // absent on the file
    std::memcpy(pOut, pValue, Fea2CbValue(e));
    pOut += QelObjLen(pValue);
    ++count;
  }
  QelPut16(pObjList, count);
}

// GetAttributes: reads the listed attributes of the target into pObjList,
// which receives at most cbObjList bytes.  On failure the reply is built
// and pObjList is untouched.
uint16_t getAttributes(const EaTarget &t, const void *pCpList, void *pObjList, uint32_t cbObjList,
                       uint32_t hPool) {
  AttrPoolScope pool(hPool);
  PoolBlock fea(pool), gea(pool);

  uint32_t cbGea = EA2LIST_HDR;
  for (uint32_t i = 0; i < QelCpListCount(pCpList); ++i)
    cbGea += kGeaPerCp + static_cast<uint32_t>(std::strlen(GetNameFromCP(QelCpListAt(pCpList, i))));
  if (!fea.take(kFeaFirstSize) || !gea.take(cbGea)) return LogOutofMemory();
  Ea2ListSetCb(fea.p, kFeaFirstSize);
  if (!buildGeaList(pCpList, gea.p, cbGea)) {
    uint16_t sev = SEV_OK;
    (void)Err_Msg(ERROR_EA_LIST_INCONSISTENT, nullptr, t.byHandle ? nullptr : t.pszPath, &sev);
    return sev;
  }

  EAOP2 eaop{reinterpret_cast<PGEA2LIST>(gea.p), reinterpret_cast<PFEA2LIST>(fea.p), 0};
  APIRET rc = queryEas(t, &eaop);
  if (rc == ERROR_BUFFER_OVERFLOW && Ea2ListCb(fea.p) > kFeaFirstSize) {
    // The answer is larger than the first buffer (a long default record or
    // key definition): the file system said how much it needs, so ask once
    // more with that much room rather than failing the read.
    uint32_t cbNeed = Ea2ListCb(fea.p);
    if (!fea.take(cbNeed)) return LogOutofMemory();
    Ea2ListSetCb(fea.p, cbNeed);
    eaop = EAOP2{reinterpret_cast<PGEA2LIST>(gea.p), reinterpret_cast<PFEA2LIST>(fea.p), 0};
    rc = queryEas(t, &eaop);
  }
  if (rc == NO_ERROR && answerSize(fea.p) > cbObjList) rc = ERROR_BUFFER_OVERFLOW;
  if (rc != NO_ERROR) {
    uint16_t sev = SEV_OK;
    (void)Err_Msg(static_cast<uint16_t>(rc), nullptr, t.byHandle ? nullptr : t.pszPath, &sev);
    return sev;
  }
  copyAnswer(fea.p, static_cast<uint8_t *>(pObjList));
  return SEV_OK;
}

}  // namespace

uint16_t GetAttributeByName(const char *pszPath, const void *pCpList, void *pObjList,
                            uint32_t hPool) {
  return getAttributes(EaTarget{pszPath, 0, false}, pCpList, pObjList, kUnbounded, hPool);
}

uint16_t GetAttributeByNameN(const char *pszPath, const void *pCpList, void *pObjList,
                             uint32_t cbObjList, uint32_t hPool) {
  return getAttributes(EaTarget{pszPath, 0, false}, pCpList, pObjList, cbObjList, hPool);
}

uint16_t GetAttributeByHandle(HFILE hFile, const void *pCpList, void *pObjList, uint32_t hPool) {
  return getAttributes(EaTarget{nullptr, hFile, true}, pCpList, pObjList, kUnbounded, hPool);
}

uint16_t GetAttributeByHandleN(HFILE hFile, const void *pCpList, void *pObjList,
                               uint32_t cbObjList, uint32_t hPool) {
  return getAttributes(EaTarget{nullptr, hFile, true}, pCpList, pObjList, cbObjList, hPool);
}

// ---- writing attributes ------------------------------------------------------------

namespace {

// Builds the FEA2LIST of an object list into a block of the pool: one entry
// per object, in list order, named after the object's code point, flags 0,
// the whole object as the value.  Returns 0 or the out-of-memory severity.
uint16_t buildFeaList(const void *pObjList, PoolBlock *pFea) {
  uint16_t count = QelListCount(pObjList);
  uint32_t cbFea = EA2LIST_HDR;
  const uint8_t *obj = QelListFirst(pObjList);
  for (uint16_t i = 0; i < count; ++i, obj = QelObjNext(obj))
    cbFea += kFeaPerObj + QelObjLen(obj) + static_cast<uint32_t>(std::strlen(GetNameFromCP(QelObjCp(obj))));
  if (!pFea->take(cbFea)) return LogOutofMemory();

  Ea2Builder b;
  (void)Ea2BuildStart(&b, pFea->p, cbFea);
  obj = QelListFirst(pObjList);
  for (uint16_t i = 0; i < count; ++i, obj = QelObjNext(obj)) {
    const char *name = GetNameFromCP(QelObjCp(obj));
    // The value's length is the low 16 bits of the object's length.
    (void)Fea2Append(&b, 0, name, static_cast<BYTE>(std::strlen(name)), obj,
                     static_cast<USHORT>(QelObjLen(obj)));
  }
  return SEV_OK;
}

}  // namespace

uint16_t AttrWriteByPath(const char *pszPath, const void *pObjList, uint32_t hPool, APIRET *pRc) {
  *pRc = NO_ERROR;
  AttrPoolScope pool(hPool);
  PoolBlock fea(pool);
  if (uint16_t sev = buildFeaList(pObjList, &fea); sev != SEV_OK) return sev;
  EAOP2 eaop{nullptr, reinterpret_cast<PFEA2LIST>(fea.p), 0};
  *pRc = DosSetPathInfo(pszPath, FIL_QUERYEASIZE, &eaop, sizeof(EAOP2), DSPI_WRTTHRU);
  return SEV_OK;
}

uint16_t SetAttributeByName(const char *pszPath, const void *pObjList, uint32_t hPool) {
  uint16_t sev = FileSpec_FilChgDt_Verify(pszPath);
  if (sev > SEV_WARNING) return sev;
  APIRET rc = NO_ERROR;
  sev = QelSevMax(sev, AttrWriteByPath(pszPath, pObjList, hPool, &rc));
  if (sev >= SEV_ERROR) return sev;
  if (rc != NO_ERROR) {
    uint16_t sevRpy = SEV_OK;
    (void)Err_Msg(static_cast<uint16_t>(rc), nullptr, pszPath, &sevRpy);
    return QelSevMax(sev, sevRpy);
  }
  return QelSevMax(sev, FileSpec_DateTime_SyncToFS(pszPath));
}

uint16_t SetAttributeByHandle(HFILE hFile, const char *pszFileName, const void *pObjList,
                              uint32_t hPool) {
  AttrPoolScope pool(hPool);
  PoolBlock fea(pool);
  if (uint16_t sev = buildFeaList(pObjList, &fea); sev != SEV_OK) return sev;
  EAOP2 eaop{nullptr, reinterpret_cast<PFEA2LIST>(fea.p), 0};
  APIRET rc = DosSetFileInfo(hFile, FIL_QUERYEASIZE, &eaop, sizeof(EAOP2));
  if (rc == NO_ERROR) return SEV_OK;
  uint16_t sev = SEV_OK;
  (void)Err_Msg(static_cast<uint16_t>(rc), nullptr, pszFileName, &sev);
  return sev;
}

// ---- existence, EA size and dates -------------------------------------------------

static_assert(sizeof(FILESTATUS4) == 28);

// The name is looked up as it is, never as a search pattern: a name holding
// '*' or '?' is a file name like any other.  A directory is no file here.
uint16_t getFileInfo(const char *pszPath, uint32_t *pcbEA, FDATETIME *pLastWrite,
                     FDATETIME *pLastAccess) {
  FILESTATUS4 found{};
  APIRET rc = DosQueryPathInfo(pszPath, FIL_QUERYEASIZE, &found, sizeof found);
  uint16_t sev = SEV_OK;
  if (rc == ERROR_FILE_NOT_FOUND || (rc == NO_ERROR && (found.attrFile & FILE_DIRECTORY) != 0)) {
    (void)BldErrMsg(CP_RPY_120E, SEV_ERROR, nullptr, 0, 0, 0, pszPath, &sev);
    return sev;
  }
  if (rc != NO_ERROR) {
    (void)BldErrMsg(CP_OS_ERROR, SEV_ERROR, nullptr, rc, 0, 0, pszPath, &sev);
    return sev;
  }
  if (pcbEA != nullptr) *pcbEA = 2 * found.cbList;
  if (pLastWrite != nullptr) *pLastWrite = FDATETIME{found.fdateLastWrite, found.ftimeLastWrite};
  if (pLastAccess != nullptr) *pLastAccess = FDATETIME{found.fdateLastAccess, found.ftimeLastAccess};
  return SEV_OK;
}

uint16_t AttrReadSized(const char *pszPath, const void *pCpList, uint32_t *phPool,
                       uint8_t **ppList) {
  *ppList = nullptr;
  uint32_t cbEA = 0;
  uint16_t sev = getFileInfo(pszPath, &cbEA, nullptr, nullptr);
  if (sev >= SEV_ERROR) return sev;
  auto *pList = static_cast<uint8_t *>(GetMemory(phPool, cbEA + 2, QELRUN_MEM_WORK));
  if (pList == nullptr) return LogOutofMemory();
  sev = QelSevMax(sev, GetAttributeByNameN(pszPath, pCpList, pList, cbEA + 2, *phPool));
  if (sev >= SEV_ERROR) {
    (void)FreeMemory(*phPool, pList, QELRUN_MEM_WORK);
    return sev;
  }
  *ppList = pList;
  return sev;
}

// ---- object lists and paths ------------------------------------------------------

int SearchForEA(const uint8_t **ppCursor, uint16_t cp, uint32_t count) {
  const uint8_t *p = *ppCursor;
  for (uint32_t i = 0; i < count; ++i, p = QelObjNext(p)) {
    if (QelObjCp(p) == cp) {
      *ppCursor = p;
      return 1;
    }
  }
  return 0;
}

const char *GetName(const char *pszPath, uint32_t *pcbDir) {
  size_t len = std::strlen(pszPath);
  // From the second-to-last character backwards: a trailing "/" is part of
  // the name.
  for (size_t i = len >= 2 ? len - 1 : 0; i-- > 0;) {
    if (pszPath[i] == '/') {
      if (pcbDir != nullptr) *pcbDir = static_cast<uint32_t>(i + 1);
      return pszPath + i + 1;
    }
  }
  if (pcbDir != nullptr) *pcbDir = 0;
  return pszPath;
}

// ---- the names of a file family --------------------------------------------------
//
// Family names are bare file names completed with the directory of the file
// at hand.  A name from an EA is checked before it is used: one holding "/"
// or being "." or ".." (or empty) would reach a file outside the family's
// directory, or the directory itself, so it is refused with the damaged-
// attributes reply, and nothing of the family is touched.

bool AttrFamilyNameOk(const char *pszName, uint32_t cbName) {
  if (cbName == 0 || std::memchr(pszName, '/', cbName) != nullptr ||
      std::memchr(pszName, '\0', cbName) != nullptr)
    return false;
  if (cbName == 1 && pszName[0] == '.') return false;
  if (cbName == 2 && pszName[0] == '.' && pszName[1] == '.') return false;
  return true;
}

namespace {

// The entry at p if it lies whole inside the ".DDM_ALTINDLS" object, else null.
const uint8_t *altEntry(const uint8_t *pAlt, const uint8_t *p) {
  const uint8_t *pEnd = pAlt + QelObjLen(pAlt);
  if (p + DDM_HDR > pEnd) return nullptr;
  uint32_t len = QelObjLen(p);
  if (len < DDM_HDR || len > static_cast<uint32_t>(pEnd - p)) return nullptr;
  return p;
}

// 0 when the name object holds a bare name, else the refusal (reply built).
uint16_t checkNameObj(const char *pszPath, const void *pNameObj) {
  uint32_t cbName = 0;
  const char *pszName = AttrObjName(pNameObj, &cbName);
  uint32_t diag = pszName == nullptr                  ? ATTR_DIAG_NAME_NO_NUL
                  : !AttrFamilyNameOk(pszName, cbName) ? ATTR_DIAG_NAME_NOT_BARE
                                                       : UINT32_MAX;
  if (diag == UINT32_MAX) return SEV_OK;
  uint16_t sev = SEV_OK;
  (void)BldErrMsg(CP_RPY_125A, SEV_ERROR, nullptr, diag, 0, 0, pszPath, &sev);
  return sev;
}

}  // namespace

const uint8_t *AttrAltIndexFirst(const uint8_t *pAltIndLs) {
  return altEntry(pAltIndLs, QelObjData(pAltIndLs));
}

const uint8_t *AttrAltIndexNext(const uint8_t *pAltIndLs, const uint8_t *pName) {
  return altEntry(pAltIndLs, QelObjNext(pName));
}

uint16_t AttrFamilyPath(const char *pszPath, const void *pNameObj, uint32_t *phPool,
                        char **ppszMember) {
  *ppszMember = nullptr;
  if (uint16_t sev = checkNameObj(pszPath, pNameObj); sev != SEV_OK) return sev;
  uint32_t cbName = 0, cbDir = 0;
  const char *pszName = AttrObjName(pNameObj, &cbName);
  (void)GetName(pszPath, &cbDir);
  auto *p = static_cast<char *>(GetMemory(phPool, cbDir + cbName + 1, QELRUN_MEM_WORK));
  if (p == nullptr) return LogOutofMemory();
  std::memcpy(p, pszPath, cbDir);
  std::memcpy(p + cbDir, pszName, cbName + 1);
  *ppszMember = p;
  return SEV_OK;
}

uint16_t AttrFamilyNamesCheck(const char *pszPath, const void *pObjList) {
  const uint8_t *p = QelListFirst(pObjList);
  for (uint16_t i = QelListCount(pObjList); i > 0; --i, p = QelObjNext(p)) {
    uint16_t cp = QelObjCp(p);
    uint16_t sev = SEV_OK;
    if (cp == CP_PRMINDEX || cp == CP_BASEFILE || cp == CP_BASFILNM) {
      sev = checkNameObj(pszPath, p);
    } else if (cp == CP_ALTINDLS) {
      for (const uint8_t *pName = AttrAltIndexFirst(p); sev == SEV_OK && pName != nullptr;
           pName = AttrAltIndexNext(p, pName))
        sev = checkNameObj(pszPath, pName);
    }
    if (sev != SEV_OK) return sev;
  }
  return SEV_OK;
}
