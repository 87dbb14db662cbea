/*
 * plat_int.h - seams between the platform layer's own modules.  Nothing
 * outside platform/ includes this header.
 */
#ifndef QEL_PLATFORM_PLAT_INT_H
#define QEL_PLATFORM_PLAT_INT_H

#include "platform/os2.h"

#include <string>

// ---- errno mapping (plat_errno.cpp) ----------------------------------------
// The classic return code for a Linux errno, as the file services answer it.
APIRET PlatErrnoToRc(int err);

// ---- bounded flock (plat_share.cpp) ------------------------------------------
// Takes an exclusive flock on fd, waiting at most timeoutMs milliseconds.
// Answers 0, EWOULDBLOCK when it stayed taken that long, or another errno.
int PlatFlockWait(int fd, int timeoutMs);

// ---- file handles (plat_file.cpp) -------------------------------------------
// The Linux descriptor and the path an open handle was opened with; false
// for a handle that is not open in this process.
bool PlatFileHandleInfo(HFILE hf, int *pfd, std::string *pPath);

// ---- extended attributes and file attributes (plat_ea.cpp) ------------------
// `path` names the file; `fd` is an open descriptor of it or -1 (then the
// path is used).  All return classic codes.
//
// Reads the EAs named in the GEA2LIST into the FEA2LIST (whose cbList says the
// room on entry and the bytes used on return); names the file lacks come back
// as entries with value length 0.  ERROR_BUFFER_OVERFLOW when they do not fit.
APIRET PlatEaQueryList(const char *path, int fd, EAOP2 *peaop);
// Writes every entry of the FEA2LIST; a value of length 0 removes that EA.
APIRET PlatEaSetList(const char *path, int fd, const EAOP2 *peaop);
// The size of the file's whole EA set as an FEA2LIST (cbList of FILESTATUS4
// and FILEFINDBUF4); 4 for a file without EAs.
APIRET PlatEaSetSize(const char *path, int fd, ULONG *pcbList);
// Removes the file's whole EA set, the layer's own EAs included, from the
// file system and from the fallback store (a file replaced by DosOpen starts
// with no EAs but those the open gives it).
APIRET PlatEaRemoveAll(const char *path, int fd);
// NO_ERROR when a move of oldPath to newPath can carry the file's EAs kept
// outside the file system along; ERROR_FILENAME_EXCED_RANGE when the new
// name is too long for them (a name of 249 bytes or more).  Call before the
// move, which must then not be made.
APIRET PlatEaCanMove(const char *oldPath, const char *newPath);
// Carry the EAs kept outside the file system (the fallback store) along with
// a move or a delete done by the file services.  Call after the move or
// delete of the file itself succeeded.
APIRET PlatEaMoved(const char *oldPath, const char *newPath);
APIRET PlatEaDeleted(const char *path);
// The classic file attributes (FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM |
// FILE_ARCHIVED) the layer keeps for a file.
APIRET PlatAttrGet(const char *path, int fd, ULONG *pattr);
APIRET PlatAttrSet(const char *path, int fd, ULONG attr);

#endif
