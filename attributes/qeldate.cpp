/*
 * qeldate.cpp - DDM dates, the change-date check and the date
 * synchronisation of a file family.
 *
 * A DDM date is a 20-byte object of code point 0x000F holding 14 ASCII
 * digits (year, month, day, hours, minutes, seconds).  Date attributes
 * (".DDM_FILCHGDT", ".DDM_LSTACCDT", ".DDM_BASCHGDT", ...) are 26-byte
 * objects whose data is such a date.
 *
 * A file's ".DDM_FILCHGDT" records its last-write date as the library last
 * saw it.  The change-date check compares the two and warns (reply 0x125A,
 * severity 4) when another program wrote the file meanwhile; the date
 * synchronisation, which follows every write of attributes by name, stores
 * the file's present last-write date again, so the warning comes once.  It
 * covers the whole family: the base file, its primary index and its
 * alternate indexes, which name each other without directory in their
 * attributes, and it restores every member's dates after writing its EAs so
 * that keeping the dates does not change them.
 */
#include <cstring>

#include "attributes/attr_int.h"
#include "attributes/attributes.h"
#include "entry/entry.h"
#include "platform/os2.h"
#include "qelddm.h"
#include "qelrun.h"

// ---- digits and dates --------------------------------------------------------------

namespace {

// Offsets and widths of the digit fields inside a DDM date.
enum : uint32_t {
  kOffYear = DDM_HDR, kOffMonth = kOffYear + 4, kOffDay = kOffMonth + 2,
  kOffHours = kOffDay + 2, kOffMinutes = kOffHours + 2, kOffSeconds = kOffMinutes + 2
};
static_assert(kOffSeconds + 2 == DDM_DATE_LEN);

// The six fields of a date, already range-checked by the caller.
struct DateFields {
  uint32_t year, month, day, hours, minutes, seconds;
};

DdmDate makeDate(const DateFields &f) {
  DdmDate d{};
  QelObjSetHdr(d.b, DDM_DATE_LEN, CP_DDMDATE);
  char *p = reinterpret_cast<char *>(d.b);
  NumberToDigits(f.year, p + kOffYear, 4, 10);
  NumberToDigits(f.month, p + kOffMonth, 2, 10);
  NumberToDigits(f.day, p + kOffDay, 2, 10);
  NumberToDigits(f.hours, p + kOffHours, 2, 10);
  NumberToDigits(f.minutes, p + kOffMinutes, 2, 10);
  NumberToDigits(f.seconds, p + kOffSeconds, 2, 10);
  return d;
}

}  // namespace

void NumberToDigits(uint32_t value, char *pBuf, uint32_t width, uint32_t base) {
  for (uint32_t i = width; i > 0; --i) {
    uint32_t digit = value % base;
    pBuf[i - 1] = static_cast<char>(digit <= 9 ? '0' + digit : 'A' + (digit - 10));
    value /= base;
  }
}

uint16_t FDateFTime_ConvertToDDMDate(FDATE fdate, FTIME ftime, DdmDate *pDate) {
  if (fdate.month > 12 || ftime.hours > 23 || ftime.minutes > 59 || ftime.twosecs > 29)
    return ERROR_INVALID_PARAMETER;
  *pDate = makeDate(DateFields{fdate.year + 1980u, fdate.month, fdate.day, ftime.hours,
                               ftime.minutes, ftime.twosecs * 2u});
  return NO_ERROR;
}

int FDateFTime_CompareToDDMDate(FDATE fdate, FTIME ftime, DdmDate date) {
  DdmDate fs{};
  if (FDateFTime_ConvertToDDMDate(fdate, ftime, &fs) != NO_ERROR) return -1;
  // Seconds first, then minutes, hours, day, month and year: the field most
  // likely to differ decides soonest.
  static constexpr struct { uint32_t off, width; } kFields[] = {
      {kOffSeconds, 2}, {kOffMinutes, 2}, {kOffHours, 2}, {kOffDay, 2}, {kOffMonth, 2}, {kOffYear, 4}};
  for (const auto &f : kFields)
    if (std::memcmp(fs.b + f.off, date.b + f.off, f.width) != 0) return -1;
  return 0;
}

uint16_t DateConvert(const OSDATE *pOSDate, DdmDate *pDate) {
  const OSDATE &o = *pOSDate;
  if (o.year > 9999 || o.month > 12 || o.day > 31 || o.hours > 23 || o.minutes > 59 ||
      o.seconds > 59)
    return ERROR_INVALID_PARAMETER;
  *pDate = makeDate(DateFields{o.year, o.month, o.day, o.hours, o.minutes, o.seconds});
  return NO_ERROR;
}

uint32_t AttrDateObjWrite(void *pObj, uint16_t cp, const DdmDate &date) {
  return QelObjWrite(pObj, cp, date.b, DDM_DATE_LEN);
}

bool AttrDateObjRead(const void *pObj, DdmDate *pDate) {
  if (QelObjDataLen(pObj) != DDM_DATE_LEN) return false;
  std::memcpy(pDate->b, QelObjData(pObj), DDM_DATE_LEN);
  return true;
}

// ---- the change-date check ----------------------------------------------------------

uint16_t FilChgDt_Verify(const char *pszVersion, const char *pszPath, DdmDate chgDate) {
  if (pszVersion == nullptr || std::strcmp(pszVersion, kDdmVersionUnchecked) == 0) return SEV_OK;
  FDATETIME lastWrite{};
  uint16_t sev = getFileInfo(pszPath, nullptr, &lastWrite, nullptr);
  if (sev >= SEV_ERROR) return sev;
  if (FDateFTime_CompareToDDMDate(lastWrite.date, lastWrite.time, chgDate) != 0) {
    // Written by another program since the library last kept its dates.
    uint16_t sevRpy = SEV_OK;
    (void)BldErrMsg(CP_RPY_125A, SEV_WARNING, nullptr, 1, 0, 0, pszPath, &sevRpy);
    sev = QelSevMax(sev, sevRpy);
  }
  return sev;
}

namespace {
// The change date and the version: exactly room for both objects.
constexpr uint8_t kChgDtCps[] = {2, 0, CP_FILCHGDT & 0xFF, CP_FILCHGDT >> 8,
                                 CP_VERSION & 0xFF, CP_VERSION >> 8};
constexpr uint32_t kChgDtListSize = 2 + ATTR_DATE_LEN + 12;
static_assert(kChgDtListSize == 40);
}  // namespace

uint16_t FileSpec_FilChgDt_Verify(const char *pszPath) {
  uint8_t list[kChgDtListSize];
  uint16_t sev = GetAttributeByNameN(pszPath, kChgDtCps, list, sizeof list, QELRUN_NEW_POOL);
  if (sev >= SEV_ERROR) return sev;
  const uint8_t *pChg = QelListFind(list, CP_FILCHGDT);
  const uint8_t *pVer = QelListFind(list, CP_VERSION);
  if (pChg == nullptr || pVer == nullptr) return sev;
  // A change date that is not a date never equals the file's last write:
  // the zero date stands for it and the check warns.
  DdmDate chg{};
  (void)AttrDateObjRead(pChg, &chg);
  // A version text without its NUL is not "01.00", so it is checked.
  const char *pszVersion = AttrObjName(pVer, nullptr);
  return QelSevMax(sev, FilChgDt_Verify(pszVersion != nullptr ? pszVersion : "", pszPath, chg));
}

// ---- date synchronisation -----------------------------------------------------------

namespace {

// Brings one member's date attributes in step with the file system: its
// ".DDM_FILCHGDT" becomes its last-write date, ".DDM_LSTACCDT" the present
// time, and, for an index file (pBaseChgDt not null), ".DDM_BASCHGDT" the
// base change date; then its FILESTATUS3 is written back so that the EA
// write changes none of its dates.  *pOwnChgDt (may be null) receives the
// member's last-write DDM date; on failure it is untouched.  A member held
// by another process (sharing violation) is skipped without a reply.
uint16_t syncMemberDates(const char *pszPath, const DdmDate *pBaseChgDt, DdmDate *pOwnChgDt) {
  uint16_t sev = SEV_OK;
  FILESTATUS3 fs{};
  APIRET rc = DosQueryPathInfo(pszPath, FIL_STANDARD, &fs, sizeof fs);
  if (rc != NO_ERROR) {
    (void)Err_Msg(static_cast<uint16_t>(rc), nullptr, pszPath, &sev);
    return sev;
  }
  OSDATE now{};
  if (sev = GetOSDate(&now); sev >= SEV_ERROR) return sev;
  DdmDate dNow{}, dChg{};
  if (DateConvert(&now, &dNow) != NO_ERROR ||
      FDateFTime_ConvertToDDMDate(fs.fdateLastWrite, fs.ftimeLastWrite, &dChg) != NO_ERROR) {
    (void)Err_Msg(ERROR_INVALID_PARAMETER, nullptr, pszPath, &sev);
    return sev;
  }

  uint8_t list[2 + 3 * ATTR_DATE_LEN];
  uint8_t *p = list + 2;
  p += AttrDateObjWrite(p, CP_FILCHGDT, dChg);
  p += AttrDateObjWrite(p, CP_LSTACCDT, dNow);
  if (pBaseChgDt != nullptr) p += AttrDateObjWrite(p, CP_BASCHGDT, *pBaseChgDt);
  QelPut16(list, pBaseChgDt != nullptr ? 3 : 2);

  if (sev = AttrWriteByPath(pszPath, list, QELRUN_NEW_POOL, &rc); sev >= SEV_ERROR) return sev;
  if (rc == NO_ERROR) rc = DosSetPathInfo(pszPath, FIL_STANDARD, &fs, sizeof fs, DSPI_WRTTHRU);
  if (rc != NO_ERROR && rc != ERROR_SHARING_VIOLATION) {
    (void)Err_Msg(static_cast<uint16_t>(rc), nullptr, pszPath, &sev);
    return sev;
  }
  // Also when the member was skipped: its last-write date is known, and it
  // is what an index of a skipped base file is brought in step with.
  if (pOwnChgDt != nullptr) *pOwnChgDt = dChg;
  return sev;
}

// The attributes that name the other members of a family, in this order.
constexpr uint8_t kFamilyCps[] = {4,
                                  0,
                                  CP_PRMINDEX & 0xFF,
                                  CP_PRMINDEX >> 8,
                                  CP_ALTINDLS & 0xFF,
                                  CP_ALTINDLS >> 8,
                                  CP_BASEFILE & 0xFF,
                                  CP_BASEFILE >> 8,
                                  CP_BASFILNM & 0xFF,
                                  CP_BASFILNM >> 8};

}  // namespace

uint16_t SyncBaseFileDates(const char *pszBasePath, DdmDate *pBaseChgDt) {
  return syncMemberDates(pszBasePath, nullptr, pBaseChgDt);
}

uint16_t SyncIndexFileDates(const char *pszIndexPath, DdmDate baseChgDt) {
  return syncMemberDates(pszIndexPath, &baseChgDt, nullptr);
}

uint16_t FileSpec_DateTime_SyncToFS(const char *pszPath) {
  AttrPoolScope pool(QELRUN_NEW_POOL);
  uint8_t *pList = nullptr;
  uint16_t sev = AttrReadSized(pszPath, kFamilyCps, &pool.hPool, &pList);
  if (sev >= SEV_ERROR) return sev;
  // Every name is checked before any member is touched: a name that leaves
  // the directory refuses the whole synchronisation.
  sev = QelSevMax(sev, AttrFamilyNamesCheck(pszPath, pList));
  if (sev >= SEV_ERROR) return sev;

  // An index file names its base file; the base file names its indexes.
  const char *pszBase = pszPath;
  const uint8_t *pBaseObj = QelListFirst(pList);
  if (SearchForEA(&pBaseObj, CP_BASEFILE, QelListCount(pList)) ||
      SearchForEA(&pBaseObj, CP_BASFILNM, QelListCount(pList))) {
    char *pszBasePath = nullptr;
    sev = QelSevMax(sev, AttrFamilyPath(pszPath, pBaseObj, &pool.hPool, &pszBasePath));
    if (sev >= SEV_ERROR) return sev;
    pszBase = pszBasePath;
    sev = QelSevMax(sev, AttrReadSized(pszBase, kFamilyCps, &pool.hPool, &pList));
    if (sev >= SEV_ERROR) return sev;
    sev = QelSevMax(sev, AttrFamilyNamesCheck(pszBase, pList));
    if (sev >= SEV_ERROR) return sev;
  }

  DdmDate baseChg{};
  sev = QelSevMax(sev, SyncBaseFileDates(pszBase, &baseChg));
  if (sev >= SEV_ERROR) return sev;

  // The index names are completed with the base file's directory, which is
  // the directory of the path at hand.
  if (const uint8_t *pPrm = QelListFind(pList, CP_PRMINDEX); pPrm != nullptr) {
    char *pszIndex = nullptr;
    sev = QelSevMax(sev, AttrFamilyPath(pszPath, pPrm, &pool.hPool, &pszIndex));
    if (pszIndex != nullptr) sev = QelSevMax(sev, SyncIndexFileDates(pszIndex, baseChg));
  }
  if (const uint8_t *pAlt = QelListFind(pList, CP_ALTINDLS); pAlt != nullptr) {
    for (const uint8_t *pName = AttrAltIndexFirst(pAlt); sev < SEV_ERROR && pName != nullptr;
         pName = AttrAltIndexNext(pAlt, pName)) {
      char *pszIndex = nullptr;
      sev = QelSevMax(sev, AttrFamilyPath(pszPath, pName, &pool.hPool, &pszIndex));
      if (pszIndex != nullptr) sev = QelSevMax(sev, SyncIndexFileDates(pszIndex, baseChg));
    }
  }
  return sev;
}
