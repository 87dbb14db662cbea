// qelcrt - creating record files: sequential, direct and keyed files of fixed
// or variable record length, optionally pre-sized and filled with default
// records, a keyed file with its primary index file.
//
// A new file is born complete: its slots, every DDM attribute in its
// extended attributes, and for a keyed file an index file (header block,
// attributes, entries for the default records) named in ".DDM_PRMINDEX".
// Every parameter is checked before anything is touched, so that one call
// reports every fault; a failure after the file was created deletes what
// this call created (the record file and the index file), so nothing is left
// half made.  An existing file is never touched: the fail option refuses,
// the keep option answers a warning.
//
// New files are opened deny-read-write until they are complete.  Everything
// runs inside the API mutex; the memory of a command comes from one pool,
// released before it returns.
#include <cstring>

#include "attributes/attributes.h"
#include "entry/entry.h"
#include "entry/workers.h"
#include "files/files.h"
#include "files/recio.h"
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

constexpr uint32_t kMaxRecLen = 64000;
constexpr uint32_t kCreateFlagsMask = 0x3FF;
// The attribute list of a new file: this much room, plus the default-record
// pattern when records are made from it.
constexpr uint32_t kAttrBufLen = 2758;
// The default-record pattern object: 7 to 4102 bytes.
constexpr uint32_t kDftRecMin = 7, kDftRecMax = 4102;
// Largest buffer of default-record slots written at once.
constexpr uint32_t kDftWriteMax = 64360;
// The byte of records filled by DftRecOpt 0x145F.
constexpr uint8_t kFillByte = 0x21;
// Caller's attributes: largest objects.
constexpr uint32_t kTitleMax = 261, kClassNameMax = 22;
// Modes of BuildCreateAttributes.
enum : int { MODE_RECORD = 1, MODE_KEYED = 2, MODE_PRIMARY_INDEX = 4, MODE_ALT_INDEX = 8 };
// Reply variables (diagnostics and parameter code points).
constexpr uint32_t kDiagFileName = 7, kDiagKeyDef = 2, kDiagDftRecBuf = 10;
constexpr uint32_t kDiagEABuf = 5, kDiagKeyDefLen = 3, kDiagDftRecLen = 7;
constexpr uint32_t kVarDupFilOpt = 0x1137, kVarDftRecOpt = 0x1111;
constexpr uint32_t kSynDftRec = 27;      // 0x124C: default records need duplicate keys
constexpr uint32_t kKeyDefField = 1, kKeyDefType = 9, kKeyDefLength = 3;   // 0x123D reasons
constexpr uint32_t kMaxKeyLen = 255;
// Index file names: up to eight prefix letters, the at sign first, then A to Z.
constexpr uint32_t kMaxPrefixes = 8;
constexpr char kFirstPrefix = '@';
constexpr uint8_t kBoolFalse = 0xF0;
// The network's "bad response" code: a name a remote file system refuses.
constexpr APIRET kErrBadNetResp = 58;

bool isKeyed(const CreateRecFileParms *p) { return p->FileClass == CP_FILCLS_KEYED; }
bool makesDefaults(const CreateRecFileParms *p) { return p->DftRecOpt != LDM_DFTRECOPT_NONE; }
bool activeDefaults(const CreateRecFileParms *p) {
  return p->DftRecOpt == CP_DFTRECOPT_FILL || p->DftRecOpt == CP_DFTRECOPT_BUF;
}
bool bareSlots(const CreateRecFileParms *p) {
  return p->FileClass == CP_FILCLS_SEQUENTIAL && p->RecLenCls == CP_RECLENCL_FIXED &&
         (p->CreateFlags & LDM_CRT_DELCP) == 0;
}
// File-system attribute bits of the new files.
ULONG fsAttributes(uint32_t createFlags) {
  ULONG a = FILE_NORMAL;
  if ((createFlags & LDM_CRT_FILSYS) != 0) a |= FILE_SYSTEM;
  if ((createFlags & LDM_CRT_FILHDD) != 0) a |= FILE_HIDDEN;
  return a;
}
constexpr ULONG kCreateOpenFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS;
constexpr ULONG kCreateOpenMode =
    OPEN_FLAGS_WRITE_THROUGH | OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_WRITEONLY;

// A reply of the validation; its severity merged into *pSev.  The result is
// BldErrMsg's: nonzero ends the validation at once.
uint16_t reject(uint16_t cp, uint16_t sev, uint32_t variable, const char *pszName, uint16_t *pSev,
                uint32_t reccnt = 0, uint32_t recnbr = 0) {
  uint16_t res = 0;
  uint16_t rc = BldErrMsg(cp, sev, nullptr, variable, reccnt, recnbr, pszName, &res);
  *pSev = QelSevMax(*pSev, res);
  return rc;
}

// A reply built after something was touched; its severity.
uint16_t fail(uint16_t cp, uint16_t sev, uint32_t variable, const char *pszName) {
  uint16_t res = 0;
  uint16_t rc = BldErrMsg(cp, sev, nullptr, variable, 0, 0, pszName, &res);
  return QelSevMax(rc, res);
}
uint16_t osFail(APIRET rc, const char *pszName) {
  uint16_t res = 0;
  uint16_t r = Err_Msg(static_cast<uint16_t>(rc), nullptr, pszName, &res);
  return QelSevMax(r, res);
}

// The answer for a file that exists already (record or index file): 0x1207
// for the fail option, the 0x123A warning for the keep option.
uint16_t existingFile(uint16_t dupFilOpt, const char *pszName) {
  if (dupFilOpt == CP_DUPFILOPT_KEEP) return fail(CP_RPY_123A, SEV_WARNING, 0, pszName);
  if (dupFilOpt == CP_DUPFILOPT_145C) return fail(CP_RPY_1251, SEV_ERROR, CP_DUPFILOPT_145C, pszName);
  return fail(CP_RPY_1207, SEV_ERROR, 0, pszName);
}

void traceParms(const CreateRecFileParms *p) {
  if (!QelTraceOn(TRC_PARMS)) return;
  uint32_t no = 1;
  auto item = [&](const char *label, const void *pData, uint32_t cb) {
    (void)HUVTrace(kComponent, no++, kTraceType, nullptr, label, cb, pData);
  };
  if (p->FileName == nullptr)
    item("w_DDMCreateRecFile:FileName is NULL", nullptr, 0);
  else
    item("w_DDMCreateRecFile:FileName", p->FileName, static_cast<uint32_t>(strlen(p->FileName) + 1));
  item("w_DDMCreateRecFile:CreateFlags", &p->CreateFlags, sizeof p->CreateFlags);
  item("w_DDMCreateRecFile:RecLen", &p->RecLen, sizeof p->RecLen);
  item("w_DDMCreateRecFile:RecLenCls", &p->RecLenCls, sizeof p->RecLenCls);
  item("w_DDMCreateRecFile:&KeyDefBuf", &p->pKeyDefBuf, sizeof p->pKeyDefBuf);
  item("w_DDMCreateRecFile:InitFileSiz", &p->InitFileSiz, sizeof p->InitFileSiz);
  item("w_DDMCreateRecFile:MaxFileSiz", &p->MaxFileSiz, sizeof p->MaxFileSiz);
  item("w_DDMCreateRecFile:DupFilOpt", &p->DupFilOpt, sizeof p->DupFilOpt);
  item("w_DDMCreateRecFile:DftRecOpt", &p->DftRecOpt, sizeof p->DftRecOpt);
  item("w_DDMCreateRecFile:RecCnt", &p->RecCnt, sizeof p->RecCnt);
  item("w_DDMCreateRecFile:&EA2Buf", &p->pEA2Buf, sizeof p->pEA2Buf);
  item("w_DDMCreateRecFile:FileClass", &p->FileClass, sizeof p->FileClass);
  item("w_DDMCreateRecFile:&DftRecBuf", &p->pDftRecBuf, sizeof p->pDftRecBuf);
}

}  // namespace

// ---- validation ------------------------------------------------------------------------

uint16_t CheckKeyDefinition(const char *pszName, const uint8_t *pKeyDef, uint32_t recLen,
                            uint32_t *pKeyLen, uint16_t *pSev) {
  *pKeyLen = 0;
  uint32_t len = QelObjLen(pKeyDef);
  if (len < DDM_HDR + kKeyFieldSize)
    return reject(CP_RPY_F211, SEV_SEVERE, kDiagKeyDefLen, pszName, pSev);
  if (QelObjCp(pKeyDef) != CP_KEYDEF)
    return reject(CP_RPY_1251, SEV_ERROR, QelObjCp(pKeyDef), pszName, pSev);
  if ((len - DDM_HDR) % kKeyFieldSize != 0)
    return reject(CP_RPY_1252, SEV_ERROR, CP_KEYDEF, pszName, pSev);
  uint64_t keyLen = 0;
  for (const uint8_t *e = QelObjData(pKeyDef); e < pKeyDef + len; e += kKeyFieldSize) {
    uint16_t order = QelGet16(e + KEYFLD_ORDER);
    if (QelGet32(e) != kKeyFieldSize || QelGet16(e + 4) != CP_KEYFLD ||
        (order != CP_KEY_ASCENDING && order != CP_KEY_DESCENDING))
      return reject(CP_RPY_1252, SEV_ERROR, CP_KEYDEF, pszName, pSev);
    if (QelGet16(e + KEYFLD_TYPE) != CP_KEY_FIELDTYPE)
      return reject(CP_RPY_123D, SEV_ERROR, kKeyDefType, pszName, pSev);
    uint32_t fieldLen = QelGet16(e + KEYFLD_LEN);
    keyLen += fieldLen;
    // 64-bit: an offset near 2^32 must not wrap round into the record.
    if (fieldLen == 0 || uint64_t{QelGet32(e + KEYFLD_OFF)} + fieldLen > recLen)
      return reject(CP_RPY_123D, SEV_ERROR, kKeyDefField, pszName, pSev);
  }
  if (keyLen > recLen || keyLen > kMaxKeyLen)
    return reject(CP_RPY_123D, SEV_ERROR, kKeyDefLength, pszName, pSev);
  *pKeyLen = static_cast<uint32_t>(keyLen);
  return SEV_OK;
}

uint16_t CheckDupFilOpt(const char *pszName, uint16_t dupFilOpt, uint16_t *pSev) {
  if (dupFilOpt == CP_DUPFILOPT_FAIL || dupFilOpt == CP_DUPFILOPT_KEEP) return SEV_OK;
  if (dupFilOpt == CP_DUPFILOPT_145C)
    return reject(CP_RPY_1251, SEV_ERROR, CP_DUPFILOPT_145C, pszName, pSev);
  return reject(CP_RPY_1252, SEV_ERROR, kVarDupFilOpt, pszName, pSev);
}

uint16_t CheckCreateEABuffer(const EAOP2 *pEA, const char *pszName, uint16_t *pSev) {
  const FEA2LIST *pList = pEA->fpFEA2List;
  if (pList == nullptr || Ea2ListCb(pList) < EA2LIST_HDR)
    return reject(CP_RPY_F211, SEV_SEVERE, kDiagEABuf, nullptr, pSev);
  for (ULONG off = Ea2First(pList); off != 0; off = Ea2Next(pList, off)) {
    const uint8_t *e = reinterpret_cast<const uint8_t *>(pList) + off;
    // Each value is one DDM object lying wholly inside its entry.
    if (Fea2Valid(pList, off) == 0 || Fea2CbValue(e) < DDM_HDR ||
        QelObjLen(Fea2Value(e)) < DDM_HDR || QelObjLen(Fea2Value(e)) > Fea2CbValue(e))
      return reject(CP_RPY_F211, SEV_SEVERE, kDiagEABuf, nullptr, pSev);
    const uint8_t *pObj = Fea2Value(e);
    uint16_t cp = QelObjCp(pObj);
    uint32_t len = QelObjLen(pObj);
    uint16_t rc = SEV_OK;
    if (cp == CP_TITLE) {
      if (len > kTitleMax) rc = reject(CP_RPY_1252, SEV_ERROR, CP_TITLE, pszName, pSev);
    } else if (cp == CP_DTACLSNM || cp == CP_MGMCLSNM || cp == CP_STGCLSNM) {
      if (len > kClassNameMax) return reject(CP_RPY_1252, SEV_ERROR, cp, pszName, pSev);
    } else {
      return reject(CP_RPY_1251, SEV_ERROR, cp, pszName, pSev);
    }
    if (rc != SEV_OK) return rc;
  }
  return SEV_OK;
}

uint16_t ValidateCreateParms(const CreateRecFileParms *p, uint32_t *pKeyLen) {
  const char *name = p->FileName;
  uint16_t sev = SEV_OK, rc;
  *pKeyLen = 0;
#define QEL_CHECK(expr)            \
  do {                             \
    if ((rc = (expr)) != 0) return rc; \
  } while (0)
  if (name == nullptr) QEL_CHECK(reject(CP_RPY_F212, SEV_SEVERE, kDiagFileName, nullptr, &sev));
  if ((p->CreateFlags & ~kCreateFlagsMask) != 0 ||
      ((p->CreateFlags & LDM_CRT_DUPKEYS) != 0 && !isKeyed(p)))
    QEL_CHECK(reject(CP_RPY_F205, SEV_SEVERE, p->CreateFlags, name, &sev));
  if (p->RecLen == 0 || p->RecLen > kMaxRecLen)
    QEL_CHECK(reject(CP_RPY_1252, SEV_ERROR, CP_RECLEN, name, &sev));
  // Default records past the largest record number, or so many that the
  // end-of-file number after them would wrap to 0, are refused.
  if (p->MaxFileSiz != LDM_MAXFILESIZ_NOLIMIT &&
      (p->MaxFileSiz < 0 || p->RecCnt > static_cast<uint32_t>(p->MaxFileSiz)))
    QEL_CHECK(reject(CP_RPY_1252, SEV_ERROR, CP_RECCNT, name, &sev));
  else if (makesDefaults(p) && p->RecCnt == UINT32_MAX)
    QEL_CHECK(reject(CP_RPY_1252, SEV_ERROR, CP_RECCNT, name, &sev));
  if (p->RecLenCls != CP_RECLENCL_FIXED && p->RecLenCls != CP_RECLENCL_VARIABLE &&
      p->RecLenCls != CP_RECLENCL_1431)
    QEL_CHECK(reject(CP_RPY_1252, SEV_ERROR, CP_RECLENCL, name, &sev));
  if (isKeyed(p)) {
    if (p->pKeyDefBuf == nullptr)
      QEL_CHECK(reject(CP_RPY_F212, SEV_SEVERE, kDiagKeyDef, name, &sev));
    else
      QEL_CHECK(CheckKeyDefinition(name, static_cast<const uint8_t *>(p->pKeyDefBuf), p->RecLen,
                                   pKeyLen, &sev));
  }
  QEL_CHECK(CheckDupFilOpt(name, p->DupFilOpt, &sev));
  if (isKeyed(p) && (p->CreateFlags & LDM_CRT_DUPKEYS) == 0 && makesDefaults(p)) {
    // Identical default records need duplicate keys.
    QEL_CHECK(reject(CP_RPY_124C, SEV_ERROR, kSynDftRec, name, &sev, p->RecCnt, kVarDftRecOpt));
  } else if (p->DftRecOpt == LDM_DFTRECOPT_NONE || p->DftRecOpt == CP_DFTRECOPT_FILL) {
  } else if (p->DftRecOpt == CP_DFTRECOPT_INACTIVE) {
    if ((p->CreateFlags & LDM_CRT_DELCP) == 0 && p->FileClass != CP_FILCLS_DIRECT)
      QEL_CHECK(reject(CP_RPY_1204, SEV_ERROR, CP_DFTRECOPT_INACTIVE, name, &sev));
  } else if (p->DftRecOpt == CP_DFTRECOPT_BUF) {
    if (const auto *pDft = static_cast<const uint8_t *>(p->pDftRecBuf); pDft != nullptr) {
      if (QelObjCp(pDft) != CP_DFTREC)
        QEL_CHECK(reject(CP_RPY_1252, SEV_ERROR, QelObjCp(pDft), name, &sev));
      if (QelObjLen(pDft) < kDftRecMin || QelObjLen(pDft) > kDftRecMax)
        QEL_CHECK(reject(CP_RPY_F211, SEV_SEVERE, kDiagDftRecLen, name, &sev));
    }
  } else {
    QEL_CHECK(reject(CP_RPY_1252, SEV_ERROR, kVarDftRecOpt, name, &sev));
  }
  if (p->pEA2Buf != nullptr) QEL_CHECK(CheckCreateEABuffer(p->pEA2Buf, name, &sev));
  if (p->FileClass != CP_FILCLS_DIRECT && p->FileClass != CP_FILCLS_KEYED &&
      p->FileClass != CP_FILCLS_SEQUENTIAL)
    QEL_CHECK(reject(CP_RPY_1252, SEV_ERROR, CP_FILCLS, name, &sev));
  if (p->DftRecOpt == CP_DFTRECOPT_BUF && p->pDftRecBuf == nullptr)
    QEL_CHECK(reject(CP_RPY_F212, SEV_SEVERE, kDiagDftRecBuf, nullptr, &sev));
#undef QEL_CHECK
  return sev;
}

// ---- the attribute list ----------------------------------------------------------------

namespace {

// Appends objects to an object list without passing its end.
struct AttrList {
  uint8_t *pList;
  uint32_t cbRoom;
  uint32_t cbUsed;
  bool full;
  uint8_t *reserve(uint32_t cb) {
    if (full || cbUsed + cb > cbRoom) {
      full = true;
      return nullptr;
    }
    uint8_t *p = pList + cbUsed;
    cbUsed += cb;
    QelPut16(pList, static_cast<uint16_t>(QelListCount(pList) + 1));
    return p;
  }
  void obj(const void *pObj) {
    if (uint8_t *p = reserve(QelObjLen(pObj)); p != nullptr) memcpy(p, pObj, QelObjLen(pObj));
  }
  void num(uint16_t cp, uint32_t v) {
    if (uint8_t *p = reserve(ATTR_NUM_LEN); p != nullptr) (void)QelObjWrite32(p, cp, v);
  }
  void code(uint16_t cp, uint16_t v) {
    if (uint8_t *p = reserve(ATTR_CP_LEN); p != nullptr) (void)QelObjWrite16(p, cp, v);
  }
  void flag(uint16_t cp, bool on) {
    if (uint8_t *p = reserve(ATTR_BOOL_LEN); p != nullptr)
      (void)QelObjWrite8(p, cp, on ? uint8_t{DDM_TRUE} : kBoolFalse);
  }
  void name(uint16_t cp, const char *psz, uint32_t cbFixed) {
    uint32_t cb = static_cast<uint32_t>(strlen(psz)) + ATTR_NAME_EXTRA;
    if (cb < cbFixed) cb = cbFixed;
    if (uint8_t *p = reserve(cb); p != nullptr) (void)AttrNameObjWrite(p, cp, psz, cbFixed);
  }
  void empty(uint16_t cp) {
    if (uint8_t *p = reserve(DDM_HDR); p != nullptr) QelObjSetHdr(p, DDM_HDR, cp);
  }
};

uint32_t slotsBytes(uint32_t recLen, uint32_t n) { return (recLen + DDM_HDR) * n / 1024 + 1; }

}  // namespace

uint16_t BuildCreateAttributes(const CreateRecFileParms *p, uint8_t *pList, uint32_t cbList,
                               const char *pszName, int mode) {
  AttrList l{pList, cbList, 2, cbList < 2};
  if (!l.full) QelPut16(pList, 0);
  const uint32_t r = p->RecLen, n = p->RecCnt, init = p->InitFileSiz;
  const uint32_t f = p->CreateFlags;
  const bool defaults = makesDefaults(p), active = activeDefaults(p);
  const uint32_t eof = p->FileClass == CP_FILCLS_DIRECT ? (active ? n + 1 : 1)
                                                        : (defaults ? n + 1 : 1);
  if (mode == MODE_RECORD || mode == MODE_KEYED || mode == MODE_ALT_INDEX) {
    static constexpr uint16_t kAccMth[] = {CP_ACCMTH_1433, CP_ACCMTH_1435, CP_ACCMTH_1407,
                                           CP_ACCMTH_1405, CP_ACCMTH_1432, CP_ACCMTH_1434,
                                           CP_ACCMTH_1406};
    bool keyed = p->FileClass == CP_FILCLS_KEYED || p->FileClass == CP_FILCLS_ALTINDEX;
    uint32_t nMth = keyed ? 7 : 4;
    if (uint8_t *q = l.reserve(DDM_HDR + 2 * nMth); q != nullptr) {
      QelObjSetHdr(q, DDM_HDR + 2 * nMth, CP_ACCMTHLS);
      for (uint32_t i = 0; i < nMth; ++i) QelPut16(q + DDM_HDR + 2 * i, kAccMth[i]);
    }
    l.num(CP_PHYEOF, eof);
    uint32_t bytes;
    if (init != 0 && (f & LDM_CRT_NOPRESIZE) == 0)
      bytes = slotsBytes(r, p->DftRecOpt == LDM_DFTRECOPT_NONE ? init : (init > n ? init : n));
    else
      bytes = defaults && n != 0 ? slotsBytes(r, n) : 0;
    l.num(CP_FILBYTCN, bytes);
    l.code(CP_FILCLS, p->FileClass);
    OSDATE now{};
    DdmDate date{};
    if (uint16_t sev = GetOSDate(&now); sev != SEV_OK) return sev;
    now.seconds = static_cast<uint8_t>(now.seconds & ~1u);
    if (DateConvert(&now, &date) != 0) return fail(CP_OS_ERROR, SEV_ERROR, ERROR_INVALID_PARAMETER, pszName);
    if (uint8_t *q = l.reserve(ATTR_DATE_LEN); q != nullptr) (void)AttrDateObjWrite(q, CP_FILCRTDT, date);
    l.flag(CP_FILHDD, (f & LDM_CRT_FILHDD) != 0);
    l.flag(CP_FILPRT, (f & LDM_CRT_FILPRT) != 0);
    l.flag(CP_FILSYS, (f & LDM_CRT_FILSYS) != 0);
    l.code(CP_RTNCLS, (f & LDM_CRT_RTNCLS) != 0 ? CP_RTNCLS_143E : CP_RTNCLS_142A);
    if (p->pEA2Buf != nullptr && p->pEA2Buf->fpFEA2List != nullptr) {
      const FEA2LIST *pEA = p->pEA2Buf->fpFEA2List;
      for (ULONG off = Ea2First(pEA); off != 0; off = Ea2Next(pEA, off)) {
        const uint8_t *pObj = Fea2Value(reinterpret_cast<const uint8_t *>(pEA) + off);
        uint16_t cp = QelObjCp(pObj);
        if (cp == CP_TITLE || cp == CP_DTACLSNM || cp == CP_MGMCLSNM || cp == CP_STGCLSNM) l.obj(pObj);
      }
    }
    l.num(CP_MINARNB, n != 0 && active ? 1 : 0);
    l.name(CP_VERSION, kDdmVersion, 0);
    l.num(CP_MAXFILESIZE, static_cast<uint32_t>(p->MaxFileSiz));
  }
  if (mode == MODE_RECORD || mode == MODE_KEYED) {
    l.empty(CP_ALTINDLS);
    l.flag(CP_DELCP, (f & LDM_CRT_DELCP) != 0);
    if (p->DftRecOpt == CP_DFTRECOPT_BUF) {
      l.obj(p->pDftRecBuf);
    } else if (p->DftRecOpt == CP_DFTRECOPT_FILL) {
      if (uint8_t *q = l.reserve(ATTR_BOOL_LEN); q != nullptr) (void)QelObjWrite8(q, CP_DFTREC, kFillByte);
    } else if (p->DftRecOpt == CP_DFTRECOPT_INACTIVE) {
      l.empty(CP_DFTREC);
    }
    l.num(CP_EOFNBR, eof);
    l.num(CP_FILINISZ, init);
    uint32_t size = (f & LDM_CRT_NOPRESIZE) != 0 ? (defaults ? n : 0)
                                                  : (defaults && n > init ? n : init);
    l.num(CP_FILSIZ, size);
    l.flag(CP_GETCP, (f & LDM_CRT_GETCP) != 0);
    l.flag(CP_INSCP, (f & LDM_CRT_INSCP) != 0);
    l.num(CP_MAXARNB, n != 0 && active ? n : 0);
    l.flag(CP_MODCP, (f & LDM_CRT_MODCP) != 0);
    l.num(CP_RECLEN, r);
    l.code(CP_RECLENCL, p->RecLenCls);
  }
  if (mode == MODE_KEYED || mode == MODE_PRIMARY_INDEX || mode == MODE_ALT_INDEX) {
    l.obj(p->pKeyDefBuf);
    l.flag(CP_KEYDUPCP, (f & LDM_CRT_DUPKEYS) != 0);
  }
  if (mode == MODE_ALT_INDEX) l.name(CP_BASFILNM, GetName(pszName, nullptr), 0);
  if (mode == MODE_PRIMARY_INDEX) {
    l.name(CP_VERSION, kDdmVersion, 0);
    l.name(CP_BASEFILE, GetName(p->FileName, nullptr), ATTR_BASEFILE_LEN);
  }
  // A list that does not fit its buffer: nothing is made, no reply.
  return l.full ? uint16_t{SEV_SEVERE} : uint16_t{SEV_OK};
}

// ---- the record file ---------------------------------------------------------------------

namespace {

// One default record's slot image (S bytes: the object, or only its data for
// bare slots) at pSlot.
void defaultSlot(const CreateRecFileParms *p, uint8_t *pSlot) {
  const uint32_t r = p->RecLen;
  uint8_t img[DDM_HDR];
  uint8_t *pData;
  if (p->DftRecOpt == CP_DFTRECOPT_INACTIVE) {
    memset(pSlot, 0, r + DDM_HDR);
    (void)QelObjWrite32(pSlot, CP_RECINA,
                        p->RecLenCls == CP_RECLENCL_FIXED ? r : RECINA_ANY_LENGTH);
    return;
  }
  if (bareSlots(p)) {
    pData = pSlot;
  } else {
    QelObjSetHdr(img, r + DDM_HDR, CP_RECORD);
    memcpy(pSlot, img, DDM_HDR);
    pData = pSlot + DDM_HDR;
  }
  if (p->DftRecOpt == CP_DFTRECOPT_FILL) {
    memset(pData, kFillByte, r);
    return;
  }
  // The pattern repeated from its start and cut at the record length.
  const auto *pDft = static_cast<const uint8_t *>(p->pDftRecBuf);
  const uint8_t *pPat = QelObjData(pDft);
  const uint32_t cbPat = QelObjDataLen(pDft);
  for (uint32_t off = 0; off < r; off += cbPat) memcpy(pData + off, pPat, r - off < cbPat ? r - off : cbPat);
}

}  // namespace

uint16_t WriteDefaultRecords(const CreateRecFileParms *p, HFILE hFile, uint32_t *phPool) {
  const uint32_t s = bareSlots(p) ? p->RecLen : p->RecLen + DDM_HDR;
  const uint64_t total = uint64_t{p->RecCnt} * s;
  uint64_t cb = total;
  while (cb > kDftWriteMax) cb /= 2;
  // A slot larger than half the limit still gets a buffer of one slot.
  if (cb < s) cb = s;
  uint8_t *pBuf = nullptr;
  while (pBuf == nullptr) {
    pBuf = static_cast<uint8_t *>(GetMemory(phPool, static_cast<uint32_t>(cb), QELRUN_MEM_WORK));
    if (pBuf != nullptr) break;
    if (cb / 2 < s) return LogOutofMemory();
    cb /= 2;
  }
  const uint32_t k = static_cast<uint32_t>(cb / s);
  defaultSlot(p, pBuf);
  for (uint32_t i = 1; i < k; ++i) memcpy(pBuf + size_t{i} * s, pBuf, s);
  uint16_t sev = SEV_OK;
  const uint32_t full = p->RecCnt / k, rest = p->RecCnt % k;
  for (uint32_t i = 0; i <= full && sev == SEV_OK; ++i) {
    uint32_t cbWrite = i < full ? k * s : rest * s;
    if (cbWrite == 0) continue;
    uint32_t cbDone = 0;
    if (APIRET rc = TORVWrite(hFile, pBuf, cbWrite, &cbDone); rc != NO_ERROR) sev = osFail(rc, p->FileName);
  }
  (void)FreeMemory(*phPool, pBuf, QELRUN_MEM_WORK);
  return sev;
}

uint16_t CreateRecordFile(const CreateRecFileParms *p, int mode, uint32_t *phPool) {
  const char *name = p->FileName;
  const ULONG attrs = fsAttributes(p->CreateFlags);
  uint32_t cbAttr = kAttrBufLen;
  if (p->DftRecOpt == CP_DFTRECOPT_BUF) cbAttr += QelObjLen(p->pDftRecBuf);
  auto *pList = static_cast<uint8_t *>(GetMemory(phPool, cbAttr, QELRUN_MEM_WORK));
  if (pList == nullptr) return LogOutofMemory();
  uint16_t sev = BuildCreateAttributes(p, pList, cbAttr, nullptr, mode);
  if (sev != SEV_OK) return sev;
  uint64_t presize = 0;
  if (p->InitFileSiz != 0 && (p->CreateFlags & LDM_CRT_NOPRESIZE) == 0 && !bareSlots(p))
    presize = uint64_t{p->RecLen + DDM_HDR} * p->InitFileSiz;
  // Slot offsets are 32-bit: a file that could not be addressed is refused.
  if (presize > 0xFFFFFFFFu) return fail(CP_RPY_1252, SEV_ERROR, CP_FILINISZ, name);
  HFILE hFile = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(name, &hFile, &action, static_cast<ULONG>(presize), attrs, kCreateOpenFlags,
                      kCreateOpenMode, nullptr);
  if (rc == ERROR_OPEN_FAILED) return existingFile(p->DupFilOpt, name);
  if (rc != NO_ERROR) return osFail(rc, name);
  if (makesDefaults(p) && p->RecCnt != 0) sev = WriteDefaultRecords(p, hFile, phPool);
  if (sev == SEV_OK) sev = SetAttributeByHandle(hFile, name, pList, *phPool);
  rc = DosClose(hFile);
  if (sev == SEV_OK && rc != NO_ERROR) sev = osFail(rc, name);
  if (sev == SEV_OK) sev = FileSpec_DateTime_SyncToFS(name);
  // A file whose making failed part-way does not stay.
  if (sev >= SEV_ERROR) (void)DosDelete(name);
  return sev;
}

// ---- the index file ----------------------------------------------------------------------

namespace {

// 1 when a file or directory of that path exists.  Asked by exact path (a
// name with wildcard characters names only itself).
bool pathExists(const char *pszPath) {
  FILESTATUS3 st{};
  return DosQueryPathInfo(pszPath, FIL_STANDARD, &st, sizeof st) == NO_ERROR;
}

// 1 when the file system refuses the path as a name (its directory missing,
// or the name out of range); a probe file it made is removed at once.
bool nameRefused(const char *pszPath) {
  HFILE h = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(pszPath, &h, &action, 0, FILE_NORMAL, kCreateOpenFlags,
                      OPEN_FLAGS_WRITE_THROUGH | OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYNONE |
                          OPEN_ACCESS_READONLY,
                      nullptr);
  if (rc == NO_ERROR) {
    (void)DosClose(h);
    (void)DosDelete(pszPath);
    return false;
  }
  return rc == ERROR_PATH_NOT_FOUND || rc == kErrBadNetResp || rc == ERROR_FILENAME_EXCED_RANGE;
}

}  // namespace

uint16_t MakeIndexFileName(const char *pszPath, char *pszIndex, uint32_t cbIndex) {
  uint32_t cbDir = 0;
  const char *pszName = GetName(pszPath, &cbDir);
  const uint32_t cbName = static_cast<uint32_t>(strlen(pszName));
  // The stem ends at a full stop among the name's last four characters.
  uint32_t cbStem = cbName;
  for (uint32_t i = cbName; i > 0 && cbName - i < 4; --i)
    if (pszName[i - 1] == '.') {
      cbStem = i - 1;
      break;
    }
  const uint32_t maxPath = pLdmShared->MaxPathLength;
  const uint32_t limit = maxPath > cbDir ? maxPath - cbDir : 0;
  for (char prefix = kFirstPrefix; prefix <= 'Z'; prefix = prefix == kFirstPrefix ? 'A' : prefix + 1) {
    // The candidate: `count` prefix letters, the kept part of the stem, the
    // extension.
    uint32_t cbKept = cbStem;
    for (uint32_t count = 1; count <= kMaxPrefixes; ++count) {
      auto build = [&] {
        uint32_t cb = cbDir + count + cbKept + (cbName - cbStem);
        if (cb + 1 > cbIndex) return false;
        char *q = pszIndex;
        memcpy(q, pszPath, cbDir);
        q += cbDir;
        memset(q, prefix, count);
        q += count;
        memcpy(q, pszName, cbKept);
        q += cbKept;
        memcpy(q, pszName + cbStem, cbName - cbStem);
        q[cbName - cbStem] = '\0';
        return true;
      };
      uint32_t cbCand = count + cbKept + (cbName - cbStem);
      bool ok = build();
      if (ok && (cbCand > limit || nameRefused(pszIndex))) {
        // Too long or refused: the stem gives up its last character, so the
        // name keeps its former length.
        if (cbKept == 0) continue;
        cbKept -= 1;
        ok = build();
      }
      if (ok && !pathExists(pszIndex)) return SEV_OK;
    }
  }
  return fail(CP_RPY_1233, SEV_ERROR, 0, pszPath);
}

uint16_t CreateIndexFile(const char *pszIndex, uint16_t dupFilOpt, ULONG attrs, const uint8_t *pHdr,
                         const uint8_t *pAttrList, uint32_t hPool) {
  HFILE hFile = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(pszIndex, &hFile, &action, kIndexHdrSize, attrs, kCreateOpenFlags,
                      kCreateOpenMode, nullptr);
  if (rc == ERROR_OPEN_FAILED) return existingFile(dupFilOpt, pszIndex);
  if (rc != NO_ERROR) return osFail(rc, pszIndex);
  uint32_t cbDone = 0;
  uint16_t sev = SEV_OK;
  if ((rc = TORVWrite(hFile, pHdr, kIndexHdrSize, &cbDone)) != NO_ERROR) sev = osFail(rc, pszIndex);
  if (sev == SEV_OK) sev = SetAttributeByHandle(hFile, pszIndex, pAttrList, hPool);
  rc = DosClose(hFile);
  if (sev == SEV_OK && rc != NO_ERROR) sev = osFail(rc, pszIndex);
  if (sev != SEV_OK) (void)DosDelete(pszIndex);
  return sev;
}

namespace {

// ".DDM_PRMINDEX" of the record file: the index file's name without directory.
uint16_t setPrimaryIndexName(const char *pszPath, const char *pszIndex, uint32_t *phPool) {
  const char *pszName = GetName(pszIndex, nullptr);
  uint32_t cb = 2 + static_cast<uint32_t>(strlen(pszName)) + ATTR_NAME_EXTRA;
  auto *pList = static_cast<uint8_t *>(GetMemory(phPool, cb, QELRUN_MEM_WORK));
  if (pList == nullptr) return LogOutofMemory();
  QelPut16(pList, 1);
  (void)AttrNameObjWrite(pList + 2, CP_PRMINDEX, pszName, 0);
  return SetAttributeByName(pszPath, pList, *phPool);
}

// The answer of an index operation as a severity: severities stay, status
// codes of the index engine are internal errors, anything else an
// operating-system code.
uint16_t indexAnswer(uint16_t rc, const char *pszName) {
  if (rc == SEV_WARNING || rc == SEV_ERROR || rc == SEV_SEVERE) return rc;
  if (rc >= BT_INTERNAL && rc <= BT_DUPLICATE) return fail(CP_RPY_1254, SEV_SEVERE, rc, pszName);
  return osFail(rc, pszName);
}

// Index entries for the default records: every record carries the same key
// (or none, when the records are inactive).
uint16_t indexDefaultRecords(const CreateRecFileParms *p, uint32_t *phPool) {
  LDMHANDLE h = nullptr;
  uint16_t sev = OpenFile(p->FileName, CP_ACCMTH_1405, LDM_ACC_GET | LDM_ACC_MOD, LDM_SHARE_EXCLUSIVE,
                          nullptr, &h, OPEN_F_GRANT);
  if (sev >= SEV_ERROR) return sev;
  const uint32_t cbRec = p->RecLen + DDM_HDR;
  auto *pRec = static_cast<uint8_t *>(GetMemory(phPool, cbRec, QELRUN_MEM_WORK));
  auto *pKey = static_cast<uint8_t *>(GetMemory(phPool, LDM_KEYBUF_LEN, QELRUN_MEM_WORK));
  if (pRec == nullptr || pKey == nullptr) {
    sev = LogOutofMemory();
  } else {
    SetFrsParms frs = CursorFrsParms(h, LDM_AF_INCINA, pRec, cbRec);
    sev = QelSevOf(w_DDMSetFrs(&frs));
    const uint8_t *key = nullptr;
    if (sev == SEV_OK && QelObjCp(pRec) != CP_RECINA) {
      sev = BuildKEY(h, pRec, pKey, LDM_KEYBUF_LEN, 1);
      key = QelObjData(pKey);
    }
    const uint32_t eof = h->pBaseLink->pAFE->eofNbr;
    for (uint32_t n = 1; sev == SEV_OK && n < eof; ++n) {
      uint16_t rc = BuildIndexFile(h, key, n);
      if (rc != BT_OK && rc != BT_DUPLICATE) sev = QelSevMax(sev, indexAnswer(rc, p->FileName));
    }
    if (sev < SEV_ERROR) sev = QelSevMax(sev, FlushKEYCashe(h->pBaseLink));
  }
  CloseRFParms cls{h};
  sev = QelSevMax(sev, QelSevOf(w_DDMCloseRF(&cls)));
  if (pRec != nullptr) (void)FreeMemory(*phPool, pRec, QELRUN_MEM_WORK);
  if (pKey != nullptr && FreeMemory(*phPool, pKey, QELRUN_MEM_WORK) != 0 && QelTraceOn(TRC_REPLY))
    (void)HUVTrace("QELKFRNT", 1, kTraceType, nullptr, "LDMKFRNT:Error on FreeMemory", 0, nullptr);
  return sev;
}

}  // namespace

uint16_t CreateKeyedFile(const CreateRecFileParms *p, uint32_t keyLen, uint32_t *phPool) {
  uint16_t sev = CreateRecordFile(p, MODE_KEYED, phPool);
  if (sev != SEV_OK) return sev;
  const ULONG attrs = fsAttributes(p->CreateFlags);
  auto *pHdr = static_cast<uint8_t *>(GetMemory(phPool, kIndexHdrSize, QELRUN_MEM_WORK));
  auto *pList = static_cast<uint8_t *>(GetMemory(phPool, kAttrBufLen, QELRUN_MEM_WORK));
  const uint32_t cbIndex = pLdmShared->MaxPathLength + 1;
  auto *pszIndex = static_cast<char *>(GetMemory(phPool, cbIndex, QELRUN_MEM_WORK));
  bool indexMade = false;
  if (pHdr == nullptr || pList == nullptr || pszIndex == nullptr) {
    sev = LogOutofMemory();
  } else {
    BuildIndexHdr(pHdr, static_cast<uint16_t>(keyLen), (p->CreateFlags & LDM_CRT_DUPKEYS) != 0 ? 1 : 0);
    sev = MakeIndexFileName(p->FileName, pszIndex, cbIndex);
    if (sev == SEV_OK) sev = BuildCreateAttributes(p, pList, kAttrBufLen, nullptr, MODE_PRIMARY_INDEX);
    if (sev == SEV_OK) {
      sev = CreateIndexFile(pszIndex, p->DupFilOpt, attrs, pHdr, pList, *phPool);
      indexMade = sev == SEV_OK;
    }
    if (sev == SEV_OK) sev = setPrimaryIndexName(p->FileName, pszIndex, phPool);
    if (sev >= SEV_ERROR && indexMade) {
      (void)DosDelete(pszIndex);
      indexMade = false;
    }
  }
  // A keyed file whose index does not list its records would be unsound: a
  // failure up to here, or one of the indexing, takes both files away.  (An
  // index file found in the way by the keep option is not this call's.)
  if (indexMade && sev < SEV_ERROR && makesDefaults(p) && p->RecCnt != 0)
    sev = QelSevMax(sev, indexDefaultRecords(p, phPool));
  if (!indexMade || sev >= SEV_ERROR) {
    if (indexMade) (void)DosDelete(pszIndex);
    (void)DosDelete(p->FileName);
  }
  return sev;
}

// ---- the command ----------------------------------------------------------------------------

uint32_t w_DDMCreateRecFile(void *pParms) {
  auto *p = static_cast<CreateRecFileParms *>(pParms);
  if (p == nullptr) return fail(CP_RPY_F212, SEV_SEVERE, kDiagFileName, nullptr);
  traceParms(p);
  uint32_t keyLen = 0;
  uint16_t sev = ValidateCreateParms(p, &keyLen);
  if (sev != SEV_OK) return sev;
  uint32_t hPool = QELRUN_NEW_POOL;
  sev = isKeyed(p) ? CreateKeyedFile(p, keyLen, &hPool) : CreateRecordFile(p, MODE_RECORD, &hPool);
  if (hPool != QELRUN_NEW_POOL) (void)FreeMemory(hPool, nullptr, 0);
  return sev;
}
