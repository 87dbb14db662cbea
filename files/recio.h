/*
 * recio.h - record I/O: the I/O request list every record and index-block
 * transfer goes through, and the record-slot helpers.
 *
 * A request list is built in the open's I/O parameter area (OFI::ioArea) and
 * run in order by FileIO.  Entries are packed one after another; each starts
 * with a 16-bit kind (little-endian, byte accessors only):
 *
 *   kind 0 lock    +2 u16 range count, then per range u64 offset, u32 length
 *   kind 1 unlock  +2 u16 range count, then per range u64 offset, u32 length
 *   kind 2 seek    +2 u16 method (0 = from the start), +4 i64 offset, +12 u64 resulting position
 *   kind 3 read    +2 buffer address (native pointer, 8 bytes), +10 u32 count, +14 u32 transferred,
 *                  +18 u32 PHYEOF after the transfer (0: unchanged)
 *   kind 4 write   as read
 *
 * Offsets are 64-bit: a file of 32-bit record numbers and slots of up to
 * 64006 bytes reaches past 2^47 bytes, and a slot's byte offset is never
 * stored anywhere, only computed.  The list lives in memory only.
 *
 * A slot write carries the PHYEOF it leaves, and FileIO_Execute stores it in
 * the AFE only once the write is done: a write that fails changes no extent
 * number.
 *
 * The list's length in bytes travels beside it: builders append at the list
 * cursor, advance it and add their entry's size to the length.
 */
#ifndef QEL_FILES_RECIO_H
#define QEL_FILES_RECIO_H

#include <cstdint>

#include "qelofi.h"

enum : uint16_t { IO_LOCK = 0, IO_UNLOCK = 1, IO_SEEK = 2, IO_READ = 3, IO_WRITE = 4 };

// Entry sizes and the fields callers read back (offsets from the entry).
inline constexpr uint32_t IO_RANGE_ENTRY_SIZE = 2 + 2 + 8 + 4;  // one range
inline constexpr uint32_t IO_SEEK_ENTRY_SIZE = 2 + 2 + 8 + 8;
inline constexpr uint32_t IO_XFER_ENTRY_SIZE = 2 + 8 + 4 + 4 + 4;
inline constexpr uint32_t IO_SEEK_POS_AT = 12;   // u64 resulting position
inline constexpr uint32_t IO_XFER_DONE_AT = 14;  // u32 bytes transferred

// ---- slot formats ------------------------------------------------------------
//
// A file uses one of two slot formats, decided from its attributes:
//
//   bare slot    sequential, fixed length, no delete capability; S = RECLEN;
//                the slot holds the record's bytes only
//   object slot  every other file; S = RECLEN + 6; the slot holds one DDM
//                object from its first byte (RECORD 0x144A, or RECINA
//                0x142D of length 10 whose 4-byte number is RECLEN in a
//                fixed-length file and 0xFFFFFFFF in a variable-length one;
//                any other code point is a damaged record), then zeros
//
// Record n lives at (n - 1) x S.  The record lock of record n is the byte
// range (n - 1) x (RECLEN + 6), RECLEN + 6 bytes, whatever the format.

// The number of an inactive record of a variable-length file (a fixed-length
// file's inactive records hold the record length).
inline constexpr uint32_t RECINA_ANY_LENGTH = 0xFFFFFFFFu;

// True when the file's slots hold only the records' bytes.
bool RecioBareSlots(const AFE *pAFE);
// The file's slot size S.
uint32_t RecioSlotSize(const AFE *pAFE);
// A hint that record n's slot is read soon (a read from the file's map then
// finds it in the processor's cache); changes nothing, answers nothing.
void RecioPrefetchSlot(const OFI *pBase, uint32_t n);
// Writes the file's inactive record (10 bytes) at pBuf.
void RecioSetInactive(const AFE *pAFE, uint8_t *pBuf);

// ---- list builders --------------------------------------------------------
// Append one entry; they cannot fail (the area holds one unlock, one lock, one
// seek and one transfer).
void IoAppendRange(uint8_t **ppCur, uint32_t *pcbList, uint16_t kind, uint64_t off, uint32_t len);
void IoAppendSeek(uint8_t **ppCur, uint32_t *pcbList, int64_t off);
void IoAppendTransfer(uint8_t **ppCur, uint32_t *pcbList, uint16_t kind, void *pBuf, uint32_t cb);

// ---- slot transfers and record locks ------------------------------------------
// Appends a seek and a read of slot `slotIndex` (record number - 1) into the
// record buffer; for a direct file's slot at or beyond PHYEOF appends nothing
// and puts an inactive record into the buffer.  Always 0 (the area has room).
uint16_t FileIO_ReadParms_Set(OFI *pBase, uint32_t slotIndex, uint8_t **ppCur, uint32_t *pcbList);
// Appends a seek and a write of the record buffer to the slot; minLen 0 writes
// the whole slot.  The write raises PHYEOF when FileIO has carried it out
// (a write that fails leaves PHYEOF as it was).  0, or, for the slot of
// record 0xFFFFFFFF, whose PHYEOF would not fit in 32 bits, reply 0x120C
// (severity 8, the record number) and nothing appended.
[[nodiscard]] uint16_t FileIO_WriteParms_Set(OFI *pBase, uint32_t slotIndex, uint32_t minLen, uint8_t **ppCur,
                               uint32_t *pcbList);
// Writes the slot images of the consecutive records first .. first + count - 1
// (pImages, count x S bytes, each as FileIO_WriteParms_Set would write it
// whole) in one transfer, under one forced lock of their record-lock ranges
// when force is 1, released again at the end; PHYEOF rises as the slots'
// single writes would raise it, for the slots written whole.  first must
// not lie beyond PHYEOF.  SEV_OK with *pWritten = count; or the severity of
// a failed write (reply built as FileIO builds it, with the code a write of
// the first slot not written whole would have met), *pWritten = the slots
// written whole before it; or, with *pRefused set, nothing written and no
// reply: the forced lock was refused, or the run has a slot no single write
// may have (record 0xFFFFFFFF); the caller then writes the slots one by one
// and meets the refusal at its record.
[[nodiscard]] uint16_t FileIO_WriteRun(OFI *pBase, uint32_t first, uint32_t count, const uint8_t *pImages,
                                       int force, uint32_t *pWritten, bool *pRefused);
// Appends a lock (lock 1) or unlock (lock 0) of the record's lock range, or
// nothing when the open does not lock and force is 0.  Always 0.
uint16_t Lock_Unlock(OFI *pOfi, uint32_t recNbr, uint8_t **ppCur, uint32_t *pcbList, int force,
                     int lock);
// Appends the unlock and lock entries that reading recNbr under accessFlags
// needs; says which it appended (both flags are set as if the open locked,
// so the held-record bookkeeping is the same for every open).  Always 0.
uint16_t SetRecordLock(OFI *pOfi, uint32_t accessFlags, uint32_t recNbr, uint8_t **ppCur,
                       uint32_t *pcbList, int force, int *pReleasesLock, int *pTakesLock,
                       int releaseWithoutUpdInt);
// Runs the OFI's request list (OFI::ioArea, cbList bytes), keeps the
// held-record state, undoes lock changes after a failure part-way; returns
// the severity (the reply is built through Err_Msg).  On success a list that
// takes the lock makes recNbr the held record, else one that releases it
// leaves none held.  On failure the open holds what it held before (the undo
// list overwrites OFI::ioArea); slot writes that completed stay.
[[nodiscard]] uint16_t FileIO(OFI *pOfi, uint32_t cbList, int releasesLock, int takesLock, uint32_t recNbr);
// Runs the entries in order; 0 or the first operating-system code; *pDone =
// entries completed (a seek carried out with its transfer counts as done
// when the transfer fails).  A seek (from the start) followed by a read or
// write goes to the system as one positioned transfer, and a write done
// stores the PHYEOF its entry carries in *pAFE (when not null).  An entry of
// another kind, or one running past cbList, fails with 87.
[[nodiscard]] APIRET FileIO_Execute(HFILE hFile, uint8_t *pList, uint32_t cbList, uint32_t *pDone, AFE *pAFE);
// One read or write at the file pointer; a short transfer becomes 30/38
// (read) or 29/112 (write), another failure is the system's code unchanged.
// *pcbActual: the bytes transferred, also on failure.
[[nodiscard]] APIRET TORVRead(HFILE hFile, void *pBuf, uint32_t cb, uint32_t *pcbActual);
[[nodiscard]] APIRET TORVWrite(HFILE hFile, const void *pBuf, uint32_t cb, uint32_t *pcbActual);

// Entry-lock points around slot accesses and uses of the AFE's extent
// numbers: LockAFE / UnLockAFE trace points when the open shares its file
// (SHARE_LOCKING), nothing otherwise.  Always 0.
uint16_t LockFile(OFI *pOfi, const char *procnam);
uint16_t UnLockFile(OFI *pOfi, const char *procnam);

// Direct files: writes inactive records, each under its own forced lock,
// into every slot from PHYEOF up to the slot before recNbr, so PHYEOF ends
// equal to recNbr; sets the current record number to the last one written.
// Nothing when PHYEOF > recNbr.  Leaves the inactive record in the record
// buffer.  On failure returns the severity (reply built) with PHYEOF after
// the last slot written.
[[nodiscard]] uint16_t RECINA_bld(OFI *pBase, uint32_t recNbr);

#endif
