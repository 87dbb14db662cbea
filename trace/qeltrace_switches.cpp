// The trace switches of a process: whether it wants tracing
// (TORVTRACELEVEL), its handle of the trace tool's mutex, and where the
// system's shared trace-active flag lies.  Start-up and the router set them;
// every trace point tests them first (QelTraceOn, trace.h).
#include <atomic>
#include <cstdint>

#include "trace/trace.h"

uint16_t LDMTraceIsOn = 0;
uint32_t hsemTrace = 0;
std::atomic<uint32_t> hsemTraceOpened{0};
uint32_t *pTrcAct = nullptr;

uint16_t LdmTraceSwitchOf(const char *pszValue) {
  if (pszValue == nullptr) return 0;
  const char *s = pszValue;
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == '+' || *s == '-') ++s;
  for (; *s >= '0' && *s <= '9'; ++s)
    if (*s != '0') return 1;
  return 0;
}
