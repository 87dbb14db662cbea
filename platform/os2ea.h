/*
 * os2ea.h - byte accessors, builders and walkers for the EA lists
 * (GEA2LIST and FEA2LIST) handed to the file-information services.
 *
 * Layout (all numbers little-endian, entries addressed by their offset from
 * the start of the list):
 *
 *   list header     offset width  field
 *                    0     4      cbList: bytes of the whole list, these 4 included
 *                    4     ...    the entries
 *
 *   GEA2 entry       0     4      oNextEntryOffset (0 for the last entry)
 *                    4     1      cbName (name length without its NUL)
 *                    5     cbName+1  name, then NUL
 *
 *   FEA2 entry       0     4      oNextEntryOffset (0 for the last entry)
 *                    4     1      fEA (flags; 0 here)
 *                    5     1      cbName
 *                    6     2      cbValue
 *                    8     cbName+1  name, then NUL
 *                    9+cbName cbValue  value
 *
 * An entry's oNextEntryOffset is its own size rounded up to a multiple of 4
 * (the bytes of padding are zero); the next entry starts that far on.  The
 * builders set cbList to the end of the last entry (unpadded).  A reader
 * stops at the entry whose oNextEntryOffset is 0 or whose successor would
 * start at or past cbList, and accepts an entry only when all of it lies
 * inside cbList (Gea2Valid / Fea2Valid).
 *
 * Plain C (C11 and C++20), header only.
 */
#ifndef QEL_PLATFORM_OS2EA_H
#define QEL_PLATFORM_OS2EA_H

#include "platform/os2.h"
#include "qelddm.h"

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { EA2LIST_HDR = 4 };         /* the cbList field */
enum { EA_MAX_NAME = 255 };       /* longest EA name (cbName is one byte) */

/* ---- sizes ----------------------------------------------------------------- */
static inline ULONG Ea2Round4(ULONG cb) { return (cb + 3u) & ~3u; }
/* Unpadded size of a GEA2 entry / of an FEA2 entry. */
static inline ULONG Gea2Size(ULONG cbName) { return GEA2_HDR + cbName + 1u; }
static inline ULONG Fea2Size(ULONG cbName, ULONG cbValue) { return FEA2_HDR + cbName + 1u + cbValue; }

/* ---- list header ------------------------------------------------------------ */
static inline ULONG Ea2ListCb(const void *list) { return QelGet32(list); }
static inline void  Ea2ListSetCb(void *list, ULONG cb) { QelPut32(list, cb); }

/* ---- fields of an entry (entry = address of its first byte) ----------------- */
static inline ULONG Gea2Next(const void *e) { return QelGet32(e); }
static inline BYTE  Gea2CbName(const void *e) { return ((const uint8_t *)e)[4]; }
static inline const char *Gea2Name(const void *e) { return (const char *)e + GEA2_HDR; }

static inline ULONG  Fea2Next(const void *e) { return QelGet32(e); }
static inline BYTE   Fea2Flags(const void *e) { return ((const uint8_t *)e)[4]; }
static inline BYTE   Fea2CbName(const void *e) { return ((const uint8_t *)e)[5]; }
static inline USHORT Fea2CbValue(const void *e) { return QelGet16((const uint8_t *)e + 6); }
static inline const char *Fea2Name(const void *e) { return (const char *)e + FEA2_HDR; }
static inline const uint8_t *Fea2Value(const void *e) {
  return (const uint8_t *)e + FEA2_HDR + Fea2CbName(e) + 1;
}
static inline uint8_t *Fea2ValueW(void *e) { return (uint8_t *)e + FEA2_HDR + Fea2CbName(e) + 1; }

/* ---- walking ------------------------------------------------------------------
 * for (ULONG off = Ea2First(list); off != 0; off = Ea2Next(list, off)) {
 *   const uint8_t *e = (const uint8_t *)list + off;
 *   if (!Fea2Valid(list, off)) ... inconsistent list ...
 * }
 * Both lists share the walk: the next-entry offset is the first field. */

/* Offset of the first entry; 0 when the list has none (cbList <= 4). */
static inline ULONG Ea2First(const void *list) {
  return Ea2ListCb(list) > EA2LIST_HDR ? (ULONG)EA2LIST_HDR : 0u;
}
/* Offset of the entry after the one at `off`; 0 after the last one. */
static inline ULONG Ea2Next(const void *list, ULONG off) {
  ULONG next = QelGet32((const uint8_t *)list + off);
  uint64_t at = (uint64_t)off + next;
  if (next == 0 || at >= Ea2ListCb(list)) return 0;
  return (ULONG)at;
}
/* 1 when the GEA2 entry at `off` lies wholly inside cbList and its name is
 * NUL-terminated where cbName says; else 0. */
static inline int Gea2Valid(const void *list, ULONG off) {
  const uint8_t *e = (const uint8_t *)list + off;
  uint64_t cb = Ea2ListCb(list);
  if ((uint64_t)off + GEA2_HDR > cb) return 0;
  if ((uint64_t)off + Gea2Size(Gea2CbName(e)) > cb) return 0;
  return Gea2Name(e)[Gea2CbName(e)] == '\0';
}
/* The same for an FEA2 entry, value included. */
static inline int Fea2Valid(const void *list, ULONG off) {
  const uint8_t *e = (const uint8_t *)list + off;
  uint64_t cb = Ea2ListCb(list);
  if ((uint64_t)off + FEA2_HDR > cb) return 0;
  if ((uint64_t)off + Fea2Size(Fea2CbName(e), Fea2CbValue(e)) > cb) return 0;
  return Fea2Name(e)[Fea2CbName(e)] == '\0';
}

/* ---- building ------------------------------------------------------------------
 * Ea2Builder b;  uint8_t buf[512];
 * Ea2BuildStart(&b, buf, sizeof buf);          cbList = 4, no entries
 * if (Gea2Append(&b, ".DDM_FILCLS", 11) == 0) ... no room ...
 * Each append links the previous entry to the new one and keeps cbList at
 * the end of the last entry.  A failed append leaves the list unchanged. */
typedef struct Ea2Builder {
  uint8_t *pList;   /* the list being built */
  ULONG    cbRoom;  /* bytes available at pList */
  ULONG    offLast; /* offset of the last entry, 0 while there is none */
  ULONG    cbUsed;  /* end of the last entry (the list's cbList) */
} Ea2Builder;

/* Starts an empty list; 0 when the room cannot even hold cbList, else 1. */
static inline int Ea2BuildStart(Ea2Builder *b, void *list, ULONG cbRoom) {
  b->pList = (uint8_t *)list;
  b->cbRoom = cbRoom;
  b->offLast = 0;
  b->cbUsed = EA2LIST_HDR;
  if (cbRoom < EA2LIST_HDR) return 0;
  Ea2ListSetCb(list, EA2LIST_HDR);
  return 1;
}
/* Where the next entry of `cbEntry` bytes goes, or 0 when it does not fit. */
static inline ULONG ea2Reserve(const Ea2Builder *b, ULONG cbEntry) {
  ULONG off = b->offLast == 0 ? (ULONG)EA2LIST_HDR : Ea2Round4(b->cbUsed);
  if ((uint64_t)off + cbEntry > b->cbRoom) return 0;
  return off;
}
/* Links the entry just written at `off` (of `cbEntry` bytes) into the list. */
static inline void ea2Link(Ea2Builder *b, ULONG off, ULONG cbEntry) {
  if (b->offLast != 0) QelPut32(b->pList + b->offLast, off - b->offLast);
  memset(b->pList + b->cbUsed, 0, off - b->cbUsed); /* padding */
  b->offLast = off;
  b->cbUsed = off + cbEntry;
  Ea2ListSetCb(b->pList, b->cbUsed);
}
/* Appends a GEA2 entry for the cbName bytes at name (no NUL needed there).
 * Returns the new entry's offset, or 0 when it does not fit. */
static inline ULONG Gea2Append(Ea2Builder *b, const char *name, BYTE cbName) {
  ULONG cb = Gea2Size(cbName);
  ULONG off = ea2Reserve(b, cb);
  if (off == 0) return 0;
  uint8_t *e = b->pList + off;
  QelPut32(e, 0);
  e[4] = cbName;
  if (cbName != 0) memcpy(e + GEA2_HDR, name, cbName);
  e[GEA2_HDR + cbName] = 0;
  ea2Link(b, off, cb);
  return off;
}
/* Appends an FEA2 entry.  With value null the cbValue value bytes are left
 * for the caller to fill (Fea2ValueW).  Returns the new entry's offset, or 0
 * when it does not fit. */
static inline ULONG Fea2Append(Ea2Builder *b, BYTE fEA, const char *name, BYTE cbName,
                               const void *value, USHORT cbValue) {
  ULONG cb = Fea2Size(cbName, cbValue);
  ULONG off = ea2Reserve(b, cb);
  if (off == 0) return 0;
  uint8_t *e = b->pList + off;
  QelPut32(e, 0);
  e[4] = fEA;
  e[5] = cbName;
  QelPut16(e + 6, cbValue);
  if (cbName != 0) memcpy(e + FEA2_HDR, name, cbName);
  e[FEA2_HDR + cbName] = 0;
  if (value != NULL && cbValue != 0) memcpy(e + FEA2_HDR + cbName + 1, value, cbValue);
  ea2Link(b, off, cb);
  return off;
}

#ifdef __cplusplus
}
#endif
#endif
