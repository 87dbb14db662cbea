/*
 * index_int.h - the index engine's own structures: the on-disk layout of an
 * index file's blocks with named accessors, the shared in-memory header and
 * block cache, an open's index position, key records and search paths, and
 * the block and entry primitives the search, insertion and deletion modules
 * are written on.  Only index/ includes this header.
 *
 * Everything here runs inside the API mutex; nothing takes a lock of its own.
 */
#ifndef QEL_INDEX_INDEX_INT_H
#define QEL_INDEX_INDEX_INT_H

#include <cstdint>
#include <cstring>
#include <span>

#include "index/index.h"
#include "qelddm.h"
#include "qelofi.h"

// ---- the file ------------------------------------------------------------------
//
// An index file is a sequence of 4096-byte blocks; block n lies at offset
// n * 4096.  Block 0 is the header, blocks 1.. hold the tree.  Block number 0
// in a link field means "no block".  All integers are little-endian.
inline constexpr uint32_t kBlockSize = 4096;
inline constexpr uint32_t kBlockHdrSize = 32;
inline constexpr uint32_t kDataArea = kBlockSize - kBlockHdrSize;   // 4064
inline constexpr uint32_t kMaxKeyLen = 255;

// Header block (block 0):
//   off width field
//   0   u32   root key block (0: empty tree)
//   4   u32   max keys of a key block: 4060 / (L + 12)
//   8   u32   max record numbers of a record or inactive block: (4064 - L) / 4
//   12  u32   first leaf (0: empty)
//   16  u32   last leaf (0: empty)
//   20  u32   first block of the empty-block chain (0: none)
//   24  u32   first block of the inactive list (0: none)
//   28  u32   tree blocks in use (key, record, inactive; not free blocks, not the header)
//   32  5*u32 reserved (run-time links on the original system; kept beside the copy here)
//   52  u16   min keys: (2 * max keys + 1) / 3
//   54  u16   key length L
//   56  u8    header state: 1 changed since read, 2 clean
//   57  u8    duplicates: 1 allowed, 0 not
//   58  ...   reserved, zero when built
enum : uint32_t {
  HDR_ROOT = 0, HDR_MAXKEYS = 4, HDR_MAXRECS = 8, HDR_FIRSTLEAF = 12, HDR_LASTLEAF = 16,
  HDR_EMPTY = 20, HDR_INACTIVE = 24, HDR_INUSE = 28, HDR_MINKEYS = 52, HDR_KEYLEN = 54,
  HDR_STATE = 56, HDR_DUPS = 57
};
enum : uint8_t { STATE_CHANGED = 1, STATE_CLEAN = 2 };

// Every tree block starts with a 32-byte header:
//   off width field
//   0   u32   the block's own number
//   4   u32   count: keys (key block) or record numbers (record, inactive block)
//   8   u32   free bytes
//   12  u32   next: right sibling under the same parent / next block of the chain
//   16  u32   previous: left sibling / previous block of the chain; for the first
//             record block of a key, the key block that holds the key
//   20  2*u32 reserved (run-time cache links on the original system)
//   28  u8    type: 1 key, 2 record, 3 free, 4 inactive
//   29  u8    state: 1 changed, 2 clean (in memory only)
//   30  u8    pinned: 1 while an operation uses the buffer (in memory only)
//   31  u8    reserved
enum : uint32_t {
  BLK_NUMBER = 0, BLK_COUNT = 4, BLK_FREE = 8, BLK_NEXT = 12, BLK_PREV = 16, BLK_TYPE = 28,
  BLK_STATE = 29, BLK_PINNED = 30
};
enum : uint8_t { BT_KEYBLK = 1, BT_RECBLK = 2, BT_FREEBLK = 3, BT_INACTBLK = 4 };

// Key block data area, from offset 32, with n keys: P0, E1, ..., En, where each
// entry Ei (L + 12 bytes) is
//   0   L bytes key Ki
//   L   u32     record number Xi (the key's first record)
//   L+4 u32     duplicate chain Yi (first record block of its further records; 0: none)
//   L+8 u32     child Pi (keys greater than Ki and less than Ki+1)
// so Pi lies at 32 + i * (L + 12) and Ki at 36 + (i - 1) * (L + 12).  Bytes after
// Pn are zero.  A key block with n >= 1 keys has 4060 - n * (L + 12) free bytes.
//
// Record block data area: a copy of the key (L bytes), then count u32 record
// numbers, oldest first.  Inactive block: record numbers from 32 + L, the key
// area zero.  Free block: header only, data zero.

// ---- byte accessors ---------------------------------------------------------------
inline uint32_t Get32(const uint8_t *p, uint32_t off) { return QelGet32(p + off); }
inline void Put32(uint8_t *p, uint32_t off, uint32_t v) { QelPut32(p + off, v); }

inline uint32_t BlkNumber(const uint8_t *b) { return Get32(b, BLK_NUMBER); }
inline uint32_t BlkCount(const uint8_t *b) { return Get32(b, BLK_COUNT); }
inline uint32_t BlkFree(const uint8_t *b) { return Get32(b, BLK_FREE); }
inline uint32_t BlkNext(const uint8_t *b) { return Get32(b, BLK_NEXT); }
inline uint32_t BlkPrev(const uint8_t *b) { return Get32(b, BLK_PREV); }
inline uint8_t BlkType(const uint8_t *b) { return b[BLK_TYPE]; }
inline void SetBlkNext(uint8_t *b, uint32_t v) { Put32(b, BLK_NEXT, v); b[BLK_STATE] = STATE_CHANGED; }
inline void SetBlkPrev(uint8_t *b, uint32_t v) { Put32(b, BLK_PREV, v); b[BLK_STATE] = STATE_CHANGED; }
inline void MarkChanged(uint8_t *b) { b[BLK_STATE] = STATE_CHANGED; }

// Orders the first n bytes of two keys as unsigned bytes, first byte most
// significant: < 0, 0 or > 0.  Eight bytes at a time, read big-endian, so
// that a short key costs one or two word comparisons and no call.
inline int KeyOrder(const uint8_t *a, uint32_t n, const uint8_t *b) {
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; n != 0; --n, ++a, ++b)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}

// Key block geometry for key length L.
inline uint32_t EntrySize(uint32_t L) { return L + 12; }
inline uint32_t PtrOff(uint32_t L, uint32_t i) { return kBlockHdrSize + i * EntrySize(L); }
inline uint32_t KeyOff(uint32_t L, uint32_t i) { return kBlockHdrSize + 4 + (i - 1) * EntrySize(L); }
inline uint32_t KeyFreeBytes(uint32_t L, uint32_t n) {
  return n == 0 ? kDataArea : kDataArea - 4 - n * EntrySize(L);
}
inline uint32_t KeyPtr(const uint8_t *b, uint32_t L, uint32_t i) { return Get32(b, PtrOff(L, i)); }
inline void SetKeyPtr(uint8_t *b, uint32_t L, uint32_t i, uint32_t v) {
  Put32(b, PtrOff(L, i), v);
  MarkChanged(b);
}
inline const uint8_t *KeyAt(const uint8_t *b, uint32_t L, uint32_t i) { return b + KeyOff(L, i); }
// The first entry (1..n) of key block b with key greater than `key` (upper),
// or not less than `key` (lower), comparing the first len bytes; n + 1 when
// there is none.  Keys inside a block are unique and ascending, so this
// finds the entry a scan from the first key would stop at.
inline uint32_t KeyBound(const uint8_t *b, uint32_t L, const uint8_t *key, uint32_t len, bool upper) {
  uint32_t lo = 1, hi = BlkCount(b) + 1;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = KeyOrder(b + KeyOff(L, mid), len, key);
    if (upper ? c <= 0 : c < 0) lo = mid + 1; else hi = mid;
  }
  return lo;
}
inline uint32_t KeyRecNbr(const uint8_t *b, uint32_t L, uint32_t i) { return Get32(b, KeyOff(L, i) + L); }
inline uint32_t KeyDupChain(const uint8_t *b, uint32_t L, uint32_t i) {
  return Get32(b, KeyOff(L, i) + L + 4);
}
inline void SetKeyRecNbr(uint8_t *b, uint32_t L, uint32_t i, uint32_t v) {
  Put32(b, KeyOff(L, i) + L, v);
  MarkChanged(b);
}
inline void SetKeyDupChain(uint8_t *b, uint32_t L, uint32_t i, uint32_t v) {
  Put32(b, KeyOff(L, i) + L + 4, v);
  MarkChanged(b);
}

// Record and inactive block geometry.
inline uint32_t RecOff(uint32_t L, uint32_t j) { return kBlockHdrSize + L + 4 * (j - 1); }
inline uint32_t RecFreeBytes(uint32_t L, uint32_t n) { return kDataArea - L - 4 * n; }
inline uint32_t InactFreeBytes(uint32_t n) { return kDataArea - 4 * n; }
inline uint32_t RecAt(const uint8_t *b, uint32_t L, uint32_t j) { return Get32(b, RecOff(L, j)); }

// ---- in-memory structures ---------------------------------------------------------
//
// A block buffer: the 4096-byte image of one block and, beside it, the cache
// links (the image's reserved bytes are too small for native addresses).  The
// image's state byte says changed or clean; the pin byte is 1 while pins > 0
// (a count, so that an operation that reaches one block by two ways cannot
// have it evicted under it).
struct BlockBuf {
  uint8_t img[kBlockSize];
  BlockBuf *pNewer;     // toward the most recently used end
  BlockBuf *pOlder;     // toward the least recently used end
  BlockBuf *pHashNext;  // next buffer of the same hash bucket
  BlockBuf *pDirtyNext; // next buffer of the list of buffers changed since the last flush
  uint32_t blkNo;       // the block the buffer holds; 0 = none (a failed reload)
  uint32_t pins;
  uint32_t iImage;      // its before-image in the running operation (index + 1), 0 = none
  bool onDirty;         // on that list
};

// The image a block had before the running operation first reached it for
// change, kept until the operation ends (see BtOpBegin).
struct BeforeImage {
  BlockBuf *pBuf;
  bool appended;        // the file grew by this block within the operation
  uint8_t img[kBlockSize];
};

inline constexpr uint32_t kCacheHashMin = 512;  // buckets of the block-number index at first
inline constexpr uint32_t kCacheMin = 8;        // the cache always grows to this
inline constexpr uint32_t kCacheMax = 500;      // tree-size rule (budget 0): never beyond this

// The in-memory header of one index file, shared by every open of it in every
// process (kind 3, from the AFE's pool).  `disk` is the copy of block 0.
struct IndexHdr {
  uint8_t disk[kBlockSize];
  IndexHdr *pNext;           // KeyFileAnchor list
  IndexHdr *pPrev;
  IndexAnchor *pAnchors;     // the opens' positions in this index
  BlockBuf *pMRU;            // block cache, most recently used first
  BlockBuf *pLRU;
  AFE *pAFE;                 // AFE of the file (its name identifies the header)
  uint32_t nBuffers;
  // Block-number index of the buffers: nHash buckets (a power of two), grown
  // with the cache.
  BlockBuf **pHash;
  uint32_t nHash;
  // Buffers changed since the last flush (each once), so that a flush visits
  // only those.
  BlockBuf *pDirty;
  // The header's first bytes as the file holds them (read at open, written
  // since), so that a flush writes the header only when it differs.
  uint8_t onDisk[64];
  // Levels of the tree below root `levelsRoot` (0: not known yet), learned by
  // the first descent after the root changes; no descent goes deeper.
  uint32_t levels;
  uint32_t levelsRoot;
  // Block transfers since the header was loaded.
  uint64_t nReads;
  uint64_t nWrites;
  // Key counts of the key blocks seen so far, by block number (count + 1;
  // 0 = not known), so that looking for a sibling with room or to lend does
  // not read every sibling it passes.  Kept at every release of a buffer.
  uint16_t *pCountHints;
  uint32_t nCountHints;
  // The last record block of the duplicate chain that starts at block
  // chainFirst, as the last insertion of a duplicate left it (0: none), so
  // that appending to a long run of duplicates does not walk the chain.
  uint32_t chainFirst;
  uint32_t chainLast;
  // Damaged mark: set when a flush or close could not write everything (or
  // a failed operation could not be undone); kept on the file as the
  // extended attribute kIndexDamagedEA, read at the first open.
  bool damaged;
  // The running insertion or deletion (BtOpBegin .. BtOpEnd): whether one
  // runs, whether blocks now reached get before-images, the before-images
  // (nImages of capImages, from the AFE's pool, kept between operations),
  // whether one could not be taken, and the header's fields, level count
  // the open's position and the cache's size before it.
  bool opActive;
  bool opImaging;
  bool opLost;
  BeforeImage *pImages;
  uint32_t nImages;
  uint32_t capImages;
  uint8_t opHdr[64];
  uint32_t opLevels;
  uint32_t opLevelsRoot;
  uint32_t opPosBlock;
  uint32_t opPos;
  uint32_t opBuffers;        // buffers of the cache when the operation began
};

// Name of the extended attribute that marks an index file damaged (one
// byte, 1); it lies outside the file's own format, which stays as it is.
inline constexpr char kIndexDamagedEA[] = ".QEL_IDXDAMAGED";

struct Link;
struct KeyRecord;

// One open's position in one index (kind 3, from the AFE's pool).
struct IndexAnchor {
  uint32_t curBlock;         // key block or record block of the position; 0: none
  uint32_t curPos;           // entry or record index, 0: before the block's first
  OFI *pOfi;
  IndexHdr *pHdr;
  IndexAnchor *pNext;        // anchors of the same header
  IndexAnchor *pPrev;
  // Released search-path links and one released key record of this open,
  // kept (in the OFI's memory) for its next operation, so that a descent
  // does not go to the allocator for every level; freed at close.
  Link *pSpareLinks;
  KeyRecord *pSpareKey;
};

// Header field accessors.
inline uint32_t HdrGet(const IndexHdr *h, uint32_t off) { return Get32(h->disk, off); }
inline void HdrSet(IndexHdr *h, uint32_t off, uint32_t v) {
  Put32(h->disk, off, v);
  h->disk[HDR_STATE] = STATE_CHANGED;
}
inline uint32_t HdrKeyLen(const IndexHdr *h) { return QelGet16(h->disk + HDR_KEYLEN); }
inline uint32_t HdrMaxKeys(const IndexHdr *h) { return HdrGet(h, HDR_MAXKEYS); }
inline uint32_t HdrMinKeys(const IndexHdr *h) { return QelGet16(h->disk + HDR_MINKEYS); }
inline uint32_t HdrMaxRecs(const IndexHdr *h) { return HdrGet(h, HDR_MAXRECS); }
inline bool HdrDups(const IndexHdr *h) { return h->disk[HDR_DUPS] == 1; }

inline IndexHdr *OfiHdr(const OFI *pOfi) {
  return pOfi->pKeyCursor != nullptr ? pOfi->pKeyCursor->pHdr : nullptr;
}

// Working copy of one key entry (Pi-1, Ki, Xi, Yi, Pi).  A record that lives
// for an operation comes from the OFI's pool (BtNewKeyRecord); short-lived
// ones inside a step are on the stack with a stack key buffer.
struct KeyRecord {
  uint32_t left;
  uint8_t *pKey;       // L bytes
  uint32_t recNbr;
  uint32_t dupChain;
  uint32_t right;
};
struct StackKey {
  KeyRecord kr{};
  uint8_t key[kMaxKeyLen]{};
  StackKey() { kr.pKey = key; }
  StackKey(const StackKey &) = delete;
  StackKey &operator=(const StackKey &) = delete;
};

// One element of a search path: a block and the entry the search stopped at.
struct Link {
  uint32_t blk;
  uint32_t pos;
  Link *pParent;
  Link *pChild;
};
struct Path {
  Link *pTop = nullptr;      // the current (last pushed) link
  uint32_t depth = 0;
};

// Sets the root; the tree's level count is learned again by the next descent.
inline void HdrSetRoot(IndexHdr *h, uint32_t blk) {
  HdrSet(h, HDR_ROOT, blk);
  h->levels = 0;
}
// The most levels a tree can have: every level at least doubles the blocks.
inline constexpr uint32_t kMaxLevels = 32;

// ---- block level (qelbtcache.cpp) ---------------------------------------------------
// A pinned buffer holding block blk.  Block 0 -> BT_INTERNAL; every buffer
// pinned -> BT_INTERNAL; out of memory -> LogOutofMemory's severity; read or
// write failures -> FileIO's severity (reply built).  *ppBuf null on failure.
[[nodiscard]] uint16_t GetBlock(OFI *pOfi, uint32_t blk, BlockBuf **ppBuf);
// Unpins; a block left without entries becomes a free block on the empty
// chain at once.  Null is ignored (0).
uint16_t FreeBlock(OFI *pOfi, BlockBuf *pBuf);
// A pinned block for a new tree block (reused from the empty chain, else the
// file grows by one block), typed `type`, count 0.  Outs zero/null on failure.
[[nodiscard]] uint16_t GetEmptyBlock(OFI *pOfi, uint8_t type, uint32_t *pBlk, BlockBuf **ppBuf);
// The damaged-record reply naming the index file and, as its record number,
// block blk; returns its severity (8).
uint16_t BtDamaged(const OFI *pOfi, uint32_t blk);
// The nth block (1..) of a record or inactive chain: GetBlock, then a block
// of another type, or a chain longer than the blocks in use, is damaged.
[[nodiscard]] uint16_t BtChainBlock(OFI *pOfi, uint32_t blk, uint8_t type, uint32_t nth,
                                    BlockBuf **ppBuf);
// One block transfer (IO_READ or IO_WRITE of 4096 bytes at blk * 4096) through
// the OFI's request area and FileIO; FileIO's severity.
[[nodiscard]] uint16_t ReadWriteSeekIndex(OFI *pOfi, uint16_t kind, uint32_t blk, uint8_t *pImg);

// Frees every buffer of the header's cache and its count hints without
// writing any; the header copy stays.
void BtCacheDrop(IndexHdr *h);
// The first header of the system's list (KeyFileAnchor), or null.
IndexHdr *BtFirstHdr();

// An insertion or deletion is all or nothing.  BtOpBegin starts it (header
// fields, level count and the open's position noted); from BtOpChanging on,
// the block pHeld (pinned already; may be null) and every block the
// operation then reaches (GetBlock, GetEmptyBlock) keep their before-images,
// and such buffers are not evicted, so nothing of the operation reaches the
// file before it ends.  An operation calls it before its first change that
// a failing step may follow (a change that is the operation's last step,
// and cannot fail, needs no image).  BtOpEnd(failed) puts the
// images and the header back (blocks the file grew by go on the empty
// chain), so the cache is as before the operation; an image that could not
// be taken marks the index damaged instead.  Then the images are let go.
void BtOpBegin(OFI *pOfi);
void BtOpChanging(OFI *pOfi, BlockBuf *pHeld);
void BtOpEnd(OFI *pOfi, bool failed);
// The damaged-index reply (0x1249 naming the index file, record number 0)
// when the index is marked damaged: its severity; else 0.
uint16_t BtRefuseDamaged(const OFI *pOfi);

// ---- entry level (qelbtblk.cpp) ------------------------------------------------------
// Key records of an operation, from the OFI's pool; null after LogOutofMemory.
KeyRecord *BtNewKeyRecord(OFI *pOfi);
uint16_t BtFreeKeyRecord(OFI *pOfi, KeyRecord *pKr);
// Copies entry i of a key block into *pKr (which must have its key buffer).
void GetKeyRecord(OFI *pOfi, const uint8_t *blk, uint32_t i, KeyRecord *pKr);
// Overwrites Pi-1, Ki, Xi, Yi, Pi; i outside 1..count -> BT_INTERNAL.
[[nodiscard]] uint16_t ReplaceKey(OFI *pOfi, uint8_t *blk, uint32_t i, const KeyRecord *pKr);
uint32_t GetRecordNum(OFI *pOfi, const uint8_t *blk, uint32_t i);
// Inserts in key order (after equal keys); see the children rules in the
// module.  Full block -> BT_BLOCK_FULL.  *pPos = the new entry.
[[nodiscard]] uint16_t Key_Insert(OFI *pOfi, const KeyRecord *pKr, bool setLeft, bool setRight,
                                  uint8_t *blk, uint32_t *pPos);
// Removes entry i with Pi (dropRight) or with Pi-1 (dropLeft).
[[nodiscard]] uint16_t Key_Delete(OFI *pOfi, uint32_t i, bool dropLeft, bool dropRight, uint8_t *blk);
// Moves n entries from i of `from`, with the pointers around them, to the end
// of `to`.  BT_INTERNAL when the run exceeds from or to would overflow.
[[nodiscard]] uint16_t KeyMove(OFI *pOfi, uint32_t n, uint32_t i, uint8_t *from, uint8_t *to,
                               bool keepLeft);
// Moves n entries one at a time (entry i each time) into their ordered place in `to`.
[[nodiscard]] uint16_t MoveKeys(OFI *pOfi, uint32_t n, uint32_t i, uint8_t *from, uint8_t *to,
                                bool dropRight);
// Releases buffers, key records and (with a path) every link; largest failure.
uint16_t KeyedCleanUp(OFI *pOfi, std::span<BlockBuf *const> bufs, std::span<KeyRecord *const> recs,
                      Path *pPath);
// Makes the first record block of every duplicated key in entries from..to of
// key block blk name blk as its key block (after keys moved into blk).
[[nodiscard]] uint16_t BtFixBackLinks(OFI *pOfi, uint8_t *blk, uint32_t from, uint32_t to);
// Sibling links of children: leftBlk.next = rightBlk and rightBlk.prev = leftBlk
// (link), or both 0 (unlink).  Block numbers 0 are ignored.
[[nodiscard]] uint16_t BtLinkSiblings(OFI *pOfi, uint32_t leftBlk, uint32_t rightBlk);
[[nodiscard]] uint16_t BtUnlinkSiblings(OFI *pOfi, uint32_t leftBlk, uint32_t rightBlk);
// The nearest sibling of key block blk (a child of parent), alternating right
// and left outward under the same parent, with room for a key (lend false:
// count < max keys) or a key to lend (lend true: count > min keys).  *pFound 0
// when none; *pRight its side.  At most `reach` siblings on each side are
// looked at (0: all of them).  The failing read's code, else 0.
[[nodiscard]] uint16_t BtFindSibling(OFI *pOfi, const uint8_t *parent, uint32_t blk, bool lend,
                                     uint32_t reach, uint32_t *pFound, bool *pRight);
// The known key count of a block (-1: not known).
int BtCountHint(const IndexHdr *h, uint32_t blk);
// Index j (0..count) of the pointer to child in a key block, or -1.
int BtChildIndex(const uint8_t *blk, uint32_t L, uint32_t child);

// Inactive list.
[[nodiscard]] uint16_t Inactive_Rec_Insert(OFI *pOfi, uint32_t recNbr);
[[nodiscard]] uint16_t Inactive_Rec_Delete(OFI *pOfi, uint32_t recNbr);
[[nodiscard]] uint16_t Return_Inactive_RecNum(OFI *pOfi, uint32_t *pOrdinal, uint32_t head);

// ---- search paths (qelbtsrch.cpp) -------------------------------------------------
// The tree's level count (0 for an empty tree), learned on first use after
// the root changed; a damaged first-child chain answers BtDamaged.
[[nodiscard]] uint16_t BtTreeLevels(OFI *pOfi, uint32_t *pLevels);
[[nodiscard]] uint16_t Add_Link(OFI *pOfi, Path *pPath, uint32_t blk, uint32_t pos);
[[nodiscard]] uint16_t Delete_Link(OFI *pOfi, Path *pPath);
uint16_t FreePath(OFI *pOfi, Path *pPath);
// Frees the links and the key record an open keeps for reuse (at close).
void BtFreeSpares(OFI *pOfi);
[[nodiscard]] uint16_t SearchKeyBlk(OFI *pOfi, const uint8_t *blk, const uint8_t *key, uint32_t len,
                                    uint32_t *pRecNbr, uint32_t *pPos, bool *pFound);
void SearchRecBlk(OFI *pOfi, const uint8_t *blk, uint32_t recNbr, uint32_t *pIndex, bool *pFound);
[[nodiscard]] uint16_t SearchTree(OFI *pOfi, uint32_t startBlk, const uint8_t *key, uint32_t len,
                                  uint32_t *pRecNbr, Path *pPath);
[[nodiscard]] uint16_t Leftmost(OFI *pOfi, uint32_t blk, Path *pPath, uint8_t *pKeyOut,
                                uint32_t *pRecNbr);
[[nodiscard]] uint16_t Rightmost(OFI *pOfi, uint32_t blk, Path *pPath, uint8_t *pKeyOut,
                                 uint32_t *pRecNbr);
[[nodiscard]] uint16_t BackTrack(OFI *pOfi, int forward, Path *pPath, uint8_t *pKey, uint32_t len,
                                 uint32_t *pRecNbr);
// The last record of the chain of key pKey that starts at firstRecBlk, hung
// from key block keyBlk; a chain block not holding the key or not linking
// back answers BtDamaged.
[[nodiscard]] uint16_t ReturnLastDup(OFI *pOfi, Path *pPath, const uint8_t *pKey, uint32_t keyBlk,
                                     uint32_t firstRecBlk, uint32_t *pBlk, uint32_t *pCount,
                                     uint32_t *pRecNbr);

// ---- insertion helpers shared with deletion (qelbtins.cpp) ------------------------
// Carries *pC across the separators of parent from block `start` to block
// `target`, rightward (toRight) or leftward: each separator passed is replaced
// by the carried key and goes down into the next block; an intermediate block
// passes its boundary key on.  *pSepPos receives the parent entry of the first
// separator replaced.
[[nodiscard]] uint16_t BtCarry(OFI *pOfi, BlockBuf *pParent, uint32_t start, uint32_t target,
                               bool toRight, KeyRecord *pC, uint32_t *pSepPos);

#endif
