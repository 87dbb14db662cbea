/*
 * qeldos - querying and setting a record file's DDM attributes in the
 * extended-attribute exchange format: by path (w_DDMQueryPathInfo 8,
 * w_DDMSetPathInfo 33) or through an open's handle (w_DDMQueryFileInfo 7,
 * w_DDMSetFileInfo 20).
 *
 * The caller names attributes by their EA names (".DDM_TITLE"); the values
 * are the DDM objects the EAs hold.  A query refuses the library's internal
 * attributes, a set accepts only the settable ones (".DDM_DELCP" not on a
 * sequential file of fixed-length records, whose slot form depends on it).
 * A refused name is answered with reply 0x1252 and, for a query, an empty
 * entry; the other names are still served.
 *
 * The answer of a query is one FEA2LIST: the attributes read, in the order
 * asked, then the empty entries of the refused names, all linked.
 */
#include <cstring>

#include "attributes/attr_int.h"
#include "attributes/attributes.h"
#include "entry/entry.h"
#include "entry/workers.h"
#include "files/files.h"
#include "platform/os2.h"
#include "platform/os2ea.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"
#include "trace/trace.h"

namespace {

constexpr char kComponent[] = "QELDOS";
constexpr uint8_t kTraceType = 0x20;
constexpr uint32_t kInfoLevel = LDM_INFO_LEVEL;
constexpr uint32_t kRefusedArea = 4096;   // the empty entries of refused names
constexpr uint32_t kResultFirst = 2048;   // the first buffer of the file system's answer

// The four fields of a parameter block, whichever command it belongs to.
struct InfoParms {
  const char *pszPath;   // by path
  OFI *pOfi;             // by handle
  uint32_t level;
  EAOP2 *pBuf;
  uint32_t cbBuf;
  bool cbMissing;        // SetFileInfo's size variable is not there
};

// Trace labels of a command's four fields.
struct InfoLabels {
  const char *first, *firstNull, *level, *buf, *size;
};

void traceFields(const InfoLabels &l, const InfoParms &p, bool byPath) {
  if (!QelTraceOn(TRC_PARMS)) return;
  if (byPath) {
    if (p.pszPath != nullptr)
      (void)HUVTrace(kComponent, 1, kTraceType, nullptr, l.first,
                     static_cast<uint32_t>(std::strlen(p.pszPath)), p.pszPath);
    else
      (void)HUVTrace(kComponent, 1, kTraceType, nullptr, l.firstNull, 0, nullptr);
  } else {
    uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p.pOfi));
    (void)HUVTrace(kComponent, 1, kTraceType, nullptr, l.first, sizeof a, &a);
  }
  (void)HUVTrace(kComponent, 2, kTraceType, nullptr, l.level, sizeof p.level, &p.level);
  uint32_t b = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p.pBuf));
  (void)HUVTrace(kComponent, 3, kTraceType, nullptr, l.buf, sizeof b, &b);
  (void)HUVTrace(kComponent, 4, kTraceType, nullptr, l.size, sizeof p.cbBuf, &p.cbBuf);
}

// The descriptor a handle's query or set goes to: the data file's for a
// primary index (the keyed file's handle), else the open's own.
HFILE infoHandle(const OFI *pOfi) {
  if ((pOfi->pAFE->flags & AFE_HAS_BASEFILE) != 0) return pOfi->pBaseLink->hFile;
  return pOfi->hFile;
}

// Reports an operating-system failure of the file system's answer.
uint16_t osFailure(const InfoParms &p, bool byPath, APIRET rc) {
  uint16_t res = SEV_OK;
  (void)BldErrMsg(CP_OS_ERROR, SEV_ERROR, byPath ? nullptr : p.pOfi, rc, 0, 0,
                  byPath ? p.pszPath : nullptr, &res);
  return res;
}

uint16_t tooSmall(const InfoParms &p, bool byPath) {
  uint16_t res = SEV_OK;
  (void)BldErrMsg(CP_RPY_F211, SEV_SEVERE, byPath ? nullptr : p.pOfi, 4, 0, 0,
                  byPath ? p.pszPath : nullptr, &res);
  return res;
}

uint16_t refusedName(uint16_t cp) {
  uint16_t res = SEV_OK;
  (void)BldErrMsg(CP_RPY_1252, SEV_ERROR, nullptr, cp, 0, 0, nullptr, &res);
  return res;
}

// A pool for one command, released with everything in it.
struct CmdPool {
  uint32_t h = QELRUN_NEW_POOL;
  CmdPool() = default;
  ~CmdPool() {
    if (h != QELRUN_NEW_POOL) (void)FreeMemory(h, nullptr, QELRUN_MEM_WORK);
  }
  CmdPool(const CmdPool &) = delete;
  CmdPool &operator=(const CmdPool &) = delete;
  uint8_t *take(uint32_t cb) { return static_cast<uint8_t *>(GetMemory(&h, cb, QELRUN_MEM_WORK)); }
};

// ---- the common checks -----------------------------------------------------------------

uint16_t CheckInfoParms(const InfoParms *p, int byPath) {
  uint16_t sev = SEV_OK;
  // Each failure is logged; the checks end early only when a reply could not be.
  auto fail = [&](uint16_t cp, uint16_t svr, uint32_t var) {
    uint16_t res = SEV_OK;
    uint16_t rc = BldErrMsg(cp, svr, nullptr, var, 0, 0, nullptr, &res);
    sev = QelSevMax(sev, res);
    return rc == 0;
  };
  if (byPath) {
    if (p->pszPath == nullptr && !fail(CP_RPY_F212, SEV_SEVERE, 7)) return sev;
  } else {
    // A handle that is no open of this process is refused before anything
    // reads through it, as one whose first field is 0, 1 or 2.
    bool bad = !FilesOfiOfProcess(p->pOfi) ||
               reinterpret_cast<uintptr_t>(p->pOfi->links.prev) <= 2;
    if (bad && !fail(CP_RPY_F212, SEV_SEVERE, 8)) return sev;
  }
  if (p->level != kInfoLevel && !fail(CP_RPY_1252, SEV_ERROR, 0)) return sev;
  if (p->cbMissing) {
    if (!fail(CP_RPY_F212, SEV_SEVERE, 4)) return sev;
  } else if (p->cbBuf != sizeof(EAOP2) && !fail(CP_RPY_F211, SEV_SEVERE, 5)) {
    return sev;
  }
  if (p->pBuf == nullptr) {
    (void)fail(CP_RPY_F212, SEV_SEVERE, 3);
    return sev;
  }
  if (p->pBuf->fpFEA2List == nullptr) {
    if (!fail(CP_RPY_F212, SEV_SEVERE, 5)) return sev;
  } else if (Ea2ListCb(p->pBuf->fpFEA2List) < EA2LIST_HDR) {
    (void)fail(CP_RPY_F211, SEV_SEVERE, 5);
  }
  return sev;
}

}  // namespace

int IsFixedSequentialFile(const char *pszPath, HFILE hFile, int byPath, uint32_t hPool) {
  static constexpr uint8_t kCps[] = {2, 0, CP_FILCLS & 0xFF, CP_FILCLS >> 8, CP_RECLENCL & 0xFF,
                                     CP_RECLENCL >> 8};
  uint8_t list[2 + 2 * ATTR_CP_LEN] = {};
  uint16_t sev = byPath ? GetAttributeByNameN(pszPath, kCps, list, sizeof list, hPool)
                        : GetAttributeByHandleN(hFile, kCps, list, sizeof list, hPool);
  if (sev >= SEV_ERROR) return 0;
  const uint8_t *pCls = QelListFind(list, CP_FILCLS);
  const uint8_t *pLenCl = QelListFind(list, CP_RECLENCL);
  bool seq = pCls == nullptr || (QelObjDataLen(pCls) >= 2 && QelObjRead16(pCls) == CP_FILCLS_SEQUENTIAL);
  bool fixed = pLenCl == nullptr ||
               (QelObjDataLen(pLenCl) >= 2 && QelObjRead16(pLenCl) == CP_RECLENCL_FIXED);
  return seq && fixed ? 1 : 0;
}

// ---- setting ----------------------------------------------------------------------------

namespace {

// An entry's value may be written: the attribute's own whole object within
// its largest size, or nothing (which removes the attribute).
bool valueFits(uint16_t cp, const uint8_t *pValue, uint32_t cbValue) {
  if (cbValue == 0) return true;
  return cbValue >= DDM_HDR && QelObjLen(pValue) == cbValue && QelObjCp(pValue) == cp &&
         cbValue <= GetSizeFromCP(cp);
}

uint16_t setInfo(const InfoParms &p, bool byPath) {
  if (byPath && p.pszPath != nullptr && VerifyTORVFileByName(p.pszPath) == 0) return SEV_ERROR;
  uint16_t sev = CheckInfoParms(&p, byPath ? 1 : 0);
  if (sev != SEV_OK) return sev;

  CmdPool pool;
  const uint8_t *pIn = reinterpret_cast<const uint8_t *>(p.pBuf->fpFEA2List);
  uint32_t cbIn = Ea2ListCb(pIn);
  uint8_t *pOut = pool.take(cbIn + 8);
  if (pOut == nullptr) return LogOutofMemory();
  Ea2Builder b;
  (void)Ea2BuildStart(&b, pOut, cbIn + 8);

  HFILE hFile = byPath ? 0 : p.pOfi->pBaseLink->hFile;
  int fixedSeq = IsFixedSequentialFile(p.pszPath, hFile, byPath ? 1 : 0, pool.h);
  for (ULONG off = Ea2First(pIn); off != 0; off = Ea2Next(pIn, off)) {
    if (!Fea2Valid(pIn, off)) {
      uint16_t res = SEV_OK;
      (void)Err_Msg(ERROR_EA_LIST_INCONSISTENT, byPath ? nullptr : p.pOfi, p.pszPath, &res);
      return QelSevMax(sev, res);
    }
    const uint8_t *e = pIn + off;
    uint32_t settable = 0;
    uint16_t cp = GetCPFromName(Fea2Name(e), nullptr, &settable);
    bool pass = settable == 1 && !(cp == CP_DELCP && fixedSeq == 1) &&
                valueFits(cp, Fea2Value(e), Fea2CbValue(e));
    if (pass)
      (void)Fea2Append(&b, Fea2Flags(e), Fea2Name(e), Fea2CbName(e), Fea2Value(e), Fea2CbValue(e));
    else
      sev = QelSevMax(sev, refusedName(cp));
  }

  EAOP2 eaop{nullptr, reinterpret_cast<PFEA2LIST>(pOut), 0};
  if (byPath) {
    uint16_t sevChk = FileSpec_FilChgDt_Verify(p.pszPath);
    sev = QelSevMax(sev, sevChk);
    if (sevChk > SEV_WARNING) return sev;
    APIRET rc = DosSetPathInfo(p.pszPath, FIL_QUERYEASIZE, &eaop, sizeof eaop, 0);
    if (rc != NO_ERROR) return QelSevMax(sev, osFailure(p, true, rc));
    return QelSevMax(sev, FileSpec_DateTime_SyncToFS(p.pszPath));
  }
  APIRET rc = DosSetFileInfo(hFile, FIL_QUERYEASIZE, &eaop, sizeof eaop);
  if (rc != NO_ERROR) sev = QelSevMax(sev, osFailure(p, false, rc));
  return sev;
}

// ---- querying ------------------------------------------------------------------------------

uint16_t queryInfo(const InfoParms &p, bool byPath) {
  if (byPath && p.pszPath != nullptr && VerifyTORVFileByName(p.pszPath) == 0) return SEV_ERROR;
  uint16_t sev = CheckInfoParms(&p, byPath ? 1 : 0);
  if (sev != SEV_OK) return sev;
  HFILE hFile = byPath ? 0 : infoHandle(p.pOfi);

  FILESTATUS4 fs{};
  APIRET rc = byPath ? DosQueryPathInfo(p.pszPath, FIL_QUERYEASIZE, &fs, sizeof fs)
                     : DosQueryFileInfo(hFile, FIL_QUERYEASIZE, &fs, sizeof fs);
  if (rc != NO_ERROR) return osFailure(p, byPath, rc);

  CmdPool pool;
  // A query without a name list asks for nothing.
  static constexpr uint8_t kEmptyGea[EA2LIST_HDR] = {EA2LIST_HDR, 0, 0, 0};
  const uint8_t *pGeaIn = p.pBuf->fpGEA2List != nullptr
                              ? reinterpret_cast<const uint8_t *>(p.pBuf->fpGEA2List)
                              : kEmptyGea;
  uint32_t cbGea = Ea2ListCb(pGeaIn);
  uint8_t *pGea = pool.take(cbGea + 8);
  uint8_t *pRefused = pool.take(kRefusedArea);
  if (pGea == nullptr || pRefused == nullptr) return LogOutofMemory();
  Ea2Builder gb, rb;
  (void)Ea2BuildStart(&gb, pGea, cbGea + 8);
  (void)Ea2BuildStart(&rb, pRefused, kRefusedArea);

  for (ULONG off = Ea2First(pGeaIn); off != 0; off = Ea2Next(pGeaIn, off)) {
    if (!Gea2Valid(pGeaIn, off)) {
      uint16_t res = SEV_OK;
      (void)Err_Msg(ERROR_EA_LIST_INCONSISTENT, byPath ? nullptr : p.pOfi, p.pszPath, &res);
      return QelSevMax(sev, res);
    }
    const uint8_t *e = pGeaIn + off;
    uint32_t internal = 1;
    uint16_t cp = GetCPFromName(Gea2Name(e), &internal, nullptr);
    if (cp != 0 && internal == 0) {
      (void)Gea2Append(&gb, Gea2Name(e), Gea2CbName(e));
      continue;
    }
    if (Fea2Append(&rb, 0, Gea2Name(e), Gea2CbName(e), nullptr, 0) == 0)
      return QelSevMax(sev, tooSmall(p, byPath));   // more refused names than the area holds
    sev = QelSevMax(sev, refusedName(cp));
  }

  // The file system's answer for the names that passed.
  uint8_t *pResult = pool.take(kResultFirst);
  if (pResult == nullptr) return LogOutofMemory();
  Ea2ListSetCb(pResult, EA2LIST_HDR);
  if (gb.offLast != 0) {
    Ea2ListSetCb(pResult, kResultFirst);
    EAOP2 eaop{reinterpret_cast<PGEA2LIST>(pGea), reinterpret_cast<PFEA2LIST>(pResult), 0};
    auto ask = [&] {
      return byPath ? DosQueryPathInfo(p.pszPath, FIL_QUERYEASFROMLIST, &eaop, sizeof eaop)
                    : DosQueryFileInfo(hFile, FIL_QUERYEASFROMLIST, &eaop, sizeof eaop);
    };
    rc = ask();
    if (rc == ERROR_BUFFER_OVERFLOW && Ea2ListCb(pResult) > kResultFirst) {
      // Long attributes (a default record): ask again with the room needed.
      uint32_t cbNeed = Ea2ListCb(pResult);
      pResult = pool.take(cbNeed);
      if (pResult == nullptr) return LogOutofMemory();
      Ea2ListSetCb(pResult, cbNeed);
      eaop.fpFEA2List = reinterpret_cast<PFEA2LIST>(pResult);
      rc = ask();
    }
    if (rc != NO_ERROR) return QelSevMax(sev, osFailure(p, byPath, rc));
  }

  // The answer: the entries read, then the refused names' empty entries.
  uint32_t cbAnswer = Ea2ListCb(pResult) + rb.cbUsed + 8;
  uint8_t *pAnswer = pool.take(cbAnswer);
  if (pAnswer == nullptr) return LogOutofMemory();
  Ea2Builder ab;
  (void)Ea2BuildStart(&ab, pAnswer, cbAnswer);
  for (const uint8_t *pList : {static_cast<const uint8_t *>(pResult),
                               static_cast<const uint8_t *>(pRefused)}) {
    for (ULONG off = Ea2First(pList); off != 0; off = Ea2Next(pList, off)) {
      if (!Fea2Valid(pList, off)) break;
      const uint8_t *e = pList + off;
      (void)Fea2Append(&ab, Fea2Flags(e), Fea2Name(e), Fea2CbName(e), Fea2Value(e), Fea2CbValue(e));
    }
  }
  uint8_t *pCaller = reinterpret_cast<uint8_t *>(p.pBuf->fpFEA2List);
  if (Ea2ListCb(pCaller) < ab.cbUsed) {
    sev = QelSevMax(sev, tooSmall(p, byPath));
    Ea2ListSetCb(pCaller, ab.cbUsed);
    p.pBuf->oError = 0;
  } else {
    std::memcpy(pCaller, pAnswer, ab.cbUsed);
  }

  if (byPath) {
    uint16_t sevChk = FileSpec_FilChgDt_Verify(p.pszPath);
    sev = QelSevMax(sev, sevChk);
    if (sevChk == SEV_WARNING) sev = QelSevMax(sev, FileSpec_DateTime_SyncToFS(p.pszPath));
  }
  return sev;
}

constexpr InfoLabels kQueryPathLabels{"w_DDMQueryPathInfo:PathName",
                                      "w_DDMQueryPathInfo:PathName is NULL",
                                      "w_DDMQueryPathInfo:PathInfoLevel",
                                      "w_DDMQueryPathInfo:PathInfoBuf",
                                      "w_DDMQueryPathInfo:PathInfoBufSize"};
constexpr InfoLabels kSetPathLabels{"w_DDMSetPathInfo:PathName", "w_DDMSetPathInfo:PathName is NULL",
                                    "w_DDMSetPathInfo:PathInfoLevel", "w_DDMSetPathInfo:PathInfoBuf",
                                    "w_DDMSetPathInfo:PathInfoBufSize"};
constexpr InfoLabels kQueryFileLabels{"w_DDMQueryFileInfo:FileHandle", nullptr,
                                      "w_DDMQueryFileInfo:FileInfoLevel",
                                      "w_DDMQueryFileInfo:&FileInfoBuf",
                                      "w_DDMQueryFileInfo:FileInfoBufSize"};
constexpr InfoLabels kSetFileLabels{"w_DDMSetFileInfo:FileHandle", nullptr,
                                    "w_DDMSetFileInfo:FileInfoLevel",
                                    "w_DDMSetFileInfo:&FileInfoBuf",
                                    "w_DDMSetFileInfo:&FileInfoBufSize"};

uint16_t missingBlock() {
  uint16_t res = SEV_OK;
  (void)BldErrMsg(CP_RPY_F212, SEV_SEVERE, nullptr, 1, 0, 0, nullptr, &res);
  return res;
}

}  // namespace

// ---- the workers --------------------------------------------------------------------------------

uint32_t w_DDMQueryPathInfo(void *pParms) {
  auto *b = static_cast<QueryPathInfoParms *>(pParms);
  if (b == nullptr) return missingBlock();
  InfoParms p{b->PathName, nullptr, b->PathInfoLevel, b->PathInfoBuf, b->PathInfoBufSize, false};
  traceFields(kQueryPathLabels, p, true);
  return queryInfo(p, true);
}

uint32_t w_DDMSetPathInfo(void *pParms) {
  auto *b = static_cast<SetPathInfoParms *>(pParms);
  if (b == nullptr) return missingBlock();
  InfoParms p{b->PathName, nullptr, b->PathInfoLevel, b->PathInfoBuf, b->PathInfoBufSize, false};
  traceFields(kSetPathLabels, p, true);
  return setInfo(p, true);
}

uint32_t w_DDMQueryFileInfo(void *pParms) {
  auto *b = static_cast<QueryFileInfoParms *>(pParms);
  if (b == nullptr) return missingBlock();
  InfoParms p{nullptr, b->FileHandle, b->FileInfoLevel, b->pFileInfoBuf, b->FileInfoBufSize, false};
  traceFields(kQueryFileLabels, p, false);
  return queryInfo(p, false);
}

uint32_t w_DDMSetFileInfo(void *pParms) {
  auto *b = static_cast<SetFileInfoParms *>(pParms);
  if (b == nullptr) return missingBlock();
  InfoParms p{nullptr, b->FileHandle, b->FileInfoLevel, b->pFileInfoBuf,
              b->pFileInfoBufSize != nullptr ? *b->pFileInfoBufSize : 0, b->pFileInfoBufSize == nullptr};
  traceFields(kSetFileLabels, p, false);
  return setInfo(p, false);
}

uint16_t InfoQueryByHandle(OFI *pOfi, EAOP2 *pEABuf) {
  QueryFileInfoParms q{pOfi, kInfoLevel, pEABuf, sizeof(EAOP2)};
  return static_cast<uint16_t>(w_DDMQueryFileInfo(&q));
}
