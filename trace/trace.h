/*
 * trace.h - trace points.  Every trace point tests the trace condition first:
 * the process's trace handle is set, the trace level mask has a bit of the
 * point's group, and trace output is active; only then is anything built.
 */
#ifndef QEL_TRACE_TRACE_H
#define QEL_TRACE_TRACE_H

#include <atomic>
#include <cstdint>

#include "qelrun.h"

// ---- the trace switches of this process ------------------------------------------
// The trace tool's mutex.
inline constexpr char kTraceMutexName[] = QELRUN_TRACE_SEM_NAME;
// This process wants tracing (from TORVTRACELEVEL, read at start-up).
extern uint16_t LDMTraceIsOn;
// This process's handle of the trace mutex (refreshed by every command).
extern uint32_t hsemTrace;
// The trace mutex handle the router opened by name itself, while the
// runtime library has none (0 when it holds none); kept so that the router
// opens the mutex at most once (entry/qelldm.cpp).
extern std::atomic<uint32_t> hsemTraceOpened;
// The trace-active flag shared by all processes of the system (TrcAct of
// the shared globals); null until start-up has attached them.
extern uint32_t *pTrcAct;
// The trace switch of a TORVTRACELEVEL value: 1 when it reads as a nonzero
// decimal integer (leading blanks and a sign allowed, reading stops at the
// first non-digit), else 0; null (unset) is 0.
uint16_t LdmTraceSwitchOf(const char *pszValue);

// Groups of trace points (bits of the trace level mask).
enum : uint16_t {
  TRC_PARMS    = 0x59,  // command parameters
  TRC_REPLY    = 0x40,  // reply building and index work
  TRC_OPENFILE = 0x6A,  // open-file structures
  TRC_LOCKS    = 0x74   // lock points
};

// The trace condition: the handle, the shared active flag, then the mask's
// group; no call is made while tracing is off (no handle or TrcAct clear).
inline bool QelTraceOn(uint16_t group) {
  return hsemTrace != 0 && pTrcAct != nullptr &&
         std::atomic_ref<uint32_t>(*pTrcAct).load(std::memory_order_relaxed) != 0 &&
         (TraceLevelMask() & group) != 0;
}

// Writes one entry into the trace buffer.  component: up to 8 characters
// (a shorter name ends with a NUL); label: NUL-terminated text, of which the
// first 40 characters are kept; source: up to 8 characters or null; data may
// be null when cbData is 0.  Data inside the shared data area must lie wholly
// in it; other data addresses are taken as readable.  Waits at most 10 s for
// the trace mutex.  Returns 0 when the entry was written or the trace tool
// has stopped tracing (TrcAct is then cleared), 1 when nothing was written
// (an invalid trace handle also clears TrcAct and hsemTrace).
uint16_t HUVTrace(const char *component, uint32_t entryNo, uint8_t type, const char *source,
                  const char *label, uint32_t cbData, const void *pData);

#endif
