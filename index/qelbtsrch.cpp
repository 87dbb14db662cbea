/*
 * qelbtsrch - finding keys and moving an open's index position through them.
 *
 * A descent (SearchTree) records the path from the root to the entry it
 * stopped at as a chain of Links; the positioned search (TreeSearch) lands
 * on a key by a relational search type, and the stepwise retrieval
 * (KeyRetrieve) moves from the open's index position to the next, previous,
 * first or last record.  Records of one key are ordered as inserted: the key
 * entry's record number first, then its record blocks from first to last.
 * Every call releases the buffers and links it used before it returns.
 */
#include <cstring>

#include "index/index.h"
#include "index/index_int.h"
#include "qelddm.h"
#include "qelrun.h"

// ---- keys ----------------------------------------------------------------------------

int KeyCompare(const uint8_t *a, uint32_t n, const uint8_t *b) {
  int c = KeyOrder(a, n, b);
  return c > 0 ? BT_CMP_GREATER : c < 0 ? BT_CMP_LESS : BT_CMP_EQUAL;
}

// ---- search paths --------------------------------------------------------------------

uint16_t Add_Link(OFI *pOfi, Path *pPath, uint32_t blk, uint32_t pos) {
  IndexAnchor *a = pOfi->pKeyCursor;
  Link *l = a != nullptr ? a->pSpareLinks : nullptr;
  if (l != nullptr) {
    a->pSpareLinks = l->pParent;
  } else {
    uint32_t hPool = pOfi->hPool;
    l = static_cast<Link *>(GetMemory(&hPool, sizeof(Link), QELRUN_MEM_INDEX));
    if (l == nullptr) return LogOutofMemory();
  }
  *l = Link{blk, pos, pPath->pTop, nullptr};
  if (pPath->pTop != nullptr) pPath->pTop->pChild = l;
  pPath->pTop = l;
  ++pPath->depth;
  return BT_OK;
}

uint16_t Delete_Link(OFI *pOfi, Path *pPath) {
  Link *l = pPath->pTop;
  if (l == nullptr) return BT_INTERNAL;
  pPath->pTop = l->pParent;
  if (pPath->pTop != nullptr) pPath->pTop->pChild = nullptr;
  --pPath->depth;
  IndexAnchor *a = pOfi->pKeyCursor;
  if (a == nullptr) return static_cast<uint16_t>(FreeMemory(pOfi->hPool, l, QELRUN_MEM_INDEX));
  // Kept for the open's next path.
  l->pParent = a->pSpareLinks;
  l->pChild = nullptr;
  a->pSpareLinks = l;
  return BT_OK;
}

void BtFreeSpares(OFI *pOfi) {
  IndexAnchor *a = pOfi->pKeyCursor;
  if (a == nullptr) return;
  while (Link *l = a->pSpareLinks) {
    a->pSpareLinks = l->pParent;
    (void)FreeMemory(pOfi->hPool, l, QELRUN_MEM_INDEX);
  }
  KeyRecord *k = a->pSpareKey;
  a->pSpareKey = nullptr;
  if (k != nullptr) {
    (void)FreeMemory(pOfi->hPool, k->pKey, QELRUN_MEM_INDEX);
    (void)FreeMemory(pOfi->hPool, k, QELRUN_MEM_INDEX);
  }
}

uint16_t FreePath(OFI *pOfi, Path *pPath) {
  uint16_t worst = BT_OK;
  while (pPath->pTop != nullptr) worst = QelSevMax(worst, Delete_Link(pOfi, pPath));
  return worst;
}

namespace {

// Releases a path and a buffer; the first failure, else the release's own.
uint16_t finish(OFI *pOfi, uint16_t rc, Path *pPath, BlockBuf *b = nullptr) {
  BlockBuf *bufs[] = {b};
  uint16_t rcClean = KeyedCleanUp(pOfi, bufs, {}, pPath);
  return rc != BT_OK && rc != BT_DUPLICATE ? QelSevMax(rc, rcClean) : (rcClean != BT_OK ? rcClean : rc);
}

}  // namespace

// ---- inside one block -------------------------------------------------------------------

uint16_t SearchKeyBlk(OFI *pOfi, const uint8_t *blk, const uint8_t *key, uint32_t len,
                      uint32_t *pRecNbr, uint32_t *pPos, bool *pFound) {
  uint32_t L = HdrKeyLen(OfiHdr(pOfi));
  uint32_t n = BlkCount(blk);
  *pFound = false;
  *pPos = n;
  // One comparison against the last key first: a key beyond the block skips the scan.
  if (n == 0 || KeyOrder(KeyAt(blk, L, n), len, key) < 0) return BT_NOT_FOUND;
  // The first key not less than the one sought (binary search: the keys of a
  // block are ascending, so this is the entry a scan would stop at).
  uint32_t i = KeyBound(blk, L, key, len, false);
  *pPos = i;
  if (KeyOrder(key, len, KeyAt(blk, L, i)) != 0) return BT_NOT_FOUND;
  *pFound = true;
  *pRecNbr = KeyRecNbr(blk, L, i);
  return BT_OK;
}

void SearchRecBlk(OFI *pOfi, const uint8_t *blk, uint32_t recNbr, uint32_t *pIndex, bool *pFound) {
  uint32_t L = HdrKeyLen(OfiHdr(pOfi));
  uint32_t n = BlkCount(blk);
  for (uint32_t j = 1; j <= n; ++j) {
    if (RecAt(blk, L, j) == recNbr) {
      *pIndex = j;
      *pFound = true;
      return;
    }
  }
  *pIndex = n;
  *pFound = false;
}

// ---- descent ------------------------------------------------------------------------------

uint16_t BtTreeLevels(OFI *pOfi, uint32_t *pLevels) {
  IndexHdr *h = OfiHdr(pOfi);
  uint32_t L = HdrKeyLen(h);
  *pLevels = h->levels;
  if (h->levels != 0) return BT_OK;
  // Learned down the first children from the root, at most as deep as any
  // tree can be.
  uint32_t n = 0;
  for (uint32_t blk = HdrGet(h, HDR_ROOT); blk != 0;) {
    if (++n > kMaxLevels) return BtDamaged(pOfi, blk);
    BlockBuf *b = nullptr;
    uint16_t rc = GetBlock(pOfi, blk, &b);
    if (rc != BT_OK) return rc;
    bool sound = BlkType(b->img) == BT_KEYBLK;
    uint32_t child = KeyPtr(b->img, L, 0);
    (void)FreeBlock(pOfi, b);
    if (!sound) return BtDamaged(pOfi, blk);
    blk = child;
  }
  h->levels = n;
  *pLevels = n;
  return BT_OK;
}

namespace {

// A record block reached by one step along the record chain of `key` from
// block `from` (the key block for the chain's first block): it must be a
// record block with records, hold that key, and link back to `from`.  A
// damaged chain fails this before a walk can run in a circle: a block
// entered a second time would need two blocks before it.  Every way into a
// chain goes through this check, from the key entry on, so that a position
// in a chain is always one a walk can leave.
bool chainStepSound(const uint8_t *img, uint32_t L, const uint8_t *key, uint32_t from, bool forward) {
  return BlkType(img) == BT_RECBLK && BlkCount(img) >= 1 &&
         std::memcmp(img + kBlockHdrSize, key, L) == 0 &&
         (forward ? BlkPrev(img) : BlkNext(img)) == from;
}

}  // namespace

uint16_t SearchTree(OFI *pOfi, uint32_t startBlk, const uint8_t *key, uint32_t len,
                    uint32_t *pRecNbr, Path *pPath) {
  IndexHdr *h = OfiHdr(pOfi);
  uint32_t L = HdrKeyLen(h);
  uint32_t blk = startBlk != 0 ? startBlk : HdrGet(h, HDR_ROOT);
  if (blk == 0) return BT_NOT_FOUND;
  uint32_t levels = 0;
  uint16_t rc = BtTreeLevels(pOfi, &levels);
  if (rc != BT_OK) return rc;
  for (uint32_t depth = 1;; ++depth) {
    // A descent deeper than the tree, or into a block that holds no keys,
    // meets a damaged link.
    if (depth > levels) return BtDamaged(pOfi, blk);
    BlockBuf *b = nullptr;
    rc = GetBlock(pOfi, blk, &b);
    if (rc != BT_OK) return rc;
    if (BlkType(b->img) != BT_KEYBLK) {
      (void)FreeBlock(pOfi, b);
      return BtDamaged(pOfi, blk);
    }
    uint32_t x = 0, pos = 0;
    bool found = false;
    (void)SearchKeyBlk(pOfi, b->img, key, len, &x, &pos, &found);
    rc = Add_Link(pOfi, pPath, blk, pos);
    if (rc != BT_OK || pos == 0) {
      (void)FreeBlock(pOfi, b);
      return rc != BT_OK ? rc : BT_INTERNAL;
    }
    if (!found) {
      bool less = KeyCompare(key, len, KeyAt(b->img, L, pos)) == BT_CMP_LESS;
      uint32_t child = KeyPtr(b->img, L, less ? pos - 1 : pos);
      (void)FreeBlock(pOfi, b);
      if (child == 0) return BT_NOT_FOUND;
      // The binary search in a block touches a handful of its lines one
      // after the other, and the lookup of its buffer one more before them:
      // asking for the whole buffer first lets a block that is not in the
      // processor's caches arrive in about the time of one miss.
      BtPrefetchBlock(pOfi, child);
      blk = child;
      continue;
    }
    uint32_t y = KeyDupChain(b->img, L, pos);
    // Only a search for a later record of the key needs the key again, to
    // check the chain's blocks against it.
    const bool later = *pRecNbr != 0 && *pRecNbr != x;
    uint8_t entryKey[kMaxKeyLen];
    if (later) std::memcpy(entryKey, KeyAt(b->img, L, pos), L);
    (void)FreeBlock(pOfi, b);
    if (!later) {
      *pRecNbr = x;
      return BT_OK;
    }
    if (!HdrDups(h)) return BT_NOT_FOUND;
    // A later record of the key: search its record blocks.
    uint32_t nChain = 0;
    for (uint32_t r = y, from = blk; r != 0;) {
      rc = BtChainBlock(pOfi, r, BT_RECBLK, ++nChain, &b);
      if (rc != BT_OK) return rc;
      if (!chainStepSound(b->img, L, entryKey, from, true)) {
        (void)FreeBlock(pOfi, b);
        return BtDamaged(pOfi, r);
      }
      uint32_t j = 0;
      SearchRecBlk(pOfi, b->img, *pRecNbr, &j, &found);
      uint32_t next = BlkNext(b->img);
      (void)FreeBlock(pOfi, b);
      rc = Add_Link(pOfi, pPath, r, j);
      if (rc != BT_OK) return rc;
      if (found) return BT_OK;
      from = r;
      r = next;
    }
    return BT_NOT_FOUND;
  }
}

namespace {

// Leftmost/Rightmost: from blk down the first (last) children to a leaf.
uint16_t edgeDescent(OFI *pOfi, uint32_t blk, Path *pPath, uint8_t *pKeyOut, uint32_t *pRecNbr,
                     bool left) {
  uint32_t L = HdrKeyLen(OfiHdr(pOfi));
  uint32_t levels = 0;
  uint16_t rc = BtTreeLevels(pOfi, &levels);
  if (rc != BT_OK) return rc;
  for (uint32_t depth = 1;; ++depth) {
    if (depth > levels) return BtDamaged(pOfi, blk);
    BlockBuf *b = nullptr;
    rc = GetBlock(pOfi, blk, &b);
    if (rc != BT_OK) return rc;
    if (BlkType(b->img) != BT_KEYBLK) {
      (void)FreeBlock(pOfi, b);
      return BtDamaged(pOfi, blk);
    }
    uint32_t n = BlkCount(b->img);
    uint32_t i = left ? 1 : n;
    rc = n == 0 ? BT_INTERNAL : Add_Link(pOfi, pPath, blk, i);
    if (rc != BT_OK) {
      (void)FreeBlock(pOfi, b);
      return rc;
    }
    uint32_t child = KeyPtr(b->img, L, left ? 0 : n);
    if (child == 0) {
      if (pKeyOut != nullptr) std::memcpy(pKeyOut, KeyAt(b->img, L, i), L);
      *pRecNbr = KeyRecNbr(b->img, L, i);
      return FreeBlock(pOfi, b);
    }
    (void)FreeBlock(pOfi, b);
    blk = child;
  }
}

}  // namespace

uint16_t Leftmost(OFI *pOfi, uint32_t blk, Path *pPath, uint8_t *pKeyOut, uint32_t *pRecNbr) {
  return edgeDescent(pOfi, blk, pPath, pKeyOut, pRecNbr, true);
}

uint16_t Rightmost(OFI *pOfi, uint32_t blk, Path *pPath, uint8_t *pKeyOut, uint32_t *pRecNbr) {
  return edgeDescent(pOfi, blk, pPath, pKeyOut, pRecNbr, false);
}

uint16_t BackTrack(OFI *pOfi, int forward, Path *pPath, uint8_t *pKey, uint32_t len,
                   uint32_t *pRecNbr) {
  uint32_t L = HdrKeyLen(OfiHdr(pOfi));
  for (;;) {
    if (pPath->pTop == nullptr || pPath->pTop->pParent == nullptr) return BT_NOT_FOUND;
    uint16_t rc = Delete_Link(pOfi, pPath);
    if (rc != BT_OK) return rc;
    Link *l = pPath->pTop;
    BlockBuf *b = nullptr;
    rc = GetBlock(pOfi, l->blk, &b);
    if (rc != BT_OK) return rc;
    uint32_t n = BlkCount(b->img);
    if (l->pos < 1 || l->pos > n) {
      (void)FreeBlock(pOfi, b);
      return BT_INTERNAL;
    }
    int c = KeyCompare(pKey, len, KeyAt(b->img, L, l->pos));
    bool here = forward ? c == BT_CMP_LESS : c == BT_CMP_GREATER;
    if (!here) {
      if (forward ? l->pos == n : l->pos == 1) {
        (void)FreeBlock(pOfi, b);
        continue;
      }
      l->pos = forward ? l->pos + 1 : l->pos - 1;
    }
    std::memcpy(pKey, KeyAt(b->img, L, l->pos), L);
    *pRecNbr = KeyRecNbr(b->img, L, l->pos);
    return FreeBlock(pOfi, b);
  }
}

uint16_t ReturnLastDup(OFI *pOfi, Path *pPath, const uint8_t *pKey, uint32_t keyBlk,
                       uint32_t firstRecBlk, uint32_t *pBlk, uint32_t *pCount, uint32_t *pRecNbr) {
  uint32_t L = HdrKeyLen(OfiHdr(pOfi));
  uint32_t nChain = 0;
  for (uint32_t blk = firstRecBlk, from = keyBlk; blk != 0;) {
    BlockBuf *b = nullptr;
    uint16_t rc = BtChainBlock(pOfi, blk, BT_RECBLK, ++nChain, &b);
    if (rc != BT_OK) return rc;
    // Every block of the chain holds the key it hangs from and links back
    // to the block before it.  A damaged entry whose chain is another key's
    // would put a walk in that key's place, behind keys it has already
    // passed; a chain damaged into a circle would keep a walk in it.
    if (!chainStepSound(b->img, L, pKey, from, true)) {
      (void)FreeBlock(pOfi, b);
      return BtDamaged(pOfi, blk);
    }
    from = blk;
    uint32_t n = BlkCount(b->img), next = BlkNext(b->img);
    if (pPath != nullptr) rc = Add_Link(pOfi, pPath, blk, n);
    if (rc == BT_OK && next == 0) {
      *pBlk = blk;
      *pCount = n;
      *pRecNbr = n != 0 ? RecAt(b->img, L, n) : 0;
      if (n == 0) rc = BT_INTERNAL;
    }
    (void)FreeBlock(pOfi, b);
    if (rc != BT_OK || next == 0) return rc;
    blk = next;
  }
  return BT_INTERNAL;
}

// ---- positioned search ----------------------------------------------------------------------

uint16_t TreeSearch(OFI *pOfi, uint8_t *keyBuf, uint32_t len, uint32_t *pRecNbr, int type,
                    int setPos) {
  IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr) return BT_INTERNAL;
  if (uint16_t sev = BtRefuseDamaged(pOfi); sev != SEV_OK) return sev;
  if (keyBuf == nullptr) {
    uint32_t head = HdrGet(h, HDR_INACTIVE);
    if (head == 0) return BT_NO_ENTRY;
    return Return_Inactive_RecNum(pOfi, pRecNbr, head);
  }
  if (type != BT_SRCH_EQ) *pRecNbr = 0;
  if (HdrGet(h, HDR_ROOT) == 0) return BT_INTERNAL;
  uint32_t L = HdrKeyLen(h);
  Path path;
  uint32_t rn = *pRecNbr;
  uint16_t rc = SearchTree(pOfi, 0, keyBuf, len, &rn, &path);
  if (rc != BT_OK && rc != BT_NOT_FOUND) return finish(pOfi, rc, &path);
  if (path.pTop == nullptr) return finish(pOfi, BT_INTERNAL, &path);
  bool present = rc == BT_OK;
  int t = type;
  if (t == BT_SRCH_EQ) {
    if (!present) return finish(pOfi, BT_NOT_FOUND, &path);
  } else if (!present) {
    if (t == BT_SRCH_LE) t = BT_SRCH_LT;
    if (t == BT_SRCH_GE_LAST) t = BT_SRCH_GT;
    if (t == BT_SRCH_GE) t = BT_SRCH_GT;   // absent: the next greater key
  }
  bool wantLast = t == BT_SRCH_LT || t == BT_SRCH_GE_LAST;

  BlockBuf *b = nullptr;
  Link *top = path.pTop;
  if (t == BT_SRCH_GT || t == BT_SRCH_LT) {
    bool fwd = t == BT_SRCH_GT;
    rc = GetBlock(pOfi, top->blk, &b);
    if (rc != BT_OK) return finish(pOfi, rc, &path);
    uint32_t i = top->pos, n = BlkCount(b->img);
    if (present) {
      // Step from the key found to its neighbour.
      uint32_t child = KeyPtr(b->img, L, fwd ? i : i - 1);
      (void)FreeBlock(pOfi, b);
      b = nullptr;
      if (child != 0) rc = fwd ? Leftmost(pOfi, child, &path, nullptr, &rn)
                               : Rightmost(pOfi, child, &path, nullptr, &rn);
      else if (fwd ? i == n : i == 1) rc = BackTrack(pOfi, fwd, &path, keyBuf, len, &rn);
      else top->pos = fwd ? i + 1 : i - 1;
    } else {
      // The path ends in the leaf at the first greater key, or at its last key.
      int c = KeyCompare(keyBuf, len, KeyAt(b->img, L, i));
      (void)FreeBlock(pOfi, b);
      b = nullptr;
      if (fwd ? c == BT_CMP_LESS : c == BT_CMP_GREATER) {
      } else if (!fwd && i > 1) {
        top->pos = i - 1;
      } else {
        rc = BackTrack(pOfi, fwd, &path, keyBuf, len, &rn);
      }
    }
    if (rc != BT_OK) return finish(pOfi, rc, &path);
  }

  // Land on the entry the path ends at.
  top = path.pTop;
  rc = GetBlock(pOfi, top->blk, &b);
  if (rc != BT_OK) return finish(pOfi, rc, &path);
  uint16_t status = BT_OK;
  if (BlkType(b->img) == BT_RECBLK) {
    // Type 3 found a later record of a duplicated key.
    std::memcpy(keyBuf, b->img + kBlockHdrSize, L);
    status = BT_DUPLICATE;
  } else {
    std::memcpy(keyBuf, KeyAt(b->img, L, top->pos), L);
    uint32_t y = KeyDupChain(b->img, L, top->pos);
    rn = KeyRecNbr(b->img, L, top->pos);
    if (type == BT_SRCH_EQ && *pRecNbr != 0) rn = *pRecNbr;
    if (y != 0) {
      status = BT_DUPLICATE;
      uint32_t blk = 0, cnt = 0;
      if (wantLast) rc = ReturnLastDup(pOfi, &path, keyBuf, top->blk, y, &blk, &cnt, &rn);
    }
  }
  (void)FreeBlock(pOfi, b);
  if (rc != BT_OK) return finish(pOfi, rc, &path);
  *pRecNbr = rn;
  if (setPos) IndexSetPosition(pOfi, path.pTop->blk, path.pTop->pos);
  return finish(pOfi, status, &path);
}

// ---- stepping ---------------------------------------------------------------------------------

namespace {

struct Landing {
  uint32_t blk = 0, pos = 0, recNbr = 0;
  uint16_t status = BT_OK;
};

// The first record of key entry i of a key block, or its last record.
uint16_t landOnKey(OFI *pOfi, const uint8_t *img, uint32_t i, bool last, uint8_t *keyBuf,
                   Landing *pLand) {
  uint32_t L = HdrKeyLen(OfiHdr(pOfi));
  if (keyBuf != nullptr) std::memcpy(keyBuf, KeyAt(img, L, i), L);
  uint32_t y = KeyDupChain(img, L, i);
  *pLand = Landing{BlkNumber(img), i, KeyRecNbr(img, L, i), y != 0 ? BT_DUPLICATE : BT_OK};
  if (y == 0 || !last) return BT_OK;
  return ReturnLastDup(pOfi, nullptr, KeyAt(img, L, i), BlkNumber(img), y, &pLand->blk, &pLand->pos,
                       &pLand->recNbr);
}

// The leaf an edge descent ended in, landed on at its first or last entry.
uint16_t landOnEdge(OFI *pOfi, uint32_t child, bool left, uint8_t *keyBuf, Landing *pLand) {
  Path p;
  uint32_t rn = 0;
  uint16_t rc = left ? Leftmost(pOfi, child, &p, nullptr, &rn) : Rightmost(pOfi, child, &p, nullptr, &rn);
  BlockBuf *b = nullptr;
  if (rc == BT_OK) rc = GetBlock(pOfi, p.pTop->blk, &b);
  if (rc == BT_OK) rc = landOnKey(pOfi, b->img, p.pTop->pos, !left, keyBuf, pLand);
  return finish(pOfi, rc, &p, b);
}

}  // namespace

uint32_t KeyPeekAhead(OFI *pOfi, uint32_t *pRecNbrs, uint32_t max) {
  IndexHdr *h = OfiHdr(pOfi);
  const IndexAnchor *a = pOfi->pKeyCursor;
  if (h == nullptr || a == nullptr || a->curBlock == 0 || a->curBlock == 0xFFFFFFFFu || a->curPos == 0)
    return 0;
  BlockBuf *b = nullptr;
  if (GetBlock(pOfi, a->curBlock, &b) != BT_OK) return 0;
  const uint8_t *img = b->img;
  const uint32_t L = HdrKeyLen(h), n = BlkCount(img), pos = a->curPos;
  uint32_t cnt = 0;
  // In a leaf the entries after pos come next, each until one with records
  // in a duplicate chain (the chain comes before the entry after it).
  if (BlkType(img) == BT_KEYBLK && pos <= n && KeyPtr(img, L, pos) == 0 &&
      KeyDupChain(img, L, pos) == 0) {
    for (uint32_t i = pos + 1; i <= n && cnt < max; ++i) {
      pRecNbrs[cnt++] = KeyRecNbr(img, L, i);
      if (KeyDupChain(img, L, i) != 0) break;
    }
  }
  (void)FreeBlock(pOfi, b);
  return cnt;
}

uint16_t KeyRetrieve(OFI *pOfi, int step, int move, uint8_t *keyBuf, uint32_t *pRecNbr) {
  IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr) return BT_INTERNAL;
  if (uint16_t sev = BtRefuseDamaged(pOfi); sev != SEV_OK) return sev;
  uint32_t L = HdrKeyLen(h);
  IndexAnchor *a = pOfi->pKeyCursor;
  Landing land;
  BlockBuf *b = nullptr;
  uint16_t rc = BT_OK;

  if (step == BT_FIRST || step == BT_LAST) {
    uint32_t leaf = HdrGet(h, step == BT_FIRST ? HDR_FIRSTLEAF : HDR_LASTLEAF);
    if (leaf == 0) return BT_INTERNAL;
    rc = GetBlock(pOfi, leaf, &b);
    if (rc != BT_OK) return rc;
    // The header's first and last leaves are key blocks: a walk started in a
    // record chain would never reach the key that leads into it.
    if (BlkType(b->img) != BT_KEYBLK) {
      (void)FreeBlock(pOfi, b);
      return BtDamaged(pOfi, leaf);
    }
    uint32_t n = BlkCount(b->img);
    rc = n == 0 ? BT_INTERNAL
                : landOnKey(pOfi, b->img, step == BT_FIRST ? 1 : n, step == BT_LAST, keyBuf, &land);
    (void)FreeBlock(pOfi, b);
  } else {
    uint32_t blk = a->curBlock, pos = a->curPos;
    if (blk == 0 || blk == 0xFFFFFFFFu || pos == 0) return BT_INTERNAL;
    if (step != BT_CURRENT && keyBuf == nullptr) return BT_INTERNAL;
    rc = GetBlock(pOfi, blk, &b);
    if (rc != BT_OK) return rc;
    const uint8_t *img = b->img;
    uint8_t type = BlkType(img);
    uint32_t n = BlkCount(img);
    if ((type != BT_KEYBLK && type != BT_RECBLK) || pos > n) {
      (void)FreeBlock(pOfi, b);
      return BT_INTERNAL;
    }
    // searchFrom: 1 forward / -1 backward when the step must search from the
    // key; newKey: the step landed on another key entry.
    int searchFrom = 0;
    bool newKey = false;
    // The key stood on, left unset past its L bytes: a step comes here for
    // every record of a walk, and clearing the whole buffer cost more than
    // the rest of the step.
    struct {
      uint8_t key[kMaxKeyLen];
    } k;
    if (type == BT_KEYBLK) std::memcpy(k.key, KeyAt(img, L, pos), L);
    else std::memcpy(k.key, img + kBlockHdrSize, L);
    if (step == BT_CURRENT) {
      if (keyBuf != nullptr) std::memcpy(keyBuf, k.key, L);
      land = Landing{blk, pos, type == BT_KEYBLK ? KeyRecNbr(img, L, pos) : RecAt(img, L, pos), BT_OK};
      (void)FreeBlock(pOfi, b);
      *pRecNbr = land.recNbr;
      return BT_OK;
    }
    std::memcpy(keyBuf, k.key, L);
    if (type == BT_KEYBLK && step == BT_NEXT) {
      uint32_t y = KeyDupChain(img, L, pos), child = KeyPtr(img, L, pos);
      if (y != 0) {
        BlockBuf *r = nullptr;
        rc = GetBlock(pOfi, y, &r);
        if (rc == BT_OK && !chainStepSound(r->img, L, k.key, blk, true)) rc = BtDamaged(pOfi, y);
        if (rc == BT_OK) land = Landing{y, 1, RecAt(r->img, L, 1), BT_DUPLICATE};
        (void)FreeBlock(pOfi, r);
      } else if (child != 0) {
        rc = landOnEdge(pOfi, child, true, keyBuf, &land);
        newKey = true;
      } else if (pos < n) {
        rc = landOnKey(pOfi, img, pos + 1, false, keyBuf, &land);
        newKey = true;
      } else {
        searchFrom = 1;
      }
    } else if (type == BT_KEYBLK) {   // previous from a key entry
      uint32_t child = KeyPtr(img, L, pos - 1);
      newKey = child != 0 || pos > 1;
      if (child != 0) rc = landOnEdge(pOfi, child, false, keyBuf, &land);
      else if (pos > 1) rc = landOnKey(pOfi, img, pos - 1, true, keyBuf, &land);
      else searchFrom = -1;
    } else if (step == BT_NEXT) {     // next from a record block
      uint32_t next = BlkNext(img);
      if (pos < n) {
        land = Landing{blk, pos + 1, RecAt(img, L, pos + 1), BT_OK};
      } else if (next != 0) {
        BlockBuf *r = nullptr;
        rc = GetBlock(pOfi, next, &r);
        if (rc == BT_OK && !chainStepSound(r->img, L, k.key, blk, true)) rc = BtDamaged(pOfi, next);
        if (rc == BT_OK) land = Landing{next, 1, RecAt(r->img, L, 1), BT_OK};
        (void)FreeBlock(pOfi, r);
      } else {
        searchFrom = 1;
      }
    } else {                          // previous from a record block
      uint32_t prev = BlkPrev(img);
      if (pos > 1) {
        land = Landing{blk, pos - 1, RecAt(img, L, pos - 1), BT_OK};
      } else {
        BlockBuf *p = nullptr;
        rc = prev != 0 ? GetBlock(pOfi, prev, &p) : BT_INTERNAL;
        if (rc == BT_OK && BlkType(p->img) == BT_RECBLK) {
          uint32_t pn = BlkCount(p->img);
          if (!chainStepSound(p->img, L, k.key, blk, false)) rc = BtDamaged(pOfi, prev);
          else land = Landing{prev, pn, RecAt(p->img, L, pn), BT_OK};
        } else if (rc == BT_OK && BlkType(p->img) == BT_KEYBLK) {
          uint32_t x = 0, i = 0;
          bool found = false;
          (void)SearchKeyBlk(pOfi, p->img, k.key, L, &x, &i, &found);
          if (found && KeyDupChain(p->img, L, i) != blk) rc = BtDamaged(pOfi, prev);
          else if (found) land = Landing{prev, i, x, BT_DUPLICATE};
          else rc = BT_INTERNAL;
        } else if (rc == BT_OK) {
          rc = BT_INTERNAL;
        }
        (void)FreeBlock(pOfi, p);
      }
    }
    (void)FreeBlock(pOfi, b);
    if (rc != BT_OK) return rc;
    // A step to another key moves strictly forward (backward) in key order;
    // a damaged tree that leads elsewhere would let a walk run in a circle.
    int order = step == BT_NEXT ? BT_CMP_GREATER : BT_CMP_LESS;
    if (newKey && KeyCompare(keyBuf, L, k.key) != order) return BtDamaged(pOfi, land.blk);
    if (searchFrom != 0) {
      uint32_t rn = 0;
      rc = TreeSearch(pOfi, keyBuf, L, &rn, searchFrom > 0 ? BT_SRCH_GT : BT_SRCH_LT, move);
      if (rc == BT_NOT_FOUND) {
        if (!move) return BT_NOT_FOUND;
        IndexSetPosition(pOfi, HdrGet(h, searchFrom > 0 ? HDR_LASTLEAF : HDR_FIRSTLEAF), 0);
        return BT_END;
      }
      if ((rc == BT_OK || rc == BT_DUPLICATE) && KeyCompare(keyBuf, L, k.key) != order) {
        uint32_t at = 0, atPos = 0;
        IndexGetPosition(pOfi, &at, &atPos);
        return BtDamaged(pOfi, move ? at : blk);
      }
      if (rc == BT_OK || rc == BT_DUPLICATE) *pRecNbr = rn;
      return rc;
    }
  }
  if (rc != BT_OK) return rc;
  *pRecNbr = land.recNbr;
  if (move) IndexSetPosition(pOfi, land.blk, land.pos);
  return land.status;
}
