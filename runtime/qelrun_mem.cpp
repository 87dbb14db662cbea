// qelrun_mem.cpp - memory pools of the runtime library.
//
// A pool is a record in the system's shared data area that remembers every
// block it gave out, so that releasing the pool releases them all.  Each
// block is preceded by a header linking it into its pool's circular doubly
// linked list and recording its kind, so that a free can check the kind and
// a pool release can walk the blocks.  Pools and blocks both come from the
// area's allocator (PlatAreaAlloc), so a block is valid at the same address
// in every process; a pool's handle is its record's offset from the area's
// start, valid in every process too.
//
//   block header (32 bytes, before the caller's bytes; keeps them 16-aligned)
//   offset width field
//   0      8     previous block of the pool (the pool's ring anchor at the ends)
//   8      8     next block of the pool
//   16     4     magic: kBlockLive, kBlockFreed once freed
//   20     4     handle of the owning pool
//   24     4     kind 0-3
//   28     4     size asked for
//
// The data manager uses pools inside its API mutex; list changes are also
// serialised between the threads of a process by a lock of the process.
//
// This module also attaches the area for the whole runtime (RunRootGet).
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/platform.h"
#include "qelddm.h"
#include "runtime/qelrun_int.h"

namespace {

constexpr uint32_t kBlockLive = 0x4B4C4251;    // "QBLK"
constexpr uint32_t kBlockFreed = 0x44455246;   // "FRED"
constexpr uint32_t kPoolLive = 0x4C4F4F50;     // "POOL"
constexpr uint32_t kPoolFreed = 0x44414544;    // "DEAD"
constexpr uint32_t kKindCount = 4;
// The largest block asked for at once; the area is 1 GiB.
constexpr uint32_t kMaxBlock = 0x3FFFFFFFu;

struct BlockHdr {
  BlockHdr *pPrev;
  BlockHdr *pNext;
  uint32_t magic;
  uint32_t hPool;
  uint32_t kind;
  uint32_t cb;
};
static_assert(sizeof(BlockHdr) == 32);

// The pool record.  `ring` is the list anchor: its links point at itself
// when the pool is empty; new blocks are linked directly after it.
struct Pool {
  uint32_t magic;
  uint32_t nBlocks;
  uint32_t creatorPid;    // the process that made the pool
  uint32_t aulReserved;
  BlockHdr ring;
};

std::atomic<RunRoot *> gRoot{nullptr};
std::mutex gPoolLock;   // list changes between threads of this process

// Keeps the system-wide counts; a process may free blocks before it ever
// allocated one, so this attaches the runtime's state too.
void countAdd(uint32_t RunRoot::*field, int32_t delta) {
  RunRoot *pRoot = nullptr;
  if (RunRootGet(&pRoot) != NO_ERROR) return;
  std::atomic_ref<uint32_t>(pRoot->*field).fetch_add(static_cast<uint32_t>(delta));
}

uint32_t poolHandle(const Pool *pPool) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pPool) - PLAT_AREA_ADDRESS);
}

// The live pool a handle names, or null.
Pool *poolFromHandle(uint32_t hPool) {
  if (hPool == 0 || hPool == QELRUN_NEW_POOL || hPool % 16 != 0 || hPool >= PLAT_AREA_SIZE)
    return nullptr;
  auto *pPool = reinterpret_cast<Pool *>(PLAT_AREA_ADDRESS + hPool);
  if (!PlatAreaContains(pPool) || pPool->magic != kPoolLive) return nullptr;
  return pPool;
}

// The live block header of a caller's block, or null.
BlockHdr *blockFromPointer(void *pBlock) {
  auto *pHdr = reinterpret_cast<BlockHdr *>(static_cast<uint8_t *>(pBlock) - sizeof(BlockHdr));
  if (reinterpret_cast<uintptr_t>(pBlock) % 16 != 0 || !PlatAreaContains(pHdr)) return nullptr;
  if (pHdr->magic != kBlockLive) return nullptr;
  return pHdr;
}

void linkAfter(BlockHdr *pAnchor, BlockHdr *pHdr) {
  pHdr->pPrev = pAnchor;
  pHdr->pNext = pAnchor->pNext;
  pAnchor->pNext->pPrev = pHdr;
  pAnchor->pNext = pHdr;
}

void unlink(BlockHdr *pHdr) {
  pHdr->pPrev->pNext = pHdr->pNext;
  pHdr->pNext->pPrev = pHdr->pPrev;
  pHdr->pPrev = pHdr->pNext = pHdr;
}

// Takes a block out of its pool.  Caller holds gPoolLock.
void detachLocked(BlockHdr *pHdr) {
  Pool *pPool = poolFromHandle(pHdr->hPool);
  unlink(pHdr);
  if (pPool != nullptr) --pPool->nBlocks;
  pHdr->hPool = 0;
}

void freeBlock(BlockHdr *pHdr) {
  pHdr->magic = kBlockFreed;
  PlatAreaFree(pHdr);
  countAdd(&RunRoot::nBlocks, -1);
}

Pool *newPool() {
  auto *pPool = static_cast<Pool *>(PlatAreaAlloc(sizeof(Pool)));
  if (pPool == nullptr) return nullptr;
  std::memset(pPool, 0, sizeof *pPool);
  pPool->ring.pPrev = pPool->ring.pNext = &pPool->ring;
  pPool->creatorPid = static_cast<uint32_t>(PlatProcessId());
  pPool->magic = kPoolLive;
  countAdd(&RunRoot::nPools, 1);
  return pPool;
}

// Frees every block of the pool, then the pool record.  Returns 0, or
// ERROR_INVALID_HANDLE (nothing freed) when hPool names no live pool.
[[nodiscard]] uint32_t releasePool(uint32_t hPool) {
  Pool *pPool = nullptr;
  BlockHdr *pChain = nullptr;
  {
    std::lock_guard<std::mutex> guard(gPoolLock);
    pPool = poolFromHandle(hPool);
    if (pPool == nullptr) return ERROR_INVALID_HANDLE;
    pPool->magic = kPoolFreed;
    // Detach the whole ring under the lock, free outside it.
    if (pPool->ring.pNext != &pPool->ring) {
      pChain = pPool->ring.pNext;
      pPool->ring.pPrev->pNext = nullptr;
    }
    pPool->ring.pPrev = pPool->ring.pNext = &pPool->ring;
    pPool->nBlocks = 0;
  }
  while (pChain != nullptr) {
    BlockHdr *pNext = pChain->pNext;
    freeBlock(pChain);
    pChain = pNext;
  }
  PlatAreaFree(pPool);
  countAdd(&RunRoot::nPools, -1);
  return NO_ERROR;
}

}  // namespace

// ---- the runtime's shared state ---------------------------------------------

uint32_t RunRootGet(RunRoot **ppRoot) {
  *ppRoot = gRoot.load(std::memory_order_acquire);
  if (*ppRoot != nullptr) return NO_ERROR;
  APIRET rc = PlatAreaAttach();
  if (rc != NO_ERROR) return rc;
  auto *pRoot = static_cast<RunRoot *>(PlatAreaRoot());
  if (pRoot == nullptr) return ERROR_INVALID_DATA;
  std::atomic_ref<uint32_t> magic(pRoot->magic);
  std::atomic_ref<uint32_t> version(pRoot->version);
  uint32_t seen = magic.load();
  if (seen == 0) {
    // Every process that gets here writes the same version, then one wins the stamp.
    version.store(kRunRootVersion);
    magic.compare_exchange_strong(seen, kRunRootMagic);
    seen = magic.load();
  }
  if (seen != kRunRootMagic || version.load() != kRunRootVersion) return ERROR_INVALID_DATA;
  gRoot.store(pRoot, std::memory_order_release);
  *ppRoot = pRoot;
  return NO_ERROR;
}

// ---- pools --------------------------------------------------------------------

extern "C" void *GetMemory(uint32_t *phPool, uint32_t cb, uint32_t kind) {
  APIRET rc = NO_ERROR;
  if (PlatFaultHit(PLAT_GetMemory, &rc)) return nullptr;
  if (phPool == nullptr || kind >= kKindCount || cb > kMaxBlock) return nullptr;
  RunRoot *pRoot = nullptr;
  if (RunRootGet(&pRoot) != NO_ERROR) return nullptr;

  Pool *pMade = nullptr;
  if (*phPool == QELRUN_NEW_POOL) {
    pMade = newPool();
    if (pMade == nullptr) return nullptr;
  }
  auto *pHdr = static_cast<BlockHdr *>(PlatAreaAlloc(sizeof(BlockHdr) + cb));
  if (pHdr == nullptr) {
    if (pMade != nullptr) (void)releasePool(poolHandle(pMade));
    return nullptr;
  }
  pHdr->magic = kBlockLive;
  pHdr->kind = kind;
  pHdr->cb = cb;
  {
    std::lock_guard<std::mutex> guard(gPoolLock);
    Pool *pPool = pMade != nullptr ? pMade : poolFromHandle(*phPool);
    if (pPool == nullptr) {
      PlatAreaFree(pHdr);
      return nullptr;
    }
    pHdr->hPool = poolHandle(pPool);
    linkAfter(&pPool->ring, pHdr);
    ++pPool->nBlocks;
  }
  countAdd(&RunRoot::nBlocks, 1);
  if (pMade != nullptr) *phPool = poolHandle(pMade);
  return pHdr + 1;
}

extern "C" uint32_t FreeMemory(uint32_t hPool, void *pBlock, uint32_t kind) {
  if (pBlock == nullptr) return kind == QELRUN_MEM_WORK ? releasePool(hPool) : uint32_t{NO_ERROR};
  BlockHdr *pHdr = nullptr;
  {
    std::lock_guard<std::mutex> guard(gPoolLock);
    pHdr = blockFromPointer(pBlock);
    if (pHdr == nullptr || pHdr->kind != kind) return ERROR_INVALID_PARAMETER;
    // The block leaves the pool it came from, whichever pool the caller named.
    detachLocked(pHdr);
  }
  freeBlock(pHdr);
  return NO_ERROR;
}

extern "C" void QelRunMemCounts(uint32_t *pnPools, uint32_t *pnBlocks) {
  RunRoot *pRoot = nullptr;
  bool ok = RunRootGet(&pRoot) == NO_ERROR;
  if (pnPools != nullptr) *pnPools = ok ? std::atomic_ref<uint32_t>(pRoot->nPools).load() : 0;
  if (pnBlocks != nullptr) *pnBlocks = ok ? std::atomic_ref<uint32_t>(pRoot->nBlocks).load() : 0;
}

// ---- pools of ended processes ---------------------------------------------------

namespace {

// Pool handles of gone creators, gathered under the heap lock (which must
// not be held while pools are released).
struct GoneScan {
  uint32_t aHandles[256];
  uint32_t n;
  uint32_t self;
};

int notePoolOfGone(void *p, size_t cb, void *ctx) {
  auto *scan = static_cast<GoneScan *>(ctx);
  if (cb < sizeof(Pool)) return 0;
  auto *pPool = static_cast<Pool *>(p);
  // A pool record is known by its magic and its ring, which starts empty
  // or leads into the heap; its handle is its offset.
  if (pPool->magic != kPoolLive || poolFromHandle(poolHandle(pPool)) != pPool) return 0;
  if (!PlatAreaContains(pPool->ring.pNext) || !PlatAreaContains(pPool->ring.pPrev)) return 0;
  uint32_t pid = pPool->creatorPid;
  if (pid == 0 || pid == scan->self || PlatProcessAlive(pid) != 0) return 0;
  scan->aHandles[scan->n++] = poolHandle(pPool);
  return scan->n == std::size(scan->aHandles) ? 1 : 0;
}

}  // namespace

extern "C" uint32_t QelRunReleasePoolsOfGone(int (*keep)(uint32_t hPool, void *ctx), void *ctx) {
  RunRoot *pRoot = nullptr;
  if (RunRootGet(&pRoot) != NO_ERROR) return 0;
  uint32_t nReleased = 0;
  for (;;) {
    GoneScan scan{};
    scan.self = static_cast<uint32_t>(PlatProcessId());
    PlatAreaForEachBlock(notePoolOfGone, &scan);
    uint32_t nThisRound = 0;
    for (uint32_t i = 0; i < scan.n; ++i) {
      if (keep != nullptr && keep(scan.aHandles[i], ctx) != 0) continue;
      if (releasePool(scan.aHandles[i]) == NO_ERROR) ++nThisRound;
    }
    nReleased += nThisRound;
    // A full scan may have left more behind it; another round looks again.
    if (scan.n < std::size(scan.aHandles) || nThisRound == 0) return nReleased;
  }
}

// ---- out of memory ------------------------------------------------------------

extern "C" uint16_t LogOutofMemory(void) {
  void *p = Build_srvdgn(1, QELRUN_DIAG_NOMEM, nullptr);
  p = Build_svrcod(SEV_SEVERE, p);
  (void)LogRpyMsg(QELRUN_RPY_NOMEM, p);
  return SEV_SEVERE;
}
