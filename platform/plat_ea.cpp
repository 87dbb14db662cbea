/*
 * plat_ea.cpp - extended attributes (EAs) and the classic file attributes.
 *
 * An EA named N is the Linux extended attribute "user." + N, its value the
 * EA's value byte for byte.  What the file system refuses for lack of room
 * (ENOSPC, E2BIG, ERANGE: ext4 keeps about 4 KiB per file) or because it has
 * no user attributes (ENOTSUP) goes to the fallback store beside the file
 * (plat_ea_store.cpp).  An EA lives in one place only: moving it into the
 * store removes the xattr copy afterwards, and a later write that the file
 * system accepts puts it back into the xattr and drops it from the store.
 * A reader looks at the xattr first, then the store, so a crash between the
 * two steps shows the old or the new value, never a mix.
 *
 * EA names beginning with "ldm." belong to this layer: the classic file
 * attributes (read-only, hidden, system, archived) are the EA "ldm.attr", a
 * 4-byte little-endian number.  Such names are refused as EA names, answer
 * as absent and are not counted in the EA-set size.  The read-only attribute
 * is not reflected in the file's mode: the open service enforces it.
 *
 * Callers (the file-information services) arm fault injection; nothing here
 * does.
 */
#include "platform/plat_int.h"
#include "platform/os2ea.h"
#include "platform/plat_ea_store.h"
#include "platform/plat_ea_test.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr std::string_view kUserPrefix = "user.";
constexpr std::string_view kReservedPrefix = "ldm.";  // the layer's own EAs
constexpr std::string_view kAttrEa = "ldm.attr";      // classic file attributes
constexpr ULONG kAttrMask = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;
constexpr size_t kXattrBuf = EA_MAX_VALUE + 1;  // one more: a longer value is not ours
constexpr size_t kXattrFirstRead = 512;          // first try; see readEa

std::atomic<bool> gForceFallback{false};

bool isReserved(std::string_view name) { return name.starts_with(kReservedPrefix); }

// Errors after which the EA belongs in the fallback store.
bool needsStore(int err) { return err == ENOSPC || err == E2BIG || err == ERANGE || err == ENOTSUP; }

// ---- the file's extended attributes --------------------------------------
// Thin wrappers that use the descriptor when there is one, and behave as a
// file system without user attributes while the test switch is on (after
// checking that the file is there, as the file system would).

bool forcedFallback(const char *path, int fd) {
  if (!gForceFallback.load(std::memory_order_relaxed)) return false;
  struct stat st;
  errno = (fd >= 0 ? fstat(fd, &st) : stat(path, &st)) == 0 ? ENOTSUP : errno;
  return true;
}

std::string xattrName(std::string_view ea) { return std::string(kUserPrefix) + std::string(ea); }

ssize_t xGet(const char *path, int fd, std::string_view ea, void *buf, size_t cb) {
  if (forcedFallback(path, fd)) return -1;
  std::string x = xattrName(ea);
  return fd >= 0 ? fgetxattr(fd, x.c_str(), buf, cb) : getxattr(path, x.c_str(), buf, cb);
}
int xSet(const char *path, int fd, std::string_view ea, const void *value, size_t cb) {
  if (forcedFallback(path, fd)) return -1;
  std::string x = xattrName(ea);
  return fd >= 0 ? fsetxattr(fd, x.c_str(), value, cb, 0) : setxattr(path, x.c_str(), value, cb, 0);
}
// Removes the xattr; one that is not there (or cannot be) is no error.
int xRemove(const char *path, int fd, std::string_view ea) {
  if (forcedFallback(path, fd)) return errno == ENOTSUP ? 0 : -1;
  std::string x = xattrName(ea);
  int rc = fd >= 0 ? fremovexattr(fd, x.c_str()) : removexattr(path, x.c_str());
  return rc != 0 && (errno == ENODATA || errno == ENOTSUP || errno == ERANGE) ? 0 : rc;
}
// All xattr names of the file (NUL-separated) into *pNames; a file system
// without them gives none.  On failure (errno's code) *pNames is empty.
[[nodiscard]] APIRET xList(const char *path, int fd, std::vector<char> *pNames) {
  pNames->clear();
  if (forcedFallback(path, fd))
    return errno == ENOTSUP ? static_cast<APIRET>(NO_ERROR) : EaErrnoToRc(errno);
  for (;;) {
    ssize_t n = fd >= 0 ? flistxattr(fd, nullptr, 0) : listxattr(path, nullptr, 0);
    if (n < 0) return errno == ENOTSUP ? static_cast<APIRET>(NO_ERROR) : EaErrnoToRc(errno);
    pNames->resize(static_cast<size_t>(n));
    if (n == 0) return NO_ERROR;
    n = fd >= 0 ? flistxattr(fd, pNames->data(), pNames->size())
                : listxattr(path, pNames->data(), pNames->size());
    if (n >= 0) {
      pNames->resize(static_cast<size_t>(n));
      return NO_ERROR;
    }
    if (errno != ERANGE) {  // ERANGE: the list grew meanwhile, ask again
      pNames->clear();
      return EaErrnoToRc(errno);
    }
  }
}

// ---- one file's EAs during a call ------------------------------------------
struct EaFile {
  const char *path;
  int fd;
  EaStore store;
  bool storeLoaded = false;
  std::unique_ptr<uint8_t[]> scratch;  // xattr read buffer of kXattrBuf bytes, made when needed
};

[[nodiscard]] APIRET loadStore(EaFile *f) {
  if (f->storeLoaded) return NO_ERROR;
  APIRET rc = EaStoreLoad(f->path, f->fd, &f->store);
  f->storeLoaded = rc == NO_ERROR;
  return rc;
}

// Reads the EA `name`: its value in *pValue, empty when the file has no
// such EA.  On failure *pValue is empty.
[[nodiscard]] APIRET readEa(EaFile *f, std::string_view name, std::vector<uint8_t> *pValue) {
  pValue->clear();
  if (!f->scratch) f->scratch = std::make_unique_for_overwrite<uint8_t[]>(kXattrBuf);
  // Most values are a few bytes; the kernel makes and clears a buffer of the
  // size asked for, so ask for a small one first and the whole room only
  // when the value does not fit.
  ssize_t n = xGet(f->path, f->fd, name, f->scratch.get(), kXattrFirstRead);
  if (n < 0 && errno == ERANGE) n = xGet(f->path, f->fd, name, f->scratch.get(), kXattrBuf);
  if (n > 0 && n <= EA_MAX_VALUE) {
    pValue->assign(f->scratch.get(), f->scratch.get() + n);
    return NO_ERROR;
  }
  if (n < 0 && errno != ENODATA && !needsStore(errno)) return EaErrnoToRc(errno);
  if (APIRET rc = loadStore(f); rc != NO_ERROR) return rc;
  if (const EaStoreEntry *e = EaStoreFind(f->store, name)) *pValue = e->value;
  return NO_ERROR;
}

struct EaWrite {
  std::string_view name;
  std::span<const uint8_t> value;  // empty: remove the EA
};

// The file's EA lock for as long as it lives.
struct EaLock {
  int fd = -1;
  ~EaLock() { EaStoreUnlock(fd); }
};

// Writes the EAs in order (see the header comment for where each goes), under
// the file's EA lock, with the store read afresh under it.  On failure the
// EAs before the failing one are written; the failing one and those after it
// are as they were.
[[nodiscard]] APIRET writeEas(EaFile *f, std::span<const EaWrite> writes) {
  EaLock lock;
  if (APIRET rc = EaStoreLock(f->path, f->fd, &lock.fd); rc != NO_ERROR) return rc;
  f->storeLoaded = false;
  if (APIRET rc = loadStore(f); rc != NO_ERROR) return rc;
  std::vector<std::string_view> dropXattr;  // moved to the store: remove the xattr copy last
  auto undrop = [&](std::string_view name) { std::erase(dropXattr, name); };
  APIRET rc = NO_ERROR;
  for (const EaWrite &w : writes) {
    if (w.value.empty()) {
      if (xRemove(f->path, f->fd, w.name) != 0) {
        rc = EaErrnoToRc(errno);
        break;
      }
      undrop(w.name);
      EaStoreRemove(&f->store, w.name);
    } else if (xSet(f->path, f->fd, w.name, w.value.data(), w.value.size()) == 0) {
      undrop(w.name);
      EaStoreRemove(&f->store, w.name);
    } else if (needsStore(errno)) {
      EaStorePut(&f->store, w.name, w.value.data(), w.value.size());
      if (std::find(dropXattr.begin(), dropXattr.end(), w.name) == dropXattr.end())
        dropXattr.push_back(w.name);
    } else {
      rc = EaErrnoToRc(errno);
      break;
    }
  }
  // What was written so far stands, also when a later entry failed.
  if (APIRET rcSave = EaStoreSave(f->path, f->fd, &f->store); rcSave != NO_ERROR) return rcSave;
  for (std::string_view name : dropXattr)
    if (xRemove(f->path, f->fd, name) != 0 && rc == NO_ERROR) rc = EaErrnoToRc(errno);
  return rc;
}

// ERROR_INVALID_EA_NAME for a name the caller may not use: empty, holding
// a NUL, or one of the layer's own.
APIRET checkEaName(const char *name, BYTE cbName) {
  if (cbName == 0 || memchr(name, '\0', cbName) != nullptr) return ERROR_INVALID_EA_NAME;
  if (isReserved(std::string_view(name, cbName))) return ERROR_INVALID_EA_NAME;
  return NO_ERROR;
}

}  // namespace

// ---- the services --------------------------------------------------------

// On ERROR_BUFFER_OVERFLOW the FEA2LIST's cbList is set to the room the
// whole answer needs (its entries are then unusable); on other failures the
// FEA2LIST's contents are undefined and oError is the offset of the failing
// GEA2 entry (0 when no entry is to blame).
APIRET PlatEaQueryList(const char *path, int fd, EAOP2 *peaop) {
  if (path == nullptr || peaop == nullptr || peaop->fpGEA2List == nullptr ||
      peaop->fpFEA2List == nullptr)
    return ERROR_INVALID_PARAMETER;
  const void *gea = peaop->fpGEA2List;
  void *fea = peaop->fpFEA2List;
  peaop->oError = 0;
  if (Ea2ListCb(gea) < EA2LIST_HDR) return ERROR_EA_LIST_INCONSISTENT;

  Ea2Builder b;
  bool overflow = !Ea2BuildStart(&b, fea, Ea2ListCb(fea));
  ULONG cbNeeded = EA2LIST_HDR;  // the answer's cbList if it all fitted
  bool first = true;
  EaFile f{path, fd, {}, false, nullptr};
  std::vector<uint8_t> value;
  for (ULONG off = Ea2First(gea); off != 0; off = Ea2Next(gea, off)) {
    const uint8_t *e = static_cast<const uint8_t *>(gea) + off;
    peaop->oError = off;
    if (!Gea2Valid(gea, off)) return ERROR_EA_LIST_INCONSISTENT;
    const char *name = Gea2Name(e);
    BYTE cbName = Gea2CbName(e);
    if (cbName == 0 || memchr(name, '\0', cbName) != nullptr) return ERROR_INVALID_EA_NAME;
    value.clear();
    if (!isReserved(std::string_view(name, cbName)))
      if (APIRET rc = readEa(&f, std::string_view(name, cbName), &value); rc != NO_ERROR) return rc;
    ULONG cbEntry = Fea2Size(cbName, static_cast<ULONG>(value.size()));
    cbNeeded = (first ? static_cast<ULONG>(EA2LIST_HDR) : Ea2Round4(cbNeeded)) + cbEntry;
    first = false;
    if (!overflow && Fea2Append(&b, 0, name, cbName, value.data(),
                                static_cast<USHORT>(value.size())) == 0)
      overflow = true;
  }
  peaop->oError = 0;
  if (overflow) {
    Ea2ListSetCb(fea, cbNeeded);
    return ERROR_BUFFER_OVERFLOW;
  }
  return NO_ERROR;
}

// The whole list is checked before anything is written: an inconsistent
// list (ERROR_EA_LIST_INCONSISTENT) or a bad name (ERROR_INVALID_EA_NAME)
// changes nothing.
APIRET PlatEaSetList(const char *path, int fd, const EAOP2 *peaop) {
  if (path == nullptr || peaop == nullptr || peaop->fpFEA2List == nullptr)
    return ERROR_INVALID_PARAMETER;
  const void *fea = peaop->fpFEA2List;
  if (Ea2ListCb(fea) < EA2LIST_HDR) return ERROR_EA_LIST_INCONSISTENT;
  std::vector<EaWrite> writes;
  for (ULONG off = Ea2First(fea); off != 0; off = Ea2Next(fea, off)) {
    const uint8_t *e = static_cast<const uint8_t *>(fea) + off;
    if (!Fea2Valid(fea, off)) return ERROR_EA_LIST_INCONSISTENT;
    if (APIRET rc = checkEaName(Fea2Name(e), Fea2CbName(e)); rc != NO_ERROR) return rc;
    writes.push_back({std::string_view(Fea2Name(e), Fea2CbName(e)),
                      std::span<const uint8_t>(Fea2Value(e), Fea2CbValue(e))});
  }
  if (writes.empty()) return NO_ERROR;
  EaFile f{path, fd, {}, false, nullptr};
  return writeEas(&f, writes);
}

// On failure *pcbList is unchanged.
APIRET PlatEaSetSize(const char *path, int fd, ULONG *pcbList) {
  if (path == nullptr || pcbList == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<char> names;
  if (APIRET rc = xList(path, fd, &names); rc != NO_ERROR) return rc;
  ULONG cb = EA2LIST_HDR;
  std::vector<std::string_view> seen;
  for (size_t i = 0; i < names.size();) {
    std::string_view x(names.data() + i);
    i += x.size() + 1;
    if (!x.starts_with(kUserPrefix)) continue;
    std::string_view ea = x.substr(kUserPrefix.size());
    if (ea.empty() || ea.size() > EA_MAX_NAME || isReserved(ea)) continue;
    ssize_t n = xGet(path, fd, ea, nullptr, 0);
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return EaErrnoToRc(errno);
    }
    if (n == 0 || n > EA_MAX_VALUE) continue;
    cb += Ea2Round4(Fea2Size(static_cast<ULONG>(ea.size()), static_cast<ULONG>(n)));
    seen.push_back(ea);
  }
  EaStore store;
  if (APIRET rc = EaStoreLoad(path, fd, &store); rc != NO_ERROR) return rc;
  for (const EaStoreEntry &e : store.entries) {
    if (isReserved(e.name) || std::find(seen.begin(), seen.end(), e.name) != seen.end()) continue;
    cb += Ea2Round4(Fea2Size(static_cast<ULONG>(e.name.size()), static_cast<ULONG>(e.value.size())));
  }
  *pcbList = cb;
  return NO_ERROR;
}

// Removes every "user." xattr of the file and then its fallback store.  On
// failure the EAs removed before the failing one are gone.
APIRET PlatEaRemoveAll(const char *path, int fd) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  EaLock lock;
  if (APIRET rc = EaStoreLock(path, fd, &lock.fd); rc != NO_ERROR) return rc;
  std::vector<char> names;
  if (APIRET rc = xList(path, fd, &names); rc != NO_ERROR) return rc;
  for (size_t i = 0; i < names.size();) {
    std::string_view x(names.data() + i);
    i += x.size() + 1;
    if (!x.starts_with(kUserPrefix)) continue;
    if (xRemove(path, fd, x.substr(kUserPrefix.size())) != 0) return EaErrnoToRc(errno);
  }
  return EaStoreDelete(path);
}

APIRET PlatEaCanMove(const char *oldPath, const char *newPath) {
  if (oldPath == nullptr || newPath == nullptr) return ERROR_INVALID_PARAMETER;
  return EaStoreCanMove(oldPath, newPath);
}

APIRET PlatEaMoved(const char *oldPath, const char *newPath) {
  if (oldPath == nullptr || newPath == nullptr) return ERROR_INVALID_PARAMETER;
  return EaStoreMove(oldPath, newPath);
}

APIRET PlatEaDeleted(const char *path) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  return EaStoreDelete(path);
}

// On failure *pattr is 0.
APIRET PlatAttrGet(const char *path, int fd, ULONG *pattr) {
  if (pattr == nullptr) return ERROR_INVALID_PARAMETER;
  *pattr = 0;
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  EaFile f{path, fd, {}, false, nullptr};
  std::vector<uint8_t> value;
  if (APIRET rc = readEa(&f, kAttrEa, &value); rc != NO_ERROR) return rc;
  if (value.size() >= 4) *pattr = QelGet32(value.data()) & kAttrMask;
  return NO_ERROR;
}

// Bits other than the four classic ones are ignored; no attributes at all
// removes the layer's record of them.
APIRET PlatAttrSet(const char *path, int fd, ULONG attr) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  uint8_t value[4];
  QelPut32(value, attr & kAttrMask);
  EaWrite w{kAttrEa, std::span<const uint8_t>(value, (attr & kAttrMask) != 0 ? 4 : 0)};
  EaFile f{path, fd, {}, false, nullptr};
  return writeEas(&f, std::span<const EaWrite>(&w, 1));
}

// ---- test hooks ------------------------------------------------------------
void PlatEaTestForceFallback(bool on) { gForceFallback.store(on); }

bool PlatEaTestStorePath(const char *path, std::string *pStore) { return EaStorePath(path, pStore); }
