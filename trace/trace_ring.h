/*
 * trace_ring.h - the layout of the trace buffer and its entries: the trace
 * folder's published interface for whoever reads or keeps the ring (the
 * trace tool, tools/ldmtrace.cpp) and for the writer (qeltrace.cpp).
 *
 * The buffer is the named shared memory "\SHAREMEM\HUV$TRAC"; every process
 * may map it at another address, so each field that locates something in it
 * holds an offset from the buffer's start (0 meaning "none": no entry can
 * start before the entry area).  All numbers are little-endian.
 *
 * Buffer:
 *   offset width  field
 *   0      4      tool stamp "TRCB" (the tool's own; the writer ignores 0-7)
 *   4      2      keeper state (the tool's own): TRC_KEEPER_*
 *   6      2      reserved, 0
 *   8      4      end of the buffer (offset one past the entry area)
 *   12     2      active flag: 0 when the trace tool has stopped tracing
 *   14     4      oldest entry, 0 when the ring is empty
 *   18     4      newest entry (0 when the ring is empty)
 *   22     4      where the next entry goes
 *   26     ...    entry area, up to the end
 *
 * Entry (a 104-byte header followed by the traced data):
 *   offset width  field
 *   0      5      "TECB" and a NUL, the entry signature
 *   5      3      0
 *   8      4      next (newer) entry, 0 for the newest
 *   12     4      previous (older) entry, 0 for the oldest
 *   16     1      entry type (the data manager writes 0x20)
 *   17     8      source name, "--------" when none is given
 *   25     4      process identifier
 *   29     4      thread identifier
 *   33     11     hours, minutes, seconds, hundredths, day, month (1 byte
 *                 each), year (2), then 3 bytes 0; all 0 when the clock
 *                 could not be read
 *   44     8      component name
 *   52     4      entry number within the component
 *   56     40     label, NUL-terminated when shorter than 40 characters
 *   96     4      low 32 bits of the traced data's address in the writer
 *   100    4      data length
 *   104    ...    the traced data
 *
 * Ring invariants (the writer keeps them; the tool and the tests check them):
 *   R1  empty: oldest == newest == 0, next inside [area start, end];
 *   R2  every entry lies wholly inside the entry area and carries the
 *       signature; following next links from the oldest reaches the newest,
 *       prev links mirror them, oldest.prev == 0 and newest.next == 0;
 *   R3  entries do not overlap, and next == newest + 104 + its data length;
 *   R4  in link order addresses rise, except for at most one wrap back to the
 *       area's start; after a wrap every entry ends at or before the oldest.
 */
#ifndef QEL_TRACE_TRACE_RING_H
#define QEL_TRACE_TRACE_RING_H

#include <cstdint>
#include <cstring>

#include "qelddm.h"

// ---- names -------------------------------------------------------------------
inline constexpr const char kTrcMemName[] = "\\SHAREMEM\\HUV$TRAC";
inline constexpr const char kTrcSemName[] = "\\SEM32\\HUV$TRAC";
inline constexpr uint32_t kTrcWaitMs = 10000;  // bound of every wait for the trace mutex

// ---- buffer header -------------------------------------------------------------
inline constexpr uint32_t TRCB_STAMP = 0;
inline constexpr uint32_t TRCB_KEEPER = 4;
inline constexpr uint32_t TRCB_END = 8;
inline constexpr uint32_t TRCB_ACTIVE = 12;
inline constexpr uint32_t TRCB_OLDEST = 14;
inline constexpr uint32_t TRCB_NEWEST = 18;
inline constexpr uint32_t TRCB_NEXT = 22;
inline constexpr uint32_t TRCB_AREA = 26;  // start of the entry area
inline constexpr char kTrcStamp[4] = {'T', 'R', 'C', 'B'};
// Keeper state: the tool's keeper process holds the buffer and the mutex
// while it is TRC_KEEPER_HOLDS; `remove` asks it to let go.
enum : uint16_t { TRC_KEEPER_NONE = 0, TRC_KEEPER_HOLDS = 1, TRC_KEEPER_STOP = 2 };

// ---- entry header ---------------------------------------------------------------
inline constexpr uint32_t TECB_SIG = 0;
inline constexpr uint32_t TECB_NEXT = 8;
inline constexpr uint32_t TECB_PREV = 12;
inline constexpr uint32_t TECB_TYPE = 16;
inline constexpr uint32_t TECB_SOURCE = 17;
inline constexpr uint32_t TECB_PID = 25;
inline constexpr uint32_t TECB_TID = 29;
inline constexpr uint32_t TECB_TIME = 33;  // hours, minutes, seconds, hundredths, day, month, year(2), 0 0 0
inline constexpr uint32_t TECB_COMPONENT = 44;
inline constexpr uint32_t TECB_ENTRYNO = 52;
inline constexpr uint32_t TECB_LABEL = 56;
inline constexpr uint32_t TECB_DATAADDR = 96;
inline constexpr uint32_t TECB_DATALEN = 100;
inline constexpr uint32_t TECB_HDR = 104;  // header size; the data follows
inline constexpr uint32_t kTrcSourceLen = 8;
inline constexpr uint32_t kTrcComponentLen = 8;
inline constexpr uint32_t kTrcLabelLen = 40;
inline constexpr uint32_t kTrcTimeLen = 11;
inline constexpr char kTrcSig[5] = {'T', 'E', 'C', 'B', '\0'};
inline constexpr uint8_t kTrcTypeLdm = 0x20;  // the only type the data manager writes

// The smallest usable entry area: one header and one byte.
inline constexpr uint32_t kTrcMinArea = TECB_HDR + 1;

// ---- accessors -------------------------------------------------------------------
// Buffer fields; b is the buffer's start.
inline uint32_t TrcEnd(const uint8_t *b) { return QelGet32(b + TRCB_END); }
inline uint16_t TrcActive(const uint8_t *b) { return QelGet16(b + TRCB_ACTIVE); }
inline uint32_t TrcOldest(const uint8_t *b) { return QelGet32(b + TRCB_OLDEST); }
inline uint32_t TrcNewest(const uint8_t *b) { return QelGet32(b + TRCB_NEWEST); }
inline uint32_t TrcNextPos(const uint8_t *b) { return QelGet32(b + TRCB_NEXT); }
inline uint16_t TrcKeeper(const uint8_t *b) { return QelGet16(b + TRCB_KEEPER); }
inline void TrcSetEnd(uint8_t *b, uint32_t v) { QelPut32(b + TRCB_END, v); }
inline void TrcSetActive(uint8_t *b, uint16_t v) { QelPut16(b + TRCB_ACTIVE, v); }
inline void TrcSetOldest(uint8_t *b, uint32_t v) { QelPut32(b + TRCB_OLDEST, v); }
inline void TrcSetNewest(uint8_t *b, uint32_t v) { QelPut32(b + TRCB_NEWEST, v); }
inline void TrcSetNextPos(uint8_t *b, uint32_t v) { QelPut32(b + TRCB_NEXT, v); }
inline void TrcSetKeeper(uint8_t *b, uint16_t v) { QelPut16(b + TRCB_KEEPER, v); }
inline bool TrcHasStamp(const uint8_t *b) { return std::memcmp(b + TRCB_STAMP, kTrcStamp, 4) == 0; }

// Empties the ring: no entries, the next one goes to the area's start.
inline void TrcEmpty(uint8_t *b) {
  TrcSetOldest(b, 0);
  TrcSetNewest(b, 0);
  TrcSetNextPos(b, TRCB_AREA);
}

// Lays out a new buffer of cb bytes: stamp, end, active flag, empty ring.
inline void TrcFormat(uint8_t *b, uint32_t cb, uint16_t active) {
  std::memset(b, 0, TRCB_AREA);
  std::memcpy(b + TRCB_STAMP, kTrcStamp, 4);
  TrcSetEnd(b, cb);
  TrcSetActive(b, active);
  TrcEmpty(b);
}

// Entry fields; e is the entry's first byte (in the buffer or a header copy).
inline uint32_t TecbNext(const uint8_t *e) { return QelGet32(e + TECB_NEXT); }
inline uint32_t TecbPrev(const uint8_t *e) { return QelGet32(e + TECB_PREV); }
inline uint32_t TecbPid(const uint8_t *e) { return QelGet32(e + TECB_PID); }
inline uint32_t TecbTid(const uint8_t *e) { return QelGet32(e + TECB_TID); }
inline uint32_t TecbEntryNo(const uint8_t *e) { return QelGet32(e + TECB_ENTRYNO); }
inline uint32_t TecbDataAddr(const uint8_t *e) { return QelGet32(e + TECB_DATAADDR); }
inline uint32_t TecbDataLen(const uint8_t *e) { return QelGet32(e + TECB_DATALEN); }
inline uint16_t TecbYear(const uint8_t *e) { return QelGet16(e + TECB_TIME + 6); }
inline void TecbSetNext(uint8_t *e, uint32_t v) { QelPut32(e + TECB_NEXT, v); }
inline void TecbSetPrev(uint8_t *e, uint32_t v) { QelPut32(e + TECB_PREV, v); }
inline void TecbSetDataLen(uint8_t *e, uint32_t v) { QelPut32(e + TECB_DATALEN, v); }
inline bool TecbHasSig(const uint8_t *e) { return std::memcmp(e + TECB_SIG, kTrcSig, 5) == 0; }
// The size an entry takes in the ring.
inline uint64_t TecbSize(const uint8_t *e) { return uint64_t{TECB_HDR} + TecbDataLen(e); }

// True when an entry header fits at offset off of a buffer whose entry area
// ends at end, carries the signature, and its data fits too.
inline bool TrcEntryAt(const uint8_t *b, uint32_t end, uint32_t off) {
  if (off < TRCB_AREA || off > end || end - off < TECB_HDR) return false;
  const uint8_t *e = b + off;
  return TecbHasSig(e) && TecbSize(e) <= end - off;
}

#endif
