// Fault injection: lets tests fail the n-th call of any platform service,
// or kill the process there.
//
// Faults live per process.  Each service has an armed flag, a countdown to
// the first failing call, the code to answer and how many calls fail.  The
// check on the hot path is one relaxed load when nothing is armed.
//
// The kill action (code PLAT_FAULT_KILL, "kill" in LDM_FAULT) ends the
// process with SIGKILL at that call, before the service does anything: no
// clean-up runs, as when a user or the out-of-memory killer ends it.  The
// service "*" counts every platform call of the process, whichever service,
// so a test can kill a workload at its n-th call of all.
#include "platform/platform.h"

#include <signal.h>

#include <atomic>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr const char *kServiceNames[] = {
    "DosOpen", "DosClose", "DosRead", "DosWrite", "DosSetFilePtr",
    "DosSetFileSize", "DosResetBuffer", "DosDelete", "DosMove",
    "DosCreateDir", "DosSetRelMaxFH", "DosFindFirst", "DosFindClose",
    "DosQueryPathInfo", "DosSetPathInfo", "DosQueryFileInfo",
    "DosSetFileInfo", "DosSetFileLocks",
    "DosCreateMutexSem", "DosOpenMutexSem", "DosRequestMutexSem",
    "DosReleaseMutexSem", "DosCloseMutexSem",
    "DosAllocSharedMem", "DosGetNamedSharedMem", "DosFreeMem", "DosQueryMem",
    "DosScanEnv", "DosQuerySysInfo", "DosGetDateTime",
    "GetMemory", "LogRpyMsg", "PlatFullName",
};
// One name per PlatService, in its order.
static_assert(std::size(kServiceNames) == PLAT_SERVICE_COUNT, "a service lacks its name");

struct Fault {
  ULONG skip;    // calls still to pass before the first failure
  ULONG left;    // failing calls still to come; 0 with forever set means always
  bool forever;
  APIRET rc;
};

constexpr const char kAnyService[] = "*";
constexpr const char kKillWord[] = "kill";

std::atomic<int> gArmedCount{0};   // services armed; 0 keeps the check cheap
bool gEnvBad = false;              // LDM_FAULT held an entry that arms nothing
std::mutex gLock;
Fault gFaults[PLAT_SERVICE_COUNT];
bool gArmed[PLAT_SERVICE_COUNT];
bool gAnyArmed = false;            // the kill of the n-th call of all
ULONG gAnySkip = 0;                // calls still to pass before it

[[noreturn]] void killSelf() {
  (void)raise(SIGKILL);
  for (;;) (void)pause();
}

int serviceIndex(const char *name, size_t len) {
  for (int i = 0; i < PLAT_SERVICE_COUNT; ++i)
    if (std::strlen(kServiceNames[i]) == len && std::memcmp(kServiceNames[i], name, len) == 0)
      return i;
  return -1;
}

void armAnyLocked(ULONG nth, bool on) {
  bool was = gAnyArmed;
  gAnyArmed = on;
  gAnySkip = nth > 0 ? nth - 1 : 0;
  if (was != gAnyArmed) gArmedCount.fetch_add(gAnyArmed ? 1 : -1);
}

void armLocked(int i, ULONG nth, APIRET rc, ULONG times) {
  bool was = gArmed[i];
  if (rc == 0) {
    gArmed[i] = false;
  } else {
    gFaults[i] = Fault{nth > 0 ? nth - 1 : 0, times, times == 0, rc};
    gArmed[i] = true;
  }
  if (was != gArmed[i]) gArmedCount.fetch_add(gArmed[i] ? 1 : -1);
}

// LDM_FAULT="Service:nth:rc[:times],..."
void armFromEnvironment();

// Reads LDM_FAULT once per process.  A function-local static: after the
// first call its guard costs one load, no lock and no thread-local access.
void armFromEnvironmentOnce() {
  static const bool armed = (armFromEnvironment(), true);
  (void)armed;
}

void armFromEnvironment() {
  const char *armList = std::getenv("LDM_FAULT");
  if (armList == nullptr) return;
  std::lock_guard<std::mutex> g(gLock);
  const char *p = armList;
  while (*p != '\0') {
    const char *end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    const char *colon = static_cast<const char *>(std::memchr(p, ':', end - p));
    bool good = false;
    if (colon != nullptr) {
      bool any = colon - p == 1 && *p == kAnyService[0];
      int i = any ? PLAT_SERVICE_COUNT : serviceIndex(p, colon - p);
      char *q = nullptr;
      unsigned long nth = std::strtoul(colon + 1, &q, 10);
      bool numbers = q != colon + 1;
      unsigned long rc = 0, times = 1;
      if (numbers && *q == ':') {
        const char *from = q + 1;
        size_t cbKill = sizeof kKillWord - 1;
        if (std::strncmp(from, kKillWord, cbKill) == 0 &&
            (from[cbKill] == ',' || from[cbKill] == '\0' || from[cbKill] == ':')) {
          rc = PLAT_FAULT_KILL;
          q = const_cast<char *>(from + cbKill);
        } else {
          rc = std::strtoul(from, &q, 10);
          numbers = q != from;
        }
      } else {
        numbers = false;  // the code is not optional
      }
      if (numbers && *q == ':') {
        const char *from = q + 1;
        times = std::strtoul(from, &q, 10);
        numbers = q != from;
      }
      // "*" takes only the kill action.
      good = i >= 0 && numbers && q == end && (!any || rc == PLAT_FAULT_KILL);
      if (good && any)
        armAnyLocked(static_cast<ULONG>(nth), true);
      else if (good)
        armLocked(i, static_cast<ULONG>(nth), static_cast<APIRET>(rc), static_cast<ULONG>(times));
    }
    if (!good) gEnvBad = true;
    p = (*end == ',') ? end + 1 : end;
  }
}

}  // namespace

extern "C" APIRET PlatFaultEnvCheck(void) {
  armFromEnvironmentOnce();
  std::lock_guard<std::mutex> g(gLock);
  return gEnvBad ? ERROR_INVALID_PARAMETER : NO_ERROR;
}

extern "C" APIRET PlatFaultSet(const char *service, ULONG nth, APIRET rc, ULONG times) {
  armFromEnvironmentOnce();
  if (service == nullptr) return ERROR_INVALID_PARAMETER;
  if (std::strcmp(service, kAnyService) == 0) {
    if (rc != 0 && rc != PLAT_FAULT_KILL) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(gLock);
    armAnyLocked(nth, rc != 0);
    return NO_ERROR;
  }
  int i = serviceIndex(service, std::strlen(service));
  if (i < 0) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(gLock);
  armLocked(i, nth, rc, times);
  return NO_ERROR;
}

extern "C" void PlatFaultClearAll(void) {
  armFromEnvironmentOnce();
  std::lock_guard<std::mutex> g(gLock);
  for (int i = 0; i < PLAT_SERVICE_COUNT; ++i) armLocked(i, 0, 0, 0);
  armAnyLocked(0, false);
}

extern "C" int PlatFaultHit(PlatService svc, APIRET *prc) {
  armFromEnvironmentOnce();
  if (gArmedCount.load(std::memory_order_relaxed) == 0) return 0;
  if (svc < 0 || svc >= PLAT_SERVICE_COUNT) return 0;
  std::lock_guard<std::mutex> g(gLock);
  if (gAnyArmed) {
    if (gAnySkip == 0) killSelf();
    --gAnySkip;
  }
  if (!gArmed[svc]) return 0;
  Fault &f = gFaults[svc];
  if (f.skip > 0) {
    --f.skip;
    return 0;
  }
  if (f.rc == PLAT_FAULT_KILL) killSelf();
  if (prc != nullptr) *prc = f.rc;
  if (!f.forever && --f.left == 0) armLocked(svc, 0, 0, 0);
  return 1;
}

extern "C" const char *PlatServiceName(PlatService svc) {
  if (svc < 0 || svc >= PLAT_SERVICE_COUNT) return "?";
  return kServiceNames[svc];
}
