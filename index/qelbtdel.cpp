/*
 * qelbtdel - removing a (key, record number) pair from an index.
 *
 * A later record of a duplicated key leaves its record block (the chain is
 * kept packed: every record block but the last stays full); the first record
 * of a duplicated key is replaced by the next one; the last record of a key
 * removes the key.  A key block left with fewer than two-thirds of the keys
 * borrows one from the nearest sibling under the same parent that has more,
 * or merges with a neighbour when both fit in one block; when neither is
 * possible it stays underfull.  Emptied blocks return to the empty-block
 * chain when their buffer is released.
 */
#include <cstring>

#include "index/index.h"
#include "index/index_int.h"
#include "qelddm.h"
#include "qelrun.h"

namespace {

struct Geometry {
  uint32_t L, M, m;
};
Geometry geometry(const OFI *pOfi) {
  const IndexHdr *h = OfiHdr(pOfi);
  return Geometry{HdrKeyLen(h), HdrMaxKeys(h), HdrMinKeys(h)};
}

// Removes record number j of a record block; later numbers close up.
void removeRec(uint8_t *b, uint32_t L, uint32_t j) {
  uint32_t n = BlkCount(b);
  uint32_t end = RecOff(L, n) + 4;
  std::memmove(b + RecOff(L, j), b + RecOff(L, j) + 4, end - RecOff(L, j) - 4);
  std::memset(b + end - 4, 0, 4);
  Put32(b, BLK_COUNT, n - 1);
  Put32(b, BLK_FREE, RecFreeBytes(L, n - 1));
  MarkChanged(b);
}

void appendRec(uint8_t *b, uint32_t L, uint32_t recNbr) {
  uint32_t n = BlkCount(b) + 1;
  Put32(b, RecOff(L, n), recNbr);
  Put32(b, BLK_COUNT, n);
  Put32(b, BLK_FREE, RecFreeBytes(L, n));
  MarkChanged(b);
}

// Removes recNbr from record block rb (pinned by the caller) and keeps its
// chain packed; an emptied block leaves the chain (free at its release).
uint16_t Rec_Delete(OFI *pOfi, BlockBuf *rb, uint32_t recNbr) {
  uint32_t L = HdrKeyLen(OfiHdr(pOfi));
  uint8_t *r = rb->img;
  uint32_t j = 0;
  bool found = false;
  SearchRecBlk(pOfi, r, recNbr, &j, &found);
  if (!found) return BT_NO_ENTRY;
  removeRec(r, L, j);
  uint16_t rc = BT_OK;
  if (BlkCount(r) == 0) {
    uint32_t prev = BlkPrev(r), next = BlkNext(r);
    BlockBuf *pb = nullptr;
    rc = prev != 0 ? GetBlock(pOfi, prev, &pb) : BT_INTERNAL;
    if (rc == BT_OK && BlkType(pb->img) == BT_KEYBLK) {
      // The key's only record block: the key has no further records.
      uint32_t x = 0, i = 0;
      (void)SearchKeyBlk(pOfi, pb->img, r + kBlockHdrSize, L, &x, &i, &found);
      if (found) SetKeyDupChain(pb->img, L, i, 0);
      else rc = BT_INTERNAL;
    } else if (rc == BT_OK) {
      SetBlkNext(pb->img, next);
      if (next != 0) rc = BtLinkSiblings(pOfi, prev, next);
    }
    (void)FreeBlock(pOfi, pb);
    return rc;
  }
  // Pull the chain forward by one number.
  BlockBuf *cur = rb;
  for (uint32_t nth = 2; rc == BT_OK && BlkNext(cur->img) != 0; ++nth) {
    BlockBuf *nb = nullptr;
    uint32_t nextBlk = BlkNext(cur->img);
    rc = BtChainBlock(pOfi, nextBlk, BT_RECBLK, nth, &nb);
    if (rc == BT_OK && (nb == cur || nb == rb || BlkCount(nb->img) == 0)) {
      (void)FreeBlock(pOfi, nb);
      rc = BtDamaged(pOfi, nextBlk);
    }
    if (rc != BT_OK) break;
    appendRec(cur->img, L, RecAt(nb->img, L, 1));
    removeRec(nb->img, L, 1);
    if (BlkCount(nb->img) == 0) SetBlkNext(cur->img, 0);
    if (cur != rb) (void)FreeBlock(pOfi, cur);
    cur = nb;
  }
  if (cur != rb) (void)FreeBlock(pOfi, cur);
  return rc;
}

uint16_t Redistribute_Delete(OFI *pOfi, Path *pPath, BlockBuf *pB) {
  Link *parentLink = pPath->pTop->pParent;
  if (parentLink == nullptr) return BT_NO_SIBLING;
  BlockBuf *pb = nullptr, *pd = nullptr;
  uint16_t rc = GetBlock(pOfi, parentLink->blk, &pb);
  if (rc != BT_OK) return rc;
  uint32_t donor = 0;
  bool right = false;
  rc = BtFindSibling(pOfi, pb->img, pB->blkNo, true, 0, &donor, &right);
  if (rc != BT_OK || donor == 0) {
    (void)FreeBlock(pOfi, pb);
    return rc != BT_OK ? rc : BT_NO_SIBLING;
  }
  rc = GetBlock(pOfi, donor, &pd);
  StackKey c;
  if (rc == BT_OK) {
    // The donor's boundary key toward B is carried: its first key (with the
    // pointer to its left) from the right, its last (with the pointer to its
    // right) from the left.
    uint32_t i = right ? 1 : BlkCount(pd->img);
    GetKeyRecord(pOfi, pd->img, i, &c.kr);
    rc = Key_Delete(pOfi, i, right, !right, pd->img);
  }
  (void)FreeBlock(pOfi, pd);
  uint32_t sepPos = 0;
  if (rc == BT_OK) rc = BtCarry(pOfi, pb, donor, pB->blkNo, !right, &c.kr, &sepPos);
  (void)FreeBlock(pOfi, pb);
  return rc;
}

// Merges key block rb into its left neighbour lb through parent separator
// sepIdx; rb is left empty.
uint16_t merge(OFI *pOfi, BlockBuf *pParent, uint32_t sepIdx, BlockBuf *lb, BlockBuf *rb,
               bool *pRootCollapsed) {
  IndexHdr *h = OfiHdr(pOfi);
  Geometry g = geometry(pOfi);
  uint8_t *par = pParent->img, *l = lb->img, *r = rb->img;
  StackKey sep;
  GetKeyRecord(pOfi, par, sepIdx, &sep.kr);
  uint32_t nl = BlkCount(l);
  uint32_t oldLastL = KeyPtr(l, g.L, nl), oldFirstR = KeyPtr(r, g.L, 0);
  sep.kr.right = oldFirstR;
  uint32_t pos = 0;
  uint16_t rc = Key_Insert(pOfi, &sep.kr, false, true, l, &pos);
  if (rc == BT_OK) rc = KeyMove(pOfi, BlkCount(r), 1, r, l, true);
  if (rc == BT_OK) rc = Key_Delete(pOfi, sepIdx, true, false, par);
  if (rc == BT_OK) SetKeyPtr(par, g.L, sepIdx - 1, lb->blkNo);
  if (rc != BT_OK) return rc == BT_BLOCK_FULL ? BT_INTERNAL : rc;
  uint32_t next = BlkNext(r);
  SetBlkNext(l, next);
  if (next != 0) rc = BtLinkSiblings(pOfi, lb->blkNo, next);
  if (HdrGet(h, HDR_LASTLEAF) == rb->blkNo) HdrSet(h, HDR_LASTLEAF, lb->blkNo);
  if (rc == BT_OK) rc = BtLinkSiblings(pOfi, oldLastL, oldFirstR);
  if (rc == BT_OK) rc = BtFixBackLinks(pOfi, l, nl + 1, BlkCount(l));
  if (rc == BT_OK && BlkCount(par) == 0) {
    // The parent was the root and lost its last key: the tree loses a level.
    HdrSetRoot(h, lb->blkNo);
    SetBlkPrev(l, 0);
    SetBlkNext(l, 0);
    *pRootCollapsed = true;
  }
  return rc;
}

uint16_t Concatenate(OFI *pOfi, Path *pPath, BlockBuf *pB, bool *pRootCollapsed) {
  Geometry g = geometry(pOfi);
  Link *parentLink = pPath->pTop->pParent;
  if (parentLink == nullptr) return BT_NO_MERGE;
  BlockBuf *pb = nullptr, *other = nullptr;
  uint16_t rc = GetBlock(pOfi, parentLink->blk, &pb);
  if (rc != BT_OK) return rc;
  int j = BtChildIndex(pb->img, g.L, pB->blkNo);
  uint32_t nB = BlkCount(pB->img);
  uint32_t rblk = BlkNext(pB->img), lblk = BlkPrev(pB->img);
  rc = j < 0 ? BT_INTERNAL : BT_NO_MERGE;
  if (j >= 0 && rblk != 0) {
    rc = GetBlock(pOfi, rblk, &other);
    if (rc == BT_OK && nB + BlkCount(other->img) + 1 <= g.M)
      rc = merge(pOfi, pb, static_cast<uint32_t>(j + 1), pB, other, pRootCollapsed);
    else if (rc == BT_OK)
      rc = BT_NO_MERGE;
    if (rc == BT_NO_MERGE) {
      (void)FreeBlock(pOfi, other);
      other = nullptr;
    }
  }
  if (rc == BT_NO_MERGE && j >= 0 && lblk != 0) {
    rc = GetBlock(pOfi, lblk, &other);
    if (rc == BT_OK && nB + BlkCount(other->img) + 1 <= g.M)
      rc = merge(pOfi, pb, static_cast<uint32_t>(j), other, pB, pRootCollapsed);
    else if (rc == BT_OK)
      rc = BT_NO_MERGE;
  }
  (void)FreeBlock(pOfi, other);
  (void)FreeBlock(pOfi, pb);
  return rc;
}

}  // namespace

namespace {

// TreeDelete of a key, inside an operation (BtOpBegin): the search reads,
// then every block reached keeps its before-image.  *pFound: the pair was
// found (a failure after that leaves the position after the last key).
uint16_t deletePair(OFI *pOfi, const uint8_t *key, uint32_t recNbr, bool *pFound) {
  IndexHdr *h = OfiHdr(pOfi);
  Geometry g = geometry(pOfi);
  if (HdrGet(h, HDR_ROOT) == 0) return BT_NOT_FOUND;
  Path path;
  uint32_t rn = recNbr;
  uint16_t rc = SearchTree(pOfi, 0, key, g.L, &rn, &path);
  if (rc != BT_OK) return QelSevMax(rc, FreePath(pOfi, &path));
  *pFound = true;
  BtOpChanging(pOfi, nullptr);

  BlockBuf *b = nullptr, *extra = nullptr;
  rc = GetBlock(pOfi, path.pTop->blk, &b);
  if (rc == BT_OK && BlkType(b->img) == BT_RECBLK) {
    // A later record of a duplicated key.
    rc = Rec_Delete(pOfi, b, recNbr);
  } else if (rc == BT_OK) {
    uint32_t i = path.pTop->pos;
    uint32_t y = KeyDupChain(b->img, g.L, i);
    if (y != 0) {
      // The key's next record becomes its first.
      rc = GetBlock(pOfi, y, &extra);
      if (rc == BT_OK) {
        uint32_t first = RecAt(extra->img, g.L, 1);
        SetKeyRecNbr(b->img, g.L, i, first);
        rc = Rec_Delete(pOfi, extra, first);
      }
    } else {
      uint32_t child = KeyPtr(b->img, g.L, i);
      if (child != 0) {
        // An interior key: its successor takes its place and leaves its leaf.
        uint32_t sx = 0;
        rc = Leftmost(pOfi, child, &path, nullptr, &sx);
        if (rc == BT_OK) rc = GetBlock(pOfi, path.pTop->blk, &extra);
        if (rc == BT_OK) {
          StackKey succ;
          GetKeyRecord(pOfi, extra->img, 1, &succ.kr);
          succ.kr.left = KeyPtr(b->img, g.L, i - 1);
          succ.kr.right = child;
          rc = ReplaceKey(pOfi, b->img, i, &succ.kr);
          if (rc == BT_OK) rc = BtFixBackLinks(pOfi, b->img, i, i);
          if (rc == BT_OK) rc = Key_Delete(pOfi, 1, true, false, extra->img);
          (void)FreeBlock(pOfi, b);
          b = extra;
          extra = nullptr;
        }
      } else {
        rc = Key_Delete(pOfi, i, true, false, b->img);
        if (rc == BT_OK && BlkCount(b->img) == 0) {
          if (b->blkNo != HdrGet(h, HDR_ROOT)) {
            rc = BT_INTERNAL;
          } else {
            HdrSetRoot(h, 0);
            HdrSet(h, HDR_FIRSTLEAF, 0);
            HdrSet(h, HDR_LASTLEAF, 0);
          }
        }
      }
      // Underflow: borrow, else merge and go up, else stay underfull.
      while (rc == BT_OK) {
        uint32_t n = BlkCount(b->img);
        if (n >= g.m || n == 0 || b->blkNo == HdrGet(h, HDR_ROOT)) break;
        rc = Redistribute_Delete(pOfi, &path, b);
        if (rc != BT_NO_SIBLING) break;
        bool collapsed = false;
        rc = Concatenate(pOfi, &path, b, &collapsed);
        if (rc == BT_NO_MERGE) {
          rc = BT_OK;
          break;
        }
        if (rc != BT_OK || collapsed) break;
        (void)FreeBlock(pOfi, b);
        b = nullptr;
        rc = Delete_Link(pOfi, &path);
        if (rc == BT_OK) rc = GetBlock(pOfi, path.pTop->blk, &b);
      }
    }
  }
  BlockBuf *bufs[] = {extra, b};
  uint16_t rcClean = KeyedCleanUp(pOfi, bufs, {}, &path);
  return rc != BT_OK ? QelSevMax(rc, rcClean) : rcClean;
}

}  // namespace

// All or nothing: a failure puts back every block the deletion changed.
uint16_t TreeDelete(OFI *pOfi, const uint8_t *key, uint32_t recNbr, int setPos) {
  IndexHdr *h = OfiHdr(pOfi);
  if (h == nullptr) return BT_INTERNAL;
  if (uint16_t sev = BtRefuseDamaged(pOfi); sev != SEV_OK) return sev;
  BtOpBegin(pOfi);
  if (key == nullptr) BtOpChanging(pOfi, nullptr);
  bool found = false;
  uint16_t rc = key == nullptr ? Inactive_Rec_Delete(pOfi, recNbr) : deletePair(pOfi, key, recNbr, &found);
  BtOpEnd(pOfi, rc != BT_OK);
  if (rc != BT_OK && found && setPos) IndexSetPosition(pOfi, HdrGet(h, HDR_LASTLEAF), 0);
  return rc;
}
