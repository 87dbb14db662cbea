// Translation of Linux errno values into the classic return codes the file
// services answer.  One table, walked by errno; anything it does not list is
// a general failure.  Services whose codes depend on context (a missing file
// against a missing directory, an open action refused) decide those cases
// themselves before they fall back on this table.
#include "platform/plat_int.h"

#include <cerrno>

namespace {

struct ErrnoRc {
  int err;
  APIRET rc;
};

constexpr ErrnoRc kErrnoTable[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},        // the caller tells a missing directory apart
    {ENOTDIR, ERROR_PATH_NOT_FOUND},       // a directory component is a file
    {ELOOP, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},         // a directory cannot be opened as a file
    {EEXIST, ERROR_ACCESS_DENIED},         // a name that is taken, as for a move or mkdir
    {ENOTEMPTY, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_WRITE_PROTECT},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EFBIG, ERROR_DISK_FULL},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EAGAIN, ERROR_LOCK_VIOLATION},        // a byte-range lock held elsewhere
    {EDEADLK, ERROR_LOCK_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EBUSY, ERROR_PATH_BUSY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EINTR, ERROR_INTERRUPT},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ERANGE, ERROR_BUFFER_OVERFLOW},
    {EIO, ERROR_GEN_FAILURE},
};

}  // namespace

APIRET PlatErrnoToRc(int err) {
  if (err == 0) return NO_ERROR;
  for (const ErrnoRc &e : kErrnoTable)
    if (e.err == err) return e.rc;
  return ERROR_GEN_FAILURE;
}
