// Mutex semaphores shared by all processes of the system.
//
// The semaphores live in one table per system, the shared object "sem"
// (attached through PlatSharedAttach; its users all gone, it starts afresh).
// Each slot holds a robust, recursive, process-shared pthread mutex, the
// semaphore's name (upper-cased, empty when unnamed), how many opens all
// processes hold, and who owns it.  A handle is the slot number plus one in
// its low 16 bits and the slot's generation in its high 16 bits, so it is the
// same value in every process and a handle of a freed slot stays invalid
// after the slot is reused.  Each process keeps its own count of opens per
// handle: a handle is valid in a process only after it created or opened it.
//
// Table layout (native, stamped with the sizes it was built with):
//   SemTable header: magic, version, slot size, slot count, mutex size, the
//                    table mutex (robust, process-shared), the head of the
//                    list of freed slots, and the number of slots ever used;
//   then kSemSlots SemSlot records.
// Slots are taken from the freed list first, else from the never-used end,
// so only the pages of slots in use are ever touched.
//
// Waits use pthread_mutex_clocklock on the monotonic clock, also for an
// immediate return (a deadline of now): a trylock would leave a robust
// mutex that is recovered later in the not-recoverable state.
#include "platform/plat_shared.h"

#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

// ---- robust mutexes -------------------------------------------------------------

int PlatRobustMutexInit(void *mtx, bool recursive) {
  pthread_mutexattr_t attr;
  int err = pthread_mutexattr_init(&attr);
  if (err != 0) return err;
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  err = pthread_mutex_init(static_cast<pthread_mutex_t *>(mtx), &attr);
  pthread_mutexattr_destroy(&attr);
  return err;
}

int PlatRobustMutexLock(void *mtx) {
  auto *m = static_cast<pthread_mutex_t *>(mtx);
  int err = pthread_mutex_lock(m);
  if (err == EOWNERDEAD) pthread_mutex_consistent(m);
  return err;
}

void PlatRobustMutexUnlock(void *mtx) { pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mtx)); }

namespace {

constexpr uint64_t kSemMagic = 0x3130544D45534C51ull;  // "QLSEMT01"
constexpr uint32_t kSemVersion = 1;
constexpr uint32_t kSemSlots = 16384;    // one per open file entry, and a few named ones
constexpr size_t kSemNameMax = 256;      // with the NUL
constexpr const char kSemPrefix[] = "\\SEM32\\";

struct SemSlot {
  pthread_mutex_t mtx;
  uint32_t gen;       // bumped when the slot is freed
  uint32_t inUse;
  uint32_t nOpen;     // opens held by all processes
  uint32_t nextFree;  // slot number + 1 of the next freed slot, 0 = none
  uint32_t ownerPid;  // owner while held (written by the owner only), else 0
  uint32_t ownerTid;
  uint32_t nest;      // requests of the owner not yet released
  uint32_t pad;
  char name[kSemNameMax];
};

struct SemTable {
  uint64_t magic;
  uint32_t version;
  uint32_t cbSlot;
  uint32_t nSlots;
  uint32_t cbMutex;
  pthread_mutex_t lock;  // guards allocation, names and open counts
  uint32_t freeHead;     // slot number + 1, 0 = none
  uint32_t highWater;    // slots ever handed out
  SemSlot slots[kSemSlots];
};

std::once_flag gAttachOnce;
APIRET gAttachRc = ERROR_GEN_FAILURE;
SemTable *gTable = nullptr;
std::mutex gLocalLock;                         // guards gLocalOpens
std::unordered_map<HMTX, uint32_t> gLocalOpens;  // this process's opens per handle

APIRET initTable(void *base, size_t) {
  auto *t = static_cast<SemTable *>(base);
  t->version = kSemVersion;
  t->cbSlot = sizeof(SemSlot);
  t->nSlots = kSemSlots;
  t->cbMutex = sizeof(pthread_mutex_t);
  if (PlatRobustMutexInit(&t->lock, false) != 0) return ERROR_GEN_FAILURE;
  __atomic_store_n(&t->magic, kSemMagic, __ATOMIC_RELEASE);
  return NO_ERROR;
}

APIRET checkTable(const void *base, size_t) {
  const auto *t = static_cast<const SemTable *>(base);
  if (__atomic_load_n(&t->magic, __ATOMIC_ACQUIRE) != kSemMagic || t->version != kSemVersion ||
      t->cbSlot != sizeof(SemSlot) || t->nSlots != kSemSlots ||
      t->cbMutex != sizeof(pthread_mutex_t))
    return ERROR_INVALID_DATA;
  return NO_ERROR;
}

void attachTable() {
  PlatSharedObject obj{};
  gAttachRc = PlatSharedAttach("sem", sizeof(SemTable), nullptr, initTable, checkTable, &obj);
  if (gAttachRc == NO_ERROR) gTable = static_cast<SemTable *>(obj.base);
}

[[nodiscard]] APIRET attach() {
  std::call_once(gAttachOnce, attachTable);
  return gAttachRc;
}

// The table lock, held while the guard lives.
struct TableLock {
  TableLock() { PlatRobustMutexLock(&gTable->lock); }
  ~TableLock() { PlatRobustMutexUnlock(&gTable->lock); }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;
};

HMTX handleOf(uint32_t iSlot) { return (gTable->slots[iSlot].gen << 16) | (iSlot + 1); }

// The slot a handle names while that semaphore exists, else null.  Needs the
// table lock for a stable answer; without it the answer may be stale.
SemSlot *slotOf(HMTX h) {
  uint32_t n = h & 0xFFFFu;
  if (gTable == nullptr || n == 0 || n > kSemSlots) return nullptr;
  SemSlot *s = &gTable->slots[n - 1];
  if (__atomic_load_n(&s->inUse, __ATOMIC_ACQUIRE) == 0 ||
      (__atomic_load_n(&s->gen, __ATOMIC_RELAXED) & 0xFFFFu) != (h >> 16))
    return nullptr;
  return s;
}

// The slot of a handle this process has opened, else null.
SemSlot *openedSlot(HMTX h) {
  {
    std::lock_guard<std::mutex> g(gLocalLock);
    if (gLocalOpens.find(h) == gLocalOpens.end()) return nullptr;
  }
  return slotOf(h);
}

void noteOpen(HMTX h) {
  std::lock_guard<std::mutex> g(gLocalLock);
  ++gLocalOpens[h];
}

uint32_t myPid() { return static_cast<uint32_t>(getpid()); }
uint32_t myTid() { return static_cast<uint32_t>(gettid()); }

bool ownedByMe(const SemSlot *s) {
  return __atomic_load_n(&s->ownerTid, __ATOMIC_RELAXED) == myTid() &&
         __atomic_load_n(&s->ownerPid, __ATOMIC_RELAXED) == myPid();
}

// Finds a named semaphore; needs the table lock.  -1 when there is none.
int64_t findName(const char *name) {
  for (uint32_t i = 0; i < gTable->highWater; ++i) {
    const SemSlot &s = gTable->slots[i];
    if (s.inUse != 0 && s.name[0] != '\0' && std::strcmp(s.name, name) == 0) return i;
  }
  return -1;
}

// Bookkeeping after the mutex was acquired (err 0 or EOWNERDEAD).
void noteAcquired(SemSlot *s, int err) {
  if (err == EOWNERDEAD || !ownedByMe(s)) {
    __atomic_store_n(&s->ownerPid, myPid(), __ATOMIC_RELAXED);
    __atomic_store_n(&s->ownerTid, myTid(), __ATOMIC_RELAXED);
    s->nest = 0;
  }
  ++s->nest;
}

}  // namespace

extern "C" APIRET DosCreateMutexSem(PCSZ pszName, PHMTX phmtx, ULONG flAttr, BOOL32 fState) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosCreateMutexSem, &rc)) return rc;
  if (phmtx == nullptr || (flAttr & ~static_cast<ULONG>(DC_SEM_SHARED)) != 0)
    return ERROR_INVALID_PARAMETER;
  char name[kSemNameMax] = "";
  if (pszName != nullptr && (rc = PlatFoldName(pszName, kSemPrefix, name, sizeof name)) != NO_ERROR)
    return rc;
  if ((rc = attach()) != NO_ERROR) return rc;
  HMTX h = 0;
  SemSlot *s = nullptr;
  {
    TableLock lock;
    if (name[0] != '\0' && findName(name) >= 0) return ERROR_DUPLICATE_NAME;
    uint32_t iSlot;
    if (gTable->freeHead != 0) {
      iSlot = gTable->freeHead - 1;
      gTable->freeHead = gTable->slots[iSlot].nextFree;
    } else if (gTable->highWater < kSemSlots) {
      iSlot = gTable->highWater++;
    } else {
      return ERROR_TOO_MANY_SEMAPHORES;
    }
    s = &gTable->slots[iSlot];
    if (PlatRobustMutexInit(&s->mtx, true) != 0) {
      s->nextFree = gTable->freeHead;
      gTable->freeHead = iSlot + 1;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::memcpy(s->name, name, sizeof name);
    s->nOpen = 1;
    s->nextFree = 0;
    s->ownerPid = s->ownerTid = s->nest = 0;
    __atomic_store_n(&s->inUse, 1u, __ATOMIC_RELEASE);
    h = handleOf(iSlot);
  }
  noteOpen(h);
  if (fState) noteAcquired(s, pthread_mutex_lock(&s->mtx));
  *phmtx = h;
  return NO_ERROR;
}

extern "C" APIRET DosOpenMutexSem(PCSZ pszName, PHMTX phmtx) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosOpenMutexSem, &rc)) return rc;
  if (phmtx == nullptr) return ERROR_INVALID_PARAMETER;
  char name[kSemNameMax] = "";
  if (pszName != nullptr && (rc = PlatFoldName(pszName, kSemPrefix, name, sizeof name)) != NO_ERROR)
    return rc;
  if ((rc = attach()) != NO_ERROR) return rc;
  HMTX h = 0;
  {
    TableLock lock;
    SemSlot *s = nullptr;
    if (name[0] != '\0') {
      int64_t i = findName(name);
      if (i < 0) return ERROR_SEM_NOT_FOUND;
      s = &gTable->slots[i];
      h = handleOf(static_cast<uint32_t>(i));
    } else {
      // Unnamed: open the semaphore whose handle the caller passes in.
      h = *phmtx;
      if ((s = slotOf(h)) == nullptr) return ERROR_INVALID_HANDLE;
    }
    if (s->nOpen == 0xFFFFu) return ERROR_TOO_MANY_OPENS;
    ++s->nOpen;
  }
  noteOpen(h);
  *phmtx = h;
  return NO_ERROR;
}

extern "C" APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosRequestMutexSem, &rc)) return rc;
  SemSlot *s = openedSlot(hmtx);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  int err;
  if (ulTimeout == SEM_INDEFINITE_WAIT) {
    err = pthread_mutex_lock(&s->mtx);
  } else {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ulTimeout / 1000;
    deadline.tv_nsec += static_cast<long>(ulTimeout % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    err = pthread_mutex_clocklock(&s->mtx, CLOCK_MONOTONIC, &deadline);
  }
  switch (err) {
    case 0:
      noteAcquired(s, err);
      return NO_ERROR;
    case EOWNERDEAD:
      // The owner ended holding it: it is ours now, and usable again.
      pthread_mutex_consistent(&s->mtx);
      noteAcquired(s, err);
      return ERROR_SEM_OWNER_DIED;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case EAGAIN:
      return ERROR_TOO_MANY_SEM_REQUESTS;
    case ENOTRECOVERABLE:
      return ERROR_SEM_OWNER_DIED;
    default:
      return ERROR_INVALID_HANDLE;
  }
}

extern "C" APIRET DosReleaseMutexSem(HMTX hmtx) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosReleaseMutexSem, &rc)) return rc;
  SemSlot *s = openedSlot(hmtx);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  if (!ownedByMe(s)) return ERROR_NOT_OWNER;
  if (--s->nest == 0) {
    __atomic_store_n(&s->ownerTid, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&s->ownerPid, 0u, __ATOMIC_RELAXED);
  }
  return pthread_mutex_unlock(&s->mtx) == 0 ? NO_ERROR : ERROR_NOT_OWNER;
}

extern "C" APIRET DosCloseMutexSem(HMTX hmtx) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosCloseMutexSem, &rc)) return rc;
  SemSlot *s = openedSlot(hmtx);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  if (ownedByMe(s)) return ERROR_SEM_BUSY;
  {
    std::lock_guard<std::mutex> g(gLocalLock);
    auto it = gLocalOpens.find(hmtx);
    if (it == gLocalOpens.end()) return ERROR_INVALID_HANDLE;
    if (--it->second == 0) gLocalOpens.erase(it);
  }
  TableLock lock;
  if (slotOf(hmtx) != s) return ERROR_INVALID_HANDLE;
  if (--s->nOpen == 0) {
    // Nobody has it open any more: the semaphore goes away.
    __atomic_store_n(&s->inUse, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&s->gen, (s->gen + 1) & 0xFFFFu, __ATOMIC_RELAXED);
    pthread_mutex_destroy(&s->mtx);
    s->name[0] = '\0';
    uint32_t iSlot = static_cast<uint32_t>(s - gTable->slots);
    s->nextFree = gTable->freeHead;
    gTable->freeHead = iSlot + 1;
  }
  return NO_ERROR;
}
