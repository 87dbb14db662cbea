/*
 * plat_shared.h - helpers the platform layer's shared-object modules have in
 * common: folding classic object names, opening the system's shared-memory
 * objects with the owner and mode checks, attaching a shared object with a
 * race-free first initialisation, and the area heap's self-check.
 * Nothing outside platform/ (and its tests) includes this header.
 */
#ifndef QEL_PLATFORM_PLAT_SHARED_H
#define QEL_PLATFORM_PLAT_SHARED_H

#include "platform/platform.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// ---- names (plat_shm.cpp) -----------------------------------------------------
// Checks that `name` starts with `prefix` ("\SEM32\", "\SHAREMEM\"; letter
// case and '/' for '\' do not matter) and writes the whole name upper-cased,
// with every '/' turned into '\', into out.  ERROR_INVALID_NAME when the
// prefix is missing or nothing follows it, ERROR_FILENAME_EXCED_RANGE when it
// does not fit into cbOut.  out is undefined on failure.
[[nodiscard]] APIRET PlatFoldName(const char *name, const char *prefix, char *out, size_t cbOut);

// ---- system shared-memory objects (plat_shm.cpp) -----------------------------
// The byte ranges of an object on which open-file-description locks are taken.
// Locks need not cover existing bytes, so these work on an object of any size.
inline constexpr off_t kPlatGateByte = 0;   // exclusive while a process attaches
inline constexpr off_t kPlatAliveByte = 1;  // shared for as long as a process uses it

enum PlatShmOpenMode { PLAT_SHM_OPEN, PLAT_SHM_CREATE, PLAT_SHM_OPEN_OR_CREATE };
// Opens the system object "/ldm.<system>.<object>" read-write.  A new object is
// made with O_EXCL and mode 0600; an existing one must belong to this user and
// have mode 0600 (else ERROR_ACCESS_DENIED).  PLAT_SHM_OPEN of a missing
// object answers ERROR_FILE_NOT_FOUND, PLAT_SHM_CREATE of an existing one
// ERROR_ALREADY_EXISTS.  On success *pfd is the descriptor (close-on-exec) and
// *pCreated tells whether this call made the object; on failure *pfd is -1.
[[nodiscard]] APIRET PlatShmOpenObject(const char *object, PlatShmOpenMode mode, int *pfd,
                                       bool *pCreated);
// Takes (type F_RDLCK/F_WRLCK) or drops (F_UNLCK) an open-file-description
// lock on one byte; wait says whether to block.  Answers 0 or the errno.
int PlatShmLockByte(int fd, off_t off, short type, bool wait);
// True when a process other than the holder of fd holds any lock on the byte.
bool PlatShmByteLocked(int fd, off_t off);

// A shared object attached for the life of the process.
struct PlatSharedObject {
  int fd;            // kept open: it carries this process's alive lock
  void *base;        // where it is mapped
  size_t cb;         // its size
  bool initialiser;  // this process found no other user and initialised it
};
// Attaches the system object `object` of cb bytes, mapped at fixedAddr
// (MAP_FIXED_NOREPLACE) or anywhere when fixedAddr is null.  Under the gate
// lock, the attacher that finds no alive holder (a new object, or one whose
// users all ended) sizes it afresh (all zero) and calls init; every other
// attacher calls check on the mapped object.  Either answers a code; a
// failure unmaps and closes.  Then the alive lock is taken and the gate
// released.  Errors: those of PlatShmOpenObject, ERROR_INVALID_DATA for an
// object of another size, ERROR_NOT_ENOUGH_MEMORY when the mapping (or the
// fixed address) cannot be had, or the code of init/check.  *pObj is
// filled only on success.
[[nodiscard]] APIRET PlatSharedAttach(const char *object, size_t cb, void *fixedAddr,
                                      APIRET (*init)(void *base, size_t cb),
                                      APIRET (*check)(const void *base, size_t cb),
                                      PlatSharedObject *pObj);

// ---- robust process-shared mutexes (plat_sem.cpp) -----------------------------
// Initialises a robust, process-shared mutex in shared memory (recursive when
// asked); answers 0 or the pthread error.
int PlatRobustMutexInit(void *mtx, bool recursive);
// Locks such a mutex without time limit; an owner that died leaves it to us
// and it is marked consistent again.  Answers 0, EOWNERDEAD (now owned and
// consistent) or another pthread error (not owned).
int PlatRobustMutexLock(void *mtx);
void PlatRobustMutexUnlock(void *mtx);

// ---- area heap check (plat_area.cpp) -----------------------------------------
struct PlatAreaHeapStats {
  size_t nUsed;    // blocks in use
  size_t nFree;    // blocks on the free lists
  size_t cbUsed;   // bytes of blocks in use, headers included
  size_t cbFree;   // bytes of free blocks, headers included
  size_t cbTop;    // bytes of the heap never handed out (above the last block)
};
// Walks every block of the heap under its lock and checks the heap's
// invariants: each block has a valid header, sizes chain from the heap start
// to its top, each block records its predecessor's size, no two free blocks
// are neighbours, and the free lists hold exactly the free blocks, each in
// the list of its size.  ERROR_INVALID_DATA at the first violation (stats
// then partial), ERROR_INVALID_HANDLE when the area is not attached.
[[nodiscard]] APIRET PlatAreaHeapCheck(PlatAreaHeapStats *pStats);
// Test hook: takes the heap lock, leaves the heap as a process killed inside
// an allocation would (a free block off its list; with tearChain also a torn
// block header) and ends the process without releasing the lock.
[[noreturn]] void PlatAreaTestKillHeapHolder(int tearChain);

#endif
