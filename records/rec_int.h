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
#include "records/records.h"

inline constexpr char kRecComponent[] = "QELREC";
inline constexpr uint32_t kNoMaxFileSize = 0xFFFFFFFFu;
// Key-state word of a key OFI positioned by place: no high key limit.
inline constexpr uint32_t kRecKeyStateNoLimit = 6;

// The base OFI of a handle the calling process holds open; null when the
// handle names no open of this process (never opened, or closed), with the
// invalid-handle reply built and its severity in *pSev.
OFI *RecOpenOf(LDMHANDLE h, uint16_t *pSev);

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

// The key-changed flags of the open's index OFIs (one bit each, in chain
// order), kept across index changes that are taken back.
uint32_t RecKeyFlags(const OFI *pBase);
void RecRestoreKeyFlags(OFI *pBase, uint32_t bits);

// Traces the parameters of a record worker under the record commands'
// component name.
template <size_t N>
void RecTrace(const RecTraceItem (&items)[N]) {
  RecTraceParms(kRecComponent, items, N);
}

#endif
