/*
 * records.h - what the cursor and record commands offer the rest of the data
 * manager.
 *
 * The workers themselves are declared in entry/workers.h; other subsystems
 * (create, alternate-index creation, copy) call them directly with parameter
 * blocks of their own, made with the helpers below, on opens they made
 * through OpenFile.  Everything here runs inside the API mutex.
 */
#ifndef QEL_RECORDS_RECORDS_H
#define QEL_RECORDS_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "qelldm.h"
#include "qelofi.h"

// ---- qelcur2: positioning by place ---------------------------------------------

// Start (bof 1) or end (bof 0) of file: releases a held record, moves the
// cursor, brings the key cursor in step, clears the hold flag.  No check.
[[nodiscard]] uint16_t SetCursorPosition(OFI *pOfi, int bof);
// First (first 1) or last (first 0) record, with its reply group.
[[nodiscard]] uint16_t SetFirstLast(OFI *pOfi, uint32_t accessFlags, uint8_t *pRecordBuf,
                                    uint32_t recordBufLen, int first);
// Backward (minus 1) or forward (minus 0) by csrDisp records.
[[nodiscard]] uint16_t SetMinusPlus(OFI *pOfi, uint32_t accessFlags, uint32_t csrDisp,
                                    uint8_t *pRecordBuf, uint32_t recordBufLen, int minus);

// Parameter blocks for internal callers: a read of one record at a time,
// into a buffer of RECLEN + 6 bytes (enough for the record's RECORD or
// RECINA object when no other reply object is asked for).
inline SetFrsParms CursorFrsParms(LDMHANDLE h, uint32_t accessFlags, void *pBuf, uint32_t cbBuf) {
  return SetFrsParms{h, accessFlags, pBuf, cbBuf};
}
inline SetNbrParms CursorNbrParms(LDMHANDLE h, uint32_t accessFlags, uint32_t recNbr, void *pBuf,
                                  uint32_t cbBuf) {
  return SetNbrParms{h, accessFlags, recNbr, pBuf, cbBuf};
}
inline SetNxtParms CursorNxtParms(LDMHANDLE h, uint32_t accessFlags, void *pBuf, uint32_t cbBuf,
                                  uint32_t recCount, uint32_t *pRecRtnCnt) {
  return SetNxtParms{h, accessFlags, pBuf, cbBuf, recCount, pRecRtnCnt};
}

// ---- qelrecio: reading a record and its reply group -----------------------------
//
// Shared by the cursor, keyed-cursor and record workers.  "Base" is the
// open's data-file OFI (the handle's base link): it holds the record buffer,
// the held record, the cursor and the I/O parameter area.

inline bool RecHasIndex(const OFI *pBase) { return (pBase->pAFE->flags & AFE_HAS_INDEXES) != 0; }
inline bool RecIsDirect(const OFI *pBase) { return pBase->pAFE->fileClass == CP_FILCLS_DIRECT; }
// The hold flag of the cursor, and setting it from the hold-cursor bit.
inline bool RecHeld(const OFI *pBase) { return (pBase->cursorFlags & CUR_HOLD) != 0; }
inline void RecSetHold(OFI *pBase, uint32_t givenFlags) {
  if ((givenFlags & LDM_AF_HOLDCSR) != 0)
    pBase->cursorFlags |= CUR_HOLD;
  else
    pBase->cursorFlags &= static_cast<uint8_t>(~CUR_HOLD);
}

// The handle's key OFI for replies, keyed searches and the key cursor: the
// access-path link, or the handle's own OFI when that link names the base
// OFI itself (the first index when the handle is the base OFI, which carries
// no key).
OFI *RecKeyOfiOf(OFI *pHandle, OFI *pBase);
// Brings the key cursor in step with the record at the cursor (files with an
// index only), with no high key limit; a nonzero result enters *pSev unless
// a larger one is there.
void RecSyncKeyCursor(OFI *pHandle, OFI *pBase, uint16_t *pSev);
// The OFI whose key cursor follows the record cursor after an insertion or
// at an end of file: the access-path link, or the base OFI's next in open
// when that link names the base OFI itself.  Null for a file without index.
OFI *RecFollowKeyOfi(OFI *pBase);

// Writes the records waiting in an insert buffer (nothing when none wait);
// on success the buffer is empty and starts at EOFNBR.  FileIO's severity,
// or the refusal of a slot past the largest record number.
[[nodiscard]] uint16_t RecWriteOutInserts(OFI *pBase);
// Reads record n into the record buffer, after writing out buffered
// inserts, and matches the caller's LockFile.  With lock, the record lock
// follows the update-intent bit of accessFlags in the same request list (the
// record becomes the held record, or the held record is given back);
// without, no lock changes.  On failure the open holds what it held before
// and the reply is built.
[[nodiscard]] uint16_t RecReadRecord(OFI *pBase, uint32_t accessFlags, uint32_t n, bool lock,
                                     const char *procnam);
// Takes or gives back the record lock of record n as the update-intent bit
// says, in a request list of its own.  FileIO's severity.
[[nodiscard]] uint16_t RecLockAs(OFI *pBase, uint32_t accessFlags, uint32_t n);
// Gives back the held record's lock; 0 when none is held, else FileIO's
// severity.
[[nodiscard]] uint16_t RecReleaseHeld(OFI *pBase);

// The reply group of the record in the record buffer at the start of the
// caller's buffer: RECAL when more than one object, RECNBR, KEYVAL (built
// with pKey's key), RECORD.  Nothing when the flags ask for no object.
[[nodiscard]] uint16_t RecSingleReply(OFI *pKey, OFI *pBase, uint32_t flags, uint8_t *pBuf,
                                      uint32_t cbBuf);

// Traces the parameters of a worker (trace group of the parameters) under
// the component's name.
struct RecTraceItem {
  const char *label;
  const void *pData;
  uint32_t cb;
};
void RecTraceParms(const char *component, const RecTraceItem *pItems, size_t n);
template <size_t N>
void RecTrace(const char *component, const RecTraceItem (&items)[N]) {
  RecTraceParms(component, items, N);
}
#define QEL_REC_ITEM(label, field) RecTraceItem{label, &(field), sizeof(field)}

// ---- qelload: unload and load ---------------------------------------------------
//
// The four workers only trace and call these; copy and convert call them
// with parameter blocks of their own.  UnLoad's exclusive flag opens the file
// for nobody else (else others may read it meanwhile); Load's option 0x02
// opens with the granting open flags of copy and convert.  Both keep their
// open between calls and give its handle out as the workers do.
[[nodiscard]] uint16_t UnLoad(const UldRecFParms *p, int exclusive);
[[nodiscard]] uint16_t Load(const LodRecFParms *p, uint32_t option);
// One buffer-full of the unload whose handle is pHandle; one batch of a load
// into the base OFI's file.
[[nodiscard]] uint16_t unloadfile(OFI *pHandle, uint32_t cbBuf, uint8_t *pBuf, uint32_t *pRecCount);
[[nodiscard]] uint16_t loadfile(OFI *pBase, const uint8_t *pStream, uint32_t recCount);

#endif
