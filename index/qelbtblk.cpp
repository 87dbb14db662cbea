/*
 * qelbtblk - operations on the entries inside index blocks: key records,
 * inserting, deleting and moving key entries, the links that tie blocks to
 * one another (sibling links of children, record-block back links), and the
 * inactive list.  Every operation works on pinned buffers (qelbtcache) and
 * marks what it changes; nothing here reads or writes the file itself.
 */
#include <cstring>

#include "index/index.h"
#include "index/index_int.h"
#include "qelddm.h"
#include "qelrun.h"

namespace {

// Needs an OFI with a key cursor: without one OfiHdr answers null, and the header is read here
// with no check.
uint32_t keyLen(const OFI *pOfi) { return HdrKeyLen(OfiHdr(pOfi)); }
uint32_t maxKeys(const OFI *pOfi) { return HdrMaxKeys(OfiHdr(pOfi)); }

// Bytes of a key block's data in use: P0 and n entries.
uint32_t usedEnd(uint32_t L, uint32_t n) { return kBlockHdrSize + 4 + n * EntrySize(L); }

// Count and free bytes change together. With L = 8 an entry takes 20 bytes, so one key leaves 4064
// - 4 - 20 = 4040 bytes free, while zero keys count as the whole 4064, P0 included, although the
// bytes of P0 are not cleared.
void setKeyCount(uint8_t *b, uint32_t L, uint32_t n) {
  Put32(b, BLK_COUNT, n);
  Put32(b, BLK_FREE, KeyFreeBytes(L, n));
  MarkChanged(b);
}

// Removes `cb` bytes at `off` from a block image whose used bytes end at
// `end`: later bytes close up, the vacated tail is zeroed.
void closeUp(uint8_t *b, uint32_t off, uint32_t cb, uint32_t end) {
  // The ranges may overlap, hence memmove. Needs off + cb <= end; when they are equal nothing
  // moves and only the tail is zeroed.
  std::memmove(b + off, b + off + cb, end - off - cb);
  std::memset(b + end - cb, 0, cb);
}

}  // namespace

// ---- key records ----------------------------------------------------------------------

KeyRecord *BtNewKeyRecord(OFI *pOfi) {
  IndexAnchor *a = pOfi->pKeyCursor;
  if (a != nullptr && a->pSpareKey != nullptr) {
    KeyRecord *pKr = a->pSpareKey;
    a->pSpareKey = nullptr;
    // The key buffer stays with the spare record, so its address must be saved before the record
    // is reset, or the buffer would be lost.
    uint8_t *pKey = pKr->pKey;
    *pKr = KeyRecord{};
    pKr->pKey = pKey;
    // All 255 bytes are cleared, not just the L in use, so a reused record starts out like a new
    // one.
    std::memset(pKey, 0, kMaxKeyLen);
    return pKr;
  }
  uint32_t hPool = pOfi->hPool;
  auto *pKr = static_cast<KeyRecord *>(GetMemory(&hPool, sizeof(KeyRecord), QELRUN_MEM_INDEX));
  if (pKr == nullptr) {
    (void)LogOutofMemory();
    return nullptr;
  }
  *pKr = KeyRecord{};
  pKr->pKey = static_cast<uint8_t *>(GetMemory(&hPool, kMaxKeyLen, QELRUN_MEM_INDEX));
  if (pKr->pKey == nullptr) {
    (void)LogOutofMemory();
    (void)FreeMemory(pOfi->hPool, pKr, QELRUN_MEM_INDEX);
    return nullptr;
  }
  std::memset(pKr->pKey, 0, kMaxKeyLen);
  return pKr;
}

// An open keeps at most one spare: the first record released goes into the empty slot with its key
// buffer, a second one released while the slot is taken goes back to the pool.
uint16_t BtFreeKeyRecord(OFI *pOfi, KeyRecord *pKr) {
  if (pKr == nullptr) return BT_OK;
  IndexAnchor *a = pOfi->pKeyCursor;
  if (a != nullptr && a->pSpareKey == nullptr) {
    // Kept for the open's next operation.
    a->pSpareKey = pKr;
    return BT_OK;
  }
  // The key buffer goes first because its address is read from the record. Both are given back
  // even if the first call fails, and the first failure is the one returned.
  uint32_t rc1 = FreeMemory(pOfi->hPool, pKr->pKey, QELRUN_MEM_INDEX);
  uint32_t rc2 = FreeMemory(pOfi->hPool, pKr, QELRUN_MEM_INDEX);
  return static_cast<uint16_t>(rc1 != 0 ? rc1 : rc2);
}

// i must lie in 1..count; nothing checks it here, and i = 0 would wrap i - 1. The left pointer is
// the same field as the right pointer of entry i - 1.
void GetKeyRecord(OFI *pOfi, const uint8_t *blk, uint32_t i, KeyRecord *pKr) {
  uint32_t L = keyLen(pOfi);
  pKr->left = KeyPtr(blk, L, i - 1);
  std::memcpy(pKr->pKey, KeyAt(blk, L, i), L);
  pKr->recNbr = KeyRecNbr(blk, L, i);
  pKr->dupChain = KeyDupChain(blk, L, i);
  pKr->right = KeyPtr(blk, L, i);
}

// Neighbouring entries share a pointer, so writing left also changes the right child of entry i -
// 1, and writing right changes the left child of entry i + 1. The key's order against its
// neighbours is not checked.
uint16_t ReplaceKey(OFI *pOfi, uint8_t *blk, uint32_t i, const KeyRecord *pKr) {
  uint32_t L = keyLen(pOfi);
  if (i < 1 || i > BlkCount(blk)) return BT_INTERNAL;
  Put32(blk, PtrOff(L, i - 1), pKr->left);
  std::memcpy(blk + KeyOff(L, i), pKr->pKey, L);
  Put32(blk, KeyOff(L, i) + L, pKr->recNbr);
  Put32(blk, KeyOff(L, i) + L + 4, pKr->dupChain);
  Put32(blk, PtrOff(L, i), pKr->right);
  MarkChanged(blk);
  return BT_OK;
}

uint32_t GetRecordNum(OFI *pOfi, const uint8_t *blk, uint32_t i) {
  return RecAt(blk, keyLen(pOfi), i);
}

// ---- key entries ----------------------------------------------------------------------

uint16_t Key_Insert(OFI *pOfi, const KeyRecord *pKr, bool setLeft, bool setRight, uint8_t *blk,
                    uint32_t *pPos) {
  uint32_t L = keyLen(pOfi);
  uint32_t n = BlkCount(blk);
  if (n >= maxKeys(pOfi)) return BT_BLOCK_FULL;
  // The key's place: before the first greater key, else after the last.
  uint32_t i = KeyBound(blk, L, pKr->pKey, L, true);
  // For a key greater than all others i is n + 1, off equals end and the move below shifts
  // nothing. With L = 8, n = 3 and i = 2, the 40 bytes from 56 to 96 move up to 76, leaving room
  // for one entry of 20 bytes.
  uint32_t off = KeyOff(L, i);
  uint32_t end = usedEnd(L, n);
  std::memmove(blk + off + EntrySize(L), blk + off, end - off);
  // Read before setLeft can overwrite it: without setRight the child that stood before the new key
  // becomes the one after it. So setLeft alone puts pKr->left before the new key and pushes the
  // old child to its right.
  uint32_t oldLeft = KeyPtr(blk, L, i - 1);
  if (setLeft) Put32(blk, PtrOff(L, i - 1), pKr->left);
  std::memcpy(blk + off, pKr->pKey, L);
  Put32(blk, off + L, pKr->recNbr);
  Put32(blk, off + L + 4, pKr->dupChain);
  Put32(blk, PtrOff(L, i), setRight ? pKr->right : oldLeft);
  setKeyCount(blk, L, n + 1);
  *pPos = i;
  return BT_OK;
}

uint16_t Key_Delete(OFI *pOfi, uint32_t i, bool dropLeft, bool dropRight, uint8_t *blk) {
  uint32_t L = keyLen(pOfi);
  uint32_t n = BlkCount(blk);
  // One of the two pointers around the key must go with it, so equal flags are refused.
  if (i < 1 || i > n || dropLeft == dropRight) return BT_INTERNAL;
  // Both cases remove L + 12 bytes, from a different start. With L = 8 and i = 2, dropRight
  // removes from 56 (K2 up to and including P2), dropLeft from 52 (P1 up to K2's duplicate chain),
  // so that P2 slides into the place of P1.
  uint32_t off = dropRight ? KeyOff(L, i) : PtrOff(L, i - 1);
  closeUp(blk, off, EntrySize(L), usedEnd(L, n));
  setKeyCount(blk, L, n - 1);
  return BT_OK;
}

uint16_t KeyMove(OFI *pOfi, uint32_t n, uint32_t i, uint8_t *from, uint8_t *to, bool keepLeft) {
  uint32_t L = keyLen(pOfi);
  uint32_t nFrom = BlkCount(from), nTo = BlkCount(to);
  if (n == 0) return BT_OK;
  if (i < 1 || i + n - 1 > nFrom || nTo + n > maxKeys(pOfi)) return BT_INTERNAL;
  // A run that reaches the end of from leaves it ending in its own pointer before the run,
  // whatever the caller asked for.
  if (i + n - 1 == nFrom) keepLeft = true;
  uint32_t E = EntrySize(L);
  // The run with the pointer before it and the one after it; the pointer
  // before it lands on to's last pointer.
  std::memcpy(to + PtrOff(L, nTo), from + PtrOff(L, i - 1), 4 + n * E);
  setKeyCount(to, L, nTo + n);
  // The copy carried n + 1 pointers but only n leave from, so one boundary pointer now stands in
  // both blocks: the one before the run with keepLeft, else the one after it.
  uint32_t off = keepLeft ? KeyOff(L, i) : PtrOff(L, i - 1);
  closeUp(from, off, n * E, usedEnd(L, nFrom));
  setKeyCount(from, L, nFrom - n);
  return BT_OK;
}

uint16_t MoveKeys(OFI *pOfi, uint32_t n, uint32_t i, uint8_t *from, uint8_t *to, bool dropRight) {
  StackKey k;
  for (uint32_t done = 0; done < n; ++done) {
    // Room in to is checked before the entry leaves from, so a full target cannot lose it. Entries
    // moved in earlier rounds stay moved when a later one fails.
    if (i < 1 || i > BlkCount(from) || BlkCount(to) >= maxKeys(pOfi)) return BT_INTERNAL;
    GetKeyRecord(pOfi, from, i, &k.kr);
    // Deleting closes the gap, so the next entry to move is again at i.
    uint16_t rc = Key_Delete(pOfi, i, !dropRight, dropRight, from);
    uint32_t pos = 0;
    if (rc == BT_OK) rc = Key_Insert(pOfi, &k.kr, true, true, to, &pos);
    if (rc != BT_OK) return BT_INTERNAL;
  }
  return BT_OK;
}

// Child block numbers follow key order, not numeric order, so the pointers are scanned one by one
// from P0.
int BtChildIndex(const uint8_t *blk, uint32_t L, uint32_t child) {
  uint32_t n = BlkCount(blk);
  for (uint32_t j = 0; j <= n; ++j)
    if (KeyPtr(blk, L, j) == child) return static_cast<int>(j);
  return -1;
}

uint16_t BtFindSibling(OFI *pOfi, const uint8_t *parent, uint32_t blk, bool lend, uint32_t reach,
                       uint32_t *pFound, bool *pRight) {
  IndexHdr *h = OfiHdr(pOfi);
  uint32_t L = HdrKeyLen(h), M = HdrMaxKeys(h), m = HdrMinKeys(h);
  *pFound = 0;
  // The parent's children in order are the block's sibling chain.
  int j = BtChildIndex(parent, L, blk);
  int n = static_cast<int>(BlkCount(parent));
  if (j < 0) return BT_INTERNAL;
  int maxD = reach != 0 ? static_cast<int>(reach) : n;
  // Goes on while either side still has a child. For j = 1 and n = 4 the children are looked at in
  // the order 2, 0, 3, 4; a side that has run out is skipped.
  for (int d = 1; d <= maxD && (j + d <= n || j - d >= 0); ++d) {
    // With a bounded reach both neighbours at the first step are weighed
    // and the one with more room is taken (the keys it takes are evened
    // out with it, Redistribute_Insert).
    bool weigh = !lend && reach != 0 && d == 1;
    uint32_t best = 0;
    int bestCount = 0;
    bool bestRight = false;
    for (int side = 0; side < 2; ++side) {
      int at = side == 0 ? j + d : j - d;
      if (at < 0 || at > n) continue;
      uint32_t s = KeyPtr(parent, L, static_cast<uint32_t>(at));
      // A known count saves reading the sibling; otherwise the block is pinned just long enough to
      // read its count.
      int count = BtCountHint(h, s);
      if (count < 0) {
        BlockBuf *b = nullptr;
        uint16_t rc = GetBlock(pOfi, s, &b);
        if (rc != BT_OK) return rc;
        count = static_cast<int>(BlkCount(b->img));
        (void)FreeBlock(pOfi, b);
      }
      if (lend ? static_cast<uint32_t>(count) > m : static_cast<uint32_t>(count) < M) {
        if (!weigh) {
          *pFound = s;
          *pRight = side == 0;
          return BT_OK;
        }
        // Only a smaller count replaces the first candidate, so the right sibling wins a tie. With
        // 150 keys on the right and 90 on the left, the left one is taken.
        if (best == 0 || count < bestCount) {
          best = s;
          bestCount = count;
          bestRight = side == 0;
        }
      }
    }
    if (best != 0) {
      *pFound = best;
      *pRight = bestRight;
      return BT_OK;
    }
  }
  return BT_OK;
}

// ---- links between blocks ---------------------------------------------------------------

uint16_t BtFixBackLinks(OFI *pOfi, uint8_t *blk, uint32_t from, uint32_t to) {
  uint32_t L = keyLen(pOfi);
  uint32_t self = BlkNumber(blk);
  for (uint32_t i = from; i <= to && i <= BlkCount(blk); ++i) {
    uint32_t y = KeyDupChain(blk, L, i);
    if (y == 0) continue;
    BlockBuf *r = nullptr;
    uint16_t rc = GetBlock(pOfi, y, &r);
    if (rc != BT_OK) return rc;
    // A link that is already right is left alone, so the record block is not marked changed for
    // nothing.
    if (BlkPrev(r->img) != self) SetBlkPrev(r->img, self);
    (void)FreeBlock(pOfi, r);
  }
  return BT_OK;
}

namespace {

// Pins the block only for this one field and leaves it unmarked when the value is already there.
// Block 0 succeeds without doing anything, so callers need not test for a missing neighbour.
uint16_t setLink(OFI *pOfi, uint32_t blk, uint32_t field, uint32_t v) {
  if (blk == 0) return BT_OK;
  BlockBuf *b = nullptr;
  uint16_t rc = GetBlock(pOfi, blk, &b);
  if (rc != BT_OK) return rc;
  if (Get32(b->img, field) != v) {
    Put32(b->img, field, v);
    MarkChanged(b->img);
  }
  return FreeBlock(pOfi, b);
}

}  // namespace

// If the left block fails the right one is not touched; if the right one fails the left link is
// already set.
uint16_t BtLinkSiblings(OFI *pOfi, uint32_t leftBlk, uint32_t rightBlk) {
  uint16_t rc = setLink(pOfi, leftBlk, BLK_NEXT, rightBlk);
  return rc != BT_OK ? rc : setLink(pOfi, rightBlk, BLK_PREV, leftBlk);
}

uint16_t BtUnlinkSiblings(OFI *pOfi, uint32_t leftBlk, uint32_t rightBlk) {
  uint16_t rc = setLink(pOfi, leftBlk, BLK_NEXT, 0);
  return rc != BT_OK ? rc : setLink(pOfi, rightBlk, BLK_PREV, 0);
}

// Carries on after a failure so that nothing stays pinned or allocated. Null buffers and records
// are allowed, so a caller can pass all it might hold.
uint16_t KeyedCleanUp(OFI *pOfi, std::span<BlockBuf *const> bufs, std::span<KeyRecord *const> recs,
                      Path *pPath) {
  uint16_t worst = BT_OK;
  for (BlockBuf *b : bufs) worst = QelSevMax(worst, FreeBlock(pOfi, b));
  for (KeyRecord *k : recs) worst = QelSevMax(worst, BtFreeKeyRecord(pOfi, k));
  if (pPath != nullptr) worst = QelSevMax(worst, FreePath(pOfi, pPath));
  return worst;
}

// ---- the inactive list -------------------------------------------------------------------

namespace {

// Does not check for room; callers compare the count with the header's maximum first. The free
// bytes count the unused key area too: with L = 8 a full block of 1014 numbers still shows 4064 -
// 4056 = 8.
void inactiveAppend(uint8_t *b, uint32_t L, uint32_t recNbr) {
  uint32_t n = BlkCount(b) + 1;
  Put32(b, RecOff(L, n), recNbr);
  Put32(b, BLK_COUNT, n);
  Put32(b, BLK_FREE, InactFreeBytes(n));
  MarkChanged(b);
}

}  // namespace

// Takes the first block with room, so a gap left by a deletion is filled before the chain grows
// and the list is not in order of insertion. A number already listed is not noticed.
uint16_t Inactive_Rec_Insert(OFI *pOfi, uint32_t recNbr) {
  IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr) return BT_INTERNAL;
  uint32_t L = HdrKeyLen(h), cap = HdrMaxRecs(h);
  uint32_t blk = HdrGet(h, HDR_INACTIVE);
  BlockBuf *b = nullptr;
  if (blk == 0) {
    uint16_t rc = GetEmptyBlock(pOfi, BT_INACTBLK, &blk, &b);
    if (rc != BT_OK) return rc;
    HdrSet(h, HDR_INACTIVE, blk);
    // The entry must be in before the release, because FreeBlock turns a block without entries
    // into a free one.
    inactiveAppend(b->img, L, recNbr);
    return FreeBlock(pOfi, b);
  }
  for (uint32_t nth = 1;; ++nth) {
    uint16_t rc = BtChainBlock(pOfi, blk, BT_INACTBLK, nth, &b);
    if (rc != BT_OK) return rc;
    if (BlkCount(b->img) < cap) {
      inactiveAppend(b->img, L, recNbr);
      return FreeBlock(pOfi, b);
    }
    uint32_t next = BlkNext(b->img);
    // Leaves the loop with the last block still pinned in b and its number in blk; both are needed
    // to link the new block behind it.
    if (next == 0) break;
    (void)FreeBlock(pOfi, b);
    blk = next;
  }
  // Every block is full: a new one at the end of the chain.
  BlockBuf *nb = nullptr;
  uint32_t nblk = 0;
  uint16_t rc = GetEmptyBlock(pOfi, BT_INACTBLK, &nblk, &nb);
  if (rc == BT_OK) {
    // The chain is touched only once the new block is in hand, so a failed GetEmptyBlock leaves
    // the list as it was.
    SetBlkNext(b->img, nblk);
    SetBlkPrev(nb->img, blk);
    inactiveAppend(nb->img, L, recNbr);
  }
  (void)FreeBlock(pOfi, nb);
  (void)FreeBlock(pOfi, b);
  return rc;
}

uint16_t Inactive_Rec_Delete(OFI *pOfi, uint32_t recNbr) {
  IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr) return BT_INTERNAL;
  uint32_t L = HdrKeyLen(h);
  uint32_t head = HdrGet(h, HDR_INACTIVE);
  uint32_t nth = 0;
  for (uint32_t blk = head; blk != 0;) {
    BlockBuf *b = nullptr;
    uint16_t rc = BtChainBlock(pOfi, blk, BT_INACTBLK, ++nth, &b);
    if (rc != BT_OK) return rc;
    uint32_t n = BlkCount(b->img);
    for (uint32_t j = 1; j <= n; ++j) {
      if (RecAt(b->img, L, j) != recNbr) continue;
      // With L = 8, n = 5 and j = 2 the numbers at 48 to 59 move down to 44 and the last four
      // bytes are zeroed. The order of the others is kept.
      closeUp(b->img, RecOff(L, j), 4, RecOff(L, n) + 4);
      Put32(b->img, BLK_COUNT, n - 1);
      Put32(b->img, BLK_FREE, InactFreeBytes(n - 1));
      MarkChanged(b->img);
      if (n - 1 == 0) {
        // The emptied block leaves the chain.
        uint32_t prev = BlkPrev(b->img), next = BlkNext(b->img);
        // The neighbours must be joined before FreeBlock puts the empty block on the empty chain.
        // When the head goes, its successor becomes the head and gets previous 0.
        if (blk == head) HdrSet(h, HDR_INACTIVE, next);
        else rc = setLink(pOfi, prev, BLK_NEXT, next);
        if (rc == BT_OK) rc = setLink(pOfi, next, BLK_PREV, blk == head ? 0 : prev);
      }
      uint16_t rcFree = FreeBlock(pOfi, b);
      return rc != BT_OK ? rc : rcFree;
    }
    uint32_t next = BlkNext(b->img);
    (void)FreeBlock(pOfi, b);
    blk = next;
  }
  return BT_NO_ENTRY;
}

// *pOrdinal goes in as a position counted from 1 through the whole chain and comes out as the
// record number found there; on failure it is unchanged. With blocks of 3 and 5 numbers, ordinal 6
// is the third number of the second block.
uint16_t Return_Inactive_RecNum(OFI *pOfi, uint32_t *pOrdinal, uint32_t head) {
  uint32_t L = keyLen(pOfi);
  uint32_t ord = *pOrdinal;
  if (ord == 0) return BT_NO_ENTRY;
  uint32_t nth = 0;
  for (uint32_t blk = head; blk != 0;) {
    BlockBuf *b = nullptr;
    uint16_t rc = BtChainBlock(pOfi, blk, BT_INACTBLK, ++nth, &b);
    if (rc != BT_OK) return rc;
    uint32_t n = BlkCount(b->img);
    if (ord <= n) {
      *pOrdinal = RecAt(b->img, L, ord);
      return FreeBlock(pOfi, b);
    }
    ord -= n;
    uint32_t next = BlkNext(b->img);
    (void)FreeBlock(pOfi, b);
    blk = next;
  }
  return BT_NO_ENTRY;
}
