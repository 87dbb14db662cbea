/*
 * qelkcheck - the index file's damaged mark, the structural check the
 * library runs on an index file, the check of a file's indexes against its
 * records, the recovery of index caches a dead process may have left half
 * changed, and index repair (rebuilding every index of a record file from
 * its records).
 *
 * The damaged mark is the index engine's (kIndexDamagedEA, set at a flush
 * that fails part-way); here it is also set by name, for files whose opens
 * belonged to processes that are gone.
 *
 * Everything runs inside the API mutex (IndexRepair takes it itself).
 */
#include <cstring>

#include "entry/entry.h"
#include "files/files.h"
#include "files/recio.h"
#include "index/index.h"
#include "index/index_int.h"
#include "platform/os2.h"
#include "platform/os2ea.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"
#include "trace/trace.h"

namespace {

constexpr char kComponent[] = "QELKCHK";
constexpr uint8_t kTraceType = 0x20;
// The terminating zero is left out, since the attribute name is passed on with its length.
constexpr BYTE kMarkNameLen = sizeof kIndexDamagedEA - 1;
constexpr uint8_t kMarkValue = 1;
constexpr uint32_t kChangingIntents = LDM_ACC_INS | LDM_ACC_MOD | LDM_ACC_DEL;
// The array's size includes the terminating zero, which backUp relies on to end the name it
// builds.
constexpr char kBackupSuffix[] = ".bak";

void traceText(uint32_t entryNo, const char *label, const char *text) {
  if (!QelTraceOn(TRC_OPENFILE)) return;
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label,
                 static_cast<uint32_t>(std::strlen(text)), text);
}

// ---- the structural check ---------------------------------------------------------

bool allZero(const uint8_t *p, uint32_t n) {
  // A length of 0 gives true, so a block with no unused tail passes.
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// One check of one file.  Blocks are read one at a time (an index may be
// larger than memory the check should take); a bitmap from a work pool
// records the blocks reached.
struct Checker {
  HFILE hFile = 0;
  uint32_t nBlocks = 0;
  uint32_t L = 0, maxKeys = 0, maxRecs = 0;
  bool dups = false;
  // One bit for each block of the file: block 10 is bit 2 of byte 1. It is set on the first visit
  // and not reset during a check.
  uint8_t *pSeen = nullptr;
  // Block 0, the header, is not counted, so a file whose blocks are all reached ends at nBlocks -
  // 1.
  uint32_t nSeen = 0;
  uint32_t keyBlocks = 0, recBlocks = 0, inactBlocks = 0;
  // Entries of active records: one for each key plus those in the key's record blocks. The
  // inactive list is not counted, so IndexCheckRecords can compare this with the number of active
  // records.
  uint32_t nPairs = 0;
  // Stays -1 until the first leaf is met; that leaf sets the depth every later leaf must have.
  int leafDepth = -1;
  uint32_t firstLeaf = 0, lastLeaf = 0;
  uint32_t bad = 0;        // block where the check failed
  APIRET rc = NO_ERROR;    // first failure

  // Returns false in every case, so that callers can return its result directly. Only the first
  // failure is kept, as the callers further up may fail as a consequence of it.
  bool fail(uint32_t blk) {
    if (rc == NO_ERROR) {
      rc = ERROR_INVALID_DATA;
      bad = blk;
    }
    return false;
  }

  bool read(uint32_t blk, uint8_t *img) {
    ULONG cb = 0;
    // The block number is widened before the multiplication; in 32 bits the offset would wrap in a
    // large file.
    APIRET r = PlatReadAt(hFile, LONGLONG{blk} * kBlockSize, img, kBlockSize, &cb);
    if (r != NO_ERROR || cb != kBlockSize) {
      if (rc == NO_ERROR) {
        // A short read without an error code counts as invalid data.
        rc = r != NO_ERROR ? r : APIRET{ERROR_INVALID_DATA};
        bad = blk;
      }
      return false;
    }
    return true;
  }

  // Reads a block reached from a link: inside the file, reached once, its
  // own number.
  bool visit(uint32_t blk, uint8_t *img) {
    // Block 0 is the header, so no link may lead to it. The range test must also come before the
    // bitmap is touched, which has bits for the file's own blocks only.
    if (blk == 0 || blk >= nBlocks) return fail(blk);
    uint8_t bit = static_cast<uint8_t>(1u << (blk % 8));
    // A second arrival means a loop or a block with two owners. Refusing it is also what ends the
    // list walks in run and recordChain when links form a circle.
    if ((pSeen[blk / 8] & bit) != 0) return fail(blk);
    pSeen[blk / 8] |= bit;
    ++nSeen;
    if (!read(blk, img)) return false;
    return BlkNumber(img) == blk || fail(blk);
  }

  // Checks the further records of one duplicate key. The key's first record stands in the key
  // entry itself, so a chain is allowed only where the index takes duplicates. The first block's
  // back link must name the key block, not 0.
  bool recordChain(uint32_t first, uint32_t keyBlk, const uint8_t *key) {
    if (!dups) return fail(keyBlk);
    uint8_t img[kBlockSize];
    uint32_t prev = keyBlk;
    for (uint32_t blk = first; blk != 0;) {
      if (!visit(blk, img)) return false;
      uint32_t n = BlkCount(img);
      ++recBlocks;
      // The count is tested before the offsets are computed from it, so the order of these
      // conditions matters. Each record block repeats the key it belongs to, and the unused space
      // behind the last record number must be zero.
      if (BlkType(img) != BT_RECBLK || n < 1 || n > maxRecs || BlkFree(img) != RecFreeBytes(L, n) ||
          BlkPrev(img) != prev || std::memcmp(img + kBlockHdrSize, key, L) != 0 ||
          !allZero(img + RecOff(L, n + 1), kBlockSize - RecOff(L, n + 1)))
        return fail(blk);
      nPairs += n;
      uint32_t next = BlkNext(img);
      // Chains are kept packed: a block that has a successor must be full, and only the last one
      // may have room.
      if (next != 0 && n != maxRecs) return fail(blk);
      prev = blk;
      blk = next;
    }
    return true;
  }

  // The subtree at blk: keys strictly between lo and hi (null: no bound);
  // wantPrev / wantNext are the sibling links its parent expects.
  bool keyBlock(uint32_t blk, int depth, const uint8_t *lo, const uint8_t *hi, uint32_t wantPrev,
                uint32_t wantNext) {
    // Limits the recursion, in which each level keeps a whole block image on the stack.
    if (depth > static_cast<int>(kMaxLevels)) return fail(blk);
    uint8_t img[kBlockSize];
    if (!visit(blk, img)) return false;
    ++keyBlocks;
    uint32_t n = BlkCount(img);
    // As in recordChain, the count must be proved in range before PtrOff uses it. Pointers run
    // from 0 to n, so the zero tail begins 4 bytes after the start of pointer n.
    if (BlkType(img) != BT_KEYBLK || n < 1 || n > maxKeys || BlkFree(img) != KeyFreeBytes(L, n) ||
        !allZero(img + PtrOff(L, n) + 4, kBlockSize - PtrOff(L, n) - 4) ||
        BlkPrev(img) != wantPrev || BlkNext(img) != wantNext)
      return fail(blk);
    // A leaf has no children at all: pointer 0 decides what the block is, and all the others must
    // agree with it.
    bool leaf = KeyPtr(img, L, 0) == 0;
    for (uint32_t i = 0; i <= n; ++i)
      if ((KeyPtr(img, L, i) == 0) != leaf) return fail(blk);
    // Keys are numbered from 1 and pointers from 0, so pointer i leads to the keys between key i
    // and key i + 1. Equal neighbours are refused as well, because duplicates of a key belong in
    // its record chain.
    for (uint32_t i = 1; i <= n; ++i) {
      const uint8_t *k = KeyAt(img, L, i);
      if (i > 1 && KeyOrder(KeyAt(img, L, i - 1), L, k) >= 0) return fail(blk);
      if ((lo != nullptr && KeyOrder(lo, L, k) >= 0) || (hi != nullptr && KeyOrder(k, L, hi) >= 0))
        return fail(blk);
    }
    // The recursion reaches leaves from left to right. The first one met is therefore the leftmost
    // and the last one the rightmost, which run compares with the header.
    if (leaf) {
      if (leafDepth < 0) {
        leafDepth = depth;
        firstLeaf = blk;
      }
      if (leafDepth != depth) return fail(blk);
      lastLeaf = blk;
    }
    for (uint32_t i = 0; i <= n; ++i) {
      if (!leaf) {
        // Siblings are linked only under one parent; the outermost children carry 0. With two
        // keys, child 1 must name child 0 before it and child 2 after it.
        uint32_t prevChild = i == 0 ? 0 : KeyPtr(img, L, i - 1);
        uint32_t nextChild = i == n ? 0 : KeyPtr(img, L, i + 1);
        // The child inherits the outer bounds at the edges. With two keys, child 0 gets lo and key
        // 1, child 1 gets keys 1 and 2, child 2 gets key 2 and hi.
        if (!keyBlock(KeyPtr(img, L, i), depth + 1, i > 0 ? KeyAt(img, L, i) : lo,
                      i < n ? KeyAt(img, L, i + 1) : hi, prevChild, nextChild))
          return false;
      }
      if (i < n) {
        ++nPairs;
        uint32_t chain = KeyDupChain(img, L, i + 1);
        if (chain != 0 && !recordChain(chain, blk, KeyAt(img, L, i + 1))) return false;
      }
    }
    return true;
  }

  // Checks the header first, as all offsets depend on its key length, then the tree, the inactive
  // list and the free list. Since each block may be reached only once, the totals at the end show
  // whether the lists and the tree together cover the file.
  void run(uint32_t *phPool) {
    LONGLONG end = 0;
    rc = DosSetFilePtrL(hFile, 0, FILE_END, &end);
    if (rc != NO_ERROR) return;
    // The file must hold at least the header, consist of whole blocks, and have a block count that
    // fits 32 bits.
    if (end < LONGLONG{kBlockSize} || end % kBlockSize != 0 || end / kBlockSize > 0xFFFFFFFFLL) {
      (void)fail(0);
      return;
    }
    nBlocks = static_cast<uint32_t>(end / kBlockSize);
    // The added byte covers the remainder of the division: 9 blocks need 2 bytes. The caller owns
    // the pool and frees it.
    pSeen = static_cast<uint8_t *>(GetMemory(phPool, nBlocks / 8 + 1, QELRUN_MEM_WORK));
    if (pSeen == nullptr) {
      rc = ERROR_NOT_ENOUGH_MEMORY;
      return;
    }
    std::memset(pSeen, 0, nBlocks / 8 + 1);
    uint8_t hdr[kBlockSize];
    if (!read(0, hdr)) return;
    L = QelGet16(hdr + HDR_KEYLEN);
    maxKeys = Get32(hdr, HDR_MAXKEYS);
    maxRecs = Get32(hdr, HDR_MAXRECS);
    dups = hdr[HDR_DUPS] == 1;
    // The capacities must be those the key length yields. A length of 8 gives 4060 / 20 = 203 keys
    // at most and (2 * 203 + 1) / 3 = 135 at least. The length is tested first, so the later terms
    // work with a sensible value.
    if (L < 1 || L > kMaxKeyLen || maxKeys != 4060u / (L + 12u) || maxRecs != (kDataArea - L) / 4u ||
        QelGet16(hdr + HDR_MINKEYS) != (2 * maxKeys + 1) / 3 || hdr[HDR_DUPS] > 1) {
      (void)fail(0);
      return;
    }
    uint32_t root = Get32(hdr, HDR_ROOT);
    uint32_t first = Get32(hdr, HDR_FIRSTLEAF), last = Get32(hdr, HDR_LASTLEAF);
    // An empty index has none of the three links, any other has all of them.
    if ((root == 0) != (first == 0) || (root == 0) != (last == 0)) {
      (void)fail(0);
      return;
    }
    if (root != 0) {
      if (!keyBlock(root, 1, nullptr, nullptr, 0, 0)) return;
      if (firstLeaf != first || lastLeaf != last) {
        (void)fail(first);
        return;
      }
    }
    uint8_t img[kBlockSize];
    uint32_t prev = 0;
    // The step reads the link from the image that visit has just filled. Unlike a record chain,
    // this list starts with a back link of 0, has zeros in the key's place, and may have partly
    // filled blocks anywhere.
    for (uint32_t blk = Get32(hdr, HDR_INACTIVE); blk != 0; blk = BlkNext(img)) {
      if (!visit(blk, img)) return;
      uint32_t n = BlkCount(img);
      ++inactBlocks;
      if (BlkType(img) != BT_INACTBLK || n < 1 || n > maxRecs || BlkFree(img) != InactFreeBytes(n) ||
          BlkPrev(img) != prev || !allZero(img + kBlockHdrSize, L) ||
          !allZero(img + RecOff(L, n + 1), kBlockSize - RecOff(L, n + 1))) {
        (void)fail(blk);
        return;
      }
      prev = blk;
    }
    // The free list is linked forward only, so the back link must be 0. Its blocks are not part of
    // the header's in-use count.
    for (uint32_t blk = Get32(hdr, HDR_EMPTY); blk != 0; blk = BlkNext(img)) {
      if (!visit(blk, img)) return;
      if (BlkType(img) != BT_FREEBLK || BlkCount(img) != 0 || BlkFree(img) != kDataArea ||
          BlkPrev(img) != 0) {
        (void)fail(blk);
        return;
      }
    }
    // Blocks reached from nowhere show in the first comparison, a wrong header count in the
    // second. If every block was reached, the header, block 0, is reported.
    if (nSeen != nBlocks - 1 || Get32(hdr, HDR_INUSE) != keyBlocks + recBlocks + inactBlocks) {
      // The first block reached from nowhere, or the header.
      uint32_t blk = 1;
      while (blk < nBlocks && (pSeen[blk / 8] & (1u << (blk % 8))) != 0) ++blk;
      (void)fail(blk < nBlocks ? blk : 0);
    }
  }
};

// ---- the mark -------------------------------------------------------------------------

IndexHdr *loadedHdr(const char *pszIndexFile) {
  // Names are compared byte for byte, so the caller must spell the file as its AFE does.
  for (IndexHdr *h = BtFirstHdr(); h != nullptr; h = h->pNext)
    if (h->pAFE != nullptr && std::strcmp(h->pAFE->pFileName, pszIndexFile) == 0) return h;
  return nullptr;
}

// Reads a record slot into the base OFI's record buffer.
[[nodiscard]] uint16_t readSlot(OFI *pBase, uint32_t recNbr) {
  // FileIO_ReadParms_Set may change both the buffer address and the length. A length of 0 counts
  // as success without any read.
  uint8_t *pCur = pBase->ioArea;
  uint32_t cb = 0;
  (void)FileIO_ReadParms_Set(pBase, recNbr - 1, &pCur, &cb);
  return cb == 0 ? uint16_t{SEV_OK} : FileIO(pBase, cb, 0, 0, recNbr);
}

bool isPrimary(const OFI *pX) { return (pX->pAFE->flags & AFE_HAS_BASEFILE) != 0; }

// Copies the index file's bytes to "<name>.bak" beside it.
[[nodiscard]] APIRET backUp(OFI *pX, uint32_t *phPool) {
  const char *pszName = pX->pAFE->pFileName;
  size_t cbName = std::strlen(pszName);
  auto *pszBak = static_cast<char *>(GetMemory(phPool, static_cast<uint32_t>(cbName + sizeof kBackupSuffix),
                                               QELRUN_MEM_WORK));
  // The copy moves sixteen blocks at a time. The buffer and the name stay in the caller's pool,
  // which IndexRepair frees after the last index.
  auto *pBuf = static_cast<uint8_t *>(GetMemory(phPool, kBlockSize * 16, QELRUN_MEM_WORK));
  if (pszBak == nullptr || pBuf == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(pszBak, pszName, cbName);
  std::memcpy(pszBak + cbName, kBackupSuffix, sizeof kBackupSuffix);
  HFILE hBak = 0;
  ULONG action = 0;
  // A backup left by an earlier repair is overwritten.
  APIRET rc = DosOpen(pszBak, &hBak, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                      OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYREADWRITE, nullptr);
  if (rc != NO_ERROR) return rc;
  for (LONGLONG off = 0; rc == NO_ERROR;) {
    ULONG cb = 0, cbOut = 0;
    rc = PlatReadAt(pX->hFile, off, pBuf, kBlockSize * 16, &cb);
    // A read of 0 bytes is the end of the file. A shorter last piece needs no special case, as the
    // offset moves by the bytes read.
    if (rc != NO_ERROR || cb == 0) break;
    rc = PlatWriteAt(hBak, off, pBuf, cb, &cbOut);
    // A write that is cut short without an error code is reported as a full disk.
    if (rc == NO_ERROR && cbOut != cb) rc = ERROR_DISK_FULL;
    off += cb;
  }
  // The backup is closed after a failed copy too. An error of the close counts only if the copy
  // itself went well.
  APIRET rcClose = DosClose(hBak);
  return rc != NO_ERROR ? rc : rcClose;
}

// Empties one index of the open and enters the key of every active record
// of the base file (a primary index also takes the inactive records onto its
// inactive list).  Severity, replies built.
[[nodiscard]] uint16_t rebuild(OFI *pBase, OFI *pX) {
  IndexHdr *h = OfiHdr(pX);
  AFE *pAFE = pX->pAFE;
  if (h == nullptr || pAFE->pKeyDef == nullptr) return BtDamaged(pX, 0);
  uint32_t L = KeyDefKeyLength(pAFE->pKeyDef);
  // Tested before the length is narrowed to 16 bits and before keys are built in the fixed buffer
  // below.
  if (L < 1 || L > kMaxKeyLen) return BtDamaged(pX, 0);
  // A header that may itself be damaged is made anew from the key definition.
  BtCacheDrop(h);
  BuildIndexHdr(h->disk, static_cast<uint16_t>(L), (pAFE->flags & AFE_DUPKEYS) != 0 ? 1 : 0);
  h->disk[HDR_STATE] = STATE_CHANGED;
  // Only the flag in memory goes here. IndexRepair has the mark on the file cleared after the new
  // blocks are flushed.
  h->damaged = false;
  std::memset(h->onDisk, 0, sizeof h->onDisk);
  uint16_t sev = ClearIndexFile(pX, 0);
  if (sev >= SEV_ERROR) return sev;
  uint8_t key[DDM_HDR + kMaxKeyLen + 8];
  // Record numbers start at 1 and eofNbr is one past the last: with eofNbr 4, records 1 to 3 are
  // read.
  for (uint32_t n = 1; n < pBase->pAFE->eofNbr && sev < SEV_ERROR; ++n) {
    sev = QelSevMax(sev, readSlot(pBase, n));
    if (sev >= SEV_ERROR) break;
    const uint8_t *pRec = pBase->pRecordBuf;
    uint16_t st = BT_OK;
    if (QelObjCp(pRec) == CP_RECORD) {
      sev = QelSevMax(sev, BuildKEY(pX, pRec, key, sizeof key, 1));
      if (sev >= SEV_ERROR) break;
      st = BuildIndexFile(pX, QelObjData(key), n);
      // Two records share a key in an index that must be unique, so it cannot be built from these
      // records. The reply names the second record, and IndexRepair marks the half-filled index
      // damaged.
      if (st == BT_DUPLICATE && !HdrDups(h)) {
        uint16_t res = SEV_ERROR;
        (void)BldErrMsg(CP_RPY_1208, SEV_ERROR, pX, 0, 0, n, pAFE->pFileName, &res);
        return QelSevMax(res, SEV_ERROR);
      }
      // Where duplicates are allowed, this status only says that the key was already there.
      if (st == BT_DUPLICATE) st = BT_OK;
    } else if (isPrimary(pX)) {
      // A null key puts the record number on the inactive list; other indexes skip inactive
      // records.
      st = BuildIndexFile(pX, nullptr, n);
    }
    // A severity came with its reply; a status of the tree does not.
    if (st != BT_OK)
      sev = QelSevMax(sev, st == SEV_ERROR || st == SEV_SEVERE ? st : BtDamaged(pX, 0));
  }
  return sev;
}

}  // namespace

// ---- the damaged mark ---------------------------------------------------------------

APIRET IndexMarkDamagedByName(const char *pszIndexFile, bool damaged) {
  // A loaded header is changed first, so the library sees the new state at once even if setting
  // the attribute fails.
  if (IndexHdr *h = loadedHdr(pszIndexFile); h != nullptr) h->damaged = damaged;
  uint8_t list[64];
  Ea2Builder b;
  // A value length of 0 removes the attribute, which is how the mark is cleared.
  if (Ea2BuildStart(&b, list, sizeof list) == 0 ||
      Fea2Append(&b, 0, kIndexDamagedEA, kMarkNameLen, &kMarkValue, damaged ? 1 : 0) == 0)
    return ERROR_BUFFER_OVERFLOW;
  EAOP2 eaop{nullptr, reinterpret_cast<PFEA2LIST>(list), 0};
  traceText(1, damaged ? "IndexMarkDamaged:marked" : "IndexMarkDamaged:cleared", pszIndexFile);
  // On a set call this information level writes extended attributes, despite the query in its
  // name.
  return DosSetPathInfo(pszIndexFile, FIL_QUERYEASIZE, &eaop, sizeof eaop, 0);
}

// Answers false also when the attribute cannot be read, so false does not prove the index sound.
bool IndexIsDamagedByName(const char *pszIndexFile) {
  uint8_t gea[32], fea[64];
  Ea2Builder b;
  if (Ea2BuildStart(&b, gea, sizeof gea) == 0 || Gea2Append(&b, kIndexDamagedEA, kMarkNameLen) == 0)
    return false;
  // The system takes the size of the result buffer from the list's own length field, which must be
  // set before the call.
  Ea2ListSetCb(fea, sizeof fea);
  EAOP2 eaop{reinterpret_cast<PGEA2LIST>(gea), reinterpret_cast<PFEA2LIST>(fea), 0};
  if (DosQueryPathInfo(pszIndexFile, FIL_QUERYEASFROMLIST, &eaop, sizeof eaop) != NO_ERROR) return false;
  ULONG off = Ea2First(fea);
  // The entry is validated before its value is read. A missing attribute comes back with a value
  // length of 0 and so counts as not marked.
  return off != 0 && Fea2Valid(fea, off) && Fea2CbValue(fea + off) >= 1 &&
         Fea2Value(fea + off)[0] == kMarkValue;
}

// ---- checks ------------------------------------------------------------------------

APIRET IndexCheckFile(HFILE hFile, uint32_t *pnPairs, uint32_t *pBadBlock) {
  *pnPairs = 0;
  *pBadBlock = 0;
  Checker c;
  c.hFile = hFile;
  uint32_t hPool = QELRUN_NEW_POOL;
  c.run(&hPool);
  // The pool exists only if run got as far as its bitmap.
  if (hPool != QELRUN_NEW_POOL) (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
  *pnPairs = c.nPairs;
  *pBadBlock = c.bad;
  return c.rc;
}

// Proves both directions: each active record is found under its own key, and equal totals rule out
// entries beyond those. If 3 active records are all found but the file holds 4 entries, one is
// surplus. A null *ppBad on an error means that no index is blamed, as when the flush or a record
// read fails.
APIRET IndexCheckRecords(OFI *pBase, OFI **ppBad, uint32_t *pBadBlock) {
  *ppBad = nullptr;
  *pBadBlock = 0;
  // The structural check reads the file and not the cache, so pending changes must be written
  // first.
  if (FlushKEYCashe(pBase) >= SEV_ERROR) return ERROR_WRITE_FAULT;
  uint8_t key[DDM_HDR + kMaxKeyLen + 8];
  uint8_t found[kMaxKeyLen];
  for (OFI *pX = pBase->pNextInOpen; pX != nullptr; pX = pX->pNextInOpen) {
    uint32_t nPairs = 0;
    APIRET rc = IndexCheckFile(pX->hFile, &nPairs, pBadBlock);
    if (rc != NO_ERROR) {
      *ppBad = pX;
      return rc;
    }
    uint32_t L = IndexKeyLength(pX);
    uint32_t nActive = 0;
    for (uint32_t n = 1; n < pBase->pAFE->eofNbr; ++n) {
      if (readSlot(pBase, n) >= SEV_ERROR) return ERROR_READ_FAULT;
      if (QelObjCp(pBase->pRecordBuf) != CP_RECORD) continue;
      ++nActive;
      if (BuildKEY(pX, pBase->pRecordBuf, key, sizeof key, 1) >= SEV_ERROR ||
          QelObjDataLen(key) != L) {
        *ppBad = pX;
        return ERROR_INVALID_DATA;
      }
      // TreeSearch gets a copy, because it may write the key it finds into the buffer.
      std::memcpy(found, QelObjData(key), L);
      uint32_t recNbr = n;
      // The record number goes in as the one wanted and comes back as the one found, so a
      // duplicate key must lead to this very record.
      uint16_t st = TreeSearch(pX, found, L, &recNbr, BT_SRCH_EQ, 0);
      if ((st != BT_OK && st != BT_DUPLICATE) || recNbr != n) {
        *ppBad = pX;
        return ERROR_INVALID_DATA;
      }
    }
    if (nActive != nPairs) {
      *ppBad = pX;
      return ERROR_INVALID_DATA;
    }
  }
  return NO_ERROR;
}

// ---- recovery of the caches ------------------------------------------------------------

void IndexRecoverHeaders(bool (*suspect)(const OFI *), uint32_t *pnReloaded, uint32_t *pnDamaged) {
  *pnReloaded = 0;
  *pnDamaged = 0;
  for (IndexHdr *h = BtFirstHdr(); h != nullptr; h = h->pNext) {
    // One suspect open is enough, since all opens of the index share this header and its cached
    // blocks.
    bool hit = false;
    for (IndexAnchor *a = h->pAnchors; a != nullptr && !hit; a = a->pNext)
      hit = a->pOfi != nullptr && suspect(a->pOfi);
    if (!hit || h->pAFE == nullptr) continue;
    const char *pszName = h->pAFE->pFileName;
    // Cached blocks may hold half of a change, so they go before the file's state is taken over.
    BtCacheDrop(h);
    HFILE hOwn = 0;
    ULONG action = 0;
    // A handle of its own is used, as those in the opens may belong to a process that is gone. It
    // only reads and denies nothing, so other opens of the file do not conflict with it.
    APIRET rc = DosOpen(pszName, &hOwn, &action, 0, FILE_NORMAL,
                        OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                        OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr);
    uint32_t bad = 0;
    if (rc == NO_ERROR) {
      ULONG cb = 0;
      uint8_t disk[kBlockSize];
      rc = PlatReadAt(hOwn, 0, disk, kBlockSize, &cb);
      // Only a complete block replaces the header in memory. Both copies are set alike, as nothing
      // is changed against the file yet.
      if (rc == NO_ERROR && cb == kBlockSize) {
        std::memcpy(h->disk, disk, kBlockSize);
        std::memcpy(h->onDisk, disk, sizeof h->onDisk);
      }
      uint32_t nPairs = 0;
      if (rc == NO_ERROR) rc = IndexCheckFile(hOwn, &nPairs, &bad);
      (void)DosClose(hOwn);
    }
    ++*pnReloaded;
    traceText(2, "IndexRecoverHeaders:reloaded", pszName);
    // A file that cannot be opened or read is marked as well, not just one that fails the check.
    if (rc != NO_ERROR) {
      (void)IndexMarkDamagedByName(pszName, true);
      ++*pnDamaged;
    }
  }
}

void IndexDropHeadersOf(const AFE *pAFE) {
  for (IndexHdr *h = BtFirstHdr(); h != nullptr;) {
    // Taken first, because the header may be freed below.
    IndexHdr *pNext = h->pNext;
    if (h->pAFE == pAFE) {
      BtCacheDrop(h);
      // Without a predecessor the header is the head of the shared list, so the anchor itself must
      // move on.
      if (h->pPrev != nullptr) h->pPrev->pNext = h->pNext;
      else pLdmShared->KeyFileAnchor = h->pNext;
      if (h->pNext != nullptr) h->pNext->pPrev = h->pPrev;
      (void)FreeMemory(pAFE->hPool, h, QELRUN_MEM_INDEX);
    }
    h = pNext;
  }
}

// ---- repair ----------------------------------------------------------------------------

uint16_t IndexRepair(const char *pszRecordFile, uint32_t *pnIndexes) {
  if (pnIndexes != nullptr) *pnIndexes = 0;
  if (!LdmStartupEnsure()) return LdmStartupAnswer();
  if (pszRecordFile == nullptr) {
    uint16_t res = SEV_SEVERE;
    (void)BldErrMsg(CP_RPY_F212, SEV_SEVERE, nullptr, 1, 0, 0, nullptr, &res);
    return res;
  }
  Anchor *pAnchor = pLdmShared->pAPIAnchor;
  // From here on each way out must release the mutex; on this failure it was never obtained.
  if (uint16_t rc = APIlockit(pAnchor); rc != 0) {
    uint16_t res = SEV_SEVERE;
    (void)BldErrMsg(CP_OS_ERROR, SEV_SEVERE, nullptr, rc, 0, 0, nullptr, &res);
    return res;
  }
  traceText(3, "IndexRepair:FileName", pszRecordFile);
  LDMHANDLE h = nullptr;
  uint16_t sev = OpenFile(pszRecordFile, CP_ACCMTH_1405, LDM_ACC_GET | kChangingIntents,
                          LDM_SHARE_EXCLUSIVE, nullptr, &h, OPEN_F_GRANT | OPEN_F_MAY_BE_MISSING);
  if (sev >= SEV_ERROR || h == nullptr) {
    APIunlockit(pAnchor);
    return sev >= SEV_ERROR ? sev : uint16_t{SEV_ERROR};
  }
  OFI *pBase = h->pBaseLink;
  // Another open of the family (of this process: the platform refuses the
  // others') would keep positions in the indexes being rebuilt.
  for (OFI *p = pBase; p != nullptr; p = p->pNextInOpen) {
    // The open made above counts as one, so anything higher is someone else's.
    if (p->pAFE->openCount > 1) {
      uint16_t res = SEV_ERROR;
      (void)BldErrMsg(CP_RPY_120D, SEV_ERROR, nullptr, 0, 0, 0, p->pAFE->pFileName, &res);
      (void)CloseFile(h);
      APIunlockit(pAnchor);
      return QelSevMax(res, SEV_ERROR);
    }
  }
  uint32_t hWork = QELRUN_NEW_POOL;
  for (OFI *pX = pBase->pNextInOpen; pX != nullptr && sev < SEV_ERROR; pX = pX->pNextInOpen) {
    // The copy comes before rebuild, which empties the index. If it fails, this index is left
    // untouched and therefore not marked.
    APIRET rc = backUp(pX, &hWork);
    if (rc != NO_ERROR) {
      uint16_t res = 0;
      (void)Err_Msg(static_cast<uint16_t>(rc), nullptr, pX->pAFE->pFileName, &res);
      sev = QelSevMax(sev, QelSevMax(res, SEV_ERROR));
      break;
    }
    sev = QelSevMax(sev, rebuild(pBase, pX));
    // The index may now hold only part of the keys, so it is marked and the remaining ones are not
    // started.
    if (sev >= SEV_ERROR) {
      (void)IndexMarkDamaged(pX);
      break;
    }
    if (pnIndexes != nullptr) ++*pnIndexes;
  }
  // The flush must precede the clearing of the marks: a mark removed earlier would leave an
  // incompletely written index looking whole if the flush failed.
  if (sev < SEV_ERROR) sev = QelSevMax(sev, FlushKEYCashe(pBase));
  if (sev < SEV_ERROR) {
    // A mark that cannot be cleared raises the severity, but the other indexes still get their
    // turn.
    for (OFI *pX = pBase->pNextInOpen; pX != nullptr; pX = pX->pNextInOpen) {
      APIRET rc = IndexClearDamaged(pX);
      if (rc != NO_ERROR) {
        uint16_t res = 0;
        (void)Err_Msg(static_cast<uint16_t>(rc), nullptr, pX->pAFE->pFileName, &res);
        sev = QelSevMax(sev, QelSevMax(res, SEV_ERROR));
      }
    }
  }
  if (hWork != QELRUN_NEW_POOL) (void)FreeMemory(hWork, nullptr, QELRUN_MEM_WORK);
  // The file is closed whatever happened before, and still under the mutex. A failure here can
  // only raise the severity.
  sev = QelSevMax(sev, static_cast<uint16_t>(CloseFile(h) & 0xFFFF));
  APIunlockit(pAnchor);
  return sev;
}
