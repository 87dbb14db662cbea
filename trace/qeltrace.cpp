/*
 * qeltrace.cpp - the trace writer.  HUVTrace builds one entry on the stack
 * and InsTrcEnt copies it into the trace tool's ring of variable-length
 * entries (layout and invariants in trace_ring.h), reclaiming the oldest
 * entries when the ring is full.  The data manager only writes; creating,
 * reading and clearing the buffer is the trace tool's work.
 *
 * How the ring is filled:
 *   - an entry bigger than the whole area keeps only as much data as fits
 *     and goes into an emptied ring;
 *   - a ring that starts at the area's start ("fresh") grows toward the end;
 *     when the end is reached the writer restarts at the start and reclaims
 *     the oldest entries there;
 *   - a wrapped ring (oldest entry beyond the newest) grows into the space
 *     of its oldest entries until the end is reached, then restarts at the
 *     start again, dropping what lay beyond;
 *   - whatever looks damaged (a lost signature, a link outside the area)
 *     resets the ring, so a writer never writes outside the entry area.
 */
#include <atomic>
#include <cstring>

#include "platform/os2.h"
#include "platform/platform.h"
#include "trace/trace.h"
#include "trace/trace_int.h"

namespace {

// ---- ring maintenance -----------------------------------------------------------
// All functions here expect the trace mutex held and a buffer whose end field
// was checked against the mapping (TRCB_AREA + kTrcMinArea <= end <= mapped).

// Makes the entry at p the oldest one (no older entry remains).
void makeOldest(uint8_t *b, uint32_t p) {
  TrcSetOldest(b, p);
  TecbSetPrev(b + p, 0);
}

// Reclaims space for need bytes at next, starting from the entry p: walks
// from p toward newer entries until the space between next and the entry
// reached is at least need, or the walk wraps back below the entry it came
// from.  The entry reached becomes the oldest.  A damaged entry on the way
// resets the ring (next at the area's start, nothing left); a walk that
// would have to consume the newest entry empties the ring.  Either way the
// caller then writes at TrcNextPos.
void reclaim(uint8_t *b, uint32_t end, uint32_t next, uint32_t p, uint64_t need) {
  uint64_t space = p > next ? p - next : 0;
  for (;;) {
    if (!TrcEntryAt(b, end, p)) {
      TrcEmpty(b);  // lost signature or a link outside the area
      return;
    }
    if (space >= need) break;
    uint32_t newer = TecbNext(b + p);
    if (newer == 0) {
      // Only the newest entry is left and the new one needs its space too.
      TrcEmpty(b);
      return;
    }
    space += TecbSize(b + p);
    bool wrapped = newer < p;
    p = newer;
    if (wrapped) {
      if (!TrcEntryAt(b, end, p)) {
        TrcEmpty(b);
        return;
      }
      break;  // everything beyond the wrap has been given up
    }
  }
  // The entry kept must lie clear of the space the new entry takes.
  if (p < next + need && p + TecbSize(b + p) > next) {
    TrcEmpty(b);
    return;
  }
  makeOldest(b, p);
}

// Restarts the ring at the area's start and reclaims space for need bytes
// there: from the entry at the area's start when the ring has wrapped (the
// entries written since the wrap), else from the oldest entry.
void reclaimFromStart(uint8_t *b, uint32_t end, uint64_t need) {
  uint32_t oldest = TrcOldest(b), newest = TrcNewest(b);
  TrcSetNextPos(b, TRCB_AREA);
  if (oldest == 0 || newest == 0) {
    TrcEmpty(b);
    return;
  }
  uint32_t p = newest < oldest ? uint32_t{TRCB_AREA} : oldest;
  reclaim(b, end, TRCB_AREA, p, need);
}

// The ring's fields must at least point at entries; anything else is
// treated as a lost ring and reset, so no write can land outside the area.
void resetIfDamaged(uint8_t *b, uint32_t end) {
  uint32_t next = TrcNextPos(b), oldest = TrcOldest(b), newest = TrcNewest(b);
  if (next < TRCB_AREA || next > end) {
    TrcEmpty(b);
    return;
  }
  if (oldest == 0 && newest == 0) return;
  if (!TrcEntryAt(b, end, oldest) || !TrcEntryAt(b, end, newest)) TrcEmpty(b);
}

}  // namespace

// ---- InsTrcEnt ----------------------------------------------------------------------

uint16_t InsTrcEnt(uint8_t *b, uint32_t cbBuf, uint8_t *pHdr, const void *pData) {
  uint32_t end = TrcEnd(b);
  if (end > cbBuf || end < TRCB_AREA || end - TRCB_AREA < kTrcMinArea) return 1;
  const uint32_t area = end - TRCB_AREA;

  // An entry bigger than the whole area keeps what fits, in an emptied ring.
  uint64_t need = uint64_t{TECB_HDR} + TecbDataLen(pHdr);
  if (need > area) {
    TecbSetDataLen(pHdr, area - TECB_HDR - 1);
    need = uint64_t{TECB_HDR} + TecbDataLen(pHdr);
    TrcEmpty(b);
  }
  resetIfDamaged(b, end);

  uint32_t next = TrcNextPos(b);
  uint32_t oldest = TrcOldest(b), newest = TrcNewest(b);
  bool room = end - next >= need;
  if (oldest == 0 || oldest == TRCB_AREA) {
    // Fresh: entries run from the area's start to next.
    if (!room) reclaimFromStart(b, end, need);
  } else if (newest < oldest) {
    // Wrapped: the new entry goes over the oldest ones, if it fits before the end.
    if (room) {
      reclaim(b, end, next, oldest, need);
    } else if (newest - TRCB_AREA >= need) {
      reclaimFromStart(b, end, need);
    } else {
      TrcEmpty(b);
    }
  } else if (!room) {
    // Oldest not after newest, yet not at the start: free space lies on both sides.
    if (newest - TRCB_AREA >= need) {
      reclaimFromStart(b, end, need);
    } else {
      TrcEmpty(b);
    }
  }

  // Write the entry at the next position and link it in as the newest.
  uint32_t pos = TrcNextPos(b);
  newest = TrcNewest(b);
  TecbSetNext(pHdr, 0);
  TecbSetPrev(pHdr, newest);
  std::memcpy(b + pos, pHdr, TECB_HDR);
  uint32_t cbData = TecbDataLen(pHdr);
  if (cbData != 0) std::memcpy(b + pos + TECB_HDR, pData, cbData);
  if (newest == 0) {
    TrcSetOldest(b, pos);
  } else {
    TecbSetNext(b + newest, pos);
  }
  TrcSetNewest(b, pos);
  TrcSetNextPos(b, static_cast<uint32_t>(pos + need));
  return 0;
}

// ---- HUVTrace -------------------------------------------------------------------------
namespace {

void setTrcAct(uint32_t v) {
  if (pTrcAct != nullptr) std::atomic_ref<uint32_t>(*pTrcAct).store(v);
}

// The data range must be readable.  Inside the shared data area (where the
// data manager's shared blocks live) it must lie in committed, readable
// memory up to its last byte; the platform answers that cheaply.  Other
// addresses are the caller's private memory, accepted without a check (the
// only check there would read the process's memory map on every entry).
bool dataReadable(const void *pData, uint32_t cbData) {
  if (cbData == 0) return true;
  if (pData == nullptr) return false;
  if (!PlatAreaContains(pData)) return true;
  ULONG cbAvail = 0, flags = 0;
  if (DosQueryMem(const_cast<void *>(pData), &cbAvail, &flags) != NO_ERROR) return false;
  constexpr ULONG kReadable = PAG_COMMIT | PAG_READ;
  return (flags & kReadable) == kReadable && cbAvail >= cbData;
}

// Copies at most cb characters of text (stopping at its NUL) into out.
void copyText(uint8_t *out, const char *text, uint32_t cb) {
  std::memcpy(out, text, strnlen(text, cb));
}

// Fills the entry header (104 bytes, cleared by the caller).
void buildHeader(uint8_t *h, const char *component, uint32_t entryNo, uint8_t type,
                 const char *source, const char *label, uint32_t cbData, const void *pData) {
  std::memcpy(h + TECB_SIG, kTrcSig, sizeof kTrcSig);
  h[TECB_TYPE] = type;
  if (source != nullptr) {
    copyText(h + TECB_SOURCE, source, kTrcSourceLen);
  } else {
    std::memset(h + TECB_SOURCE, '-', kTrcSourceLen);
  }
  QelPut32(h + TECB_PID, GetProcessInfo());
  QelPut32(h + TECB_TID, GetThreadInfo());
  DATETIME dt{};
  if (DosGetDateTime(&dt) == NO_ERROR) {
    uint8_t *t = h + TECB_TIME;
    t[0] = dt.hours;
    t[1] = dt.minutes;
    t[2] = dt.seconds;
    t[3] = dt.hundredths;
    t[4] = dt.day;
    t[5] = dt.month;
    QelPut16(t + 6, dt.year);
  }
  // The component is up to 8 characters; a shorter name ends with a NUL.
  copyText(h + TECB_COMPONENT, component, kTrcComponentLen);
  QelPut32(h + TECB_ENTRYNO, entryNo);
  // 40 characters or more: the first 40 without NUL; shorter: with its NUL
  // (the header is cleared).
  copyText(h + TECB_LABEL, label, kTrcLabelLen);
  QelPut32(h + TECB_DATAADDR, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pData)));
  QelPut32(h + TECB_DATALEN, cbData);
}

}  // namespace

uint16_t HUVTrace(const char *component, uint32_t entryNo, uint8_t type, const char *source,
                  const char *label, uint32_t cbData, const void *pData) {
  const HMTX hmtx = hsemTrace;
  APIRET rc = DosRequestMutexSem(hmtx, kTrcWaitMs);
  if (rc == ERROR_INVALID_HANDLE) {
    // The trace tool has gone: stop tracing for every process until the
    // router finds the mutex again.
    setTrcAct(0);
    hsemTrace = 0;
    // When it was the router's own open, the next command opens it afresh.
    HMTX hBad = hmtx;
    (void)hsemTraceOpened.compare_exchange_strong(hBad, 0);
    return 1;
  }
  if (rc != NO_ERROR) {
    // Time-out, a dead owner (the mutex is now ours) or another failure.
    (void)DosReleaseMutexSem(hmtx);
    return 1;
  }
  // A small guard: whatever happens below, the mutex is released once.
  struct Held {
    HMTX h;
    ~Held() { (void)DosReleaseMutexSem(h); }
  } held{hmtx};

  if (component == nullptr || label == nullptr || !dataReadable(pData, cbData)) return 1;

  PVOID pv = nullptr;
  if (DosGetNamedSharedMem(&pv, kTrcMemName, PAG_READ | PAG_WRITE) != NO_ERROR) return 1;
  auto *b = static_cast<uint8_t *>(pv);
  struct Mapped {
    PVOID p;
    ~Mapped() { (void)DosFreeMem(p); }
  } mapped{pv};

  if (TrcActive(b) == 0) {
    setTrcAct(0);
    return 0;
  }
  ULONG cbBuf = 0, flags = 0;
  if (DosQueryMem(pv, &cbBuf, &flags) != NO_ERROR) return 1;

  uint8_t hdr[TECB_HDR] = {};
  buildHeader(hdr, component, entryNo, type, source, label, cbData, pData);
  return InsTrcEnt(b, cbBuf, hdr, pData);
}
