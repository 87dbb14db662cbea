// qelcurky - keyed cursor positioning: to the record found by a key value
// and a relational operator, to the first or last record in key order, to
// the next or previous records in key order (several per call), to the next
// record with the same key, and key limits that bound later forward steps.
//
// The handle's OFI U is the key OFI: the primary index's OFI of a keyed file
// opened by its own name, or the OFI of the alternate index an open was made
// through.  Its base link D is the open's data file, which holds the record
// cursor o_cursor, the record buffer, the key buffer and the held record.
// The keyed positioning services (qelkpos) move U's index position and say
// which record it stands on; these workers read that record into D's record
// buffer, return its reply group, and move D's cursor onto it, after which
// the key buffer is rebuilt from the record (SetKEYAtCursor), so that the
// next step can find its place again even when other opens changed the
// index in between.
//
// Reply groups are those of positioning by place: RECAL, RECCNT (a run of
// identical records with consecutive numbers), RECNBR, KEYVAL (record form,
// built with U's key), RECORD.  Inactive records are never returned: the
// index holds active records only, and a slot found inactive under an entry
// (a record another open deleted while this cursor was held on it) is
// passed over.
//
// Everything runs inside the API mutex.
#include <cstring>

#include "entry/entry.h"
#include "entry/workers.h"
#include "files/files.h"
#include "files/recio.h"
#include "index/index.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"
#include "records/records.h"
#include "trace/trace.h"

namespace {

constexpr char kComponent[] = "QELCURKY";

// Access-method bits that forbid keyed positioning.
constexpr uint16_t kAccessMethodMask = 0xFF87;
// AccessFlags refused by next in key order, and by every other keyed worker.
constexpr uint32_t kRefusedNx = 0xFFFFFF18;
constexpr uint32_t kRefusedKey = 0xFFFFFF58;
// Diagnostics of reply 0xF212.
constexpr uint32_t kDiagRecordBuf = 1;
constexpr uint32_t kDiagKeyVal = 2;
constexpr uint32_t kDiagRecRtnCnt = 6;
constexpr uint32_t kDiagNoRoom = 2;   // 0xF211: the record buffer
// Key-state word of a key OFI without a high key limit.
constexpr uint32_t kKeyStateNoLimit = 6;
// A KEYVAL object: a header and at most 255 key bytes.
constexpr uint32_t kKeyValMin = DDM_HDR + 1;
constexpr uint32_t kKeyValMax = LDM_KEYBUF_LEN;
constexpr uint32_t kRecalLen = DDM_HDR;

// Runs one check of a check phase: its reply's severity joins acc; a reply
// that could not be logged ends the worker at once with BldErrMsg's answer.
#define QEL_CHECK(acc, expr)                          \
  do {                                                \
    uint16_t res_ = 0;                                \
    if (uint16_t rc_ = (expr); rc_ != 0) return rc_;  \
    (acc) = QelSevMax((acc), res_);                   \
  } while (0)

// ---- the open --------------------------------------------------------------

// The data file's OFI of a handle; null when the handle does not name an
// open of the calling process (reply built for the invalid handle, its
// severity in *pSev).  Nothing is read through a handle before it is known
// to be one of this process's opens.
OFI *openOf(LDMHANDLE h, uint16_t *pSev) {
  if (FilesOfiOfProcess(h)) {
    OFI *d = h->pBaseLink;
    if (d != nullptr && PlatAreaContains(d) != 0 && (d->cursorFlags & CUR_OPEN) != 0 &&
        d->pAFE != nullptr && PlatAreaContains(d->pAFE) != 0 && d->pRecordBuf != nullptr)
      return d;
  }
  uint16_t res = 0;
  uint16_t rc = Err_Msg(ERROR_INVALID_HANDLE, nullptr, nullptr, &res);
  *pSev = QelSevMax(rc, res);
  return nullptr;
}

// True when the open positions through an index: the file has indexes and
// the handle is one of its index OFIs (a file with alternate indexes opened
// by its own name positions by place only).
bool keyed(const OFI *u, const OFI *d) {
  return (d->pAFE->flags & AFE_HAS_INDEXES) != 0 && u != d && u->pKeyCursor != nullptr &&
         u->pIndexWork != nullptr && d->pKeyBuf != nullptr;
}

uint16_t refuse(OFI *d, uint16_t cp, uint16_t sev, uint32_t variable, uint16_t *pResult) {
  return BldErrMsg(cp, sev, d, variable, 0, 0, nullptr, pResult);
}

// A reply that is a warning or a condition: its severity.
uint16_t note(OFI *d, uint16_t cp, uint16_t sev, uint32_t recnbr) {
  uint16_t res = 0;
  uint16_t rc = BldErrMsg(cp, sev, d, 0, 0, recnbr, nullptr, &res);
  return QelSevMax(rc, res);
}

void dropLimit(OFI *u) { QelPut32(u->pIndexWork, kKeyStateNoLimit); }
bool noActiveRecord(const OFI *d) { return d->pAFE->minArNb == 0 && d->pAFE->maxArNb == 0; }

// The cursor after a record was reached by key: on it, key-positioned, the
// key buffer rebuilt from it, hold flag from the hold-cursor bit.
void moveCursor(OFI *u, OFI *d, uint32_t given, bool dropsLimit, uint16_t *pSev) {
  if (dropsLimit) dropLimit(u);
  d->cursorFlags |= CUR_KEYPOS;
  d->o_cursor = d->curRecNbr;
  *pSev = QelSevMax(*pSev, SetKEYAtCursor(u));
  RecSetHold(d, given);
}

// ---- reading a record -------------------------------------------------------

// The end of a multi-record walk: the held record given back and, with the
// update-intent bit, the last record reached locked, in one request list.
[[nodiscard]] uint16_t settleLock(OFI *d, uint32_t flags, uint32_t last) {
  if (last == 0 || (d->heldRecord == 0 && (flags & LDM_AF_UPDINT) == 0)) return SEV_OK;
  if (d->heldRecord == last && (flags & LDM_AF_UPDINT) != 0) return SEV_OK;
  return RecLockAs(d, flags, last);
}

// ---- reading ahead ---------------------------------------------------------------

// A walk of many records in key order reads slots scattered over the file
// (records sit where they were inserted), each one a miss in the processor's
// caches and often in its address translation too.  When the walk enters a
// leaf, the slots of all the entries ahead in it (as many as the call still
// reaches) are asked for at once, so that their reads overlap instead of
// waiting for memory one after the other; asking for them a few at a time,
// a fixed distance ahead, measured slower.  A step that does not reach the
// next entry so noted (the leaf ended, a duplicate chain began, the window
// ran out) notes the entries from there.
struct ReadAhead {
  static constexpr uint32_t kWindow = 256;  // at most the entries of one leaf
  uint32_t rns[kWindow];
  uint32_t cnt = 0, idx = 0;
};

// The step reached record rn; left records are still to come in this call.
void readAhead(OFI *u, const OFI *d, ReadAhead *ra, uint32_t rn, uint32_t left) {
  if (ra->idx < ra->cnt && ra->rns[ra->idx] == rn) {
    ++ra->idx;
    return;
  }
  ra->cnt = KeyPeekAhead(u, ra->rns, left < ReadAhead::kWindow ? left : ReadAhead::kWindow);
  ra->idx = 0;
  for (uint32_t i = 0; i < ra->cnt; ++i) RecioPrefetchSlot(d, ra->rns[i]);
}

// ---- replies ------------------------------------------------------------------

// The reply of a multi-record walk in key order.  With RecCount > 1 a
// record identical to the one returned just before, whose number follows
// it in the walk's direction, is not written again: the group before it
// counts it in a RECCNT.  A group is written as it stands when it counts
// one record (a RECAL only around several objects, no RECCNT); the first
// repeat opens it up for a RECAL with a RECCNT of 2, later ones raise that.
// The room each group asks for includes that RECAL and RECCNT, so a repeat
// always finds it, and the reply is the same as if every group had been
// written counted and the RECCNT of 1 taken out again once it was done.
struct WalkReply {
  uint8_t *pBuf;
  uint32_t cbBuf;
  uint8_t *pCur;
  uint32_t cbLeft;
  uint32_t objects = 0;       // objects per record (DataReturnChk)
  uint32_t keyLen = 0;        // L of the key OFI
  bool sized = false;         // the size check of the first group was made
  uint8_t *pGroup = nullptr;  // the group written last
  bool recal = false;         // it opens with a RECAL
  uint8_t *pReccnt = nullptr; // its RECCNT, once a repeat gave it one
  uint8_t *pRecord = nullptr; // its RECORD, null when records are not returned
  uint8_t *pCopy = nullptr;   // the record object returned last, when not in the reply
  uint32_t prevNbr = 0;       // its number, 0 when none
};

bool repeats(const OFI *d, const WalkReply &r, uint32_t recCount, uint32_t nbr, bool next) {
  if (r.prevNbr == 0 || recCount <= 1) return false;
  if (next ? nbr != r.prevNbr + 1 : nbr + 1 != r.prevNbr) return false;
  const uint8_t *pRec = d->pRecordBuf;
  const uint8_t *pPrev = r.pRecord != nullptr ? r.pRecord : r.pCopy;
  uint32_t len = QelObjLen(pRec);
  return len == QelObjLen(pPrev) && std::memcmp(pRec, pPrev, len) == 0;
}

// The bytes the group written last grows by when it counts one more record.
uint32_t countGrowth(const WalkReply &r) {
  return r.pReccnt != nullptr ? 0 : DDM_NUMOBJ_LEN + (r.recal ? 0 : kRecalLen);
}

// The group written last counts one record more; it has the room (the
// reserve its size check kept, checked again in case an object came out
// longer than that check expected).
void countRepeat(WalkReply *r) {
  if (r->pReccnt != nullptr) {
    QelPut32(r->pReccnt + DDM_HDR, QelObjRead32(r->pReccnt) + 1);
    return;
  }
  // The first repeat: a RECCNT of 2 behind the group's RECAL, which a
  // group of one object gets only now.
  const uint32_t cbIns = countGrowth(*r);
  uint8_t *pRecal = r->pGroup;
  uint8_t *pFrom = r->recal ? pRecal + kRecalLen : pRecal;
  std::memmove(pFrom + cbIns, pFrom, static_cast<size_t>(r->pCur - pFrom));
  r->pCur += cbIns;
  r->cbLeft -= cbIns;
  if (r->pRecord != nullptr) r->pRecord += cbIns;
  QelObjSetHdr(pRecal, static_cast<uint32_t>(r->pCur - pRecal), CP_RECAL);
  r->pReccnt = pRecal + kRecalLen;
  (void)QelObjWrite32(r->pReccnt, CP_RECCNT, 2);
  r->recal = true;
}

// Returns the record in the record buffer.  0, or the severity that stops
// the walk (a group that does not fit: 0xF211, nothing of it written).
[[nodiscard]] uint16_t returnRecord(OFI *u, OFI *d, uint32_t f, uint32_t recCount, WalkReply *r,
                                    uint32_t nbr, bool next) {
  if (repeats(d, *r, recCount, nbr, next) && countGrowth(*r) <= r->cbLeft) {
    countRepeat(r);
    r->prevNbr = nbr;
    return SEV_OK;
  }
  uint16_t sev;
  if (!r->sized) {
    if ((sev = RtnDtaLenChk(f, u, r->pBuf, r->cbBuf, recCount, 0)) != SEV_OK) return sev;
    r->sized = true;
  }
  const bool counted = recCount > 1;
  const bool recal = r->objects > 1;
  uint32_t need = (counted || recal ? kRecalLen : 0) + (counted ? uint32_t{DDM_NUMOBJ_LEN} : 0);
  if ((f & LDM_AF_RECNBR) != 0) need += DDM_NUMOBJ_LEN;
  if ((f & LDM_AF_KEYVAL) != 0) need += DDM_HDR + r->keyLen;
  if ((f & LDM_AF_NODATA) == 0) need += QelObjLen(d->pRecordBuf);
  if (need > r->cbLeft) {
    uint16_t res = 0;
    uint16_t rc = refuse(d, CP_RPY_F211, SEV_SEVERE, kDiagNoRoom, &res);
    return QelSevMax(rc, res);
  }
  uint8_t *pGroup = r->pCur;
  r->pGroup = pGroup;
  r->recal = recal;
  r->pReccnt = nullptr;
  r->pRecord = nullptr;
  if (recal && (sev = RECAL_bld(d, &r->pCur, &r->cbLeft)) != SEV_OK) return sev;
  if ((f & LDM_AF_RECNBR) != 0 && (sev = RECNBR_bld(d, nbr, &r->pCur, &r->cbLeft)) != SEV_OK)
    return sev;
  if ((f & LDM_AF_KEYVAL) != 0 && (sev = KEYVAL_bld(u, &r->pCur, &r->cbLeft)) != SEV_OK) return sev;
  if ((f & LDM_AF_NODATA) == 0) {
    uint8_t *pAt = r->pCur;
    if ((sev = RECORD_bld(d, &r->pCur, &r->cbLeft)) != SEV_OK) return sev;
    r->pRecord = pAt;
  }
  if (recal) QelObjSetHdr(pGroup, static_cast<uint32_t>(r->pCur - pGroup), CP_RECAL);
  // The next record is compared with this one: from the reply when it is
  // there, else from a copy.
  if (counted && r->pRecord == nullptr) std::memcpy(r->pCopy, d->pRecordBuf, QelObjLen(d->pRecordBuf));
  r->prevNbr = nbr;
  return SEV_OK;
}

// ---- shared checks --------------------------------------------------------------

// The first checks of every keyed worker: the access method (a refusal ends
// the command) and an index to position through.  0 to go on, else the
// severity that ends the command.
[[nodiscard]] uint16_t keyedOpenChk(OFI *u, OFI *d) {
  uint16_t res = 0;
  if (uint16_t rc = AccessMethodChk(d, kAccessMethodMask, &res); rc != 0) return rc;
  if (!keyed(u, d)) {
    uint16_t rc = refuse(d, CP_RPY_123C, SEV_ERROR, 0, &res);
    return rc != 0 ? rc : res;
  }
  return SEV_OK;
}

// The key value of a caller: a KEYVAL object of 7 to 261 bytes, copied into
// pKey (kKeyValMax bytes) with room behind it for the whole key.  A refusal
// builds its reply and joins its severity to *pAcc; the answer is
// BldErrMsg's (non-zero: the reply could not be logged).
[[nodiscard]] uint16_t takeKeyValue(OFI *d, const void *pKeyValBuf, uint8_t *pKey, uint16_t *pAcc) {
  const auto *p = static_cast<const uint8_t *>(pKeyValBuf);
  uint16_t res = 0, rc = 0;
  const uint32_t len = QelObjLen(p);
  if (QelObjCp(p) != CP_KEYVAL)
    rc = refuse(d, CP_RPY_1253, SEV_ERROR, QelObjCp(p), &res);
  else if (len < kKeyValMin || len > kKeyValMax)
    rc = refuse(d, CP_RPY_122D, SEV_ERROR, 0, &res);
  *pAcc = QelSevMax(*pAcc, res);
  if (rc != 0 || res != 0) return rc;
  std::memset(pKey, 0, kKeyValMax);
  std::memcpy(pKey, p, len);
  return SEV_OK;
}

bool knownRelOpr(uint16_t r) {
  return r == CP_RELOPR_EQGT || r == CP_RELOPR_GT || r == CP_RELOPR_EQ || r == CP_RELOPR_EQLT ||
         r == CP_RELOPR_LT;
}

// The check phase of next and previous in key order (next 1, previous 0).
// Its refusals gather (the largest severity kept); a non-zero answer ends
// the command.  A file without active records moves the cursor to the end
// (next) or the start (previous) and answers 0x120B.
[[nodiscard]] uint16_t VerifyKeyParms(OFI *u, OFI *d, uint32_t f, const void *pRecordBuf,
                                      uint32_t recCount, const uint32_t *pRecRtnCnt,
                                      uint32_t refusedMask, int next) {
  static constexpr char kProc[] = "SetKeyNxPr";
  if (uint16_t sev = keyedOpenChk(u, d); sev != SEV_OK) return sev;
  uint16_t acc = SEV_OK;
  QEL_CHECK(acc, CheckNodata(f, d, &res_));
  QEL_CHECK(acc, Updint_Chk(d, f, &res_));
  QEL_CHECK(acc, AccessFlagsChk(d, f, refusedMask, &res_));
  bool startOfFile = false;
  if (next == 0 && d->o_cursor == 0) {
    QEL_CHECK(acc, refuse(d, CP_RPY_120B, SEV_WARNING, 0, &res_));
    startOfFile = true;
  }
  QEL_CHECK(acc, ReturnBufferChk(d, pRecordBuf, f, kDiagRecordBuf, &res_));
  QEL_CHECK(acc, ReturnBufferChk(d, pRecRtnCnt, f, kDiagRecRtnCnt, &res_));
  const bool returns = (f & LDM_AF_NODATA) == 0 || (f & (LDM_AF_KEYVAL | LDM_AF_RECNBR)) != 0;
  if (recCount == 0 && returns)
    QEL_CHECK(acc, BldErrMsg(CP_RPY_1252, SEV_ERROR, d, CP_RECCNT, 0, 0, nullptr, &res_));
  (void)LockFile(d, kProc);
  if (noActiveRecord(d)) {
    d->o_cursor = next != 0 ? d->pAFE->eofNbr : 0;
    dropLimit(u);
    (void)SetKEYAtCursor(u);
    if (!startOfFile) {
      uint16_t res = 0;
      if (uint16_t rc = refuse(d, CP_RPY_120B, SEV_WARNING, 0, &res); rc != 0) {
        (void)UnLockFile(d, kProc);
        return rc;
      }
      acc = QelSevMax(acc, res);
    }
  }
  (void)UnLockFile(d, kProc);
  return acc;
}

// ---- next and previous in key order ------------------------------------------------

uint32_t walkKeys(SetNxtParms *p, bool next) {
  const char *kProc = next ? "DDMSetKeyNx" : "DDMSetKeyPr";
  if (p->pRecRtnCnt != nullptr) *p->pRecRtnCnt = 0;
  uint16_t sev = SEV_OK;
  OFI *d = openOf(p->FileHandle, &sev);
  if (d == nullptr) return sev;
  OFI *u = p->FileHandle;
  const uint32_t given = p->AccessFlags;
  const uint32_t f = given;
  sev = VerifyKeyParms(u, d, f, p->pRecordBuf, p->RecCount, p->pRecRtnCnt,
                       next ? kRefusedNx : kRefusedKey, next ? 1 : 0);
  if (sev != SEV_OK) return sev;
  if (next && d->o_cursor == d->pAFE->eofNbr) {
    dropLimit(u);
    return note(d, CP_RPY_120B, SEV_WARNING, 0);
  }
  (void)LockFile(d, kProc);
  // A held cursor not held again returns its record once more.
  bool stays = next && RecHeld(d) && (given & LDM_AF_HOLDCSR) == 0 && d->o_cursor != 0 &&
               QelObjCp(d->pRecordBuf) != CP_RECINA;
  WalkReply r{static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen,
              static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen};
  (void)DataReturnChk(f, &r.objects);
  r.keyLen = IndexKeyLength(u);
  uint32_t hPool = d->hPool;
  r.pCopy = static_cast<uint8_t *>(GetMemory(&hPool, d->pAFE->recLen + DDM_HDR, QELRUN_MEM_WORK));
  if (r.pCopy == nullptr) {
    (void)UnLockFile(d, kProc);
    return LogOutofMemory();
  }
  const uint32_t recCount = p->RecCount;
  uint32_t counted = 0, returned = 0, reached = 0;
  bool stopped = false;
  ReadAhead ahead;
  // True once a forward step of this command reached a record and moved the
  // cursor onto it: the index position stands on the cursor's record.
  bool onCursor = false;
  while (counted < recCount) {
    uint32_t rn = 0;
    const bool stayed = stays;
    if (stays) {
      rn = d->o_cursor;
      stays = false;
    } else {
      if (!next) dropLimit(u);
      const int mode = !next ? MAPKEY_PREV : onCursor ? MAPKEY_NEXT_ON : MAPKEY_NEXT;
      uint16_t st = MapKEYRecNum(u, &rn, nullptr, mode, 1);
      if (st > SEV_WARNING || (st == SEV_WARNING && u->keyEndStatus == BT_END)) {
        // The end (cursor already at the end or start, 0x120B given), or a failure.
        sev = QelSevMax(sev, st);
        if (st > SEV_WARNING) stopped = true;
        (void)UnLockFile(d, kProc);
        break;
      }
      sev = QelSevMax(sev, st);
    }
    if (next && recCount - counted > 1) readAhead(u, d, &ahead, rn, recCount - counted - 1);
    uint16_t s = RecReadRecord(d, f, rn, false, kProc);
    if (s != SEV_OK) {
      sev = QelSevMax(sev, s);
      stopped = true;
      break;
    }
    const uint16_t cp = QelObjCp(d->pRecordBuf);
    onCursor = next && !stayed && cp == CP_RECORD;
    if (cp == CP_RECINA) {
      // The entry's record went under the cursor: pass over it.  A cursor
      // that stayed keeps its key buffer, from which the next step finds
      // the record that now follows the old key.
      if (!stayed) {
        d->o_cursor = rn;
        sev = QelSevMax(sev, SetKEYAtCursor(u));
      }
    } else if (cp == CP_RECORD) {
      if (r.objects > 0) {
        s = returnRecord(u, d, f, recCount, &r, rn, next);
        if (s != SEV_OK) {
          sev = QelSevMax(sev, s);
          stopped = true;
          break;
        }
        returned += 1;
        if (p->pRecRtnCnt != nullptr) *p->pRecRtnCnt = returned;
      }
      counted += 1;
      moveCursor(u, d, given, !next, &sev);
      reached = rn;
    } else if (next && (f & LDM_AF_SKIPDMG) != 0) {
      sev = QelSevMax(sev, DamageRecordChk(d, SEV_WARNING));
      counted += 1;
      d->o_cursor = rn;
      sev = QelSevMax(sev, SetKEYAtCursor(u));
    } else {
      sev = QelSevMax(sev, DamageRecordChk(d, SEV_ERROR));
      stopped = true;
      break;
    }
    if (counted == recCount) break;
    (void)LockFile(d, kProc);
  }
  if (!stopped) sev = QelSevMax(sev, settleLock(d, f, reached));
  // At the end of the index the key buffer says so too.
  if (d->o_cursor == d->pAFE->eofNbr) (void)SetKEYAtCursor(u);
  (void)FreeMemory(d->hPool, r.pCopy, QELRUN_MEM_WORK);
  (void)UnLockFile(d, kProc);
  return sev;
}

// First (mode 1) or last (mode 2) record in key order.
uint16_t SetKeyFrsLst(OFI *u, uint32_t flags, uint8_t *pRecordBuf, uint32_t recordBufLen, int mode) {
  static constexpr char kProc[] = "SetKeyFrLs";
  OFI *d = u->pBaseLink;
  if (uint16_t sev = keyedOpenChk(u, d); sev != SEV_OK) return sev;
  uint16_t acc = SEV_OK;
  QEL_CHECK(acc, CheckNodata(flags, d, &res_));
  QEL_CHECK(acc, Updint_Chk(d, flags, &res_));
  QEL_CHECK(acc, AccessFlagsChk(d, flags, kRefusedKey, &res_));
  QEL_CHECK(acc, ReturnBufferChk(d, pRecordBuf, flags, kDiagRecordBuf, &res_));
  (void)LockFile(d, kProc);
  if (noActiveRecord(d)) {
    uint16_t res = 0;
    uint16_t rc = refuse(d, CP_RPY_1225, SEV_ERROR, 0, &res);
    (void)UnLockFile(d, kProc);
    return rc != 0 ? rc : QelSevMax(acc, res);
  }
  if (acc != SEV_OK) {
    (void)UnLockFile(d, kProc);
    return acc;
  }
  uint32_t rn = 0;
  uint16_t st = MapKEYRecNum(u, &rn, nullptr, mode, 1);
  if (st > SEV_WARNING || (st == SEV_WARNING && u->keyEndStatus == BT_END)) {
    (void)UnLockFile(d, kProc);
    return st;
  }
  uint16_t sev = st;
  uint16_t s = RecReadRecord(d, flags, rn, true, kProc);
  if (s == SEV_OK) s = DamageRecordChk(d, SEV_ERROR);
  if (s == SEV_OK) s = RecSingleReply(u, d, flags, pRecordBuf, recordBufLen);
  if (s != SEV_OK) return QelSevMax(sev, s);
  moveCursor(u, d, flags, true, &sev);
  return sev;
}

}  // namespace

// ---- by key value ------------------------------------------------------------------

uint32_t w_DDMSetKey(void *pParms) {
  static constexpr char kProc[] = "DDMSetKey";
  auto *p = static_cast<SetKeyParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetKey:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetKey:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetKey:&KeyValBuf", p->pKeyValBuf),
                        QEL_REC_ITEM("w_DDMSetKey:RelOpr", p->RelOpr),
                        QEL_REC_ITEM("w_DDMSetKey:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetKey:RecordBufLen", p->RecordBufLen)});
  uint16_t sev = SEV_OK;
  OFI *d = openOf(p->FileHandle, &sev);
  if (d == nullptr) return sev;
  OFI *u = p->FileHandle;
  if ((sev = keyedOpenChk(u, d)) != SEV_OK) return sev;
  const uint32_t f = p->AccessFlags;
  uint16_t acc = SEV_OK;
  QEL_CHECK(acc, CheckNodata(f, d, &res_));
  QEL_CHECK(acc, Updint_Chk(d, f, &res_));
  QEL_CHECK(acc, AccessFlagsChk(d, f, kRefusedKey, &res_));
  QEL_CHECK(acc, ReturnBufferChk(d, p->pRecordBuf, f, kDiagRecordBuf, &res_));
  QEL_CHECK(acc, AddressChk(d, p->pKeyValBuf, kDiagKeyVal, &res_));
  // The search works on a copy: the caller's object may have no room for
  // the whole key, and stays as it was given.
  uint8_t key[kKeyValMax];
  if (p->pKeyValBuf != nullptr) {
    if (uint16_t rc = takeKeyValue(d, p->pKeyValBuf, key, &acc); rc != 0) return rc;
  }
  if (!knownRelOpr(p->RelOpr)) QEL_CHECK(acc, refuse(d, CP_RPY_1251, SEV_ERROR, p->RelOpr, &res_));
  if (acc != SEV_OK) return acc;
  (void)LockFile(d, kProc);
  uint32_t rn = 0;
  sev = SetKEYValue(u, key, &rn, p->RelOpr);
  if (sev != SEV_OK && sev != SEV_WARNING) {
    (void)UnLockFile(d, kProc);
    return sev;
  }
  // The slot is asked for now, so that its miss overlaps the way to the read.
  RecioPrefetchSlot(d, rn);
  uint16_t s = RecReadRecord(d, f, rn, true, kProc);
  if (s == SEV_OK) s = DamageRecordChk(d, SEV_ERROR);
  if (s == SEV_OK)
    s = RecSingleReply(u, d, f, static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen);
  if (s != SEV_OK) return QelSevMax(sev, s);
  moveCursor(u, d, f, true, &sev);
  return sev;
}

// ---- first and last in key order ---------------------------------------------------

uint32_t w_DDMSetKeyFr(void *pParms) {
  auto *p = static_cast<SetKeyFrParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetKeyFr:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetKeyFr:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetKeyFr:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetKeyFr:RecordBufLen", p->RecordBufLen)});
  uint16_t sev = SEV_OK;
  if (openOf(p->FileHandle, &sev) == nullptr) return sev;
  return SetKeyFrsLst(p->FileHandle, p->AccessFlags, static_cast<uint8_t *>(p->pRecordBuf),
                      p->RecordBufLen, MAPKEY_FIRST);
}

uint32_t w_DDMSetKeyLs(void *pParms) {
  auto *p = static_cast<SetKeyLsParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetKeyLs:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetKeyLs:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetKeyLs:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetKeyLs:RecordBufLen", p->RecordBufLen)});
  uint16_t sev = SEV_OK;
  if (openOf(p->FileHandle, &sev) == nullptr) return sev;
  return SetKeyFrsLst(p->FileHandle, p->AccessFlags, static_cast<uint8_t *>(p->pRecordBuf),
                      p->RecordBufLen, MAPKEY_LAST);
}

// ---- next and previous in key order ------------------------------------------------

uint32_t w_DDMSetKeyNx(void *pParms) {
  auto *p = static_cast<SetKeyNxParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetKeyNx:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetKeyNx:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetKeyNx:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetKeyNx:RecordBufLen", p->RecordBufLen),
                        QEL_REC_ITEM("w_DDMSetKeyNx:RecCount", p->RecCount),
                        QEL_REC_ITEM("w_DDMSetKeyNx:&RecRtnCnt", p->pRecRtnCnt)});
  return walkKeys(p, true);
}

uint32_t w_DDMSetKeyPr(void *pParms) {
  auto *p = static_cast<SetKeyPrParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetKeyPr:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetKeyPr:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetKeyPr:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetKeyPr:RecordBufLen", p->RecordBufLen),
                        QEL_REC_ITEM("w_DDMSetKeyPr:RecCount", p->RecCount),
                        QEL_REC_ITEM("w_DDMSetKeyPr:&RecRtnCnt", p->pRecRtnCnt)});
  return walkKeys(p, false);
}

// ---- the next record with the same key ----------------------------------------------

uint32_t w_DDMSetNxtKe(void *pParms) {
  static constexpr char kProc[] = "DDMSetNxtKe";
  auto *p = static_cast<SetNxtKeParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetNxtKe:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetNxtKe:AccessFlags", p->AccessFlags),
                        QEL_REC_ITEM("w_DDMSetNxtKe:&KeyValBuf", p->pKeyValBuf),
                        QEL_REC_ITEM("w_DDMSetNxtKe:&RecordBuf", p->pRecordBuf),
                        QEL_REC_ITEM("w_DDMSetNxtKe:RecordBufLen", p->RecordBufLen)});
  uint16_t sev = SEV_OK;
  OFI *d = openOf(p->FileHandle, &sev);
  if (d == nullptr) return sev;
  OFI *u = p->FileHandle;
  if (d->o_cursor == d->pAFE->eofNbr && keyed(u, d)) {
    dropLimit(u);
    return note(d, CP_RPY_120B, SEV_WARNING, 0);
  }
  if ((sev = keyedOpenChk(u, d)) != SEV_OK) return sev;
  const uint32_t f = p->AccessFlags;
  uint16_t acc = SEV_OK;
  QEL_CHECK(acc, CheckNodata(f, d, &res_));
  QEL_CHECK(acc, Updint_Chk(d, f, &res_));
  QEL_CHECK(acc, AccessFlagsChk(d, f, kRefusedKey, &res_));
  QEL_CHECK(acc, ReturnBufferChk(d, p->pRecordBuf, f, kDiagRecordBuf, &res_));
  if (acc != SEV_OK) return acc;
  QEL_CHECK(acc, AddressChk(d, p->pKeyValBuf, kDiagKeyVal, &res_));
  if (acc != SEV_OK) return acc;
  uint8_t key[kKeyValMax];
  if (uint16_t rc = takeKeyValue(d, p->pKeyValBuf, key, &acc); rc != 0) return rc;
  if (acc == SEV_OK && QelObjDataLen(key) > IndexKeyLength(u))
    QEL_CHECK(acc, refuse(d, CP_RPY_122D, SEV_ERROR, 0, &res_));
  if (acc != SEV_OK) return acc;
  (void)LockFile(d, kProc);
  if (noActiveRecord(d)) {
    uint16_t res = 0;
    uint16_t rc = refuse(d, CP_RPY_1225, SEV_ERROR, 0, &res);
    (void)UnLockFile(d, kProc);
    return rc != 0 ? rc : res;
  }
  const uint32_t given = f;
  const bool moves = !(RecHeld(d) && (given & LDM_AF_HOLDCSR) == 0 && d->o_cursor != 0 &&
                       QelObjCp(d->pRecordBuf) != CP_RECINA);
  const bool fromStart = d->o_cursor == 0;
  uint32_t rn = 0;
  sev = MapKEYRecNum(u, &rn, key, MAPKEY_NEXT, moves ? 1 : 0);
  if (sev > SEV_WARNING) {
    (void)UnLockFile(d, kProc);
    return sev;
  }
  const uint32_t eof = d->pAFE->eofNbr;
  if (rn != 0 && rn < eof) {
    uint16_t s = RecReadRecord(d, f, rn, true, kProc);
    if (s == SEV_OK) s = DamageRecordChk(d, SEV_ERROR);
    if (s == SEV_OK && fromStart) {
      // From the start of file the first record in key order is the next
      // one; it is returned only when its key begins with the value given.
      uint8_t built[kKeyValMax];
      const uint32_t n = QelObjDataLen(key);
      s = BuildKEY(u, d->pRecordBuf, built, sizeof built, 0);
      if (s == SEV_OK && (QelObjDataLen(built) < n ||
                          std::memcmp(QelObjData(built), QelObjData(key), n) != 0)) {
        d->o_cursor = eof;
        (void)SetKEYAtCursor(u);
        dropLimit(u);
        (void)UnLockFile(d, kProc);
        RecSetHold(d, given);
        return QelSevMax(sev, note(d, CP_RPY_120B, SEV_WARNING, 0));
      }
    }
    if (s == SEV_OK)
      s = RecSingleReply(u, d, f, static_cast<uint8_t *>(p->pRecordBuf), p->RecordBufLen);
    if (s != SEV_OK) return QelSevMax(sev, s);
    if (moves) {
      d->cursorFlags |= CUR_KEYPOS;
      d->o_cursor = d->curRecNbr;
      sev = QelSevMax(sev, SetKEYAtCursor(u));
    }
  } else {
    (void)UnLockFile(d, kProc);
    if (d->o_cursor == eof) (void)SetKEYAtCursor(u);
  }
  RecSetHold(d, given);
  return sev;
}

// ---- key limits ---------------------------------------------------------------------

uint32_t w_DDMSetKeyLm(void *pParms) {
  auto *p = static_cast<SetKeyLmParms *>(pParms);
  RecTrace(kComponent, {QEL_REC_ITEM("w_DDMSetKeyLm:FileHandle", p->FileHandle),
                        QEL_REC_ITEM("w_DDMSetKeyLm:&LowKeyLim", p->pLowKeyLim),
                        QEL_REC_ITEM("w_DDMSetKeyLm:&HiKeyLim", p->pHiKeyLim)});
  uint16_t sev = SEV_OK;
  OFI *d = openOf(p->FileHandle, &sev);
  if (d == nullptr) return sev;
  OFI *u = p->FileHandle;
  if ((sev = keyedOpenChk(u, d)) != SEV_OK) return sev;
  uint16_t acc = SEV_OK;
  // Limits compare keys in index form byte by byte over the whole key,
  // which a descending field would turn upside down.
  if ((u->pAFE->flags & AFE_NO_DESCKEY) == 0)
    QEL_CHECK(acc, refuse(d, CP_RPY_123C, SEV_ERROR, 0, &res_));
  const struct {
    const void *pObj;
    uint16_t cp;
  } limits[] = {{p->pLowKeyLim, CP_LOWKEYLIM}, {p->pHiKeyLim, CP_HIKEYLIM}};
  for (const auto &l : limits) {
    QEL_CHECK(acc, AddressChk(d, l.pObj, kDiagKeyVal, &res_));
    if (l.pObj == nullptr) continue;
    const auto *pObj = static_cast<const uint8_t *>(l.pObj);
    if (QelObjCp(pObj) != l.cp) QEL_CHECK(acc, refuse(d, CP_RPY_1253, SEV_ERROR, QelObjCp(pObj), &res_));
    if (QelObjLen(pObj) < DDM_HDR) QEL_CHECK(acc, refuse(d, CP_RPY_122D, SEV_ERROR, 0, &res_));
  }
  if (acc != SEV_OK) return acc;
  uint32_t rn = 0;
  sev = SetKEYLimits(u, static_cast<const uint8_t *>(p->pLowKeyLim),
                     static_cast<const uint8_t *>(p->pHiKeyLim), &rn);
  if (sev != SEV_OK) return sev;
  if ((sev = RecReleaseHeld(d)) != SEV_OK) return sev;
  // The cursor is held on the first record of the range: the next step
  // forward returns it.
  d->o_cursor = rn;
  d->cursorFlags |= CUR_KEYPOS | CUR_HOLD;
  return SetKEYAtCursor(u);
}
