// qelrnam - record file layout and record I/O.
//
// A record file is a plain file of fixed-size slots, record n in the slot at
// (n - 1) x S.  Every transfer between the data manager and a record or
// index file is a request list built in the open's I/O parameter area
// (OFI::ioArea, layout in recio.h) and run by FileIO: lock and unlock
// entries for the record lock, a seek and one read or write.  FileIO keeps
// the open's held-record state and, when a list fails part-way, undoes the
// lock changes its completed entries made, so an open always holds exactly
// one record lock or none, as the bookkeeping says.
//
// Nothing here allocates memory: a record access is one list in the OFI's
// fixed area, and a seek followed by its transfer goes to the operating
// system as one positioned read or write.
//
// Slot offsets and record-lock ranges are computed in 64 bits and handed to
// the platform's large-file services: a file of 32-bit record numbers
// reaches far past 4 GiB, and no stored format holds a byte offset.
#include <cstring>

#include "entry/entry.h"
#include "files/files.h"
#include "files/recio.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelldm.h"

namespace {

// Entry sizes and fields of the request list (layout in recio.h).
constexpr uint32_t kRangeEntry = IO_RANGE_ENTRY_SIZE;
constexpr uint32_t kRangeSize = 8 + 4;  // u64 offset, u32 length
constexpr uint32_t kSeekEntry = IO_SEEK_ENTRY_SIZE;
constexpr uint32_t kXferEntry = IO_XFER_ENTRY_SIZE;
constexpr uint32_t kXferAddr = 2, kXferCount = 10, kXferDone = IO_XFER_DONE_AT, kXferPhyEof = 18;
constexpr uint32_t kSeekOffset = 4, kSeekPos = IO_SEEK_POS_AT;

static_assert(2 * kRangeEntry + kSeekEntry + kXferEntry <= OFI_IOAREA_SIZE,
              "the I/O area holds an unlock, a lock, a seek and a transfer");
static_assert(3 * kRangeEntry <= OFI_IOAREA_SIZE, "the I/O area holds FileIO's undo list");

// The largest record: a slot never exceeds this, so every slot offset and
// record-lock range of a 32-bit record number ends below 2^48, far under the
// bytes the platform keeps for the sharing modes.
constexpr uint64_t kMaxSlot = 64000 + DDM_HDR;
static_assert(uint64_t{UINT32_MAX} * kMaxSlot <= static_cast<uint64_t>(PLAT_LOCK_END),
              "record-lock ranges stay below the sharing region");

// Slots a file can hold: record numbers 1 to 0xFFFFFFFE, so that PHYEOF and
// EOFNBR, one past the last, fit in 32 bits.
constexpr uint32_t kMaxSlots = UINT32_MAX - 1;

uint64_t get64(const uint8_t *p) { return QelGet32(p) | uint64_t{QelGet32(p + 4)} << 32; }
void put64(uint8_t *p, uint64_t v) {
  QelPut32(p, static_cast<uint32_t>(v));
  QelPut32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint8_t *xferAddr(const uint8_t *pEntry) {
  uint8_t *p = nullptr;
  memcpy(&p, pEntry + kXferAddr, sizeof p);
  return p;
}

// Size of the entry at p, 0 for an unknown kind or one that does not fit in
// the cbLeft bytes left of the list.
uint32_t entrySize(const uint8_t *p, uint32_t cbLeft) {
  if (cbLeft < 2) return 0;
  uint32_t cb = 0;
  switch (QelGet16(p)) {
    case IO_LOCK:
    case IO_UNLOCK:
      if (cbLeft < 4) return 0;
      cb = 4 + kRangeSize * QelGet16(p + 2);
      break;
    case IO_SEEK: cb = kSeekEntry; break;
    case IO_READ:
    case IO_WRITE: cb = kXferEntry; break;
    default: return 0;
  }
  return cb <= cbLeft ? cb : 0;
}

// Locks (lock 1) or unlocks one range, without waiting.
APIRET lockRange(HFILE hFile, uint64_t off, uint32_t len, bool lock) {
  FILELOCKL fl{static_cast<LONGLONG>(off), static_cast<LONGLONG>(len)};
  if (lock) return DosSetFileLocksL(hFile, nullptr, &fl, 0, 0);
  return DosSetFileLocksL(hFile, &fl, nullptr, 0, 0);
}

// Runs a lock or unlock entry: all its ranges or none (a lock entry whose
// later range fails gives back the ranges it took).
APIRET runRanges(HFILE hFile, const uint8_t *p, bool lock) {
  uint16_t n = QelGet16(p + 2);
  for (uint16_t i = 0; i < n; ++i) {
    const uint8_t *r = p + 4 + kRangeSize * i;
    APIRET rc = lockRange(hFile, get64(r), QelGet32(r + 8), lock);
    if (rc != NO_ERROR) {
      if (lock)
        for (uint16_t j = 0; j < i; ++j) {
          const uint8_t *q = p + 4 + kRangeSize * j;
          (void)lockRange(hFile, get64(q), QelGet32(q + 8), false);
        }
      return rc;
    }
  }
  return NO_ERROR;
}

// A short read or write becomes an error code, as TORVRead and TORVWrite say.
APIRET shortTransfer(bool read, uint32_t cb, uint32_t cbActual) {
  if (cbActual >= cb) return NO_ERROR;
  if (read) return cbActual != 0 ? ERROR_READ_FAULT : ERROR_HANDLE_EOF;
  return cbActual != 0 ? ERROR_WRITE_FAULT : ERROR_DISK_FULL;
}

// In a file of object slots the last slot may end with its object: a short
// read of a slot that still holds the whole object is a whole record.  Only
// slot reads qualify (a block read of an index file never does).
bool shortReadHoldsObject(const AFE *pAFE, APIRET rc, const uint8_t *pBuf, uint32_t cb,
                          uint32_t cbActual) {
  if (rc != ERROR_READ_FAULT || pAFE == nullptr || RecioBareSlots(pAFE)) return false;
  if (cb != pAFE->recLen + DDM_HDR) return false;
  return cbActual >= 4 && cbActual >= QelObjLen(pBuf);
}

// Runs one transfer entry; pos is the offset when the transfer is carried
// out together with the seek before it (one positioned call), else -1.
APIRET runTransfer(HFILE hFile, uint8_t *p, int64_t pos, AFE *pAFE) {
  bool read = QelGet16(p) == IO_READ;
  uint8_t *pBuf = xferAddr(p);
  uint32_t cb = QelGet32(p + kXferCount);
  ULONG cbActual = 0;
  APIRET rc;
  if (pos >= 0) {
    rc = read ? PlatReadAt(hFile, pos, pBuf, cb, &cbActual)
              : PlatWriteAt(hFile, pos, pBuf, cb, &cbActual);
    if (rc == NO_ERROR) rc = shortTransfer(read, cb, cbActual);
  } else {
    rc = read ? TORVRead(hFile, pBuf, cb, &cbActual) : TORVWrite(hFile, pBuf, cb, &cbActual);
  }
  QelPut32(p + kXferDone, cbActual);
  if (read && shortReadHoldsObject(pAFE, rc, pBuf, cb, cbActual)) rc = NO_ERROR;
  // The slot is written: its extent number counts it now.
  uint32_t phyEof = QelGet32(p + kXferPhyEof);
  if (!read && rc == NO_ERROR && phyEof != 0 && pAFE != nullptr) pAFE->phyEof = phyEof;
  return rc;
}

// Record-lock range of record n: (n - 1) x (RECLEN + 6), RECLEN + 6 bytes,
// whatever the slot format, so that every open of the file agrees.
void lockRangeOf(const AFE *pAFE, uint32_t recNbr, uint64_t *pOff, uint32_t *pLen) {
  uint32_t len = pAFE->recLen + DDM_HDR;
  *pOff = uint64_t{recNbr - 1} * len;
  *pLen = len;
}

// The held-record bookkeeping after a list that took or released the lock.
void setHeld(OFI *pOfi, uint32_t recNbr) {
  pOfi->heldRecord = recNbr;
  if (recNbr != 0)
    pOfi->cursorFlags |= CUR_LOCKHELD;
  else
    pOfi->cursorFlags &= static_cast<uint8_t>(~CUR_LOCKHELD);
}

}  // namespace

// ---- slot formats ------------------------------------------------------------

bool RecioBareSlots(const AFE *pAFE) {
  return pAFE->fileClass == CP_FILCLS_SEQUENTIAL && pAFE->recLenCl == CP_RECLENCL_FIXED &&
         (pAFE->capabilities & CAP_DEL) == 0;
}

uint32_t RecioSlotSize(const AFE *pAFE) {
  return RecioBareSlots(pAFE) ? pAFE->recLen : pAFE->recLen + DDM_HDR;
}

void RecioPrefetchSlot(const OFI *pBase, uint32_t n) {
  if (n == 0) return;
  const uint32_t s = RecioSlotSize(pBase->pAFE);
  PlatPrefetch(pBase->hFile, static_cast<LONGLONG>(uint64_t{n - 1} * s), s);
}

void RecioSetInactive(const AFE *pAFE, uint8_t *pBuf) {
  uint32_t nbr = pAFE->recLenCl == CP_RECLENCL_FIXED ? pAFE->recLen : RECINA_ANY_LENGTH;
  QelObjWrite32(pBuf, CP_RECINA, nbr);
}

// ---- list builders ---------------------------------------------------------------

void IoAppendRange(uint8_t **ppCur, uint32_t *pcbList, uint16_t kind, uint64_t off, uint32_t len) {
  uint8_t *p = *ppCur;
  QelPut16(p, kind);
  QelPut16(p + 2, 1);
  put64(p + 4, off);
  QelPut32(p + 12, len);
  *ppCur += kRangeEntry;
  *pcbList += kRangeEntry;
}

void IoAppendSeek(uint8_t **ppCur, uint32_t *pcbList, int64_t off) {
  uint8_t *p = *ppCur;
  QelPut16(p, IO_SEEK);
  QelPut16(p + 2, FILE_BEGIN);
  put64(p + kSeekOffset, static_cast<uint64_t>(off));
  put64(p + kSeekPos, 0);
  *ppCur += kSeekEntry;
  *pcbList += kSeekEntry;
}

void IoAppendTransfer(uint8_t **ppCur, uint32_t *pcbList, uint16_t kind, void *pBuf, uint32_t cb) {
  uint8_t *p = *ppCur;
  QelPut16(p, kind);
  memcpy(p + kXferAddr, &pBuf, sizeof pBuf);
  QelPut32(p + kXferCount, cb);
  QelPut32(p + kXferDone, 0);
  QelPut32(p + kXferPhyEof, 0);
  *ppCur += kXferEntry;
  *pcbList += kXferEntry;
}

// ---- slot transfers ----------------------------------------------------------------

uint16_t FileIO_ReadParms_Set(OFI *pBase, uint32_t slotIndex, uint8_t **ppCur, uint32_t *pcbList) {
  const AFE *pAFE = pBase->pAFE;
  uint8_t *pBuf = pBase->pRecordBuf;
  // A direct file need not reach its highest record number: slots at or
  // beyond the physical end are inactive and never read.
  if (pAFE->fileClass == CP_FILCLS_DIRECT && slotIndex + 1 >= pAFE->phyEof) {
    RecioSetInactive(pAFE, pBuf);
    return SEV_OK;
  }
  uint64_t off;
  uint32_t cb;
  void *pDst;
  if (RecioBareSlots(pAFE)) {
    // A bare slot holds only the record's bytes: the buffer gets the RECORD
    // header the slot does not store.
    QelObjSetHdr(pBuf, pAFE->recLen + DDM_HDR, CP_RECORD);
    off = uint64_t{slotIndex} * pAFE->recLen;
    cb = pAFE->recLen;
    pDst = pBuf + DDM_HDR;
  } else {
    cb = pAFE->recLen + DDM_HDR;
    off = uint64_t{slotIndex} * cb;
    pDst = pBuf;
  }
  IoAppendSeek(ppCur, pcbList, static_cast<int64_t>(off));
  IoAppendTransfer(ppCur, pcbList, IO_READ, pDst, cb);
  return SEV_OK;
}

uint16_t FileIO_WriteParms_Set(OFI *pBase, uint32_t slotIndex, uint32_t minLen, uint8_t **ppCur,
                               uint32_t *pcbList) {
  AFE *pAFE = pBase->pAFE;
  uint8_t *pBuf = pBase->pRecordBuf;
  // PHYEOF and EOFNBR count one past the highest slot: record 0xFFFFFFFF has
  // no number after it, so it cannot be written.
  if (slotIndex >= kMaxSlots) {
    uint16_t sev = SEV_OK;
    uint16_t rc = BldErrMsg(CP_RPY_120C, SEV_ERROR, pBase, 0, 0, slotIndex + 1, nullptr, &sev);
    return QelSevMax(rc, sev);
  }
  bool bare = RecioBareSlots(pAFE);
  uint32_t s = bare ? pAFE->recLen : pAFE->recLen + DDM_HDR;
  uint64_t off = uint64_t{slotIndex} * s;
  const uint8_t *pSrc = pBuf;
  uint32_t cb;
  if (pBase->bufferedInserts == 1) {
    cb = pBase->bufferedCount;
  } else if (bare) {
    pSrc = pBuf + DDM_HDR;
    cb = s;
  } else {
    // Written up to the longer of the new object and the old one (minLen),
    // zeros in between, so a shorter record never leaves the old tail.
    uint32_t len = QelObjLen(pBuf);
    if (len > s) len = s;
    if (len == s) {
      cb = s;
    } else if (minLen == 0) {
      memset(pBuf + len, 0, s - len);
      cb = s;
    } else if (len >= minLen) {
      cb = len;
    } else {
      if (minLen > s) minLen = s;
      memset(pBuf + len, 0, minLen - len);
      cb = minLen;
    }
  }
  // The PHYEOF the write leaves, stored once it is done (0: unchanged).
  uint32_t phyEof = 0;
  if (pBase->bufferedInserts == 1)
    phyEof = pAFE->eofNbr;
  else if (slotIndex + 1 >= pAFE->phyEof)
    phyEof = pAFE->phyEof + 1;
  IoAppendSeek(ppCur, pcbList, static_cast<int64_t>(off));
  uint8_t *pXfer = *ppCur;
  IoAppendTransfer(ppCur, pcbList, IO_WRITE, const_cast<uint8_t *>(pSrc), cb);
  QelPut32(pXfer + kXferPhyEof, phyEof);
  return SEV_OK;
}

// A run of slots goes to the file in one positioned write: the records of an
// insertion that extends the file take consecutive numbers, so their slots
// lie side by side and one call replaces one per record.
uint16_t FileIO_WriteRun(OFI *pBase, uint32_t first, uint32_t count, const uint8_t *pImages,
                         int force, uint32_t *pWritten, bool *pRefused) {
  AFE *pAFE = pBase->pAFE;
  *pWritten = 0;
  *pRefused = false;
  if (count == 0) return SEV_OK;
  const uint32_t s = RecioSlotSize(pAFE);
  const uint32_t lockLen = pAFE->recLen + DDM_HDR;
  if (first == 0 || first > pAFE->phyEof || uint64_t{first} + count - 1 > kMaxSlots ||
      uint64_t{count} * lockLen > UINT32_MAX) {
    *pRefused = true;
    return SEV_OK;
  }
  const uint64_t lockOff = uint64_t{first - 1} * lockLen;
  uint32_t done = 0;
  if (force != 0) {
    uint8_t *pCur = pBase->ioArea;
    uint32_t cbList = 0;
    IoAppendRange(&pCur, &cbList, IO_LOCK, lockOff, count * lockLen);
    if (FileIO_Execute(pBase->hFile, pBase->ioArea, cbList, &done, pAFE) != NO_ERROR) {
      *pRefused = true;
      return SEV_OK;
    }
  }
  // Each slot at or past PHYEOF raises it by one, as its own write would.
  auto phyEofAfter = [&](uint32_t slots) {
    const uint32_t end = first + slots;
    return end > pAFE->phyEof ? end : pAFE->phyEof;
  };
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0;
  IoAppendSeek(&pCur, &cbList, static_cast<int64_t>(uint64_t{first - 1} * s));
  uint8_t *pXfer = pCur;
  IoAppendTransfer(&pCur, &cbList, IO_WRITE, const_cast<uint8_t *>(pImages), count * s);
  const uint32_t phyEof = phyEofAfter(count);
  QelPut32(pXfer + kXferPhyEof, phyEof != pAFE->phyEof ? phyEof : 0);
  APIRET rc = FileIO_Execute(pBase->hFile, pBase->ioArea, cbList, &done, pAFE);
  const uint32_t cbDone = QelGet32(pXfer + kXferDone);
  if (force != 0) {
    pCur = pBase->ioArea;
    cbList = 0;
    IoAppendRange(&pCur, &cbList, IO_UNLOCK, lockOff, count * lockLen);
    (void)FileIO_Execute(pBase->hFile, pBase->ioArea, cbList, &done, pAFE);
  }
  if (rc == NO_ERROR) {
    *pWritten = count;
    return SEV_OK;
  }
  const uint32_t whole = cbDone / s;
  *pWritten = whole;
  if (whole != 0) pAFE->phyEof = phyEofAfter(whole);
  // The slot after the last whole one got none of its bytes: its own write
  // would have found the disk full.
  if (cbDone != 0 && cbDone % s == 0 && rc == ERROR_WRITE_FAULT) rc = ERROR_DISK_FULL;
  uint16_t res = 0;
  uint16_t bld = Err_Msg(static_cast<uint16_t>(rc), pBase, pAFE->pFileName, &res);
  return QelSevMax(bld, res);
}

// ---- record locks ------------------------------------------------------------------

uint16_t Lock_Unlock(OFI *pOfi, uint32_t recNbr, uint8_t **ppCur, uint32_t *pcbList, int force,
                     int lock) {
  if ((pOfi->shareMode & SHARE_LOCKING) == 0 && force != 1) return SEV_OK;
  uint64_t off;
  uint32_t len;
  lockRangeOf(pOfi->pAFE, recNbr, &off, &len);
  IoAppendRange(ppCur, pcbList, lock == 1 ? IO_LOCK : IO_UNLOCK, off, len);
  return SEV_OK;
}

uint16_t SetRecordLock(OFI *pOfi, uint32_t accessFlags, uint32_t recNbr, uint8_t **ppCur,
                       uint32_t *pcbList, int force, int *pReleasesLock, int *pTakesLock,
                       int releaseWithoutUpdInt) {
  bool updInt = (accessFlags & LDM_AF_UPDINT) != 0;
  uint32_t held = pOfi->heldRecord;
  *pReleasesLock = 0;
  *pTakesLock = 0;
  if (releaseWithoutUpdInt != 0 && !updInt && held != 0) {
    (void)Lock_Unlock(pOfi, held, ppCur, pcbList, force, 0);
    *pReleasesLock = 1;
  }
  if (updInt) {
    if (held != 0 && held != recNbr) {
      (void)Lock_Unlock(pOfi, held, ppCur, pcbList, force, 0);
      *pReleasesLock = 1;
    }
    if (held != recNbr) {
      (void)Lock_Unlock(pOfi, recNbr, ppCur, pcbList, force, 1);
      *pTakesLock = 1;
    }
  }
  return SEV_OK;
}

// ---- running a list -------------------------------------------------------------------

APIRET TORVRead(HFILE hFile, void *pBuf, uint32_t cb, uint32_t *pcbActual) {
  ULONG cbActual = 0;
  APIRET rc = DosRead(hFile, pBuf, cb, &cbActual);
  *pcbActual = cbActual;
  return rc != NO_ERROR ? rc : shortTransfer(true, cb, cbActual);
}

APIRET TORVWrite(HFILE hFile, const void *pBuf, uint32_t cb, uint32_t *pcbActual) {
  ULONG cbActual = 0;
  APIRET rc = DosWrite(hFile, pBuf, cb, &cbActual);
  *pcbActual = cbActual;
  return rc != NO_ERROR ? rc : shortTransfer(false, cb, cbActual);
}

APIRET FileIO_Execute(HFILE hFile, uint8_t *pList, uint32_t cbList, uint32_t *pDone, AFE *pAFE) {
  *pDone = 0;
  uint32_t off = 0;
  while (off < cbList) {
    uint8_t *p = pList + off;
    uint32_t cb = entrySize(p, cbList - off);
    if (cb == 0) return ERROR_INVALID_PARAMETER;
    APIRET rc = NO_ERROR;
    switch (QelGet16(p)) {
      case IO_LOCK: rc = runRanges(hFile, p, true); break;
      case IO_UNLOCK: rc = runRanges(hFile, p, false); break;
      case IO_SEEK: {
        // A seek followed by its transfer is one positioned system call.
        int64_t pos = static_cast<int64_t>(get64(p + kSeekOffset));
        uint8_t *pNext = p + cb;
        uint32_t cbNext = off + cb < cbList ? entrySize(pNext, cbList - off - cb) : 0;
        uint16_t kNext = cbNext != 0 ? QelGet16(pNext) : 0;
        if (QelGet16(p + 2) == FILE_BEGIN && (kNext == IO_READ || kNext == IO_WRITE)) {
          put64(p + kSeekPos, static_cast<uint64_t>(pos));
          *pDone += 1;
          rc = runTransfer(hFile, pNext, pos, pAFE);
          if (rc != NO_ERROR) return rc;
          cb += cbNext;
          break;
        }
        LONGLONG newPos = 0;
        rc = DosSetFilePtrL(hFile, pos, QelGet16(p + 2), &newPos);
        if (rc == NO_ERROR) put64(p + kSeekPos, static_cast<uint64_t>(newPos));
        break;
      }
      case IO_READ:
      case IO_WRITE: rc = runTransfer(hFile, p, -1, pAFE); break;
    }
    if (rc != NO_ERROR) return rc;
    *pDone += 1;
    off += cb;
  }
  return NO_ERROR;
}

uint16_t FileIO(OFI *pOfi, uint32_t cbList, int releasesLock, int takesLock, uint32_t recNbr) {
  if (releasesLock) (void)LockFile(pOfi, "FileIO");
  uint16_t sev = SEV_OK;
  uint32_t done = 0;
  APIRET rc = NO_ERROR;
  if (cbList != 0) rc = FileIO_Execute(pOfi->hFile, pOfi->ioArea, cbList, &done, pOfi->pAFE);
  if (rc == NO_ERROR) {
    if (takesLock)
      setHeld(pOfi, recNbr);
    else if (releasesLock)
      setHeld(pOfi, 0);
  } else {
    uint16_t res = 0;
    uint16_t bld = Err_Msg(static_cast<uint16_t>(rc), pOfi, pOfi->pAFE->pFileName, &res);
    sev = QelSevMax(bld, res);
    // Give back what the completed entries changed: the open ends holding
    // exactly the record lock it held before the list.  A lock the list
    // took only for its own span (a forced lock whose unlock did not run)
    // is given back too.
    bool taken = false, released = false;
    uint32_t prevHeld = pOfi->heldRecord;
    uint64_t spanOff = 0;
    uint32_t spanLen = 0;
    const uint8_t *p = pOfi->ioArea;
    for (uint32_t i = 0, off = 0; i < done && off < cbList; ++i) {
      uint32_t cb = entrySize(p + off, cbList - off);
      if (cb == 0) break;
      uint16_t kind = QelGet16(p + off);
      if (kind == IO_LOCK && takesLock) {
        setHeld(pOfi, recNbr);
        taken = true;
      } else if (kind == IO_UNLOCK && releasesLock && !released) {
        setHeld(pOfi, 0);
        released = true;
      } else if (kind == IO_LOCK) {
        spanOff = get64(p + off + 4);
        spanLen = QelGet32(p + off + 12);
      } else if (kind == IO_UNLOCK && spanLen != 0 && get64(p + off + 4) == spanOff) {
        spanLen = 0;
      }
      off += cb;
    }
    uint8_t *pCur = pOfi->ioArea;
    uint32_t cbUndo = 0;
    if (released && prevHeld != 0) (void)Lock_Unlock(pOfi, prevHeld, &pCur, &cbUndo, 1, 1);
    if (taken) (void)Lock_Unlock(pOfi, recNbr, &pCur, &cbUndo, 1, 0);
    if (spanLen != 0) IoAppendRange(&pCur, &cbUndo, IO_UNLOCK, spanOff, spanLen);
    if (cbUndo != 0) (void)FileIO(pOfi, cbUndo, taken ? 1 : 0, released ? 1 : 0, prevHeld);
  }
  if (releasesLock) (void)UnLockFile(pOfi, "FileIO");
  return sev;
}

// ---- entry-lock points -----------------------------------------------------------------

uint16_t LockFile(OFI *pOfi, const char *procnam) {
  if ((pOfi->shareMode & SHARE_LOCKING) != 0) (void)LockAFE(pOfi->pAFE, procnam);
  return 0;
}

uint16_t UnLockFile(OFI *pOfi, const char *procnam) {
  if ((pOfi->shareMode & SHARE_LOCKING) != 0) (void)UnLockAFE(pOfi->pAFE, procnam);
  return 0;
}

// ---- filling a gap with inactive records -------------------------------------------------

uint16_t RECINA_bld(OFI *pBase, uint32_t recNbr) {
  AFE *pAFE = pBase->pAFE;
  if (pAFE->phyEof > recNbr) return SEV_OK;
  RecioSetInactive(pAFE, pBase->pRecordBuf);
  for (uint32_t i = pAFE->phyEof; i < recNbr; ++i) {
    uint8_t *pCur = pBase->ioArea;
    uint32_t cbList = 0;
    (void)Lock_Unlock(pBase, i, &pCur, &cbList, 1, 1);
    // Slot i - 1 lies below the target's, so it is never refused; should it
    // be, nothing of the list has run.
    if (uint16_t sev = FileIO_WriteParms_Set(pBase, i - 1, 0, &pCur, &cbList); sev != SEV_OK)
      return sev;
    (void)Lock_Unlock(pBase, i, &pCur, &cbList, 1, 0);
    uint16_t sev = FileIO(pBase, cbList, 0, 0, 0);
    if (sev != SEV_OK) return sev;
    pBase->curRecNbr = i;
  }
  return SEV_OK;
}
