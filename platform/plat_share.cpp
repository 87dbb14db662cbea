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
// The gate is waited for a short while only (kGateWaitMs): another program
// may hold an flock on the file for ever, and then the open answers a
// sharing violation instead of hanging.
//
// One system per file.  A system's shared state (open-file table, index
// caches) is coherent only among its own processes, so a file is open in one
// system at a time.  Every open also holds a shared lock on one byte of the
// system-identity region, the byte of its own system:
//
//   bytes                                   meaning
//   kSentinel + 0 .. kSentinel + 3          the sharing-mode sentinels above
//   kSentinel + 4 .. kSystemRegion - 1      unused
//   kSystemRegion + h, h < 2^61             held by every open of the system
//                                           whose name hashes to h
//
// Before taking it the open checks (under the gate) that no byte of the
// region but its own is locked; a byte of another system answers
// ERROR_SHARING_OTHER_SYSTEM.  The region ends below 2^63, the largest
// offset a lock can name.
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
#include <ctime>

namespace {

constexpr uint64_t kSentinel = uint64_t{1} << 62;
constexpr uint64_t kSystemRegion = kSentinel + 64;
constexpr uint64_t kSystemRegionLen = uint64_t{1} << 61;
static_assert(kSystemRegion + kSystemRegionLen < uint64_t{1} << 63, "lock offsets are signed");
// How long an open waits for the gate; the longest a program of ours holds
// it is one sharing check or one change of a fallback EA store.
constexpr int kGateWaitMs = 2000;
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

// The offset in the system-identity region of this process's system: a
// 61-bit FNV-1a hash of its name.  Computed once.
uint64_t systemByte() {
  static const uint64_t off = [] {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char *p = PlatSystemName(); *p != '\0'; ++p) {
      h ^= static_cast<unsigned char>(*p);
      h *= 0x100000001b3ull;
    }
    return kSystemRegion + (h & (kSystemRegionLen - 1));
  }();
  return off;
}

// 1 when an open of another system holds a byte of the identity region, 0
// when none does, -1 (errno set) when the probe fails.
int otherSystemHolds(int fd) {
  uint64_t own = systemByte();
  int g = ofdLock(fd, F_OFD_GETLK, F_WRLCK, kSystemRegion, own - kSystemRegion);
  if (g != 0 || own + 1 == kSystemRegion + kSystemRegionLen) return g;
  return ofdLock(fd, F_OFD_GETLK, F_WRLCK, own + 1, kSystemRegion + kSystemRegionLen - own - 1);
}

bool overlaps(const PlatLockRange &a, uint64_t off, uint64_t len) {
  return a.off < off + len && off < a.off + a.len;
}

}  // namespace

APIRET PlatShareAcquire(int fd, ULONG access, ULONG share) {
  unsigned hold = 0, probe = 0;
  shareMasks(access, share, &hold, &probe);

  int err = PlatFlockWait(fd, kGateWaitMs);
  if (err == EWOULDBLOCK) return ERROR_SHARING_VIOLATION;  // held by someone for too long
  if (err != 0) return PlatErrnoToRc(err);

  APIRET rc = NO_ERROR;
  int other = otherSystemHolds(fd);
  if (other < 0) rc = PlatErrnoToRc(errno);
  else if (other > 0) rc = ERROR_SHARING_OTHER_SYSTEM;
  int conflict = rc != NO_ERROR ? 0 : forEachRun(probe, [&](unsigned first, unsigned n) {
    int g = ofdLock(fd, F_OFD_GETLK, F_WRLCK, kSentinel + first, n);
    if (g < 0) rc = PlatErrnoToRc(errno);
    return g != 0 ? 1 : 0;
  });
  if (conflict != 0 && rc == NO_ERROR) rc = ERROR_SHARING_VIOLATION;
  if (rc == NO_ERROR) {
    int failed = ofdLock(fd, F_OFD_SETLK, F_RDLCK, systemByte(), 1) < 0 ? 1 : 0;
    if (failed == 0) failed = forEachRun(hold, [&](unsigned first, unsigned n) {
      return ofdLock(fd, F_OFD_SETLK, F_RDLCK, kSentinel + first, n) < 0 ? 1 : 0;
    });
    if (failed != 0) {
      rc = errno == EAGAIN || errno == EACCES ? APIRET{ERROR_SHARING_VIOLATION} : PlatErrnoToRc(errno);
      (void)ofdLock(fd, F_OFD_SETLK, F_UNLCK, kSentinel, 4);
      (void)ofdLock(fd, F_OFD_SETLK, F_UNLCK, systemByte(), 1);
    }
  }
  flock(fd, LOCK_UN);
  return rc;
}

int PlatFlockWait(int fd, int timeoutMs) {
  // Polls with a growing pause: a free file costs one call, a gate held for
  // a moment by another open a few milliseconds.
  struct timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pauseUs = 50;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    struct timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsedMs >= timeoutMs) return EWOULDBLOCK;
    usleep(static_cast<useconds_t>(pauseUs));
    if (pauseUs < 5000) pauseUs *= 2;
  }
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
