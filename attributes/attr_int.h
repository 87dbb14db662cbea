/*
 * attr_int.h - what the attribute modules share and no other folder needs:
 * the pool scope of an operation, the raw EA write that the date
 * synchronisation uses without the check and the sync, the code-point lists
 * of the file-management commands, and the record transfer that copy and
 * convert share.
 */
#ifndef QEL_ATTRIBUTES_ATTR_INT_H
#define QEL_ATTRIBUTES_ATTR_INT_H

#include <cstddef>
#include <cstdint>

#include "attributes/attributes.h"
#include "qelrun.h"

// The pool an operation takes its blocks from: the caller's, or, when the
// caller passed QELRUN_NEW_POOL, one of its own that is released (with all
// it still holds) when the scope ends.
struct AttrPoolScope {
  uint32_t hPool;
  bool own;
  explicit AttrPoolScope(uint32_t h) : hPool(h), own(h == QELRUN_NEW_POOL) {}
  ~AttrPoolScope() {
    if (own && hPool != QELRUN_NEW_POOL) (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
  }
  AttrPoolScope(const AttrPoolScope &) = delete;
  AttrPoolScope &operator=(const AttrPoolScope &) = delete;
};

// Writes every object of pObjList as an EA of the file named pszPath (level
// FIL_QUERYEASIZE, write-through), with no change-date check and no date
// synchronisation, and builds no reply for the file system's answer: *pRc
// receives its return code.  Returns 0, or the out-of-memory severity (then
// *pRc is 0 and nothing was written).
[[nodiscard]] uint16_t AttrWriteByPath(const char *pszPath, const void *pObjList, uint32_t hPool,
                                       APIRET *pRc);

// Reads the attributes of pCpList from pszPath into a list taken from hPool
// and sized by getFileInfo's estimate + 2; *ppList receives it (freed by the
// caller with kind QELRUN_MEM_WORK, or with the pool).  On failure *ppList
// is null and the reply is built.
[[nodiscard]] uint16_t AttrReadSized(const char *pszPath, const void *pCpList, uint32_t *phPool,
                                     uint8_t **ppList);

// ---- code-point lists -----------------------------------------------------------

// A code-point list (2-byte count, then the 2-byte code points, little-endian)
// built at compile time from an array of code points.
template <size_t N>
struct AttrCpList {
  uint8_t b[2 + 2 * N]{};
  explicit constexpr AttrCpList(const uint16_t (&cps)[N]) {
    b[0] = static_cast<uint8_t>(N);
    b[1] = static_cast<uint8_t>(N >> 8);
    for (size_t i = 0; i < N; ++i) {
      b[2 + 2 * i] = static_cast<uint8_t>(cps[i]);
      b[3 + 2 * i] = static_cast<uint8_t>(cps[i] >> 8);
    }
  }
};

// The attributes delete, rename, clear, copy and convert read from a file
// first, in this order.
inline constexpr uint16_t kAttrFamilyRead[30] = {
    CP_ACCMTHLS, CP_ALTINDLS, CP_BASCHGDT, CP_BASEFILE, CP_BASFILNM, CP_DELCP,
    CP_DFTREC,   CP_DTACLSNM, CP_EOFNBR,   CP_FILCHGDT, CP_FILCLS,   CP_FILINISZ,
    CP_FILPRT,   CP_GETCP,    CP_INSCP,    CP_KEYDEF,   CP_KEYDUPCP, CP_MAXARNB,
    CP_MAXFILESIZE, CP_MINARNB, CP_MGMCLSNM, CP_MODCP,  CP_PHYEOF,   CP_PRMINDEX,
    CP_RECLEN,   CP_RECLENCL, CP_RTNCLS,   CP_STGCLSNM, CP_TITLE,    CP_VERSION};

// ---- qelfile2_copy: moving records between record files -------------------------

// The transfer buffer of copy and convert.  It holds the largest element
// an unload writes (a record of up to 64,000 bytes wrapped with its
// number) and is as large as the unload takes for every record length:
// each batch costs the load a flush of the index blocks, so fewer, larger
// batches copy faster.
inline constexpr uint32_t kAttrTransferSize = 254 * 4096;
static_assert(kAttrTransferSize >= 64000 + 6 + 16, "one record with its number fits");

// Moves every record of the record file pszFrom into the record file pszTo
// (both closed) with the unload and load routines: the unload in
// record-number order with accessFlags (0x08: inactive records too), opened
// exclusively when `exclusive` is 1 (else others may read meanwhile); the
// load with the granting open flags of copy and convert, so that record
// numbers carry over.  The transfer buffer comes from *phPool.  The
// highest severity met; on a failure (8 or more) neither file is left open,
// and the records loaded so far stay in pszTo.
[[nodiscard]] uint16_t AttrMoveRecords(const char *pszFrom, const char *pszTo, uint32_t accessFlags,
                                       int exclusive, uint32_t *phPool);

#endif
