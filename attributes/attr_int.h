/*
 * attr_int.h - what the attribute modules (qelattr, qeldate) share and no
 * other folder needs: the pool scope of an operation and the raw EA write
 * that the date synchronisation uses without the check and the sync.
 */
#ifndef QEL_ATTRIBUTES_ATTR_INT_H
#define QEL_ATTRIBUTES_ATTR_INT_H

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

#endif
