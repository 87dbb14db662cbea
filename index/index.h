/*
 * index.h - what the index engine offers the rest of the data manager.
 *
 * An index file is a B*-tree of 4096-byte blocks mapping keys (L bytes,
 * compared as unsigned bytes, L fixed per file, 1..255) to record numbers;
 * a key may carry several record numbers when the index allows duplicates.
 * Every open of an index file has an index OFI whose key cursor is linked to
 * the one in-memory header and block cache the file has in the system.
 *
 * The B-tree operations answer with the status codes below (or an
 * operating-system code, or a severity that FileIO or LogOutofMemory gave
 * after building its reply); the file-level calls say what they answer.
 * All calls run inside the API mutex.
 */
#ifndef QEL_INDEX_INDEX_H
#define QEL_INDEX_INDEX_H

#include <cstdint>

#include "qelofi.h"

// ---- status codes of the B-tree operations -------------------------------------
inline constexpr uint16_t BT_OK = 0;
inline constexpr uint16_t BT_INTERNAL = 100;    // request inconsistent with the tree (block 0,
                                                // bad position, no cache buffer free, wrong block type)
inline constexpr uint16_t BT_NOT_FOUND = 101;   // key or record number not present; no further key
inline constexpr uint16_t BT_NO_SIBLING = 102;  // no sibling can take or lend a key
inline constexpr uint16_t BT_NO_MERGE = 103;    // no sibling can be merged
inline constexpr uint16_t BT_END = 104;         // the position moved past the first or last key
inline constexpr uint16_t BT_NO_ENTRY = 105;    // inactive list empty, or record number not in the block
inline constexpr uint16_t BT_BLOCK_FULL = 106;  // key block full
inline constexpr uint16_t BT_DUPLICATE = 107;   // the key has duplicates (search), or a duplicate
                                                // was rejected (insertion)

inline constexpr uint32_t kIndexHdrSize = 4096;

// Search types of TreeSearch.
enum : int {
  BT_SRCH_GE = 1,        // greater or equal: the key's first record
  BT_SRCH_GT = 2,        // greater than
  BT_SRCH_EQ = 3,        // equal; with a record number given, that very record
  BT_SRCH_LE = 4,        // less or equal: a present key's first record, else the
                         // next smaller key's last record
  BT_SRCH_GE_LAST = 6,   // greater or equal, a present key's last record
  BT_SRCH_LT = 10        // less than: the next smaller key's last record
};
// Steps of KeyRetrieve.
enum : int { BT_NEXT = 1, BT_PREV = 2, BT_FIRST = 3, BT_LAST = 4, BT_CURRENT = 5 };

// ---- file level ------------------------------------------------------------------
// Fills a 4096-byte buffer as the header of a new, empty index file with key
// length keyLen (1..255); duplicates allowed exactly when dupOption is 1.
void BuildIndexHdr(uint8_t *pBuf, uint16_t keyLen, int dupOption);
// Links the index OFI (its file open, its AFE named pszName) to the file's
// shared header, loading it on the first open; gives the OFI its key cursor
// (position 0, 0) and its 261-byte index work block.  0, the read's code (the
// file unchanged, nothing kept), or LogOutofMemory's severity.
[[nodiscard]] uint16_t OpenIndexFile(OFI *pOfi, const char *pszName);
// Unlinks the OFI's key cursor; the last open writes the changed blocks and,
// when its access intents could change the file, the changed header, then
// drops the header and cache.  0 or the failing operating-system code (a
// reply built with Err_Msg); after a failure the header and cache are still
// dropped (their memory belongs to the AFE, which goes with the last open).
[[nodiscard]] uint16_t CloseIndexFile(OFI *pOfi);
// For a record file's OFI: writes the changed blocks and the changed header of
// every index OFI chained after it (next in open).  0 or the severity of the
// Err_Msg reply of the first failure.
[[nodiscard]] uint16_t FlushKEYCashe(OFI *pOfi);
// Empties the index (with overwrite: zero blocks written from 4096 to the
// file's end first) and cuts the file to 4096 bytes; the emptied header stays
// changed in memory.  0 or a severity (reply built).
[[nodiscard]] uint16_t ClearIndexFile(OFI *pOfi, int overwrite);

// Damaged mark.  A flush or close whose writes fail part-way leaves the file
// unsound: the index is then marked damaged (in the system and on the file,
// outside its format; every first open reads the mark), and the B-tree
// operations on it answer the damaged-record reply 0x1249 naming the index
// file, with severity 8, until it is repaired.
bool IndexIsDamaged(const OFI *pOfi);
// Marks the index damaged, in memory and on the file.  0 or the code of the
// failing write of the mark (the mark is kept in memory all the same).
[[nodiscard]] uint16_t IndexMarkDamaged(OFI *pOfi);
// Clears the mark, in memory and on the file (for the repair once the index
// is rebuilt).  0 or the code of the failing write (nothing changes then).
[[nodiscard]] uint16_t IndexClearDamaged(OFI *pOfi);

// ---- keys --------------------------------------------------------------------------
// Key comparison over n bytes (n >= 1): 2 when a > b, 5 when a < b, 3 equal.
enum : int { BT_CMP_GREATER = 2, BT_CMP_EQUAL = 3, BT_CMP_LESS = 5 };
int KeyCompare(const uint8_t *a, uint32_t n, const uint8_t *b);
// The index's key length L and duplicates option; 0 / false without a key cursor.
uint32_t IndexKeyLength(const OFI *pOfi);
bool IndexAllowsDuplicates(const OFI *pOfi);
// Whether the header's counts can be trusted: its block geometry (keys and
// records a block holds, the fewest keys a block keeps) is the one its key
// length gives, as every index is made, and it counts no more blocks in use
// than the file holds.  The engine reads a block as holding what the header
// allows (a header claiming more would have it read and write past the
// block) and bounds every walk along a chain of blocks by the count in use.
// False without a key cursor, with a key length outside 1..255, or when the
// file's size cannot be learnt.
bool IndexHeaderSound(const OFI *pOfi);

// ---- index position ----------------------------------------------------------------
// The open's position: (key block, entry), (record block, index), (first
// leaf, 0) before the first key, (last leaf, 0) after the last, (0, 0) none.
void IndexGetPosition(const OFI *pOfi, uint32_t *pBlock, uint32_t *pPos);
void IndexSetPosition(OFI *pOfi, uint32_t block, uint32_t pos);
// The first and last leaf blocks (0 when the tree is empty).
uint32_t IndexFirstLeaf(const OFI *pOfi);
uint32_t IndexLastLeaf(const OFI *pOfi);

// ---- search and traversal -----------------------------------------------------------
// Positioned search (types above).  keyBuf has room for L bytes and receives
// the key found; len is the search length (1..L, a shorter key matches by its
// leading bytes).  *pRecNbr: in for type 3, out the record reached.  With a
// null keyBuf: the *pRecNbr-th number of the inactive list (105 when none).
// 0 or 107 (the key has several records), 101 no such key, 100 empty tree.
// With setPos a successful search sets the index position.
[[nodiscard]] uint16_t TreeSearch(OFI *pOfi, uint8_t *keyBuf, uint32_t len, uint32_t *pRecNbr,
                                  int type, int setPos);
// One step from the index position (steps above); with move the position
// follows.  keyBuf (L bytes, required for next and previous) receives the key.
// 0, 107 (the key reached has several records), 104 end (next/previous with
// move), 101 end (without move), 100 no position or empty tree.
[[nodiscard]] uint16_t KeyRetrieve(OFI *pOfi, int step, int move, uint8_t *keyBuf,
                                   uint32_t *pRecNbr);
// The record numbers of up to max entries that follow the index position in
// key order within its leaf (fewer, or none, where the order leaves the
// block or runs into a duplicate chain); the count.  A hint for reading
// ahead: it moves nothing and answers no failure.
uint32_t KeyPeekAhead(OFI *pOfi, uint32_t *pRecNbrs, uint32_t max);

// ---- insertion and deletion ----------------------------------------------------------
// Adds (key, record number); a null key adds the number to the inactive list.
// 0 new key; 107 key present (rejected when duplicates are not allowed, else
// the record number was added).  With setPos the position is left on the new
// entry or record.
[[nodiscard]] uint16_t TreeInsert(OFI *pOfi, const uint8_t *key, uint32_t recNbr, int setPos);
// TreeInsert without setting the position (filling a new index).
[[nodiscard]] uint16_t BuildIndexFile(OFI *pOfi, const uint8_t *key, uint32_t recNbr);
// Removes (key, record number); a null key removes the number from the
// inactive list (105 when absent).  0, or 101 absent.  With setPos a failure
// after the pair was found leaves the position after the last key.
[[nodiscard]] uint16_t TreeDelete(OFI *pOfi, const uint8_t *key, uint32_t recNbr, int setPos);

// ---- settings and counters ---------------------------------------------------------
// The engine's policy settings of this process, read from the environment
// once at start-up (IndexReadSettings); they change no file format and no
// answer, only speed, fill and memory:
//   LDM_INDEX_REACH     siblings looked at on each side for room before a
//                       full block splits (1..1000; 0 = every sibling under
//                       the same parent); default 2
//   LDM_INDEX_CACHE_MB  memory budget of one index file's block cache, in MiB
//                       (1..768; 0 = the tree-size rule: at least 8 buffers,
//                       15 % of the blocks in use, at most 500); default 64
//   LDM_INDEX_TOTAL_MB  budget of all index caches of the system together, in
//                       MiB (8..768 of the 1 GiB shared area); default 512
struct IndexSettings {
  uint32_t reach;
  uint64_t cacheBytes;   // 0: the tree-size rule
  uint64_t totalBytes;
};
inline constexpr uint64_t kIndexMiB = 1024 * 1024;
inline constexpr IndexSettings kIndexDefaults = {2, 64 * kIndexMiB, 512 * kIndexMiB};
// Reads the settings from the environment; an unset or empty variable keeps
// its default.  false (settings unchanged) when a value is not a decimal
// number within its range; *ppszBad then names the variable.
bool IndexReadSettings(const char **ppszBad);
// The settings in force, and a way for tests and tools to change them.
IndexSettings IndexGetSettings();
void IndexSetSettings(const IndexSettings &s);

// Block transfers of one index file's cache since it was loaded (for
// measurements), and how many buffers it holds.
struct IndexCounters {
  uint64_t blockReads;
  uint64_t blockWrites;
  uint32_t buffers;
};
IndexCounters IndexGetCounters(const OFI *pOfi);

// ---- diagnostics ---------------------------------------------------------------------
// The number of index files whose shared header and cache are loaded.
uint32_t IndexOpenHeaders();

// ---- key processing and index maintenance (qelkproc) ----------------------------
//
// Key definition (.DDM_KEYDEF, code point 0x1114), kept as a copy in the AFE
// of every file that has one (a keyed file's data file, every index file):
//   off        width  field
//   0          u32    6 + 16 * number of key fields
//   4          u16    0x1114
//   6 + 16k    16     key field k, in key order:
//                       +0 u32 16, +4 u16 0x140F, +6 u16 order 0x1420 ascending /
//                       0x1421 descending, +8 u16 type 0x0044, +10 u16 length (>= 1),
//                       +12 u32 offset in the record's data
// A key in index form is the fields concatenated in key order, descending
// fields complemented byte by byte, so plain unsigned byte order sorts them.
inline constexpr uint32_t kKeyFieldSize = 16;
enum : uint32_t { KEYFLD_ORDER = 6, KEYFLD_TYPE = 8, KEYFLD_LEN = 10, KEYFLD_OFF = 12 };

// The key length L of a key definition (the sum of its field lengths).
uint32_t KeyDefKeyLength(const uint8_t *pKeyDef);
// Keeps a copy of the key definition in the AFE (from the AFE's pool, kind
// 0; a copy held before is freed) and sets the AFE's no-descending-field
// mark exactly when no field is descending.  0, or LogOutofMemory's
// severity with the AFE unchanged.
[[nodiscard]] uint16_t KeyDefLoad(AFE *pAFE, const uint8_t *pKeyDef);

// Builds the key of a record object with the key definition of pOfi's AFE
// into pKey as a KEYVAL object (complement 1: index form; 0: record form).
// A RECINA gives a KEYVAL of four zero bytes.  16 with reply 0x1240 (a field
// outside the record) or 0xF211 (the key does not fit cbCapacity; its
// length L then in the first 4 bytes when cbCapacity >= 4).  This is also
// the record layer's RecioBuildKey.
[[nodiscard]] uint16_t BuildKEY(OFI *pOfi, const uint8_t *pRecord, uint8_t *pKey,
                                uint32_t cbCapacity, int complement);
// Turns the first len bytes of a caller's key value (record form) into
// index form in place, with the key definition of pOfi's AFE.
void ComplementKey(OFI *pOfi, uint8_t *pKey, uint32_t len);

// Refreshes the base OFI's key buffer from the record at its cursor, for the
// key OFI pKeyOfi: a KEYVAL in index form, or the markers of length 0 with
// code point 0x110B (start or end of file) or 0x142D (inactive record);
// reads the record when the record buffer holds another.  Building a key
// clears the key-changed flag of every index OFI of the open.  0 or a
// severity (reply built).
[[nodiscard]] uint16_t SetKEYAtCursor(OFI *pKeyOfi);

// Index maintenance of the base OFI's file: every index OFI chained after
// pBase (next in open, primary index first) is kept in step.  They return
// a severity with the replies built; a failure leaves every index as it was
// before the call (and answers with a reply).  The caller writes the record
// and calls FlushKEYCashe after a result of at most 4.
//
// Enters a new record's keys.  *pRecNbr 0: the record number is chosen (a
// slot of the first index's inactive list, else EOFNBR) and returned.  A
// RECINA goes onto the inactive list only.  recCount is the reccnt of
// replies; setPos leaves each index position on the new entry.
[[nodiscard]] uint16_t InsertKEY(OFI *pBase, const uint8_t *pRecord, uint32_t *pRecNbr,
                                 uint32_t recCount, int setPos);
// Removes the keys of the record in pBase's record buffer, under pBase's
// held record number, from every index; a primary index first in the chain
// takes the number onto its inactive list.  Sets the key-changed flags.
[[nodiscard]] uint16_t DeleteKEY(OFI *pBase);
// Moves the held record's entries from the old record's keys to the new
// one's in every index whose key changed (an inactive old record: the slot
// is being filled; its number then leaves the inactive list).  keyUnchanged
// (AccessFlags 0x200) refuses any key change with 0x123F / 0x1201, 8.
[[nodiscard]] uint16_t ModifyKEY(OFI *pBase, const uint8_t *pOld, const uint8_t *pNew,
                                 int keyUnchanged);

// ---- keyed positioning services (qelkpos) ----------------------------------------
//
// pKeyOfi is the key OFI (the index the open positions through); its base
// link is the open's data file with the record cursor o_cursor.  The index
// work block holds the key-state word (u32 at 0: the length of the high key
// limit object that follows it at 0, or 0 / 6 for no limit).
// MAPKEY_NEXT_ON steps as MAPKEY_NEXT for a walk whose last forward step, in
// the same command, reached o_cursor's record: the index position is known
// to stand on it and is not read back first.
enum : int { MAPKEY_NONE = 0, MAPKEY_FIRST = 1, MAPKEY_LAST = 2, MAPKEY_NEXT = 3,
             MAPKEY_PREV = 4, MAPKEY_NEXT_QUIET = 5, MAPKEY_NEXT_ON = 6 };
inline constexpr uint32_t kIndexPosAfterAll = 0xFFFFFFFFu;   // the position SyncKEYToRecord
                                                              // keeps for o_cursor = EOFNBR

// Positions the index by a KEYVAL object (record form, its data 6 + n bytes,
// n <= L, with room for L bytes: it receives the key found, in index form)
// and a relational operator (0x1445, 0x1446, 0x1447, 0x144B, 0x144C; any
// other counts as 0x1447); *pRecNbr gets the record found.  A leading part
// (n < L) positions as the whole key filled with 0x00 (0x1445, 0x1446) or
// 0xFF (0x144B, 0x144C) would; 0x1447 finds the first key beginning with it.  Does not move
// o_cursor.  0; 4 with 0x1209 / 0x1208 when the key has several records;
// 8 with 0x122D (length) or 0x1225 (no such key).
[[nodiscard]] uint16_t SetKEYValue(OFI *pKeyOfi, uint8_t *pKeyVal, uint32_t *pRecNbr,
                                   uint16_t relOpr);
// Steps in key order (MAPKEY_ modes) and gives the record number reached;
// with move the index position follows.  pKeyVal (a KEYVAL in record form,
// or null) ends a forward step at the first key that differs from it over
// its length; so does the high key limit.  An end sets keyEndStatus 104,
// moves o_cursor to EOFNBR (forward) or 0 (backward) and answers 0x120B, 4
// (mode 5: no reply, 104).  Otherwise 0, 4 with 0x1209 / 0x1208 when the key
// reached has several records, or the index engine's failure.
[[nodiscard]] uint16_t MapKEYRecNum(OFI *pKeyOfi, uint32_t *pRecNbr, const uint8_t *pKeyVal,
                                    int mode, int move);
// Re-establishes the index position at o_cursor from the key buffer (the
// exact entry, or the nearest key when the record went or the key moved);
// 0 / 107 found, 104 for a key buffer marker, else the search's status or a
// read's severity.
[[nodiscard]] uint16_t SyncKEYToRecord(OFI *pKeyOfi, int mode);
// Positions at the first key of the range [pLow, pHigh] (KEYVAL objects in
// record form of length 6 + L, or null / length <= 6 for an open end),
// stores the high limit, sets o_cursor and *pRecNbr.  0; 4 with 0x120B when
// the range holds no key (o_cursor then EOFNBR, no limit); 8 with 0x122D or
// 0x123C (low above high).
[[nodiscard]] uint16_t SetKEYLimits(OFI *pKeyOfi, const uint8_t *pLow, const uint8_t *pHigh,
                                    uint32_t *pRecNbr);

// ---- structural check, recovery and repair (qelkcheck) --------------------------
//
// These build on the damaged mark above; the recovery after a dead process,
// whose descriptors are gone, sets and reads it by the index file's name.
// Sets (damaged) or clears the mark of the index file pszIndexFile, on the
// file and on its loaded header, if any.  The operating system's code.
[[nodiscard]] APIRET IndexMarkDamagedByName(const char *pszIndexFile, bool damaged);
// True when the index file carries the mark.
bool IndexIsDamagedByName(const char *pszIndexFile);

// The structural check of an index file as it lies on disk, read through
// hFile (a descriptor of this process): header sizes derived from the key
// length, every block's number and type, counts and free bytes, keys
// ascending within blocks and between their parent's separators, all leaves
// at one depth, sibling chains, first and last leaf, record chains of
// duplicates, the inactive list, the empty chain, and every block reached
// exactly once with the header's count of blocks in use.  0 when sound
// (*pnPairs: the (key, record) pairs the tree holds), ERROR_INVALID_DATA
// when not (*pBadBlock: the block where the check failed), or the read's
// code.
[[nodiscard]] APIRET IndexCheckFile(HFILE hFile, uint32_t *pnPairs, uint32_t *pBadBlock);
// Holds every index of an open (the index OFIs chained after its base OFI
// pBase) against the records: each index structurally sound, and holding
// exactly one entry under each active record, with that record's key.
// Writes the caches out first.  0 when all agree; ERROR_INVALID_DATA with
// *ppBad the first index that does not (*pBadBlock its failing block, 0
// for a disagreement with the records); another code for a failed read.
[[nodiscard]] APIRET IndexCheckRecords(OFI *pBase, OFI **ppBad, uint32_t *pBadBlock);

// Recovery of the index caches after a process ended inside a command: for
// every loaded index header with an open that suspect() picks (an open of a
// process that is gone and could change the file), the cache buffers and
// the header copy are dropped without being written and the header is read
// again from the file through a descriptor of this process; the file is
// then checked (IndexCheckFile) and marked damaged when it fails.  Counts
// the headers reloaded and those marked damaged.
void IndexRecoverHeaders(bool (*suspect)(const OFI *), uint32_t *pnReloaded, uint32_t *pnDamaged);

// Unlinks and frees the loaded header of the index file whose AFE is pAFE
// (an AFE that is about to go without a close of its file: left by an open
// that was killed part-way).
void IndexDropHeadersOf(const AFE *pAFE);

// Index repair: rebuilds every index of the record file pszRecordFile (its
// primary index and alternate indexes) from its records, and clears their
// damaged marks.  Each index file's old contents are kept first as a backup
// beside it, named "<index file>.bak" (an older backup of that name is
// replaced).  The file is opened exclusively (a file open elsewhere answers
// the open's sharing reply, one open in this process reply 0x120D) with
// every access intent granted; the records
// are not changed; the family's change dates are written in step at the
// end (the open checks no change dates).  *pnIndexes (may be null): the
// indexes rebuilt.
// Severity, with replies: 8 when an index could not be rebuilt (it then
// keeps its damaged mark), or when a unique index meets one key in two
// records (reply 0x1208, the index stays marked damaged).  Takes the API
// mutex itself (nested when the caller holds it); used by the command-line
// tool and after a recovery marked an index damaged.
[[nodiscard]] uint16_t IndexRepair(const char *pszRecordFile, uint32_t *pnIndexes);

#endif
