/*
 * qelopnls - the list of what a system has open and locked: the worker
 * w_DDMQueryOpens (function code 49).
 *
 * Everything the list says is read from the open-file model in the shared
 * data area: the AFE table, each AFE's OFIs, and in each open's data-file
 * OFI the record it holds.  An open is a chain of OFIs whose first, the data
 * file's OFI, is its own base link; the index files' OFIs of the chain are
 * counted with it, not listed.  A record lock is the held record of an open:
 * the record I/O keeps that field and the operating system's byte-range lock
 * in step (an open holds exactly one record lock or none), and the forced
 * locks a write takes for its own span never outlive the command, so under
 * the API mutex the held records are every record lock there is.
 *
 * Buffer layout (the caller's, described in qelldm.h):
 *
 *   offset                      size                          content
 *   0                           nOpens x sizeof(LDMOpenEntry)  one entry per open
 *   nOpens x sizeof(open entry) nLocks x sizeof(LDMLockEntry)  one entry per held record
 *
 * The list is written whole or not at all; entries are copied into place
 * with memcpy, so the caller's buffer needs no particular alignment for the
 * worker (only for the caller's own reading in place).
 *
 * Reads only: no open is given back, nothing of the table changes.  Runs
 * inside the API mutex taken by the router, which is all the exclusion the
 * table needs.
 */
#include <cstring>

#include "entry/entry.h"
#include "entry/workers.h"
#include "files/files.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"
#include "trace/trace.h"

namespace {

constexpr char kComponent[] = "QELOPNLS";
constexpr uint8_t kTraceType = 0x20;

// Diagnostics of reply 0xF212: the parameter missing.
constexpr uint32_t kDiagBlock = 0;
constexpr uint32_t kDiagBuf = 1;
constexpr uint32_t kDiagOpenCount = 3;
constexpr uint32_t kDiagLockCount = 4;

static_assert(sizeof(LDMOpenEntry) % 8 == 0 && sizeof(LDMLockEntry) % 8 == 0,
              "lock entries after the open entries stay aligned");

void traceAddr(uint32_t entryNo, const char *label, const void *p) {
  uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label, sizeof addr, &addr);
}
void traceNum(uint32_t entryNo, const char *label, uint32_t v) {
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label, sizeof v, &v);
}

uint16_t refuse(uint32_t diag, uint16_t *pResult) {
  uint16_t res = SEV_SEVERE;
  uint16_t rc = BldErrMsg(CP_RPY_F212, SEV_SEVERE, nullptr, diag, 0, 0, nullptr, &res);
  *pResult = QelSevMax(*pResult, QelSevMax(rc, res));
  return *pResult;
}

// ---- walking the table ---------------------------------------------------------------

// Calls fn(pOfi) for every OFI that starts an open: a data file's OFI, which
// is its own base link.  An index file's OFI left behind by a close that was
// killed part-way (its base already released) belongs to no open any more
// and is given back with its dead process; it is not listed.
template <typename Fn>
void forEachOpen(Fn fn) {
  const LdmLinks *anchor = &pLdmShared->AFEAnchor.links;
  for (const LdmLinks *p = anchor->next; p != anchor; p = p->next) {
    const auto *pAFE = reinterpret_cast<const AFE *>(p);
    for (const LdmLinks *q = pAFE->ofiList.next; q != &pAFE->ofiList; q = q->next) {
      const auto *o = reinterpret_cast<const OFI *>(q);
      if (o->pBaseLink == o) fn(o);
    }
  }
}

// The OFI the open positions through, whose file is the one it was opened
// as: an alternate index opened by its name, else the data file.
const OFI *accessPathOf(const OFI *pBase) {
  return pBase->pAccessPath != nullptr ? pBase->pAccessPath : pBase;
}

// The handle the open handed out: the OFI of the file it was opened as,
// except that an open of a keyed file by the record file's name hands out
// its primary index's OFI.
const OFI *handleOf(const OFI *pBase) {
  const OFI *pPath = accessPathOf(pBase);
  if (pPath != pBase) return pPath;
  for (const OFI *o = pBase->pNextInOpen; o != nullptr; o = o->pNextInOpen)
    if ((o->pAFE->flags & AFE_HAS_BASEFILE) != 0) return o;
  return pBase;
}

// Copies a file name into an entry's name field; the LDM_QRY_NAME_CUT flag
// when it had to be cut.
uint16_t copyName(char (&dst)[LDM_QRY_NAME_LEN], const char *pszName) {
  std::memset(dst, 0, sizeof dst);
  if (pszName == nullptr) return 0;
  size_t n = std::strlen(pszName);
  uint16_t flags = 0;
  if (n > sizeof dst - 1) {
    n = sizeof dst - 1;
    flags = LDM_QRY_NAME_CUT;
  }
  std::memcpy(dst, pszName, n);
  return flags;
}

uint16_t ownerFlags(const OFI *pBase) {
  uint16_t f = 0;
  if (pBase->ownerPid != 0 && PlatProcessAlive(pBase->ownerPid) == 0) f |= LDM_QRY_OWNER_GONE;
  if (pBase->openDone == 0) f |= LDM_QRY_INCOMPLETE;
  return f;
}

LDMOpenEntry openEntry(const OFI *pBase) {
  LDMOpenEntry e{};
  const OFI *pPath = accessPathOf(pBase);
  e.Handle = const_cast<OFI *>(handleOf(pBase));
  e.ProcessId = pBase->ownerPid;
  e.AccessMethod = pBase->accessMethodCp;
  e.FileShare = static_cast<uint16_t>(pBase->shareMode & ~uint16_t{SHARE_LOCKING});
  e.AccIntList = pBase->accessIntents;
  e.FileClass = pPath->pAFE->fileClass;
  e.Flags = ownerFlags(pBase);
  for (const OFI *o = pBase->pNextInOpen; o != nullptr; o = o->pNextInOpen) e.IndexFiles += 1;
  e.Flags |= copyName(e.FileName, pPath->pAFE->pFileName);
  return e;
}

LDMLockEntry lockEntry(const OFI *pBase) {
  LDMLockEntry e{};
  e.Handle = const_cast<OFI *>(handleOf(pBase));
  e.ProcessId = pBase->ownerPid;
  e.RecordNumber = pBase->heldRecord;
  e.LockKind = (pBase->shareMode & SHARE_LOCKING) != 0 ? LDM_LOCK_RECORD : LDM_LOCK_SOLE;
  e.Flags = ownerFlags(pBase);
  e.Flags |= copyName(e.FileName, pBase->pAFE->pFileName);
  return e;
}

}  // namespace

uint32_t w_DDMQueryOpens(void *pParms) {
  auto *p = static_cast<QueryOpensParms *>(pParms);
  uint16_t result = SEV_OK;
  if (p == nullptr) return refuse(kDiagBlock, &result);
  if (QelTraceOn(TRC_PARMS)) {
    traceAddr(1, "w_DDMQueryOpens:pBuf", p->pBuf);
    traceNum(2, "w_DDMQueryOpens:BufLen", p->BufLen);
    traceAddr(3, "w_DDMQueryOpens:pOpenCount", p->pOpenCount);
    traceAddr(4, "w_DDMQueryOpens:pLockCount", p->pLockCount);
  }
  if (p->pBuf == nullptr && p->BufLen != 0) (void)refuse(kDiagBuf, &result);
  if (p->pOpenCount == nullptr) (void)refuse(kDiagOpenCount, &result);
  if (p->pLockCount == nullptr) (void)refuse(kDiagLockCount, &result);
  if (result >= SEV_ERROR) return result;

  (void)LockTblAFE("QueryOpens");
  uint32_t nOpens = 0, nLocks = 0;
  forEachOpen([&](const OFI *o) {
    nOpens += 1;
    if (o->heldRecord != 0) nLocks += 1;
  });
  *p->pOpenCount = nOpens;
  *p->pLockCount = nLocks;
  const uint64_t cbNeed =
      uint64_t{nOpens} * sizeof(LDMOpenEntry) + uint64_t{nLocks} * sizeof(LDMLockEntry);
  if (cbNeed > p->BufLen) {
    (void)UnLockTblAFE("QueryOpens");
    uint16_t res = SEV_WARNING;
    uint16_t rc = BldErrMsg(CP_RPY_F21A, SEV_WARNING, nullptr, nLocks, nOpens, 0, nullptr, &res);
    return QelSevMax(rc, res);
  }

  auto *pOut = static_cast<uint8_t *>(p->pBuf);
  size_t offLock = size_t{nOpens} * sizeof(LDMOpenEntry);
  size_t iOpen = 0;
  forEachOpen([&](const OFI *o) {
    LDMOpenEntry e = openEntry(o);
    std::memcpy(pOut + iOpen++ * sizeof e, &e, sizeof e);
    if (o->heldRecord != 0) {
      LDMLockEntry l = lockEntry(o);
      std::memcpy(pOut + offLock, &l, sizeof l);
      offLock += sizeof l;
    }
  });
  (void)UnLockTblAFE("QueryOpens");
  return SEV_OK;
}
