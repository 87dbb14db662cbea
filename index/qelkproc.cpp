/*
 * qelkproc - key processing and index maintenance.
 *
 * A record file's indexes (a keyed file's primary index, alternate indexes
 * over any record file) hold keys built from its records by the key
 * definition each index file's AFE keeps.  This module builds those keys,
 * keeps the base OFI's key buffer on the record at the cursor, and keeps
 * every index of an open's chain in step when a record is inserted,
 * modified or deleted, choosing the record number of a record inserted by
 * key (reusing the slots of deleted records through the inactive list of
 * the first index).
 *
 * Every change is all or nothing across the chain: when one index refuses
 * or fails, the indexes already changed are changed back before the answer
 * goes out.  Callers write the record and call FlushKEYCashe after a result
 * of at most 4.  Everything runs inside the API mutex.
 */
#include <cstring>

#include "entry/entry.h"
#include "files/files.h"
#include "files/recio.h"
#include "index/index.h"
#include "index/keyproc_int.h"
#include "qelddm.h"
#include "qelrun.h"
#include "trace/trace.h"

namespace {

constexpr uint8_t kTraceType = 0x20;
// Diagnostic of reply 0x1254 when an index file's AFE carries no key definition.
constexpr uint32_t kDiagNoKeyDef = 3;
// Variable of reply 0xF211 for a key that does not fit its buffer.
constexpr uint32_t kVarKeyBuffer = 3;
// The longest key.
constexpr uint32_t kMaxKeyLen = 255;

// The record layer builds KEYVAL replies through this module.
const bool kBuilderHooked = (RecioBuildKey = &BuildKEY, true);

bool isPrimary(const OFI *pX) { return (pX->pAFE->flags & AFE_HAS_BASEFILE) != 0; }

// The number of key fields of a key definition.
uint32_t fieldCount(const uint8_t *pDef) {
  uint32_t len = QelObjLen(pDef);
  return len > DDM_HDR ? (len - DDM_HDR) / kKeyFieldSize : 0;
}
const uint8_t *fieldAt(const uint8_t *pDef, uint32_t k) { return pDef + DDM_HDR + k * kKeyFieldSize; }
bool fieldDescending(const uint8_t *f) { return QelGet16(f + KEYFLD_ORDER) == CP_KEY_DESCENDING; }

}  // namespace

// ---- shared helpers ------------------------------------------------------------------

uint16_t KprocReply(uint16_t cp, uint16_t sev, OFI *pBase, uint32_t variable, uint32_t reccnt,
                    uint32_t recnbr, const void *ptr) {
  uint16_t res = 0;
  uint16_t rc = BldErrMsg(cp, sev, pBase, variable, reccnt, recnbr, ptr, &res);
  return QelSevMax(rc, res);
}

namespace {

// True when index X is the open's own key path for the replies (no file name).
bool ownFile(OFI *pBase, OFI *pX) {
  OFI *pKey = pBase->pAccessPath != nullptr ? pBase->pAccessPath : pBase;
  if (pX == pKey) return true;
  return isPrimary(pX) && (pKey->pAFE->flags & AFE_BASEFILE_F) != 0;
}

// The file an other-file reply names: a primary index is named by its data file.
const char *otherName(OFI *pBase, OFI *pX) {
  return isPrimary(pX) ? pBase->pAFE->pFileName : pX->pAFE->pFileName;
}

// Reply 0x123F / 0x1201: a key changed where the caller said it would not.
uint16_t keyChangedReply(OFI *pBase, OFI *pX) {
  if (ownFile(pBase, pX)) return KprocReply(CP_RPY_123F, SEV_ERROR, pBase, 0, 0, 0, nullptr);
  return KprocReply(CP_RPY_1201, SEV_ERROR, pBase, 0, 0, 0, otherName(pBase, pX));
}

// Reply 0x1240 carrying a key or field value, as a zero-terminated text.
uint16_t keyValueReply(OFI *pBase, uint32_t recNbr, const uint8_t *p, uint32_t cb) {
  char text[kMaxKeyLen + 1];
  if (cb > kMaxKeyLen) cb = kMaxKeyLen;
  if (cb != 0) std::memcpy(text, p, cb);
  text[cb] = '\0';
  return KprocReply(CP_RPY_1240, SEV_SEVERE, pBase, 0, 0, recNbr, text);
}

}  // namespace

uint16_t KprocDupReply(OFI *pBase, OFI *pX, uint16_t sev, uint32_t reccnt, uint32_t recnbr) {
  if (ownFile(pBase, pX)) return KprocReply(CP_RPY_1209, sev, pBase, 0, reccnt, recnbr, nullptr);
  return KprocReply(CP_RPY_1208, sev, pBase, 0, reccnt, recnbr, otherName(pBase, pX));
}

uint16_t KprocEngineFailure(OFI *pBase, uint16_t status) {
  if (status == BT_OK || status == SEV_WARNING || status == SEV_ERROR || status == SEV_SEVERE)
    return status;
  return KprocReply(CP_RPY_1254, SEV_SEVERE, pBase, status, 0, 0, nullptr);
}

uint16_t KprocReadRecord(OFI *pBase, uint32_t n) {
  uint8_t *pCur = pBase->ioArea;
  uint32_t cb = 0;
  (void)FileIO_ReadParms_Set(pBase, n - 1, &pCur, &cb);
  uint16_t sev = cb != 0 ? FileIO(pBase, cb, 0, 0, 0) : uint16_t{SEV_OK};
  if (sev == SEV_OK) pBase->curRecNbr = n;
  return sev;
}

uint8_t *KprocGetWork(OFI *pBase, uint32_t cb, uint16_t *pSev) {
  uint32_t hPool = pBase->hPool;
  auto *p = static_cast<uint8_t *>(GetMemory(&hPool, cb, QELRUN_MEM_WORK));
  if (p == nullptr) *pSev = LogOutofMemory();
  return p;
}

bool KprocFreeWork(OFI *pBase, void *pBlock) {
  if (FreeMemory(pBase->hPool, pBlock, QELRUN_MEM_WORK) == 0) return true;
  if (QelTraceOn(TRC_REPLY))
    (void)HUVTrace("QELKFRNT", 1, kTraceType, nullptr, "LDMKFRNT:Error on FreeMemory", 0, nullptr);
  return false;
}

namespace {

// The open's work block for key maintenance: three key buffers, taken from
// the open's pool at the first change and kept until the pool goes with the
// open, so that a change of a record does not go to the allocator.
uint8_t *keyWork(OFI *pBase, uint16_t *pSev) {
  if (pBase->pKeyWork == nullptr) pBase->pKeyWork = KprocGetWork(pBase, 3 * LDM_KEYBUF_LEN, pSev);
  return pBase->pKeyWork;
}

}  // namespace

// ---- the key definition ------------------------------------------------------------------

uint32_t KeyDefKeyLength(const uint8_t *pKeyDef) {
  uint32_t L = 0;
  for (uint32_t k = 0, n = fieldCount(pKeyDef); k < n; ++k) L += QelGet16(fieldAt(pKeyDef, k) + KEYFLD_LEN);
  return L;
}

uint16_t KeyDefLoad(AFE *pAFE, const uint8_t *pKeyDef) {
  uint32_t len = QelObjLen(pKeyDef);
  uint32_t hPool = pAFE->hPool;
  auto *pCopy = static_cast<uint8_t *>(GetMemory(&hPool, len, QELRUN_MEM_WORK));
  if (pCopy == nullptr) return LogOutofMemory();
  std::memcpy(pCopy, pKeyDef, len);
  if (pAFE->pKeyDef != nullptr) (void)FreeMemory(pAFE->hPool, pAFE->pKeyDef, QELRUN_MEM_WORK);
  pAFE->pKeyDef = pCopy;
  pAFE->flags |= AFE_NO_DESCKEY;
  for (uint32_t k = 0, n = fieldCount(pCopy); k < n; ++k)
    if (fieldDescending(fieldAt(pCopy, k))) pAFE->flags &= static_cast<uint16_t>(~AFE_NO_DESCKEY);
  return SEV_OK;
}

// ---- building keys ---------------------------------------------------------------------

uint16_t BuildKEY(OFI *pOfi, const uint8_t *pRecord, uint8_t *pKey, uint32_t cbCapacity,
                  int complement) {
  OFI *pBase = KprocBase(pOfi);
  if (QelObjCp(pRecord) == CP_RECINA) {
    if (cbCapacity < DDM_HDR + 4)
      return KprocReply(CP_RPY_F211, SEV_SEVERE, pBase, kVarKeyBuffer, 0, 0, nullptr);
    QelObjWrite32(pKey, CP_KEYVAL, 0);
    return SEV_OK;
  }
  const uint8_t *pDef = pOfi->pAFE != nullptr ? pOfi->pAFE->pKeyDef : nullptr;
  if (pDef == nullptr) return KprocReply(CP_RPY_1254, SEV_SEVERE, pBase, kDiagNoKeyDef, 0, 0, nullptr);

  const uint32_t L = KeyDefKeyLength(pDef);
  const bool fits = cbCapacity >= DDM_HDR && cbCapacity - DDM_HDR >= L;
  const uint8_t *pData = QelObjData(pRecord);
  const uint32_t cbData = QelObjDataLen(pRecord);
  uint16_t sev = SEV_OK;
  bool outside = false;
  uint8_t *pOut = pKey + DDM_HDR;
  for (uint32_t k = 0, n = fieldCount(pDef); k < n; ++k) {
    const uint8_t *f = fieldAt(pDef, k);
    uint32_t off = QelGet32(f + KEYFLD_OFF), len = QelGet16(f + KEYFLD_LEN);
    if (uint64_t{off} + len > cbData) {
      // The reply carries what the record holds of the field (never bytes
      // beyond its data).
      if (!outside) {
        uint32_t have = off < cbData ? cbData - off : 0;
        sev = QelSevMax(sev, keyValueReply(pBase, pBase->curRecNbr, pData + (off < cbData ? off : 0), have));
      }
      outside = true;
    } else if (fits) {
      if (complement != 0 && fieldDescending(f)) {
        for (uint32_t i = 0; i < len; ++i) pOut[i] = static_cast<uint8_t>(~pData[off + i]);
      } else {
        std::memcpy(pOut, pData + off, len);
      }
    }
    pOut += len;
  }
  if (!fits) {
    sev = QelSevMax(sev, KprocReply(CP_RPY_F211, SEV_SEVERE, pBase, kVarKeyBuffer, 0, 0, nullptr));
    if (cbCapacity >= 4) QelPut32(pKey, L);
    return sev;
  }
  if (sev == SEV_OK) QelObjSetHdr(pKey, DDM_HDR + L, CP_KEYVAL);
  return sev;
}

void ComplementKey(OFI *pOfi, uint8_t *pKey, uint32_t len) {
  const uint8_t *pDef = pOfi->pAFE != nullptr ? pOfi->pAFE->pKeyDef : nullptr;
  if (pDef == nullptr) return;
  for (uint32_t k = 0, n = fieldCount(pDef); k < n && len != 0; ++k) {
    const uint8_t *f = fieldAt(pDef, k);
    uint32_t cb = QelGet16(f + KEYFLD_LEN);
    if (cb > len) cb = len;
    if (fieldDescending(f))
      for (uint32_t i = 0; i < cb; ++i) pKey[i] = static_cast<uint8_t>(~pKey[i]);
    pKey += cb;
    len -= cb;
  }
}

// ---- the key at the cursor -------------------------------------------------------------

uint16_t SetKEYAtCursor(OFI *pKeyOfi) {
  OFI *pBase = KprocBase(pKeyOfi);
  uint8_t *pKeyBuf = pBase->pKeyBuf;
  // An open of a base file by its own name positions by place: its data
  // file's OFI carries no key for the cursor to follow.
  if (pKeyBuf == nullptr || pKeyOfi->pKeyCursor == nullptr) return SEV_OK;
  uint32_t cur = pBase->o_cursor;
  if (cur == 0 || cur == pBase->pAFE->eofNbr) {
    QelObjSetHdr(pKeyBuf, 0, CP_EOFNBR);
    return SEV_OK;
  }
  if (pBase->curRecNbr != cur) {
    uint16_t sev = KprocReadRecord(pBase, cur);
    if (sev != SEV_OK) return sev;
  }
  if (QelObjCp(pBase->pRecordBuf) != CP_RECORD) {
    QelObjSetHdr(pKeyBuf, 0, CP_RECINA);
    return SEV_OK;
  }
  uint16_t sev = BuildKEY(pKeyOfi, pBase->pRecordBuf, pKeyBuf, LDM_KEYBUF_LEN, 1);
  if (sev != SEV_OK) {
    // No half-built key stays behind: the buffer says "no key here".
    QelObjSetHdr(pKeyBuf, 0, CP_RECINA);
    return sev;
  }
  for (OFI *x = pBase->pNextInOpen; x != nullptr; x = x->pNextInOpen)
    x->cursorFlags &= static_cast<uint8_t>(~CUR_KEYCHANGED);
  return SEV_OK;
}

// ---- choosing a record number ----------------------------------------------------------

namespace {

// The inactive slot a new record of length cbRecord can take in a
// variable-length file: the first number of the list whose slot still holds
// an inactive record with room; 0 when none (or a read fails).
uint32_t reusableVariableSlot(OFI *pBase, OFI *pFirst, uint32_t cbRecord) {
  uint16_t sev = SEV_OK;
  uint8_t *pSlot = KprocGetWork(pBase, RecioSlotSize(pBase->pAFE), &sev);
  if (pSlot == nullptr) return 0;
  uint32_t found = 0;
  for (uint32_t ord = 1; found == 0; ++ord) {
    uint32_t n = ord;
    if (TreeSearch(pFirst, nullptr, 0, &n, 0, 0) != BT_OK) break;
    // The slot is read into the work block, not the record buffer: the
    // record buffer keeps the record the open stands on.
    uint8_t *pCur = pBase->ioArea;
    uint32_t cb = 0;
    uint8_t *pKeep = pBase->pRecordBuf;
    pBase->pRecordBuf = pSlot;
    (void)FileIO_ReadParms_Set(pBase, n - 1, &pCur, &cb);
    pBase->pRecordBuf = pKeep;
    if (cb != 0 && FileIO(pBase, cb, 0, 0, 0) != SEV_OK) break;
    if (QelObjCp(pSlot) != CP_RECINA) continue;
    uint32_t room = QelObjRead32(pSlot);
    if (room == RECINA_ANY_LENGTH || room >= cbRecord) found = n;
  }
  (void)KprocFreeWork(pBase, pSlot);
  return found;
}

// Takes the keys of the record out of the indexes from pFirst up to (not
// including) pStop again.  Failures here have built their replies.
void undoInserts(OFI *pFirst, OFI *pStop, const uint8_t *pRecord, uint32_t n, uint8_t *pKey) {
  for (OFI *y = pFirst; y != pStop && y != nullptr; y = y->pNextInOpen)
    if (BuildKEY(y, pRecord, pKey, LDM_KEYBUF_LEN, 1) == SEV_OK)
      (void)TreeDelete(y, QelObjData(pKey), n, 0);
}

}  // namespace

// ---- insertion ----------------------------------------------------------------------------

uint16_t InsertKEY(OFI *pBase, const uint8_t *pRecord, uint32_t *pRecNbr, uint32_t recCount,
                   int setPos) {
  OFI *pFirst = pBase->pNextInOpen;
  if (pFirst == nullptr) return SEV_OK;
  AFE *pAFE = pBase->pAFE;
  uint32_t n = *pRecNbr;

  if (QelObjCp(pRecord) == CP_RECINA)
    return KprocEngineFailure(pBase, TreeInsert(pFirst, nullptr, n, 0));

  bool fromList = false;
  if (n == 0) {
    if (pAFE->recLenCl == CP_RECLENCL_VARIABLE) {
      n = reusableVariableSlot(pBase, pFirst, QelObjLen(pRecord));
    } else {
      uint32_t first = 1;
      uint16_t st = TreeSearch(pFirst, nullptr, 0, &first, 0, 0);
      if (st == BT_OK) n = first;
      else if (st != BT_NO_ENTRY) return KprocEngineFailure(pBase, st);
    }
    fromList = n != 0;
    if (n == 0) n = pAFE->eofNbr;
  } else if (n < pAFE->eofNbr) {
    fromList = true;
  }
  if (n > pAFE->maxFileSize)
    return KprocReply(CP_RPY_120C, SEV_SEVERE, pBase, 0, recCount, n, nullptr);

  uint16_t sev = SEV_OK;
  uint8_t *pKey = keyWork(pBase, &sev);
  if (pKey == nullptr) return sev;

  uint16_t warn = SEV_OK, fail = SEV_OK;
  OFI *x = pFirst;
  for (; x != nullptr; x = x->pNextInOpen) {
    fail = BuildKEY(x, pRecord, pKey, LDM_KEYBUF_LEN, 1);
    if (fail != SEV_OK) break;
    uint16_t st = TreeInsert(x, QelObjData(pKey), n, setPos);
    if (st == BT_OK) continue;
    if (st == BT_DUPLICATE && !IndexAllowsDuplicates(x)) {
      fail = KprocDupReply(pBase, x, SEV_SEVERE, recCount, n);
      break;
    }
    if (st == BT_DUPLICATE) {
      warn = QelSevMax(warn, KprocDupReply(pBase, x, SEV_WARNING, recCount, n));
      continue;
    }
    // A failure part-way may have left the pair in this index too.
    fail = KprocEngineFailure(pBase, st);
    (void)TreeDelete(x, QelObjData(pKey), n, 0);
    break;
  }
  if (fail == SEV_OK && fromList) {
    uint16_t st = TreeDelete(pFirst, nullptr, n, 0);
    if (st != BT_OK && st != BT_NO_ENTRY) fail = KprocEngineFailure(pBase, st);
  }
  if (fail != SEV_OK) undoInserts(pFirst, x, pRecord, n, pKey);
  if (fail != SEV_OK) return QelSevMax(fail, warn);
  *pRecNbr = n;
  return warn;
}

// ---- deletion --------------------------------------------------------------------------------

uint16_t DeleteKEY(OFI *pBase) {
  OFI *pFirst = pBase->pNextInOpen;
  if (pFirst == nullptr) return SEV_OK;
  const uint32_t n = pBase->heldRecord;
  const uint8_t *pRecord = pBase->pRecordBuf;
  uint16_t fail = SEV_OK;
  uint8_t *pKey = keyWork(pBase, &fail);
  if (pKey == nullptr) return fail;

  OFI *x = pFirst;
  for (; x != nullptr; x = x->pNextInOpen) {
    fail = BuildKEY(x, pRecord, pKey, LDM_KEYBUF_LEN, 1);
    if (fail != SEV_OK) break;
    uint16_t st = TreeDelete(x, QelObjData(pKey), n, 1);
    if (st != BT_OK) {
      fail = QelSevMax(KprocEngineFailure(pBase, st == BT_NOT_FOUND ? BT_OK : st),
                       keyValueReply(pBase, n, QelObjData(pKey), QelObjDataLen(pKey)));
      break;
    }
  }
  if (fail == SEV_OK && isPrimary(pFirst)) {
    uint16_t st = TreeInsert(pFirst, nullptr, n, 0);
    if (st != BT_OK) fail = KprocEngineFailure(pBase, st);
  }
  // Put back what was taken out after a failure, so every index still holds
  // the record.  The indexes touched get their key-changed flags either way
  // (a record put back may stand elsewhere among its duplicates).
  for (OFI *y = pFirst; y != x && y != nullptr; y = y->pNextInOpen) {
    if (fail != SEV_OK && BuildKEY(y, pRecord, pKey, LDM_KEYBUF_LEN, 1) == SEV_OK)
      (void)TreeInsert(y, QelObjData(pKey), n, 0);
    y->cursorFlags |= CUR_KEYCHANGED;
  }
  return fail;
}

// ---- modification ---------------------------------------------------------------------------

namespace {

// The old and new keys of one index, and whether they differ.
struct KeyPair {
  uint8_t *pOld;
  uint8_t *pNew;
  bool changed;
};

uint16_t buildPair(OFI *pX, const uint8_t *pOldRec, const uint8_t *pNewRec, bool oldActive,
                   KeyPair *p) {
  uint16_t sev = BuildKEY(pX, pNewRec, p->pNew, LDM_KEYBUF_LEN, 1);
  p->changed = true;
  if (sev == SEV_OK && oldActive) {
    sev = BuildKEY(pX, pOldRec, p->pOld, LDM_KEYBUF_LEN, 1);
    // Whole KEYVAL objects are compared, their lengths included.
    if (sev == SEV_OK)
      p->changed = std::memcmp(p->pOld, p->pNew, QelObjLen(p->pNew)) != 0 ||
                   QelObjLen(p->pOld) != QelObjLen(p->pNew);
  }
  return sev;
}

// Brings the indexes from pFirst up to (not including) pStop back from the
// new keys to the old ones.
void undoModify(OFI *pFirst, OFI *pStop, const uint8_t *pOldRec, const uint8_t *pNewRec,
                bool oldActive, uint32_t n, KeyPair *p) {
  for (OFI *y = pFirst; y != pStop && y != nullptr; y = y->pNextInOpen) {
    if (buildPair(y, pOldRec, pNewRec, oldActive, p) != SEV_OK || !p->changed) continue;
    (void)TreeDelete(y, QelObjData(p->pNew), n, 0);
    if (oldActive) (void)TreeInsert(y, QelObjData(p->pOld), n, 0);
    y->cursorFlags &= static_cast<uint8_t>(~CUR_KEYCHANGED);
  }
}

}  // namespace

uint16_t ModifyKEY(OFI *pBase, const uint8_t *pOld, const uint8_t *pNew, int keyUnchanged) {
  OFI *pFirst = pBase->pNextInOpen;
  if (pFirst == nullptr) return SEV_OK;
  const uint32_t n = pBase->heldRecord;
  const bool oldActive = QelObjCp(pOld) == CP_RECORD;
  uint16_t fail = SEV_OK, warn = SEV_OK;
  uint8_t *pWork = keyWork(pBase, &fail);
  if (pWork == nullptr) return fail;
  KeyPair keys{pWork, pWork + LDM_KEYBUF_LEN, false};
  uint8_t *pProbe = pWork + 2 * LDM_KEYBUF_LEN;   // search buffer (receives the key found)

  OFI *x = pFirst;
  bool oldRemoved = false;   // x's old entry is out and its new one not yet in
  for (; x != nullptr; x = x->pNextInOpen) {
    x->cursorFlags &= static_cast<uint8_t>(~CUR_KEYCHANGED);
    fail = buildPair(x, pOld, pNew, oldActive, &keys);
    if (fail != SEV_OK) break;
    if (!keys.changed) continue;
    if (oldActive && keyUnchanged != 0) {
      fail = keyChangedReply(pBase, x);
      break;
    }
    const uint8_t *pNewKey = QelObjData(keys.pNew);
    const uint32_t L = QelObjDataLen(keys.pNew);
    if (!IndexAllowsDuplicates(x) && IndexFirstLeaf(x) != 0) {
      uint32_t rn = 0;
      std::memcpy(pProbe, pNewKey, L);
      uint16_t st = TreeSearch(x, pProbe, L, &rn, BT_SRCH_EQ, 0);
      if (st == BT_OK || st == BT_DUPLICATE) {
        fail = KprocDupReply(pBase, x, SEV_ERROR, 0, n);
        break;
      }
      if (st != BT_NOT_FOUND) {
        fail = KprocEngineFailure(pBase, st);
        break;
      }
    }
    if (oldActive) {
      uint16_t st = TreeDelete(x, QelObjData(keys.pOld), n, 0);
      if (st != BT_OK) {
        fail = st == BT_NOT_FOUND
                   ? keyValueReply(pBase, n, QelObjData(keys.pOld), QelObjDataLen(keys.pOld))
                   : KprocEngineFailure(pBase, st);
        break;
      }
      oldRemoved = true;
    }
    uint16_t st = TreeInsert(x, pNewKey, n, 1);
    if (st == BT_DUPLICATE && IndexAllowsDuplicates(x)) {
      warn = QelSevMax(warn, KprocDupReply(pBase, x, SEV_WARNING, 0, n));
    } else if (st == BT_DUPLICATE) {
      fail = KprocDupReply(pBase, x, SEV_ERROR, 0, n);
      break;
    } else if (st != BT_OK) {
      fail = KprocEngineFailure(pBase, st);
      (void)TreeDelete(x, pNewKey, n, 0);
      break;
    }
    oldRemoved = false;
    x->cursorFlags |= CUR_KEYCHANGED;
    IndexSetPosition(x, 0, 0);
  }
  if (fail == SEV_OK && !oldActive) {
    // The slot is filled: its number leaves the inactive list.
    uint16_t st = TreeDelete(pFirst, nullptr, n, 0);
    if (st != BT_OK && st != BT_NO_ENTRY) fail = KprocEngineFailure(pBase, st);
  }
  if (fail != SEV_OK) {
    if (oldRemoved) (void)TreeInsert(x, QelObjData(keys.pOld), n, 0);
    undoModify(pFirst, x, pOld, pNew, oldActive, n, &keys);
  }
  return fail != SEV_OK ? QelSevMax(fail, warn) : warn;
}
