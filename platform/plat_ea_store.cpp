/*
 * plat_ea_store.cpp - the fallback store of extended attributes (see
 * plat_ea_store.h): naming, reading, atomic replacement, move and delete.
 *
 * Store file layout (little-endian):
 *
 *   offset width  field
 *    0      8     magic "LDMEAS01"
 *    8      4     cbStore: bytes of the whole store
 *   12      4     number of entries
 *   16      8     inode number of the file the store belongs to
 *   24      8     the file's birth time, seconds (0 when the file system
 *                 does not report it)
 *   32      4     the file's birth time, nanoseconds
 *   36      4     0 (reserved)
 *   40      ...   entries, back to back:
 *                   +0 cbName (1)  +1 cbValue (2)  +3 name (cbName bytes,
 *                   no NUL), then the value (cbValue bytes, cbValue > 0)
 */
#include "platform/plat_ea_store.h"
#include "platform/plat_int.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qelddm.h"

namespace {

constexpr char kStorePrefix[] = ".ldmea.";  // the store of "name" is ".ldmea.name"
constexpr char kTempPrefix[] = ".ldmet.";   // temporaries: ".ldmet.<pid>.<n>"
constexpr size_t kStorePrefixLen = sizeof kStorePrefix - 1;
constexpr char kMagic[8] = {'L', 'D', 'M', 'E', 'A', 'S', '0', '1'};
constexpr size_t kHeaderSize = 40;
constexpr size_t kEntryHdr = 3;
constexpr size_t kMaxStore = size_t{64} << 20;  // larger is not one of ours
constexpr int kStoreLockWaitMs = 10000;  // other writers are this library's own short changes; polling is
                                         // not fair, so allow for a busy writer on a loaded machine

// Where a file lives and what it is: the store's stamp, and the owner a
// store must have to be believed.
struct FileIdentity {
  uint64_t ino = 0;
  int64_t  btimeSec = 0;  // 0: unknown
  uint32_t btimeNsec = 0;
  uint32_t mode = 0644;
  uint32_t uid = 0;
};

uint64_t get64(const uint8_t *p) { return QelGet32(p) | (uint64_t{QelGet32(p + 4)} << 32); }
void put64(uint8_t *p, uint64_t v) {
  QelPut32(p, static_cast<uint32_t>(v));
  QelPut32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Splits path into its directory (with the final '/', or "" for a bare
// name) and its last component, ignoring trailing slashes.  False when
// there is no last component.
bool splitPath(const char *path, std::string *pDir, std::string *pName) {
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty()) return false;
  pDir->assign(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
  pName->assign(name);
  return true;
}

// The identity of the file by descriptor (fd >= 0) or path.  On failure
// (the errno's code returned) *pId is unchanged.
[[nodiscard]] APIRET fileIdentity(const char *path, int fd, FileIdentity *pId) {
  struct statx stx;
  constexpr unsigned kMask = STATX_INO | STATX_MODE | STATX_UID | STATX_BTIME;
  int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, kMask, &stx) : statx(AT_FDCWD, path, 0, kMask, &stx);
  if (rc != 0) return EaErrnoToRc(errno);
  pId->ino = stx.stx_ino;
  pId->mode = stx.stx_mode & 0666;
  pId->uid = stx.stx_uid;
  if (stx.stx_mask & STATX_BTIME) {
    pId->btimeSec = stx.stx_btime.tv_sec;
    pId->btimeNsec = stx.stx_btime.tv_nsec;
  }
  return NO_ERROR;
}

bool sameFile(const FileIdentity &a, const uint8_t *hdr) {
  if (get64(hdr + 16) != a.ino) return false;
  int64_t sec = static_cast<int64_t>(get64(hdr + 24));
  if (sec == 0 || a.btimeSec == 0) return true;  // birth time unknown on one side
  return sec == a.btimeSec && QelGet32(hdr + 32) == a.btimeNsec;
}

// Reads the whole store at path into *pData, and its owner into *pUid.  A
// symbolic link is never followed and anything but a regular file is not
// read: both answer ENOENT, as if there were no store.  ENOENT and the like
// come back as the errno in *pErr with false.
bool readWhole(const std::string &path, std::vector<uint8_t> *pData, uint32_t *pUid, int *pErr) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *pErr = errno == ELOOP ? ENOENT : errno;
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  *pErr = ok ? 0 : errno;
  if (ok && !S_ISREG(st.st_mode)) {
    ok = false;
    *pErr = ENOENT;
  }
  if (ok) *pUid = st.st_uid;
  if (ok && static_cast<uint64_t>(st.st_size) > kMaxStore) {
    ok = false;
    *pErr = EFBIG;
  }
  if (ok) pData->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (ok && done < pData->size()) {
    ssize_t n = read(fd, pData->data() + done, pData->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      *pErr = n < 0 ? errno : EIO;  // shrank under us
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return ok;
}

// Parses a store image into entries; false when it is not a well-formed store.
bool parseStore(const std::vector<uint8_t> &data, std::vector<EaStoreEntry> *pEntries) {
  if (data.size() < kHeaderSize || memcmp(data.data(), kMagic, sizeof kMagic) != 0) return false;
  if (QelGet32(data.data() + 8) != data.size()) return false;
  uint32_t count = QelGet32(data.data() + 12);
  size_t off = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (data.size() - off < kEntryHdr) return false;
    size_t cbName = data[off];
    size_t cbValue = QelGet16(data.data() + off + 1);
    if (cbName == 0 || cbValue == 0 || data.size() - off - kEntryHdr < cbName + cbValue) return false;
    const uint8_t *p = data.data() + off + kEntryHdr;
    EaStoreEntry e;
    e.name.assign(reinterpret_cast<const char *>(p), cbName);
    e.value.assign(p + cbName, p + cbName + cbValue);
    pEntries->push_back(std::move(e));
    off += kEntryHdr + cbName + cbValue;
  }
  return off == data.size();
}

std::vector<uint8_t> imageOf(const EaStore &store, const FileIdentity &id) {
  size_t cb = kHeaderSize;
  for (const auto &e : store.entries) cb += kEntryHdr + e.name.size() + e.value.size();
  std::vector<uint8_t> img(cb, 0);
  memcpy(img.data(), kMagic, sizeof kMagic);
  QelPut32(img.data() + 8, static_cast<uint32_t>(cb));
  QelPut32(img.data() + 12, static_cast<uint32_t>(store.entries.size()));
  put64(img.data() + 16, id.ino);
  put64(img.data() + 24, static_cast<uint64_t>(id.btimeSec));
  QelPut32(img.data() + 32, id.btimeNsec);
  size_t off = kHeaderSize;
  for (const auto &e : store.entries) {
    img[off] = static_cast<uint8_t>(e.name.size());
    QelPut16(img.data() + off + 1, static_cast<uint16_t>(e.value.size()));
    memcpy(img.data() + off + kEntryHdr, e.name.data(), e.name.size());
    memcpy(img.data() + off + kEntryHdr + e.name.size(), e.value.data(), e.value.size());
    off += kEntryHdr + e.name.size() + e.value.size();
  }
  return img;
}

// Writes img to a new temporary file in dir, flushed to disk; its path in
// *pTemp.  On failure nothing is left behind.
[[nodiscard]] APIRET writeTemp(const std::string &dir, const std::vector<uint8_t> &img,
                               uint32_t mode, uint32_t uid, std::string *pTemp) {
  static std::atomic<unsigned> counter{0};
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    *pTemp = dir + kTempPrefix + std::to_string(getpid()) + "." + std::to_string(counter++);
    fd = open(pTemp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return EaErrnoToRc(errno);
  }
  if (fd < 0) return ERROR_CANNOT_MAKE;
  int err = 0;
  if (fchmod(fd, mode) != 0) err = errno;
  // A store is believed only when its owner is the file's; a writer with the
  // right to (the superuser) gives it to the file's owner.  Any other writer
  // is refused: a store of its own would never be read.
  if (err == 0 && geteuid() != uid && fchown(fd, uid, static_cast<gid_t>(-1)) != 0) err = EACCES;
  size_t done = 0;
  while (err == 0 && done < img.size()) {
    ssize_t n = write(fd, img.data() + done, img.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(pTemp->c_str());
    return EaErrnoToRc(err);
  }
  return NO_ERROR;
}

}  // namespace

APIRET EaErrnoToRc(int err) {
  struct Map { int err; APIRET rc; };
  static constexpr Map kMap[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},        {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},         {EPERM, ERROR_ACCESS_DENIED},
      {EROFS, ERROR_WRITE_PROTECT},          {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},     {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {ENOSPC, ERROR_DISK_FULL},             {EDQUOT, ERROR_DISK_FULL},
      {ENOTSUP, ERROR_EAS_NOT_SUPPORTED},    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENFILE, ERROR_TOO_MANY_OPEN_FILES},   {EINTR, ERROR_INTERRUPT},
      {EFBIG, ERROR_EA_FILE_CORRUPT},        {ELOOP, ERROR_PATH_NOT_FOUND},
  };
  for (const auto &m : kMap)
    if (m.err == err) return m.rc;
  return ERROR_GEN_FAILURE;
}

bool EaStoreIsOurs(std::string_view fileName) {
  return fileName.starts_with(kStorePrefix) || fileName.starts_with(kTempPrefix);
}

bool EaStorePath(const char *path, std::string *pStore) {
  std::string dir, name;
  if (path == nullptr || !splitPath(path, &dir, &name)) return false;
  if (name.size() + kStorePrefixLen > NAME_MAX) return false;
  *pStore = dir + kStorePrefix + name;
  return true;
}

APIRET EaStoreLoad(const char *path, int fd, EaStore *pStore) {
  pStore->entries.clear();
  pStore->exists = false;
  pStore->dirty = false;
  std::string storePath;
  if (!EaStorePath(path, &storePath)) return NO_ERROR;  // such a file can have no store
  std::vector<uint8_t> data;
  uint32_t storeUid = 0;
  int err = 0;
  if (!readWhole(storePath, &data, &storeUid, &err)) {
    if (err == ENOENT) return NO_ERROR;
    return err == EFBIG ? static_cast<APIRET>(ERROR_EA_FILE_CORRUPT) : EaErrnoToRc(err);
  }
  pStore->exists = true;
  FileIdentity id;
  if (APIRET rc = fileIdentity(path, fd, &id); rc != NO_ERROR) return rc;
  // In a directory others may write to, a store of another owner may have
  // been planted: its attributes are not the file's.
  if (storeUid != id.uid) return NO_ERROR;
  if (data.size() >= kHeaderSize && memcmp(data.data(), kMagic, sizeof kMagic) == 0 &&
      !sameFile(id, data.data()))
    return NO_ERROR;  // left behind by an earlier file of this name
  if (!parseStore(data, &pStore->entries)) {
    pStore->entries.clear();
    return ERROR_EA_FILE_CORRUPT;
  }
  return NO_ERROR;
}

const EaStoreEntry *EaStoreFind(const EaStore &store, std::string_view name) {
  for (const auto &e : store.entries)
    if (e.name == name) return &e;
  return nullptr;
}

void EaStorePut(EaStore *pStore, std::string_view name, const uint8_t *pValue, size_t cbValue) {
  for (auto &e : pStore->entries) {
    if (e.name != name) continue;
    if (e.value.size() != cbValue || memcmp(e.value.data(), pValue, cbValue) != 0) {
      e.value.assign(pValue, pValue + cbValue);
      pStore->dirty = true;
    }
    return;
  }
  pStore->entries.push_back(EaStoreEntry{std::string(name), {pValue, pValue + cbValue}});
  pStore->dirty = true;
}

void EaStoreRemove(EaStore *pStore, std::string_view name) {
  for (auto it = pStore->entries.begin(); it != pStore->entries.end(); ++it) {
    if (it->name == name) {
      pStore->entries.erase(it);
      pStore->dirty = true;
      return;
    }
  }
}

APIRET EaStoreSave(const char *path, int fd, EaStore *pStore) {
  if (!pStore->dirty) return NO_ERROR;
  std::string storePath, dir, name;
  if (!EaStorePath(path, &storePath) || !splitPath(path, &dir, &name))
    return pStore->entries.empty() ? static_cast<APIRET>(NO_ERROR)
                                   : static_cast<APIRET>(ERROR_FILENAME_EXCED_RANGE);
  if (pStore->entries.empty()) {
    if (unlink(storePath.c_str()) != 0 && errno != ENOENT) return EaErrnoToRc(errno);
    pStore->exists = false;
    pStore->dirty = false;
    return NO_ERROR;
  }
  FileIdentity id;
  if (APIRET rc = fileIdentity(path, fd, &id); rc != NO_ERROR) return rc;
  std::string temp;
  if (APIRET rc = writeTemp(dir, imageOf(*pStore, id), id.mode, id.uid, &temp); rc != NO_ERROR) return rc;
  if (rename(temp.c_str(), storePath.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return EaErrnoToRc(err);
  }
  pStore->exists = true;
  pStore->dirty = false;
  return NO_ERROR;
}

APIRET EaStoreCanMove(const char *oldPath, const char *newPath) {
  std::string to;
  if (EaStorePath(newPath, &to)) return NO_ERROR;
  EaStore store;
  APIRET rc = EaStoreLoad(oldPath, -1, &store);
  if (rc != NO_ERROR) return rc;
  return store.entries.empty() ? static_cast<APIRET>(NO_ERROR)
                               : static_cast<APIRET>(ERROR_FILENAME_EXCED_RANGE);
}

APIRET EaStoreLock(const char *path, int fd, int *pLockFd) {
  *pLockFd = -1;
  // A description of its own, so that the lock excludes the other threads
  // of this process as well as other processes.
  std::string name = fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : std::string(path);
  int lfd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (lfd < 0 && errno == EACCES) lfd = open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (lfd < 0) return EaErrnoToRc(errno);
  int err = PlatFlockWait(lfd, kStoreLockWaitMs);
  if (err != 0) {
    close(lfd);
    return err == EWOULDBLOCK ? static_cast<APIRET>(ERROR_SHARING_VIOLATION) : EaErrnoToRc(err);
  }
  *pLockFd = lfd;
  return NO_ERROR;
}

void EaStoreUnlock(int lockFd) {
  if (lockFd >= 0) close(lockFd);  // drops the flock
}

APIRET EaStoreMove(const char *oldPath, const char *newPath) {
  std::string from, to;
  if (!EaStorePath(oldPath, &from)) return NO_ERROR;  // it could have none
  if (!EaStorePath(newPath, &to)) {
    // The new name leaves no room for a store: it would go unused.
    if (access(from.c_str(), F_OK) != 0) return NO_ERROR;
    return ERROR_FILENAME_EXCED_RANGE;
  }
  if (rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return NO_ERROR;
  return EaErrnoToRc(errno);
}

APIRET EaStoreDelete(const char *path) {
  std::string storePath;
  if (!EaStorePath(path, &storePath)) return NO_ERROR;
  if (unlink(storePath.c_str()) == 0 || errno == ENOENT) return NO_ERROR;
  return EaErrnoToRc(errno);
}
