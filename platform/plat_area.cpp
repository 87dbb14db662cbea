// The shared data area: one shared object per system, mapped at the same
// address (PLAT_AREA_ADDRESS) in every process, so that addresses stored in
// shared structures are valid everywhere.
//
// Layout (native values; the header stamps the sizes it was built with):
//   offset 0       AreaHeader (below): magic, layout version, sizes, the heap
//                  lock and the heap's free lists             kHeaderRegion bytes
//   kHeaderRegion  the root region for the data manager's shared globals,
//                  zeroed when the area is created            PLAT_AREA_ROOT_SIZE
//   kHeapStart     the heap, up to the end of the area
//
// The heap is a boundary-tag allocator.  Every block starts with a 16-byte
// header (its size, the size of the block before it, and a tag saying used
// or free), so payloads are 16-byte aligned and a freed block merges with
// free neighbours at once.  Free blocks sit in bins: one bin per 16-byte
// size up to kSmallMax, then one bin per power of two; a bitmap marks the
// bins that are not empty.  Blocks are cut from the top of the heap when no
// free block fits, and a free block that ends at the top gives its bytes
// back to the top.  One robust, process-shared mutex in the header guards
// the heap.
//
// Freed memory goes back to the system: whenever a free leaves whole pages
// that hold nothing (inside a free block, past its header and links, or above
// the top), those pages are removed from the shared object (MADV_REMOVE, a
// hole punched into it), so a system whose heap shrank holds only the pages
// still in use.  Only the pages the freed block touched are punched: those
// inside free neighbours were punched when they became free.  A page given
// back reads as zeros when touched again.
//
// A process killed while it holds the heap lock leaves the lock to the next
// taker with its owner dead (the lock records its holder's pid for that
// report).  That taker checks the block chain from the heap start to the
// top and, when every header is sound, rebuilds the free lists from the
// blocks tagged free (merging free neighbours and giving a free last block
// back to the top): a block the dead process had taken off a list but not
// yet handed out is free again.  A chain it cannot walk is not touched any
// further: the heap is marked broken, every allocation fails from then on,
// and no process attaches to the area again (ERROR_GEN_FAILURE) until all
// its processes ended and the system starts afresh.
#include "platform/plat_shared.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

constexpr uint64_t kAreaMagic = 0x31304145524C4551ull;  // "QELAREA1" read as bytes
constexpr uint32_t kAreaVersion = 1;
constexpr size_t kHeaderRegion = 16 * 1024;
constexpr size_t kHeapStart = kHeaderRegion + PLAT_AREA_ROOT_SIZE;

// ---- heap blocks --------------------------------------------------------------
constexpr uint32_t kTagUsed = 0x55534544u;  // "USED"
constexpr uint32_t kTagFree = 0x46524545u;  // "FREE"
constexpr size_t kAlign = 16;
constexpr size_t kBlockHeader = 16;        // prevSize, size, tag, spare
constexpr size_t kMinBlock = 32;             // header + the two free-list links
constexpr size_t kSmallMax = 8192;           // largest block size with a bin of its own
constexpr size_t kSmallBins = kSmallMax / kAlign + 1;
constexpr size_t kLogBins = 20;              // 2^13 .. 2^32
constexpr size_t kBins = kSmallBins + kLogBins;
constexpr size_t kBinWords = (kBins + 63) / 64;

struct Block {
  uint32_t prevSize;  // size of the block just below, 0 for the first block
  uint32_t size;      // this block's size, header included
  uint32_t tag;       // kTagUsed or kTagFree
  uint32_t spare;
  // Free blocks only: links of their bin's list.
  Block *next;
  Block *prev;
};
static_assert(offsetof(Block, next) == kBlockHeader, "payload follows the header");

struct AreaHeader {
  uint64_t magic;
  uint32_t version;
  uint32_t cbHeader;      // sizeof(AreaHeader)
  uint64_t cbArea;        // PLAT_AREA_SIZE
  uint64_t offRoot;       // kHeaderRegion
  uint64_t cbRoot;        // PLAT_AREA_ROOT_SIZE
  uint64_t offHeap;       // kHeapStart
  uint32_t cbMutex;       // sizeof(pthread_mutex_t)
  uint32_t cbBlock;       // sizeof(Block)
  pthread_mutex_t heapLock;
  Block *top;             // first byte of the heap never handed out
  uint32_t topPrevSize;   // size of the block just below top, 0 when none
  uint32_t lockHolder;    // pid of the process holding heapLock, 0 when none
  uint64_t nonEmpty[kBinWords];
  Block *bins[kBins];
  uint32_t broken;        // 1: a dead holder left a chain that cannot be walked
  uint32_t recoveries;    // times a taker found the holder dead and recovered
  uint32_t lastDeadHolder;// pid of the last holder found dead
  uint32_t spare;
};
static_assert(sizeof(AreaHeader) <= kHeaderRegion, "header fits its region");
static_assert(kHeapStart % kAlign == 0, "heap is aligned");

AreaHeader *const gHdr = reinterpret_cast<AreaHeader *>(PLAT_AREA_ADDRESS);
Block *const gHeapStart = reinterpret_cast<Block *>(PLAT_AREA_ADDRESS + kHeapStart);
Block *const gHeapEnd = reinterpret_cast<Block *>(PLAT_AREA_ADDRESS + PLAT_AREA_SIZE);

std::mutex gAttachLock;
std::atomic<bool> gAttached{false};
bool gInitialiser = false;

size_t binOf(size_t cb) {
  if (cb <= kSmallMax) return cb / kAlign;
  size_t log = 63 - static_cast<size_t>(__builtin_clzll(cb));  // cb >= 2^13
  size_t i = kSmallBins + (log - 13);
  return i < kBins ? i : kBins - 1;
}

Block *after(Block *b) {
  return reinterpret_cast<Block *>(reinterpret_cast<char *>(b) + b->size);
}
Block *before(Block *b) {
  return reinterpret_cast<Block *>(reinterpret_cast<char *>(b) - b->prevSize);
}

// The next three need the heap lock.
void pushFree(Block *b) {
  size_t i = binOf(b->size);
  b->tag = kTagFree;
  b->prev = nullptr;
  b->next = gHdr->bins[i];
  if (b->next != nullptr) b->next->prev = b;
  gHdr->bins[i] = b;
  gHdr->nonEmpty[i / 64] |= uint64_t{1} << (i % 64);
}

void unlinkFree(Block *b) {
  size_t i = binOf(b->size);
  if (b->prev != nullptr) b->prev->next = b->next;
  else gHdr->bins[i] = b->next;
  if (b->next != nullptr) b->next->prev = b->prev;
  if (gHdr->bins[i] == nullptr) gHdr->nonEmpty[i / 64] &= ~(uint64_t{1} << (i % 64));
}

// A free block of at least cb bytes, unlinked, or null.
Block *takeFree(size_t cb) {
  size_t i = binOf(cb);
  if (i >= kSmallBins) {
    // Blocks of a power-of-two bin differ in size: first fit within it.
    for (Block *b = gHdr->bins[i]; b != nullptr; b = b->next)
      if (b->size >= cb) {
        unlinkFree(b);
        return b;
      }
    ++i;
  }
  for (size_t w = i / 64; w < kBinWords; ++w) {
    uint64_t bits = gHdr->nonEmpty[w];
    if (w == i / 64) bits &= ~uint64_t{0} << (i % 64);
    if (bits == 0) continue;
    Block *b = gHdr->bins[w * 64 + static_cast<size_t>(__builtin_ctzll(bits))];
    unlinkFree(b);
    return b;
  }
  return nullptr;
}

// Sets the recorded predecessor size of whatever follows b (a block or top).
void linkNext(Block *b) {
  Block *n = after(b);
  if (n == gHdr->top) gHdr->topPrevSize = b->size;
  else n->prevSize = b->size;
}

uintptr_t pageSize() {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return page;
}
uintptr_t pageDown(uintptr_t a) { return a & ~(pageSize() - 1); }
uintptr_t pageUp(uintptr_t a) { return pageDown(a + pageSize() - 1); }

// Gives the whole pages inside [lo, hi) back to the system.
void giveBack(uintptr_t lo, uintptr_t hi) {
  lo = pageUp(lo);
  hi = pageDown(hi);
  if (hi > lo) (void)madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_REMOVE);
}

// Checks the block chain and rebuilds the free lists after a holder of the
// heap lock died; marks the heap broken when the chain cannot be walked.
// Caller holds the lock.
void recoverHeapLocked(uint32_t deadHolder) {
  gHdr->lastDeadHolder = deadHolder;
  ++gHdr->recoveries;
  if (gHdr->broken != 0) return;
  Block *const top = gHdr->top;
  bool sound = top >= gHeapStart && top <= gHeapEnd &&
               reinterpret_cast<uintptr_t>(top) % kAlign == 0;
  uint32_t prevSize = 0;
  for (Block *b = gHeapStart; sound && b < top; b = after(b)) {
    sound = b->prevSize == prevSize && b->size >= kMinBlock && b->size % kAlign == 0 &&
            (b->tag == kTagUsed || b->tag == kTagFree) && after(b) <= top;
    prevSize = b->size;
  }
  if (!sound) {
    gHdr->broken = 1;
    return;
  }
  std::memset(gHdr->nonEmpty, 0, sizeof gHdr->nonEmpty);
  std::memset(gHdr->bins, 0, sizeof gHdr->bins);
  gHdr->topPrevSize = 0;
  Block *last = nullptr;
  for (Block *b = gHeapStart; b < top;) {
    Block *n = after(b);
    if (b->tag == kTagFree) {
      // Take in every free block that follows.
      while (n < top && n->tag == kTagFree) {
        b->size += n->size;
        n->tag = 0;
        n = after(b);
      }
      if (n < top) n->prevSize = b->size;
    }
    last = b;
    b = n;
  }
  if (last != nullptr && last->tag == kTagFree) {
    gHdr->top = last;
    gHdr->topPrevSize = last->prevSize;
    last->tag = 0;
  } else {
    gHdr->topPrevSize = last != nullptr ? last->size : 0;
  }
  for (Block *b = gHeapStart; b < gHdr->top; b = after(b))
    if (b->tag == kTagFree) pushFree(b);
}

struct HeapLock {
  HeapLock() {
    int err = PlatRobustMutexLock(&gHdr->heapLock);
    uint32_t holder = gHdr->lockHolder;
    // The process id as the platform keeps it (no system call per lock).
    gHdr->lockHolder = static_cast<uint32_t>(PlatProcessId());
    if (err == EOWNERDEAD) recoverHeapLocked(holder);
  }
  ~HeapLock() {
    gHdr->lockHolder = 0;
    PlatRobustMutexUnlock(&gHdr->heapLock);
  }
  HeapLock(const HeapLock &) = delete;
  HeapLock &operator=(const HeapLock &) = delete;
};

// ---- attaching ----------------------------------------------------------------

APIRET initArea(void *base, size_t cb) {
  auto *h = static_cast<AreaHeader *>(base);
  h->version = kAreaVersion;
  h->cbHeader = sizeof(AreaHeader);
  h->cbArea = cb;
  h->offRoot = kHeaderRegion;
  h->cbRoot = PLAT_AREA_ROOT_SIZE;
  h->offHeap = kHeapStart;
  h->cbMutex = sizeof(pthread_mutex_t);
  h->cbBlock = sizeof(Block);
  if (PlatRobustMutexInit(&h->heapLock, false) != 0) return ERROR_GEN_FAILURE;
  h->top = gHeapStart;
  h->topPrevSize = 0;
  // The object was sized afresh, so the root region and the bins are zero.
  __atomic_store_n(&h->magic, kAreaMagic, __ATOMIC_RELEASE);
  return NO_ERROR;
}

APIRET checkArea(const void *base, size_t cb) {
  const auto *h = static_cast<const AreaHeader *>(base);
  if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != kAreaMagic || h->version != kAreaVersion ||
      h->cbHeader != sizeof(AreaHeader) || h->cbArea != cb || h->offRoot != kHeaderRegion ||
      h->cbRoot != PLAT_AREA_ROOT_SIZE || h->offHeap != kHeapStart ||
      h->cbMutex != sizeof(pthread_mutex_t) || h->cbBlock != sizeof(Block))
    return ERROR_INVALID_DATA;
  if (__atomic_load_n(&h->broken, __ATOMIC_ACQUIRE) != 0) return ERROR_GEN_FAILURE;
  return NO_ERROR;
}

bool inHeap(const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  return a >= reinterpret_cast<uintptr_t>(gHeapStart) + kBlockHeader &&
         a < reinterpret_cast<uintptr_t>(gHeapEnd) && a % kAlign == 0;
}

}  // namespace

extern "C" APIRET PlatAreaAttach(void) {
  if (gAttached.load(std::memory_order_acquire)) return NO_ERROR;
  std::lock_guard<std::mutex> g(gAttachLock);
  if (gAttached.load(std::memory_order_relaxed)) return NO_ERROR;
  PlatSharedObject obj{};
  APIRET rc = PlatSharedAttach("area", PLAT_AREA_SIZE, reinterpret_cast<void *>(PLAT_AREA_ADDRESS),
                               initArea, checkArea, &obj);
  if (rc != NO_ERROR) return rc;
  gInitialiser = obj.initialiser;
  gAttached.store(true, std::memory_order_release);
  return NO_ERROR;
}

extern "C" int PlatAreaIsInitialiser(void) {
  return gAttached.load(std::memory_order_acquire) && gInitialiser ? 1 : 0;
}

extern "C" void *PlatAreaRoot(void) {
  if (!gAttached.load(std::memory_order_acquire)) return nullptr;
  return reinterpret_cast<char *>(PLAT_AREA_ADDRESS) + kHeaderRegion;
}

extern "C" int PlatAreaContains(const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  return gAttached.load(std::memory_order_acquire) && a >= PLAT_AREA_ADDRESS &&
                 a < PLAT_AREA_ADDRESS + PLAT_AREA_SIZE
             ? 1
             : 0;
}

extern "C" void *PlatAreaAlloc(size_t cb) {
  if (!gAttached.load(std::memory_order_acquire)) return nullptr;
  if (cb > PLAT_AREA_SIZE) return nullptr;
  size_t need = (cb + kBlockHeader + kAlign - 1) / kAlign * kAlign;
  if (need < kMinBlock) need = kMinBlock;
  HeapLock lock;
  if (gHdr->broken != 0) return nullptr;
  Block *b = takeFree(need);
  if (b == nullptr) {
    Block *top = gHdr->top;
    if (static_cast<size_t>(reinterpret_cast<char *>(gHeapEnd) - reinterpret_cast<char *>(top)) < need)
      return nullptr;
    b = top;
    b->prevSize = gHdr->topPrevSize;
    b->size = static_cast<uint32_t>(need);
    gHdr->top = after(b);
    gHdr->topPrevSize = b->size;
  } else if (b->size - need >= kMinBlock) {
    // Split: the rest goes back to a bin.  Its follower is in use (free
    // neighbours are always merged), so the rest cannot merge further.
    auto *rest = reinterpret_cast<Block *>(reinterpret_cast<char *>(b) + need);
    rest->size = static_cast<uint32_t>(b->size - need);
    b->size = static_cast<uint32_t>(need);
    rest->prevSize = b->size;
    linkNext(rest);
    pushFree(rest);
  }
  b->tag = kTagUsed;
  return reinterpret_cast<char *>(b) + kBlockHeader;
}

extern "C" void PlatAreaFree(void *p) {
  if (p == nullptr || !gAttached.load(std::memory_order_acquire) || !inHeap(p)) return;
  auto *b = reinterpret_cast<Block *>(static_cast<char *>(p) - kBlockHeader);
  HeapLock lock;
  if (gHdr->broken != 0) return;
  if (b >= gHdr->top || b->tag != kTagUsed) return;  // not a block in use: ignore
  // The pages this free may empty: those the block touches, and the page
  // of the header of a free follower it absorbs.
  const uintptr_t freedLo = pageDown(reinterpret_cast<uintptr_t>(b));
  const uintptr_t freedHi = pageUp(reinterpret_cast<uintptr_t>(after(b)) + kMinBlock);
  Block *n = after(b);
  if (n != gHdr->top && n->tag == kTagFree) {
    unlinkFree(n);
    b->size += n->size;
  }
  if (b != gHeapStart) {
    Block *prev = before(b);
    if (prev->tag == kTagFree) {
      unlinkFree(prev);
      prev->size += b->size;
      b->tag = 0;
      b = prev;
    }
  }
  if (after(b) == gHdr->top) {
    gHdr->top = b;
    gHdr->topPrevSize = b->prevSize;
    b->tag = 0;
    // Nothing above the top is in use.
    giveBack(std::max(reinterpret_cast<uintptr_t>(b), freedLo), freedHi);
    return;
  }
  linkNext(b);
  pushFree(b);
  giveBack(std::max(reinterpret_cast<uintptr_t>(b) + kMinBlock, freedLo),
           std::min(reinterpret_cast<uintptr_t>(after(b)), freedHi));
}

APIRET PlatAreaHeapCheck(PlatAreaHeapStats *pStats) {
  *pStats = PlatAreaHeapStats{};
  if (!gAttached.load(std::memory_order_acquire)) return ERROR_INVALID_HANDLE;
  HeapLock lock;
  if (gHdr->broken != 0) return ERROR_INVALID_DATA;
  uint32_t prevSize = 0;
  bool prevFree = false;
  Block *b = gHeapStart;
  while (b < gHdr->top) {
    if (b->prevSize != prevSize || b->size < kMinBlock || b->size % kAlign != 0 ||
        (b->tag != kTagUsed && b->tag != kTagFree) || after(b) > gHdr->top)
      return ERROR_INVALID_DATA;
    bool isFree = b->tag == kTagFree;
    if (isFree && prevFree) return ERROR_INVALID_DATA;
    if (isFree) {
      ++pStats->nFree;
      pStats->cbFree += b->size;
    } else {
      ++pStats->nUsed;
      pStats->cbUsed += b->size;
    }
    prevSize = b->size;
    prevFree = isFree;
    b = after(b);
  }
  if (b != gHdr->top || gHdr->topPrevSize != prevSize || prevFree) return ERROR_INVALID_DATA;
  pStats->cbTop = static_cast<size_t>(reinterpret_cast<char *>(gHeapEnd) - reinterpret_cast<char *>(b));
  size_t nListed = 0;
  for (size_t i = 0; i < kBins; ++i) {
    bool marked = (gHdr->nonEmpty[i / 64] >> (i % 64)) & 1;
    if (marked != (gHdr->bins[i] != nullptr)) return ERROR_INVALID_DATA;
    Block *prev = nullptr;
    for (Block *f = gHdr->bins[i]; f != nullptr; f = f->next) {
      if (f < gHeapStart || f >= gHdr->top || f->tag != kTagFree || binOf(f->size) != i ||
          f->prev != prev || ++nListed > pStats->nFree)
        return ERROR_INVALID_DATA;
      prev = f;
    }
  }
  return nListed == pStats->nFree ? NO_ERROR : ERROR_INVALID_DATA;
}

extern "C" void PlatAreaForEachBlock(int (*f)(void *p, size_t cb, void *ctx), void *ctx) {
  if (f == nullptr || !gAttached.load(std::memory_order_acquire)) return;
  HeapLock lock;
  if (gHdr->broken != 0) return;
  for (Block *b = gHeapStart; b < gHdr->top; b = after(b))
    if (b->tag == kTagUsed && f(reinterpret_cast<char *>(b) + kBlockHeader, b->size - kBlockHeader, ctx) != 0)
      return;
}

extern "C" ULONG PlatAreaHeapRecoveries(ULONG *pLastDeadHolder, int *pBroken) {
  if (pLastDeadHolder != nullptr) *pLastDeadHolder = 0;
  if (pBroken != nullptr) *pBroken = 0;
  if (!gAttached.load(std::memory_order_acquire)) return 0;
  HeapLock lock;
  if (pLastDeadHolder != nullptr) *pLastDeadHolder = gHdr->lastDeadHolder;
  if (pBroken != nullptr) *pBroken = gHdr->broken != 0 ? 1 : 0;
  return gHdr->recoveries;
}

[[noreturn]] void PlatAreaTestKillHeapHolder(int tearChain) {
  // Test hook: leaves the heap as a process killed inside an allocation
  // would (a free block taken off its list, not yet handed out, or with
  // tearChain a block header half written), then ends without releasing
  // the lock.
  if (!gAttached.load(std::memory_order_acquire)) _exit(1);
  (void)PlatRobustMutexLock(&gHdr->heapLock);
  gHdr->lockHolder = static_cast<uint32_t>(getpid());
  Block *b = takeFree(kMinBlock);
  if (b == nullptr) b = gHeapStart;
  if (tearChain != 0) b->size = 7;
  _exit(0);
}
