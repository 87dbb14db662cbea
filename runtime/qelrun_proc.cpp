// qelrun_proc.cpp - what the runtime keeps about the calling process: its
// record and table of open handles, its process and thread identifiers, the
// temporary files to delete when it ends, and the trace switches.
//
// The process record and its handle table are memory of this process; only
// the calling process reads them.  The trace switches are shared by the
// whole system: the trace level mask and the trace generation live in the
// runtime's part of the shared data area (RunRoot), set by the trace tool
// and read by the trace points of every process.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/qelrun_int.h"

namespace {

// ---- the handle table ----------------------------------------------------------------

constexpr uint32_t kFirstEntries = 16;

QelRunProcess gProcess;
std::mutex gTableLock;   // the handle table, between threads of this process
thread_local QelRunThread tThread;

// A zeroed table of cEntries entries, or null.
QelRunHandleTable *newTable(uint32_t cEntries) {
  size_t cb = sizeof(QelRunHandleTable) + sizeof(QelRunHandleEntry) * cEntries;
  auto *pTable = static_cast<QelRunHandleTable *>(std::calloc(1, cb));
  if (pTable != nullptr) pTable->cEntries = cEntries;
  return pTable;
}

// Makes the table exist.  Caller holds gTableLock.
[[nodiscard]] uint32_t ensureTableLocked() {
  if (gProcess.pHandleTable != nullptr) return NO_ERROR;
  gProcess.pHandleTable = newTable(kFirstEntries);
  return gProcess.pHandleTable != nullptr ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
}

// Doubles the table, keeping its entries.  Caller holds gTableLock.
[[nodiscard]] uint32_t growTableLocked() {
  QelRunHandleTable *pOld = gProcess.pHandleTable;
  QelRunHandleTable *pNew = newTable(pOld->cEntries * 2);
  if (pNew == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(QelRunHandleEntries(pNew), QelRunHandleEntries(pOld),
              sizeof(QelRunHandleEntry) * pOld->cEntries);
  pNew->cInUse = pOld->cInUse;
  gProcess.pHandleTable = pNew;
  std::free(pOld);
  return NO_ERROR;
}

// ---- temporary files ---------------------------------------------------------------------

struct TmpFile {
  uint32_t pid;   // the process that made it; a forked child leaves it alone
  std::string name;
};

std::mutex gTmpLock;
std::vector<TmpFile> gTmpFiles;
std::once_flag gTmpAtExit;

void deleteTmpFiles() {
  uint32_t pid = GetProcessInfo();
  std::lock_guard<std::mutex> guard(gTmpLock);
  for (const TmpFile &f : gTmpFiles)
    if (f.pid == pid) (void)DosDelete(f.name.c_str());
  gTmpFiles.clear();
}

// ---- trace switches -------------------------------------------------------------------

// This process's view of the trace mutex: the generation it was opened for
// (high 32 bits) and the handle (low 32 bits), read together.
std::atomic<uint64_t> gTraceCache{0};
std::mutex gTraceLock;   // opening and closing the mutex

}  // namespace

extern "C" uint32_t GetProcessInfo(void) { return PlatProcessId(); }
extern "C" uint32_t GetThreadInfo(void) { return PlatThreadId(); }

// ---- the process record and its handle table ------------------------------------

extern "C" uint32_t SearchPidTid(void **ppProc, void **ppThread) {
  uint32_t rc = NO_ERROR;
  {
    std::lock_guard<std::mutex> guard(gTableLock);
    rc = ensureTableLocked();
    if (rc == NO_ERROR) gProcess.ulPid = GetProcessInfo();
  }
  if (rc == NO_ERROR && tThread.ulTid == 0) tThread.ulTid = GetThreadInfo();
  if (ppProc != nullptr) *ppProc = rc == NO_ERROR ? &gProcess : nullptr;
  if (ppThread != nullptr) *ppThread = rc == NO_ERROR ? &tThread : nullptr;
  return rc;
}

extern "C" uint32_t QelRunAddHandle(void *hFile) {
  if (hFile == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(gTableLock);
  uint32_t rc = ensureTableLocked();
  if (rc != NO_ERROR) return rc;
  QelRunHandleTable *pTable = gProcess.pHandleTable;
  QelRunHandleEntry *aEntry = QelRunHandleEntries(pTable);
  uint32_t i = 0;
  for (; i < pTable->cEntries && aEntry[i].usInUse != 0; ++i) {
    if (aEntry[i].hFile == nullptr) {   // a freed slot
      aEntry[i].hFile = hFile;
      return NO_ERROR;
    }
  }
  // i is the end marker; one entry after it must stay as the new end marker.
  if (i + 1 >= pTable->cEntries) {
    rc = growTableLocked();
    if (rc != NO_ERROR) return rc;
    pTable = gProcess.pHandleTable;
    aEntry = QelRunHandleEntries(pTable);
  }
  aEntry[i].hFile = hFile;
  aEntry[i].usInUse = 1;
  ++pTable->cInUse;
  return NO_ERROR;
}

extern "C" void QelRunRemoveHandle(void *hFile) {
  if (hFile == nullptr) return;
  std::lock_guard<std::mutex> guard(gTableLock);
  QelRunHandleTable *pTable = gProcess.pHandleTable;
  if (pTable == nullptr) return;
  QelRunHandleEntry *aEntry = QelRunHandleEntries(pTable);
  for (uint32_t i = 0; i < pTable->cEntries && aEntry[i].usInUse != 0; ++i) {
    if (aEntry[i].hFile == hFile) {
      aEntry[i].hFile = nullptr;   // the slot stays marked, so the walk goes on past it
      return;
    }
  }
}

// ---- temporary files ------------------------------------------------------------------

extern "C" void ChainTmpFile(const char *name, uint32_t flag) {
  (void)flag;   // record files and alternate indexes are deleted alike
  if (name == nullptr || name[0] == '\0') return;
  std::call_once(gTmpAtExit, [] { std::atexit(deleteTmpFiles); });
  uint32_t pid = GetProcessInfo();
  std::lock_guard<std::mutex> guard(gTmpLock);
  gTmpFiles.push_back(TmpFile{pid, name});
}

// ---- trace switches ----------------------------------------------------------------------

extern "C" uint16_t TraceLevelMask(void) {
  RunRoot *pRoot = nullptr;
  if (RunRootGet(&pRoot) != NO_ERROR) return 0;
  return static_cast<uint16_t>(std::atomic_ref<uint32_t>(pRoot->traceMask).load(std::memory_order_relaxed));
}

extern "C" uint32_t TraceSemHandle(void) {
  RunRoot *pRoot = nullptr;
  if (RunRootGet(&pRoot) != NO_ERROR) return 0;
  uint32_t gen = std::atomic_ref<uint32_t>(pRoot->traceGen).load(std::memory_order_acquire);
  uint64_t cache = gTraceCache.load(std::memory_order_acquire);
  if (static_cast<uint32_t>(cache >> 32) == gen) return static_cast<uint32_t>(cache);

  // The tool started or stopped since this process last looked.
  std::lock_guard<std::mutex> guard(gTraceLock);
  cache = gTraceCache.load(std::memory_order_acquire);
  if (static_cast<uint32_t>(cache >> 32) == gen) return static_cast<uint32_t>(cache);
  HMTX hOld = static_cast<HMTX>(cache);
  HMTX hNew = 0;
  if (gen % 2 == 1 && DosOpenMutexSem(QELRUN_TRACE_SEM_NAME, &hNew) != NO_ERROR) hNew = 0;
  if (hOld != 0) (void)DosCloseMutexSem(hOld);
  gTraceCache.store((static_cast<uint64_t>(gen) << 32) | hNew, std::memory_order_release);
  return hNew;
}

extern "C" uint32_t QelRunSetTraceLevelMask(uint16_t mask) {
  RunRoot *pRoot = nullptr;
  uint32_t rc = RunRootGet(&pRoot);
  if (rc != NO_ERROR) return rc;
  std::atomic_ref<uint32_t>(pRoot->traceMask).store(mask);
  return NO_ERROR;
}

extern "C" uint32_t QelRunSetTraceActive(int active) {
  RunRoot *pRoot = nullptr;
  uint32_t rc = RunRootGet(&pRoot);
  if (rc != NO_ERROR) return rc;
  std::atomic_ref<uint32_t> gen(pRoot->traceGen);
  uint32_t seen = gen.load();
  uint32_t want = active != 0 ? 1 : 0;
  // Each start and each stop is a new generation: odd while running.
  while (seen % 2 != want && !gen.compare_exchange_weak(seen, seen + 1)) {
  }
  return NO_ERROR;
}
