/*
 * trace_int.h - the trace writer's own routine beside the ring's layout
 * (trace_ring.h): inserting one entry.  Private to trace/ and its tests.
 */
#ifndef QEL_TRACE_TRACE_INT_H
#define QEL_TRACE_TRACE_INT_H

#include <cstdint>

#include "trace/trace_ring.h"

// The writer's insertion of one entry (qeltrace.cpp), for the tool's tests
// and the writer's own.  pBuf: the buffer, cbBuf its mapped size (a buffer
// whose end field lies beyond it is not touched); pHdr: the 104-byte header,
// whose data length InsTrcEnt may shorten; pData: the data.  Expects the
// trace mutex held.  Returns 0 when the entry was inserted, 1 when the buffer
// is unusable (its end field lies outside the mapping, or its entry area is
// smaller than kTrcMinArea); nothing is written then.
[[nodiscard]] uint16_t InsTrcEnt(uint8_t *pBuf, uint32_t cbBuf, uint8_t *pHdr, const void *pData);

#endif
