// Sharing modes and record locks, enforced between every open of a file in
// every process of the machine and between two opens in one process.
//
// Both rest on open-file-description (OFD) locks, which belong to the open
// file description a DosOpen made and not to the process, so two handles of
// one process are as distinct as handles of two processes, closing one
// handle never drops another's locks, and a process that dies releases
// everything it held.
//
// Sharing modes.  Every open holds shared OFD locks on some of four sentinel
// bytes far beyond any data (record-lock ranges stay below them):
//
//   byte            held by an open that
//   kSentinel + 0   may read   (read-only or read-write access)
//   kSentinel + 1   may write  (write-only or read-write access)
//   kSentinel + 2   denies others reading (deny-read, deny-read-write)
//   kSentinel + 3   denies others writing (deny-write, deny-read-write)
//
// A new open conflicts with an existing one when it wants to read and some
// open denies reading, wants to write and some open denies writing, denies
// reading and some open reads, or denies writing and some open writes: the
// classic rule, pairwise over all opens.  It probes the bytes it cares about
// with F_OFD_GETLK and then takes its own, all under an exclusive flock()
// "gate" on the file, so two opens racing cannot both pass the check.  flock
// and fcntl locks are independent on Linux, so the gate disturbs neither.
//
// Record locks.  DosSetFileLocks takes exclusive OFD write locks on the
// ranges, never waiting.  The read and write services ask F_OFD_GETLK
// whether another handle holds a lock over the bytes they are about to move
// and refuse with ERROR_LOCK_VIOLATION, as the classic system does; the
// holder itself is never refused, since a description's own locks never
// conflict with it.  Nothing here ever unlocks more than a range it locked,
// so the sentinels survive every unlock.
#include "platform/plat_file_int.h"
#include "platform/plat_int.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr uint64_t kSentinel = uint64_t{1} << 62;
enum : unsigned {
  kByteRead = 1u << 0,
  kByteWrite = 1u << 1,
  kByteDenyRead = 1u << 2,
  kByteDenyWrite = 1u << 3,
};

// Record-lock ranges end at or below PLAT_LOCK_END, where the sentinels begin.
static_assert(static_cast<uint64_t>(PLAT_LOCK_END) <= kSentinel,
              "record-lock ranges must stay below the sentinels");

int ofdLock(int fd, int cmd, short type, uint64_t off, uint64_t len) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(off);
  fl.l_len = static_cast<off_t>(len);
  fl.l_pid = 0;  // required for OFD locks
  int r;
  do {
    r = fcntl(fd, cmd, &fl);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (cmd == F_OFD_GETLK) return fl.l_type == F_UNLCK ? 0 : 1;
  return 0;
}

// Calls fn(first, count) for every run of consecutive set bits of a 4-bit mask,
// so that neighbouring sentinel bytes cost one system call.
template <typename Fn>
int forEachRun(unsigned mask, Fn fn) {
  for (unsigned i = 0; i < 4;) {
    if ((mask & (1u << i)) == 0) {
      ++i;
      continue;
    }
    unsigned j = i;
    while (j < 4 && (mask & (1u << j)) != 0) ++j;
    int r = fn(i, j - i);
    if (r != 0) return r;
    i = j;
  }
  return 0;
}

// The bytes an open holds, and the bytes whose holders it conflicts with.
void shareMasks(ULONG access, ULONG share, unsigned *pHold, unsigned *pProbe) {
  bool reads = access == OPEN_ACCESS_READONLY || access == OPEN_ACCESS_READWRITE;
  bool writes = access == OPEN_ACCESS_WRITEONLY || access == OPEN_ACCESS_READWRITE;
  bool denyRead = share == OPEN_SHARE_DENYREADWRITE || share == OPEN_SHARE_DENYREAD;
  bool denyWrite = share == OPEN_SHARE_DENYREADWRITE || share == OPEN_SHARE_DENYWRITE;
  unsigned hold = 0, probe = 0;
  if (reads) hold |= kByteRead, probe |= kByteDenyRead;
  if (writes) hold |= kByteWrite, probe |= kByteDenyWrite;
  if (denyRead) hold |= kByteDenyRead, probe |= kByteRead;
  if (denyWrite) hold |= kByteDenyWrite, probe |= kByteWrite;
  *pHold = hold;
  *pProbe = probe;
}

bool overlaps(const PlatLockRange &a, uint64_t off, uint64_t len) {
  return a.off < off + len && off < a.off + a.len;
}

}  // namespace

APIRET PlatShareAcquire(int fd, ULONG access, ULONG share) {
  unsigned hold = 0, probe = 0;
  shareMasks(access, share, &hold, &probe);

  int r;
  do {
    r = flock(fd, LOCK_EX);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return PlatErrnoToRc(errno);

  APIRET rc = NO_ERROR;
  int conflict = forEachRun(probe, [&](unsigned first, unsigned n) {
    int g = ofdLock(fd, F_OFD_GETLK, F_WRLCK, kSentinel + first, n);
    if (g < 0) rc = PlatErrnoToRc(errno);
    return g != 0 ? 1 : 0;
  });
  if (conflict != 0 && rc == NO_ERROR) rc = ERROR_SHARING_VIOLATION;
  if (rc == NO_ERROR) {
    int failed = forEachRun(hold, [&](unsigned first, unsigned n) {
      return ofdLock(fd, F_OFD_SETLK, F_RDLCK, kSentinel + first, n) < 0 ? 1 : 0;
    });
    if (failed != 0) {
      rc = errno == EAGAIN || errno == EACCES ? APIRET{ERROR_SHARING_VIOLATION} : PlatErrnoToRc(errno);
      (void)ofdLock(fd, F_OFD_SETLK, F_UNLCK, kSentinel, 4);
    }
  }
  flock(fd, LOCK_UN);
  return rc;
}

APIRET PlatLockCheck(const PlatFileEntry &e, uint64_t off, ULONG cb, bool write) {
  if (!e.checkLocks || cb == 0) return NO_ERROR;
  // A read is kept off only by exclusive locks; a write by any lock.
  int g = ofdLock(e.fd, F_OFD_GETLK, write ? F_WRLCK : F_RDLCK, off, cb);
  if (g < 0) return PlatErrnoToRc(errno);
  return g == 0 ? NO_ERROR : ERROR_LOCK_VIOLATION;
}

namespace {

// One range of a lock call: [off, off + len); len 0 is no range.
struct LockSpan {
  uint64_t off = 0;
  uint64_t len = 0;
};

// The span of a large-file range: false when it is negative or reaches
// PLAT_LOCK_END.
bool spanOf(const FILELOCKL *p, LockSpan *pSpan) {
  *pSpan = LockSpan{};
  if (p == nullptr || p->lRange == 0) return true;
  if (p->lOffset < 0 || p->lRange < 0 || p->lRange > PLAT_LOCK_END - p->lOffset) return false;
  *pSpan = LockSpan{static_cast<uint64_t>(p->lOffset), static_cast<uint64_t>(p->lRange)};
  return true;
}

// Unlocks the span un, then locks the span lk (either may be empty).
APIRET setLocks(HFILE hFile, LockSpan un, LockSpan lk, ULONG flags) {
  if ((flags & ~ULONG{3}) != 0) return ERROR_INVALID_PARAMETER;
  PlatFileEntry *e = PlatFileLookup(hFile);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> g(e->lockMutex);

  if (un.len != 0) {
    auto it = e->locks.begin();
    while (it != e->locks.end() && !(it->off == un.off && it->len == un.len)) ++it;
    if (it == e->locks.end()) return ERROR_LOCK_VIOLATION;
    if (ofdLock(e->fd, F_OFD_SETLK, F_UNLCK, un.off, un.len) < 0) return PlatErrnoToRc(errno);
    e->locks.erase(it);
  }

  if (lk.len != 0) {
    for (const PlatLockRange &r : e->locks)
      if (overlaps(r, lk.off, lk.len)) return ERROR_LOCK_VIOLATION;
    short type = (flags & 1) != 0 ? F_RDLCK : F_WRLCK;
    if (ofdLock(e->fd, F_OFD_SETLK, type, lk.off, lk.len) < 0) {
      int err = errno;
      if (err == EAGAIN || err == EACCES) return ERROR_LOCK_VIOLATION;
      if (err == EBADF) return ERROR_ACCESS_DENIED;  // a descriptor opened read-only
      return PlatErrnoToRc(err);
    }
    e->locks.push_back(PlatLockRange{lk.off, lk.len});
  }
  return NO_ERROR;
}

// The span of a 32-bit range, its offset and length taken unsigned (they
// end below 2^33, far under PLAT_LOCK_END).
LockSpan spanOf32(const FILELOCK *p) {
  if (p == nullptr) return LockSpan{};
  return LockSpan{static_cast<ULONG>(p->lOffset), static_cast<ULONG>(p->lRange)};
}

}  // namespace

// Unlocks pflUnlock's range, then locks pflLock's; either may be null or of
// length 0.  Never waits (timeout is ignored: a held range fails at once).
// flags bit 0 asks for a shared lock (a lock that keeps others from writing
// only); bit 1 (atomic) is accepted.  An unlock must name exactly a range this
// handle locked; a lock must not overlap one this handle holds already.  Both
// failures answer ERROR_LOCK_VIOLATION.  When the lock fails the unlock stays
// done.
APIRET DosSetFileLocks(HFILE hFile, PFILELOCK pflUnlock, PFILELOCK pflLock, ULONG timeout,
                       ULONG flags) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosSetFileLocks, &rc)) return rc;
  (void)timeout;
  return setLocks(hFile, spanOf32(pflUnlock), spanOf32(pflLock), flags);
}

// The large-file form: as DosSetFileLocks with 64-bit ranges.  A range that
// is negative or reaches PLAT_LOCK_END answers ERROR_INVALID_PARAMETER, and
// nothing is unlocked or locked.  Fault injection counts it as
// DosSetFileLocks.
APIRET DosSetFileLocksL(HFILE hFile, PFILELOCKL pflUnlock, PFILELOCKL pflLock, ULONG timeout,
                        ULONG flags) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosSetFileLocks, &rc)) return rc;
  (void)timeout;
  LockSpan un, lk;
  if (!spanOf(pflUnlock, &un) || !spanOf(pflLock, &lk)) return ERROR_INVALID_PARAMETER;
  return setLocks(hFile, un, lk, flags);
}
