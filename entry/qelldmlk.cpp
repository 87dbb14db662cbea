// Serialisation: the API mutex, and the table and entry lock points.
//
// The API mutex is the one lock that excludes: a named, system-wide,
// recursive mutex whose handle sits in the shared API anchor.  The handle
// value is the same in every process but valid in a process only once that
// process opened it, so a process's first request normally fails and is
// repaired by opening the mutex by name (or, when it no longer exists, by
// making it again).  An owner that died holding the mutex may have left the
// shared structures half changed: the process that gets the mutex next
// recovers them (LdmRecover) and carries on; no process ever ends itself
// because another one died.  The same holds for the heap's lock: a heap
// recovery made by the platform is reported by the next APIlockit.
//
// The AFE table and AFE entry locks exclude nothing; they are trace points
// that record who asked for which lock (component "QELLDMLK") and succeed.
#include <cstdint>
#include <cstring>

#include "entry/entry.h"
#include "files/files.h"
#include "platform/platform.h"
#include "qelldm.h"
#include "trace/trace.h"

namespace {

constexpr char kComponent[8] = {'Q', 'E', 'L', 'L', 'D', 'M', 'L', 'K'};
constexpr uint8_t kTraceType = 0x20;

constexpr uint32_t TRC_RECOVERED = 20;

// Requests the mutex without time limit.  A dead owner leaves it to us:
// the shared state is recovered and the mutex is held.
[[nodiscard]] APIRET requestApiMutex(HMTX hmtx) {
  APIRET rc = DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT);
  if (rc == ERROR_SEM_OWNER_DIED) {
    LdmRecover("API mutex", PlatSemLastDeadOwner());
    rc = NO_ERROR;
  }
  return rc;
}

// Reports a recovery of the heap that the platform made since the last
// report (the holder of the heap lock died); runs inside the API mutex.
void reportHeapRecovery() {
  ULONG deadHolder = 0;
  int broken = 0;
  ULONG n = PlatAreaHeapRecoveries(&deadHolder, &broken);
  if (n == pLdmShared->heapRecoveriesSeen) return;
  pLdmShared->heapRecoveriesSeen = n;
  LdmRecover(broken != 0 ? "memory heap (could not be rebuilt)" : "memory heap", deadHolder);
}

// ---- lock trace points ---------------------------------------------------------

// The entry numbers of the lock trace points, in the order they are written.
enum : uint32_t {
  TRC_TBL_LOCK_BEFORE = 1,
  TRC_TBL_LOCK_AFTER,
  TRC_TBL_UNLOCK_BEFORE,
  TRC_TBL_UNLOCK_AFTER,
  TRC_AFE_LOCK_ADDR,
  TRC_AFE_LOCK_BEFORE,
  TRC_AFE_LOCKED_ADDR,
  TRC_AFE_LOCK_AFTER,
  TRC_AFE_UNLOCK_ADDR,
  TRC_AFE_UNLOCK_BEFORE,
  TRC_AFE_UNLOCKED_ADDR,
  TRC_AFE_UNLOCK_AFTER
};

// One trace point about the caller: its name as data, or the "procnam is
// NULL" label without data.
struct ProcLabels {
  const char *named;  // label when procnam is given; procnam's text is the data
  const char *null;   // label when procnam is null
};
constexpr ProcLabels kTblLockBefore = {"Attempt to lock AFE table by:procnam",
                                       "Attempt to lock AFE table, procnam is NULL"};
constexpr ProcLabels kTblLockAfter = {"Lock successfull by:procnam",
                                      "Lock successfull, procnam is NULL"};
constexpr ProcLabels kTblUnlockBefore = {"unlocking AFE table by:procnam",
                                         "unlocking AFE table by, procnam is NULL"};
constexpr ProcLabels kTblUnlockAfter = {"UnLock successfull by:procnam",
                                        "UnLock successfull, procnam is NULL"};
constexpr ProcLabels kAfeLockBefore = {"Attempt to lock AFE entry by:procnam",
                                       "Attempt to lock AFE entry, procnam is NULL"};
constexpr ProcLabels kAfeLockAfter = {"Successfull lock by:procnam",
                                      "Successfull lock, procnam is NULL"};
constexpr ProcLabels kAfeUnlockBefore = {"unlocking AFE entry called by:procnam",
                                         "unlocking AFE entry called, procnam is NULL"};
constexpr ProcLabels kAfeUnlockAfter = {"Successfull unlock by:procnam",
                                        "Successfull unlock, procnam is NULL"};

void traceProc(uint32_t entryNo, const ProcLabels &labels, const char *procnam) {
  if (procnam == nullptr)
    (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, labels.null, 0, nullptr);
  else
    (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, labels.named,
                   static_cast<uint32_t>(std::strlen(procnam)), procnam);
}

// The AFE's address, traced as its low 32 bits.
void traceAfe(uint32_t entryNo, const char *label, const AFE *pAFE) {
  uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pAFE));
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label, sizeof low, &low);
}

}  // namespace

// ---- the API mutex -------------------------------------------------------------

void LdmRecover(const char *pszLock, uint32_t deadPid) {
  FilesRecovery r{};
  (void)FilesRecoverDeadOwner(deadPid, &r);
  ++pLdmShared->nRecoveries;
  pLdmShared->lastDeadOwner = deadPid;
  if (QelTraceOn(TRC_LOCKS)) {
    uint32_t data[5] = {deadPid, r.nOpensGivenBack, r.nIndexesReloaded, r.nIndexesDamaged,
                        r.nPoolsReleased};
    (void)HUVTrace(kComponent, TRC_RECOVERED, kTraceType, nullptr,
                   "Recovered after the owner died:pid,opens,indexes,damaged,pools", sizeof data, data);
    (void)HUVTrace(kComponent, TRC_RECOVERED + 1, kTraceType, nullptr, "Recovered lock:",
                   static_cast<uint32_t>(std::strlen(pszLock)), pszLock);
  }
  uint16_t res = 0;
  (void)BldErrMsg(CP_RPY_F219, SEV_WARNING, nullptr, deadPid, 0, 0, nullptr, &res);
}

uint16_t APIlockit(Anchor *pAnchor) {
  APIRET rc = requestApiMutex(pAnchor->hmtx);
  if (rc == NO_ERROR) {
    reportHeapRecovery();
    return 0;
  }

  // Not yet valid in this process (or gone): open it by name and try again.
  const char *pszName = pLdmShared->APIANCSM;
  HMTX h = 0;
  if (DosOpenMutexSem(pszName, &h) != NO_ERROR) {
    // Nobody has it open any more: make it again.
    (void)DosCreateMutexSem(pszName, &h, DC_SEM_SHARED, 0);
    (void)DosOpenMutexSem(pszName, &h);
  }
  // Neither found nor made: keep the shared handle, which other processes
  // may still hold validly, and report the failed request.
  if (h == 0) return static_cast<uint16_t>(rc);
  pAnchor->hmtx = h;
  rc = requestApiMutex(h);
  if (rc == NO_ERROR) reportHeapRecovery();
  return static_cast<uint16_t>(rc);
}

void APIunlockit(Anchor *pAnchor) { (void)DosReleaseMutexSem(pAnchor->hmtx); }

uint32_t APITerm(void) {
  if (pLdmShared == nullptr) return ERROR_INVALID_HANDLE;
  HMTX h = pLdmShared->pAPIAnchor->hmtx;
  (void)DosReleaseMutexSem(h);
  return DosCloseMutexSem(h);
}

// ---- table and entry lock points ---------------------------------------------

uint16_t LockTblAFE(const char *procnam) {
  if (!QelTraceOn(TRC_LOCKS)) return 0;
  traceProc(TRC_TBL_LOCK_BEFORE, kTblLockBefore, procnam);
  traceProc(TRC_TBL_LOCK_AFTER, kTblLockAfter, procnam);
  return 0;
}

uint16_t UnLockTblAFE(const char *procnam) {
  if (!QelTraceOn(TRC_LOCKS)) return 0;
  traceProc(TRC_TBL_UNLOCK_BEFORE, kTblUnlockBefore, procnam);
  traceProc(TRC_TBL_UNLOCK_AFTER, kTblUnlockAfter, procnam);
  return 0;
}

uint16_t LockAFE(AFE *pAFE, const char *procnam) {
  if (!QelTraceOn(TRC_LOCKS)) return 0;
  traceAfe(TRC_AFE_LOCK_ADDR, "Attempt to lock AFE entry:afep", pAFE);
  traceProc(TRC_AFE_LOCK_BEFORE, kAfeLockBefore, procnam);
  traceAfe(TRC_AFE_LOCKED_ADDR, "Successfull lock of:afep", pAFE);
  traceProc(TRC_AFE_LOCK_AFTER, kAfeLockAfter, procnam);
  return 0;
}

uint16_t UnLockAFE(AFE *pAFE, const char *procnam) {
  if (!QelTraceOn(TRC_LOCKS)) return 0;
  traceAfe(TRC_AFE_UNLOCK_ADDR, "unlocking AFE entry:afep", pAFE);
  traceProc(TRC_AFE_UNLOCK_BEFORE, kAfeUnlockBefore, procnam);
  traceAfe(TRC_AFE_UNLOCKED_ADDR, "Successfull unlock of:afep", pAFE);
  traceProc(TRC_AFE_UNLOCK_AFTER, kAfeUnlockAfter, procnam);
  return 0;
}
