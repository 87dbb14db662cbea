/*
 * qelofi.h - the open-file model: AFE (one per physical file that is open
 * anywhere in the system) and OFI (one per open of one file).
 *
 * Both live in the shared data area (memory kind 2), so every address stored
 * in them is valid in every process.  Every list is circular and doubly
 * linked with an anchor: an entry starts with its previous and next links; an
 * empty list is an anchor whose links point at itself; new entries go right
 * after the anchor, so a traversal meets the newest entry first.
 *
 * All reads and writes of these structures happen inside the API mutex.
 * Internal to the data manager (C++).
 */
#ifndef QEL_ENTRY_QELOFI_H
#define QEL_ENTRY_QELOFI_H

#include <cstdint>

#include "platform/os2.h"
#include "qelddm.h"

struct AFE;
struct OFI;
struct IndexAnchor;   // index/: one open's position in one index file

// Two links, previous then next, at the start of every list entry and anchor.
struct LdmLinks {
  LdmLinks *prev;
  LdmLinks *next;
};

// A list head followed by the handle of a mutex semaphore.
struct Anchor {
  LdmLinks links;
  HMTX hmtx;
};

enum { DDM_DATE_LEN = 20 };          // a DDM date object: header + 14 digits
enum { LDM_NAME_BLOCK = 257 };       // an AFE's file-name block
enum { LDM_KEYBUF_LEN = 261 };       // key buffer and index work block

// AFE flags.
enum : uint16_t {
  AFE_DUPKEYS     = 0x01,  // duplicate keys allowed (KEYDUPCP true)
  AFE_BASEFILE_F  = 0x08,  // a base file (neither 0x10 nor 0x20)
  AFE_HAS_BASEFILE = 0x10, // has a BASEFILE attribute: the primary index file of a keyed file
  AFE_HAS_BASFILNM = 0x20, // has a BASFILNM attribute: an alternate index
  AFE_HAS_INDEXES = 0x40,  // has an index list
  AFE_NO_DESCKEY  = 0x80   // the key definition has no descending key field
};

struct AFE {
  LdmLinks links;                 // position in the AFE table
  HMTX hmtxEntry;                 // entry mutex (never requested)
  LdmLinks ofiList;               // anchor of the OFIs of all opens of this file
  uint32_t eofNbr;                // EOFNBR, kept up to date by the record commands
  uint8_t basChgDt[DDM_DATE_LEN]; // index file: BASCHGDT; base file: new change date at write-back
  uint8_t filChgDt[DDM_DATE_LEN]; // FILCHGDT as read at open
  uint16_t fileClass;             // FILCLS
  char *pFileName;                // 257-byte block: the name the file was opened under (table key)
  uint8_t *pBaseObj;              // DDM object whose data is the base file's name, or null
  uint8_t *pIndexList;            // collection of index-file name objects (primary first), or null
  uint32_t capabilities;          // CAP_GET | CAP_INS | CAP_MOD | CAP_DEL
  uint16_t accessMethods;         // access-method bits of ACCMTHLS
  uint32_t maxFileSize;           // MAXFILESIZE (0xFFFFFFFF: no limit)
  uint32_t fileSize;              // FILSIZ in record slots, as last computed at write-back
  uint8_t *pKeyDef;               // copy of the KEYDEF object, or null
  uint16_t flags;                 // AFE_ flags
  uint8_t openCount;              // number of OFIs of this file
  uint32_t minArNb;               // MINARNB
  uint32_t maxArNb;               // MAXARNB
  uint32_t phyEof;                // PHYEOF
  uint32_t recLen;                // RECLEN
  uint16_t recLenCl;              // RECLENCL
  uint32_t hPool;                 // pool the entry came from
  char *pVersion;                 // VERSION text, or null
};

// OFI cursor flags.
enum : uint8_t {
  CUR_OPEN       = 0x80,  // set at open
  CUR_HOLD       = 0x01,  // the cursor is held on the record reached
  CUR_LOCKHELD   = 0x02,  // the open holds a record lock (heldRecord)
  CUR_KEYCHANGED = 0x04,  // key changed
  CUR_KEYPOS     = 0x08   // key positioned
};

// Share mode bit added when other opens may share the file while this one writes.
enum : uint16_t { SHARE_LOCKING = 4 };

// Room for one I/O request list: an unlock, a lock, a seek and one read or write.
enum { OFI_IOAREA_SIZE = 96 };

struct OFI {
  LdmLinks links;                 // position in the AFE's OFI list
  AFE *pAFE;                      // the file's AFE
  HFILE hFile;                    // the operating-system handle of the open file
  uint8_t cursorFlags;            // CUR_ flags
  uint16_t shareMode;             // FileShare (1, 2, 3) + SHARE_LOCKING
  uint16_t accessMethods;         // bits of the open's AccessMethod
  uint16_t accessMethodCp;        // the AccessMethod code point the open was made with
  uint32_t accessIntents;         // AccIntList as given to the open (CAP_ bits)
  uint32_t heldRecord;            // record on which this open holds its lock; 0 = none
  uint32_t o_cursor;              // the cursor: record number, 0 before the first, EOFNBR at the end
  uint8_t unloadFlags;            // AccessFlags bits of an unload in progress
  uint8_t unloadOrder;            // order of an unload in progress
  uint32_t curRecNbr;             // number of the record held in the record buffer
  uint8_t *pRecordBuf;            // one record object (RECLEN + 6), or the insert buffer
  uint8_t *pKeyBuf;               // 261 bytes, only when the file has an index list
  uint8_t *pIndexWork;            // kind 3: the 261-byte index work block
  uint8_t *pKeyWork;              // data file's OFI: key maintenance's three key buffers (open's pool)
  IndexAnchor *pKeyCursor;        // the open's position in this index file
  OFI *pNextInOpen;               // next OFI of the same open (index files), or null
  OFI *pBaseLink;                 // the OFI of the open's data file (itself for that OFI)
  OFI *pAccessPath;               // in the data file's OFI: the OFI the open positions through
  uint8_t ioArea[OFI_IOAREA_SIZE];// I/O request list of record and block transfers
  uint32_t hPool;                 // the open's pool
  uint16_t bufferedInserts;       // 1 when inserts are collected in the record buffer
  uint16_t bareSlots;             // 1 when record slots hold only the record's bytes
  uint32_t bufferSize;            // size of the insert buffer
  uint32_t bufferedCount;         // bytes waiting in the insert buffer
  uint32_t firstBuffered;         // record number where the buffered records go
  uint16_t keyEndStatus;          // 104 after a key step ran past the end or the limit
  uint32_t ownerPid;              // process that made the open (its opens are given back when it is gone)
  uint32_t openDone;              // 1 once the open that made the OFI succeeded (an open killed
                                  // part-way is given back without writing anything)
};

#endif
