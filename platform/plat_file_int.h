/*
 * plat_file_int.h - the open-handle record the file services share with the
 * sharing-mode and record-lock code (plat_file.cpp, plat_share.cpp,
 * plat_info.cpp).  Nothing outside these files includes it.
 *
 * An HFILE is the Linux descriptor number of the handle's own open file
 * description (never 0, 1 or 2).  Each DosOpen makes a new open file
 * description, so sharing modes and record locks, which are open-file-
 * description locks, tell every handle apart, in one process or in several.
 */
#ifndef QEL_PLATFORM_PLAT_FILE_INT_H
#define QEL_PLATFORM_PLAT_FILE_INT_H

#include "platform/os2.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// One record lock held through a handle: bytes [off, off + len).
struct PlatLockRange {
  uint64_t off;
  uint64_t len;
};

// One open handle.  `state` is published last on open (release) and cleared
// first on close, so a lookup that sees it open sees the fields filled in.
struct PlatFileEntry {
  std::atomic<int> state{0};       // 0 free, 1 open
  int fd = -1;
  ULONG access = 0;                // OPEN_ACCESS_READONLY / WRITEONLY / READWRITE
  ULONG share = 0;                 // OPEN_SHARE_DENY...
  bool checkLocks = true;          // another handle may hold record locks
  std::atomic<uint64_t> pos{0};    // the file pointer, kept here so that a
                                   // transfer is one pread or pwrite
  std::string path;                // the name the handle was opened with
  std::mutex lockMutex;            // guards `locks`
  std::vector<PlatLockRange> locks;  // record locks held through this handle
  // The handle's read-only view of the file (plat_fmap.cpp).  A reader loads
  // mapValid, then mapBase: a growing map publishes its base first, so every
  // base a reader can see covers the bytes it was told are valid.
  std::atomic<const uint8_t *> mapBase{nullptr};
  std::atomic<uint64_t> mapValid{0};  // bytes of the file readable through mapBase
  std::atomic<uint64_t> mapLen{0};    // bytes mapped (past the end of file too)
  int mapState = 0;                   // 0 not yet, 1 mapped, -1 cannot map; under mapMutex
  std::mutex mapMutex;                // guards growing and giving back the map
  std::vector<std::pair<void *, size_t>> mapRetired;  // earlier maps, given back on close
};

// The entry of an open handle of this process; null when hf is not open.
PlatFileEntry *PlatFileLookup(HFILE hf);

// ---- sharing modes and record locks (plat_share.cpp) -----------------------
// Takes the sharing-mode sentinels of a new open file description `fd` with
// the given access and sharing, after checking under the file's gate that no
// other open of the file in any process conflicts, and the byte of this
// process's system after checking that no open of another system holds the
// file.  ERROR_SHARING_VIOLATION on a conflict of sharing modes or when the
// gate stays taken (by another program's flock, say) beyond a short time,
// ERROR_SHARING_OTHER_SYSTEM when another system has the file open (nothing
// is then held); another code when a lock call fails.
[[nodiscard]] APIRET PlatShareAcquire(int fd, ULONG access, ULONG share);

// NO_ERROR when bytes [off, off + cb) of the file may be read (write false)
// or written (write true) through `e`: no other handle holds a conflicting
// record lock on them.  ERROR_LOCK_VIOLATION otherwise.  Costs nothing when
// no other handle can hold a lock (e.checkLocks false) or cb is 0.
[[nodiscard]] APIRET PlatLockCheck(const PlatFileEntry &e, uint64_t off, ULONG cb, bool write);

// ---- mapped reads (plat_fmap.cpp) -------------------------------------------
// Copies bytes [off, off + cb) of the file into pBuffer from the handle's
// shared read-only map of it, making or growing the map when the bytes lie
// inside the file but past it.  false, with nothing promised about pBuffer,
// when the bytes are not all inside the file, when the file cannot be mapped
// or when the file shrank under the map (another handle truncated it): the
// caller then reads with the system call, which answers those cases.  The
// caller has checked the record locks.
bool PlatMapRead(PlatFileEntry &e, uint64_t off, void *pBuffer, ULONG cb);

// Bytes [0, end) exist in the file: written through e just now.
void PlatMapNoteWrite(PlatFileEntry &e, uint64_t end);

// Asks for the cache lines of off..off + cb - 1 when the map holds them
// (a prefetch never faults, even on a page the file lost meanwhile).
void PlatMapPrefetch(const PlatFileEntry &e, uint64_t off, ULONG cb);

// The file was cut to cbSize bytes through e.
void PlatMapNoteSize(PlatFileEntry &e, uint64_t cbSize);

// Gives back the handle's maps (on close).
void PlatMapRelease(PlatFileEntry &e);

// ---- dates (plat_info.cpp) -----------------------------------------------
// Local-time FDATE/FTIME of a Linux time (2-second resolution; times before
// 1980 become 1980-01-01 00:00, after 2107 the last day of 2107).
void PlatTimeToFDate(int64_t sec, FDATE *pd, FTIME *pt);

#endif
