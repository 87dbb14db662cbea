/*
 * qelfile1 - opening and closing record files: the open command (16), the
 * close command (0) and the exported CloseFile, the routine OpenFile that
 * other commands call with relaxing flags, and the write-back of the
 * attributes an open keeps up to date (SetEA).
 *
 * An open is a chain of OFIs: the data file's OFI, then one OFI per index
 * file along next-in-open (a keyed file's primary index first, then the
 * alternate indexes).  Each file has one AFE in the shared AFE table, made by
 * its first open in any process and filled from its attributes; later opens
 * find it and read nothing from the file system beyond opening their
 * descriptor (whose sharing check the platform makes).  The last close of a
 * file frees its AFE.
 *
 * Pools.  The open has a pool of its own for the data file's OFI and its
 * buffers, each index file's OFI another; a short-lived work pool holds the
 * attribute list read by the check.  An AFE's blocks live in the AFE's own
 * pool (files.h).
 *
 * Opens of processes that are gone.  Every OFI records the process that made
 * it.  When an open finds a file's AFE, it first gives back the opens of
 * processes that no longer exist (their descriptors and locks died with
 * them): each such chain is closed as its process would have closed it, with
 * descriptors this process opens for the purpose.
 *
 * Everything runs inside the API mutex (the router's, or CloseFile's own).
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

constexpr char kComponent[] = "QELFILE1";
constexpr uint8_t kTraceType = 0x20;

// ---- tables ---------------------------------------------------------------------

// The access methods: code point, bit, file-system locality, refused for the
// direct and sequential classes.
struct AccMthRow {
  uint16_t cp;
  uint16_t bit;
  ULONG locality;
  bool refusedDirSeq;
};
constexpr AccMthRow kAccMethods[] = {
    {CP_ACCMTH_1405, 0x40, OPEN_FLAGS_RANDOMSEQUENTIAL, false},
    {CP_ACCMTH_1406, 0x20, OPEN_FLAGS_RANDOMSEQUENTIAL, true},
    {CP_ACCMTH_1407, 0x04, OPEN_FLAGS_RANDOMSEQUENTIAL, false},
    {CP_ACCMTH_1432, 0x40, OPEN_FLAGS_SEQUENTIAL, true},
    {CP_ACCMTH_1433, 0x04, OPEN_FLAGS_SEQUENTIAL, false},
    {CP_ACCMTH_1434, 0x40, OPEN_FLAGS_RANDOM, true},
    {CP_ACCMTH_1435, 0x04, OPEN_FLAGS_RANDOM, false},
};

const AccMthRow *accMthRow(uint16_t cp) {
  for (const AccMthRow &r : kAccMethods)
    if (r.cp == cp) return &r;
  return nullptr;
}

// The attributes an open reads, in this order.
constexpr uint16_t kOpenAttrs[] = {
    CP_ACCMTHLS, CP_ALTINDLS, CP_BASCHGDT, CP_BASEFILE, CP_BASFILNM, CP_DELCP,    CP_DFTREC,
    CP_DTACLSNM, CP_EOFNBR,   CP_FILCHGDT, CP_FILCLS,   CP_FILINISZ, CP_FILPRT,   CP_GETCP,
    CP_INSCP,    CP_KEYDEF,   CP_KEYDUPCP, CP_MAXARNB,  CP_MAXFILESIZE, CP_MINARNB, CP_MGMCLSNM,
    CP_MODCP,    CP_PHYEOF,   CP_PRMINDEX, CP_RECLEN,   CP_RECLENCL, CP_RTNCLS,   CP_STGCLSNM,
    CP_TITLE,    CP_VERSION};
static_assert(std::size(kOpenAttrs) == 30);

struct OpenCpList {
  uint8_t b[2 + 2 * std::size(kOpenAttrs)];
};
constexpr OpenCpList kOpenCpList = [] {
  OpenCpList l{};
  l.b[0] = static_cast<uint8_t>(std::size(kOpenAttrs));
  for (size_t i = 0; i < std::size(kOpenAttrs); ++i) {
    l.b[2 + 2 * i] = static_cast<uint8_t>(kOpenAttrs[i] & 0xFF);
    l.b[3 + 2 * i] = static_cast<uint8_t>(kOpenAttrs[i] >> 8);
  }
  return l;
}();

constexpr uint32_t kIntentBits = CAP_GET | CAP_INS | CAP_MOD | CAP_DEL;
constexpr uint32_t kChangingIntents = CAP_INS | CAP_MOD | CAP_DEL;
constexpr uint32_t kOptionBits = LDM_ACC_WRITETHRU | LDM_ACC_NOINHERIT | LDM_ACC_FAILONERR;
constexpr uint32_t kValidAccInt = kIntentBits | kOptionBits;   // 0x7F
constexpr uint32_t kInsertBufferMax = 524288;                  // 512 KiB
constexpr uint32_t kMaxRecLen = 64000;                         // the longest record a create allows
constexpr uint32_t kIndexRaiseFH = 20;                         // handles added on "too many open files"
constexpr uint16_t kCpIndexList = CP_ALTINDLS;                 // 0x144E: the AFE's index list
constexpr uint16_t kCpBaseObj = CP_BASEFILE;                   // 0xFF04
constexpr uint16_t kCpPrmObj = CP_PRMINDEX;                    // 0xFF03

// The key buffer's content while no key is built: "cursor before the first
// record" (length 0, code point 0x110B).  The key layer rebuilds it at the
// first positioning.
constexpr uint16_t kCpKeyNone = CP_EOFNBR;

// ---- tracing -------------------------------------------------------------------------

void traceParm(uint32_t entryNo, const char *label, const void *pData, uint32_t cb) {
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label, cb, pData);
}
void traceAddr(uint32_t entryNo, const char *label, const void *p) {
  uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  traceParm(entryNo, label, &addr, sizeof addr);
}
void traceText(uint32_t entryNo, const char *label, const char *text) {
  traceParm(entryNo, label, text, text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0);
}

// ---- small helpers ---------------------------------------------------------------

uint16_t reply(uint16_t cp, uint16_t sev, uint32_t variable, const char *pszName) {
  uint16_t res = SEV_OK;
  (void)BldErrMsg(cp, sev, nullptr, variable, 0, 0, pszName, &res);
  return res;
}

uint16_t osReply(APIRET rc, const char *pszName) {
  uint16_t res = SEV_OK;
  (void)Err_Msg(static_cast<uint16_t>(rc), nullptr, pszName, &res);
  return res;
}

// The directory part of pszGiven followed by pszName, in a block of the pool.
char *siblingName(const char *pszGiven, const char *pszName, uint32_t *phPool) {
  uint32_t cbDir = 0;
  (void)GetName(pszGiven, &cbDir);
  size_t cbName = std::strlen(pszName);
  auto *p = static_cast<char *>(
      GetMemory(phPool, static_cast<uint32_t>(cbDir + cbName + 1), QELRUN_MEM_WORK));
  if (p == nullptr) return nullptr;
  std::memcpy(p, pszGiven, cbDir);
  std::memcpy(p + cbDir, pszName, cbName + 1);
  return p;
}

bool isIndexFile(const AFE *pAFE) { return (pAFE->flags & (AFE_HAS_BASEFILE | AFE_HAS_BASFILNM)) != 0; }

// The objects inside a collection object (the index list, ALTINDLS).
template <typename F>
void forEachInner(const uint8_t *pColl, F f) {
  uint32_t len = QelObjLen(pColl);
  for (uint32_t off = DDM_HDR; off + DDM_HDR <= len;) {
    const uint8_t *p = pColl + off;
    uint32_t l = QelObjLen(p);
    if (l < DDM_HDR || off + l > len) return;
    if (!f(p)) return;
    off += l;
  }
}

// True when another OFI of the file, of this process, uses the same
// descriptor (a second open that took over the first one's descriptor after
// a sharing violation): the descriptor is then kept for it.
bool descriptorShared(const OFI *pOfi) {
  const LdmLinks *anchor = &pOfi->pAFE->ofiList;
  for (const LdmLinks *p = anchor->next; p != anchor; p = p->next) {
    auto *o = reinterpret_cast<const OFI *>(p);
    if (o != pOfi && o->ownerPid == pOfi->ownerPid && o->hFile == pOfi->hFile) return true;
  }
  return false;
}

// Closes an open's descriptor unless another open of this process uses it;
// a failure is reported with the file's name.
uint16_t closeDescriptor(OFI *pOfi) {
  if (descriptorShared(pOfi)) return SEV_OK;
  APIRET rc = DosClose(pOfi->hFile);
  return rc == NO_ERROR ? uint16_t{SEV_OK} : osReply(rc, pOfi->pAFE->pFileName);
}

// Releases an OFI with its buffers and its pool; lowers the AFE's open count
// and frees the AFE with the last one.
void releaseOFI(OFI *pOfi) {
  uint32_t hPool = pOfi->hPool;
  if (pOfi->pRecordBuf != nullptr) (void)FreeMemory(hPool, pOfi->pRecordBuf, QELRUN_MEM_SHARED);
  if (pOfi->pKeyBuf != nullptr) (void)FreeMemory(hPool, pOfi->pKeyBuf, QELRUN_MEM_SHARED);
  if (pOfi->pIndexWork != nullptr) (void)FreeMemory(hPool, pOfi->pIndexWork, QELRUN_MEM_INDEX);
  AFE *pAFE = pOfi->pAFE;
  FreeOFI(pOfi);
  if (pAFE != nullptr) {
    pAFE->openCount -= 1;
    if (pAFE->openCount == 0)
      FreeAFE(pAFE);
    else {
      (void)UnLockAFE(pAFE, "AFE_Release");
      (void)UnLockTblAFE("AFE_Release");
    }
  }
  (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
}

// Closes a chain after a failed open: index structures, descriptors, OFIs.
uint16_t closeChain(OFI *pBase) {
  uint16_t sev = SEV_OK;
  for (OFI *p = pBase; p != nullptr;) {
    OFI *pNext = p->pNextInOpen;
    // Every OFI linked to an index header unlinks it, also one whose file's
    // damaged attributes no longer say it is an index file: a header left
    // behind would outlive the AFE whose pool holds it.
    if (p->pKeyCursor != nullptr && CloseIndexFile(p) != BT_OK) sev = QelSevMax(sev, SEV_ERROR);
    sev = QelSevMax(sev, closeDescriptor(p));
    releaseOFI(p);
    p = pNext;
  }
  return sev;
}

// ---- the process's handles -----------------------------------------------------------

QelRunHandleTable *processTable() {
  void *pProc = nullptr;
  if (SearchPidTid(&pProc, nullptr) != NO_ERROR || pProc == nullptr) return nullptr;
  return static_cast<QelRunProcess *>(pProc)->pHandleTable;
}

// Calls f(base OFI) for every open of the process; stops when f returns true.
template <typename F>
bool forEachProcessOpen(F f) {
  QelRunHandleTable *pTable = processTable();
  if (pTable == nullptr) return false;
  QelRunHandleEntry *a = QelRunHandleEntries(pTable);
  for (uint32_t i = 0; i < pTable->cEntries && a[i].usInUse != 0; ++i) {
    auto *h = static_cast<OFI *>(a[i].hFile);
    if (h == nullptr) continue;
    if (f(h->pBaseLink)) return true;
  }
  return false;
}

// A descriptor of this process for the data file pszFile (an open whose data
// file is that file, by its full name), for a second open refused by the
// sharing check.
bool processDataHandle(const char *pszFile, HFILE *phFile) {
  char szFull[FILES_FULLNAME_MAX];
  const char *pszName = FilesFullName(pszFile, szFull, sizeof szFull);
  return forEachProcessOpen([&](OFI *pBase) {
    if (std::strcmp(pBase->pAFE->pFileName, pszName) != 0) return false;
    *phFile = pBase->hFile;
    return true;
  });
}

// The same for an index file: any file of an open's chain after its data file.
bool processIndexHandle(const char *pszFile, HFILE *phFile) {
  char szFull[FILES_FULLNAME_MAX];
  const char *pszName = FilesFullName(pszFile, szFull, sizeof szFull);
  return forEachProcessOpen([&](OFI *pBase) {
    for (OFI *p = pBase->pNextInOpen; p != nullptr; p = p->pNextInOpen) {
      if (std::strcmp(p->pAFE->pFileName, pszName) == 0) {
        *phFile = p->hFile;
        return true;
      }
    }
    return false;
  });
}

// ---- the state of one OpenFile -----------------------------------------------------

struct OpenCtx {
  const char *pszName;      // the name given
  uint16_t accMth;
  uint32_t accInt;
  uint16_t fileShare;
  EAOP2 *pEABuf;
  uint32_t flags;
  uint32_t hWork = QELRUN_NEW_POOL;  // the work pool, released at the end
  ULONG mode = 0;                    // the operating-system open mode
  uint8_t *pList = nullptr;          // the attribute list read by the check (for pszName)
  const char *pszData = nullptr;     // the data file to open
  OFI *pHandle = nullptr;            // the handle being made
  uint32_t pid = 0;
};

// FileShare to the open mode's sharing; 0x1251 for another value.
uint16_t mapShare(OpenCtx &c) {
  switch (c.fileShare) {
    case LDM_SHARE_EXCLUSIVE: c.mode |= OPEN_SHARE_DENYREADWRITE; return SEV_OK;
    case LDM_SHARE_READ: c.mode |= OPEN_SHARE_DENYWRITE; return SEV_OK;
    case LDM_SHARE_ALL: c.mode |= OPEN_SHARE_DENYNONE; return SEV_OK;
    default: return reply(CP_RPY_1251, SEV_ERROR, c.fileShare, nullptr);
  }
}

// The access method against the file's class and access-method bits.
uint16_t checkAccessMethod(OpenCtx &c, uint16_t fileClass, uint16_t accMthBits) {
  const AccMthRow *r = accMthRow(c.accMth);
  if (r == nullptr) return reply(CP_RPY_1231, SEV_ERROR, c.accMth, nullptr);
  bool dirSeq = fileClass == CP_FILCLS_DIRECT || fileClass == CP_FILCLS_SEQUENTIAL;
  if ((r->refusedDirSeq && dirSeq) || (accMthBits & r->bit) == 0)
    return reply(CP_RPY_1230, SEV_ERROR, c.accMth, nullptr);
  c.mode |= r->locality;
  return SEV_OK;
}

// The reply of refused intents, built here with the intents' code points.
uint16_t refusedIntents(uint32_t refused) {
  uint16_t cps[4] = {0, 0, 0, 0};
  uint16_t n = 0;
  for (uint32_t i = 0; i < 4; ++i)
    if ((refused & (1u << i)) != 0) cps[n++] = pLdmShared->cpAccList[i];
  void *chain = Build_srvdgn(1, 0, nullptr);
  chain = Build_accintls(4, cps, chain);
  chain = Build_svrcod(SEV_ERROR, chain);
  uint16_t rc = LogRpyMsg(CP_RPY_125C, chain);
  return rc != 0 ? rc : uint16_t{SEV_ERROR};
}

// The access intents against the file's capability bits.
uint16_t checkIntents(OpenCtx &c, uint32_t caps) {
  if ((c.accInt & ~kValidAccInt) != 0)
    return reply(CP_RPY_F205, SEV_SEVERE, c.accInt & ~kValidAccInt, nullptr);
  if ((c.accInt & kIntentBits) == 0) return reply(CP_RPY_1266, SEV_ERROR, c.accInt, nullptr);
  uint32_t refused = c.accInt & ~(caps | kOptionBits);
  if (refused == 0 || (c.flags & OPEN_F_GRANT) != 0) {
    if ((c.accInt & kChangingIntents) != 0) c.mode |= OPEN_ACCESS_READWRITE;
    if ((c.accInt & LDM_ACC_WRITETHRU) != 0) c.mode |= OPEN_FLAGS_WRITE_THROUGH;
    if ((c.accInt & LDM_ACC_NOINHERIT) != 0) c.mode |= OPEN_FLAGS_NOINHERIT;
    if ((c.accInt & LDM_ACC_FAILONERR) != 0) c.mode |= OPEN_FLAGS_FAIL_ON_ERROR;
    return SEV_OK;
  }
  if ((c.flags & OPEN_F_INTENTS_123C) != 0) return reply(CP_RPY_123C, SEV_ERROR, 0, c.pszName);
  return refusedIntents(refused);
}

// The access-method bits of an ACCMTHLS object; false when it is missing,
// empty or holds something that is not an access method.
bool accMthBitsOf(const uint8_t *pAccMthLs, uint16_t *pBits) {
  if (pAccMthLs == nullptr) return false;
  uint32_t n = QelObjDataLen(pAccMthLs) / 2;
  if (n == 0) return false;
  uint16_t bits = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const AccMthRow *r = accMthRow(QelGet16(QelObjData(pAccMthLs) + 2 * i));
    if (r == nullptr) return false;
    bits |= r->bit;
  }
  *pBits = bits;
  return true;
}

uint32_t capsOf(const uint8_t *pList) {
  static constexpr struct { uint16_t cp; uint32_t bit; } kCaps[] = {
      {CP_GETCP, CAP_GET}, {CP_INSCP, CAP_INS}, {CP_MODCP, CAP_MOD}, {CP_DELCP, CAP_DEL}};
  uint32_t caps = 0;
  for (const auto &k : kCaps) {
    const uint8_t *p = QelListFind(pList, k.cp);
    if (p != nullptr && QelObjDataLen(p) >= 1 && QelDdmBool(QelObjData(p)[0])) caps |= k.bit;
  }
  return caps;
}

// An object of the list whose data holds a NUL-terminated name; null when
// absent or not a name.
const char *nameIn(const uint8_t *pList, uint16_t cp) {
  const uint8_t *p = QelListFind(pList, cp);
  return p != nullptr && QelObjLen(p) >= DDM_HDR ? AttrObjName(p, nullptr) : nullptr;
}

// ---- the dead processes' opens ------------------------------------------------------------

uint16_t closeOneOfChain(OFI *pOfi, bool writeBack);
OFI *chainStart(OFI *pOfi);

// Gives back the open of a process that is gone, whose chain starts at
// pBase: its buffered records, changed index blocks and kept attributes are
// written through descriptors of this process, then its structures are
// released.  What cannot be written is reported and left.
void giveBackChain(OFI *pBase) {
  for (OFI *p = pBase; p != nullptr;) {
    OFI *pNext = p->pNextInOpen;
    HFILE hOwn = 0;
    ULONG action = 0;
    ULONG access = (p->accessIntents & kChangingIntents) != 0 ? OPEN_ACCESS_READWRITE
                                                               : OPEN_ACCESS_READONLY;
    APIRET rc = DosOpen(p->pAFE->pFileName, &hOwn, &action, 0, FILE_NORMAL,
                        OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                        access | OPEN_SHARE_DENYNONE, nullptr);
    p->hFile = hOwn;
    p->ownerPid = 0;
    if (rc == NO_ERROR && p->openDone == 0) {
      // An open killed part-way: its AFE may be half filled, so nothing of
      // it is written.
      p->accessIntents &= ~kChangingIntents;
      p->bufferedCount = 0;
      (void)closeOneOfChain(p, false);
      (void)DosClose(hOwn);
    } else if (rc == NO_ERROR) {
      (void)closeOneOfChain(p, true);
      (void)DosClose(hOwn);
    } else {
      // Nothing can be written without a descriptor: unlink the index
      // position without writing, so the header stays for the other opens.
      p->accessIntents &= ~kChangingIntents;
      p->bufferedCount = 0;
      (void)closeOneOfChain(p, false);
    }
    releaseOFI(p);
    p = pNext;
  }
}

bool afeInTable(const AFE *pAFE) {
  const LdmLinks *anchor = &pLdmShared->AFEAnchor.links;
  for (const LdmLinks *p = anchor->next; p != anchor; p = p->next)
    if (reinterpret_cast<const AFE *>(p) == pAFE) return true;
  return false;
}

// Gives back every open of the AFE whose process is gone.  The AFE itself
// may go with them; the caller looks the name up again.
void giveBackDeadOpens(AFE *pAFE, uint32_t pid) {
  for (;;) {
    OFI *pDead = nullptr;
    const LdmLinks *anchor = &pAFE->ofiList;
    for (const LdmLinks *p = anchor->next; p != anchor && pDead == nullptr; p = p->next) {
      auto *o = reinterpret_cast<OFI *>(const_cast<LdmLinks *>(p));
      if (o->ownerPid != pid && o->ownerPid != 0 && PlatProcessAlive(o->ownerPid) == 0) pDead = o;
    }
    if (pDead == nullptr) return;
    giveBackChain(chainStart(pDead));
    if (!afeInTable(pAFE)) return;
  }
}

// ---- recovery after a process ended inside a command ----------------------------------

// This process's id and the process the lock named dead, for the
// predicates below (set by FilesRecoverDeadOwner).  The dead owner counts as
// gone even while it is a zombie that its parent has not reaped yet.
uint32_t gRecoverer = 0;
uint32_t gDeadOwner = 0;

bool ownerGone(uint32_t pid) {
  return pid != 0 && pid != gRecoverer && (pid == gDeadOwner || PlatProcessAlive(pid) == 0);
}

// An open of a process that is gone and could change its file.
bool suspectOpen(const OFI *pOfi) {
  return ownerGone(pOfi->ownerPid) && (pOfi->accessIntents & kChangingIntents) != 0;
}

// True when pOfi is an OFI of some AFE of the table (a close killed
// part-way has released the data file's OFI before its index files').
bool ofiLive(const OFI *pOfi) {
  const LdmLinks *anchor = &pLdmShared->AFEAnchor.links;
  for (const LdmLinks *p = anchor->next; p != anchor; p = p->next) {
    const LdmLinks *ofis = &reinterpret_cast<const AFE *>(p)->ofiList;
    for (const LdmLinks *q = ofis->next; q != ofis; q = q->next)
      if (reinterpret_cast<const OFI *>(q) == pOfi) return true;
  }
  return false;
}

// The OFI of the table whose next in open is pOfi, or null.
OFI *livePredecessor(const OFI *pOfi) {
  const LdmLinks *anchor = &pLdmShared->AFEAnchor.links;
  for (const LdmLinks *p = anchor->next; p != anchor; p = p->next) {
    const LdmLinks *ofis = &reinterpret_cast<const AFE *>(p)->ofiList;
    for (const LdmLinks *q = ofis->next; q != ofis; q = q->next) {
      auto *o = reinterpret_cast<OFI *>(const_cast<LdmLinks *>(q));
      if (o->pNextInOpen == pOfi) return o;
    }
  }
  return nullptr;
}

// The start of the chain an OFI belongs to: its base OFI, or, when a close
// killed part-way released that one already, the first OFI of the chain
// still there.
OFI *chainStart(OFI *pOfi) {
  if (ofiLive(pOfi->pBaseLink)) return pOfi->pBaseLink;
  while (OFI *pPrev = livePredecessor(pOfi)) pOfi = pPrev;
  return pOfi;
}

// The first OFI of the AFE table whose process is gone, or null.
OFI *firstDeadOpen() {
  const LdmLinks *anchor = &pLdmShared->AFEAnchor.links;
  for (const LdmLinks *p = anchor->next; p != anchor; p = p->next) {
    const LdmLinks *ofis = &reinterpret_cast<const AFE *>(p)->ofiList;
    for (const LdmLinks *q = ofis->next; q != ofis; q = q->next) {
      auto *o = reinterpret_cast<OFI *>(const_cast<LdmLinks *>(q));
      if (ownerGone(o->ownerPid)) return o;
    }
  }
  return nullptr;
}

// Pools that structures of the AFE table still own: each AFE's and each
// OFI's (an AFE outlives the process whose open made it).
int poolKept(uint32_t hPool, void *) {
  const LdmLinks *anchor = &pLdmShared->AFEAnchor.links;
  for (const LdmLinks *p = anchor->next; p != anchor; p = p->next) {
    const auto *pAFE = reinterpret_cast<const AFE *>(p);
    if (pAFE->hPool == hPool) return 1;
    for (const LdmLinks *q = pAFE->ofiList.next; q != &pAFE->ofiList; q = q->next)
      if (reinterpret_cast<const OFI *>(q)->hPool == hPool) return 1;
  }
  return 0;
}

// Record files with an index that a gone process had open for change: their
// names, copied into the work pool, for the check against the records once
// the opens are given back.
enum { kMaxSuspectFiles = 64 };
uint32_t suspectFiles(const char **apszNames, uint32_t *phWork) {
  uint32_t n = 0;
  const LdmLinks *anchor = &pLdmShared->AFEAnchor.links;
  for (const LdmLinks *p = anchor->next; p != anchor && n < kMaxSuspectFiles; p = p->next) {
    const LdmLinks *ofis = &reinterpret_cast<const AFE *>(p)->ofiList;
    for (const LdmLinks *q = ofis->next; q != ofis && n < kMaxSuspectFiles; q = q->next) {
      auto *o = reinterpret_cast<OFI *>(const_cast<LdmLinks *>(q));
      if (!suspectOpen(o) || chainStart(o) != o) continue;
      // The name the open was made under (a keyed file's primary index);
      // the chain's first OFI when a close had released the data file's.
      const OFI *pPath = o->pBaseLink == o && o->pAccessPath != nullptr ? o->pAccessPath : o;
      const char *pszName = pPath->pAFE->pFileName;
      // A close killed part-way leaves the index files' OFIs alone: the
      // check opens the record file their base-file name gives, since an
      // index file does not open on its own.
      if (pPath->pBaseLink != pPath && (pPath->pAFE->flags & AFE_HAS_BASEFILE) != 0 &&
          pPath->pAFE->pBaseObj != nullptr) {
        const char *pszBase = AttrObjName(pPath->pAFE->pBaseObj, nullptr);
        char *pszData = pszBase != nullptr ? siblingName(pszName, pszBase, phWork) : nullptr;
        if (pszData == nullptr) return n;
        pszName = pszData;
      }
      bool known = false;
      for (uint32_t i = 0; i < n && !known; ++i) known = std::strcmp(apszNames[i], pszName) == 0;
      if (known) continue;
      size_t cb = std::strlen(pszName) + 1;
      auto *pCopy = static_cast<char *>(GetMemory(phWork, static_cast<uint32_t>(cb), QELRUN_MEM_WORK));
      if (pCopy == nullptr) return n;
      std::memcpy(pCopy, pszName, cb);
      apszNames[n++] = pCopy;
    }
  }
  return n;
}

// Opens a record file for reading and holds its indexes against its
// records; an index that does not agree is marked damaged.  A family the
// open refuses (a close killed between writing the data file's and the
// index files' change dates leaves them apart) is rebuilt at once, which
// also writes the dates in step.  The number of indexes marked or rebuilt.
uint32_t checkAgainstRecords(const char *pszName) {
  LDMHANDLE h = nullptr;
  if (OpenFile(pszName, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_ALL, nullptr, &h, OPEN_F_GRANT) >=
          SEV_ERROR ||
      h == nullptr) {
    uint32_t nRebuilt = 0;
    (void)IndexRepair(pszName, &nRebuilt);
    return nRebuilt;
  }
  uint32_t nMarked = 0;
  OFI *pBad = nullptr;
  uint32_t blk = 0;
  bool already = false;
  for (OFI *p = h->pBaseLink->pNextInOpen; p != nullptr; p = p->pNextInOpen)
    already = already || IndexIsDamaged(p);
  // Agreement not shown (a disagreement, or a check that could not run to
  // its end) marks the index it stopped at, or every index when it named
  // none: the next user repairs them.
  if (!already && IndexCheckRecords(h->pBaseLink, &pBad, &blk) != NO_ERROR) {
    for (OFI *p = h->pBaseLink->pNextInOpen; p != nullptr; p = p->pNextInOpen) {
      if (pBad != nullptr && p != pBad) continue;
      (void)IndexMarkDamagedByName(p->pAFE->pFileName, true);
      ++nMarked;
    }
  }
  (void)CloseFile(h);
  return nMarked;
}

// ---- checking an open -------------------------------------------------------------------

// Check of an open of a file whose AFE exists.
uint16_t checkKnown(OpenCtx &c, AFE *pAFE) {
  uint16_t sev = mapShare(c);
  if (sev >= SEV_ERROR) return sev;
  if ((pAFE->flags & (AFE_BASEFILE_F | AFE_HAS_BASFILNM)) == 0)
    return reply(CP_RPY_123C, SEV_ERROR, 0, c.pszName);
  c.pszData = c.pszName;
  if (pAFE->pBaseObj != nullptr) {
    const char *base = AttrObjName(pAFE->pBaseObj, nullptr);
    c.pszData = base != nullptr ? siblingName(c.pszName, base, &c.hWork) : nullptr;
    if (c.pszData == nullptr) return LogOutofMemory();
  }
  sev = checkAccessMethod(c, pAFE->fileClass, pAFE->accessMethods);
  if (sev >= SEV_ERROR) return sev;
  sev = checkIntents(c, pAFE->capabilities);
  (void)UnLockAFE(pAFE, "AFE_Release");
  (void)UnLockTblAFE("AFE_Release");
  return sev;
}

// Check of an open of a file no open knows: its attributes are read.
uint16_t checkNew(OpenCtx &c) {
  FILESTATUS4 fs{};
  APIRET rc = DosQueryPathInfo(c.pszName, FIL_QUERYEASIZE, &fs, sizeof fs);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND || rc == ERROR_OPEN_FAILED) {
    if ((c.flags & OPEN_F_MAY_BE_MISSING) != 0) return SEV_WARNING;
    return reply(CP_RPY_120E, SEV_ERROR, 0, c.pszName);
  }
  if (rc != NO_ERROR) return osReply(rc, c.pszName);
  if ((fs.attrFile & FILE_DIRECTORY) != 0) return reply(CP_RPY_123B, SEV_ERROR, 1, c.pszName);

  uint32_t cbList = 2 * fs.cbList + 2;
  c.pList = static_cast<uint8_t *>(GetMemory(&c.hWork, cbList, QELRUN_MEM_WORK));
  if (c.pList == nullptr) return LogOutofMemory();
  QelPut16(c.pList, 0);
  uint16_t sev = GetAttributeByNameN(c.pszName, kOpenCpList.b, c.pList, cbList, c.hWork);
  if (sev >= SEV_ERROR) {
    c.pList = nullptr;
    return sev;
  }
  sev = QelSevMax(sev, mapShare(c));
  if (sev >= SEV_ERROR) return sev;
  if (VerifyTORVFile(c.pList) == 0) return reply(CP_RPY_123B, SEV_ERROR, 1, c.pszName);
  if (QelListFind(c.pList, CP_BASEFILE) != nullptr) return reply(CP_RPY_123C, SEV_ERROR, 0, c.pszName);
  c.pszData = c.pszName;
  if (QelListFind(c.pList, CP_BASFILNM) != nullptr) {
    const char *base = nameIn(c.pList, CP_BASFILNM);
    if (base == nullptr) return reply(CP_RPY_125A, SEV_ERROR, 0, c.pszName);
    c.pszData = siblingName(c.pszName, base, &c.hWork);
    if (c.pszData == nullptr) return LogOutofMemory();
  }
  const uint8_t *pCls = QelListFind(c.pList, CP_FILCLS);
  if (pCls == nullptr || QelObjDataLen(pCls) < 2) return reply(CP_RPY_125A, SEV_ERROR, 0, c.pszName);
  uint16_t bits = 0;
  if (!accMthBitsOf(QelListFind(c.pList, CP_ACCMTHLS), &bits))
    return reply(CP_RPY_125A, SEV_ERROR, 0, c.pszName);
  sev = QelSevMax(sev, checkAccessMethod(c, QelObjRead16(pCls), bits));
  if (sev >= SEV_ERROR) return sev;
  return QelSevMax(sev, checkIntents(c, capsOf(c.pList)));
}

uint16_t checkOpen(OpenCtx &c) {
  uint8_t fCreate = 0;
  AFE *pAFE = SearchAFE(c.pszName, &fCreate, c.hWork);
  if (pAFE != nullptr) {
    giveBackDeadOpens(pAFE, c.pid);
    fCreate = 0;
    pAFE = SearchAFE(c.pszName, &fCreate, c.hWork);
  }
  return pAFE != nullptr ? checkKnown(c, pAFE) : checkNew(c);
}

// ---- filling an AFE ----------------------------------------------------------------------

// A copy of an object, or a new name object, from the AFE's pool.
uint8_t *afeCopy(AFE *pAFE, const uint8_t *pObj) {
  auto *p = static_cast<uint8_t *>(GetMemory(&pAFE->hPool, QelObjLen(pObj), QELRUN_MEM_WORK));
  if (p != nullptr) std::memcpy(p, pObj, QelObjLen(pObj));
  return p;
}
uint8_t *afeNameObj(AFE *pAFE, uint16_t cp, const uint8_t *pAttr) {
  const char *name = AttrObjName(pAttr, nullptr);
  if (name == nullptr) name = "";
  const char *part = GetName(name, nullptr);
  uint32_t cb = static_cast<uint32_t>(std::strlen(part)) + ATTR_NAME_EXTRA;
  auto *p = static_cast<uint8_t *>(GetMemory(&pAFE->hPool, cb, QELRUN_MEM_WORK));
  if (p != nullptr) (void)AttrNameObjWrite(p, cp, part, 0);
  return p;
}

uint32_t num32(const uint8_t *p) { return QelObjDataLen(p) >= 4 ? QelObjRead32(p) : 0; }
bool isTrue(const uint8_t *p) { return QelObjDataLen(p) >= 1 && QelDdmBool(QelObjData(p)[0]); }

uint16_t fillAFE(AFE *pAFE, const uint8_t *pList) {
  const uint8_t *pPrm = nullptr, *pAlt = nullptr;
  bool haveBasChgDt = false;
  const uint8_t *p = QelListFirst(pList);
  for (uint16_t i = 0; i < QelListCount(pList); ++i, p = QelObjNext(p)) {
    bool ok = true;
    switch (QelObjCp(p)) {
      case CP_FILCLS: pAFE->fileClass = QelObjDataLen(p) >= 2 ? QelObjRead16(p) : 0; break;
      case CP_EOFNBR: pAFE->eofNbr = num32(p); break;
      case CP_RECLEN: pAFE->recLen = num32(p); break;
      case CP_RECLENCL: pAFE->recLenCl = QelObjDataLen(p) >= 2 ? QelObjRead16(p) : 0; break;
      case CP_MINARNB: pAFE->minArNb = num32(p); break;
      case CP_MAXARNB: pAFE->maxArNb = num32(p); break;
      case CP_PHYEOF: pAFE->phyEof = num32(p); break;
      case CP_MAXFILESIZE: pAFE->maxFileSize = num32(p); break;
      case CP_FILCHGDT:
        if (QelObjLen(p) >= uint32_t{DDM_HDR} + DDM_DATE_LEN) std::memcpy(pAFE->filChgDt, QelObjData(p), DDM_DATE_LEN);
        break;
      case CP_BASCHGDT:
        if (QelObjLen(p) >= uint32_t{DDM_HDR} + DDM_DATE_LEN) {
          std::memcpy(pAFE->basChgDt, QelObjData(p), DDM_DATE_LEN);
          haveBasChgDt = true;
        }
        break;
      case CP_GETCP: if (isTrue(p)) pAFE->capabilities |= CAP_GET; break;
      case CP_INSCP: if (isTrue(p)) pAFE->capabilities |= CAP_INS; break;
      case CP_MODCP: if (isTrue(p)) pAFE->capabilities |= CAP_MOD; break;
      case CP_DELCP: if (isTrue(p)) pAFE->capabilities |= CAP_DEL; break;
      case CP_KEYDUPCP: if (isTrue(p)) pAFE->flags |= AFE_DUPKEYS; break;
      case CP_ACCMTHLS: {
        uint32_t n = QelObjDataLen(p) / 2;
        for (uint32_t k = 0; k < n; ++k) {
          const AccMthRow *r = accMthRow(QelGet16(QelObjData(p) + 2 * k));
          if (r == nullptr) break;
          pAFE->accessMethods |= r->bit;
        }
        break;
      }
      case CP_KEYDEF: {
        ok = (pAFE->pKeyDef = afeCopy(pAFE, p)) != nullptr;
        pAFE->flags |= AFE_NO_DESCKEY;
        for (uint32_t off = DDM_HDR; off + 16 <= QelObjLen(p); off += 16)
          if (QelGet16(p + off + 6) == CP_KEY_DESCENDING) pAFE->flags &= ~AFE_NO_DESCKEY;
        break;
      }
      case CP_VERSION: {
        const char *v = AttrObjName(p, nullptr);
        if (v == nullptr) break;
        size_t cb = std::strlen(v) + 1;
        pAFE->pVersion = static_cast<char *>(
            GetMemory(&pAFE->hPool, static_cast<uint32_t>(cb), QELRUN_MEM_WORK));
        ok = pAFE->pVersion != nullptr;
        if (ok) std::memcpy(pAFE->pVersion, v, cb);
        break;
      }
      case CP_BASFILNM:
        ok = (pAFE->pBaseObj = afeCopy(pAFE, p)) != nullptr;
        pAFE->flags |= AFE_HAS_BASFILNM;
        break;
      case CP_BASEFILE:
        ok = (pAFE->pBaseObj = afeNameObj(pAFE, kCpBaseObj, p)) != nullptr;
        pAFE->flags |= AFE_HAS_BASEFILE;
        break;
      case CP_PRMINDEX:
        ok = (pPrm = afeNameObj(pAFE, kCpPrmObj, p)) != nullptr;
        pAFE->flags |= AFE_HAS_INDEXES;
        break;
      case CP_ALTINDLS:
        if (QelObjLen(p) > DDM_HDR) {
          pAlt = p;
          pAFE->flags |= AFE_HAS_INDEXES;
        }
        break;
      default: break;
    }
    if (!ok) return LogOutofMemory();
  }
  if (!haveBasChgDt) std::memset(pAFE->basChgDt, 0, DDM_DATE_LEN);
  if ((pAFE->flags & (AFE_HAS_BASEFILE | AFE_HAS_BASFILNM)) != 0) return SEV_OK;

  // The open's record buffer, its slot size and every slot offset come from
  // the record length: a data file without one a create could give it
  // (missing, 0 or above the longest record) has damaged attributes.
  if (pAFE->recLen == 0 || pAFE->recLen > kMaxRecLen)
    return reply(CP_RPY_125A, SEV_ERROR, 0, pAFE->pFileName);
  pAFE->flags |= AFE_BASEFILE_F;
  if (pPrm != nullptr && pAlt != nullptr) {
    uint32_t len = QelObjLen(pPrm) + QelObjLen(pAlt);
    auto *q = static_cast<uint8_t *>(GetMemory(&pAFE->hPool, len, QELRUN_MEM_WORK));
    if (q == nullptr) return LogOutofMemory();
    QelObjSetHdr(q, len, kCpIndexList);
    std::memcpy(q + DDM_HDR, pPrm, QelObjLen(pPrm));
    std::memcpy(q + DDM_HDR + QelObjLen(pPrm), QelObjData(pAlt), QelObjDataLen(pAlt));
    pAFE->pIndexList = q;
  } else if (pAlt != nullptr) {
    if ((pAFE->pIndexList = afeCopy(pAFE, pAlt)) == nullptr) return LogOutofMemory();
  } else if (pPrm != nullptr) {
    uint32_t len = QelObjLen(pPrm) + DDM_HDR;
    auto *q = static_cast<uint8_t *>(GetMemory(&pAFE->hPool, len, QELRUN_MEM_WORK));
    if (q == nullptr) return LogOutofMemory();
    QelObjSetHdr(q, len, kCpPrmObj);
    std::memcpy(q + DDM_HDR, pPrm, QelObjLen(pPrm));
    pAFE->pIndexList = q;
  }
  if (pPrm != nullptr) (void)FreeMemory(pAFE->hPool, const_cast<uint8_t *>(pPrm), QELRUN_MEM_WORK);
  return SEV_OK;
}

// Positioning walks the slots up to the end of file: an EOFNBR beyond the
// slots a data file holds is out of step with the file (a damaged attribute
// would have a next-positioning step over billions of empty slots).  A file
// whose size the platform clamps (4 GiB and more) is not checked.
uint16_t checkEndOfFile(const AFE *pAFE, HFILE hFile, const char *pszFile) {
  FILESTATUS3 fs{};
  if (APIRET rc = DosQueryFileInfo(hFile, FIL_STANDARD, &fs, sizeof fs); rc != NO_ERROR)
    return osReply(rc, pszFile);
  if (fs.cbFile == 0xFFFFFFFFu) return SEV_OK;
  uint64_t cbSlot = RecioSlotSize(pAFE);
  uint64_t slots = (uint64_t{fs.cbFile} + cbSlot - 1) / cbSlot;
  if (uint64_t{pAFE->eofNbr} > slots + 1) return reply(CP_RPY_125A, SEV_ERROR, 0, pszFile);
  return SEV_OK;
}

// Finds or creates the AFE of pszFile (open on hFile).  A new AFE is filled
// from pList when that was read for the same name, else from the attributes
// read through the descriptor.  Null with the severity on failure.
AFE *findOrMakeAFE(OpenCtx &c, const char *pszFile, HFILE hFile, uint32_t hPool, uint16_t *pSev) {
  uint8_t fCreate = 1;
  AFE *pAFE = SearchAFE(pszFile, &fCreate, hPool);
  if (pAFE == nullptr) {
    *pSev = SEV_SEVERE;
    return nullptr;
  }
  if (fCreate != 1) return pAFE;

  const uint8_t *pList = c.pList != nullptr && std::strcmp(pszFile, c.pszName) == 0 ? c.pList : nullptr;
  uint8_t *pRead = nullptr;
  uint16_t sev = SEV_OK;
  if (pList == nullptr) {
    FILESTATUS4 fs{};
    APIRET rc = DosQueryFileInfo(hFile, FIL_QUERYEASIZE, &fs, sizeof fs);
    if (rc != NO_ERROR) {
      sev = osReply(rc, pszFile);
    } else {
      uint32_t cb = 2 * fs.cbList + 2;
      pRead = static_cast<uint8_t *>(GetMemory(&c.hWork, cb, QELRUN_MEM_WORK));
      if (pRead == nullptr) {
        sev = LogOutofMemory();
      } else {
        QelPut16(pRead, 0);
        sev = GetAttributeByHandleN(hFile, kOpenCpList.b, pRead, cb, c.hWork);
        pList = pRead;
      }
    }
  }
  if (sev < SEV_ERROR) sev = QelSevMax(sev, fillAFE(pAFE, pList));
  if (sev < SEV_ERROR && !isIndexFile(pAFE)) sev = QelSevMax(sev, checkEndOfFile(pAFE, hFile, pszFile));
  if (pRead != nullptr) (void)FreeMemory(c.hWork, pRead, QELRUN_MEM_WORK);
  *pSev = sev;
  if (sev >= SEV_ERROR) {
    FreeAFE(pAFE);
    return nullptr;
  }
  return pAFE;
}

// Releases an AFE after its OFI could not be made.
void dropAFE(AFE *pAFE) {
  if (pAFE->openCount == 0)
    FreeAFE(pAFE);
  else {
    (void)UnLockAFE(pAFE, "AFE_Release");
    (void)UnLockTblAFE("AFE_Release");
  }
}

// ---- making an OFI --------------------------------------------------------------------------

// The buffers of a data file's OFI.
uint16_t dataBuffers(const OpenCtx &c, OFI *pOfi) {
  AFE *pAFE = pOfi->pAFE;
  pOfi->bareSlots = RecioBareSlots(pAFE) ? 1 : 0;
  uint32_t cbRecord = pAFE->recLen + DDM_HDR;
  bool buffered = pAFE->fileClass == CP_FILCLS_SEQUENTIAL && c.flags != 2 && c.flags != 4 &&
                  (c.accInt == LDM_ACC_INS || c.accInt == (LDM_ACC_INS | LDM_ACC_FAILONERR)) &&
                  (c.fileShare == LDM_SHARE_EXCLUSIVE || c.fileShare == LDM_SHARE_READ);
  // A record longer than the largest insert buffer is written one by one.
  if (buffered && cbRecord <= kInsertBufferMax) {
    for (uint32_t cb = kInsertBufferMax; cb >= cbRecord; cb /= 2) {
      uint32_t h = pOfi->hPool;
      pOfi->pRecordBuf = static_cast<uint8_t *>(GetMemory(&h, cb, QELRUN_MEM_SHARED));
      if (pOfi->pRecordBuf != nullptr) {
        pOfi->bufferedInserts = 1;
        pOfi->bufferSize = cb;
        break;
      }
    }
    if (pOfi->pRecordBuf == nullptr) {
      (void)LogOutofMemory();
      return SEV_ERROR;
    }
    pOfi->bufferedCount = 0;
    pOfi->firstBuffered = pAFE->eofNbr;
  } else {
    uint32_t h = pOfi->hPool;
    pOfi->pRecordBuf = static_cast<uint8_t *>(GetMemory(&h, cbRecord, QELRUN_MEM_SHARED));
    if (pOfi->pRecordBuf == nullptr) {
      (void)LogOutofMemory();
      return SEV_ERROR;
    }
    std::memset(pOfi->pRecordBuf, 0, cbRecord);
    pOfi->bufferSize = cbRecord;
  }
  if ((pAFE->flags & AFE_HAS_INDEXES) != 0) {
    uint32_t h = pOfi->hPool;
    pOfi->pKeyBuf = static_cast<uint8_t *>(GetMemory(&h, LDM_KEYBUF_LEN, QELRUN_MEM_SHARED));
    if (pOfi->pKeyBuf == nullptr) {
      (void)LogOutofMemory();
      return SEV_ERROR;
    }
    std::memset(pOfi->pKeyBuf, 0, LDM_KEYBUF_LEN);
    QelObjSetHdr(pOfi->pKeyBuf, 0, kCpKeyNone);
  }
  return SEV_OK;
}

// Makes the OFI of one file of the open (pBase null: the data file's).
OFI *makeOFI(const OpenCtx &c, AFE *pAFE, HFILE hFile, uint32_t hPool, OFI *pBase, uint16_t *pSev) {
  OFI *pOfi = GetOFI(hPool);
  if (pOfi == nullptr) {
    *pSev = SEV_ERROR;
    return nullptr;
  }
  pOfi->pAFE = pAFE;
  pOfi->hFile = hFile;
  pOfi->accessIntents = c.accInt;
  pOfi->shareMode = c.fileShare;
  if (c.fileShare == LDM_SHARE_ALL ||
      (c.fileShare == LDM_SHARE_READ && (c.accInt & kChangingIntents) != 0))
    pOfi->shareMode += SHARE_LOCKING;
  const AccMthRow *r = accMthRow(c.accMth);
  pOfi->accessMethods = r != nullptr ? r->bit : 0;
  pOfi->accessMethodCp = c.accMth;
  pOfi->cursorFlags = CUR_OPEN;
  pOfi->pNextInOpen = nullptr;
  pOfi->pBaseLink = pBase != nullptr ? pBase : pOfi;
  pOfi->pAccessPath = pOfi;
  pOfi->ownerPid = c.pid;
  if (!isIndexFile(pAFE)) {
    if (uint16_t sev = dataBuffers(c, pOfi); sev >= SEV_ERROR) {
      if (pOfi->pRecordBuf != nullptr) (void)FreeMemory(hPool, pOfi->pRecordBuf, QELRUN_MEM_SHARED);
      if (pOfi->pKeyBuf != nullptr) (void)FreeMemory(hPool, pOfi->pKeyBuf, QELRUN_MEM_SHARED);
      FreeOFI(pOfi);
      *pSev = sev;
      return nullptr;
    }
  }
  LinkIn(&pAFE->ofiList, &pOfi->links);
  pAFE->openCount += 1;
  (void)UnLockAFE(pAFE, "AFE_Release");
  (void)UnLockTblAFE("AFE_Release");
  *pSev = SEV_OK;
  return pOfi;
}

// ---- opening the files ---------------------------------------------------------------------

// The 14 digits of two DDM dates compared field by field, each field ending
// early at a NUL.
bool sameDdmDate(const uint8_t *a, const uint8_t *b) {
  static constexpr struct { uint32_t off, len; } kFields[] = {
      {18, 2}, {16, 2}, {14, 2}, {12, 2}, {10, 2}, {6, 4}};
  for (const auto &f : kFields)
    if (std::strncmp(reinterpret_cast<const char *>(a + f.off),
                     reinterpret_cast<const char *>(b + f.off), f.len) != 0)
      return false;
  return true;
}

DdmDate ddmDateOf(const uint8_t *p) {
  DdmDate d{};
  std::memcpy(d.b, p, DDM_DATE_LEN);
  return d;
}

APIRET openDescriptor(const char *pszFile, ULONG mode, HFILE *phFile) {
  ULONG action = 0;
  return DosOpen(pszFile, phFile, &action, 0, FILE_NORMAL,
                 OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, mode, nullptr);
}

// Opens the data file and makes its OFI (the handle for now).
uint16_t openDataFile(OpenCtx &c) {
  if (SearchPidTid(nullptr, nullptr) != NO_ERROR) return LogOutofMemory();
  HFILE hFile = 0;
  bool borrowed = false;
  APIRET rc = openDescriptor(c.pszData, c.mode, &hFile);
  if (rc == ERROR_SHARING_VIOLATION && processDataHandle(c.pszData, &hFile)) {
    rc = NO_ERROR;
    borrowed = true;
  }
  if (rc == ERROR_OPEN_FAILED || rc == ERROR_FILE_NOT_FOUND) {
    if ((c.flags & OPEN_F_MAY_BE_MISSING) != 0) return SEV_WARNING;
    return reply(CP_RPY_120E, SEV_ERROR, 0, c.pszData);
  }
  if (rc != NO_ERROR) return osReply(rc, c.pszData);

  auto closeOwn = [&]() -> uint16_t {
    if (borrowed) return SEV_OK;
    APIRET rcClose = DosClose(hFile);
    return rcClose == NO_ERROR ? uint16_t{SEV_OK} : osReply(rcClose, c.pszData);
  };
  uint32_t hPool = QELRUN_NEW_POOL;
  if (GetMemory(&hPool, 1, QELRUN_MEM_WORK) == nullptr) {
    uint16_t sev = LogOutofMemory();
    return QelSevMax(sev, closeOwn());
  }
  uint16_t sev = SEV_OK;
  AFE *pAFE = findOrMakeAFE(c, c.pszData, hFile, hPool, &sev);
  if (pAFE == nullptr) {
    sev = QelSevMax(sev, closeOwn());
    (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
    return sev;
  }
  uint16_t sevOfi = SEV_OK;
  OFI *pOfi = makeOFI(c, pAFE, hFile, hPool, nullptr, &sevOfi);
  sev = QelSevMax(sev, sevOfi);
  if (pOfi == nullptr) {
    sev = QelSevMax(sev, closeOwn());
    dropAFE(pAFE);
    (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
    return sev;
  }
  c.pHandle = pOfi;
  if ((c.flags & OPEN_F_MAY_BE_MISSING) == 0 && pAFE->openCount == 1) {
    sev = QelSevMax(sev, FilChgDt_Verify(pAFE->pVersion, c.pszData, ddmDateOf(pAFE->filChgDt)));
    if (sev >= SEV_ERROR) {
      (void)closeChain(pOfi);
      c.pHandle = nullptr;
    }
  }
  return sev;
}

// Opens one index file of the data file's index list.
uint16_t openIndexFile(OpenCtx &c, OFI *pBase, const char *pszEntry, bool *pPrimaryFound) {
  uint32_t hPool = QELRUN_NEW_POOL;
  char *pszFile = siblingName(c.pszName, pszEntry, &hPool);
  if (pszFile == nullptr) return LogOutofMemory();
  auto releasePool = [&] { (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK); };

  HFILE hFile = 0;
  bool borrowed = false;
  APIRET rc = openDescriptor(pszFile, c.mode, &hFile);
  while (rc == ERROR_TOO_MANY_OPEN_FILES) {
    LONG add = kIndexRaiseFH;
    ULONG cur = 0;
    if (DosSetRelMaxFH(&add, &cur) != NO_ERROR) break;
    rc = openDescriptor(pszFile, c.mode, &hFile);
  }
  if (rc == ERROR_SHARING_VIOLATION && processIndexHandle(pszFile, &hFile)) {
    rc = NO_ERROR;
    borrowed = true;
  }
  if (rc != NO_ERROR) {
    uint16_t sev = SEV_OK;
    if (!((rc == ERROR_OPEN_FAILED || rc == ERROR_FILE_NOT_FOUND) &&
          (c.flags & OPEN_F_MAY_BE_MISSING) != 0))
      sev = rc == ERROR_OPEN_FAILED ? reply(CP_RPY_120E, SEV_ERROR, 0, pszFile) : osReply(rc, pszFile);
    releasePool();
    return sev;
  }
  auto closeOwn = [&]() -> uint16_t {
    if (borrowed) return SEV_OK;
    APIRET rcClose = DosClose(hFile);
    return rcClose == NO_ERROR ? uint16_t{SEV_OK} : osReply(rcClose, pszFile);
  };

  uint16_t sev = SEV_OK;
  AFE *pAFE = findOrMakeAFE(c, pszFile, hFile, hPool, &sev);
  OFI *pOfi = nullptr;
  if (pAFE != nullptr) {
    uint16_t sevOfi = SEV_OK;
    pOfi = makeOFI(c, pAFE, hFile, hPool, pBase, &sevOfi);
    sev = QelSevMax(sev, sevOfi);
    if (pOfi == nullptr) dropAFE(pAFE);
  }
  if (pOfi == nullptr) {
    sev = QelSevMax(sev, closeOwn());
    releasePool();
    return sev;
  }
  OFI *pLast = pBase;
  while (pLast->pNextInOpen != nullptr) pLast = pLast->pNextInOpen;
  pLast->pNextInOpen = pOfi;

  // The open was made through this alternate index when the given name
  // names it, however it was spelt.
  char szGiven[FILES_FULLNAME_MAX];
  if (std::strcmp(pAFE->pFileName, FilesFullName(c.pszName, szGiven, sizeof szGiven)) == 0) {
    pBase->pAccessPath = pOfi;
    c.pHandle = pOfi;
  } else if ((pAFE->flags & AFE_HAS_BASEFILE) != 0) {
    pBase->pAccessPath = pBase;
    c.pHandle = pOfi;
    *pPrimaryFound = true;
  }

  uint16_t rcIdx = OpenIndexFile(pOfi, pAFE->pFileName);
  if (rcIdx != BT_OK && (c.flags & OPEN_F_MAY_BE_MISSING) == 0)
    sev = QelSevMax(sev, rcIdx == SEV_SEVERE ? rcIdx : osReply(rcIdx, pszFile));
  // Every key the index hands out is copied into 261-byte key buffers with
  // the header's key length: one outside 1..255, or not the length of the
  // file's key definition, is a damaged header (block 0).  So is a block
  // geometry other than the one that length gives, or a count of blocks in
  // use beyond the file's end.
  if (rcIdx == BT_OK && (c.flags & OPEN_F_MAY_BE_MISSING) == 0) {
    // A primary index has its key definition in the data file's attributes.
    const uint8_t *pDef = pAFE->pKeyDef;
    if (pDef == nullptr && (pAFE->flags & AFE_HAS_BASEFILE) != 0) pDef = pBase->pAFE->pKeyDef;
    uint32_t L = IndexKeyLength(pOfi);
    if (L == 0 || L > uint32_t{LDM_KEYBUF_LEN} - DDM_HDR || !IndexHeaderSound(pOfi) ||
        (pDef != nullptr && KeyDefKeyLength(pDef) != L))
      sev = QelSevMax(sev, reply(CP_RPY_1249, SEV_ERROR, 0, pszFile));
  }

  if (sev < SEV_ERROR && (c.flags & OPEN_F_MAY_BE_MISSING) == 0 && pAFE->openCount == 1) {
    sev = QelSevMax(sev, FilChgDt_Verify(pAFE->pVersion, pszFile, ddmDateOf(pAFE->filChgDt)));
    if (pAFE->pVersion != nullptr && std::strcmp(pAFE->pVersion, kDdmVersionUnchecked) != 0 &&
        !sameDdmDate(pAFE->basChgDt, pBase->pAFE->filChgDt))
      sev = QelSevMax(sev, reply(CP_RPY_125A, SEV_SEVERE, 0, pszFile));
  }
  (void)FreeMemory(hPool, pszFile, QELRUN_MEM_WORK);
  return sev;
}

uint16_t openIndexFiles(OpenCtx &c, OFI *pBase) {
  const uint8_t *pList = pBase->pAFE->pIndexList;
  bool primaryFound = false;
  uint16_t sev = SEV_OK;
  forEachInner(pList, [&](const uint8_t *pEntry) {
    const char *name = AttrObjName(pEntry, nullptr);
    if (name == nullptr || *name == '\0') {
      sev = QelSevMax(sev, reply(CP_RPY_125A, SEV_ERROR, 0, c.pszName));
      return false;
    }
    sev = QelSevMax(sev, openIndexFile(c, pBase, name, &primaryFound));
    return sev < SEV_ERROR;
  });
  // Only a file that names a primary index needs one.
  bool wantsPrimary = false;
  forEachInner(pList, [&](const uint8_t *pEntry) {
    wantsPrimary = QelObjCp(pEntry) == kCpPrmObj;
    return false;
  });
  if (sev < SEV_ERROR && (c.flags & OPEN_F_MAY_BE_MISSING) == 0 && wantsPrimary && !primaryFound)
    sev = QelSevMax(sev, reply(CP_RPY_120E, SEV_ERROR, 0, c.pszName));
  return sev;
}

// ---- closing ----------------------------------------------------------------------------------

// Writes the records waiting in an open's insert buffer.
uint16_t writeBuffered(OFI *pOfi) {
  uint8_t *pCur = pOfi->ioArea;
  uint32_t cb = 0;
  uint16_t sev = FileIO_WriteParms_Set(pOfi, pOfi->firstBuffered - 1, 0, &pCur, &cb);
  if (sev != SEV_OK) return sev;
  sev = FileIO(pOfi, cb, 0, 0, pOfi->pAFE->eofNbr - 1);
  if (sev < SEV_ERROR) {
    pOfi->bufferedCount = 0;
    pOfi->firstBuffered = pOfi->pAFE->eofNbr;
  }
  return sev;
}

// Steps a-c of closing one OFI of a chain: index structures, buffered
// records, the kept attributes and their hand-over to the next OFI's file.
uint16_t closeOneOfChain(OFI *pOfi, bool writeBack) {
  uint16_t sev = SEV_OK;
  if (pOfi->pKeyCursor != nullptr && CloseIndexFile(pOfi) != BT_OK) sev = QelSevMax(sev, SEV_ERROR);
  if (writeBack && pOfi->bufferedInserts == 1 && pOfi->bufferedCount > 0) {
    uint16_t sevW = writeBuffered(pOfi);
    if (sevW >= SEV_ERROR) return sevW;
  }
  if (writeBack && (pOfi->accessIntents & kChangingIntents) != 0) {
    sev = QelSevMax(sev, SetEA(pOfi));
    if (OFI *pNext = pOfi->pNextInOpen; pNext != nullptr) {
      AFE *a = pOfi->pAFE, *b = pNext->pAFE;
      b->minArNb = a->minArNb;
      b->maxArNb = a->maxArNb;
      b->eofNbr = a->eofNbr;
      b->phyEof = a->phyEof;
      b->fileSize = a->fileSize;
      std::memcpy(b->basChgDt, a->basChgDt, DDM_DATE_LEN);
    }
  }
  return sev;
}

uint16_t lockFailed(uint16_t rc) {
  uint16_t sev = SEV_SEVERE;
  (void)BldErrMsg(CP_OS_ERROR, SEV_SEVERE, nullptr, rc, 0, 0, nullptr, &sev);
  return sev;
}

}  // namespace

// ---- recovery -----------------------------------------------------------------------------------

uint16_t FilesRecoverDeadOwner(uint32_t deadPid, FilesRecovery *pOut) {
  FilesRecovery r{};
  gRecoverer = PlatProcessId();
  gDeadOwner = deadPid;
  uint32_t hWork = QELRUN_NEW_POOL;
  const char *apszFiles[kMaxSuspectFiles];
  uint32_t nFiles = suspectFiles(apszFiles, &hWork);
  // Cache buffers a gone process may have left half changed are dropped
  // before its opens are given back, so that nothing of them is written.
  IndexRecoverHeaders(suspectOpen, &r.nIndexesReloaded, &r.nIndexesDamaged);
  while (OFI *pDead = firstDeadOpen()) {
    giveBackChain(chainStart(pDead));
    ++r.nOpensGivenBack;
  }
  // An open killed part-way leaves index headers no open uses and AFEs
  // without OFIs (made, not yet filled): nobody else can be inside an open
  // now, so they go.
  for (bool again = true; again;) {
    again = false;
    const LdmLinks *anchor = &pLdmShared->AFEAnchor.links;
    for (const LdmLinks *p = anchor->next; p != anchor; p = p->next) {
      auto *pAFE = reinterpret_cast<AFE *>(const_cast<LdmLinks *>(p));
      if (pAFE->ofiList.next != &pAFE->ofiList) continue;
      IndexDropHeadersOf(pAFE);
      pAFE->openCount = 0;
      FreeAFE(pAFE);
      again = true;
      break;
    }
  }
  // What is left of the gone processes' pools belonged to their commands.
  r.nPoolsReleased = QelRunReleasePoolsOfGone(poolKept, nullptr);
  // The owner of the mutex died inside a command: what its last command
  // wrote may stop part-way between an index and its records.
  if (deadPid != 0)
    for (uint32_t i = 0; i < nFiles; ++i) r.nIndexesDamaged += checkAgainstRecords(apszFiles[i]);
  if (hWork != QELRUN_NEW_POOL) (void)FreeMemory(hWork, nullptr, QELRUN_MEM_WORK);
  gDeadOwner = 0;
  if (pOut != nullptr) *pOut = r;
  return SEV_OK;
}

// ---- OpenFile ---------------------------------------------------------------------------------

uint16_t OpenFile(const char *pszFileName, uint16_t accessMethod, uint32_t accIntList,
                  uint16_t fileShare, EAOP2 *pEABuf, LDMHANDLE *phFile, uint32_t openFlags) {
  (void)LockTblAFE("DDMOpenAFE");
  if (phFile != nullptr) *phFile = nullptr;
  if (pszFileName == nullptr) {
    (void)UnLockTblAFE("DDMOpenAFE");
    return reply(CP_RPY_F212, SEV_SEVERE, 7, nullptr);
  }
  OpenCtx c{pszFileName, accessMethod, accIntList, fileShare, pEABuf, openFlags};
  c.pid = PlatProcessId();

  uint16_t sev = checkOpen(c);
  bool stop = sev >= SEV_ERROR || ((openFlags & OPEN_F_MAY_BE_MISSING) != 0 && sev == SEV_WARNING);
  if (!stop) {
    sev = QelSevMax(sev, openDataFile(c));
    stop = sev >= SEV_ERROR || c.pHandle == nullptr;
  }
  OFI *pBase = c.pHandle;
  if (!stop && (pBase->pAFE->flags & AFE_HAS_INDEXES) != 0 && pBase->pAFE->pIndexList != nullptr) {
    sev = QelSevMax(sev, openIndexFiles(c, pBase));
    if (sev >= SEV_ERROR) {
      (void)closeChain(pBase);
      c.pHandle = nullptr;
    }
  }
  if (sev < SEV_ERROR && c.pHandle != nullptr) {
    if (QelRunAddHandle(c.pHandle) != NO_ERROR) {
      sev = QelSevMax(sev, LogOutofMemory());
      (void)closeChain(pBase);
      c.pHandle = nullptr;
    }
  }
  if (sev < SEV_ERROR && c.pHandle != nullptr && pEABuf != nullptr) {
    uint16_t sevQ = InfoQueryByHandle(pBase->pAccessPath, pEABuf);
    if (sevQ != SEV_OK) {
      sev = QelSevMax(sev, sevQ);
      QelRunRemoveHandle(c.pHandle);
      (void)closeChain(pBase);
      c.pHandle = nullptr;
    }
  }
  if (sev < SEV_ERROR && c.pHandle != nullptr)
    for (OFI *p = pBase; p != nullptr; p = p->pNextInOpen) p->openDone = 1;
  if (phFile != nullptr) *phFile = sev < SEV_ERROR ? c.pHandle : nullptr;
  if (c.hWork != QELRUN_NEW_POOL) (void)FreeMemory(c.hWork, nullptr, QELRUN_MEM_WORK);
  (void)UnLockTblAFE("DDMOpenAFE");
  return sev;
}

uint32_t w_DDMOpenRF(void *pParms) {
  auto *p = static_cast<OpenRFParms *>(pParms);
  if (p == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, 7, nullptr);
  if (QelTraceOn(TRC_PARMS)) {
    traceText(1, "w_DDMOpeRFn:FileName", p->FileName);
    traceAddr(2, "w_DDMOpenRF:&FileHandle", p->pFileHandle);
    traceParm(3, "w_DDMOpenRF:AccessMethod", &p->AccessMethod, sizeof p->AccessMethod);
    traceParm(4, "w_DDMOpenRF:AccIntList", &p->AccIntList, sizeof p->AccIntList);
    traceParm(5, "w_DDMOpenRF:FileShare", &p->FileShare, sizeof p->FileShare);
    traceAddr(6, "w_DDMOpenRF:&EABuf", p->pEABuf);
  }
  if (p->FileName == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, 7, nullptr);
  if (p->pFileHandle == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, 8, p->FileName);
  LDMHANDLE h = nullptr;
  uint16_t sev = OpenFile(p->FileName, p->AccessMethod, p->AccIntList, p->FileShare, p->pEABuf, &h, 0);
  *p->pFileHandle = h;
  return sev;
}

// ---- CloseFile --------------------------------------------------------------------------------

bool FilesOfiOfProcess(const OFI *pOfi) {
  if (pOfi == nullptr || PlatAreaContains(pOfi) == 0) return false;
  return forEachProcessOpen([&](OFI *pBase) {
    for (const OFI *p = pBase; p != nullptr; p = p->pNextInOpen)
      if (p == pOfi) return true;
    return false;
  });
}

uint32_t CloseFile(LDMHANDLE hFile) {
  if (!LdmStartupEnsure()) return LdmStartupAnswer();
  (void)LockTblAFE("DDMCloseAFE");
  Anchor *pAnchor = pLdmShared->pAPIAnchor;
  if (uint16_t rc = APIlockit(pAnchor); rc != 0) {
    (void)UnLockTblAFE("DDMCloseAFE");
    return lockFailed(rc);
  }
  if (QelTraceOn(TRC_PARMS)) traceAddr(7, "CloseFile:FileHandle", hFile);
  if (!FilesOfiOfProcess(hFile)) {
    uint16_t sev = reply(CP_RPY_1257, SEV_ERROR, 0, nullptr);
    APIunlockit(pAnchor);
    (void)UnLockTblAFE("DDMCloseAFE");
    return sev;
  }

  uint16_t sev = SEV_OK;
  OFI *pBase = hFile->pBaseLink;
  // Steps that can keep the open (a failed write of buffered records) come
  // first, before anything is released.
  if (pBase->bufferedInserts == 1 && pBase->bufferedCount > 0) {
    uint16_t sevW = writeBuffered(pBase);
    if (sevW >= SEV_ERROR) {
      (void)UnLockFile(pBase, "DDMCloseRF");
      APIunlockit(pAnchor);
      (void)UnLockTblAFE("DDMCloseAFE");
      return sevW;
    }
  }
  for (OFI *p = pBase; p != nullptr;) {
    OFI *pNext = p->pNextInOpen;
    QelRunRemoveHandle(p);
    sev = QelSevMax(sev, closeOneOfChain(p, true));
    sev = QelSevMax(sev, closeDescriptor(p));
    releaseOFI(p);
    p = pNext;
  }
  APIunlockit(pAnchor);
  (void)UnLockTblAFE("DDMCloseAFE");
  return sev;
}

uint32_t w_DDMCloseRF(void *pParms) {
  auto *p = static_cast<CloseRFParms *>(pParms);
  if (p == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, 1, nullptr);
  if (QelTraceOn(TRC_PARMS)) traceAddr(8, "w_DDMCloseRF:FileHandle", p->FileHandle);
  return CloseFile(p->FileHandle) & 0xFFFFu;
}

// ---- SetEA --------------------------------------------------------------------------------------

uint16_t SetEA(OFI *pOfi) {
  AFE *pAFE = pOfi->pAFE;
  const char *pszName = pAFE->pFileName;
  uint32_t cbList = 512;
  const uint8_t *pFirst = nullptr;
  if (!isIndexFile(pAFE) && pAFE->pIndexList != nullptr) {
    forEachInner(pAFE->pIndexList, [&](const uint8_t *e) {
      pFirst = e;
      return false;
    });
    if (pFirst != nullptr) cbList += QelObjLen(pFirst);
  }
  uint32_t hPool = pOfi->hPool;
  auto *pList = static_cast<uint8_t *>(GetMemory(&hPool, cbList, QELRUN_MEM_WORK));
  if (pList == nullptr) return LogOutofMemory();

  uint16_t sev = SEV_OK;
  OSDATE now{};
  sev = QelSevMax(sev, GetOSDate(&now));
  now.seconds = static_cast<uint8_t>(now.seconds & ~1u);
  DdmDate dNow{};
  if (DateConvert(&now, &dNow) != NO_ERROR) std::memset(&dNow, 0, sizeof dNow);
  if ((pAFE->flags & AFE_BASEFILE_F) != 0) std::memcpy(pAFE->basChgDt, dNow.b, DDM_DATE_LEN);

  uint8_t *pCur = pList + 2;
  uint16_t count = 0;
  auto add = [&](uint32_t len) {
    pCur += len;
    ++count;
  };
  if (isIndexFile(pAFE)) {
    add(AttrDateObjWrite(pCur, CP_BASCHGDT, ddmDateOf(pAFE->basChgDt)));
    if ((pAFE->flags & AFE_HAS_BASEFILE) != 0 && pAFE->pBaseObj != nullptr) {
      const char *base = AttrObjName(pAFE->pBaseObj, nullptr);
      if (base != nullptr && std::strlen(base) + ATTR_NAME_EXTRA <= ATTR_BASEFILE_LEN)
        add(AttrNameObjWrite(pCur, CP_BASEFILE, base, ATTR_BASEFILE_LEN));
    }
  } else if (pFirst != nullptr && QelObjCp(pFirst) == kCpPrmObj) {
    // Only a file that has a primary index names it; the first entry of a
    // list of alternate indexes alone is no primary index.
    std::memcpy(pCur, pFirst, QelObjLen(pFirst));
    add(QelObjLen(pFirst));
  }
  add(QelObjWrite32(pCur, CP_MINARNB, pAFE->minArNb));
  add(QelObjWrite32(pCur, CP_MAXARNB, pAFE->maxArNb));
  add(QelObjWrite32(pCur, CP_PHYEOF, pAFE->phyEof));

  if (APIRET rc = DosResetBuffer(pOfi->hFile); rc != NO_ERROR)
    sev = QelSevMax(sev, reply(CP_OS_ERROR, SEV_ERROR, rc, pszName));
  FILESTATUS3 fs{};
  if (APIRET rc = DosQueryFileInfo(pOfi->hFile, FIL_STANDARD, &fs, sizeof fs); rc != NO_ERROR) {
    (void)FreeMemory(hPool, pList, QELRUN_MEM_WORK);
    return QelSevMax(sev, osReply(rc, pszName));
  }
  uint32_t size = fs.cbFile;
  add(QelObjWrite32(pCur, CP_FILBYTCN, size == 0 ? 0 : size / 1024 + 1));
  uint32_t filSiz = pAFE->fileSize;
  if (!isIndexFile(pAFE)) {
    if (pAFE->recLen == 0)
      filSiz = 0;
    else if (RecioBareSlots(pAFE))
      filSiz = size / pAFE->recLen;
    else
      filSiz = (size + pAFE->recLen + DDM_HDR - 1) / (pAFE->recLen + DDM_HDR);
    pAFE->fileSize = filSiz;
  }
  add(QelObjWrite32(pCur, CP_FILSIZ, filSiz));
  add(QelObjWrite32(pCur, CP_EOFNBR, pAFE->eofNbr));
  add(AttrDateObjWrite(pCur, CP_FILCHGDT, dNow));
  add(AttrDateObjWrite(pCur, CP_LSTACCDT, dNow));
  QelPut16(pList, count);

  sev = QelSevMax(sev, SetAttributeByHandle(pOfi->hFile, pszName, pList, hPool));
  (void)FreeMemory(hPool, pList, QELRUN_MEM_WORK);

  FDATE d{};
  d.year = static_cast<USHORT>((now.year - 1980) & 0x7F);
  d.month = now.month & 0x0F;
  d.day = now.day & 0x1F;
  FTIME t{};
  t.hours = now.hours & 0x1F;
  t.minutes = now.minutes & 0x3F;
  t.twosecs = static_cast<USHORT>((now.seconds / 2) & 0x1F);
  fs.fdateLastWrite = d;
  fs.ftimeLastWrite = t;
  fs.fdateLastAccess = d;
  fs.ftimeLastAccess = t;
  if (APIRET rc = DosSetFileInfo(pOfi->hFile, FIL_STANDARD, &fs, sizeof fs); rc != NO_ERROR)
    sev = QelSevMax(sev, osReply(rc, pszName));
  return sev;
}

// ---- GetAccessCapability ---------------------------------------------------------------------

uint16_t GetAccessCapability(const uint8_t *pAttrList, uint16_t *pAccMth, uint32_t *pCaps,
                             const char **ppszBase, const char *pszFileName) {
  uint16_t bits = 0;
  if (!accMthBitsOf(QelListFind(pAttrList, CP_ACCMTHLS), &bits))
    return reply(CP_RPY_125A, SEV_ERROR, 0, pszFileName);
  *pAccMth = bits;
  *pCaps = capsOf(pAttrList);
  for (uint16_t cp : {CP_BASFILNM, CP_BASEFILE}) {
    if (const char *name = nameIn(pAttrList, cp); name != nullptr) {
      *ppszBase = GetName(name, nullptr);
      break;
    }
  }
  return SEV_OK;
}
