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

#include "files/recio.h"
#include "qelldm.h"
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

// The name a file is known by in the AFE table: its full name (absolute,
// "." and ".." folded, repeated slashes dropped; PlatFullName) in the
// caller's buffer of cbOut bytes, or pszName itself when that cannot be made
// (longer than the buffer, the current directory gone).  Returns pszOut or
// pszName.
enum : uint32_t { FILES_FULLNAME_MAX = 4096 };
const char *FilesFullName(const char *pszName, char *pszOut, uint32_t cbOut);

// Looks the file up in the AFE table by its full name (FilesFullName),
// compared byte for byte (case included), so every spelling of one file
// from any current directory finds one entry; the entry keeps the full name.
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

// ---- qelrnam2: shared checks, reply builders, record-file test ------------------
//
// Record I/O itself (request lists, FileIO, slot formats, RECINA_bld,
// LockFile) is declared in files/recio.h.  The OFI the checks and builders
// are given is the handle's OFI or the base OFI; they reach the record
// buffer through its base link.

// The check phase.  When refused, each builds its reply and BldErrMsg stores
// the reply's severity into *pResult (replacing what was there); the result
// is BldErrMsg's: 0 once the reply is logged.  Passed: 0, *pResult untouched.
// AddressChk: pAddr null -> 0xF212, 16, diag.
[[nodiscard]] uint16_t AddressChk(OFI *pOfi, const void *pAddr, uint32_t diag, uint16_t *pResult);
// pBuf null while something is to be returned (no-data bit clear, or the
// record-number or key-value bit set) -> 0xF212, 16, diag.
[[nodiscard]] uint16_t ReturnBufferChk(OFI *pOfi, const void *pBuf, uint32_t accessFlags,
                                       uint32_t diag, uint16_t *pResult);
// Any of the refused bits set -> 0xF205, 16, variable = the offending bits.
[[nodiscard]] uint16_t AccessFlagsChk(OFI *pOfi, uint32_t accessFlags, uint32_t refused,
                                      uint16_t *pResult);
// No-data bit clear and no get intent -> 0x123C, 8.
[[nodiscard]] uint16_t CheckNodata(uint32_t accessFlags, OFI *pOfi, uint16_t *pResult);
// Update-intent bit set and neither modify nor delete intent -> 0x123C, 8.
[[nodiscard]] uint16_t Updint_Chk(OFI *pOfi, uint32_t accessFlags, uint16_t *pResult);
// The open's access-method word has a bit of mask -> 0x123C, 8 (also in
// *pResult); returns that severity, 0 when passed.
[[nodiscard]] uint16_t AccessMethodChk(OFI *pOfi, uint16_t mask, uint16_t *pResult);
// The record buffer holds neither RECORD nor RECINA -> 0x1249 with sev and
// the current record number; returns that severity, 0 when passed.
[[nodiscard]] uint16_t DamageRecordChk(OFI *pOfi, uint16_t sev);

// *pCount: the reply objects one record yields (0 to 3).  Always 0.
uint16_t DataReturnChk(uint32_t accessFlags, uint32_t *pCount);
// 0 when one record's reply group fits cbBuf (oneLess: insertion feedback,
// no RECORD; recCount > 1 leaves room for a RECCNT); else reply 0xF211
// (16, variable 2), its severity, and, when cbBuf >= 4, the bytes needed as
// a 4-byte number at pBuf.
[[nodiscard]] uint16_t RtnDtaLenChk(uint32_t accessFlags, OFI *pOfi, uint8_t *pBuf, uint32_t cbBuf,
                                    uint32_t recCount, int oneLess);

// Reply builders: append one object at *ppCur, advance it and take its
// length from *pcbLeft; 0.  When it does not fit: reply 0xF211 (16,
// variable 2), its severity, nothing written, cursor and count unchanged.
[[nodiscard]] uint16_t RECORD_bld(OFI *pOfi, uint8_t **ppCur, uint32_t *pcbLeft);
[[nodiscard]] uint16_t RECNBR_bld(OFI *pOfi, uint32_t recNbr, uint8_t **ppCur, uint32_t *pcbLeft);
[[nodiscard]] uint16_t RECCNT_bld(OFI *pOfi, uint32_t count, uint8_t **ppCur, uint32_t *pcbLeft);
// An empty RECAL header (length 6); the caller sets its length to cover the group.
[[nodiscard]] uint16_t RECAL_bld(OFI *pOfi, uint8_t **ppCur, uint32_t *pcbLeft);
// The KEYVAL of the record in the base OFI's buffer with pOfi's key, built
// by the key layer through RecioBuildKey into at most *pcbLeft bytes; the
// key layer's failure is returned unchanged (cursor untouched).
[[nodiscard]] uint16_t KEYVAL_bld(OFI *pOfi, uint8_t **ppCur, uint32_t *pcbLeft);

// The key layer's BuildKEY, reached through this pointer so that the record
// layer does not depend on the key layer (which is built on top of it).
// Arguments: the OFI whose file carries the key definition (KEYVAL_bld
// passes the OFI it was given), the record object, where the KEYVAL object
// goes, the capacity in bytes there, the complement flag (KEYVAL_bld passes
// 0: the record form of replies).  Returns a severity; on success a KEYVAL
// object of at most the capacity is at pKey, on failure its reply is built
// (0xF211 when the key does not fit).
// The key layer sets it when it is loaded, in every process (a plain global
// of the library, not in the shared area: a static initialiser of the key
// module, or its start-up step).  While it is null KEYVAL_bld answers reply
// 0x1254 (severity 16, diagnostic 2), an internal error.
using RecioBuildKeyFn = uint16_t (*)(OFI *pOfi, const uint8_t *pRecord, uint8_t *pKey,
                                     uint32_t cbCapacity, int complement);
extern RecioBuildKeyFn RecioBuildKey;

// Multi-record replies.  Each group keeps markers to its objects; ordinal 1
// (the first record of the reply) notes into `first`, later ordinals into
// `later`.  cbGroup is the group's running size, its RECAL header included,
// and the wrappers keep the RECAL length equal to it.  When a group is done
// the caller tidies it with AdjustRecord and moves `later` into `first`.
struct RecGroupMarks {
  uint8_t *pGroup;    // first byte of the group
  uint8_t *pRecal;    // its RECAL header, or null
  uint8_t *pReccnt;   // its RECCNT (count at +6), or null
  uint8_t *pRecnbr;   // its RECNBR, or null
  uint8_t *pKeyval;   // its KEYVAL, or null
  uint8_t *pRecord;   // its RECORD or RECINA, or null
  uint32_t cbGroup;   // bytes of the group so far
};
struct RecReplyMarks {
  RecGroupMarks first;
  RecGroupMarks later;
};
// As the builders they wrap; on success the object is noted in its group.
[[nodiscard]] uint16_t RecalBld(OFI *pOfi, uint32_t ordinal, uint8_t **ppCur, uint32_t *pcbLeft,
                                RecReplyMarks *pMarks);
[[nodiscard]] uint16_t DataBld(OFI *pOfi, uint32_t ordinal, uint8_t **ppCur, uint32_t *pcbLeft,
                               RecReplyMarks *pMarks);
[[nodiscard]] uint16_t KeyValueBld(OFI *pOfi, uint32_t ordinal, uint8_t **ppCur, uint32_t *pcbLeft,
                                   RecReplyMarks *pMarks);
[[nodiscard]] uint16_t RecNumberBld(OFI *pOfi, uint32_t recNbr, uint32_t ordinal, uint8_t **ppCur,
                                    uint32_t *pcbLeft, RecReplyMarks *pMarks);
[[nodiscard]] uint16_t RecCountBld(OFI *pOfi, uint32_t count, uint32_t ordinal, uint8_t **ppCur,
                                   uint32_t *pcbLeft, RecReplyMarks *pMarks);
// Tidies the `first` group when its RECCNT stayed 1: the RECCNT is removed
// (10 bytes back to *pcbLeft), and a RECAL left around one object goes too
// (6 more); everything written behind, the `later` group included, moves
// down with its markers.
void AdjustRecord(RecReplyMarks *pMarks, uint8_t **ppCur, uint32_t *pcbLeft);

// Variable-length files: 0 when the new object may replace the slot's
// present content (in the base OFI's record buffer), 8 when its length does
// not fit.  Builds no reply.
[[nodiscard]] uint16_t IVLrcd_chk(OFI *pBase, const uint8_t *pNew);

// 1 when the object list of a file's attributes holds a DDM attribute.
int VerifyTORVFile(const uint8_t *pAttrList);
// 1 when the named file is a record file: open (in the AFE table), or
// carrying a DDM attribute.  0 when not (reply 0x123B, 8, variable 1, the
// name) or when its attributes cannot be read (reply built).  Out of memory
// answers LogOutofMemory's severity (nonzero: callers go on as for a record
// file and meet the condition through the logged reply).
[[nodiscard]] uint16_t VerifyTORVFileByName(const char *pszName);

// ---- qelfile1: opening and closing ---------------------------------------------
//
// An open of a file with index files is a chain of OFIs from the data file's
// OFI along next-in-open; the handle given out is one OFI of the chain (the
// data file's for a plain file, the primary index's for a keyed file, the
// alternate index's for an open made through it).  Every handle is entered
// in the calling process's handle table and removed at close.

// Open flags (OpenFile's last argument; the open command passes 0).
enum : uint32_t {
  OPEN_F_GRANT = 0x1,         // the access intents are granted whatever the capabilities
  OPEN_F_INTENTS_123C = 0x6,  // refused intents give 0x123C instead of 0x125C; exactly 2
                              // or exactly 4: no buffered inserts
  OPEN_F_MAY_BE_MISSING = 0x8 // a missing data file: severity 4, no reply, nothing opened;
                              // missing index files ignored; no change-date checks
};

// Opens a record file (or an alternate index over one) and gives out its
// handle in *phFile, null unless the result is below 8.  pEABuf, when not
// null, receives the file's information (level 1, as the query command).
// Runs inside the API mutex.  On failure nothing stays behind: no AFE, OFI,
// descriptor or pool of this open.
[[nodiscard]] uint16_t OpenFile(const char *pszFileName, uint16_t accessMethod, uint32_t accIntList,
                                uint16_t fileShare, EAOP2 *pEABuf, LDMHANDLE *phFile,
                                uint32_t openFlags);
// CloseFile (qelldm.h) closes the whole chain of a handle; it takes the API
// mutex itself.

// Writes the attributes the library keeps (extent numbers, end of file,
// sizes, change and access dates, the family's names) back to the OFI's file
// and sets its last-write and last-access times to the same even-second
// clock reading.  Severity; failures are reported and the write goes on
// where it can.
[[nodiscard]] uint16_t SetEA(OFI *pOfi);

// From an attribute list of a file: the access-method bits of its ACCMTHLS
// (*pAccMth; reply 0x125A, severity 8, when missing or invalid), its
// capability bits (*pCaps, CAP_ bits) and, for an index file, the address of
// its base file's name inside the list (*ppszBase, unchanged otherwise).
[[nodiscard]] uint16_t GetAccessCapability(const uint8_t *pAttrList, uint16_t *pAccMth,
                                           uint32_t *pCaps, const char **ppszBase,
                                           const char *pszFileName);

// True when pOfi is an OFI of an open the calling process holds (an OFI of
// the chain of a handle in its handle table).  Never dereferences a pointer
// that is not such an OFI.
bool FilesOfiOfProcess(const OFI *pOfi);

// What FilesRecoverDeadOwner did.
struct FilesRecovery {
  uint32_t nOpensGivenBack;    // opens (chains) of gone processes given back
  uint32_t nIndexesReloaded;   // index headers whose cache was dropped and reloaded
  uint32_t nIndexesDamaged;    // index files marked damaged
  uint32_t nPoolsReleased;     // pools of gone processes no structure owned
};
// Recovers the open-file structures after a process ended holding a lock
// (deadPid, 0 when not known): drops the index caches that opens of gone
// processes could change and reloads their headers from disk, marking an
// index damaged when its structure fails the check; gives back every open
// of every gone process (buffered records, kept attributes, OFIs, AFE
// references, pools; handle tables are process memory and went with the
// processes), then the pools of gone processes that no AFE or OFI owns
// (their commands' work pools); and, when deadPid died inside a
// command, holds the indexes of the record files it had open for change
// against their records, marking those that disagree damaged.  Runs inside
// the API mutex; never fails (what it cannot do it leaves marked).
uint16_t FilesRecoverDeadOwner(uint32_t deadPid, FilesRecovery *pOut);

// ---- qelcrt: creating record files ------------------------------------------------
//
// The worker w_DDMCreateRecFile (4) is declared in entry/workers.h; copy and
// convert call it with parameter blocks of their own.  The steps below are
// what alternate-index creation reuses.  Results are severities with the
// replies built.

// Every check of the create parameters, in order, each refusal with its
// reply (the highest severity kept); *pKeyLen the key length of a keyed file.
[[nodiscard]] uint16_t ValidateCreateParms(const CreateRecFileParms *p, uint32_t *pKeyLen);
// The key definition against the record length (at its first fault); the
// checks merge their severity into *pSev and answer BldErrMsg's result.
[[nodiscard]] uint16_t CheckKeyDefinition(const char *pszName, const uint8_t *pKeyDef,
                                          uint32_t recLen, uint32_t *pKeyLen, uint16_t *pSev);
[[nodiscard]] uint16_t CheckCreateEABuffer(const EAOP2 *pEA, const char *pszName, uint16_t *pSev);
[[nodiscard]] uint16_t CheckDupFilOpt(const char *pszName, uint16_t dupFilOpt, uint16_t *pSev);
// The attribute list of a new file in mode 1 (record file), 2 (keyed record
// file), 4 (primary index) or 8 (alternate index over pszName) into cbList
// bytes at pList; 16 without a reply when it does not fit.
[[nodiscard]] uint16_t BuildCreateAttributes(const CreateRecFileParms *p, uint8_t *pList,
                                             uint32_t cbList, const char *pszName, int mode);
// The record file itself (mode 1 or 2): created deny-read-write, default
// records, attributes; deleted again when a step after its creation fails.
[[nodiscard]] uint16_t CreateRecordFile(const CreateRecFileParms *p, int mode, uint32_t *phPool);
[[nodiscard]] uint16_t WriteDefaultRecords(const CreateRecFileParms *p, HFILE hFile,
                                           uint32_t *phPool);
// A keyed record file with its primary index file and the index entries of
// its default records; nothing stays behind when it fails.
[[nodiscard]] uint16_t CreateKeyedFile(const CreateRecFileParms *p, uint32_t keyLen, uint32_t *phPool);
// The first free index file name for the record file pszPath (cbIndex bytes
// at pszIndex): its name behind one to eight at signs, then capital A to Z;
// reply 0x1233 (8) when none is left.
[[nodiscard]] uint16_t MakeIndexFileName(const char *pszPath, char *pszIndex, uint32_t cbIndex);
// A new index file: the 4096-byte header block and its attributes.
[[nodiscard]] uint16_t CreateIndexFile(const char *pszIndex, uint16_t dupFilOpt, ULONG attrs,
                                       const uint8_t *pHdr, const uint8_t *pAttrList, uint32_t hPool);

// ---- qelcrtalt: creating alternate indexes -------------------------------------------
//
// The worker w_DDMCreateAltIndex (3) is declared in entry/workers.h.

// Every check of the parameters against the base file's record length, in
// order (the highest severity kept); *pKeyLen the index's key length,
// *pcbDir the length of the base file's directory prefix when FileName is a
// bare name (0 when it carries that directory itself).
[[nodiscard]] uint16_t ValidateAltIndexParms(const CreateAltIndexParms *p, uint32_t baseRecLen,
                                             uint32_t *pKeyLen, uint32_t *pcbDir);
// Appends the index file's name (without directory) to the base file's
// ".DDM_ALTINDLS" (made when missing); the family's dates follow.
[[nodiscard]] uint16_t AddToAltIndexList(const char *pszBase, const char *pszIndexName, uint32_t *phPool);
// Fills the base file's newest alternate index (listed last) with the key of
// every active record; a duplicate key where the index takes none answers
// 0x1209 with severity 8.
[[nodiscard]] uint16_t InsertBaseRecToAltIndexFile(const char *pszBase, uint32_t baseRecLen);

#endif
