// File information: dates in the classic FDATE/FTIME form, the information
// levels by path and by handle, and the directory search.
//
// Dates are local time at 2-second resolution.  Last write is the file's
// modification time, last access its access time, creation its birth time
// where the file system records one (else the modification time).  Setting a
// date that equals the file's present date at that resolution leaves the
// file's time exactly as it is, so writing back a FILESTATUS3 just read
// changes nothing.  The creation date cannot be set and is ignored.
#include "platform/plat_ea_store.h"
#include "platform/plat_file_int.h"
#include "platform/plat_int.h"
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

namespace {

constexpr ULONG kAttrMask = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;

uint16_t dateBits(FDATE d) {
  uint16_t v;
  std::memcpy(&v, &d, sizeof v);
  return v;
}
uint16_t timeBits(FTIME t) {
  uint16_t v;
  std::memcpy(&v, &t, sizeof v);
  return v;
}

// The Linux time of a local FDATE/FTIME (seconds since the epoch).
time_t fdateToTime(FDATE d, FTIME t) {
  struct tm tm{};
  tm.tm_year = d.year + 80;
  tm.tm_mon = d.month > 0 ? d.month - 1 : 0;
  tm.tm_mday = d.day > 0 ? d.day : 1;
  tm.tm_hour = t.hours;
  tm.tm_min = t.minutes;
  tm.tm_sec = t.twosecs * 2;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// What the information levels need of a file, read with one statx.
struct FileFacts {
  int64_t mtime, atime, btime;
  uint64_t size, alloc;
  bool isDir;
};

// Fills *pf for the file named by path (fd < 0) or open as fd.  On failure
// *pf is undefined; a missing name answers ERROR_FILE_NOT_FOUND or, when its
// directory is missing, ERROR_PATH_NOT_FOUND.
APIRET fileFacts(const char *path, int fd, FileFacts *pf) {
  struct statx sx{};
  int r = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx)
                  : statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx);
  if (r != 0) {
    int err = errno;
    if (err == ENOENT && fd < 0) {
      const char *slash = std::strrchr(path, '/');
      if (slash != nullptr) {
        std::string dir(path, static_cast<size_t>(slash - path));
        struct stat st{};
        if (stat(dir.empty() ? "/" : dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          return ERROR_PATH_NOT_FOUND;
      }
      return ERROR_FILE_NOT_FOUND;
    }
    return PlatErrnoToRc(err);
  }
  pf->mtime = sx.stx_mtime.tv_sec;
  pf->atime = sx.stx_atime.tv_sec;
  pf->btime = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  pf->size = sx.stx_size;
  pf->alloc = sx.stx_blocks * 512;
  pf->isDir = S_ISDIR(sx.stx_mode);
  return NO_ERROR;
}

ULONG clampUlong(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<ULONG>(v); }

// The FILESTATUS3 of a file.  *pfs is undefined on failure.
APIRET status3(const char *path, int fd, const FileFacts &f, FILESTATUS3 *pfs) {
  *pfs = FILESTATUS3{};
  PlatTimeToFDate(f.btime, &pfs->fdateCreation, &pfs->ftimeCreation);
  PlatTimeToFDate(f.atime, &pfs->fdateLastAccess, &pfs->ftimeLastAccess);
  PlatTimeToFDate(f.mtime, &pfs->fdateLastWrite, &pfs->ftimeLastWrite);
  pfs->cbFile = clampUlong(f.size);
  pfs->cbFileAlloc = clampUlong(f.alloc);
  ULONG attr = 0;
  APIRET rc = PlatAttrGet(path, fd, &attr);
  if (rc != NO_ERROR) return rc;
  pfs->attrFile = (attr & kAttrMask) | (f.isDir ? FILE_DIRECTORY : 0);
  return NO_ERROR;
}

// The query levels, shared by path and handle.
APIRET queryInfo(const char *path, int fd, ULONG level, void *pBuf, ULONG cb) {
  if (level < FIL_STANDARD || level > FIL_QUERYEASFROMLIST) return ERROR_INVALID_LEVEL;
  if (pBuf == nullptr) return ERROR_INVALID_PARAMETER;
  ULONG need = level == FIL_STANDARD      ? sizeof(FILESTATUS3)
               : level == FIL_QUERYEASIZE ? sizeof(FILESTATUS4)
                                          : sizeof(EAOP2);
  if (cb < need) return ERROR_BUFFER_OVERFLOW;
  FileFacts f{};
  APIRET rc = fileFacts(path, fd, &f);
  if (rc != NO_ERROR) return rc;
  if (level == FIL_QUERYEASFROMLIST) return PlatEaQueryList(path, fd, static_cast<EAOP2 *>(pBuf));
  FILESTATUS3 fs3{};
  rc = status3(path, fd, f, &fs3);
  if (rc != NO_ERROR) return rc;
  if (level == FIL_STANDARD) {
    std::memcpy(pBuf, &fs3, sizeof fs3);
    return NO_ERROR;
  }
  FILESTATUS4 fs4{};
  std::memcpy(&fs4, &fs3, sizeof fs3);  // FILESTATUS4 starts with FILESTATUS3's fields
  rc = PlatEaSetSize(path, fd, &fs4.cbList);
  if (rc != NO_ERROR) return rc;
  std::memcpy(pBuf, &fs4, sizeof fs4);
  return NO_ERROR;
}

// The timespec that sets one date: omitted when the fields are zero or equal
// the present time at 2-second resolution.
struct timespec dateToSet(FDATE d, FTIME t, int64_t present) {
  struct timespec ts{};
  ts.tv_nsec = UTIME_OMIT;
  if (dateBits(d) == 0 && timeBits(t) == 0) return ts;
  FDATE pd{};
  FTIME pt{};
  PlatTimeToFDate(present, &pd, &pt);
  if (dateBits(pd) == dateBits(d) && timeBits(pt) == timeBits(t)) return ts;
  ts.tv_sec = fdateToTime(d, t);
  ts.tv_nsec = 0;
  return ts;
}

// The set levels, shared by path and handle.
APIRET setInfo(const char *path, int fd, ULONG level, const void *pBuf, ULONG cb) {
  if (level != FIL_STANDARD && level != FIL_QUERYEASIZE) return ERROR_INVALID_LEVEL;
  if (pBuf == nullptr) return ERROR_INVALID_PARAMETER;
  ULONG need = level == FIL_STANDARD ? sizeof(FILESTATUS3) : sizeof(EAOP2);
  if (cb < need) return ERROR_BUFFER_OVERFLOW;
  FileFacts f{};
  APIRET rc = fileFacts(path, fd, &f);
  if (rc != NO_ERROR) return rc;
  if (level == FIL_QUERYEASIZE) return PlatEaSetList(path, fd, static_cast<const EAOP2 *>(pBuf));

  FILESTATUS3 fs{};
  std::memcpy(&fs, pBuf, sizeof fs);
  rc = PlatAttrSet(path, fd, fs.attrFile & kAttrMask);
  if (rc != NO_ERROR) return rc;
  struct timespec times[2] = {dateToSet(fs.fdateLastAccess, fs.ftimeLastAccess, f.atime),
                              dateToSet(fs.fdateLastWrite, fs.ftimeLastWrite, f.mtime)};
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return NO_ERROR;
  int r = fd >= 0 ? futimens(fd, times) : utimensat(AT_FDCWD, path, times, 0);
  return r == 0 ? APIRET{NO_ERROR} : PlatErrnoToRc(errno);
}

// ---- directory search -------------------------------------------------------
// Search handles only need to exist between DosFindFirst and DosFindClose:
// every search here is answered whole by DosFindFirst.
constexpr HDIR kFirstSearchHandle = 2;
constexpr size_t kMaxSearchHandles = 4096;
std::mutex gSearchMutex;
std::set<HDIR> gSearchHandles;

// '*' matches any run of bytes, '?' any one byte; everything else itself.
bool wildMatch(const char *pat, const char *name) {
  const char *star = nullptr, *resume = nullptr;
  while (*name != '\0') {
    if (*pat == '*') {
      star = pat++;
      resume = name;
    } else if (*pat == '?' || *pat == *name) {
      ++pat;
      ++name;
    } else if (star != nullptr) {
      pat = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pat == '*') ++pat;
  return *pat == '\0';
}

// Entry layouts of the search levels (offsets into one entry):
//   both:  +0 oNextEntryOffset (4)  +4 creation, last access, last write
//          (FDATE, FTIME each, 12)  +16 cbFile (4)  +20 cbFileAlloc (4)
//          +24 attrFile (4)
//   FIL_STANDARD:    +28 cchName (1)  +29 achName (cchName + NUL)
//   FIL_QUERYEASIZE: +28 cbList (4)   +32 cchName (1)  +33 achName
// Entries follow each other at oNextEntryOffset, a multiple of 4; the last
// has 0.
constexpr ULONG kFind3NameOff = 28;
constexpr ULONG kFind4NameOff = 32;

// Appends one entry at *pOff of the buffer; false when it does not fit.
bool putEntry(char *pBuf, ULONG cbBuf, ULONG *pOff, ULONG *pLastOff, ULONG level,
              const FILESTATUS3 &fs, ULONG cbList, const char *name) {
  size_t cch = std::strlen(name);
  ULONG nameOff = level == FIL_STANDARD ? kFind3NameOff : kFind4NameOff;
  ULONG size = nameOff + 1 + static_cast<ULONG>(cch) + 1;
  ULONG at = *pOff;
  if (at + size > cbBuf) return false;
  char *p = pBuf + at;
  std::memset(p, 0, size);
  std::memcpy(p + 4, &fs, 24);  // the three dates, sizes and attributes
  if (level == FIL_QUERYEASIZE) std::memcpy(p + 28, &cbList, 4);
  p[nameOff] = static_cast<char>(cch);
  std::memcpy(p + nameOff + 1, name, cch);
  if (*pLastOff != UINT32_MAX) {
    ULONG next = at - *pLastOff;
    std::memcpy(pBuf + *pLastOff, &next, 4);
  }
  *pLastOff = at;
  *pOff = (at + size + 3) & ~ULONG{3};
  return true;
}

// Whether a file of attributes `attr` is found by the search mask: hidden,
// system and directory files only when the mask has those bits; the mask's
// second byte lists attributes a file must have.
bool attrWanted(ULONG attr, ULONG mask) {
  constexpr ULONG kSpecial = FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY;
  if ((attr & kSpecial & ~mask) != 0) return false;
  ULONG must = (mask >> 8) & (kAttrMask | FILE_DIRECTORY);
  return (attr & must) == must;
}

}  // namespace

void PlatTimeToFDate(int64_t sec, FDATE *pd, FTIME *pt) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm{};
  localtime_r(&t, &tm);
  *pd = FDATE{};
  *pt = FTIME{};
  int year = tm.tm_year + 1900;
  if (year < 1980) {
    pd->day = 1;
    pd->month = 1;
    return;
  }
  if (year > 2107) {
    pd->day = 31;
    pd->month = 12;
    pd->year = 127;
    pt->hours = 23;
    pt->minutes = 59;
    pt->twosecs = 29;
    return;
  }
  pd->day = static_cast<USHORT>(tm.tm_mday);
  pd->month = static_cast<USHORT>(tm.tm_mon + 1);
  pd->year = static_cast<USHORT>(year - 1980);
  pt->hours = static_cast<USHORT>(tm.tm_hour);
  pt->minutes = static_cast<USHORT>(tm.tm_min);
  pt->twosecs = static_cast<USHORT>((tm.tm_sec > 59 ? 59 : tm.tm_sec) / 2);
}

extern "C" APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf,
                                   ULONG cbInfoBuf) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosQueryPathInfo, &rc)) return rc;
  if (pszPathName == nullptr) return ERROR_INVALID_PARAMETER;
  if (*pszPathName == '\0') return ERROR_FILE_NOT_FOUND;
  return queryInfo(pszPathName, -1, ulInfoLevel, pInfoBuf, cbInfoBuf);
}

extern "C" APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo, ULONG cbInfoBuf) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosQueryFileInfo, &rc)) return rc;
  PlatFileEntry *e = PlatFileLookup(hf);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  return queryInfo(e->path.c_str(), e->fd, ulInfoLevel, pInfo, cbInfoBuf);
}

// flOptions may be 0 or DSPI_WRTTHRU (every change is written at once anyway).
// A file open through other handles is changed all the same (the classic
// system refuses with ERROR_SHARING_VIOLATION): the data manager writes
// attributes by name to files it has open itself, such as a base file's
// dates at close and an alternate index's base name during a rename.
extern "C" APIRET DosSetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf,
                                 ULONG cbInfoBuf, ULONG flOptions) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosSetPathInfo, &rc)) return rc;
  if (pszPathName == nullptr || (flOptions & ~ULONG{DSPI_WRTTHRU}) != 0)
    return ERROR_INVALID_PARAMETER;
  if (*pszPathName == '\0') return ERROR_FILE_NOT_FOUND;
  return setInfo(pszPathName, -1, ulInfoLevel, pInfoBuf, cbInfoBuf);
}

extern "C" APIRET DosSetFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosSetFileInfo, &rc)) return rc;
  PlatFileEntry *e = PlatFileLookup(hf);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  return setInfo(e->path.c_str(), e->fd, ulInfoLevel, pInfoBuf, cbInfoBuf);
}

// Searches for the files matching pszFileSpec (a path whose last component
// may hold '*' and '?') and writes up to *pcFileNames entries of the level
// into pfindbuf; *pcFileNames then holds the number written.  With
// *phdir == HDIR_CREATE a new search handle is stored in *phdir.  Nothing
// found: ERROR_NO_MORE_FILES (and no handle is made); a missing directory
// ERROR_PATH_NOT_FOUND; not even one entry fits: ERROR_BUFFER_OVERFLOW.
extern "C" APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                               ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosFindFirst, &rc)) return rc;
  if (pszFileSpec == nullptr || phdir == nullptr || pfindbuf == nullptr || pcFileNames == nullptr)
    return ERROR_INVALID_PARAMETER;
  if (ulInfoLevel != FIL_STANDARD && ulInfoLevel != FIL_QUERYEASIZE) return ERROR_INVALID_LEVEL;
  HDIR hdir = *phdir;
  if (hdir != HDIR_CREATE && hdir != HDIR_SYSTEM) {
    std::lock_guard<std::mutex> g(gSearchMutex);
    if (gSearchHandles.count(hdir) == 0) return ERROR_INVALID_HANDLE;
  }
  ULONG want = *pcFileNames == 0 ? 1 : *pcFileNames;

  const char *slash = std::strrchr(pszFileSpec, '/');
  std::string dir = slash == nullptr ? std::string(".")
                    : slash == pszFileSpec ? std::string("/")
                                           : std::string(pszFileSpec, slash);
  std::string prefix = slash == nullptr ? std::string() : std::string(pszFileSpec, slash + 1);
  const char *pattern = slash == nullptr ? pszFileSpec : slash + 1;
  if (*pattern == '\0') return ERROR_NO_MORE_FILES;

  // The names to look at: the one named, or the directory's matching names.
  std::vector<std::string> names;
  if (std::strpbrk(pattern, "*?") == nullptr) {
    names.emplace_back(pattern);
  } else {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return errno == ENOENT || errno == ENOTDIR ? APIRET{ERROR_PATH_NOT_FOUND}
                                                                 : PlatErrnoToRc(errno);
    while (struct dirent *de = readdir(d)) {
      if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
      // The layer's own EA stores are not files of the caller's.
      if (EaStoreIsOurs(de->d_name)) continue;
      if (wildMatch(pattern, de->d_name)) names.emplace_back(de->d_name);
    }
    closedir(d);
  }

  char *pBuf = static_cast<char *>(pfindbuf);
  ULONG off = 0, lastOff = UINT32_MAX, found = 0;
  bool overflow = false;
  for (const std::string &name : names) {
    if (found == want) break;
    if (name.size() >= CCHMAXPATHCOMP) continue;
    std::string full = prefix + name;
    FileFacts f{};
    rc = fileFacts(full.c_str(), -1, &f);
    if (rc == ERROR_FILE_NOT_FOUND) continue;  // gone since the directory was read
    if (rc != NO_ERROR) return rc;
    FILESTATUS3 fs{};
    rc = status3(full.c_str(), -1, f, &fs);
    if (rc != NO_ERROR) return rc;
    if (!attrWanted(fs.attrFile, flAttribute)) continue;
    ULONG cbList = 0;
    if (ulInfoLevel == FIL_QUERYEASIZE) {
      rc = PlatEaSetSize(full.c_str(), -1, &cbList);
      if (rc != NO_ERROR) return rc;
    }
    if (!putEntry(pBuf, cbBuf, &off, &lastOff, ulInfoLevel, fs, cbList, name.c_str())) {
      overflow = true;
      break;
    }
    ++found;
  }
  if (found == 0) return overflow ? ERROR_BUFFER_OVERFLOW : ERROR_NO_MORE_FILES;

  if (hdir == HDIR_CREATE) {
    std::lock_guard<std::mutex> g(gSearchMutex);
    if (gSearchHandles.size() >= kMaxSearchHandles) return ERROR_NO_MORE_SEARCH_HANDLES;
    HDIR h = kFirstSearchHandle;
    while (gSearchHandles.count(h) != 0) ++h;
    gSearchHandles.insert(h);
    *phdir = h;
  }
  *pcFileNames = found;
  return NO_ERROR;
}

extern "C" APIRET DosFindClose(HDIR hDir) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosFindClose, &rc)) return rc;
  if (hDir == HDIR_SYSTEM) return NO_ERROR;
  std::lock_guard<std::mutex> g(gSearchMutex);
  return gSearchHandles.erase(hDir) != 0 ? NO_ERROR : ERROR_INVALID_HANDLE;
}
