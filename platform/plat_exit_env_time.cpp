// Process and system services: ending the process, the environment, the
// system's limits, and the local date and time.
#include "platform/platform.h"

#include <limits.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Ends the thread or the whole process.  The process ends with _exit: the
// data manager calls this when a shared lock's owner died, and exit handlers
// of libraries could touch the shared state it must leave alone.  Buffered
// stdio output is flushed first, since it is the process's own.
extern "C" void DosExit(ULONG action, ULONG result) {
  if (action == EXIT_THREAD) pthread_exit(nullptr);
  std::fflush(nullptr);
  _exit(static_cast<int>(result & 0xFFu));
}

// *ppszValue points at the variable's value in the process's environment.
// ERROR_ENVVAR_NOT_FOUND when it is not set (*ppszValue untouched).
extern "C" APIRET DosScanEnv(PCSZ pszName, PCSZ *ppszValue) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosScanEnv, &rc)) return rc;
  if (pszName == nullptr || ppszValue == nullptr || *pszName == '\0' ||
      std::strchr(pszName, '=') != nullptr)
    return ERROR_INVALID_PARAMETER;
  const char *value = std::getenv(pszName);
  if (value == nullptr) return ERROR_ENVVAR_NOT_FOUND;
  *ppszValue = value;
  return NO_ERROR;
}

namespace {
// The system values answered, by index (one ULONG each).
struct SysValue {
  ULONG index;
  ULONG value;
};
constexpr SysValue kSysValues[] = {
    {QSV_MAX_PATH_LENGTH, PATH_MAX},
};
}  // namespace

// Fills pBuf with the ULONG values iStart..iLast.  ERROR_INVALID_PARAMETER for
// an index that is not answered or iStart > iLast, ERROR_BUFFER_OVERFLOW when
// cbBuf is too small; pBuf is untouched on failure.
extern "C" APIRET DosQuerySysInfo(ULONG iStart, ULONG iLast, PVOID pBuf, ULONG cbBuf) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosQuerySysInfo, &rc)) return rc;
  if (pBuf == nullptr || iStart == 0 || iStart > iLast) return ERROR_INVALID_PARAMETER;
  ULONG values[sizeof kSysValues / sizeof kSysValues[0]];
  ULONG n = 0;
  for (ULONG i = iStart; i <= iLast; ++i) {
    bool found = false;
    for (const SysValue &v : kSysValues)
      if (v.index == i && n < sizeof values / sizeof values[0]) {
        values[n++] = v.value;
        found = true;
      }
    if (!found) return ERROR_INVALID_PARAMETER;
  }
  if (cbBuf < n * sizeof(ULONG)) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(pBuf, values, n * sizeof(ULONG));
  return NO_ERROR;
}

// The local date and time.  timezone counts minutes west of UTC (positive
// west, as the classic system does), taken from the local time's offset.
extern "C" APIRET DosGetDateTime(PDATETIME pdt) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosGetDateTime, &rc)) return rc;
  if (pdt == nullptr) return ERROR_INVALID_PARAMETER;
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return ERROR_GEN_FAILURE;
  tzset();  // follow a TZ changed since the last call
  tm local{};
  time_t secs = ts.tv_sec;
  if (localtime_r(&secs, &local) == nullptr) return ERROR_GEN_FAILURE;
  pdt->hours = static_cast<UCHAR>(local.tm_hour);
  pdt->minutes = static_cast<UCHAR>(local.tm_min);
  pdt->seconds = static_cast<UCHAR>(local.tm_sec > 59 ? 59 : local.tm_sec);
  pdt->hundredths = static_cast<UCHAR>(ts.tv_nsec / 10000000L);
  pdt->day = static_cast<UCHAR>(local.tm_mday);
  pdt->month = static_cast<UCHAR>(local.tm_mon + 1);
  pdt->year = static_cast<USHORT>(local.tm_year + 1900);
  pdt->timezone = static_cast<SHORT>(-local.tm_gmtoff / 60);
  pdt->weekday = static_cast<UCHAR>(local.tm_wday);
  return NO_ERROR;
}
