/*
 * qelheap - the open-file entries: the AFE table, AFEs and OFIs.
 *
 * An AFE describes one physical file while any open of it exists, in any
 * process; an OFI describes one open of one file.  Both live in the shared
 * data area (memory kind 2), so every address stored in them is valid in
 * every process.  The AFE table and each AFE's OFI list are circular doubly
 * linked lists with an anchor; new entries go right after the anchor, so a
 * traversal meets the newest first.
 *
 * Pools.  Every open has its own pool, released when the open ends.  An AFE
 * is shared by all opens of its file and must outlive the open that created
 * it, so GetAFE gives each AFE a pool of its own: the entry, its name block
 * and the blocks the open hangs on it come from AFE::hPool, and FreeAFE
 * releases that pool whole when the last open is gone.
 *
 * The table and entry lock calls are trace points that exclude nothing; the
 * API mutex, held by every caller, serialises all of this.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "entry/entry.h"
#include "files/files.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelrun.h"
#include "trace/trace.h"

namespace {

constexpr char kComponent[] = "QELHEAP";
constexpr uint8_t kTraceType = 0x20;

// Trace points of this module, numbered within the component.
enum : uint32_t {
  TRC_GETOFI_START = 1,
  TRC_GETOFI_DONE = 2,
  TRC_FREEOFI = 3,
  TRC_FREEAFE = 4,
  TRC_GETAFE_START = 5,
  TRC_GETAFE_DONE = 6
};

static_assert(offsetof(AFE, links) == 0 && offsetof(OFI, links) == 0,
              "list entries start with their links");

// Traces a label alone, when tracing of the open-file structures is on.
void traceText(uint32_t entryNo, const char *label) {
  if (!QelTraceOn(TRC_OPENFILE)) return;
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label, 0, nullptr);
}

// Traces a label with an entry's address (its low 32 bits, the width trace
// entries give addresses).
void traceAddr(uint32_t entryNo, const char *label, const void *p) {
  if (!QelTraceOn(TRC_OPENFILE)) return;
  uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label, sizeof addr, &addr);
}

void linkSelf(LdmLinks *p) { p->prev = p->next = p; }

AFE *afeOf(LdmLinks *p) { return reinterpret_cast<AFE *>(p); }

// Closes the entry mutex and releases the AFE's pool with everything in it.
// The creating process holds the mutex twice (created, then opened), so it
// is closed twice; in any other process both closes answer "invalid handle"
// and change nothing.  The creator's two opens are then given back by the
// platform when the creator ends, so the semaphore's slot is not lost.
void releaseAFE(AFE *pAFE) {
  if (pAFE->hmtxEntry != 0) {
    (void)DosCloseMutexSem(pAFE->hmtxEntry);
    (void)DosCloseMutexSem(pAFE->hmtxEntry);
  }
  uint32_t hPool = pAFE->hPool;
  (void)FreeMemory(hPool, pAFE, QELRUN_MEM_SHARED);
  (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
}

}  // namespace

// ---- lists ---------------------------------------------------------------------

void LinkIn(LdmLinks *anchor, LdmLinks *entry) {
  entry->prev = anchor;
  entry->next = anchor->next;
  anchor->next->prev = entry;
  anchor->next = entry;
}

void LinkOut(LdmLinks *entry) {
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
}

// ---- AFEs ------------------------------------------------------------------------

AFE *GetAFE([[maybe_unused]] uint32_t hPool) {
  traceText(TRC_GETAFE_START, "GetAFE:getting an entry");
  uint32_t hOwn = QELRUN_NEW_POOL;
  void *p = GetMemory(&hOwn, sizeof(AFE), QELRUN_MEM_SHARED);
  if (p == nullptr) {
    (void)LogOutofMemory();
    return nullptr;
  }
  AFE *pAFE = new (p) AFE{};
  linkSelf(&pAFE->links);
  linkSelf(&pAFE->ofiList);
  // The entry mutex: unnamed, shareable with other processes, not owned.
  // Nothing requests it; it is kept so the entry has its own semaphore.
  if (DosCreateMutexSem(nullptr, &pAFE->hmtxEntry, DC_SEM_SHARED, 0) == NO_ERROR)
    (void)DosOpenMutexSem(nullptr, &pAFE->hmtxEntry);
  else
    pAFE->hmtxEntry = 0;
  (void)LockAFE(pAFE, "GetAFE");
  pAFE->hPool = hOwn;
  traceAddr(TRC_GETAFE_DONE, "GetAFE:returning AFE:pAFE", pAFE);
  return pAFE;
}

const char *FilesFullName(const char *pszName, char *pszOut, uint32_t cbOut) {
  if (pszName == nullptr || pszOut == nullptr) return pszName;
  return PlatFullName(pszName, pszOut, cbOut) == NO_ERROR ? pszOut : pszName;
}

AFE *SearchAFE(const char *pszGiven, uint8_t *pfCreate, uint32_t hPool) {
  (void)LockTblAFE("SearchAFE");
  if (pLdmShared == nullptr || pszGiven == nullptr || pfCreate == nullptr) return nullptr;
  LdmLinks *anchor = &pLdmShared->AFEAnchor.links;
  // Opens of one file under other spellings, or from other directories,
  // must meet in one entry: it holds the file's end of file and its index
  // headers hang on it.
  char szFull[FILES_FULLNAME_MAX];
  const char *pszName = FilesFullName(pszGiven, szFull, sizeof szFull);

  for (LdmLinks *p = anchor->next; p != anchor; p = p->next) {
    AFE *pAFE = afeOf(p);
    if (pAFE->pFileName != nullptr && std::strcmp(pAFE->pFileName, pszName) == 0) {
      *pfCreate = 0;
      (void)LockAFE(pAFE, "SearchAFE");
      return pAFE;
    }
  }
  if (*pfCreate != 1) {
    (void)UnLockTblAFE("SearchAFE");
    return nullptr;
  }

  AFE *pAFE = GetAFE(hPool);
  if (pAFE == nullptr) return nullptr;
  // The name block holds at least LDM_NAME_BLOCK bytes; a longer path is
  // kept whole rather than cut, since the name is the table's key.
  size_t cbName = std::strlen(pszName) + 1;
  size_t cbBlock = std::max<size_t>(cbName, LDM_NAME_BLOCK);
  auto *pName = static_cast<char *>(
      GetMemory(&pAFE->hPool, static_cast<uint32_t>(cbBlock), QELRUN_MEM_WORK));
  if (pName == nullptr) {
    (void)LogOutofMemory();
    releaseAFE(pAFE);
    return nullptr;
  }
  std::memcpy(pName, pszName, cbName);
  pAFE->pFileName = pName;
  pAFE->eofNbr = 1;
  LinkIn(anchor, &pAFE->links);
  return pAFE;
}

void FreeAFE(AFE *pAFE) {
  if (pAFE == nullptr || pAFE->openCount != 0) return;
  LinkOut(&pAFE->links);
  (void)UnLockTblAFE("FreeAFE");
  (void)UnLockAFE(pAFE, "FreeAFE");
  traceAddr(TRC_FREEAFE, "FreeAFE:freeing AFE:pAFE", pAFE);
  releaseAFE(pAFE);
}

// ---- OFIs ------------------------------------------------------------------------

OFI *GetOFI(uint32_t hPool) {
  traceText(TRC_GETOFI_START, "GetOFI: getting a new entry");
  uint32_t h = hPool;
  void *p = GetMemory(&h, sizeof(OFI), QELRUN_MEM_SHARED);
  if (p == nullptr) {
    (void)LogOutofMemory();
    return nullptr;
  }
  OFI *pOFI = new (p) OFI{};
  linkSelf(&pOFI->links);
  pOFI->hPool = h;
  traceAddr(TRC_GETOFI_DONE, "GetOFI: getting OFI:pOFI", pOFI);
  return pOFI;
}

void FreeOFI(OFI *pOFI) {
  if (pOFI == nullptr) return;
  LinkOut(&pOFI->links);
  traceAddr(TRC_FREEOFI, "FreeOFI:freeing OFI:pOFI", pOFI);
  (void)FreeMemory(pOFI->hPool, pOFI, QELRUN_MEM_SHARED);
}
