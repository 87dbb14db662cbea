// Globals of the data manager and the clock routine.
//
// The shared globals (LdmShared) sit in the shared data area right after the
// runtime library's part of the root region, so they are at one address in
// every process; pLdmShared points at them once initdata has attached the
// area.  The trace switch and the trace mutex handle are this process's own.
//
// Root region of the shared data area (offsets from PlatAreaRoot()):
//   offset             width               meaning
//   0                  QELRUN_ROOT_SIZE    the runtime library's shared state
//   QELRUN_ROOT_SIZE   sizeof(LdmShared)   the data manager's shared globals
// The region is zero when the area is created; the rest of it is unused.
#include "entry/entry.h"
#include "platform/platform.h"
#include "qelrun.h"

static_assert(QELRUN_ROOT_SIZE + sizeof(LdmShared) <= PLAT_AREA_ROOT_SIZE,
              "the shared globals must fit into the area's root region");
static_assert(sizeof(kApiMutexName) <= sizeof(LdmShared{}.APIANCSM),
              "the API mutex's name must fit into the shared globals");

LdmShared *pLdmShared = nullptr;

void LdmOSDateOf(const DATETIME *pdt, OSDATE *pDate) {
  pDate->year = pdt->year;
  pDate->month = pdt->month;
  pDate->day = pdt->day;
  pDate->hours = pdt->hours;
  pDate->minutes = pdt->minutes;
  pDate->seconds = pdt->seconds;
}

uint16_t GetOSDate(OSDATE *pDate) {
  DATETIME dt{};
  APIRET rc = DosGetDateTime(&dt);
  if (rc != NO_ERROR) {
    uint16_t sev = SEV_OK;
    (void)BldErrMsg(CP_OS_ERROR, SEV_ERROR, nullptr, rc, 0, 0, nullptr, &sev);
    return sev;
  }
  LdmOSDateOf(&dt, pDate);
  return SEV_OK;
}
