/*
 * rec_int.h - what the record-command modules (qelrec: retrieval, update
 * intent, modification, deletion, truncation; qelrecins: insertion) share
 * among themselves.  Only records/qelrec*.cpp include it.
 *
 * "Base" is the open's data-file OFI (the handle's base link): it holds the
 * record buffer, the held record, the cursor and the I/O parameter area.
 * Everything runs inside the API mutex.
 */
#ifndef QEL_RECORDS_REC_INT_H
#define QEL_RECORDS_REC_INT_H

#include <cstddef>
#include <cstdint>

#include "qelldm.h"
#include "qelofi.h"

inline constexpr char kRecComponent[] = "QELREC";
inline constexpr uint32_t kNoMaxFileSize = 0xFFFFFFFFu;
// Key-state word of a key OFI positioned by place: no high key limit.
inline constexpr uint32_t kRecKeyStateNoLimit = 6;

// The base OFI of a handle the calling process holds open; null when the
// handle names no open of this process (never opened, or closed), with the
// invalid-handle reply built and its severity in *pSev.
OFI *RecOpenOf(LDMHANDLE h, uint16_t *pSev);

inline bool RecHasIndex(const OFI *pBase) { return (pBase->pAFE->flags & AFE_HAS_INDEXES) != 0; }
inline bool RecIsDirect(const OFI *pBase) { return pBase->pAFE->fileClass == CP_FILCLS_DIRECT; }
inline bool RecHasIntent(const OFI *pBase, uint32_t intent) {
  return (pBase->accessIntents & intent) != 0;
}

// The answer to a missing parameter block: reply 0xF212 (severity 16,
// diagnostic 1).
uint16_t RecNoParms();

// A refusal of the check phase: BldErrMsg's result (its severity in *pResult).
uint16_t RecRefuse(OFI *pBase, uint16_t cp, uint16_t sev, uint32_t variable, uint32_t reccnt,
                   uint32_t recnbr, uint16_t *pResult, const void *ptr = nullptr);
// A reply that ends or marks the command: its severity.
uint16_t RecNote(OFI *pBase, uint16_t cp, uint16_t sev, uint32_t variable, uint32_t reccnt,
                 uint32_t recnbr, const void *ptr = nullptr);

// Gives back the held record's lock (a list that releases the lock); 0 when
// none is held, else FileIO's severity.
[[nodiscard]] uint16_t RecReleaseHeld(OFI *pBase);

// The OFI whose key cursor follows the record cursor after an insertion:
// the access-path link, or the base OFI's next in open when that link names
// the base OFI itself.  Null for a file without index.
OFI *RecFollowKeyOfi(OFI *pBase);
// The handle's key OFI for replies and keyed searches: the access-path link,
// or the handle's own OFI when that link names the base OFI itself (the
// first index when the handle is the base OFI, which carries no key).
OFI *RecKeyOfiOf(OFI *pHandle, OFI *pBase);

// The key-changed flags of the open's index OFIs (one bit each, in chain
// order), kept across index changes that are taken back.
uint32_t RecKeyFlags(const OFI *pBase);
void RecRestoreKeyFlags(OFI *pBase, uint32_t bits);

// Writes the records waiting in an insert buffer (nothing when none wait);
// on success the buffer is empty and starts at EOFNBR.  FileIO's severity.
[[nodiscard]] uint16_t RecWriteOutInserts(OFI *pBase);

// Traces the parameters of a worker (trace group of the parameters).
struct RecTraceItem {
  const char *label;
  const void *pData;
  uint32_t cb;
};
void RecTraceParms(const RecTraceItem *pItems, size_t n);
template <size_t N>
void RecTrace(const RecTraceItem (&items)[N]) {
  RecTraceParms(items, N);
}
#define QEL_REC_ITEM(label, field) RecTraceItem{label, &(field), sizeof(field)}

#endif
