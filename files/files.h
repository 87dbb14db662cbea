/*
 * files.h - what the files subsystem offers the rest of the data manager:
 * the open-file entries (AFE, OFI) and their lists, record I/O, opening and
 * closing, and the creation of record files and alternate indexes.
 *
 * One section per module.  Everything here runs inside the API mutex.
 */
#ifndef QEL_FILES_FILES_H
#define QEL_FILES_FILES_H

#include <cstdint>

#include "qelofi.h"

// ---- qelheap: open-file entries and their lists ------------------------------
//
// The AFE table (anchor in the shared globals) and each AFE's OFI list are
// circular doubly linked lists; an entry starts with its LdmLinks.
//
// Memory.  An AFE has a pool of its own, made by GetAFE; the entry, its name
// block and every block it keeps for its whole life (key definition, base
// object, index list, version text) come from that pool (AFE::hPool), so an
// AFE stays valid when the open that created it releases its own pool while
// other opens remain.  FreeAFE releases the AFE's pool with all it holds.
// An OFI comes from the pool of its open (OFI::hPool) and dies with it.

// Links `entry` directly after `anchor`: a traversal from the anchor's next
// link meets it first.
void LinkIn(LdmLinks *anchor, LdmLinks *entry);
// Unlinks `entry` from whatever list holds it, joining its neighbours; the
// entry's own links are left as they were.  An entry whose links point at
// itself (never linked) is left alone.
void LinkOut(LdmLinks *entry);

// Looks the file name up in the AFE table, byte for byte (case included).
// Found: *pfCreate is set to 0 and the entry is returned.  Not found and
// *pfCreate is not 1: null, the table unchanged.  Not found and *pfCreate is
// 1: a new entry for the name (end of file 1, everything else cleared, an
// empty OFI list, open count 0) is linked first into the table and returned
// with *pfCreate still 1; null when memory ran out (out-of-memory logged).
// hPool is the caller's open pool; the new entry does not take its blocks
// from it (see Memory above).  Null also when the shared globals are missing.
AFE *SearchAFE(const char *pszName, uint8_t *pfCreate, uint32_t hPool);

// A new, cleared AFE in a pool of its own (AFE::hPool), with its entry mutex
// created and opened, its links pointing at itself.  Null when memory ran
// out (out-of-memory logged).  Internal to SearchAFE; hPool is not used.
AFE *GetAFE(uint32_t hPool);

// Frees the entry when its open count is 0 (unlinked from the table, entry
// mutex closed, its pool released with the name block and all it kept);
// otherwise does nothing.  Null is ignored.
void FreeAFE(AFE *pAFE);

// A new, cleared OFI from the open's pool (recorded in OFI::hPool), its
// links pointing at itself.  Null when memory ran out (out-of-memory logged).
OFI *GetOFI(uint32_t hPool);

// Unlinks the OFI from its AFE's OFI list and frees it (kind 2) with its
// recorded pool.  Does not touch the AFE's open count.  Null is ignored.
void FreeOFI(OFI *pOFI);

#endif
