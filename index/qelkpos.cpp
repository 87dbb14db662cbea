/*
 * qelkpos - keyed positioning services: moving an open's cursor in the order
 * of a key.
 *
 * The keyed cursor commands, the update lock by key and the unload in key
 * order move the record cursor (o_cursor of the base OFI) through the index
 * position of the key OFI K.  These services translate between the two:
 * position by a key value and a relational operator, step to the first,
 * last, next or previous record in key order (optionally while the key
 * stays equal to a given value, and never past the high key limit), find
 * the index position again from the record cursor after keys moved under
 * it, and set a key range.
 *
 * Keys given by callers are in record form and are turned into index form
 * here; the key buffer of the base OFI already holds index form.
 * Everything runs inside the API mutex.
 */
#include <cstring>

#include "entry/entry.h"
#include "files/files.h"
#include "index/index.h"
#include "index/index_int.h"
#include "index/keyproc_int.h"
#include "qelddm.h"
#include "qelrun.h"
#include "trace/trace.h"

namespace {

constexpr uint8_t kTraceType = 0x20;
constexpr uint32_t kKeyWork = 256;   // one key of at most 255 bytes

// The key-state word: the length of the high key limit object at the start
// of the index work block; 0 or 6 when there is no limit.
uint32_t keyState(const OFI *pK) { return pK->pIndexWork != nullptr ? QelGet32(pK->pIndexWork) : 0; }
void dropLimit(OFI *pK) {
  if (pK->pIndexWork != nullptr) QelPut32(pK->pIndexWork, 0);
}

bool keyChanged(const OFI *pK) { return (pK->cursorFlags & CUR_KEYCHANGED) != 0; }

// The search type a relational operator selects.
int searchTypeOf(uint16_t relOpr) {
  switch (relOpr) {
    case CP_RELOPR_EQGT: return BT_SRCH_GE_LAST;
    case CP_RELOPR_GT: return BT_SRCH_GT;
    case CP_RELOPR_EQLT: return BT_SRCH_LE;
    case CP_RELOPR_LT: return BT_SRCH_LT;
    default: return BT_SRCH_EQ;
  }
}

// Turns a caller's key value into index form in place.
void toIndexForm(OFI *pK, uint8_t *p, uint32_t n) {
  if ((pK->pAFE->flags & AFE_NO_DESCKEY) == 0) ComplementKey(pK, p, n);
}

// The record at the cursor went since the key buffer was built: the record
// buffer holds an inactive record while the key buffer still holds a key.
bool cursorRecordGone(const OFI *pBase) {
  return pBase->pKeyBuf != nullptr && QelObjCp(pBase->pKeyBuf) == CP_KEYVAL &&
         QelObjCp(pBase->pRecordBuf) == CP_RECINA;
}

// True when the index position (blk, pos), which stood on a record of key
// (index form, L bytes) that another open deleted since, is now just past
// the last record of that key: the deleted record ended the key's run.
// Either it was the last entry of the run's last record block, which still
// holds the entries before it, or it was alone in a last block, which then
// left the chain (the chain is kept packed, so the run's blocks that remain
// are all full) and may already serve another purpose.  A position on the
// key's own entry, inside the chain, or on a key block says nothing of the
// kind.  The index position is left as found.
bool deletedEndedTheRun(OFI *pK, const uint8_t *key, uint32_t L, uint32_t blk, uint32_t pos) {
  if (blk == 0 || blk == kIndexPosAfterAll || pos == 0) return false;
  uint8_t found[kKeyWork];
  std::memcpy(found, key, L);
  uint32_t rn = 0, kb = 0, ki = 0;
  uint16_t st = TreeSearch(pK, found, L, &rn, BT_SRCH_GE, 1);
  if (st == BT_OK || st == BT_DUPLICATE) IndexGetPosition(pK, &kb, &ki);
  IndexSetPosition(pK, blk, pos);
  if ((st != BT_OK && st != BT_DUPLICATE) || KeyCompare(found, L, key) != BT_CMP_EQUAL || kb == blk)
    return false;
  BlockBuf *b = nullptr;
  if (GetBlock(pK, kb, &b) != BT_OK) return false;
  uint32_t chain = BlkType(b->img) == BT_KEYBLK && ki >= 1 && ki <= BlkCount(b->img)
                       ? KeyDupChain(b->img, L, ki)
                       : 0;
  (void)FreeBlock(pK, b);
  const uint32_t cap = HdrMaxRecs(OfiHdr(pK));
  bool lastFull = true;
  for (uint32_t nth = 1, y = chain; y != 0; ++nth) {
    if (BtChainBlock(pK, y, BT_RECBLK, nth, &b) != BT_OK) return false;
    uint32_t n = BlkCount(b->img), next = BlkNext(b->img);
    (void)FreeBlock(pK, b);
    if (y == blk) return pos == n + 1 && next == 0;
    lastFull = n == cap;
    y = next;
  }
  if (pos != 1 || !lastFull) return false;
  if (GetBlock(pK, blk, &b) != BT_OK) return false;
  bool keyBlock = BlkType(b->img) == BT_KEYBLK;
  (void)FreeBlock(pK, b);
  return !keyBlock;
}

}  // namespace

// ---- position by key value ---------------------------------------------------------------

uint16_t SetKEYValue(OFI *pKeyOfi, uint8_t *pKeyVal, uint32_t *pRecNbr, uint16_t relOpr) {
  OFI *pBase = KprocBase(pKeyOfi);
  const uint32_t L = IndexKeyLength(pKeyOfi);
  const uint32_t n = QelObjDataLen(pKeyVal);
  // A key value without any byte would match every key: refused like one
  // longer than the key.
  if (n == 0 || n > L) return KprocReply(CP_RPY_122D, SEV_ERROR, pBase, 0, 0, 0, nullptr);
  uint8_t *pKey = QelObjDataW(pKeyVal);
  toIndexForm(pKeyOfi, pKey, n);
  int type = searchTypeOf(relOpr);
  // A leading part of the key searches as the whole key would with the rest
  // filled by the lowest bytes (greater, equal) or the highest (less); equal
  // then takes the first key at or above that and asks that it begin with
  // the part given.
  uint8_t part[kKeyWork];
  const bool partial = n < L;
  const bool equalPart = partial && type == BT_SRCH_EQ;
  if (partial) {
    std::memcpy(part, pKey, n);
    bool low = type == BT_SRCH_EQ || type == BT_SRCH_GE_LAST || type == BT_SRCH_GT;
    std::memset(pKey + n, low ? 0x00 : 0xFF, L - n);
    if (equalPart) type = BT_SRCH_GE;
  }
  uint32_t keepBlk = 0, keepPos = 0;
  IndexGetPosition(pKeyOfi, &keepBlk, &keepPos);
  uint32_t rn = 0;
  uint16_t st = TreeSearch(pKeyOfi, pKey, L, &rn, type, 1);
  if (equalPart && (st == BT_OK || st == BT_DUPLICATE) && KeyCompare(pKey, n, part) != BT_CMP_EQUAL) {
    IndexSetPosition(pKeyOfi, keepBlk, keepPos);
    st = BT_NOT_FOUND;
  }
  if (st != BT_OK && st != BT_DUPLICATE)
    return QelSevMax(KprocReply(CP_RPY_1225, SEV_ERROR, pBase, 0, 0, 0, nullptr),
                     st == SEV_ERROR || st == SEV_SEVERE ? st : uint16_t{SEV_OK});
  *pRecNbr = rn;
  if (st == BT_DUPLICATE && IndexAllowsDuplicates(pKeyOfi))
    return KprocDupReply(pBase, pKeyOfi, SEV_WARNING, 0, rn);
  return SEV_OK;
}

// ---- the index position from the record cursor ------------------------------------------

uint16_t SyncKEYToRecord(OFI *pKeyOfi, int mode) {
  OFI *pBase = KprocBase(pKeyOfi);
  uint32_t cur = pBase->o_cursor;
  if (cur == 0) {
    IndexSetPosition(pKeyOfi, 0, 0);
    return BT_OK;
  }
  if (cur == pBase->pAFE->eofNbr) {
    IndexSetPosition(pKeyOfi, kIndexPosAfterAll, kIndexPosAfterAll);
    return BT_OK;
  }
  const uint8_t *pKeyBuf = pBase->pKeyBuf;
  if (pKeyBuf == nullptr || QelObjCp(pKeyBuf) != CP_KEYVAL) {
    // A marker: start or end of file, or an inactive record.
    if (mode == MAPKEY_PREV) IndexSetPosition(pKeyOfi, 0, 0);
    else IndexSetPosition(pKeyOfi, kIndexPosAfterAll, kIndexPosAfterAll);
    return BT_END;
  }
  uint16_t sev = KprocReadRecord(pBase, cur);
  if (sev != SEV_OK) return sev;
  uint8_t key[kKeyWork];
  uint32_t L = QelObjDataLen(pKeyBuf);
  std::memcpy(key, QelObjData(pKeyBuf), L);
  uint32_t rn = cur;
  int type = BT_SRCH_EQ;
  if (QelObjCp(pBase->pRecordBuf) != CP_RECORD || keyChanged(pKeyOfi))
    type = mode == MAPKEY_PREV ? BT_SRCH_LE : BT_SRCH_GE;
  uint32_t blkOld = 0, posOld = 0;
  IndexGetPosition(pKeyOfi, &blkOld, &posOld);
  if (type != BT_SRCH_EQ && !keyChanged(pKeyOfi)) {
    // The record went under the cursor (another open deleted it).  Where
    // its key has other records, the search by nearest key would land on
    // the first of them, before records already passed; but the entries
    // behind the deleted one moved up into its place, so an entry of the
    // same key found at the old position is the one that followed it.
    uint8_t here[kKeyWork];
    uint32_t rnHere = 0;
    if (KeyRetrieve(pKeyOfi, BT_CURRENT, 0, here, &rnHere) == BT_OK && rnHere != cur &&
        KeyCompare(here, L, key) == BT_CMP_EQUAL) {
      if (mode != MAPKEY_PREV) return BT_OK;
      uint16_t st = KeyRetrieve(pKeyOfi, BT_PREV, 1, here, &rnHere);
      return st == BT_END ? uint16_t{BT_NOT_FOUND} : st;
    }
    // The deleted record was the last of its key: the entries beside it are
    // the next key's first and the key's last that remains.
    if (deletedEndedTheRun(pKeyOfi, key, L, blkOld, posOld))
      type = mode == MAPKEY_PREV ? BT_SRCH_GE_LAST : BT_SRCH_GT;
  }
  return TreeSearch(pKeyOfi, key, L, &rn, type, 1);
}

// ---- stepping in key order -----------------------------------------------------------------

uint16_t MapKEYRecNum(OFI *pKeyOfi, uint32_t *pRecNbr, const uint8_t *pKeyVal, int mode, int move) {
  OFI *pBase = KprocBase(pKeyOfi);
  pKeyOfi->keyEndStatus = 0;
  // Two keys of at most 255 bytes: on the stack, as every step of a walk in
  // key order comes here and a pool block each time cost more than the step.
  uint8_t pKey[kKeyWork];    // receives the keys reached
  uint8_t pMatch[kKeyWork];  // the caller's key value in index form
  const uint32_t L = IndexKeyLength(pKeyOfi);
  uint32_t nMatch = 0;
  if (pKeyVal != nullptr) {
    nMatch = QelObjDataLen(pKeyVal);
    if (nMatch > L) nMatch = L;
    std::memcpy(pMatch, QelObjData(pKeyVal), nMatch);
    toIndexForm(pKeyOfi, pMatch, nMatch);
  }
  const uint32_t eof = pBase->pAFE->eofNbr;

  uint32_t cur = 0;
  if (mode == MAPKEY_NEXT_ON) {
    mode = MAPKEY_NEXT;
    cur = pBase->o_cursor;
  } else if (KeyRetrieve(pKeyOfi, BT_CURRENT, 0, nullptr, &cur) != BT_OK) {
    cur = 0;
  }
  if (mode == MAPKEY_PREV && pBase->o_cursor == eof) mode = MAPKEY_LAST;
  if (mode == MAPKEY_NEXT && pBase->o_cursor == 0) mode = MAPKEY_FIRST;

  uint16_t status = BT_OK;
  uint32_t out = cur;
  if (mode == MAPKEY_FIRST || mode == MAPKEY_LAST) {
    status = KeyRetrieve(pKeyOfi, mode == MAPKEY_FIRST ? BT_FIRST : BT_LAST, move, pKey, &out);
    if (status == BT_END) pKeyOfi->keyEndStatus = BT_END;
    if (mode == MAPKEY_LAST && status != BT_OK && status != BT_DUPLICATE && QelTraceOn(TRC_REPLY))
      (void)HUVTrace("QELKPROC", 1, kTraceType, nullptr, "MapKEYRecNum:Encounter empty file", 0,
                     nullptr);
  } else if (mode == MAPKEY_NEXT || mode == MAPKEY_NEXT_QUIET) {
    // The position is found again from the cursor when it does not stand
    // on the cursor's record, or when that record's entry went or moved;
    // a search by nearest key already stands on the following record.
    const bool nearest = keyChanged(pKeyOfi) || cursorRecordGone(pBase);
    bool atNext = false;
    if (cur != pBase->o_cursor || nearest) {
      status = SyncKEYToRecord(pKeyOfi, mode);
      atNext = nearest || QelObjCp(pBase->pRecordBuf) != CP_RECORD;
      if (status == BT_NOT_FOUND && atNext) status = BT_END;   // nothing at or after the old key
      if (status == BT_OK || status == BT_DUPLICATE) {
        if (KeyRetrieve(pKeyOfi, BT_CURRENT, 0, nullptr, &cur) != BT_OK) cur = 0;
      }
    }
    out = cur;
    if (status == BT_OK || status == BT_DUPLICATE) {
      if (move != 0 && !atNext) {
        status = KeyRetrieve(pKeyOfi, BT_NEXT, 1, pKey, &out);
      } else {
        uint32_t rn = 0;
        uint16_t st = KeyRetrieve(pKeyOfi, BT_CURRENT, 0, pKey, &rn);
        if (st != BT_OK) status = st;
      }
    }
    if (status == BT_OK || status == BT_DUPLICATE) {
      uint32_t lim = keyState(pKeyOfi);
      if (lim > DDM_HDR &&
          KeyCompare(pKey, lim - DDM_HDR, pKeyOfi->pIndexWork + DDM_HDR) == BT_CMP_GREATER)
        status = BT_END;
      else if (pKeyVal != nullptr && nMatch != 0 && KeyCompare(pKey, nMatch, pMatch) != BT_CMP_EQUAL)
        status = BT_END;
    }
    if (status == BT_END) {
      pKeyOfi->keyEndStatus = BT_END;
      pBase->o_cursor = eof;
      out = eof;
      dropLimit(pKeyOfi);
      if (mode != MAPKEY_NEXT_QUIET) status = KprocReply(CP_RPY_120B, SEV_WARNING, pBase, 0, 0, 0, nullptr);
    }
  } else if (mode == MAPKEY_PREV) {
    const bool nearest = keyChanged(pKeyOfi) || cursorRecordGone(pBase);
    bool atPrev = false;
    if (cur != pBase->o_cursor || nearest) {
      status = SyncKEYToRecord(pKeyOfi, mode);
      atPrev = (nearest || QelObjCp(pBase->pRecordBuf) != CP_RECORD) &&
               (status == BT_OK || status == BT_DUPLICATE);
    }
    if (status == BT_OK || status == BT_DUPLICATE || status == BT_END) {
      // After a search by nearest key the position already stands on the
      // record before the cursor's old place: that is the step.
      status = atPrev ? KeyRetrieve(pKeyOfi, BT_CURRENT, 0, pKey, &out)
                      : KeyRetrieve(pKeyOfi, BT_PREV, 1, pKey, &out);
    }
    if (status == BT_END) pKeyOfi->keyEndStatus = BT_END;
    if (status != BT_OK && status != BT_DUPLICATE) {
      uint16_t r = KprocReply(CP_RPY_120B, SEV_WARNING, pBase, 0, 0, 0, nullptr);
      pBase->o_cursor = 0;
      out = 0;
      status = QelSevMax(r, SetKEYAtCursor(pKeyOfi));
    }
  }
  if (status == BT_DUPLICATE)
    status = IndexAllowsDuplicates(pKeyOfi) ? KprocDupReply(pBase, pKeyOfi, SEV_WARNING, 0, out)
                                            : uint16_t{SEV_OK};
  *pRecNbr = out;
  return status;
}

// ---- key limits ------------------------------------------------------------------------------

namespace {

// The range holds no key: the cursor goes to end of file.
uint16_t emptyRange(OFI *pK) {
  OFI *pBase = KprocBase(pK);
  dropLimit(pK);
  uint16_t sev = KprocReply(CP_RPY_120B, SEV_WARNING, pBase, 0, 0, 0, nullptr);
  pBase->o_cursor = pBase->pAFE->eofNbr;
  return QelSevMax(sev, SetKEYAtCursor(pK));
}

}  // namespace

uint16_t SetKEYLimits(OFI *pKeyOfi, const uint8_t *pLow, const uint8_t *pHigh, uint32_t *pRecNbr) {
  OFI *pBase = KprocBase(pKeyOfi);
  const uint32_t L = IndexKeyLength(pKeyOfi);
  const bool low = pLow != nullptr && QelObjLen(pLow) > DDM_HDR;
  const bool high = pHigh != nullptr && QelObjLen(pHigh) > DDM_HDR;
  if ((low && QelObjDataLen(pLow) != L) || (high && QelObjDataLen(pHigh) != L) || L == 0)
    return KprocReply(CP_RPY_122D, SEV_ERROR, pBase, 0, 0, 0, nullptr);

  uint8_t lowKey[kKeyWork], highKey[kKeyWork], probe[kKeyWork];
  if (high) {
    std::memcpy(highKey, QelObjData(pHigh), L);
    toIndexForm(pKeyOfi, highKey, L);
  }
  if (low) {
    std::memcpy(lowKey, QelObjData(pLow), L);
    toIndexForm(pKeyOfi, lowKey, L);
    if (high && KeyCompare(lowKey, L, highKey) == BT_CMP_GREATER)
      return KprocReply(CP_RPY_123C, SEV_ERROR, pBase, 0, 0, 0, nullptr);
  }
  uint32_t rn = 0;
  if (high) {
    std::memcpy(probe, highKey, L);
    uint16_t st = TreeSearch(pKeyOfi, probe, L, &rn, BT_SRCH_LE, 0);
    if (st != BT_OK && st != BT_DUPLICATE) return emptyRange(pKeyOfi);
    QelObjWrite(pKeyOfi->pIndexWork, CP_KEYVAL, highKey, L);
  } else {
    dropLimit(pKeyOfi);
  }
  uint16_t st;
  if (low) {
    std::memcpy(probe, lowKey, L);
    st = TreeSearch(pKeyOfi, probe, L, &rn, BT_SRCH_GE, 1);
  } else {
    st = KeyRetrieve(pKeyOfi, BT_FIRST, 1, probe, &rn);
  }
  if (st != BT_OK && st != BT_DUPLICATE) return emptyRange(pKeyOfi);
  // Keys between the limits may be missing altogether: the first key at or
  // above the low limit then lies above the high one.
  if (high && KeyCompare(probe, L, highKey) == BT_CMP_GREATER) return emptyRange(pKeyOfi);
  pBase->o_cursor = rn;
  *pRecNbr = rn;
  return SEV_OK;
}
