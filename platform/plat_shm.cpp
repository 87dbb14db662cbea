// Named shared memory and the system's shared-memory objects.
//
// Every shared object of a system is a POSIX shared-memory object named
// "/ldm.<system>.<object>" (PlatShmName), made with O_EXCL and mode 0600 by
// its first user; an object of another owner or mode is refused.  Two kinds
// of users sit on top of the helpers here:
//   - objects attached for the life of the process (the shared data area, the
//     semaphore table) go through PlatSharedAttach: an exclusive lock on the
//     object's gate byte while attaching, a shared lock on its alive byte for
//     as long as the process lives; the attacher that finds no alive holder
//     initialises the object afresh.  A process that ends normally detaches
//     under the gate: it drops its alive lock and, when no other process
//     holds one, removes the object's name, so a system whose processes all
//     ended leaves nothing in /dev/shm.  An attacher that waited for the gate
//     meanwhile finds its object unnamed (no links) and starts over with a
//     new one, so no two processes ever attach to different objects;
//   - named memory ("\SHAREMEM\NAME", object "mem.NAME") of DosAllocSharedMem
//     and DosGetNamedSharedMem: each process that has it mapped holds a shared
//     lock on its alive byte; the last DosFreeMem of the system (no other
//     holder left) removes the object, and an object whose users all ended
//     counts as gone.  Name operations (create, open, remove) of named memory
//     are serialised system-wide by an exclusive lock on the object
//     "memgate", so a create never races a removal.
// Within one process a name is mapped once: a second DosGetNamedSharedMem
// answers the same address and counts one more use, and each DosFreeMem
// drops one.
#include "platform/plat_shared.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// ---- names ------------------------------------------------------------------

APIRET PlatFoldName(const char *name, const char *prefix, char *out, size_t cbOut) {
  if (name == nullptr) return ERROR_INVALID_NAME;
  size_t cbName = std::strlen(name), cbPrefix = std::strlen(prefix);
  if (cbName <= cbPrefix) return ERROR_INVALID_NAME;
  if (cbName >= cbOut) return ERROR_FILENAME_EXCED_RANGE;
  for (size_t i = 0; i <= cbName; ++i) {
    char c = name[i];
    if (c == '/') c = '\\';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out[i] = c;
  }
  for (size_t i = 0; i < cbPrefix; ++i) {
    char p = prefix[i];
    if (p >= 'a' && p <= 'z') p = static_cast<char>(p - 'a' + 'A');
    if (out[i] != p) return ERROR_INVALID_NAME;
  }
  return NO_ERROR;
}

// ---- system objects -----------------------------------------------------------

APIRET PlatShmOpenObject(const char *object, PlatShmOpenMode mode, int *pfd, bool *pCreated) {
  *pfd = -1;
  *pCreated = false;
  char path[256];
  APIRET rc = PlatShmName(path, sizeof path, object);
  if (rc != NO_ERROR) return rc;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (mode != PLAT_SHM_OPEN) {
      int fd = shm_open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        // The umask may have taken bits away; the object must be exactly 0600.
        if (fchmod(fd, 0600) != 0) {
          close(fd);
          shm_unlink(path);
          return ERROR_ACCESS_DENIED;
        }
        *pfd = fd;
        *pCreated = true;
        return NO_ERROR;
      }
      if (errno == EACCES) return ERROR_ACCESS_DENIED;
      if (errno != EEXIST) return ERROR_NOT_ENOUGH_MEMORY;
      if (mode == PLAT_SHM_CREATE) return ERROR_ALREADY_EXISTS;
    }
    int fd = shm_open(path, O_RDWR, 0);
    if (fd < 0) {
      if (errno == EACCES) return ERROR_ACCESS_DENIED;
      if (errno != ENOENT) return ERROR_NOT_ENOUGH_MEMORY;
      if (mode == PLAT_SHM_OPEN) return ERROR_FILE_NOT_FOUND;
      continue;  // removed between our create and open: try again
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 07777) != 0600) {
      close(fd);
      return ERROR_ACCESS_DENIED;
    }
    *pfd = fd;
    return NO_ERROR;
  }
  return ERROR_FILE_NOT_FOUND;
}

int PlatShmLockByte(int fd, off_t off, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = 1;
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool PlatShmByteLocked(int fd, off_t off) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: assume in use
  return fl.l_type != F_UNLCK;
}

namespace {

// The objects this process attached for its life, detached at its normal end.
struct Attached {
  int fd;
  std::string object;
};
std::mutex gAttachedLock;
std::vector<Attached> gAttached;
pid_t gAttachedPid = 0;  // a forked child shares the descriptions: it must not detach them

// True when the system's object name still names the object open as fd.
bool nameIsOf(const std::string &object, int fd) {
  int cur = -1;
  bool created = false;
  if (PlatShmOpenObject(object.c_str(), PLAT_SHM_OPEN, &cur, &created) != NO_ERROR) return false;
  struct stat a {}, b {};
  bool same = fstat(cur, &a) == 0 && fstat(fd, &b) == 0 && a.st_ino == b.st_ino &&
              a.st_dev == b.st_dev;
  close(cur);
  return same;
}

void detachAll() {
  std::lock_guard<std::mutex> g(gAttachedLock);
  if (getpid() != gAttachedPid) return;
  for (const Attached &a : gAttached) {
    if (PlatShmLockByte(a.fd, kPlatGateByte, F_WRLCK, true) != 0) continue;
    PlatShmLockByte(a.fd, kPlatAliveByte, F_UNLCK, false);
    if (!PlatShmByteLocked(a.fd, kPlatAliveByte) && nameIsOf(a.object, a.fd)) {
      char path[256];
      if (PlatShmName(path, sizeof path, a.object.c_str()) == NO_ERROR) shm_unlink(path);
    }
    close(a.fd);  // drops the gate; the mapping stays until the process is gone
  }
  gAttached.clear();
}

void remember(int fd, const char *object) {
  std::lock_guard<std::mutex> g(gAttachedLock);
  if (gAttached.empty()) {
    static bool registered = false;
    if (!registered) registered = std::atexit(detachAll) == 0;
  }
  gAttachedPid = getpid();
  gAttached.push_back(Attached{fd, object});
}

}  // namespace

APIRET PlatSharedAttach(const char *object, size_t cb, void *fixedAddr,
                        APIRET (*init)(void *base, size_t cb),
                        APIRET (*check)(const void *base, size_t cb), PlatSharedObject *pObj) {
  int fd = -1;
  bool created = false;
  APIRET rc = NO_ERROR;
  for (int attempt = 0;; ++attempt) {
    rc = PlatShmOpenObject(object, PLAT_SHM_OPEN_OR_CREATE, &fd, &created);
    if (rc != NO_ERROR) return rc;
    if (PlatShmLockByte(fd, kPlatGateByte, F_WRLCK, true) != 0) {
      close(fd);
      return ERROR_GEN_FAILURE;
    }
    // Its last user removed it while we waited for the gate: take the new one.
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) break;
    close(fd);
    if (attempt == 8) return ERROR_FILE_NOT_FOUND;
  }
  auto fail = [&](APIRET code, void *mapped) {
    if (mapped != nullptr) munmap(mapped, cb);
    close(fd);  // drops the gate lock too
    return code;
  };
  bool initialiser = !PlatShmByteLocked(fd, kPlatAliveByte);
  if (initialiser) {
    // Nobody uses it (new, or its users all ended): start from all zero.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(cb)) != 0)
      return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  } else {
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != cb)
      return fail(ERROR_INVALID_DATA, nullptr);
  }
  int flags = MAP_SHARED | (fixedAddr != nullptr ? MAP_FIXED_NOREPLACE : 0);
  void *base = mmap(fixedAddr, cb, PROT_READ | PROT_WRITE, flags, fd, 0);
  if (base == MAP_FAILED) return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  if (fixedAddr != nullptr && base != fixedAddr) return fail(ERROR_NOT_ENOUGH_MEMORY, base);
  rc = initialiser ? init(base, cb) : check(base, cb);
  if (rc != NO_ERROR) return fail(rc, base);
  if (PlatShmLockByte(fd, kPlatAliveByte, F_RDLCK, false) != 0) return fail(ERROR_GEN_FAILURE, base);
  PlatShmLockByte(fd, kPlatGateByte, F_UNLCK, false);
  remember(fd, object);
  *pObj = PlatSharedObject{fd, base, cb, initialiser};
  return NO_ERROR;
}

// ---- named memory -------------------------------------------------------------
namespace {

constexpr const char kMemPrefix[] = "\\SHAREMEM\\";
constexpr ULONG kAllocFlags =
    PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_COMMIT | OBJ_GETTABLE | OBJ_GIVEABLE;
constexpr ULONG kAccessFlags = PAG_READ | PAG_WRITE | PAG_EXECUTE;

struct Mapping {
  void *base;
  size_t cbMap;       // mapped bytes (the object's size rounded up to pages)
  int fd;             // -1 for unnamed memory; carries the alive lock
  std::string object; // "mem.NAME", empty for unnamed memory
  ULONG access;       // PAG_READ/PAG_WRITE/PAG_EXECUTE as mapped
  int uses;
};

std::mutex gMapLock;            // guards gMaps and gGateFd
std::vector<Mapping> gMaps;
int gGateFd = -1;

size_t roundToPage(size_t cb) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (cb + page - 1) / page * page;
}

int protOf(ULONG access) {
  int prot = PROT_READ;
  if (access & PAG_WRITE) prot |= PROT_WRITE;
  if (access & PAG_EXECUTE) prot |= PROT_EXEC;
  return prot;
}

// The system-wide lock that serialises named-memory name operations; held
// while the guard lives.  Needs gMapLock held.
struct MemGate {
  bool held = false;
  ~MemGate() {
    if (held) PlatShmLockByte(gGateFd, kPlatGateByte, F_UNLCK, false);
  }
};

[[nodiscard]] APIRET takeMemGate(MemGate *pGate) {
  if (gGateFd < 0) {
    bool created = false;
    APIRET rc = PlatShmOpenObject("memgate", PLAT_SHM_OPEN_OR_CREATE, &gGateFd, &created);
    if (rc != NO_ERROR) return rc;
  }
  if (PlatShmLockByte(gGateFd, kPlatGateByte, F_WRLCK, true) != 0) return ERROR_GEN_FAILURE;
  pGate->held = true;
  return NO_ERROR;
}

// The object name of a "\SHAREMEM\..." name; out undefined on failure.
[[nodiscard]] APIRET memObject(PCSZ pszName, std::string *pObject) {
  char folded[256];
  APIRET rc = PlatFoldName(pszName, kMemPrefix, folded, sizeof folded);
  if (rc != NO_ERROR) return rc;
  *pObject = std::string("mem.") + (folded + sizeof kMemPrefix - 1);
  return NO_ERROR;
}

void removeObject(const std::string &object) {
  char path[256];
  if (PlatShmName(path, sizeof path, object.c_str()) == NO_ERROR) shm_unlink(path);
}

// Maps an opened object and enters it; needs gMapLock.  On failure the
// descriptor is closed and *ppb untouched.
[[nodiscard]] APIRET mapObject(int fd, const std::string &object, size_t cb, ULONG access,
                               PPVOID ppb) {
  size_t cbMap = roundToPage(cb);
  void *base = mmap(nullptr, cbMap, protOf(access), MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  gMaps.push_back(Mapping{base, cbMap, fd, object, access, 1});
  *ppb = base;
  return NO_ERROR;
}

Mapping *findMapping(const void *p, bool baseOnly) {
  auto a = reinterpret_cast<uintptr_t>(p);
  for (Mapping &m : gMaps) {
    auto b = reinterpret_cast<uintptr_t>(m.base);
    if (baseOnly ? a == b : (a >= b && a < b + m.cbMap)) return &m;
  }
  return nullptr;
}

// A foreign address: answers from the process's memory map.
[[nodiscard]] APIRET queryProcessMap(uintptr_t a, PULONG pcb, PULONG pFlag) {
  FILE *f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) return ERROR_INVALID_ADDRESS;
  APIRET rc = ERROR_INVALID_ADDRESS;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
    if (a < lo || a >= hi) continue;
    ULONG flags = 0;
    if (perms[0] == 'r') flags |= PAG_READ;
    if (perms[1] == 'w') flags |= PAG_WRITE;
    if (perms[2] == 'x') flags |= PAG_EXECUTE;
    if (flags != 0) flags |= PAG_COMMIT;
    if (perms[3] == 's') flags |= PAG_SHARED;
    uintptr_t cb = hi - a;
    *pcb = cb > 0xFFFFF000u ? 0xFFFFF000u : static_cast<ULONG>(cb);
    *pFlag = flags;
    rc = NO_ERROR;
    break;
  }
  std::fclose(f);
  return rc;
}

}  // namespace

extern "C" APIRET DosAllocSharedMem(PPVOID ppb, PCSZ pszName, ULONG cb, ULONG flag) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosAllocSharedMem, &rc)) return rc;
  if (ppb == nullptr || cb == 0 || (flag & ~kAllocFlags) != 0 || (flag & kAccessFlags) == 0)
    return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(gMapLock);
  if (pszName == nullptr) {
    size_t cbMap = roundToPage(cb);
    void *base = mmap(nullptr, cbMap, protOf(flag), MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    gMaps.push_back(Mapping{base, cbMap, -1, std::string(), flag & kAccessFlags, 1});
    *ppb = base;
    return NO_ERROR;
  }
  std::string object;
  if ((rc = memObject(pszName, &object)) != NO_ERROR) return rc;
  MemGate gate;
  if ((rc = takeMemGate(&gate)) != NO_ERROR) return rc;
  int fd = -1;
  bool created = false;
  rc = PlatShmOpenObject(object.c_str(), PLAT_SHM_CREATE, &fd, &created);
  if (rc == ERROR_ALREADY_EXISTS) {
    // An object whose users all ended is gone: take its name over.
    int old = -1;
    if (PlatShmOpenObject(object.c_str(), PLAT_SHM_OPEN, &old, &created) != NO_ERROR)
      return ERROR_ALREADY_EXISTS;
    bool inUse = PlatShmByteLocked(old, kPlatAliveByte);
    close(old);
    if (inUse) return ERROR_ALREADY_EXISTS;
    removeObject(object);
    rc = PlatShmOpenObject(object.c_str(), PLAT_SHM_CREATE, &fd, &created);
  }
  if (rc != NO_ERROR) return rc;
  if (ftruncate(fd, static_cast<off_t>(cb)) != 0 ||
      PlatShmLockByte(fd, kPlatAliveByte, F_RDLCK, false) != 0) {
    close(fd);
    removeObject(object);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  rc = mapObject(fd, object, cb, flag & kAccessFlags, ppb);
  if (rc != NO_ERROR) removeObject(object);
  return rc;
}

extern "C" APIRET DosGetNamedSharedMem(PPVOID ppb, PCSZ pszName, ULONG flag) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosGetNamedSharedMem, &rc)) return rc;
  if (ppb == nullptr || (flag & ~kAccessFlags) != 0 || (flag & kAccessFlags) == 0)
    return ERROR_INVALID_PARAMETER;
  std::string object;
  if ((rc = memObject(pszName, &object)) != NO_ERROR) return rc;
  std::lock_guard<std::mutex> g(gMapLock);
  for (Mapping &m : gMaps) {
    if (m.object == object) {
      ++m.uses;
      *ppb = m.base;
      return NO_ERROR;
    }
  }
  MemGate gate;
  if ((rc = takeMemGate(&gate)) != NO_ERROR) return rc;
  int fd = -1;
  bool created = false;
  if ((rc = PlatShmOpenObject(object.c_str(), PLAT_SHM_OPEN, &fd, &created)) != NO_ERROR) return rc;
  struct stat st {};
  if (!PlatShmByteLocked(fd, kPlatAliveByte) || fstat(fd, &st) != 0 || st.st_size <= 0) {
    // Left behind by users that all ended: it no longer exists.
    close(fd);
    removeObject(object);
    return ERROR_FILE_NOT_FOUND;
  }
  if (PlatShmLockByte(fd, kPlatAliveByte, F_RDLCK, false) != 0) {
    close(fd);
    return ERROR_GEN_FAILURE;
  }
  return mapObject(fd, object, static_cast<size_t>(st.st_size), flag, ppb);
}

extern "C" APIRET DosFreeMem(PVOID pb) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosFreeMem, &rc)) return rc;
  std::lock_guard<std::mutex> g(gMapLock);
  Mapping *m = findMapping(pb, true);
  if (m == nullptr) return ERROR_INVALID_ADDRESS;
  if (--m->uses > 0) return NO_ERROR;
  Mapping gone = *m;
  gMaps.erase(gMaps.begin() + (m - gMaps.data()));
  munmap(gone.base, gone.cbMap);
  if (gone.fd < 0) return NO_ERROR;
  MemGate gate;
  if (takeMemGate(&gate) == NO_ERROR && !PlatShmByteLocked(gone.fd, kPlatAliveByte)) {
    // The last user of the system: remove the name, unless it already names
    // another object.
    int cur = -1;
    bool created = false;
    if (PlatShmOpenObject(gone.object.c_str(), PLAT_SHM_OPEN, &cur, &created) == NO_ERROR) {
      struct stat a {}, b {};
      if (fstat(cur, &a) == 0 && fstat(gone.fd, &b) == 0 && a.st_ino == b.st_ino &&
          a.st_dev == b.st_dev)
        removeObject(gone.object);
      close(cur);
    }
  }
  close(gone.fd);
  return NO_ERROR;
}

extern "C" APIRET DosQueryMem(PVOID pb, PULONG pcb, PULONG pFlag) {
  APIRET rc;
  if (PlatFaultHit(PLAT_DosQueryMem, &rc)) return rc;
  if (pcb == nullptr || pFlag == nullptr) return ERROR_INVALID_PARAMETER;
  if (pb == nullptr) return ERROR_INVALID_ADDRESS;
  auto a = reinterpret_cast<uintptr_t>(pb);
  {
    std::lock_guard<std::mutex> g(gMapLock);
    if (const Mapping *m = findMapping(pb, false)) {
      *pcb = static_cast<ULONG>(reinterpret_cast<uintptr_t>(m->base) + m->cbMap - a);
      *pFlag = m->access | PAG_COMMIT | PAG_SHARED | (pb == m->base ? PAG_BASE : 0);
      return NO_ERROR;
    }
  }
  if (PlatAreaContains(pb)) {
    *pcb = static_cast<ULONG>(PLAT_AREA_ADDRESS + PLAT_AREA_SIZE - a);
    *pFlag = PAG_READ | PAG_WRITE | PAG_COMMIT | PAG_SHARED | (a == PLAT_AREA_ADDRESS ? PAG_BASE : 0);
    return NO_ERROR;
  }
  return queryProcessMap(a, pcb, pFlag);
}
