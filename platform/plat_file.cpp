// The file services: the per-process handle table, open and close, reads
// and writes at the file pointer or at an offset, seek, size, flush, delete,
// move, directory creation and the file-handle limit.
//
// Handle table.  An HFILE is the descriptor number of the handle's open file
// description, so a lookup is two array loads: the table is a directory of
// chunks of entries, each chunk made the first time a descriptor in its range
// is opened and never freed, so it grows with the file-handle limit and a
// lookup needs no lock.  Open and close take gTableMutex.
//
// Every handle's descriptor is read-write underneath whenever the file lets
// it be opened so (write-only handles always are), because exclusive record
// locks need a writable descriptor; the handle's own access is checked by
// the services.  The file pointer lives in the entry, so a seek costs no
// system call and a transfer is one pread or pwrite.
#include "platform/plat_file_int.h"
#include "platform/plat_int.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>

namespace {

constexpr unsigned kChunkBits = 10;
constexpr unsigned kChunkSize = 1u << kChunkBits;
constexpr unsigned kChunkCount = 4096;  // room for 4 Mi descriptors
constexpr ULONG kTableCapacity = kChunkSize * kChunkCount;
constexpr HFILE kAllHandles = 0xFFFF;     // DosResetBuffer: every handle
constexpr ULONG kMinHandleLimit = 20;

std::atomic<PlatFileEntry *> gChunks[kChunkCount];
std::mutex gTableMutex;

// The entry slot of descriptor fd, making its chunk if needed; null when fd
// is beyond the table or memory is short.  Expects gTableMutex held.
PlatFileEntry *slotLocked(int fd) {
  if (fd < 0 || static_cast<ULONG>(fd) >= kTableCapacity) return nullptr;
  std::atomic<PlatFileEntry *> &c = gChunks[static_cast<unsigned>(fd) >> kChunkBits];
  PlatFileEntry *chunk = c.load(std::memory_order_acquire);
  if (chunk == nullptr) {
    chunk = new (std::nothrow) PlatFileEntry[kChunkSize];
    if (chunk == nullptr) return nullptr;
    c.store(chunk, std::memory_order_release);
  }
  return &chunk[static_cast<unsigned>(fd) & (kChunkSize - 1)];
}

// The classic code for a name that could not be found: ERROR_FILE_NOT_FOUND
// when the name's directory exists, else ERROR_PATH_NOT_FOUND.
APIRET missingRc(const char *path) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) return ERROR_FILE_NOT_FOUND;
  // The directory part ("/" for a name right under the root).
  char dir[PATH_MAX];
  size_t cbDir = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (cbDir >= sizeof dir) return ERROR_PATH_NOT_FOUND;
  std::memcpy(dir, path, cbDir);
  dir[cbDir] = '\0';
  struct stat st{};
  if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

// The code for a failed path operation: ENOENT told apart as above.
APIRET pathRc(const char *path, int err) {
  return err == ENOENT ? missingRc(path) : PlatErrnoToRc(err);
}

int openRetry(const char *path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens an existing file: read-write when possible, read-only for a
// read-only handle of a file that cannot be written.  -1 and errno on failure.
int openExisting(const char *path, int flags, ULONG access) {
  int fd = openRetry(path, flags | O_RDWR);
  if (fd < 0 && access == OPEN_ACCESS_READONLY &&
      (errno == EACCES || errno == EROFS || errno == ETXTBSY || errno == EPERM))
    fd = openRetry(path, flags | O_RDONLY);
  return fd;
}

// Moves a descriptor above the standard ones, so that no handle is 0, 1 or 2.
int aboveStandard(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  close(fd);
  errno = err;
  return moved;
}

bool validOpenArgs(ULONG fsOpenFlags, ULONG fsOpenMode, ULONG *pAccess, ULONG *pShare) {
  ULONG exists = fsOpenFlags & 0x0F, isNew = fsOpenFlags & 0xF0;
  if (exists > OPEN_ACTION_REPLACE_IF_EXISTS || (isNew != 0 && isNew != OPEN_ACTION_CREATE_IF_NEW))
    return false;
  if (exists == OPEN_ACTION_FAIL_IF_EXISTS && isNew == OPEN_ACTION_FAIL_IF_NEW) return false;
  if ((fsOpenFlags & ~ULONG{0xFF}) != 0 || (fsOpenMode & OPEN_FLAGS_DASD) != 0) return false;
  *pAccess = fsOpenMode & 0x07;
  *pShare = fsOpenMode & 0x70;
  return *pAccess <= OPEN_ACCESS_READWRITE && *pShare >= OPEN_SHARE_DENYREADWRITE &&
         *pShare <= OPEN_SHARE_DENYNONE;
}

// Reads cb bytes at off through e into pBuffer, after the record-lock check:
// from the handle's map of the file when the bytes lie inside it, else with
// the system call.
// *pcb holds the bytes read, also on failure (0 when the check refused).
APIRET readAt(PlatFileEntry &e, uint64_t off, void *pBuffer, ULONG cb, ULONG *pcb) {
  *pcb = 0;
  APIRET rc = PlatLockCheck(e, off, cb, false);
  if (rc != NO_ERROR) return rc;
  if (PlatMapRead(e, off, pBuffer, cb)) {
    *pcb = cb;
    return NO_ERROR;
  }
  char *p = static_cast<char *>(pBuffer);
  ULONG done = 0;
  while (done < cb) {
    ssize_t n = pread(e.fd, p + done, cb - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *pcb = done;
      return done > 0 ? APIRET{NO_ERROR} : PlatErrnoToRc(errno);
    }
    if (n == 0) break;  // end of file
    done += static_cast<ULONG>(n);
  }
  *pcb = done;
  return NO_ERROR;
}

// Writes cb bytes at off through e, after the record-lock check.  A write
// the disk could take only part of answers NO_ERROR with the bytes written.
APIRET writeAt(PlatFileEntry &e, uint64_t off, const void *pBuffer, ULONG cb, ULONG *pcb) {
  *pcb = 0;
  APIRET rc = PlatLockCheck(e, off, cb, true);
  if (rc != NO_ERROR) return rc;
  const char *p = static_cast<const char *>(pBuffer);
  ULONG done = 0;
  while (done < cb) {
    ssize_t n = pwrite(e.fd, p + done, cb - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *pcb = done;
      return done > 0 ? APIRET{NO_ERROR} : PlatErrnoToRc(errno);
    }
    if (n == 0) break;
    done += static_cast<ULONG>(n);
  }
  *pcb = done;
  if (done != 0) PlatMapNoteWrite(e, off + done);
  return NO_ERROR;
}

}  // namespace

PlatFileEntry *PlatFileLookup(HFILE hf) {
  if (hf >= kTableCapacity) return nullptr;
  PlatFileEntry *chunk = gChunks[hf >> kChunkBits].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  PlatFileEntry *e = &chunk[hf & (kChunkSize - 1)];
  return e->state.load(std::memory_order_acquire) == 1 ? e : nullptr;
}

bool PlatFileHandleInfo(HFILE hf, int *pfd, std::string *pPath) {
  PlatFileEntry *e = PlatFileLookup(hf);
  if (e == nullptr) return false;
  if (pfd != nullptr) *pfd = e->fd;
  if (pPath != nullptr) *pPath = e->path;
  return true;
}

// Opens or creates pszFileName.  On success *phf is the new handle and
// *pulAction FILE_EXISTED, FILE_CREATED or FILE_TRUNCATED; on failure both
// are left as they were.  An open action that refuses (the file exists and
// fail-if-exists, or it is missing and fail-if-new) answers ERROR_OPEN_FAILED;
// a missing directory ERROR_PATH_NOT_FOUND; a directory ERROR_ACCESS_DENIED;
// a conflicting sharing mode, or a file whose sharing gate another program
// keeps locked, ERROR_SHARING_VIOLATION; a file open in another system
// ERROR_SHARING_OTHER_SYSTEM.  cbFile, ulAttribute
// and peaop2 apply only to a file created or replaced; a replaced file loses
// its old content and its old EAs.
extern "C" APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile,
                          ULONG ulAttribute, ULONG fsOpenFlags, ULONG fsOpenMode, PEAOP2 peaop2) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosOpen, &rc)) return rc;
  if (pszFileName == nullptr || phf == nullptr || pulAction == nullptr)
    return ERROR_INVALID_PARAMETER;
  ULONG access = 0, share = 0;
  if (!validOpenArgs(fsOpenFlags, fsOpenMode, &access, &share)) {
    return (fsOpenMode & 0x07) > OPEN_ACCESS_READWRITE ? ERROR_INVALID_ACCESS
                                                       : ERROR_INVALID_PARAMETER;
  }
  if (*pszFileName == '\0') return ERROR_FILE_NOT_FOUND;
  if (std::strlen(pszFileName) >= PATH_MAX) return ERROR_FILENAME_EXCED_RANGE;

  const ULONG ifExists = fsOpenFlags & 0x0F;
  const bool createIfNew = (fsOpenFlags & OPEN_ACTION_CREATE_IF_NEW) != 0;
  int flags = O_CLOEXEC | O_NOCTTY;
  if ((fsOpenMode & OPEN_FLAGS_WRITE_THROUGH) != 0) flags |= O_DSYNC;

  int fd = -1;
  ULONG action = FILE_EXISTED;
  for (;;) {
    fd = openExisting(pszFileName, flags, access);
    if (fd >= 0) {
      if (ifExists == OPEN_ACTION_FAIL_IF_EXISTS) {
        close(fd);
        return ERROR_OPEN_FAILED;
      }
      action = ifExists == OPEN_ACTION_REPLACE_IF_EXISTS ? FILE_TRUNCATED : FILE_EXISTED;
      break;
    }
    if (errno != ENOENT) return pathRc(pszFileName, errno);
    APIRET missing = missingRc(pszFileName);
    if (missing != ERROR_FILE_NOT_FOUND) return missing;
    if (!createIfNew) return ERROR_OPEN_FAILED;
    fd = openRetry(pszFileName, flags | O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      action = FILE_CREATED;
      break;
    }
    if (errno != EEXIST) return pathRc(pszFileName, errno);
    // Someone created it in between: open it as an existing file.
  }

  struct stat st{};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  fd = aboveStandard(fd);
  if (fd < 0) return PlatErrnoToRc(errno);

  // Undoes a half-made open: closes, and removes a file this call created.
  auto fail = [&](APIRET code) {
    close(fd);
    if (action == FILE_CREATED) unlink(pszFileName);
    return code;
  };
  rc = PlatShareAcquire(fd, access, share);
  if (rc != NO_ERROR) {
    close(fd);  // a file just created has another opener now: leave it
    return rc;
  }
  if (action != FILE_EXISTED) {
    // A replaced file loses its content and its EAs (file attributes
    // included) first, as on the classic system: it then looks like a file
    // just created.  The initial size reads as zeros.
    if (action == FILE_TRUNCATED) {
      if (ftruncate(fd, 0) != 0) return fail(PlatErrnoToRc(errno));
      rc = PlatEaRemoveAll(pszFileName, fd);
      if (rc != NO_ERROR) return fail(rc);
    }
    if (cbFile != 0 && ftruncate(fd, static_cast<off_t>(cbFile)) != 0)
      return fail(PlatErrnoToRc(errno));
    ULONG attr = ulAttribute & (FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED);
    if (attr != 0) {
      rc = PlatAttrSet(pszFileName, fd, attr);
      if (rc != NO_ERROR) return fail(rc);
    }
    if (peaop2 != nullptr && peaop2->fpFEA2List != nullptr) {
      rc = PlatEaSetList(pszFileName, fd, peaop2);
      if (rc != NO_ERROR) return fail(rc);
    }
  }

  std::lock_guard<std::mutex> g(gTableMutex);
  PlatFileEntry *e = slotLocked(fd);
  if (e == nullptr) return fail(ERROR_TOO_MANY_OPEN_FILES);
  e->fd = fd;
  e->access = access;
  e->share = share;
  // Under deny-read-write no other handle can exist, so none can hold a lock.
  e->checkLocks = share != OPEN_SHARE_DENYREADWRITE;
  e->pos.store(0, std::memory_order_relaxed);
  e->path = pszFileName;
  {
    std::lock_guard<std::mutex> lg(e->lockMutex);
    e->locks.clear();
  }
  e->state.store(1, std::memory_order_release);
  *phf = static_cast<HFILE>(fd);
  *pulAction = action;
  return NO_ERROR;
}

// Closes a handle; its record locks and sharing mode go with it.
extern "C" APIRET DosClose(HFILE hFile) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosClose, &rc)) return rc;
  std::lock_guard<std::mutex> g(gTableMutex);
  PlatFileEntry *e = PlatFileLookup(hFile);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  e->state.store(0, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lg(e->lockMutex);
    e->locks.clear();
  }
  e->path.clear();
  PlatMapRelease(*e);
  int fd = e->fd;
  e->fd = -1;
  // The descriptor is gone whatever close answers; an error here is a
  // write-back failure the classic close does not report.
  close(fd);
  return NO_ERROR;
}

// Reads at the file pointer and advances it by the bytes read.  At end of
// file *pcbActual is 0 and the answer NO_ERROR.  ERROR_LOCK_VIOLATION when
// another handle holds a record lock over the bytes; ERROR_ACCESS_DENIED on
// a write-only handle.  *pcbActual is 0 on failure.
extern "C" APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosRead, &rc)) return rc;
  if (pcbActual == nullptr || (pBuffer == nullptr && cbRead != 0)) return ERROR_INVALID_PARAMETER;
  *pcbActual = 0;
  PlatFileEntry *e = PlatFileLookup(hFile);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (e->access == OPEN_ACCESS_WRITEONLY) return ERROR_ACCESS_DENIED;
  uint64_t off = e->pos.load(std::memory_order_relaxed);
  rc = readAt(*e, off, pBuffer, cbRead, pcbActual);
  e->pos.store(off + *pcbActual, std::memory_order_relaxed);
  return rc;
}

// Writes at the file pointer and advances it; as DosRead for the failures,
// ERROR_ACCESS_DENIED on a read-only handle and ERROR_DISK_FULL when nothing
// could be written for lack of room.
extern "C" APIRET DosWrite(HFILE hFile, const void *pBuffer, ULONG cbWrite, PULONG pcbActual) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosWrite, &rc)) return rc;
  if (pcbActual == nullptr || (pBuffer == nullptr && cbWrite != 0)) return ERROR_INVALID_PARAMETER;
  *pcbActual = 0;
  PlatFileEntry *e = PlatFileLookup(hFile);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (e->access == OPEN_ACCESS_READONLY) return ERROR_ACCESS_DENIED;
  uint64_t off = e->pos.load(std::memory_order_relaxed);
  rc = writeAt(*e, off, pBuffer, cbWrite, pcbActual);
  e->pos.store(off + *pcbActual, std::memory_order_relaxed);
  return rc;
}

// Positioned transfers: as DosSetFilePtrL(off, FILE_BEGIN) followed by
// DosRead or DosWrite, in one system call.  Fault injection counts them as
// DosRead and DosWrite.
extern "C" APIRET PlatReadAt(HFILE hFile, LONGLONG off, PVOID pBuffer, ULONG cb,
                             PULONG pcbActual) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosRead, &rc)) return rc;
  if (pcbActual == nullptr || (pBuffer == nullptr && cb != 0)) return ERROR_INVALID_PARAMETER;
  *pcbActual = 0;
  PlatFileEntry *e = PlatFileLookup(hFile);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (e->access == OPEN_ACCESS_WRITEONLY) return ERROR_ACCESS_DENIED;
  if (off < 0) return ERROR_NEGATIVE_SEEK;
  uint64_t at = static_cast<uint64_t>(off);
  e->pos.store(at, std::memory_order_relaxed);
  rc = readAt(*e, at, pBuffer, cb, pcbActual);
  e->pos.store(at + *pcbActual, std::memory_order_relaxed);
  return rc;
}

extern "C" APIRET PlatWriteAt(HFILE hFile, LONGLONG off, const void *pBuffer, ULONG cb,
                              PULONG pcbActual) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosWrite, &rc)) return rc;
  if (pcbActual == nullptr || (pBuffer == nullptr && cb != 0)) return ERROR_INVALID_PARAMETER;
  *pcbActual = 0;
  PlatFileEntry *e = PlatFileLookup(hFile);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (e->access == OPEN_ACCESS_READONLY) return ERROR_ACCESS_DENIED;
  if (off < 0) return ERROR_NEGATIVE_SEEK;
  uint64_t at = static_cast<uint64_t>(off);
  e->pos.store(at, std::memory_order_relaxed);
  rc = writeAt(*e, at, pBuffer, cb, pcbActual);
  e->pos.store(at + *pcbActual, std::memory_order_relaxed);
  return rc;
}

extern "C" void PlatPrefetch(HFILE hFile, LONGLONG off, ULONG cb) {
  PlatFileEntry *e = PlatFileLookup(hFile);
  if (e != nullptr && off >= 0) PlatMapPrefetch(*e, static_cast<uint64_t>(off), cb);
}

namespace {

// The new file pointer of a seek by ib from method's origin (the caller
// moves the pointer).  ERROR_NEGATIVE_SEEK before the start, ERROR_SEEK
// past what a file offset holds, ERROR_INVALID_FUNCTION for an unknown method.
APIRET seekTo(const PlatFileEntry &e, int64_t ib, ULONG method, int64_t *pPos) {
  int64_t base = 0;
  switch (method) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: base = static_cast<int64_t>(e.pos.load(std::memory_order_relaxed)); break;
    case FILE_END: {
      struct stat st{};
      if (fstat(e.fd, &st) != 0) return PlatErrnoToRc(errno);
      base = st.st_size;
      break;
    }
    default: return ERROR_INVALID_FUNCTION;
  }
  int64_t pos = 0;
  if (__builtin_add_overflow(base, ib, &pos)) return ib < 0 ? ERROR_NEGATIVE_SEEK : ERROR_SEEK;
  if (pos < 0) return ERROR_NEGATIVE_SEEK;
  *pPos = pos;
  return NO_ERROR;
}

APIRET setSize(HFILE hFile, int64_t cbSize) {
  PlatFileEntry *e = PlatFileLookup(hFile);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (e->access == OPEN_ACCESS_READONLY) return ERROR_ACCESS_DENIED;
  if (cbSize < 0) return ERROR_INVALID_PARAMETER;
  int r;
  do {
    r = ftruncate(e->fd, static_cast<off_t>(cbSize));
  } while (r < 0 && errno == EINTR);
  if (r == 0) PlatMapNoteSize(*e, static_cast<uint64_t>(cbSize));
  return r == 0 ? APIRET{NO_ERROR} : PlatErrnoToRc(errno);
}

}  // namespace

// Moves the file pointer.  *ibActual (when given) holds the new position, and
// is left alone on failure: ERROR_NEGATIVE_SEEK before the start,
// ERROR_SEEK past 4 GiB (the 32-bit form cannot report such a position, and
// leaves the pointer where it was), ERROR_INVALID_FUNCTION for an unknown
// method.
extern "C" APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosSetFilePtr, &rc)) return rc;
  PlatFileEntry *e = PlatFileLookup(hFile);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  int64_t pos = 0;
  if (rc = seekTo(*e, ib, method, &pos); rc != NO_ERROR) return rc;
  if (pos > static_cast<int64_t>(UINT32_MAX)) return ERROR_SEEK;
  e->pos.store(static_cast<uint64_t>(pos), std::memory_order_relaxed);
  if (ibActual != nullptr) *ibActual = static_cast<ULONG>(pos);
  return NO_ERROR;
}

// The large-file seek: as DosSetFilePtr with 64-bit offsets; fault injection
// counts it as DosSetFilePtr.
extern "C" APIRET DosSetFilePtrL(HFILE hFile, LONGLONG ib, ULONG method, PLONGLONG ibActual) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosSetFilePtr, &rc)) return rc;
  PlatFileEntry *e = PlatFileLookup(hFile);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  int64_t pos = 0;
  if (rc = seekTo(*e, ib, method, &pos); rc != NO_ERROR) return rc;
  e->pos.store(static_cast<uint64_t>(pos), std::memory_order_relaxed);
  if (ibActual != nullptr) *ibActual = pos;
  return NO_ERROR;
}

// Sets the file's size (new bytes read as zeros); the file pointer stays.
extern "C" APIRET DosSetFileSize(HFILE hFile, ULONG cbSize) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosSetFileSize, &rc)) return rc;
  return setSize(hFile, cbSize);
}

// The large-file form; ERROR_INVALID_PARAMETER for a negative size.  Fault
// injection counts it as DosSetFileSize.
extern "C" APIRET DosSetFileSizeL(HFILE hFile, LONGLONG cbSize) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosSetFileSize, &rc)) return rc;
  return setSize(hFile, cbSize);
}

// Forces a handle's data and metadata to disk; 0xFFFF forces every handle
// of the process.
extern "C" APIRET DosResetBuffer(HFILE hFile) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosResetBuffer, &rc)) return rc;
  auto flush = [](const PlatFileEntry &e) -> APIRET {
    if (fsync(e.fd) == 0 || errno == EINVAL) return NO_ERROR;  // EINVAL: cannot be synced
    return PlatErrnoToRc(errno);
  };
  if (hFile != kAllHandles) {
    PlatFileEntry *e = PlatFileLookup(hFile);
    return e == nullptr ? APIRET{ERROR_INVALID_HANDLE} : flush(*e);
  }
  APIRET first = NO_ERROR;
  for (unsigned c = 0; c < kChunkCount; ++c) {
    PlatFileEntry *chunk = gChunks[c].load(std::memory_order_acquire);
    for (unsigned i = 0; chunk != nullptr && i < kChunkSize; ++i) {
      if (chunk[i].state.load(std::memory_order_acquire) != 1) continue;
      APIRET r = flush(chunk[i]);
      if (first == NO_ERROR) first = r;
    }
  }
  return first;
}

// Deletes a file (not a directory: ERROR_ACCESS_DENIED) and the extended
// attributes kept for it outside the file system.  Unlike the classic
// system, a file that another handle has open is deleted too (the handle
// keeps working on the unnamed file) rather than refused with
// ERROR_SHARING_VIOLATION; DosMove does the same.  The data manager never
// relies on the refusal: it deletes and moves files only after closing its
// own open of them, and that open, exclusive and made under the API mutex,
// already failed if any other open held the file.
extern "C" APIRET DosDelete(PCSZ pszFile) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosDelete, &rc)) return rc;
  if (pszFile == nullptr) return ERROR_INVALID_PARAMETER;
  if (*pszFile == '\0') return ERROR_FILE_NOT_FOUND;
  if (unlink(pszFile) != 0) return pathRc(pszFile, errno);
  (void)PlatEaDeleted(pszFile);  // the file is gone; a stale side store is harmless
  return NO_ERROR;
}

// Renames pszOld to pszNew without ever replacing a file: an existing target
// answers ERROR_ACCESS_DENIED and neither file changes.  Across file systems
// ERROR_NOT_SAME_DEVICE.  A file whose fallback EAs the new name cannot carry
// (a name of 249 bytes or more leaves no room for the store's name) is not
// moved: ERROR_FILENAME_EXCED_RANGE.
extern "C" APIRET DosMove(PCSZ pszOld, PCSZ pszNew) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosMove, &rc)) return rc;
  if (pszOld == nullptr || pszNew == nullptr) return ERROR_INVALID_PARAMETER;
  if (*pszOld == '\0') return ERROR_FILE_NOT_FOUND;
  if (*pszNew == '\0') return ERROR_PATH_NOT_FOUND;
  rc = PlatEaCanMove(pszOld, pszNew);
  if (rc != NO_ERROR) return rc;
  int r = renameat2(AT_FDCWD, pszOld, AT_FDCWD, pszNew, RENAME_NOREPLACE);
  if (r != 0 && errno == EINVAL) {
    // A file system without no-replace renames: a hard link fails on an
    // existing name just the same, then the old name goes.
    struct stat st{};
    if (lstat(pszOld, &st) == 0 && S_ISREG(st.st_mode)) {
      r = link(pszOld, pszNew);
      if (r == 0) unlink(pszOld);
    } else {
      errno = EINVAL;
    }
  }
  if (r != 0) {
    int err = errno;
    if (err == ENOENT) {
      struct stat st{};
      return lstat(pszOld, &st) != 0 ? missingRc(pszOld) : APIRET{ERROR_PATH_NOT_FOUND};
    }
    return PlatErrnoToRc(err);
  }
  (void)PlatEaMoved(pszOld, pszNew);
  return NO_ERROR;
}

// Creates a directory; an existing name answers ERROR_ACCESS_DENIED.  The
// extended attributes of peaop2 (may be null) are written to it; when that
// fails the directory is removed again.
extern "C" APIRET DosCreateDir(PCSZ pszDirName, PEAOP2 peaop2) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosCreateDir, &rc)) return rc;
  if (pszDirName == nullptr) return ERROR_INVALID_PARAMETER;
  if (*pszDirName == '\0') return ERROR_PATH_NOT_FOUND;
  if (mkdir(pszDirName, 0777) != 0) {
    int err = errno;
    return err == ENOENT ? APIRET{ERROR_PATH_NOT_FOUND} : PlatErrnoToRc(err);
  }
  if (peaop2 != nullptr && peaop2->fpFEA2List != nullptr) {
    rc = PlatEaSetList(pszDirName, -1, peaop2);
    if (rc != NO_ERROR) {
      rmdir(pszDirName);
      return rc;
    }
  }
  return NO_ERROR;
}

// Changes the process's file-handle limit (the soft RLIMIT_NOFILE) by
// *pcbReqCount (null or 0: just report) and stores the limit in *pcbCurMaxFH.
// A raise stops at the hard limit; when nothing could be raised the answer is
// ERROR_TOO_MANY_OPEN_FILES, so callers that raise until an open succeeds
// come to an end.  The limit never drops below 20.
extern "C" APIRET DosSetRelMaxFH(PLONG pcbReqCount, PULONG pcbCurMaxFH) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosSetRelMaxFH, &rc)) return rc;
  if (pcbCurMaxFH == nullptr) return ERROR_INVALID_PARAMETER;
  struct rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return PlatErrnoToRc(errno);
  rlim_t hard = rl.rlim_max == RLIM_INFINITY ? rlim_t{kTableCapacity}
                                             : std::min<rlim_t>(rl.rlim_max, kTableCapacity);
  rlim_t cur = std::min<rlim_t>(rl.rlim_cur, hard);
  LONG req = pcbReqCount != nullptr ? *pcbReqCount : 0;
  rc = NO_ERROR;
  if (req != 0) {
    int64_t want = static_cast<int64_t>(cur) + req;
    if (want < static_cast<int64_t>(kMinHandleLimit)) want = kMinHandleLimit;
    rlim_t next = static_cast<rlim_t>(want);
    if (next > hard) next = hard;
    if (req > 0 && next <= cur) {
      rc = ERROR_TOO_MANY_OPEN_FILES;
    } else {
      rl.rlim_cur = next;
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return PlatErrnoToRc(errno);
      cur = next;
    }
  }
  *pcbCurMaxFH = static_cast<ULONG>(std::min<rlim_t>(cur, UINT32_MAX));
  return rc;
}
