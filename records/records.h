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
