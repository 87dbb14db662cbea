/*
 * qelbtins - adding a (key, record number) pair to an index.
 *
 * A new key goes into the leaf where the search for it ended.  The tree is a
 * B*-tree: a full block first passes a key to a sibling with room (under the
 * same parent, nearest first, alternating right and left), and only when
 * every sibling is full does it split, two full blocks becoming three about
 * two-thirds full (a root, which has no siblings, splits in two under a new
 * root).  A key already present gets the record number appended to its
 * chain of record blocks when the index allows duplicates.
 *
 * Whenever a child pointer moves from one block to another, the child leaves
 * the sibling chain of its old parent and joins that of its new one; whenever
 * a key with record blocks moves, its first record block is told the key
 * block that now holds it.
 */
#include <algorithm>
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

void copyKey(KeyRecord *dst, const KeyRecord *src, uint32_t L) {
  dst->left = src->left;
  std::memcpy(dst->pKey, src->pKey, L);
  dst->recNbr = src->recNbr;
  dst->dupChain = src->dupChain;
  dst->right = src->right;
}

// Child c leaves its old sibling chain and is linked in front of `first`
// (toFront) or after `last`.
uint16_t moveChild(OFI *pOfi, uint32_t c, uint32_t neighbour, bool toFront) {
  if (c == 0) return BT_OK;
  BlockBuf *cb = nullptr;
  uint16_t rc = GetBlock(pOfi, c, &cb);
  if (rc != BT_OK) return rc;
  uint32_t oldPrev = BlkPrev(cb->img), oldNext = BlkNext(cb->img);
  (void)FreeBlock(pOfi, cb);
  if (toFront) {
    rc = BtUnlinkSiblings(pOfi, oldPrev, c);
    if (rc == BT_OK) rc = BtLinkSiblings(pOfi, c, neighbour);
  } else {
    rc = BtUnlinkSiblings(pOfi, c, oldNext);
    if (rc == BT_OK) rc = BtLinkSiblings(pOfi, neighbour, c);
  }
  return rc;
}

// Inserts a key record into a block and fixes its record blocks' back link.
uint16_t insertKey(OFI *pOfi, const KeyRecord *pKr, bool setLeft, bool setRight, uint8_t *blk,
                   uint32_t *pPos) {
  uint16_t rc = Key_Insert(pOfi, pKr, setLeft, setRight, blk, pPos);
  if (rc == BT_BLOCK_FULL) return BT_INTERNAL;
  if (rc == BT_OK && pKr->dupChain != 0) rc = BtFixBackLinks(pOfi, blk, *pPos, *pPos);
  return rc;
}

// Replaces the key of parent entry i, keeping the parent's child pointers.
uint16_t replaceSeparator(OFI *pOfi, uint8_t *parent, uint32_t i, const KeyRecord *pKr) {
  uint32_t L = HdrKeyLen(OfiHdr(pOfi));
  KeyRecord r = *pKr;
  r.left = KeyPtr(parent, L, i - 1);
  r.right = KeyPtr(parent, L, i);
  uint16_t rc = ReplaceKey(pOfi, parent, i, &r);
  if (rc == BT_OK && r.dupChain != 0) rc = BtFixBackLinks(pOfi, parent, i, i);
  return rc;
}

}  // namespace

// ---- carrying a key across separators --------------------------------------------------------

uint16_t BtCarry(OFI *pOfi, BlockBuf *pParent, uint32_t start, uint32_t target, bool toRight,
                 KeyRecord *pC, uint32_t *pSepPos) {
  Geometry g = geometry(pOfi);
  uint8_t *par = pParent->img;
  StackKey c, next, sep;
  copyKey(&c.kr, pC, g.L);
  // The start block's place among the parent's children; each step moves
  // one child on (the parent's pointers do not change while keys pass).
  int j = BtChildIndex(par, g.L, start);
  BlockBuf *cb = nullptr;
  uint16_t rc = GetBlock(pOfi, start, &cb);
  if (rc != BT_OK) return rc;
  uint32_t nb = toRight ? BlkNext(cb->img) : BlkPrev(cb->img);
  (void)FreeBlock(pOfi, cb);
  bool first = true;
  for (;;) {
    uint32_t sepIdx = toRight ? static_cast<uint32_t>(j + 1) : static_cast<uint32_t>(j);
    if (nb == 0 || j < 0 || sepIdx < 1 || sepIdx > BlkCount(par) ||
        KeyPtr(par, g.L, toRight ? sepIdx : sepIdx - 1) != nb)
      return BT_INTERNAL;
    if (first) *pSepPos = sepIdx;
    first = false;
    // The carried key takes the separator's place; the separator goes down.
    GetKeyRecord(pOfi, par, sepIdx, &sep.kr);
    rc = replaceSeparator(pOfi, par, sepIdx, &c.kr);
    BlockBuf *nbuf = nullptr;
    if (rc == BT_OK) rc = GetBlock(pOfi, nb, &nbuf);
    if (rc != BT_OK) return rc;
    uint8_t *n = nbuf->img;
    bool last = nb == target;
    if (!last) {
      // An intermediate block passes its boundary key on.
      uint32_t cnt = BlkCount(n);
      if (cnt == 0) rc = BT_INTERNAL;
      if (rc == BT_OK) GetKeyRecord(pOfi, n, toRight ? cnt : 1, &next.kr);
      if (rc == BT_OK) rc = Key_Delete(pOfi, toRight ? cnt : 1, !toRight, toRight, n);
    }
    uint32_t pos = 0;
    if (rc == BT_OK && toRight) {
      uint32_t oldFirst = KeyPtr(n, g.L, 0);
      sep.kr.left = c.kr.right;
      sep.kr.right = oldFirst;
      rc = insertKey(pOfi, &sep.kr, true, true, n, &pos);
      if (rc == BT_OK) rc = moveChild(pOfi, c.kr.right, oldFirst, true);
    } else if (rc == BT_OK) {
      uint32_t oldLast = KeyPtr(n, g.L, BlkCount(n));
      sep.kr.right = c.kr.left;
      rc = insertKey(pOfi, &sep.kr, false, true, n, &pos);
      if (rc == BT_OK) rc = moveChild(pOfi, c.kr.left, oldLast, false);
    }
    uint32_t beyond = toRight ? BlkNext(n) : BlkPrev(n);
    (void)FreeBlock(pOfi, nbuf);
    if (rc != BT_OK || last) return rc;
    copyKey(&c.kr, &next.kr, g.L);
    nb = beyond;
    j += toRight ? 1 : -1;
  }
}

// ---- record blocks -----------------------------------------------------------------------------

namespace {

// The last record block of the chain of key `key` that starts at block y:
// the block the header remembers for that chain when it still is one (a
// record block of the key that ends a chain: the key has one chain only),
// else found by walking the chain.
uint16_t lastRecBlock(OFI *pOfi, uint32_t y, const uint8_t *key, uint32_t *pBlk, BlockBuf **ppBuf) {
  IndexHdr *h = OfiHdr(pOfi);
  uint32_t L = HdrKeyLen(h);
  BlockBuf *r = nullptr;
  if (h->chainFirst == y && h->chainLast != 0 && GetBlock(pOfi, h->chainLast, &r) == BT_OK) {
    if (BlkType(r->img) == BT_RECBLK && BlkNext(r->img) == 0 && BlkCount(r->img) != 0 &&
        std::memcmp(r->img + kBlockHdrSize, key, L) == 0) {
      *pBlk = h->chainLast;
      *ppBuf = r;
      return BT_OK;
    }
    (void)FreeBlock(pOfi, r);
  }
  uint32_t rb = y;
  for (uint32_t nth = 1;; ++nth) {
    uint16_t rc = BtChainBlock(pOfi, rb, BT_RECBLK, nth, &r);
    if (rc != BT_OK) return rc;
    uint32_t next = BlkNext(r->img);
    if (next == 0) break;
    (void)FreeBlock(pOfi, r);
    rb = next;
  }
  *pBlk = rb;
  *ppBuf = r;
  return BT_OK;
}

uint16_t Rec_Insert(OFI *pOfi, uint32_t recNbr, BlockBuf *pKeyBlk, Path *pPath) {
  IndexHdr *h = OfiHdr(pOfi);
  uint32_t L = HdrKeyLen(h), cap = HdrMaxRecs(h);
  uint32_t i = pPath->pTop->pos;
  uint8_t *kb = pKeyBlk->img;
  auto startBlock = [&](BlockBuf *r, uint32_t prev) {
    std::memcpy(r->img + kBlockHdrSize, KeyAt(kb, L, i), L);
    Put32(r->img, RecOff(L, 1), recNbr);
    Put32(r->img, BLK_COUNT, 1);
    Put32(r->img, BLK_FREE, RecFreeBytes(L, 1));
    SetBlkPrev(r->img, prev);
  };
  uint32_t y = KeyDupChain(kb, L, i);
  BlockBuf *r = nullptr;
  uint32_t rb = 0;
  uint16_t rc = BT_OK;
  if (y == 0) {
    rc = GetEmptyBlock(pOfi, BT_RECBLK, &rb, &r);
    if (rc != BT_OK) return rc;
    startBlock(r, BlkNumber(kb));
    SetKeyDupChain(kb, L, i, rb);
    rc = Add_Link(pOfi, pPath, rb, 1);
    (void)FreeBlock(pOfi, r);
    return rc;
  }
  rc = lastRecBlock(pOfi, y, KeyAt(kb, L, i), &rb, &r);
  if (rc != BT_OK) return rc;
  h->chainFirst = y;
  h->chainLast = rb;
  uint32_t n = BlkCount(r->img);
  if (n < cap) {
    Put32(r->img, RecOff(L, n + 1), recNbr);
    Put32(r->img, BLK_COUNT, n + 1);
    Put32(r->img, BLK_FREE, RecFreeBytes(L, n + 1));
    MarkChanged(r->img);
    rc = Add_Link(pOfi, pPath, rb, n + 1);
  } else {
    BlockBuf *nr = nullptr;
    uint32_t nrb = 0;
    rc = GetEmptyBlock(pOfi, BT_RECBLK, &nrb, &nr);
    if (rc == BT_OK) {
      startBlock(nr, rb);
      SetBlkNext(r->img, nrb);
      h->chainLast = nrb;
      rc = Add_Link(pOfi, pPath, nrb, 1);
    }
    (void)FreeBlock(pOfi, nr);
  }
  (void)FreeBlock(pOfi, r);
  return rc;
}

// ---- redistribution and splits ------------------------------------------------------------------

// After one key went from the full block F to the sibling T with room, more
// of F's boundary keys follow it (across every separator between, the blocks
// between keeping their counts) until F and T hold about as many keys: the
// next insertions into F find room without moving a key, and a flush after
// each writes one block, not three or more.
// The open's position, when it was just left on K's entry in F (posHere),
// stays on it: only keys beyond K move (or, leftward, K's entry number
// drops by the keys that left before it).
uint16_t evenOut(OFI *pOfi, BlockBuf *pParent, BlockBuf *pF, uint32_t target, bool right,
                 uint32_t posHere) {
  uint8_t *f = pF->img;
  int hint = BtCountHint(OfiHdr(pOfi), target);
  if (hint < 0 || BlkNumber(f) == target) return BT_OK;
  uint32_t nF = BlkCount(f), nT = static_cast<uint32_t>(hint);
  uint32_t extra = nF > nT ? (nF - nT) / 2 : 0;
  if (posHere != 0) extra = std::min(extra, right ? nF - posHere : posHere - 1);
  StackKey c;
  uint16_t rc = BT_OK;
  for (uint32_t i = 0; i < extra && rc == BT_OK; ++i) {
    uint32_t n = BlkCount(f);
    GetKeyRecord(pOfi, f, right ? n : 1, &c.kr);
    rc = Key_Delete(pOfi, right ? n : 1, !right, right, f);
    uint32_t sepPos = 0;
    if (rc == BT_OK) rc = BtCarry(pOfi, pParent, pF->blkNo, target, right, &c.kr, &sepPos);
  }
  if (rc == BT_OK && posHere != 0 && !right) IndexSetPosition(pOfi, pF->blkNo, posHere - extra);
  return rc;
}

uint16_t Redistribute_Insert(OFI *pOfi, KeyRecord *pK, Path *pPath, BlockBuf *pF, bool setPos,
                             bool *pPosRecorded) {
  Geometry g = geometry(pOfi);
  Link *parentLink = pPath->pTop->pParent;
  if (parentLink == nullptr) return BT_NO_SIBLING;
  BlockBuf *pb = nullptr;
  uint16_t rc = GetBlock(pOfi, parentLink->blk, &pb);
  if (rc != BT_OK) return rc;
  uint32_t target = 0;
  bool right = false;
  rc = BtFindSibling(pOfi, pb->img, pF->blkNo, false, IndexGetSettings().reach, &target, &right);
  if (rc != BT_OK || target == 0) {
    (void)FreeBlock(pOfi, pb);
    return rc != BT_OK ? rc : BT_NO_SIBLING;
  }

  uint8_t *f = pF->img;
  uint32_t n = BlkCount(f);
  StackKey c;
  uint32_t posHere = 0;   // K's entry in F when this call recorded the position there
  bool carryK = right ? KeyCompare(pK->pKey, g.L, KeyAt(f, g.L, n)) == BT_CMP_GREATER
                      : KeyCompare(pK->pKey, g.L, KeyAt(f, g.L, 1)) == BT_CMP_LESS;
  if (carryK) {
    copyKey(&c.kr, pK, g.L);
    if (right) SetKeyPtr(f, g.L, n, pK->left);
    else SetKeyPtr(f, g.L, 0, pK->right);
  } else {
    GetKeyRecord(pOfi, f, right ? n : 1, &c.kr);
    rc = Key_Delete(pOfi, right ? n : 1, !right, right, f);
    uint32_t pos = 0;
    if (rc == BT_OK) rc = insertKey(pOfi, pK, true, true, f, &pos);
    if (rc == BT_OK && setPos && !*pPosRecorded) {
      IndexSetPosition(pOfi, pF->blkNo, pos);
      *pPosRecorded = true;
      posHere = pos;
    }
  }
  uint32_t sepPos = 0;
  if (rc == BT_OK) rc = BtCarry(pOfi, pb, pF->blkNo, target, right, &c.kr, &sepPos);
  if (rc == BT_OK && carryK && setPos && !*pPosRecorded) {
    IndexSetPosition(pOfi, pb->blkNo, sepPos);
    *pPosRecorded = true;
  }
  if (rc == BT_OK && !carryK && IndexGetSettings().reach != 0)
    rc = evenOut(pOfi, pb, pF, target, right, posHere);
  (void)FreeBlock(pOfi, pb);
  return rc;
}

// N is not in the parent yet: the separator it takes lies beside F (the
// split block), whose pointer the parent still holds.
uint16_t Split_Redistribute(OFI *pOfi, Link *pParentLink, BlockBuf *pN, uint32_t fBlk, int side) {
  Geometry g = geometry(pOfi);
  BlockBuf *pb = nullptr, *pd = nullptr;
  uint16_t rc = GetBlock(pOfi, pParentLink->blk, &pb);
  if (rc != BT_OK) return rc;
  uint8_t *par = pb->img, *n = pN->img;
  int j = BtChildIndex(par, g.L, fBlk);
  uint32_t d = side == 1 ? BlkNext(n) : BlkPrev(n);
  uint32_t sepIdx = side == 1 ? static_cast<uint32_t>(j + 1) : static_cast<uint32_t>(j);
  if (j < 0 || d == 0 || sepIdx < 1 || sepIdx > BlkCount(par)) rc = BT_INTERNAL;
  if (rc == BT_OK) rc = GetBlock(pOfi, d, &pd);
  if (rc != BT_OK) {
    (void)FreeBlock(pOfi, pb);
    return rc;
  }
  uint8_t *dimg = pd->img;
  uint32_t give = g.M - g.m - 1;
  if (BlkCount(dimg) < give + 1) rc = BT_INTERNAL;
  StackKey sep, up;
  uint32_t pos = 0;
  uint32_t nBefore = BlkCount(n);
  uint32_t oldBoundL = 0, oldBoundR = 0, newBoundL = 0, newBoundR = 0;
  if (rc == BT_OK) GetKeyRecord(pOfi, par, sepIdx, &sep.kr);
  if (rc == BT_OK && side == 1) {
    // Donor on the right: separator, then the donor's first keys, to the end of N.
    oldBoundL = KeyPtr(n, g.L, nBefore);
    oldBoundR = KeyPtr(dimg, g.L, 0);
    sep.kr.right = oldBoundR;
    rc = insertKey(pOfi, &sep.kr, false, true, n, &pos);
    if (rc == BT_OK) rc = KeyMove(pOfi, give, 1, dimg, n, false);
    if (rc == BT_OK) {
      GetKeyRecord(pOfi, dimg, 1, &up.kr);
      rc = Key_Delete(pOfi, 1, true, false, dimg);
    }
    newBoundL = KeyPtr(n, g.L, BlkCount(n));
    newBoundR = KeyPtr(dimg, g.L, 0);
  } else if (rc == BT_OK) {
    // Donor on the left: separator, then the donor's last keys, to the front of N.
    oldBoundL = KeyPtr(dimg, g.L, BlkCount(dimg));
    oldBoundR = KeyPtr(n, g.L, 0);
    sep.kr.left = oldBoundL;
    sep.kr.right = oldBoundR;
    rc = insertKey(pOfi, &sep.kr, true, true, n, &pos);
    for (uint32_t k = 0; k < give && rc == BT_OK; ++k)
      rc = MoveKeys(pOfi, 1, BlkCount(dimg), dimg, n, true);
    if (rc == BT_OK) {
      GetKeyRecord(pOfi, dimg, BlkCount(dimg), &up.kr);
      rc = Key_Delete(pOfi, BlkCount(dimg), false, true, dimg);
    }
    newBoundL = KeyPtr(dimg, g.L, BlkCount(dimg));
    newBoundR = KeyPtr(n, g.L, 0);
  }
  if (rc == BT_OK) rc = replaceSeparator(pOfi, par, sepIdx, &up.kr);
  if (rc == BT_OK) rc = BtFixBackLinks(pOfi, n, 1, BlkCount(n));
  if (rc == BT_OK) rc = BtLinkSiblings(pOfi, oldBoundL, oldBoundR);
  if (rc == BT_OK) rc = BtUnlinkSiblings(pOfi, newBoundL, newBoundR);
  (void)FreeBlock(pOfi, pd);
  (void)FreeBlock(pOfi, pb);
  return rc;
}

uint16_t Split2_3(OFI *pOfi, KeyRecord *pK, BlockBuf *pF, Path *pPath, bool setPos,
                  bool *pPosRecorded) {
  Geometry g = geometry(pOfi);
  IndexHdr *h = OfiHdr(pOfi);
  uint32_t E = EntrySize(g.L);
  uint8_t *f = pF->img;
  uint32_t fb = pF->blkNo;
  bool isRoot = pPath->pTop->pParent == nullptr;
  bool leaf = KeyPtr(f, g.L, 0) == 0;
  if (BlkCount(f) != g.M) return BT_INTERNAL;

  BlockBuf *pN = nullptr;
  uint32_t nb = 0;
  uint16_t rc = GetEmptyBlock(pOfi, BT_KEYBLK, &nb, &pN);
  if (rc != BT_OK) return rc;
  uint8_t *n = pN->img;
  bool right = BlkNext(f) != 0;
  if (right) {
    rc = BtLinkSiblings(pOfi, nb, BlkNext(f));
    if (rc == BT_OK) rc = BtLinkSiblings(pOfi, fb, nb);
  } else {
    rc = BtLinkSiblings(pOfi, BlkPrev(f), nb);
    if (rc == BT_OK) rc = BtLinkSiblings(pOfi, nb, fb);
  }

  // The M + 1 keys in order, laid out like a key block's data area.
  uint8_t tmp[2 * kBlockSize];
  std::memcpy(tmp, f + kBlockHdrSize, 4 + g.M * E);
  uint32_t i = 1;
  while (i <= g.M && KeyCompare(tmp + 4 + (i - 1) * E, g.L, pK->pKey) != BT_CMP_GREATER) ++i;
  uint8_t *at = tmp + 4 + (i - 1) * E;
  std::memmove(at + E, at, (g.M - i + 1) * E);
  QelPut32(at - 4, pK->left);
  std::memcpy(at, pK->pKey, g.L);
  QelPut32(at + g.L, pK->recNbr);
  QelPut32(at + g.L + 4, pK->dupChain);
  QelPut32(at + g.L + 8, pK->right);

  uint32_t nLeft = right ? g.m : g.M - g.m;   // keys of the left block of the pair
  uint32_t nRight = g.M - nLeft;
  uint8_t *lb = right ? f : n, *rbk = right ? n : f;
  std::memset(f + kBlockHdrSize, 0, kDataArea);
  std::memcpy(lb + kBlockHdrSize, tmp, 4 + nLeft * E);
  std::memcpy(rbk + kBlockHdrSize, tmp + (nLeft + 1) * E, 4 + nRight * E);
  for (uint8_t *b : {f, n}) {
    uint32_t cnt = b == lb ? nLeft : nRight;
    Put32(b, BLK_COUNT, cnt);
    Put32(b, BLK_FREE, KeyFreeBytes(g.L, cnt));
    MarkChanged(b);
  }
  // S, the (nLeft + 1)-th key, goes up between the pair.
  const uint8_t *s = tmp + 4 + nLeft * E;
  uint32_t cutL = QelGet32(s - 4), cutR = QelGet32(s + g.L + 8);
  std::memcpy(pK->pKey, s, g.L);
  pK->recNbr = QelGet32(s + g.L);
  pK->dupChain = QelGet32(s + g.L + 4);
  pK->left = right ? fb : nb;
  pK->right = right ? nb : fb;
  if (rc == BT_OK) rc = BtUnlinkSiblings(pOfi, cutL, cutR);
  if (rc == BT_OK) rc = BtFixBackLinks(pOfi, n, 1, BlkCount(n));
  if (rc == BT_OK && i <= nLeft && lb == f) rc = BtFixBackLinks(pOfi, f, i, i);
  if (rc == BT_OK && i > nLeft + 1 && rbk == f) rc = BtFixBackLinks(pOfi, f, i - nLeft - 1, i - nLeft - 1);

  if (rc == BT_OK && !isRoot) rc = Split_Redistribute(pOfi, pPath->pTop->pParent, pN, fb, right ? 1 : 2);
  if (rc == BT_OK && leaf) {
    if (!right && HdrGet(h, HDR_FIRSTLEAF) == fb) HdrSet(h, HDR_FIRSTLEAF, nb);
    if (right && HdrGet(h, HDR_LASTLEAF) == fb) HdrSet(h, HDR_LASTLEAF, nb);
  }
  if (rc == BT_OK && setPos && !*pPosRecorded && i != nLeft + 1) {
    // K's final entry: N on the left gained the donor's keys in front.
    uint32_t shift = (!right && !isRoot) ? g.M - g.m : 0;
    if (i <= nLeft) IndexSetPosition(pOfi, right ? fb : nb, right ? i : i + shift);
    else IndexSetPosition(pOfi, right ? nb : fb, i - nLeft - 1);
    *pPosRecorded = true;
  }
  (void)FreeBlock(pOfi, pN);
  return rc;
}

}  // namespace

// ---- entry points ----------------------------------------------------------------------------------

namespace {

// TreeInsert of a key, inside an operation (BtOpBegin): the search reads,
// then every block reached keeps its before-image.
uint16_t insertPair(OFI *pOfi, const uint8_t *key, uint32_t recNbr, int setPos) {
  IndexHdr *h = OfiHdr(pOfi);
  Geometry g = geometry(pOfi);
  Path path;
  uint32_t rn = 0;
  uint16_t rc = SearchTree(pOfi, 0, key, g.L, &rn, &path);
  if (rc != BT_OK && rc != BT_NOT_FOUND) return QelSevMax(rc, FreePath(pOfi, &path));

  BlockBuf *b = nullptr;
  if (rc == BT_OK) {
    // The key is present: a further record of it, if duplicates are allowed.
    if (!HdrDups(h)) return QelSevMax(BT_DUPLICATE, FreePath(pOfi, &path));
    BtOpChanging(pOfi, nullptr);
    rc = GetBlock(pOfi, path.pTop->blk, &b);
    if (rc == BT_OK) rc = Rec_Insert(pOfi, recNbr, b, &path);
    if (rc == BT_OK && setPos) IndexSetPosition(pOfi, path.pTop->blk, path.pTop->pos);
    BlockBuf *bufs[] = {b};
    uint16_t rcClean = KeyedCleanUp(pOfi, bufs, {}, &path);
    return rc != BT_OK ? QelSevMax(rc, rcClean) : (rcClean != BT_OK ? rcClean : BT_DUPLICATE);
  }

  KeyRecord *pK = BtNewKeyRecord(pOfi);
  if (pK == nullptr) return QelSevMax(SEV_SEVERE, FreePath(pOfi, &path));
  std::memcpy(pK->pKey, key, g.L);
  pK->recNbr = recNbr;
  bool posRecorded = false;
  for (;;) {
    if (path.pTop == nullptr) {
      // Empty tree, or the root has just split: a new root.
      BtOpChanging(pOfi, nullptr);
      uint32_t nb = 0;
      rc = GetEmptyBlock(pOfi, BT_KEYBLK, &nb, &b);
      if (rc != BT_OK) break;
      HdrSetRoot(h, nb);
      if (HdrGet(h, HDR_FIRSTLEAF) == 0) HdrSet(h, HDR_FIRSTLEAF, nb);
      if (HdrGet(h, HDR_LASTLEAF) == 0) HdrSet(h, HDR_LASTLEAF, nb);
      uint32_t pos = 0;
      rc = insertKey(pOfi, pK, true, true, b->img, &pos);
      if (rc == BT_OK && setPos && !posRecorded) IndexSetPosition(pOfi, nb, pos);
      break;
    }
    rc = GetBlock(pOfi, path.pTop->blk, &b);
    if (rc != BT_OK) break;
    if (BlkCount(b->img) < g.M) {
      // A block with room takes the key: no step that could fail follows,
      // so a leaf's plain insertion keeps no image.
      uint32_t pos = 0;
      rc = insertKey(pOfi, pK, true, true, b->img, &pos);
      if (rc == BT_OK && setPos && !posRecorded) IndexSetPosition(pOfi, b->blkNo, pos);
      break;
    }
    // A full block: what follows changes several blocks, and reads, writes
    // and allocates between the changes.
    BtOpChanging(pOfi, b);
    rc = Redistribute_Insert(pOfi, pK, &path, b, setPos != 0, &posRecorded);
    if (rc != BT_NO_SIBLING) break;
    rc = Split2_3(pOfi, pK, b, &path, setPos != 0, &posRecorded);
    (void)FreeBlock(pOfi, b);
    b = nullptr;
    if (rc == BT_OK) rc = Delete_Link(pOfi, &path);
    if (rc != BT_OK) break;
  }
  BlockBuf *bufs[] = {b};
  KeyRecord *recs[] = {pK};
  uint16_t rcClean = KeyedCleanUp(pOfi, bufs, recs, &path);
  return rc != BT_OK ? QelSevMax(rc, rcClean) : rcClean;
}

}  // namespace

// All or nothing: a failure puts back every block the insertion changed.
uint16_t TreeInsert(OFI *pOfi, const uint8_t *key, uint32_t recNbr, int setPos) {
  if (OfiHdr(pOfi) == nullptr) return BT_INTERNAL;
  if (uint16_t sev = BtRefuseDamaged(pOfi); sev != SEV_OK) return sev;
  BtOpBegin(pOfi);
  if (key == nullptr) BtOpChanging(pOfi, nullptr);
  uint16_t rc = key == nullptr ? Inactive_Rec_Insert(pOfi, recNbr) : insertPair(pOfi, key, recNbr, setPos);
  BtOpEnd(pOfi, rc != BT_OK && rc != BT_DUPLICATE);
  return rc;
}

uint16_t BuildIndexFile(OFI *pOfi, const uint8_t *key, uint32_t recNbr) {
  return TreeInsert(pOfi, key, recNbr, 0);
}
