/*
 * qelbtcache - the index file and its block cache.
 *
 * Each index file has one in-memory header (a copy of block 0) and one block
 * cache, shared by every open of the file in every process and listed in the
 * shared globals' KeyFileAnchor.  An open reaches them through its key cursor
 * (IndexAnchor).  The tree code asks for blocks by number (GetBlock) and
 * gives them back (FreeBlock); only this module moves bytes between the
 * cache and the file, through request lists run by FileIO (block reads and
 * write-back on eviction) or, at flush and close, with direct seeks and
 * writes whose failures are reported against the index file's name.
 *
 * Cache: a list from most to least recently used, with a block-number hash
 * beside it.  It grows to hold the whole index while it stays within its
 * memory budget (LDM_INDEX_CACHE_MB per index file) and all the system's
 * index caches within theirs (LDM_INDEX_TOTAL_MB); with a budget of 0 it
 * follows the tree's size instead (fewer than 8 buffers, or fewer than 15 %
 * of the blocks in use and fewer than 500).  Beyond that a miss reuses the
 * least recently used unpinned buffer, writing it first when changed.
 * Changed buffers are written at eviction, FlushKEYCashe and the last close;
 * a flush visits only the buffers changed since the one before (a list kept
 * as buffers are released), in block order so that neighbouring blocks go
 * in one write, and writes the header only when its bytes differ from those
 * on disk.
 *
 * Every block read from the file is checked before it is used (its own
 * number, a known type, counts within the header's limits); a block that
 * fails is answered with a damaged-record reply naming the index file and,
 * as its record number, the block.
 * An insertion or deletion is all or nothing: the blocks it reaches for
 * change keep their before-images until it ends, are not evicted meanwhile,
 * and are put back with the header's fields when it fails.  A flush or close
 * whose writes fail part-way marks the index damaged, on the file too (an
 * extended attribute of our own, read at every first open); the B-tree
 * operations then refuse it with the damaged-record reply.
 * Beside the cache the header keeps the key count of every key block seen
 * (noted at each release of a buffer), so that the search for a sibling with
 * room or one to lend reads only siblings whose count is not known.
 */
#include <cstring>

#include "entry/entry.h"
#include "files/recio.h"
#include "index/index.h"
#include "index/index_int.h"
#include "platform/os2.h"
#include "platform/os2ea.h"
#include "qelddm.h"
#include "qelrun.h"

namespace {

// Reply of a failed truncation at clear: unexpected system condition.
constexpr uint16_t kRpyUnexpected = CP_RPY_1254;
// The seek of a clear with overwrite did not land at the first tree block.
constexpr uint16_t kRcSeekMismatch = 132;
// Access intents that can change a file: insert, modify, delete.
constexpr uint32_t kChangingIntents = 0x02 | 0x04 | 0x08;
// Offsets in the request area: the seek entry, then the transfer entry.
constexpr uint32_t kXferEntryAt = IO_SEEK_ENTRY_SIZE;
constexpr uint32_t kXferDoneAt = kXferEntryAt + IO_XFER_DONE_AT;

IndexSettings gSettings = kIndexDefaults;

IndexHdr *firstHdr() {
  return pLdmShared != nullptr ? static_cast<IndexHdr *>(pLdmShared->KeyFileAnchor) : nullptr;
}

uint32_t afePool(const OFI *pOfi) { return pOfi->pAFE->hPool; }

// ---- the cache's lists ------------------------------------------------------------

uint32_t bucketOf(const IndexHdr *h, uint32_t blk) { return (blk * 2654435761u) & (h->nHash - 1); }

BlockBuf *hashFind(IndexHdr *h, uint32_t blk) {
  if (h->pHash == nullptr) return nullptr;
  for (BlockBuf *b = h->pHash[bucketOf(h, blk)]; b != nullptr; b = b->pHashNext)
    if (b->blkNo == blk) return b;
  return nullptr;
}

// A bigger bucket array once the cache outgrows the one it has; with no
// memory for it the old one goes on serving (only slower).
void hashGrow(IndexHdr *h, uint32_t hPool) {
  uint32_t n = h->nHash != 0 ? h->nHash * 4 : kCacheHashMin;
  auto *p = static_cast<BlockBuf **>(GetMemory(&hPool, n * sizeof(BlockBuf *), QELRUN_MEM_INDEX));
  if (p == nullptr) return;
  std::memset(p, 0, n * sizeof(BlockBuf *));
  BlockBuf **old = h->pHash;
  uint32_t nOld = h->nHash;
  h->pHash = p;
  h->nHash = n;
  for (uint32_t i = 0; i < nOld; ++i) {
    for (BlockBuf *b = old[i]; b != nullptr;) {
      BlockBuf *next = b->pHashNext;
      BlockBuf **pp = &p[bucketOf(h, b->blkNo)];
      b->pHashNext = *pp;
      *pp = b;
      b = next;
    }
  }
  if (old != nullptr) (void)FreeMemory(hPool, old, QELRUN_MEM_INDEX);
}

void hashInsert(IndexHdr *h, BlockBuf *b) {
  BlockBuf **pp = &h->pHash[bucketOf(h, b->blkNo)];
  b->pHashNext = *pp;
  *pp = b;
}

void hashRemove(IndexHdr *h, BlockBuf *b) {
  if (b->blkNo == 0 || h->pHash == nullptr) return;
  for (BlockBuf **pp = &h->pHash[bucketOf(h, b->blkNo)]; *pp != nullptr; pp = &(*pp)->pHashNext) {
    if (*pp == b) {
      *pp = b->pHashNext;
      break;
    }
  }
  b->pHashNext = nullptr;
}

void lruUnlink(IndexHdr *h, BlockBuf *b) {
  if (b->pNewer != nullptr) b->pNewer->pOlder = b->pOlder; else h->pMRU = b->pOlder;
  if (b->pOlder != nullptr) b->pOlder->pNewer = b->pNewer; else h->pLRU = b->pNewer;
  b->pNewer = b->pOlder = nullptr;
}

void lruPushMRU(IndexHdr *h, BlockBuf *b) {
  b->pNewer = nullptr;
  b->pOlder = h->pMRU;
  if (h->pMRU != nullptr) h->pMRU->pNewer = b; else h->pLRU = b;
  h->pMRU = b;
}

// Records the key count of a block image (hint for sibling searches).
void noteCount(IndexHdr *h, uint32_t hPool, const uint8_t *img, uint32_t blk) {
  if (blk >= h->nCountHints) {
    uint32_t cap = h->nCountHints != 0 ? h->nCountHints : 1024;
    while (cap <= blk) cap *= 2;
    auto *p = static_cast<uint16_t *>(GetMemory(&hPool, cap * sizeof(uint16_t), QELRUN_MEM_INDEX));
    if (p == nullptr) return;   // hints are only a shortcut
    std::memset(p, 0, cap * sizeof(uint16_t));
    if (h->pCountHints != nullptr) {
      std::memcpy(p, h->pCountHints, h->nCountHints * sizeof(uint16_t));
      (void)FreeMemory(hPool, h->pCountHints, QELRUN_MEM_INDEX);
    }
    h->pCountHints = p;
    h->nCountHints = cap;
  }
  h->pCountHints[blk] = BlkType(img) == BT_KEYBLK ? static_cast<uint16_t>(BlkCount(img) + 1) : 0;
}

void dropHints(IndexHdr *h, uint32_t hPool) {
  if (h->pCountHints != nullptr) (void)FreeMemory(hPool, h->pCountHints, QELRUN_MEM_INDEX);
  h->pCountHints = nullptr;
  h->nCountHints = 0;
  h->chainFirst = h->chainLast = 0;
}

// Frees every buffer of the cache without writing any.
void dropCache(IndexHdr *h, uint32_t hPool) {
  for (BlockBuf *b = h->pMRU; b != nullptr;) {
    BlockBuf *pOlder = b->pOlder;
    (void)FreeMemory(hPool, b, QELRUN_MEM_INDEX);
    b = pOlder;
  }
  h->pMRU = h->pLRU = nullptr;
  h->nBuffers = 0;
  h->pDirty = nullptr;
  if (h->pHash != nullptr) (void)FreeMemory(hPool, h->pHash, QELRUN_MEM_INDEX);
  h->pHash = nullptr;
  h->nHash = 0;
}

// Buffers of every index cache of the system.
uint64_t systemBuffers() {
  uint64_t n = 0;
  for (IndexHdr *h = firstHdr(); h != nullptr; h = h->pNext) n += h->nBuffers;
  return n;
}

// Whether the cache may hold n buffers.
bool withinBudget(const IndexHdr *h, uint64_t n) {
  if (n <= kCacheMin) return true;
  if (gSettings.cacheBytes == 0) {
    uint64_t nInUse = HdrGet(h, HDR_INUSE);
    return n - 1 < nInUse * 15 / 100 && n - 1 < kCacheMax;
  }
  return n * sizeof(BlockBuf) <= gSettings.cacheBytes &&
         (systemBuffers() - h->nBuffers + n) * sizeof(BlockBuf) <= gSettings.totalBytes;
}

// Whether a miss may take a new buffer rather than reuse one.
bool mayGrow(const IndexHdr *h) { return withinBudget(h, uint64_t{h->nBuffers} + 1); }

APIRET writeBuffer(HFILE hFile, IndexHdr *h, BlockBuf *b);

// After an operation that had to grow the cache past its budget (every
// buffer left held its changes): evicts unpinned buffers, least recently
// used first, writing those changed, down to the budget or the size the
// cache had before.  A write that fails ends the trimming (the buffer keeps
// its change; the cache stays larger for a while).
void trimCache(OFI *pOfi, IndexHdr *h, uint32_t nBefore) {
  BlockBuf *b = h->pLRU;
  while (b != nullptr && h->nBuffers > nBefore && !withinBudget(h, h->nBuffers)) {
    BlockBuf *pNewer = b->pNewer;
    if (b->pins == 0) {
      if (writeBuffer(pOfi->hFile, h, b) != NO_ERROR) return;
      if (b->onDirty) {
        BlockBuf **pp = &h->pDirty;
        while (*pp != b) pp = &(*pp)->pDirtyNext;
        *pp = b->pDirtyNext;
      }
      hashRemove(h, b);
      lruUnlink(h, b);
      --h->nBuffers;
      (void)FreeMemory(afePool(pOfi), b, QELRUN_MEM_INDEX);
    }
    b = pNewer;
  }
}

// Puts a released, changed buffer on the list of the next flush.
void noteDirty(IndexHdr *h, BlockBuf *b) {
  if (b->onDirty || b->img[BLK_STATE] != STATE_CHANGED) return;
  b->onDirty = true;
  b->pDirtyNext = h->pDirty;
  h->pDirty = b;
}

// Answers a block that fails its check with the damaged-record reply, naming
// the index file and the block; the reply's severity.
uint16_t reportDamagedBlock(const OFI *pOfi, uint32_t blk) {
  uint16_t res = SEV_ERROR;
  uint16_t bld = BldErrMsg(CP_RPY_1249, SEV_ERROR, nullptr, 0, 0, blk, pOfi->pAFE->pFileName, &res);
  return QelSevMax(bld, QelSevMax(res, SEV_ERROR));
}

// A block image as read for block blk holds its own number, a known type and
// counts the header allows.
bool blockSound(const IndexHdr *h, const uint8_t *img, uint32_t blk) {
  if (BlkNumber(img) != blk) return false;
  uint32_t n = BlkCount(img);
  switch (BlkType(img)) {
    case BT_KEYBLK: return n <= HdrMaxKeys(h);
    case BT_RECBLK:
    case BT_INACTBLK: return n <= HdrMaxRecs(h);
    case BT_FREEBLK: return n == 0;
    default: return false;
  }
}

// ---- direct writes (flush and close) --------------------------------------------------

// Writes a 4096-byte image at blk * 4096; the operating system's code.
APIRET writeAt(HFILE hFile, uint32_t blk, const uint8_t *pImg) {
  LONGLONG pos = 0;
  APIRET rc = DosSetFilePtrL(hFile, static_cast<LONGLONG>(blk) * kBlockSize, FILE_BEGIN, &pos);
  if (rc != NO_ERROR) return rc;
  uint32_t cb = 0;
  return TORVWrite(hFile, pImg, kBlockSize, &cb);
}

// Writes a changed buffer (it goes to disk marked clean); on failure it stays changed.
APIRET writeBuffer(HFILE hFile, IndexHdr *h, BlockBuf *b) {
  if (b->blkNo == 0 || b->img[BLK_STATE] != STATE_CHANGED) return NO_ERROR;
  b->img[BLK_STATE] = STATE_CLEAN;
  APIRET rc = writeAt(hFile, b->blkNo, b->img);
  if (rc != NO_ERROR) b->img[BLK_STATE] = STATE_CHANGED;
  else ++h->nWrites;
  return rc;
}

// Writes the header copy at offset 0, as a clean header; the in-memory state
// is left as it was.  With onlyChanged, a header whose bytes are those on
// disk already is not written again.
APIRET writeHeader(HFILE hFile, IndexHdr *h, bool onlyChanged) {
  uint8_t state = h->disk[HDR_STATE];
  h->disk[HDR_STATE] = STATE_CLEAN;
  APIRET rc = NO_ERROR;
  if (!onlyChanged || std::memcmp(h->onDisk, h->disk, sizeof h->onDisk) != 0) {
    rc = writeAt(hFile, 0, h->disk);
    if (rc == NO_ERROR) {
      std::memcpy(h->onDisk, h->disk, sizeof h->onDisk);
      ++h->nWrites;
    }
  }
  h->disk[HDR_STATE] = state;
  return rc;
}

// ---- the flush: neighbours in one write ----------------------------------------------

// Buffers a flush writes in one call at most (the staging area's size).
constexpr uint32_t kFlushRunBlocks = 32;

// Sorts a dirty list by block number (a merge sort of the list itself), so
// that blocks side by side in the file follow one another.
BlockBuf *sortByBlock(BlockBuf *p, uint32_t n) {
  if (n < 2) return p;
  BlockBuf *pSecond = p;
  for (uint32_t i = 1; i < n / 2; ++i) pSecond = pSecond->pDirtyNext;
  BlockBuf *pRest = pSecond->pDirtyNext;
  pSecond->pDirtyNext = nullptr;
  BlockBuf *a = sortByBlock(p, n / 2), *b = sortByBlock(pRest, n - n / 2);
  BlockBuf *pHead = nullptr, **ppTail = &pHead;
  while (a != nullptr && b != nullptr) {
    BlockBuf **pp = a->blkNo <= b->blkNo ? &a : &b;
    *ppTail = *pp;
    ppTail = &(*pp)->pDirtyNext;
    *pp = (*pp)->pDirtyNext;
  }
  *ppTail = a != nullptr ? a : b;
  return pHead;
}

// Whether the flush writes the buffer (a block it holds, changed).
bool toWrite(const BlockBuf *b) { return b->blkNo != 0 && b->img[BLK_STATE] == STATE_CHANGED; }

// The changed buffers from b on whose blocks follow one another in the
// file, up to max.
uint32_t runFrom(const BlockBuf *b, uint32_t max) {
  if (!toWrite(b)) return 1;
  uint32_t n = 1;
  for (const BlockBuf *c = b->pDirtyNext; c != nullptr && n < max && toWrite(c) && c->blkNo == b->blkNo + n;
       c = c->pDirtyNext)
    ++n;
  return n;
}

// Writes n buffers of consecutive blocks from b on (along the dirty list)
// in one write through pStage; the buffers written whole go to disk marked
// clean and count as writes, the others stay changed.  *pWritten: those
// written whole.  The operating system's code.
APIRET writeRun(HFILE hFile, IndexHdr *h, BlockBuf *b, uint32_t n, uint8_t *pStage, uint32_t *pWritten) {
  BlockBuf *c = b;
  for (uint32_t i = 0; i < n; ++i, c = c->pDirtyNext) {
    c->img[BLK_STATE] = STATE_CLEAN;
    std::memcpy(pStage + size_t{i} * kBlockSize, c->img, kBlockSize);
  }
  LONGLONG pos = 0;
  uint32_t cb = 0;
  APIRET rc = DosSetFilePtrL(hFile, static_cast<LONGLONG>(b->blkNo) * kBlockSize, FILE_BEGIN, &pos);
  if (rc == NO_ERROR) rc = TORVWrite(hFile, pStage, n * kBlockSize, &cb);
  *pWritten = rc == NO_ERROR ? n : cb / kBlockSize;
  c = b;
  for (uint32_t i = 0; i < n; ++i, c = c->pDirtyNext) {
    if (i < *pWritten) ++h->nWrites;
    else c->img[BLK_STATE] = STATE_CHANGED;
  }
  return rc;
}

bool readMark(HFILE hFile);
void saveImage(OFI *pOfi, IndexHdr *h, BlockBuf *b, bool appended);

// Err_Msg against the index file's own name; the severity it leaves.
uint16_t reportRc(APIRET rc, const OFI *pOfi) {
  uint16_t res = 0;
  uint16_t bld = Err_Msg(static_cast<uint16_t>(rc), nullptr, pOfi->pAFE->pFileName, &res);
  return QelSevMax(bld, res);
}

}  // namespace

void BtCacheDrop(IndexHdr *h) {
  uint32_t hPool = h->pAFE->hPool;
  dropCache(h, hPool);
  dropHints(h, hPool);
  h->levels = 0;
  h->levelsRoot = 0;
}

IndexHdr *BtFirstHdr() { return firstHdr(); }

// ---- header -----------------------------------------------------------------------------

void BuildIndexHdr(uint8_t *pBuf, uint16_t keyLen, int dupOption) {
  std::memset(pBuf, 0, kBlockSize);
  uint32_t maxKeys = 4060u / (keyLen + 12u);
  Put32(pBuf, HDR_MAXKEYS, maxKeys);
  Put32(pBuf, HDR_MAXRECS, (kDataArea - keyLen) / 4u);
  QelPut16(pBuf + HDR_MINKEYS, static_cast<uint16_t>((2 * maxKeys + 1) / 3));
  QelPut16(pBuf + HDR_KEYLEN, keyLen);
  pBuf[HDR_STATE] = STATE_CLEAN;
  pBuf[HDR_DUPS] = dupOption == 1 ? 1 : 0;
}

uint32_t IndexKeyLength(const OFI *pOfi) {
  const IndexHdr *h = OfiHdr(pOfi);
  return h != nullptr ? HdrKeyLen(h) : 0;
}

bool IndexHeaderSound(const OFI *pOfi) {
  const IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr) return false;
  const uint32_t L = HdrKeyLen(h);
  if (L < 1 || L > kMaxKeyLen) return false;
  const uint32_t maxKeys = 4060u / (L + 12u);
  if (HdrMaxKeys(h) != maxKeys || HdrMaxRecs(h) != (kDataArea - L) / 4u ||
      HdrMinKeys(h) != (2 * maxKeys + 1) / 3)
    return false;
  // Every block in use lies after the header, within the file.
  ULONG end = 0;
  if (DosSetFilePtr(pOfi->hFile, 0, FILE_END, &end) != NO_ERROR) return false;
  const uint64_t blocks = (uint64_t{end} + kBlockSize - 1) / kBlockSize;
  return uint64_t{HdrGet(h, HDR_INUSE)} + 1 <= (blocks == 0 ? 1 : blocks);
}

bool IndexAllowsDuplicates(const OFI *pOfi) {
  const IndexHdr *h = OfiHdr(pOfi);
  return h != nullptr && HdrDups(h);
}

void IndexGetPosition(const OFI *pOfi, uint32_t *pBlock, uint32_t *pPos) {
  const IndexAnchor *a = pOfi->pKeyCursor;
  *pBlock = a != nullptr ? a->curBlock : 0;
  *pPos = a != nullptr ? a->curPos : 0;
}

void IndexSetPosition(OFI *pOfi, uint32_t block, uint32_t pos) {
  if (pOfi->pKeyCursor == nullptr) return;
  pOfi->pKeyCursor->curBlock = block;
  pOfi->pKeyCursor->curPos = pos;
}

uint32_t IndexFirstLeaf(const OFI *pOfi) {
  const IndexHdr *h = OfiHdr(pOfi);
  return h != nullptr ? HdrGet(h, HDR_FIRSTLEAF) : 0;
}

uint32_t IndexLastLeaf(const OFI *pOfi) {
  const IndexHdr *h = OfiHdr(pOfi);
  return h != nullptr ? HdrGet(h, HDR_LASTLEAF) : 0;
}

// ---- open and close -----------------------------------------------------------------------

uint16_t OpenIndexFile(OFI *pOfi, const char *pszName) {
  if (pLdmShared == nullptr || pOfi->pAFE == nullptr) return BT_INTERNAL;
  uint32_t hPool = afePool(pOfi);
  IndexHdr *h = firstHdr();
  while (h != nullptr && std::strcmp(h->pAFE->pFileName, pszName) != 0) h = h->pNext;

  bool fresh = false;
  if (h == nullptr) {
    h = static_cast<IndexHdr *>(GetMemory(&hPool, sizeof(IndexHdr), QELRUN_MEM_INDEX));
    if (h == nullptr) return LogOutofMemory();
    std::memset(h, 0, sizeof *h);
    ULONG pos = 0;
    APIRET rc = DosSetFilePtr(pOfi->hFile, 0, FILE_BEGIN, &pos);
    uint32_t cb = 0;
    if (rc == NO_ERROR) rc = TORVRead(pOfi->hFile, h->disk, kBlockSize, &cb);
    // A header of 2048 or 3072 bytes holds every field (they lie in the
    // first 58 bytes); the rest of the copy stays zero.
    bool shortHdr = rc == ERROR_READ_FAULT && (cb == 2048 || cb == 3072);
    if (shortHdr) rc = NO_ERROR;
    if (rc != NO_ERROR) {
      (void)FreeMemory(hPool, h, QELRUN_MEM_INDEX);
      return static_cast<uint16_t>(rc);
    }
    h->pAFE = pOfi->pAFE;
    ++h->nReads;
    // What the file holds; a short header is written whole at the first flush.
    std::memcpy(h->onDisk, h->disk, sizeof h->onDisk);
    if (shortHdr) h->onDisk[HDR_STATE] = 0;
    h->damaged = readMark(pOfi->hFile);
    fresh = true;
  }

  auto *a = static_cast<IndexAnchor *>(GetMemory(&hPool, sizeof(IndexAnchor), QELRUN_MEM_INDEX));
  uint32_t hOfiPool = pOfi->hPool;
  auto *pWork = a != nullptr ? static_cast<uint8_t *>(GetMemory(&hOfiPool, LDM_KEYBUF_LEN,
                                                                 QELRUN_MEM_INDEX))
                             : nullptr;
  if (pWork == nullptr) {
    uint16_t sev = LogOutofMemory();
    if (a != nullptr) (void)FreeMemory(hPool, a, QELRUN_MEM_INDEX);
    if (fresh) (void)FreeMemory(hPool, h, QELRUN_MEM_INDEX);
    return sev;
  }
  if (fresh) {
    h->pPrev = nullptr;
    h->pNext = firstHdr();
    if (h->pNext != nullptr) h->pNext->pPrev = h;
    pLdmShared->KeyFileAnchor = h;
  }
  *a = IndexAnchor{0, 0, pOfi, h, h->pAnchors, nullptr, nullptr, nullptr};
  if (h->pAnchors != nullptr) h->pAnchors->pPrev = a;
  h->pAnchors = a;
  pOfi->pKeyCursor = a;
  std::memset(pWork, 0, LDM_KEYBUF_LEN);
  pOfi->pIndexWork = pWork;
  return BT_OK;
}

uint16_t CloseIndexFile(OFI *pOfi) {
  IndexAnchor *a = pOfi->pKeyCursor;
  if (a == nullptr) return BT_OK;
  IndexHdr *h = a->pHdr;
  uint32_t hPool = afePool(pOfi);
  uint16_t status = BT_OK;
  BtFreeSpares(pOfi);

  // Unlink this open's anchor.
  if (a->pPrev != nullptr) a->pPrev->pNext = a->pNext; else h->pAnchors = a->pNext;
  if (a->pNext != nullptr) a->pNext->pPrev = a->pPrev;
  bool last = h->pAnchors == nullptr;

  if (last) {
    // Write back every changed buffer, most recently used first; the first
    // failure stops the writing.  The rest is lost with the cache, so the
    // file no longer agrees with itself: it is marked damaged.
    APIRET rc = NO_ERROR;
    for (BlockBuf *b = h->pMRU; b != nullptr && rc == NO_ERROR; b = b->pOlder)
      rc = writeBuffer(pOfi->hFile, h, b);
    if (rc == NO_ERROR && h->disk[HDR_STATE] == STATE_CHANGED &&
        (pOfi->accessIntents & kChangingIntents) != 0)
      rc = writeHeader(pOfi->hFile, h, false);
    if (rc != NO_ERROR) {
      (void)reportRc(rc, pOfi);
      status = static_cast<uint16_t>(rc);
      (void)IndexMarkDamaged(pOfi);
    }
    dropCache(h, hPool);
    if (h->pImages != nullptr) (void)FreeMemory(hPool, h->pImages, QELRUN_MEM_INDEX);
    h->pImages = nullptr;
    h->capImages = 0;
    dropHints(h, hPool);
    if (h->pPrev != nullptr) h->pPrev->pNext = h->pNext;
    else if (pLdmShared != nullptr) pLdmShared->KeyFileAnchor = h->pNext;
    if (h->pNext != nullptr) h->pNext->pPrev = h->pPrev;
  }
  uint32_t rcFree = FreeMemory(hPool, a, QELRUN_MEM_INDEX);
  if (last) rcFree = FreeMemory(hPool, h, QELRUN_MEM_INDEX);
  if (pOfi->pIndexWork != nullptr) (void)FreeMemory(pOfi->hPool, pOfi->pIndexWork, QELRUN_MEM_INDEX);
  pOfi->pIndexWork = nullptr;
  pOfi->pKeyCursor = nullptr;
  return status != BT_OK ? status : static_cast<uint16_t>(rcFree);
}

uint16_t FlushKEYCashe(OFI *pOfi) {
  // The staging area of runs of neighbouring blocks, taken at the first run
  // (without it every buffer is written on its own).
  uint8_t *pStage = nullptr;
  bool noStage = false;
  uint16_t sev = SEV_OK;
  for (OFI *x = pOfi->pNextInOpen; x != nullptr && sev == SEV_OK; x = x->pNextInOpen) {
    IndexHdr *h = OfiHdr(x);
    if (h == nullptr) continue;
    // Only the buffers changed since the last flush, in block order, so
    // that neighbours in the file go in one write; one that fails stays on
    // the list with those after it.
    // Once one write went through, a failing one leaves the file part old,
    // part new: the index is marked damaged.
    uint32_t nDirty = 0;
    for (BlockBuf *b = h->pDirty; b != nullptr; b = b->pDirtyNext) ++nDirty;
    h->pDirty = sortByBlock(h->pDirty, nDirty);
    APIRET rc = NO_ERROR;
    uint64_t writesBefore = h->nWrites;
    while (BlockBuf *b = h->pDirty) {
      uint32_t n = noStage ? 1 : runFrom(b, kFlushRunBlocks);
      if (n > 1 && pStage == nullptr) {
        uint32_t hPool = pOfi->hPool;
        pStage = static_cast<uint8_t *>(GetMemory(&hPool, kFlushRunBlocks * kBlockSize, QELRUN_MEM_WORK));
        noStage = pStage == nullptr;
        if (noStage) n = 1;
      }
      uint32_t written = 0;
      if (n > 1) {
        rc = writeRun(x->hFile, h, b, n, pStage, &written);
      } else {
        rc = writeBuffer(x->hFile, h, b);
        written = rc == NO_ERROR ? 1 : 0;
      }
      for (uint32_t i = 0; i < written; ++i) {
        b = h->pDirty;
        h->pDirty = b->pDirtyNext;
        b->pDirtyNext = nullptr;
        b->onDirty = false;
      }
      if (rc != NO_ERROR) break;
    }
    if (rc == NO_ERROR && h->disk[HDR_STATE] == STATE_CHANGED) rc = writeHeader(x->hFile, h, true);
    if (rc != NO_ERROR) {
      sev = reportRc(rc, x);
      if (h->nWrites != writesBefore) (void)IndexMarkDamaged(x);
    }
  }
  if (pStage != nullptr) (void)FreeMemory(pOfi->hPool, pStage, QELRUN_MEM_WORK);
  return sev;
}

uint16_t ClearIndexFile(OFI *pOfi, int overwrite) {
  IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr) return SEV_SEVERE;
  if (overwrite != 0) {
    ULONG end = 0, pos = 0;
    APIRET rc = DosSetFilePtr(pOfi->hFile, 0, FILE_END, &end);
    if (rc == NO_ERROR) rc = DosSetFilePtr(pOfi->hFile, static_cast<LONG>(kBlockSize), FILE_BEGIN, &pos);
    if (rc == NO_ERROR && pos != kBlockSize) rc = kRcSeekMismatch;
    static const uint8_t kZero[kBlockSize] = {};
    for (ULONG off = kBlockSize; rc == NO_ERROR && off < end; off += kBlockSize) {
      uint32_t cb = 0;
      rc = TORVWrite(pOfi->hFile, kZero, kBlockSize, &cb);
    }
    if (rc != NO_ERROR) return reportRc(rc, pOfi);
  }
  for (uint32_t off : {HDR_ROOT, HDR_FIRSTLEAF, HDR_LASTLEAF, HDR_EMPTY, HDR_INACTIVE, HDR_INUSE})
    HdrSet(h, off, 0);
  dropCache(h, afePool(pOfi));
  dropHints(h, afePool(pOfi));
  h->levels = 0;
  IndexSetPosition(pOfi, 0, 0);
  if (DosSetFileSize(pOfi->hFile, kBlockSize) != NO_ERROR) {
    uint16_t res = 0;
    uint16_t bld = BldErrMsg(kRpyUnexpected, SEV_ERROR, pOfi, 0, 0, 0, nullptr, &res);
    return QelSevMax(bld, res);
  }
  return SEV_OK;
}

uint16_t BtDamaged(const OFI *pOfi, uint32_t blk) { return reportDamagedBlock(pOfi, blk); }

// ---- operations all or nothing ---------------------------------------------------------------

void BtOpBegin(OFI *pOfi) {
  IndexHdr *h = OfiHdr(pOfi);
  h->opActive = true;
  h->opImaging = false;
  h->opLost = false;
  h->nImages = 0;
  std::memcpy(h->opHdr, h->disk, sizeof h->opHdr);
  h->opLevels = h->levels;
  h->opLevelsRoot = h->levelsRoot;
  h->opBuffers = h->nBuffers;
  IndexGetPosition(pOfi, &h->opPosBlock, &h->opPos);
}

void BtOpChanging(OFI *pOfi, BlockBuf *pHeld) {
  IndexHdr *h = OfiHdr(pOfi);
  h->opImaging = !h->opLost;
  if (pHeld != nullptr && h->opImaging && pHeld->iImage == 0) saveImage(pOfi, h, pHeld, false);
}

void BtOpEnd(OFI *pOfi, bool failed) {
  IndexHdr *h = OfiHdr(pOfi);
  uint32_t hPool = afePool(pOfi);
  if (failed) {
    // Newest first, so that a buffer imaged twice (never: iImage guards it)
    // would still end with its oldest image.
    for (uint32_t i = h->nImages; i-- > 0;) {
      BeforeImage &im = h->pImages[i];
      BlockBuf *b = im.pBuf;
      std::memcpy(b->img, im.img, kBlockSize);
      b->img[BLK_PINNED] = b->pins != 0 ? 1 : 0;
      noteCount(h, hPool, b->img, b->blkNo);
    }
    std::memcpy(h->disk, h->opHdr, sizeof h->opHdr);
    h->levels = h->opLevels;
    h->levelsRoot = h->opLevelsRoot;
    // Blocks the file grew by are free blocks the restored header does not
    // know: they join its empty chain.
    for (uint32_t i = 0; i < h->nImages; ++i) {
      BlockBuf *b = h->pImages[i].pBuf;
      if (!h->pImages[i].appended) continue;
      SetBlkNext(b->img, HdrGet(h, HDR_EMPTY));
      HdrSet(h, HDR_EMPTY, b->blkNo);
      noteDirty(h, b);
    }
    IndexSetPosition(pOfi, h->opPosBlock, h->opPos);
    // A change without its before-image cannot be undone.
    if (h->opLost) (void)IndexMarkDamaged(pOfi);
  }
  for (uint32_t i = 0; i < h->nImages; ++i) h->pImages[i].pBuf->iImage = 0;
  h->nImages = 0;
  h->opActive = h->opImaging = h->opLost = false;
  if (h->nBuffers > h->opBuffers) trimCache(pOfi, h, h->opBuffers);
}

uint16_t BtRefuseDamaged(const OFI *pOfi) {
  const IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr || !h->damaged) return SEV_OK;
  return reportDamagedBlock(pOfi, 0);
}

// ---- the damaged mark ------------------------------------------------------------------------

namespace {

constexpr uint8_t kDamagedValue = 1;

// Writes the mark's attribute on the open file: one byte, or (set false)
// none, which removes it.  The operating system's code.
APIRET writeMark(HFILE hFile, bool set) {
  alignas(4) uint8_t list[64];
  Ea2Builder eb;
  if (Ea2BuildStart(&eb, list, sizeof list) == 0 ||
      Fea2Append(&eb, 0, kIndexDamagedEA, sizeof kIndexDamagedEA - 1, &kDamagedValue, set ? 1 : 0) == 0)
    return ERROR_BUFFER_OVERFLOW;
  EAOP2 eaop{nullptr, reinterpret_cast<PFEA2LIST>(list), 0};
  return DosSetFileInfo(hFile, FIL_QUERYEASIZE, &eaop, sizeof eaop);
}

// Whether the open file carries the mark.  A file whose attributes cannot
// be read is taken as unmarked (the blocks are still checked as read).
bool readMark(HFILE hFile) {
  alignas(4) uint8_t gea[32], fea[64];
  Ea2Builder gb;
  if (Ea2BuildStart(&gb, gea, sizeof gea) == 0 ||
      Gea2Append(&gb, kIndexDamagedEA, sizeof kIndexDamagedEA - 1) == 0)
    return false;
  Ea2ListSetCb(fea, sizeof fea);
  EAOP2 eaop{reinterpret_cast<PGEA2LIST>(gea), reinterpret_cast<PFEA2LIST>(fea), 0};
  if (DosQueryFileInfo(hFile, FIL_QUERYEASFROMLIST, &eaop, sizeof eaop) != NO_ERROR) return false;
  ULONG off = Ea2First(fea);
  return off != 0 && Fea2Valid(fea, off) && Fea2CbValue(fea + off) >= 1 &&
         Fea2Value(fea + off)[0] == kDamagedValue;
}

}  // namespace

bool IndexIsDamaged(const OFI *pOfi) {
  const IndexHdr *h = OfiHdr(pOfi);
  return h != nullptr && h->damaged;
}

uint16_t IndexMarkDamaged(OFI *pOfi) {
  IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr) return BT_INTERNAL;
  h->damaged = true;
  return static_cast<uint16_t>(writeMark(pOfi->hFile, true));
}

uint16_t IndexClearDamaged(OFI *pOfi) {
  IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr) return BT_INTERNAL;
  APIRET rc = writeMark(pOfi->hFile, false);
  if (rc == NO_ERROR) h->damaged = false;
  return static_cast<uint16_t>(rc);
}

uint16_t BtChainBlock(OFI *pOfi, uint32_t blk, uint8_t type, uint32_t nth, BlockBuf **ppBuf) {
  *ppBuf = nullptr;
  IndexHdr *h = OfiHdr(pOfi);
  if (h != nullptr && nth > HdrGet(h, HDR_INUSE)) return reportDamagedBlock(pOfi, blk);
  BlockBuf *b = nullptr;
  uint16_t rc = GetBlock(pOfi, blk, &b);
  if (rc != BT_OK) return rc;
  if (BlkType(b->img) != type) {
    (void)FreeBlock(pOfi, b);
    return reportDamagedBlock(pOfi, blk);
  }
  *ppBuf = b;
  return BT_OK;
}

// ---- blocks ---------------------------------------------------------------------------------

uint16_t ReadWriteSeekIndex(OFI *pOfi, uint16_t kind, uint32_t blk, uint8_t *pImg) {
  uint8_t *pCur = pOfi->ioArea;
  uint32_t cbList = 0;
  IoAppendSeek(&pCur, &cbList, static_cast<int64_t>(blk) * kBlockSize);
  IoAppendTransfer(&pCur, &cbList, kind, pImg, kBlockSize);
  uint16_t sev = FileIO(pOfi, cbList, 0, 0, 0);
  if (sev == SEV_OK && QelGet32(pOfi->ioArea + kXferDoneAt) != kBlockSize) {
    // A block is read whole or not at all.
    sev = reportRc(kind == IO_READ ? ERROR_READ_FAULT : ERROR_WRITE_FAULT, pOfi);
  }
  return sev;
}

int BtCountHint(const IndexHdr *h, uint32_t blk) {
  if (blk >= h->nCountHints || h->pCountHints[blk] == 0) return -1;
  return h->pCountHints[blk] - 1;
}

namespace {

// Keeps the before-image of buffer b for the running operation (appended:
// the file grew by its block within it).  Without memory for it the
// operation goes on without taking more images (one taken later could hold
// changes already made), and a failure can then not be undone (opLost).
void saveImage(OFI *pOfi, IndexHdr *h, BlockBuf *b, bool appended) {
  if (h->nImages == h->capImages) {
    uint32_t hPool = afePool(pOfi);
    uint32_t cap = h->capImages != 0 ? h->capImages * 2 : 8;
    auto *p = static_cast<BeforeImage *>(GetMemory(&hPool, cap * sizeof(BeforeImage), QELRUN_MEM_INDEX));
    if (p == nullptr) {
      h->opLost = true;
      h->opImaging = false;
      return;
    }
    if (h->pImages != nullptr) {
      std::memcpy(p, h->pImages, h->nImages * sizeof(BeforeImage));
      (void)FreeMemory(hPool, h->pImages, QELRUN_MEM_INDEX);
    }
    h->pImages = p;
    h->capImages = cap;
  }
  BeforeImage &im = h->pImages[h->nImages++];
  im.pBuf = b;
  im.appended = appended;
  std::memcpy(im.img, b->img, kBlockSize);
  b->iImage = h->nImages;
}

// A buffer for a block not in the cache: a new one while the budget allows,
// else the least recently used unpinned one (written first when changed),
// taken out of the hash.  Its image is to be filled by the caller.
uint16_t takeBuffer(OFI *pOfi, IndexHdr *h, BlockBuf **ppBuf) {
  *ppBuf = nullptr;
  uint32_t hPool = afePool(pOfi);
  // A buffer of the running operation holds changes that must not reach the
  // file before it ends; when only such buffers are left the cache grows.
  BlockBuf *victim = nullptr;
  bool grow = mayGrow(h);
  if (!grow) {
    victim = h->pLRU;
    while (victim != nullptr && (victim->pins != 0 || victim->iImage != 0)) victim = victim->pNewer;
    grow = victim == nullptr && h->opActive;
  }
  if (grow) {
    if (h->nBuffers >= h->nHash) hashGrow(h, hPool);
    if (h->pHash == nullptr) return LogOutofMemory();
    auto *b = static_cast<BlockBuf *>(GetMemory(&hPool, sizeof(BlockBuf), QELRUN_MEM_INDEX));
    if (b == nullptr) return LogOutofMemory();
    std::memset(b, 0, sizeof *b);
    lruPushMRU(h, b);
    ++h->nBuffers;
    *ppBuf = b;
    return BT_OK;
  }
  BlockBuf *b = victim;
  if (b == nullptr) return BT_INTERNAL;
  if (b->blkNo != 0 && b->img[BLK_STATE] == STATE_CHANGED) {
    b->img[BLK_STATE] = STATE_CLEAN;
    uint16_t rc = ReadWriteSeekIndex(pOfi, IO_WRITE, b->blkNo, b->img);
    if (rc != BT_OK) {
      b->img[BLK_STATE] = STATE_CHANGED;
      return rc;
    }
  }
  hashRemove(h, b);
  b->blkNo = 0;
  *ppBuf = b;
  return BT_OK;
}

// Enters a buffer just filled with block blk in the hash, clean and unpinned.
void enterBuffer(OFI *pOfi, IndexHdr *h, BlockBuf *b, uint32_t blk) {
  b->blkNo = blk;
  hashInsert(h, b);
  noteCount(h, afePool(pOfi), b->img, blk);
  b->img[BLK_STATE] = STATE_CLEAN;
  b->img[BLK_PINNED] = 0;
  b->pins = 0;
}

// Pins a buffer and makes it the most recently used.
void pinBuffer(IndexHdr *h, BlockBuf *b) {
  ++b->pins;
  b->img[BLK_PINNED] = 1;
  if (h->pMRU != b) {
    lruUnlink(h, b);
    lruPushMRU(h, b);
  }
}

}  // namespace

uint16_t GetBlock(OFI *pOfi, uint32_t blk, BlockBuf **ppBuf) {
  *ppBuf = nullptr;
  IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr || blk == 0) return BT_INTERNAL;
  BlockBuf *b = hashFind(h, blk);
  if (b == nullptr) {
    uint16_t rc = takeBuffer(pOfi, h, &b);
    if (rc != BT_OK) return rc;
    rc = ReadWriteSeekIndex(pOfi, IO_READ, blk, b->img);
    if (rc == BT_OK) ++h->nReads;
    // A buffer that could not be filled stays in the list, holding no block.
    if (rc != BT_OK) return rc;
    if (!blockSound(h, b->img, blk)) return reportDamagedBlock(pOfi, blk);
    enterBuffer(pOfi, h, b, blk);
  }
  if (h->opImaging && b->iImage == 0) saveImage(pOfi, h, b, false);
  pinBuffer(h, b);
  *ppBuf = b;
  return BT_OK;
}

void BtPrefetchBlock(const OFI *pOfi, uint32_t blk) {
  const IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr || h->pHash == nullptr) return;
  const auto *p = reinterpret_cast<const uint8_t *>(h->pHash[bucketOf(h, blk)]);
  if (p == nullptr) return;
  for (size_t off = 0; off < sizeof(BlockBuf); off += 64) __builtin_prefetch(p + off);
}

uint16_t FreeBlock(OFI *pOfi, BlockBuf *pBuf) {
  if (pBuf == nullptr) return BT_OK;
  IndexHdr *h = OfiHdr(pOfi);
  if (pBuf->pins != 0) --pBuf->pins;
  if (pBuf->pins != 0) return BT_OK;   // still in use by the same operation
  pBuf->img[BLK_PINNED] = 0;
  uint8_t *b = pBuf->img;
  if (h != nullptr && pBuf->blkNo != 0) noteCount(h, afePool(pOfi), b, pBuf->blkNo);
  uint8_t type = BlkType(b);
  if (h != nullptr) noteDirty(h, pBuf);
  bool tree = type == BT_KEYBLK || type == BT_RECBLK || type == BT_INACTBLK;
  if (BlkCount(b) == 0 && tree && h != nullptr) {
    std::memset(b + kBlockHdrSize, 0, kDataArea);
    b[BLK_TYPE] = BT_FREEBLK;
    Put32(b, BLK_FREE, kDataArea);
    Put32(b, BLK_PREV, 0);
    Put32(b, BLK_NEXT, HdrGet(h, HDR_EMPTY));
    MarkChanged(b);
    HdrSet(h, HDR_EMPTY, pBuf->blkNo);
    uint32_t nInUse = HdrGet(h, HDR_INUSE);
    HdrSet(h, HDR_INUSE, nInUse != 0 ? nInUse - 1 : 0);
    noteDirty(h, pBuf);
  }
  return BT_OK;
}

uint16_t GetEmptyBlock(OFI *pOfi, uint8_t type, uint32_t *pBlk, BlockBuf **ppBuf) {
  *pBlk = 0;
  *ppBuf = nullptr;
  IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr) return BT_INTERNAL;
  uint32_t blk = HdrGet(h, HDR_EMPTY);
  BlockBuf *b = nullptr;
  if (blk != 0) {
    uint16_t rc = GetBlock(pOfi, blk, &b);
    if (rc != BT_OK) return rc;
    if (BlkType(b->img) != BT_FREEBLK) {
      // The chain names a block in use: taking it would put it in the tree twice.
      (void)FreeBlock(pOfi, b);
      return reportDamagedBlock(pOfi, blk);
    }
    HdrSet(h, HDR_EMPTY, BlkNext(b->img));
    SetBlkNext(b->img, 0);
  } else {
    ULONG end = 0;
    APIRET orc = DosSetFilePtr(pOfi->hFile, 0, FILE_END, &end);
    if (orc != NO_ERROR) return reportRc(orc, pOfi);
    // A header shorter than a block (2048 or 3072 bytes) still puts the
    // first tree block at 4096.
    blk = (end + kBlockSize - 1) / kBlockSize;
    if (blk == 0) blk = 1;
    // The file grows by an initialised free block at once (so that the next
    // new block is numbered after it); the cache gets the same image
    // without reading it back.
    uint16_t rc = takeBuffer(pOfi, h, &b);
    if (rc != BT_OK) return rc;
    uint8_t *pImg = b->img;
    std::memset(pImg, 0, kBlockSize);
    Put32(pImg, BLK_NUMBER, blk);
    Put32(pImg, BLK_FREE, kDataArea);
    pImg[BLK_TYPE] = BT_FREEBLK;
    pImg[BLK_STATE] = STATE_CLEAN;
    rc = ReadWriteSeekIndex(pOfi, IO_WRITE, blk, pImg);
    if (rc != BT_OK) {
      std::memset(pImg, 0, kBlockSize);   // the buffer holds no block
      return rc;
    }
    ++h->nWrites;
    enterBuffer(pOfi, h, b, blk);
    if (h->opImaging) saveImage(pOfi, h, b, true);
    pinBuffer(h, b);
  }
  b->img[BLK_TYPE] = type;
  Put32(b->img, BLK_COUNT, 0);
  Put32(b->img, BLK_FREE, kDataArea);
  Put32(b->img, BLK_PREV, 0);
  MarkChanged(b->img);
  HdrSet(h, HDR_INUSE, HdrGet(h, HDR_INUSE) + 1);
  *pBlk = blk;
  *ppBuf = b;
  return BT_OK;
}

// ---- settings and counters ---------------------------------------------------------------------

namespace {

// A setting's value: unset or empty keeps *pValue; else decimal digits only,
// within lo..hi (0 allowed where zeroOk).
bool readSetting(const char *pszName, uint32_t lo, uint32_t hi, bool zeroOk, uint32_t *pValue) {
  PCSZ psz = nullptr;
  if (DosScanEnv(pszName, &psz) != NO_ERROR || psz == nullptr || *psz == '\0') return true;
  uint64_t v = 0;
  for (const char *c = psz; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || v > hi) return false;
    v = v * 10 + static_cast<uint32_t>(*c - '0');
  }
  if ((v == 0 && !zeroOk) || (v != 0 && (v < lo || v > hi))) return false;
  *pValue = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool IndexReadSettings(const char **ppszBad) {
  uint32_t reach = kIndexDefaults.reach;
  auto cacheMiB = static_cast<uint32_t>(kIndexDefaults.cacheBytes / kIndexMiB);
  auto totalMiB = static_cast<uint32_t>(kIndexDefaults.totalBytes / kIndexMiB);
  struct Row {
    const char *pszName;
    uint32_t lo, hi;
    bool zeroOk;
    uint32_t *pValue;
  };
  const Row rows[] = {{"LDM_INDEX_REACH", 1, 1000, true, &reach},
                      {"LDM_INDEX_CACHE_MB", 1, 768, true, &cacheMiB},
                      {"LDM_INDEX_TOTAL_MB", 8, 768, false, &totalMiB}};
  for (const Row &r : rows) {
    if (!readSetting(r.pszName, r.lo, r.hi, r.zeroOk, r.pValue)) {
      if (ppszBad != nullptr) *ppszBad = r.pszName;
      return false;
    }
  }
  gSettings = IndexSettings{reach, cacheMiB * kIndexMiB, totalMiB * kIndexMiB};
  return true;
}

IndexSettings IndexGetSettings() { return gSettings; }

void IndexSetSettings(const IndexSettings &s) { gSettings = s; }

IndexCounters IndexGetCounters(const OFI *pOfi) {
  const IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr) return IndexCounters{0, 0, 0};
  return IndexCounters{h->nReads, h->nWrites, h->nBuffers};
}

uint32_t IndexOpenHeaders() {
  uint32_t n = 0;
  for (IndexHdr *h = firstHdr(); h != nullptr; h = h->pNext) ++n;
  return n;
}
