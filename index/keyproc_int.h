/*
 * keyproc_int.h - what the key-processing modules (qelkproc: key building
 * and index maintenance, qelkpos: keyed positioning) share among
 * themselves.  Only index/qelk*.cpp include it.
 *
 * R below is a base OFI (an open's data file, with the record cursor, the
 * record buffer and the key buffer); X an index OFI of R's chain.
 */
#ifndef QEL_INDEX_KEYPROC_INT_H
#define QEL_INDEX_KEYPROC_INT_H

#include <cstdint>

#include "qelofi.h"

// The base OFI of any OFI of an open.
inline OFI *KprocBase(OFI *pOfi) { return pOfi->pBaseLink != nullptr ? pOfi->pBaseLink : pOfi; }

// Builds reply cp with severity sev for R's open; the resulting severity.
uint16_t KprocReply(uint16_t cp, uint16_t sev, OFI *pBase, uint32_t variable, uint32_t reccnt,
                    uint32_t recnbr, const void *ptr);
// The duplicate-key reply for index X: 0x1209 when X is the open's own key
// path (or a primary index while the open positions through its base file),
// else 0x1208 naming the other file.
uint16_t KprocDupReply(OFI *pBase, OFI *pX, uint16_t sev, uint32_t reccnt, uint32_t recnbr);
// An index engine status that is no answered severity (100..107 and the
// like) becomes reply 0x1254 (16, diagnostic = the status); a severity the
// engine answered (its reply built) is returned as it is; 0 stays 0.
uint16_t KprocEngineFailure(OFI *pBase, uint16_t status);
// Reads record n into R's record buffer and makes it the current record;
// FileIO's severity (its reply built).
uint16_t KprocReadRecord(OFI *pBase, uint32_t n);
// A work block of cb bytes from the open's pool (kind 0); null with
// LogOutofMemory's severity in *pSev.
uint8_t *KprocGetWork(OFI *pBase, uint32_t cb, uint16_t *pSev);
// Gives a work block back; true when the pool took it.  A refusal is traced
// (component "QELKFRNT") when reply tracing is on.
bool KprocFreeWork(OFI *pBase, void *pBlock);

#endif
