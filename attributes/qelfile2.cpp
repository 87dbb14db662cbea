/*
 * qelfile2 - deleting, renaming and clearing record files with their whole
 * family: the workers w_DDMDelFil (5), w_DDMRnmFil (17) and w_DDMClrFil (1).
 *
 * A family is a record file, its primary index file (named by the record
 * file's ".DDM_PRMINDEX", naming it back in ".DDM_BASEFILE") and its
 * alternate index files (listed in ".DDM_ALTINDLS", each naming the base in
 * ".DDM_BASFILNM"), all in one directory.  Each command reads the file's
 * attributes, checks the family's names (AttrFamilyNamesCheck: a name that
 * would leave the directory is refused), opens the family through OpenFile
 * with relaxing flags and refuses while any member is open anywhere else in
 * the system; the open is closed before a member is moved or deleted.
 *
 * All or nothing.  Delete moves every member aside to a name of its own in
 * the same directory first and deletes them only once all are aside; rename
 * moves every member that changes place, then rewrites the attributes that
 * name the moved members.  Each step is journalled; when one fails, the
 * steps done are undone in reverse (attributes written back, members moved
 * back), so the family is either all there under its old names or all done,
 * and the reply names the member that failed.  A delete that fails after the
 * first member is gone cannot be undone: the family is gone under its names
 * and the reply names the file left behind.
 *
 * Renaming a record file moves its primary index to the name the index
 * naming rule gives the new name (the record file's name behind at signs,
 * MakeIndexFileName), and its alternate indexes with it when the new name is
 * in another directory (they keep their own names).  An alternate index is
 * renamed within its base file's directory only.
 *
 * Everything runs inside the API mutex held by the router, so no other
 * command of the system opens a member between the close and the moves.
 */
#include <cstring>

#include "attributes/attributes.h"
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
#include "trace/trace.h"

namespace {

constexpr char kComponent[] = "QELFILE2";
constexpr uint8_t kTraceType = 0x20;

// The attributes read first, in this order.
constexpr uint16_t kFamilyAttrs[] = {
    CP_ACCMTHLS, CP_ALTINDLS, CP_BASCHGDT, CP_BASEFILE, CP_BASFILNM, CP_DELCP,    CP_DFTREC,
    CP_DTACLSNM, CP_EOFNBR,   CP_FILCHGDT, CP_FILCLS,   CP_FILINISZ, CP_FILPRT,   CP_GETCP,
    CP_INSCP,    CP_KEYDEF,   CP_KEYDUPCP, CP_MAXARNB,  CP_MAXFILESIZE, CP_MINARNB, CP_MGMCLSNM,
    CP_MODCP,    CP_PHYEOF,   CP_PRMINDEX, CP_RECLEN,   CP_RECLENCL, CP_RTNCLS,   CP_STGCLSNM,
    CP_TITLE,    CP_VERSION};
static_assert(std::size(kFamilyAttrs) == 30);

template <size_t N>
struct CpList {
  uint8_t b[2 + 2 * N];
};
template <size_t N>
constexpr CpList<N> makeCpList(const uint16_t (&cps)[N]) {
  CpList<N> l{};
  l.b[0] = static_cast<uint8_t>(N);
  for (size_t i = 0; i < N; ++i) {
    l.b[2 + 2 * i] = static_cast<uint8_t>(cps[i] & 0xFF);
    l.b[3 + 2 * i] = static_cast<uint8_t>(cps[i] >> 8);
  }
  return l;
}
constexpr auto kFamilyCpList = makeCpList(kFamilyAttrs);

// Variables of reply 0x123C.
constexpr uint32_t kVarRefused = 0;
constexpr uint32_t kVarProtected = 15;
// Open of each command: access method, intents, share, open flags.
constexpr uint32_t kDelIntents = CAP_GET | CAP_INS;
constexpr uint32_t kRnmIntents = CAP_GET | CAP_INS | CAP_MOD | CAP_DEL;
constexpr uint32_t kDelOpenFlags = OPEN_F_GRANT | OPEN_F_MAY_BE_MISSING;
constexpr uint32_t kChangingIntents = CAP_INS | CAP_MOD | CAP_DEL;
// Tries at a free name to move a member aside under.
constexpr uint32_t kAsideTries = 16;
constexpr uint32_t kZeroChunk = 64 * 1024;

// ---- small helpers ---------------------------------------------------------------

uint16_t reply(uint16_t cp, uint16_t sev, uint32_t variable, const char *pszName) {
  uint16_t res = SEV_OK;
  uint16_t rc = BldErrMsg(cp, sev, nullptr, variable, 0, 0, pszName, &res);
  return QelSevMax(rc, res);
}
uint16_t osReply(APIRET rc, OFI *pOfi, const char *pszName) {
  uint16_t res = SEV_OK;
  uint16_t r = Err_Msg(static_cast<uint16_t>(rc), pOfi, pszName, &res);
  return QelSevMax(r, res);
}

void traceText(uint32_t entryNo, const char *label, const char *text) {
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label,
                 text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0, text);
}
void traceNum(uint32_t entryNo, const char *label, uint32_t v) {
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label, sizeof v, &v);
}

// A copy of a string in the pool; null (out of memory logged) when none.
char *poolString(uint32_t *phPool, const char *psz, size_t cb) {
  auto *p = static_cast<char *>(GetMemory(phPool, static_cast<uint32_t>(cb + 1), QELRUN_MEM_WORK));
  if (p == nullptr) {
    (void)LogOutofMemory();
    return nullptr;
  }
  std::memcpy(p, psz, cb);
  p[cb] = '\0';
  return p;
}
// pszDirOf's directory prefix followed by pszName.
char *inDirOf(uint32_t *phPool, const char *pszDirOf, const char *pszName) {
  uint32_t cbDir = 0;
  (void)GetName(pszDirOf, &cbDir);
  size_t cbName = std::strlen(pszName);
  auto *p = static_cast<char *>(
      GetMemory(phPool, static_cast<uint32_t>(cbDir + cbName + 1), QELRUN_MEM_WORK));
  if (p == nullptr) {
    (void)LogOutofMemory();
    return nullptr;
  }
  std::memcpy(p, pszDirOf, cbDir);
  std::memcpy(p + cbDir, pszName, cbName + 1);
  return p;
}
bool sameDirectory(const char *a, const char *b) {
  uint32_t ca = 0, cb = 0;
  (void)GetName(a, &ca);
  (void)GetName(b, &cb);
  return ca == cb && std::memcmp(a, b, ca) == 0;
}

bool isTrue(const uint8_t *p) { return p != nullptr && QelObjDataLen(p) >= 1 && QelDdmBool(QelObjData(p)[0]); }
bool hasAltIndexes(const uint8_t *pList) {
  const uint8_t *p = QelListFind(pList, CP_ALTINDLS);
  return p != nullptr && QelObjLen(p) > DDM_HDR;
}

// The 30 attributes of pszPath into a block of the pool.
uint16_t readFamilyAttrs(const char *pszPath, uint32_t *phPool, uint8_t **ppList) {
  *ppList = nullptr;
  uint32_t cbEA = 0;
  uint16_t sev = getFileInfo(pszPath, &cbEA, nullptr, nullptr);
  if (sev >= SEV_ERROR) return sev;
  uint32_t cb = cbEA + 2;
  auto *pList = static_cast<uint8_t *>(GetMemory(phPool, cb, QELRUN_MEM_WORK));
  if (pList == nullptr) return LogOutofMemory();
  QelPut16(pList, 0);
  uint16_t sevR = GetAttributeByNameN(pszPath, kFamilyCpList.b, pList, cb, *phPool);
  if (sevR >= SEV_ERROR) return sevR;
  *ppList = pList;
  return QelSevMax(sev, sevR);
}

// One attribute (its object) of a file through an open descriptor; a copy in
// the pool, or null when the file does not have it.
uint16_t readOneByHandle(HFILE hFile, uint16_t cp, uint32_t *phPool, uint8_t **ppObj) {
  *ppObj = nullptr;
  uint8_t cpList[4];
  QelPut16(cpList, 1);
  QelPut16(cpList + 2, cp);
  uint32_t cb = 2 + 65536;
  auto *pList = static_cast<uint8_t *>(GetMemory(phPool, cb, QELRUN_MEM_WORK));
  if (pList == nullptr) return LogOutofMemory();
  QelPut16(pList, 0);
  uint16_t sev = GetAttributeByHandleN(hFile, cpList, pList, cb, *phPool);
  if (sev >= SEV_ERROR) return sev;
  if (const uint8_t *p = QelListFind(pList, cp); p != nullptr) {
    *ppObj = static_cast<uint8_t *>(GetMemory(phPool, QelObjLen(p), QELRUN_MEM_WORK));
    if (*ppObj == nullptr) return LogOutofMemory();
    std::memcpy(*ppObj, p, QelObjLen(p));
  }
  return sev;
}

// Writes one attribute object (a list of one) through a descriptor.
uint16_t writeOneByHandle(HFILE hFile, const char *pszName, const uint8_t *pObj, uint32_t *phPool) {
  uint32_t len = QelObjLen(pObj);
  auto *pList = static_cast<uint8_t *>(GetMemory(phPool, len + 2, QELRUN_MEM_WORK));
  if (pList == nullptr) return LogOutofMemory();
  QelPut16(pList, 1);
  std::memcpy(pList + 2, pObj, len);
  return SetAttributeByHandle(hFile, pszName, pList, *phPool);
}

// A descriptor of a member for its attributes (nobody has it open: the
// router's mutex is held and the family's open was closed).
uint16_t openMember(const char *pszPath, HFILE *phFile) {
  ULONG action = 0;
  APIRET rc = DosOpen(pszPath, phFile, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
  return rc == NO_ERROR ? uint16_t{SEV_OK} : osReply(rc, nullptr, pszPath);
}

// Writes one attribute of the file pszPath by name, through a descriptor of
// its own.
uint16_t writeOneByPath(const char *pszPath, const uint8_t *pObj, uint32_t *phPool) {
  HFILE h = 0;
  uint16_t sev = openMember(pszPath, &h);
  if (sev != SEV_OK) return sev;
  sev = writeOneByHandle(h, pszPath, pObj, phPool);
  APIRET rc = DosClose(h);
  if (rc != NO_ERROR) sev = QelSevMax(sev, osReply(rc, nullptr, pszPath));
  return sev;
}

// A name object (cp) holding the bare name of pszPath; cbFixed as
// AttrNameObjWrite takes it.
uint8_t *nameObjOf(uint32_t *phPool, uint16_t cp, const char *pszPath, uint32_t cbFixed) {
  const char *name = GetName(pszPath, nullptr);
  uint32_t cb = static_cast<uint32_t>(std::strlen(name)) + ATTR_NAME_EXTRA;
  if (cb < cbFixed) cb = cbFixed;
  auto *p = static_cast<uint8_t *>(GetMemory(phPool, cb, QELRUN_MEM_WORK));
  if (p == nullptr) {
    (void)LogOutofMemory();
    return nullptr;
  }
  (void)AttrNameObjWrite(p, cp, name, cbFixed);
  return p;
}

// ---- the family's open ---------------------------------------------------------------

// Refuses when another open anywhere in the system holds a member of the
// open whose handle is h: a sharing violation naming the member.
uint16_t refuseWhenShared(LDMHANDLE h) {
  for (OFI *p = h->pBaseLink; p != nullptr; p = p->pNextInOpen)
    if (p->pAFE->openCount > 1) return osReply(ERROR_SHARING_VIOLATION, nullptr, p->pAFE->pFileName);
  return SEV_OK;
}

// The open's index OFI of a keyed file's primary index, or null.
OFI *primaryOfi(LDMHANDLE h) {
  for (OFI *p = h->pBaseLink->pNextInOpen; p != nullptr; p = p->pNextInOpen)
    if ((p->pAFE->flags & AFE_HAS_BASEFILE) != 0) return p;
  return nullptr;
}

// ---- the journal of a family change -------------------------------------------------

// One step done: a member moved (from -> to), or an attribute of a member
// written (pOld the object it held, or null when it had none).
struct Step {
  enum Kind : uint8_t { MOVE, ATTR } kind;
  const char *pszFrom;
  const char *pszTo;     // MOVE: the new path; ATTR: the member's path
  const uint8_t *pOld;
  uint16_t cp;
};
constexpr uint32_t kMaxSteps = 2 * 260;

struct Journal {
  Step steps[kMaxSteps];
  uint32_t n = 0;
};

// Undoes every step in reverse; what cannot be undone is reported.
void undo(Journal &j, uint32_t *phPool) {
  while (j.n > 0) {
    const Step &s = j.steps[--j.n];
    if (s.kind == Step::MOVE) {
      APIRET rc = DosMove(s.pszTo, s.pszFrom);
      if (rc != NO_ERROR) (void)osReply(rc, nullptr, s.pszTo);
    } else if (s.pOld != nullptr) {
      (void)writeOneByPath(s.pszTo, s.pOld, phPool);
    } else {
      uint8_t empty[DDM_HDR];
      QelObjSetHdr(empty, 0, s.cp);   // a value of length 0 removes the attribute
      (void)writeOneByPath(s.pszTo, empty, phPool);
    }
  }
}

// Moves a member, journalled.  The move's failure is reported: 0x1207 with
// the target when a file of that name exists, 0x124F for a name out of
// range, otherwise the system's code with the member's name (the target's
// when the two are on different devices).
uint16_t moveMember(Journal &j, const char *pszFrom, const char *pszTo) {
  APIRET rc = DosMove(pszFrom, pszTo);
  if (rc == NO_ERROR) {
    j.steps[j.n++] = Step{Step::MOVE, pszFrom, pszTo, nullptr, 0};
    return SEV_OK;
  }
  if (rc == ERROR_ACCESS_DENIED) {
    FILESTATUS3 fs{};
    if (DosQueryPathInfo(pszTo, FIL_STANDARD, &fs, sizeof fs) == NO_ERROR)
      return reply(CP_RPY_1207, SEV_ERROR, 0, pszTo);
  }
  if (rc == ERROR_FILENAME_EXCED_RANGE) return reply(CP_RPY_124F, SEV_ERROR, 0, pszTo);
  return osReply(rc, nullptr, rc == ERROR_NOT_SAME_DEVICE ? pszTo : pszFrom);
}

// Writes one attribute of the member at pszPath, journalled with the value
// it held.
uint16_t rewriteAttr(Journal &j, const char *pszPath, const uint8_t *pNew, uint32_t *phPool) {
  HFILE h = 0;
  uint16_t sev = openMember(pszPath, &h);
  if (sev != SEV_OK) return sev;
  uint8_t *pOld = nullptr;
  sev = readOneByHandle(h, QelObjCp(pNew), phPool, &pOld);
  if (sev < SEV_ERROR) sev = writeOneByHandle(h, pszPath, pNew, phPool);
  APIRET rc = DosClose(h);
  if (sev < SEV_ERROR && rc != NO_ERROR) sev = osReply(rc, nullptr, pszPath);
  // Journalled also when the write failed part way: putting the old value
  // back is always right.
  j.steps[j.n++] = Step{Step::ATTR, nullptr, pszPath, pOld, QelObjCp(pNew)};
  return sev;
}

}  // namespace

// ---- the family updates ------------------------------------------------------------------

// Writes the base file's ".DDM_ALTINDLS" without the entry of the alternate
// index pAlt (its open; the base file's descriptor is its base link's).
// *ppOld receives the object as it was (for an undo), in the pool.
uint16_t RemoveFromAltIndexList(OFI *pAlt, uint8_t **ppOld, uint32_t *phPool) {
  OFI *pBase = pAlt->pBaseLink;
  const char *pszAlt = pAlt->pAFE->pFileName;
  const char *pszBase = pBase->pAFE->pFileName;
  uint8_t *pOld = nullptr;
  uint16_t sev = readOneByHandle(pBase->hFile, CP_ALTINDLS, phPool, &pOld);
  if (sev >= SEV_ERROR) return sev;
  if (pOld == nullptr) return reply(CP_RPY_125A, SEV_ERROR, 0, pszBase);
  const char *own = GetName(pszAlt, nullptr);
  auto *pNew = static_cast<uint8_t *>(GetMemory(phPool, QelObjLen(pOld), QELRUN_MEM_WORK));
  if (pNew == nullptr) return LogOutofMemory();
  uint32_t off = DDM_HDR;
  for (const uint8_t *e = AttrAltIndexFirst(pOld); e != nullptr; e = AttrAltIndexNext(pOld, e)) {
    const char *name = AttrObjName(e, nullptr);
    if (name != nullptr && std::strcmp(name, own) == 0) continue;
    std::memcpy(pNew + off, e, QelObjLen(e));
    off += QelObjLen(e);
  }
  QelObjSetHdr(pNew, off, CP_ALTINDLS);
  sev = QelSevMax(sev, writeOneByHandle(pBase->hFile, pszAlt, pNew, phPool));
  if (sev < SEV_ERROR) *ppOld = pOld;
  return sev;
}

// Overwrites the record file's slots (PHYEOF - 1 of them) with zero bytes; a
// failed write is reported and the rest are still written.
uint16_t WipeRecordSlots(OFI *pOfi) {
  AFE *a = pOfi->pAFE;
  if (a->phyEof <= 1) return SEV_OK;
  uint64_t cbAll = uint64_t{a->phyEof - 1} * RecioSlotSize(a);
  uint32_t hPool = QELRUN_NEW_POOL;
  auto *pZero = static_cast<uint8_t *>(GetMemory(&hPool, kZeroChunk, QELRUN_MEM_WORK));
  if (pZero == nullptr) return LogOutofMemory();
  std::memset(pZero, 0, kZeroChunk);
  uint16_t sev = SEV_OK;
  for (uint64_t off = 0; off < cbAll;) {
    auto cb = static_cast<uint32_t>(cbAll - off < kZeroChunk ? cbAll - off : kZeroChunk);
    uint8_t *pCur = pOfi->ioArea;
    uint32_t cbList = 0;
    IoAppendSeek(&pCur, &cbList, static_cast<int64_t>(off));
    IoAppendTransfer(&pCur, &cbList, IO_WRITE, pZero, cb);
    uint32_t done = 0;
    APIRET rc = FileIO_Execute(pOfi->hFile, pOfi->ioArea, cbList, &done, nullptr);
    if (rc != NO_ERROR) sev = QelSevMax(sev, osReply(rc, pOfi, a->pFileName));
    off += cb;
  }
  (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
  return sev;
}

// ---- deleting ----------------------------------------------------------------------------

namespace {

// Moves every member aside, then deletes them.  paths[0..n) in order; a
// member that is missing is passed over.  Severity; on a failure before the
// first deletion everything is moved back.
uint16_t deleteMembers(const char *const *paths, uint32_t n, uint32_t *phPool, Journal &j) {
  const char *aside[260];
  const char *orig[260];
  uint32_t nAside = 0;
  uint32_t pid = static_cast<uint32_t>(PlatProcessId());
  for (uint32_t i = 0; i < n; ++i) {
    FILESTATUS3 fs{};
    APIRET rcQ = DosQueryPathInfo(paths[i], FIL_STANDARD, &fs, sizeof fs);
    if (rcQ == ERROR_FILE_NOT_FOUND || rcQ == ERROR_PATH_NOT_FOUND) continue;
    uint16_t sev = SEV_ERROR;
    for (uint32_t t = 0; t < kAsideTries; ++t) {
      char name[64];
      char *q = name;
      auto put = [&](const char *s) { while (*s != '\0') *q++ = *s++; };
      put(".ldmdel-");
      char digits[24];
      NumberToDigits(pid, digits, 8, 16);
      digits[8] = '-';
      NumberToDigits(i * kAsideTries + t, digits + 9, 4, 16);
      digits[13] = '\0';
      put(digits);
      *q = '\0';
      char *pszAside = inDirOf(phPool, paths[i], name);
      if (pszAside == nullptr) return SEV_SEVERE;
      APIRET rc = DosMove(paths[i], pszAside);
      if (rc == NO_ERROR) {
        j.steps[j.n++] = Step{Step::MOVE, paths[i], pszAside, nullptr, 0};
        orig[nAside] = paths[i];
        aside[nAside++] = pszAside;
        sev = SEV_OK;
        break;
      }
      if (rc != ERROR_ACCESS_DENIED || t + 1 == kAsideTries) {
        sev = osReply(rc, nullptr, paths[i]);
        break;
      }
    }
    if (sev != SEV_OK) {
      undo(j, phPool);
      return sev;
    }
  }
  for (uint32_t i = 0; i < nAside; ++i) {
    APIRET rc = DosDelete(aside[i]);
    if (rc == NO_ERROR) continue;
    if (i == 0) {
      uint16_t sev = osReply(rc, nullptr, orig[0]);
      undo(j, phPool);
      return sev;
    }
    // The family is gone under its names; the file left behind is named.
    uint16_t sev = osReply(rc, nullptr, aside[i]);
    for (uint32_t k = i + 1; k < nAside; ++k) (void)DosDelete(aside[k]);
    j.n = 0;
    return sev;
  }
  j.n = 0;
  return SEV_OK;
}

}  // namespace

uint32_t w_DDMDelFil(void *pParms) {
  auto *p = static_cast<DelFilParms *>(pParms);
  if (p == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, 7, nullptr);
  if (QelTraceOn(TRC_PARMS)) {
    if (p->FileName == nullptr)
      traceText(1, "w_DDMDelFil:FileName is NULL", nullptr);
    else
      traceText(1, "w_DDMDelFil:FileName", p->FileName);
    traceNum(2, "w_DDMDelFil:Flags", p->Flags);
  }
  const char *pszName = p->FileName;
  if (pszName == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, 7, nullptr);
  uint16_t sevV = VerifyTORVFileByName(pszName);
  if (sevV == 0) return SEV_ERROR;
  if ((p->Flags & ~uint32_t{LDM_FIL_ERASE}) != 0)
    return reply(CP_RPY_F205, SEV_SEVERE, p->Flags & ~uint32_t{LDM_FIL_ERASE}, pszName);
  const int erase = (p->Flags & LDM_FIL_ERASE) != 0 ? 1 : 0;

  uint32_t hPool = QELRUN_NEW_POOL;
  auto done = [&](uint16_t s) {
    if (hPool != QELRUN_NEW_POOL) (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
    return uint32_t{s};
  };
  uint8_t *pList = nullptr;
  uint16_t sev = readFamilyAttrs(pszName, &hPool, &pList);
  if (sev >= SEV_ERROR) return done(sev);
  if (uint16_t s = AttrFamilyNamesCheck(pszName, pList); s != SEV_OK) return done(s);
  if (hasAltIndexes(pList)) return done(reply(CP_RPY_123C, SEV_ERROR, kVarRefused, pszName));
  if (QelListFind(pList, CP_BASEFILE) != nullptr)
    return done(reply(CP_RPY_123C, SEV_ERROR, kVarRefused, pszName));
  if (isTrue(QelListFind(pList, CP_FILPRT)))
    return done(reply(CP_RPY_123C, SEV_ERROR, kVarProtected, pszName));
  uint16_t accMth = 0;
  uint32_t caps = 0;
  const char *pszBase = nullptr;
  if (uint16_t s = GetAccessCapability(pList, &accMth, &caps, &pszBase, pszName); s != SEV_OK)
    return done(s);

  LDMHANDLE h = nullptr;
  uint16_t sevO = OpenFile(pszName, CP_ACCMTH_1405, kDelIntents, LDM_SHARE_EXCLUSIVE, nullptr, &h,
                           kDelOpenFlags);
  if (sevO != SEV_OK && sevO != SEV_WARNING) return done(sevO);
  if (h != nullptr) {
    if (uint16_t s = refuseWhenShared(h); s != SEV_OK) {
      (void)CloseFile(h);
      return done(s);
    }
  }
  Journal *pJ = static_cast<Journal *>(GetMemory(&hPool, sizeof(Journal), QELRUN_MEM_WORK));
  if (pJ == nullptr) {
    if (h != nullptr) (void)CloseFile(h);
    return done(LogOutofMemory());
  }
  pJ->n = 0;
  Journal &j = *pJ;

  const bool alt = h != nullptr && (h->pAFE->flags & AFE_HAS_BASFILNM) != 0;
  const uint8_t *pPrm = QelListFind(pList, CP_PRMINDEX);
  const char *paths[2] = {pszName, nullptr};
  uint32_t nPaths = 1;
  uint8_t *pOldAltList = nullptr;
  char *pszBasePath = nullptr;
  sev = SEV_OK;
  if (alt) {
    pszBasePath = poolString(&hPool, h->pBaseLink->pAFE->pFileName,
                             std::strlen(h->pBaseLink->pAFE->pFileName));
    sev = pszBasePath != nullptr ? RemoveFromAltIndexList(h, &pOldAltList, &hPool) : uint16_t{SEV_SEVERE};
    if (sev < SEV_ERROR && erase != 0) sev = QelSevMax(sev, ClearIndexFile(h, 1));
  } else if (h != nullptr && sevO == SEV_OK) {
    if (pPrm != nullptr) {
      char *pszPrm = nullptr;
      sev = AttrFamilyPath(pszName, pPrm, &hPool, &pszPrm);
      if (sev == SEV_OK) paths[nPaths++] = pszPrm;
      OFI *pPrmOfi = primaryOfi(h);
      if (sev == SEV_OK && erase != 0 && pPrmOfi != nullptr) sev = QelSevMax(sev, ClearIndexFile(pPrmOfi, 1));
    }
    if (sev < SEV_ERROR && erase != 0) sev = QelSevMax(sev, WipeRecordSlots(h->pBaseLink));
  }
  if (h != nullptr) sev = QelSevMax(sev, static_cast<uint16_t>(CloseFile(h) & 0xFFFFu));
  if (sev >= SEV_ERROR) {
    if (pOldAltList != nullptr) (void)writeOneByPath(pszBasePath, pOldAltList, &hPool);
    return done(sev);
  }
  if (pOldAltList != nullptr) j.steps[j.n++] = Step{Step::ATTR, nullptr, pszBasePath, pOldAltList, CP_ALTINDLS};
  uint16_t sevD = deleteMembers(paths, nPaths, &hPool, j);
  return done(QelSevMax(sev, sevD));
}

// ---- renaming ------------------------------------------------------------------------------

namespace {

// The plan of a rename: members to move, in order, and the attributes that
// name them to rewrite afterwards (at the members' new places).
struct RenamePlan {
  const char *from[260];
  const char *to[260];
  uint32_t nMoves = 0;
  const char *attrPath[260];
  const uint8_t *attrObj[260];
  uint32_t nAttrs = 0;
};

// The name held by an attribute object matches pszPath (its bare name, or
// the path itself).
bool namesFile(const uint8_t *pObj, const char *pszPath) {
  const char *n = pObj != nullptr ? AttrObjName(pObj, nullptr) : nullptr;
  return n != nullptr && (std::strcmp(n, GetName(pszPath, nullptr)) == 0 || std::strcmp(n, pszPath) == 0);
}

}  // namespace

namespace {

// Checks that the primary index pszPrm names pszOld as its base and plans
// its new ".DDM_BASEFILE" (the new name without directory).
uint16_t RenameBaseInPrimaryIndex(const char *pszPrm, const char *pszOld, const char *pszNew,
                                  uint32_t *phPool, RenamePlan *pPlan, const char *pszPrmNew) {
  HFILE hPrm = 0;
  uint16_t sev = openMember(pszPrm, &hPrm);
  if (sev != SEV_OK) return sev;
  uint8_t *pBaseObj = nullptr;
  sev = readOneByHandle(hPrm, CP_BASEFILE, phPool, &pBaseObj);
  (void)DosClose(hPrm);
  if (sev >= SEV_ERROR) return sev;
  if (!namesFile(pBaseObj, pszOld)) return reply(CP_RPY_125A, SEV_ERROR, 0, pszPrm);
  uint8_t *pNew = nameObjOf(phPool, CP_BASEFILE, pszNew, ATTR_BASEFILE_LEN);
  if (pNew == nullptr) return SEV_SEVERE;
  pPlan->attrPath[pPlan->nAttrs] = pszPrmNew;
  pPlan->attrObj[pPlan->nAttrs++] = pNew;
  return SEV_OK;
}

// Checks that every alternate index of the base file's ".DDM_ALTINDLS"
// names pszOld as its base, and plans its new ".DDM_BASFILNM" (and its move
// when the base goes to another directory).
uint16_t RenameBaseInAltIndexes(const uint8_t *pAltIndLs, const char *pszOld, const char *pszNew,
                                uint32_t *phPool, RenamePlan *pPlan) {
  const bool move = !sameDirectory(pszOld, pszNew);
  for (const uint8_t *e = AttrAltIndexFirst(pAltIndLs); e != nullptr; e = AttrAltIndexNext(pAltIndLs, e)) {
    if (pPlan->nAttrs + 2 >= 260 || pPlan->nMoves + 2 >= 260) return reply(CP_RPY_125A, SEV_ERROR, 0, pszOld);
    char *pszAlt = nullptr;
    uint16_t sev = AttrFamilyPath(pszOld, e, phPool, &pszAlt);
    if (sev != SEV_OK) return sev;
    uint8_t *pList = nullptr;
    sev = readFamilyAttrs(pszAlt, phPool, &pList);
    if (sev >= SEV_ERROR) return sev;
    if (!namesFile(QelListFind(pList, CP_BASFILNM), pszOld)) return reply(CP_RPY_125A, SEV_ERROR, 0, pszAlt);
    const char *pszAt = pszAlt;
    if (move) {
      char *pszTo = inDirOf(phPool, pszNew, GetName(pszAlt, nullptr));
      if (pszTo == nullptr) return SEV_SEVERE;
      pPlan->from[pPlan->nMoves] = pszAlt;
      pPlan->to[pPlan->nMoves++] = pszTo;
      pszAt = pszTo;
    }
    uint8_t *pNew = nameObjOf(phPool, CP_BASFILNM, pszNew, 0);
    if (pNew == nullptr) return SEV_SEVERE;
    pPlan->attrPath[pPlan->nAttrs] = pszAt;
    pPlan->attrObj[pPlan->nAttrs++] = pNew;
  }
  return SEV_OK;
}

// Plans the base file's ".DDM_ALTINDLS" with the entry of the alternate
// index pszAlt renamed to pszNew (without directory).
uint16_t RenameInAltIndexList(const char *pszBase, const char *pszAlt, const char *pszNew,
                              uint32_t *phPool, RenamePlan *pPlan) {
  HFILE hBase = 0;
  uint16_t sev = openMember(pszBase, &hBase);
  if (sev != SEV_OK) return sev;
  uint8_t *pOld = nullptr;
  sev = readOneByHandle(hBase, CP_ALTINDLS, phPool, &pOld);
  (void)DosClose(hBase);
  if (sev >= SEV_ERROR) return sev;
  if (pOld == nullptr) return reply(CP_RPY_125A, SEV_ERROR, 0, pszBase);
  const char *own = GetName(pszAlt, nullptr);
  const char *newName = GetName(pszNew, nullptr);
  uint32_t cbNewEntry = static_cast<uint32_t>(std::strlen(newName)) + ATTR_NAME_EXTRA;
  auto *pNew = static_cast<uint8_t *>(GetMemory(phPool, QelObjLen(pOld) + cbNewEntry, QELRUN_MEM_WORK));
  if (pNew == nullptr) return LogOutofMemory();
  uint32_t off = DDM_HDR;
  bool found = false;
  for (const uint8_t *e = AttrAltIndexFirst(pOld); e != nullptr; e = AttrAltIndexNext(pOld, e)) {
    const char *name = AttrObjName(e, nullptr);
    if (!found && name != nullptr && std::strcmp(name, own) == 0) {
      off += AttrNameObjWrite(pNew + off, CP_FILNAMOBJ, newName, 0);
      found = true;
      continue;
    }
    std::memcpy(pNew + off, e, QelObjLen(e));
    off += QelObjLen(e);
  }
  if (!found) return reply(CP_RPY_125A, SEV_ERROR, 0, pszBase);
  QelObjSetHdr(pNew, off, CP_ALTINDLS);
  pPlan->attrPath[pPlan->nAttrs] = pszBase;
  pPlan->attrObj[pPlan->nAttrs++] = pNew;
  return SEV_OK;
}

}  // namespace

uint32_t w_DDMRnmFil(void *pParms) {
  auto *p = static_cast<RnmFilParms *>(pParms);
  if (p == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, 7, nullptr);
  if (QelTraceOn(TRC_PARMS)) {
    if (p->FileName == nullptr)
      traceText(1, "w_DDMRnmFil:FileName is NULL", nullptr);
    else
      traceText(1, "w_DDMRnmFil:FileName", p->FileName);
    if (p->NewFileName == nullptr)
      traceText(2, "w_DDMRnmFil:NewFileName is NULL", nullptr);
    else
      traceText(2, "w_DDMRnmFil:NewFileName", p->NewFileName);
  }
  const char *pszName = p->FileName;
  const char *pszNew = p->NewFileName;
  if (pszName == nullptr || pszNew == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, 7, nullptr);
  if (*pszNew == '\0') return reply(CP_RPY_124F, SEV_ERROR, 0, pszNew);
  if (std::strcmp(pszName, pszNew) == 0) return reply(CP_RPY_123A, SEV_WARNING, 0, pszName);
  if (VerifyTORVFileByName(pszName) == 0) return SEV_ERROR;

  uint32_t hPool = QELRUN_NEW_POOL;
  auto done = [&](uint16_t s) {
    if (hPool != QELRUN_NEW_POOL) (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
    return uint32_t{s};
  };
  uint8_t *pList = nullptr;
  uint16_t sev = readFamilyAttrs(pszName, &hPool, &pList);
  if (sev >= SEV_ERROR) return done(sev);
  if (uint16_t s = AttrFamilyNamesCheck(pszName, pList); s != SEV_OK) return done(s);
  if (QelListFind(pList, CP_BASEFILE) != nullptr)
    return done(reply(CP_RPY_123C, SEV_ERROR, kVarRefused, pszName));
  const bool alt = QelListFind(pList, CP_BASFILNM) != nullptr;
  const char *newBare = GetName(pszNew, nullptr);
  if (!AttrFamilyNameOk(newBare, static_cast<uint32_t>(std::strlen(newBare))))
    return done(reply(CP_RPY_124F, SEV_ERROR, 0, pszNew));
  // An alternate index stays in its base file's directory: that is where
  // the base looks for it.
  if (alt && !sameDirectory(pszName, pszNew)) return done(reply(CP_RPY_123C, SEV_ERROR, kVarRefused, pszNew));

  LDMHANDLE h = nullptr;
  sev = OpenFile(pszName, CP_ACCMTH_1405, kRnmIntents, LDM_SHARE_EXCLUSIVE, nullptr, &h, OPEN_F_GRANT);
  if (sev >= SEV_ERROR || h == nullptr) return done(sev);
  if (uint16_t s = refuseWhenShared(h); s != SEV_OK) {
    (void)CloseFile(h);
    return done(s);
  }
  // The base file of an alternate index, as the open found it; then the
  // open is closed: the members are read and planned by name from here.
  char *pszBaseCopy = nullptr;
  if (alt) {
    const char *pszBase = h->pBaseLink->pAFE->pFileName;
    pszBaseCopy = poolString(&hPool, pszBase, std::strlen(pszBase));
  }
  sev = QelSevMax(sev, static_cast<uint16_t>(CloseFile(h) & 0xFFFFu));
  if (sev >= SEV_ERROR) {
    // The close writes every member's dates one after another; one that
    // failed part way leaves the data file's change date apart from its
    // last write or from its indexes' base change date, and the family
    // would no longer open.  Nothing is moved yet: the dates are brought
    // back in step with the file system, so the family stays as it was.
    (void)FileSpec_DateTime_SyncToFS(pszName);
    return done(sev);
  }
  auto *pPlan = static_cast<RenamePlan *>(GetMemory(&hPool, sizeof(RenamePlan), QELRUN_MEM_WORK));
  auto *pJ = static_cast<Journal *>(GetMemory(&hPool, sizeof(Journal), QELRUN_MEM_WORK));
  if (pPlan == nullptr || pJ == nullptr || (alt && pszBaseCopy == nullptr)) return done(LogOutofMemory());
  pPlan->nMoves = 0;
  pPlan->nAttrs = 0;
  pJ->n = 0;
  RenamePlan &plan = *pPlan;
  plan.from[plan.nMoves] = pszName;
  plan.to[plan.nMoves++] = pszNew;

  uint16_t sevP = SEV_OK;
  if (alt) {
    sevP = RenameInAltIndexList(pszBaseCopy, pszName, pszNew, &hPool, &plan);
  } else {
    if (const uint8_t *pPrm = QelListFind(pList, CP_PRMINDEX); pPrm != nullptr) {
      char *pszPrm = nullptr;
      sevP = AttrFamilyPath(pszName, pPrm, &hPool, &pszPrm);
      uint32_t cbIdx = pLdmShared->MaxPathLength + 1;
      char *pszPrmNew = sevP == SEV_OK ? static_cast<char *>(GetMemory(&hPool, cbIdx, QELRUN_MEM_WORK)) : nullptr;
      if (sevP == SEV_OK && pszPrmNew == nullptr) sevP = LogOutofMemory();
      // The index gets the name the naming rule gives the new record file's
      // name (probed in the new name's directory).
      if (sevP == SEV_OK) sevP = MakeIndexFileName(pszNew, pszPrmNew, cbIdx);
      if (sevP == SEV_OK) sevP = RenameBaseInPrimaryIndex(pszPrm, pszName, pszNew, &hPool, &plan, pszPrmNew);
      if (sevP == SEV_OK) {
        plan.from[plan.nMoves] = pszPrm;
        plan.to[plan.nMoves++] = pszPrmNew;
        uint8_t *pObj = nameObjOf(&hPool, CP_PRMINDEX, pszPrmNew, 0);
        if (pObj == nullptr) sevP = SEV_SEVERE;
        plan.attrPath[plan.nAttrs] = pszNew;
        plan.attrObj[plan.nAttrs++] = pObj;
      }
    }
    if (sevP < SEV_ERROR && hasAltIndexes(pList))
      sevP = RenameBaseInAltIndexes(QelListFind(pList, CP_ALTINDLS), pszName, pszNew, &hPool, &plan);
  }
  if (sevP >= SEV_ERROR) return done(QelSevMax(sev, sevP));

  Journal &j = *pJ;
  uint16_t sevX = SEV_OK;
  for (uint32_t i = 0; i < plan.nMoves && sevX == SEV_OK; ++i) sevX = moveMember(j, plan.from[i], plan.to[i]);
  for (uint32_t i = 0; i < plan.nAttrs && sevX == SEV_OK; ++i) {
    sevX = rewriteAttr(j, plan.attrPath[i], plan.attrObj[i], &hPool);
    if (sevX < SEV_ERROR) sevX = SEV_OK;
  }
  if (sevX != SEV_OK) undo(j, &hPool);
  return done(QelSevMax(sev, sevX));
}

// ---- clearing ------------------------------------------------------------------------------

uint32_t w_DDMClrFil(void *pParms) {
  auto *p = static_cast<ClrFilParms *>(pParms);
  if (p == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, 7, nullptr);
  if (QelTraceOn(TRC_PARMS)) {
    if (p->FileName == nullptr)
      traceText(1, "w_DDMClrFil:FileName is NULL", nullptr);
    else
      traceText(1, "w_DDMClrFil:FileName", p->FileName);
    traceNum(2, "w_DDMClrFil:Flags", p->Flags);
  }
  const char *pszName = p->FileName;
  if (pszName == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, 7, nullptr);
  if (VerifyTORVFileByName(pszName) == 0) return SEV_ERROR;
  if (p->Flags > LDM_FIL_ERASE) return reply(CP_RPY_F205, SEV_SEVERE, 0, pszName);
  const int erase = (p->Flags & LDM_FIL_ERASE) != 0 ? 1 : 0;

  uint32_t hPool = QELRUN_NEW_POOL;
  auto done = [&](uint16_t s) {
    if (hPool != QELRUN_NEW_POOL) (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
    return uint32_t{s};
  };
  uint8_t *pList = nullptr;
  uint16_t sev = readFamilyAttrs(pszName, &hPool, &pList);
  if (sev >= SEV_ERROR) return done(sev);
  if (uint16_t s = AttrFamilyNamesCheck(pszName, pList); s != SEV_OK) return done(s);
  if (QelListFind(pList, CP_BASEFILE) != nullptr)
    return done(reply(CP_RPY_123C, SEV_ERROR, kVarRefused, pszName));
  if (isTrue(QelListFind(pList, CP_FILPRT)))
    return done(reply(CP_RPY_123C, SEV_ERROR, kVarProtected, pszName));
  uint16_t accMth = 0;
  uint32_t caps = 0;
  const char *pszBase = nullptr;
  if (uint16_t s = GetAccessCapability(pList, &accMth, &caps, &pszBase, pszName); s != SEV_OK)
    return done(s);
  // The open must be one that writes the emptied state back at close: a
  // file without a changing capability is opened as if it had one.
  uint32_t intents = caps & (CAP_GET | kChangingIntents);
  uint32_t flags = 0;
  if ((intents & kChangingIntents) == 0) {
    intents |= CAP_MOD;
    flags = OPEN_F_GRANT;
  }
  LDMHANDLE h = nullptr;
  sev = OpenFile(pszName, CP_ACCMTH_1405, intents, LDM_SHARE_EXCLUSIVE, nullptr, &h, flags);
  if (sev >= SEV_ERROR || h == nullptr) return done(sev);
  if (uint16_t s = refuseWhenShared(h); s != SEV_OK) {
    (void)CloseFile(h);
    return done(s);
  }
  if ((h->pAFE->flags & AFE_HAS_BASFILNM) != 0) {
    sev = QelSevMax(sev, ClearIndexFile(h, erase));
  } else {
    OFI *pBase = h->pBaseLink;
    AFE *a = pBase->pAFE;
    if (erase != 0) sev = QelSevMax(sev, WipeRecordSlots(pBase));
    if (APIRET rc = DosSetFileSize(pBase->hFile, 0); rc != NO_ERROR) {
      sev = QelSevMax(sev, osReply(rc, pBase, a->pFileName));
    } else {
      a->eofNbr = 1;
      a->phyEof = 1;
      a->minArNb = 0;
      a->maxArNb = 0;
      pBase->o_cursor = 0;
      pBase->curRecNbr = 0;
      for (OFI *pIdx = pBase->pNextInOpen; pIdx != nullptr; pIdx = pIdx->pNextInOpen)
        sev = QelSevMax(sev, ClearIndexFile(pIdx, erase));
    }
  }
  sev = QelSevMax(sev, static_cast<uint16_t>(CloseFile(h) & 0xFFFFu));
  return done(sev);
}
