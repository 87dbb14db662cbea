/*
 * plat_ea_store.h - the fallback store of extended attributes: the EAs the
 * file system cannot hold for a file, kept in a hidden file of ours beside
 * it.  Used by plat_ea.cpp only.
 *
 * The store of "dir/name" is "dir/.ldmea.name".  It is replaced as a whole
 * (a temporary file ".ldmet.<pid>.<n>" in the same directory, written,
 * flushed and renamed over the store), so a crash leaves the old or the new
 * set.  The store records the identity of its file (inode number and birth
 * time), so the store of a file that was removed by other means and
 * recreated under the same name is recognised as stale and ignored.  A store
 * is read only when it is a regular file (never through a symbolic link)
 * owned by the file's owner; any other is ignored as absent.
 *
 * A read-modify-write of a file's EAs runs under the file's EA lock
 * (EaStoreLock): an exclusive flock on a description of the file of its
 * own, so that concurrent writers in any process or thread do not lose each
 * other's changes.
 */
#ifndef QEL_PLATFORM_PLAT_EA_STORE_H
#define QEL_PLATFORM_PLAT_EA_STORE_H

#include "platform/os2.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct EaStoreEntry {
  std::string          name;   // EA name, bytes as given
  std::vector<uint8_t> value;  // never empty
};

struct EaStore {
  std::vector<EaStoreEntry> entries;
  bool exists = false;  // a store file (current or stale) is on disk
  bool dirty = false;   // entries differ from what is on disk
};

// The store's path for the file at `path`; false when the file's name is
// empty or too long to carry the store's prefix.
[[nodiscard]] bool EaStorePath(const char *path, std::string *pStore);

// Reads the store of the file (`fd` an open descriptor of it or -1).  No
// store, or a stale one, gives an empty set.  On failure (the file cannot
// be examined, the store is unreadable or corrupt: ERROR_EA_FILE_CORRUPT)
// *pStore is empty.
[[nodiscard]] APIRET EaStoreLoad(const char *path, int fd, EaStore *pStore);

// Lookups and changes in memory; Put and Remove mark the set dirty when
// they change it.
const EaStoreEntry *EaStoreFind(const EaStore &store, std::string_view name);
void EaStorePut(EaStore *pStore, std::string_view name, const uint8_t *pValue, size_t cbValue);
void EaStoreRemove(EaStore *pStore, std::string_view name);

// Writes a dirty set back atomically (an empty set removes the store).  On
// failure the store on disk is the old one.
[[nodiscard]] APIRET EaStoreSave(const char *path, int fd, EaStore *pStore);

// NO_ERROR when a move of the file at oldPath to newPath can carry its
// stored EAs along; ERROR_FILENAME_EXCED_RANGE when the file has stored EAs
// and the new name is too long to have a store; another code when the store
// cannot be read.
[[nodiscard]] APIRET EaStoreCanMove(const char *oldPath, const char *newPath);

// Takes the EA lock of the file (`fd` an open descriptor of it or -1),
// waiting a short while at most: ERROR_SHARING_VIOLATION when it stays
// taken (another program's flock on the file).  On success *pLockFd is to be
// given to EaStoreUnlock; on failure it is -1.
[[nodiscard]] APIRET EaStoreLock(const char *path, int fd, int *pLockFd);
void EaStoreUnlock(int lockFd);

// Renames / removes the store of a file that was moved / deleted; no store
// is no error.
[[nodiscard]] APIRET EaStoreMove(const char *oldPath, const char *newPath);
[[nodiscard]] APIRET EaStoreDelete(const char *path);

// True for the names of this layer's own files (stores and their
// temporaries): a directory listing should leave them out.
bool EaStoreIsOurs(std::string_view fileName);

// The classic code for an errno met by the EA services.
APIRET EaErrnoToRc(int err);

#endif
