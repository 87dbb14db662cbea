// Mutex semaphores shared by all processes of the system.
//
// The semaphores live in one table per system, the shared object "sem"
// (attached through PlatSharedAttach; its users all gone, it starts afresh).
// Each slot holds a robust, recursive, process-shared pthread mutex, the
// semaphore's name (upper-cased, empty when unnamed), the processes that have
// it open with their counts, and who owns it.  A handle is the slot number
// plus one in its low 16 bits and the slot's generation in its high 16 bits,
// so it is the same value in every process and a handle of a freed slot
// stays invalid after the slot is reused.  Each process also keeps its own
// count of opens per handle, so that a request checks it without the table
// lock: a handle is valid in a process only after it created or opened it.
//
// Table layout (native, stamped with the sizes it was built with):
//   SemTable header: magic, version, slot size, slot count, opener size,
//                    opener count, mutex size, the table mutex (robust,
//                    process-shared), the heads of the lists of freed slots
//                    and freed openers, how many of each were ever used, and
//                    the test limit on slots;
//   then kSemSlots SemSlot records, then kSemOpeners SemOpener records.
// Slots and openers are taken from their freed list first, else from the
// never-used end, so only the pages of those in use are ever touched.
//
// Openers.  A slot's openers form a list of SemOpener records, one per
// process that has the semaphore open: its pid, its start time (field 22 of
// /proc/<pid>/stat, so a reused pid is not taken for the old process) and
// how many opens it holds.  A process that ends gives nothing back itself;
// its records are reclaimed when a slot's openers are examined: at every
// close; for the slot a create or open finds by name, so that a named
// semaphore whose openers have all ended is gone for them even while other
// processes hold other semaphores; and over the whole table when a create
// finds no free slot (or an open no free opener record).  A slot whose
// openers are all gone is freed, its generation bumped (a mutex its dead
// owner left locked is made afresh by the next create).  A close in a
// process without a record of its own (it never opened the handle) answers
// ERROR_INVALID_HANDLE and changes nothing.
//
// Waits use pthread_mutex_clocklock on the monotonic clock, also for an
// immediate return (a deadline of now): a trylock would leave a robust
// mutex that is recovered later in the not-recoverable state.
#include "platform/plat_shared.h"

#include "platform/plat_sem_test.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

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
constexpr uint32_t kSemVersion = 2;
constexpr uint32_t kSemSlots = 16384;    // one per open file entry, and a few named ones
constexpr uint32_t kSemOpeners = 65536;  // a slot's creator, and every process for named ones
constexpr uint32_t kSemMaxOpens = 0xFFFFu;  // opens of one semaphore by one process
constexpr size_t kSemNameMax = 256;      // with the NUL
constexpr const char kSemPrefix[] = "\\SEM32\\";

struct SemSlot {
  pthread_mutex_t mtx;
  uint32_t gen;       // bumped when the slot is freed
  uint32_t inUse;
  uint32_t openers;   // opener number + 1 of the first opener, 0 = none
  uint32_t nextFree;  // slot number + 1 of the next freed slot, 0 = none
  uint32_t ownerPid;  // owner while held (written by the owner only), else 0
  uint32_t ownerTid;
  uint32_t nest;      // requests of the owner not yet released
  uint32_t pad;
  char name[kSemNameMax];
};

// One process's opens of one semaphore.  Free records chain through next.
struct SemOpener {
  uint64_t start;  // the process's start time in clock ticks since boot, 0 = unknown
  uint32_t pid;
  uint32_t nOpen;  // opens this process holds
  uint32_t next;   // opener number + 1 of the slot's next opener (or next free), 0 = none
  uint32_t pad;
};

struct SemTable {
  uint64_t magic;
  uint32_t version;
  uint32_t cbSlot;
  uint32_t nSlots;
  uint32_t cbOpener;
  uint32_t nOpeners;
  uint32_t cbMutex;
  pthread_mutex_t lock;     // guards allocation, names and openers
  uint32_t freeHead;        // slot number + 1, 0 = none
  uint32_t highWater;       // slots ever handed out
  uint32_t openerFree;      // opener number + 1, 0 = none
  uint32_t openerHigh;      // openers ever handed out
  uint32_t slotLimit;       // test hook: slots that may be handed out, 0 = all
  uint32_t pad;
  SemSlot slots[kSemSlots];
  SemOpener openers[kSemOpeners];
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
  t->cbOpener = sizeof(SemOpener);
  t->nOpeners = kSemOpeners;
  t->cbMutex = sizeof(pthread_mutex_t);
  if (PlatRobustMutexInit(&t->lock, false) != 0) return ERROR_GEN_FAILURE;
  __atomic_store_n(&t->magic, kSemMagic, __ATOMIC_RELEASE);
  return NO_ERROR;
}

APIRET checkTable(const void *base, size_t) {
  const auto *t = static_cast<const SemTable *>(base);
  if (__atomic_load_n(&t->magic, __ATOMIC_ACQUIRE) != kSemMagic || t->version != kSemVersion ||
      t->cbSlot != sizeof(SemSlot) || t->nSlots != kSemSlots ||
      t->cbOpener != sizeof(SemOpener) || t->nOpeners != kSemOpeners ||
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

// ---- process identity ---------------------------------------------------------------

enum ProcState { PROC_GONE, PROC_RUNNING, PROC_UNKNOWN };

// Reads the state of process pid from /proc/<pid>/stat: PROC_GONE when it
// does not exist or is a zombie without live threads, PROC_RUNNING (with
// *pStart its start time) otherwise, PROC_UNKNOWN when the file cannot be
// read or parsed (*pStart is then 0).
ProcState readProc(uint32_t pid, uint64_t *pStart) {
  *pStart = 0;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? PROC_GONE : PROC_UNKNOWN;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  int readErr = errno;
  close(fd);
  if (n < 0) return readErr == ESRCH ? PROC_GONE : PROC_UNKNOWN;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold anything, so fields are
  // counted from the last ')'.  After it come field 3 (state), ... field 20
  // (threads), ... field 22 (start time).
  const char *p = std::strrchr(buf, ')');
  if (p == nullptr) return PROC_UNKNOWN;
  char state = '\0';
  unsigned long long threads = 0, start = 0;
  ++p;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return PROC_UNKNOWN;
    const char *end = std::strchr(p, ' ');
    if (field == 3) state = *p;
    if (field == 20) threads = std::strtoull(p, nullptr, 10);
    if (field == 22) start = std::strtoull(p, nullptr, 10);
    if (end == nullptr && field < 22) return PROC_UNKNOWN;
    p = end == nullptr ? p + std::strlen(p) : end;
  }
  // A zombie leader whose other threads still run counts them; an ended
  // process counts only itself.
  if (state == 'X' || (state == 'Z' && threads <= 1)) return PROC_GONE;
  *pStart = start;
  return PROC_RUNNING;
}

// This process's start time (0 when unknown).  Needs the table lock (it
// guards the cache, which a fork makes stale through the pid).
uint64_t myStart() {
  static uint32_t cachedPid = 0;
  static uint64_t cachedStart = 0;
  if (cachedPid != myPid()) {
    cachedPid = myPid();
    (void)readProc(cachedPid, &cachedStart);
  }
  return cachedStart;
}

// What a walk over many openers learnt about each pid, so that a process
// with many semaphores is looked up once.
using ProcCache = std::unordered_map<uint32_t, std::pair<ProcState, uint64_t>>;

// True when the process that made opener o has ended.  A pid whose start
// time differs belongs to a later process.  Without /proc the pid alone
// decides.  cache may be null.
bool openerGone(const SemOpener &o, ProcCache *cache) {
  std::pair<ProcState, uint64_t> proc{PROC_UNKNOWN, 0};
  auto it = cache != nullptr ? cache->find(o.pid) : ProcCache::iterator{};
  if (cache != nullptr && it != cache->end()) {
    proc = it->second;
  } else {
    proc.first = readProc(o.pid, &proc.second);
    if (proc.first == PROC_UNKNOWN && kill(static_cast<pid_t>(o.pid), 0) != 0 && errno == ESRCH)
      proc.first = PROC_GONE;
    if (cache != nullptr) cache->emplace(o.pid, proc);
  }
  switch (proc.first) {
    case PROC_GONE: return true;
    case PROC_RUNNING: return o.start != 0 && proc.second != o.start;
    default: return false;
  }
}

// ---- openers ----------------------------------------------------------------------
// All of these need the table lock.

SemOpener *openerAt(uint32_t n) { return &gTable->openers[n - 1]; }

// The link (slot head or an opener's next) that leads to this process's
// opener of s, else null.
uint32_t *myOpenerLink(SemSlot *s) {
  uint32_t pid = myPid();
  uint64_t start = myStart();
  for (uint32_t *link = &s->openers; *link != 0; link = &openerAt(*link)->next) {
    const SemOpener *o = openerAt(*link);
    if (o->pid == pid && o->start == start) return link;
  }
  return nullptr;
}

void unlinkOpener(uint32_t *link) {
  uint32_t n = *link;
  SemOpener *o = openerAt(n);
  *link = o->next;
  o->next = gTable->openerFree;
  gTable->openerFree = n;
}

// Drops the openers of s whose processes have ended (other than this one).
// cache may be null.
void pruneOpeners(SemSlot *s, ProcCache *cache) {
  uint32_t pid = myPid();
  uint32_t *link = &s->openers;
  while (*link != 0) {
    SemOpener *o = openerAt(*link);
    if (o->pid != pid && openerGone(*o, cache))
      unlinkOpener(link);
    else
      link = &o->next;
  }
}

// Frees a slot: its semaphore goes away and its handles turn invalid.
void freeSlot(SemSlot *s) {
  while (s->openers != 0) unlinkOpener(&s->openers);
  __atomic_store_n(&s->inUse, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&s->gen, (s->gen + 1) & 0xFFFFu, __ATOMIC_RELAXED);
  pthread_mutex_destroy(&s->mtx);
  s->name[0] = '\0';
  uint32_t iSlot = static_cast<uint32_t>(s - gTable->slots);
  s->nextFree = gTable->freeHead;
  gTable->freeHead = iSlot + 1;
}

// Walks every slot in use, drops the openers of ended processes and frees
// the slots left without openers.
void reclaimAll() {
  ProcCache cache;
  for (uint32_t i = 0; i < gTable->highWater; ++i) {
    SemSlot *s = &gTable->slots[i];
    if (s->inUse == 0) continue;
    pruneOpeners(s, &cache);
    if (s->openers == 0) freeSlot(s);
  }
}

// Takes an opener record: from the freed list, else from the never-used
// end.  0 when none is left.
uint32_t takeOpener() {
  uint32_t n = gTable->openerFree;
  if (n != 0) {
    gTable->openerFree = openerAt(n)->next;
  } else if (gTable->openerHigh < kSemOpeners) {
    n = ++gTable->openerHigh;
  } else {
    return 0;
  }
  return n;
}

// Counts one more open of s by this process, making its opener record when
// it has none (reclaiming those of ended processes when none is free).
// ERROR_TOO_MANY_OPENS when this process holds the most opens there are, or
// no record can be had; nothing changes then.
[[nodiscard]] APIRET addOpen(SemSlot *s) {
  if (uint32_t *link = myOpenerLink(s); link != nullptr) {
    SemOpener *o = openerAt(*link);
    if (o->nOpen >= kSemMaxOpens) return ERROR_TOO_MANY_OPENS;
    ++o->nOpen;
    return NO_ERROR;
  }
  uint32_t n = takeOpener();
  if (n == 0) {
    // The reclaim may free s itself (all its openers ended), which bumps
    // its generation; a slot being created is not in use and is left alone.
    uint32_t gen = s->gen;
    reclaimAll();
    if (s->gen != gen || (n = takeOpener()) == 0) return ERROR_TOO_MANY_OPENS;
  }
  SemOpener *o = openerAt(n);
  o->pid = myPid();
  o->start = myStart();
  o->nOpen = 1;
  o->next = s->openers;
  s->openers = n;
  return NO_ERROR;
}

// Gives back one open of s by this process.  ERROR_INVALID_HANDLE when this
// process holds none (nothing changes then).
[[nodiscard]] APIRET dropOpen(SemSlot *s) {
  uint32_t *link = myOpenerLink(s);
  if (link == nullptr) return ERROR_INVALID_HANDLE;
  if (--openerAt(*link)->nOpen == 0) unlinkOpener(link);
  return NO_ERROR;
}

// Takes a free slot number into *piSlot: from the freed list, else from the
// never-used end below the limit.  False when none is left (*piSlot unset).
bool takeSlot(uint32_t *piSlot) {
  if (gTable->freeHead != 0) {
    *piSlot = gTable->freeHead - 1;
    gTable->freeHead = gTable->slots[*piSlot].nextFree;
    return true;
  }
  uint32_t limit = gTable->slotLimit != 0 && gTable->slotLimit < kSemSlots ? gTable->slotLimit : kSemSlots;
  if (gTable->highWater >= limit) return false;
  *piSlot = gTable->highWater++;
  return true;
}

// True when s still has an opener that lives (or this process); a slot
// whose openers have all ended is freed here, so that its semaphore is gone
// as it would be had they closed it.  Needs the table lock.
bool keptAlive(SemSlot *s) {
  pruneOpeners(s, nullptr);
  if (s->openers != 0) return true;
  freeSlot(s);
  return false;
}

// Finds a named semaphore that some living process has open; needs the
// table lock.  -1 when there is none (one left by ended processes only is
// freed on the way).
int64_t findName(const char *name) {
  for (uint32_t i = 0; i < gTable->highWater; ++i) {
    SemSlot &s = gTable->slots[i];
    if (s.inUse != 0 && s.name[0] != '\0' && std::strcmp(s.name, name) == 0)
      return keptAlive(&s) ? static_cast<int64_t>(i) : -1;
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

// The owner a request of this thread last found dead (0: none yet).
thread_local ULONG tDeadOwner = 0;

// ---- test hook ----------------------------------------------------------------------

APIRET PlatSemTestLimitSlots(uint32_t nSlots) {
  APIRET rc = attach();
  if (rc != NO_ERROR) return rc;
  TableLock lock;
  gTable->slotLimit = nSlots;
  return NO_ERROR;
}

// ---- services -----------------------------------------------------------------------

extern "C" ULONG PlatSemLastDeadOwner(void) { return tDeadOwner; }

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
    if (!takeSlot(&iSlot)) {
      // The table is full: take back the slots of processes that ended.
      reclaimAll();
      if (!takeSlot(&iSlot)) return ERROR_TOO_MANY_SEMAPHORES;
    }
    s = &gTable->slots[iSlot];
    if (PlatRobustMutexInit(&s->mtx, true) != 0) {
      s->nextFree = gTable->freeHead;
      gTable->freeHead = iSlot + 1;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::memcpy(s->name, name, sizeof name);
    s->openers = 0;
    s->nextFree = 0;
    s->ownerPid = s->ownerTid = s->nest = 0;
    if ((rc = addOpen(s)) != NO_ERROR) {
      pthread_mutex_destroy(&s->mtx);
      s->name[0] = '\0';
      s->nextFree = gTable->freeHead;
      gTable->freeHead = iSlot + 1;
      return rc;
    }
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
    if ((rc = addOpen(s)) != NO_ERROR) return rc;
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
      tDeadOwner = __atomic_load_n(&s->ownerPid, __ATOMIC_RELAXED);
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
  if ((rc = dropOpen(s)) != NO_ERROR) return rc;
  // Openers that ended without closing count no more; when nobody is left
  // the semaphore goes away.
  pruneOpeners(s, nullptr);
  if (s->openers == 0) freeSlot(s);
  return NO_ERROR;
}
