/*
 * qelldm.h - the public interface of the data manager library (libqelldm.so).
 *
 * How a caller uses the library:
 *
 *   1. Fill the parameter block of a command (the structs below, one per
 *      command layout) and call LDMRouter with the command's function code
 *      (LDM_FC_...) and the block's address:
 *
 *          OpenRFParms op = { "/data/cust.rf", &h, CP_ACCMTH_1405,
 *                             LDM_ACC_GET | LDM_ACC_INS, LDM_SHARE_ALL, 0 };
 *          uint32_t rc = LDMRouter(LDM_FC_OpenRF, &op);
 *
 *   2. The result's low 16 bits are the command's severity (SEV_OK,
 *      SEV_WARNING, SEV_ERROR, SEV_SEVERE of qelddm.h; QelSevOf extracts
 *      them); the upper 16 bits are zero.
 *
 *   3. Every failure or notable condition is also described by a reply
 *      message.  The replies of the calling thread are kept in a log that
 *      the caller reads with QelRunTakeReplies (and empties with
 *      QelRunClearReplies) of qelrun.h.  Each reply is one DDM object.
 *
 *   4. Records, record numbers, key values and counts come back as DDM
 *      objects in buffers the caller supplies (pRecordBuf, pFdbkBuf, ...);
 *      the helpers of qelddm.h read them.
 *
 *   5. An open is ended with LDM_FC_CloseRF or with CloseFile; a process that
 *      is done with the library calls APITerm.
 *
 * Parameter blocks are native C structs.  Every field that holds an address
 * is a native pointer (8 bytes on x86-64), the handle fields are LDMHANDLE
 * (an opaque pointer), 32-bit numbers are uint32_t (int32_t where a value is
 * signed) and code points and 16-bit flags are uint16_t.  Fields whose name
 * starts with "p" are addresses of caller buffers or of caller variables that
 * the command fills.  The block is only read during the call; nothing keeps
 * its address afterwards.
 *
 * Where a command takes an EAOP2 and a size for it (the information commands),
 * the size must be sizeof(EAOP2), the native size of the structure (24 here);
 * SetFileInfo takes the size by the address of a variable that holds it.
 * EAOP2, GEA2LIST and FEA2LIST are defined in platform/os2.h.
 *
 * Plain C (C11 and C++20).  Including this header also gives qelddm.h: the
 * severity codes, the DDM object readers and writers and the code points of
 * attributes, reply data and reply messages.
 */
#ifndef QEL_INCLUDE_QELLDM_H
#define QEL_INCLUDE_QELLDM_H

#include <stdint.h>

#include "qelddm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; only what carries this is
 * exported. */
#ifndef QELLDM_API
#define QELLDM_API __attribute__((visibility("default")))
#endif

/* ---- handles and EA buffers ---------------------------------------------- */

/* A file handle: the address of the open's open-file entry (OFI) in the
 * library's shared data area.  Valid in every process of the system; never
 * dereferenced by callers. */
typedef struct OFI *LDMHANDLE;

/* The extended-attribute operation block, defined in platform/os2.h; declared
 * here so that callers that do not include that header can pass its address. */
#ifndef QEL_PLATFORM_OS2_H
struct _EAOP2;
typedef struct _EAOP2 EAOP2;
#endif

/* ---- entry points ----------------------------------------------------------- */

/* Runs the command of functionCode (LDM_FC_...) with its parameter block.
 * Returns the command's severity in the low 16 bits; the upper 16 are zero. */
QELLDM_API uint32_t LDMRouter(int32_t functionCode, void *pParms);

/* Closes an open and every file opened with it: buffered records are written
 * and the kept attributes stored.  Returns a severity code.  May be called
 * outside LDMRouter; it serialises itself. */
QELLDM_API uint32_t CloseFile(LDMHANDLE hFile);

/* Ends the calling process's use of the library: gives up the library's
 * system-wide mutex once and closes this process's handle of it.  Returns
 * the operating system's return code of that close (0 on success). */
QELLDM_API uint32_t APITerm(void);

/* ---- function codes ------------------------------------------------------------ */

/* Codes 41-43 run the same force-buffer command and 44-48 the same truncate
 * command; they differ only in that 43 and 48 are refused for a file of the
 * unsupported class 0x1465 while the others are not.  Code 49 lists the
 * opens and record locks of the system. */
enum {
  LDM_FC_CloseRF = 0,
  LDM_FC_ClrFil = 1,
  LDM_FC_CopyFile = 2,
  LDM_FC_CreateAltIndex = 3,
  LDM_FC_CreateRecFile = 4,
  LDM_FC_DelFil = 5,
  LDM_FC_DelRec = 6,
  LDM_FC_QueryFileInfo = 7,
  LDM_FC_QueryPathInfo = 8,
  LDM_FC_GetRec = 9,
  LDM_FC_InsRecEF = 10,
  LDM_FC_InsRecKy = 11,
  LDM_FC_InsRecNb = 12,
  LDM_FC_LodRecF = 13,
  LDM_FC_LodRecNxt = 14,
  LDM_FC_ModRec = 15,
  LDM_FC_OpenRF = 16,
  LDM_FC_RnmFil = 17,
  LDM_FC_SetBOF = 18,
  LDM_FC_SetEOF = 19,
  LDM_FC_SetFileInfo = 20,
  LDM_FC_SetFrs = 21,
  LDM_FC_SetKey = 22,
  LDM_FC_SetKeyFr = 23,
  LDM_FC_SetKeyLm = 24,
  LDM_FC_SetKeyLs = 25,
  LDM_FC_SetKeyNx = 26,
  LDM_FC_SetKeyPr = 27,
  LDM_FC_SetLst = 28,
  LDM_FC_SetMns = 29,
  LDM_FC_SetNbr = 30,
  LDM_FC_SetNxt = 31,
  LDM_FC_SetNxtKe = 32,
  LDM_FC_SetPathInfo = 33,
  LDM_FC_SetPls = 34,
  LDM_FC_SetPrv = 35,
  LDM_FC_SetUpdKy = 36,
  LDM_FC_SetUpdNb = 37,
  LDM_FC_UldRecF = 38,
  LDM_FC_UldRecNxt = 39,
  LDM_FC_UnlImpLk = 40,
  LDM_FC_ForceBuffer1 = 41,
  LDM_FC_ForceBuffer2 = 42,
  LDM_FC_ForceBuffer3 = 43,   /* refused for class 0x1465 */
  LDM_FC_TruncFile1 = 44,
  LDM_FC_TruncFile2 = 45,
  LDM_FC_TruncFile3 = 46,
  LDM_FC_TruncFile4 = 47,
  LDM_FC_TruncFile5 = 48,     /* refused for class 0x1465 */
  LDM_FC_QueryOpens = 49,     /* the opens and record locks of the system */
  LDM_FC_Convert = 50,
  LDM_FC_COUNT = 51           /* number of function codes, 0-50 */
};

/* ---- AccessFlags of the record and cursor commands ------------------------ */

/* Each command accepts a subset of these bits and refuses any other with
 * reply 0xF205, severity 16. */
enum {
  LDM_AF_UPDINT    = 0x001, /* lock and hold the record reached, for a later modify or delete */
  LDM_AF_RECNBR    = 0x002, /* return a RECNBR object for each record */
  LDM_AF_KEYVAL    = 0x004, /* return a KEYVAL object for each record (dropped without index) */
  LDM_AF_INAREPLY  = 0x008, /* return an inactive record reached by number as its RECINA */
  LDM_AF_INCINA    = 0x010, /* sequential and first/last positioning stop on inactive records */
  LDM_AF_NODATA    = 0x020, /* do not return the RECORD itself */
  LDM_AF_SKIPDMG   = 0x040, /* next-positioning passes over damaged slots with a warning */
  LDM_AF_HOLDCSR   = 0x080, /* the next next-positioning starts at the record reached again */
  LDM_AF_ALWINA    = 0x100, /* positioning by number or displacement may land on an inactive record */
  /* the modify command's own bit */
  LDM_AF_KEYUNCHG  = 0x200, /* refuse a replacement that changes a key value */
  /* the insert commands' own bits */
  LDM_AF_CSRFOLLOW = 0x400, /* the cursor moves to each record inserted */
  LDM_AF_KEEPLOCK  = 0x800  /* a record held before the insertion stays held */
};

/* AccessFlags of the unload commands.  The first call (UldRecF) accepts only
 * LDM_AF_INAREPLY (include inactive records) and LDM_AF_SKIPDMG (pass over
 * damaged slots); the following calls (UldRecNxt) accept these: */
enum {
  LDM_ULD_CONTINUE = 0x0,   /* go on with the unload */
  LDM_ULD_END      = 0x2    /* end the unload now and close its open */
};

/* ---- options of the individual commands ----------------------------------- */

/* AccIntList of OpenRF: access intents and open options.  Bits 0x80 and
 * above are refused. */
enum {
  LDM_ACC_GET       = 0x01, /* read records */
  LDM_ACC_INS       = 0x02, /* insert records */
  LDM_ACC_MOD       = 0x04, /* modify records */
  LDM_ACC_DEL       = 0x08, /* delete records */
  LDM_ACC_WRITETHRU = 0x10, /* write through to the disk */
  LDM_ACC_NOINHERIT = 0x20, /* child processes do not inherit the handle */
  LDM_ACC_FAILONERR = 0x40  /* fail on disk errors */
};

/* FileShare of OpenRF: what other opens of the file may do. */
enum {
  LDM_SHARE_EXCLUSIVE = 1,  /* nothing */
  LDM_SHARE_READ      = 2,  /* only read */
  LDM_SHARE_ALL       = 3   /* read and write */
};

/* CreateFlags of CreateRecFile (CreateAltIndex accepts only DUPKEYS, RTNCLS
 * and FILPRT).  Bits above 0x3FF are refused. */
enum {
  LDM_CRT_DUPKEYS   = 0x001, /* duplicate keys allowed (keyed files and alternate indexes) */
  LDM_CRT_RTNCLS    = 0x002, /* retention class 0x143E instead of 0x142A */
  LDM_CRT_DELCP     = 0x004, /* records may be deleted */
  LDM_CRT_NOPRESIZE = 0x008, /* do not allocate the initial size */
  LDM_CRT_GETCP     = 0x010, /* records may be read */
  LDM_CRT_INSCP     = 0x020, /* records may be inserted */
  LDM_CRT_MODCP     = 0x040, /* records may be modified */
  LDM_CRT_FILHDD    = 0x080, /* hidden file */
  LDM_CRT_FILSYS    = 0x100, /* system file */
  LDM_CRT_FILPRT    = 0x200  /* protected: cannot be deleted or cleared */
};

/* MaxFileSiz of CreateRecFile: no limit on the record numbers.  MaxFileSiz
 * is a signed number; every other value is compared with counts as signed. */
#define LDM_MAXFILESIZ_NOLIMIT (-1)

/* DftRecOpt of CreateRecFile: how default records are made.  0x2A is a
 * plain value, the others are code points. */
enum {
  LDM_DFTRECOPT_NONE     = 0x002A, /* no default records */
  CP_DFTRECOPT_BUF       = 0x1449, /* records made from pDftRecBuf */
  CP_DFTRECOPT_FILL      = 0x145F, /* records filled with 0x21 bytes */
  CP_DFTRECOPT_INACTIVE  = 0x1460  /* inactive records */
};

/* DupFilOpt of the create commands: what to do when the file exists. */
enum {
  CP_DUPFILOPT_FAIL = 0x1459, /* fail */
  CP_DUPFILOPT_KEEP = 0x145A, /* keep the existing file and warn */
  CP_DUPFILOPT_145B = 0x145B, /* not accepted */
  CP_DUPFILOPT_145C = 0x145C  /* not accepted */
};

/* Record-length class accepted by the create command beside the two of
 * qelddm.h. */
enum { CP_RECLENCL_1431 = 0x1431 };

/* Retention classes (.DDM_RTNCLS) a create gives a file (LDM_CRT_RTNCLS). */
enum { CP_RTNCLS_142A = 0x142A, CP_RTNCLS_143E = 0x143E };

/* UnloadOrder of UldRecF. */
enum {
  CP_ULDORD_KEY    = 0x145D, /* key order of the handle's index (record-number order without index) */
  CP_ULDORD_RECNBR = 0x145E  /* record-number order */
};

/* Flags of the unload commands (set by the library) and of the load
 * commands (set by the caller). */
enum {
  LDM_ULD_MORE = 0x1,  /* unload: more records follow, call UldRecNxt */
  LDM_LOD_MORE = 0x1,  /* LodRecF: more batches follow, keep the file open */
  LDM_LOD_LAST = 0x1   /* LodRecNxt: this is the last batch, close the file */
};

/* Copy options of CopyFile.  Only ToFileOld 0x1483 and ToFileNew 0x1466 are
 * accepted. */
enum {
  CP_TOFILENEW_CREATE   = 0x1466, /* create the target like the source */
  CP_COPYOPT_1467       = 0x1467, /* not supported */
  CP_COPYOPT_1482       = 0x1482, /* not supported */
  CP_TOFILEOLD_NOTEXIST = 0x1483, /* the target must not exist */
  CP_COPYOPT_1484       = 0x1484  /* not supported */
};

/* Flags of DelFil and ClrFil. */
enum { LDM_FIL_ERASE = 0x1 };  /* overwrite slots and index blocks with zeros first */

/* The one information level of the query and set information commands. */
enum { LDM_INFO_LEVEL = 1 };

/* ---- parameter blocks -------------------------------------------------------
 * One struct per layout; commands that share a layout share the struct
 * through a typedef.  For every command that works on an open, the handle
 * is the first field. */

/* Code 0 CloseRF; also 18 SetBOF, 19 SetEOF, 40 UnlImpLk, 41-43 ForceBuffer,
 * 44-48 TruncFile: a command on an open and nothing else. */
typedef struct CloseRFParms {
  LDMHANDLE FileHandle;           /* the open */
} CloseRFParms;
typedef CloseRFParms SetBOFParms;
typedef CloseRFParms SetEOFParms;
typedef CloseRFParms UnlImpLkParms;
typedef CloseRFParms ForceBufferParms;
typedef CloseRFParms TruncFileParms;

/* Codes 1 ClrFil and 5 DelFil. */
typedef struct DelFilParms {
  const char *FileName;           /* path of the record file */
  uint32_t    Flags;              /* LDM_FIL_ERASE or 0 */
} DelFilParms;
typedef DelFilParms ClrFilParms;

/* Code 2 CopyFile. */
typedef struct CopyFileParms {
  const char *FromFileName;       /* path of the source record file */
  const char *ToFileName;         /* path of the new file; nothing may exist there */
  uint32_t    CopyFlags;          /* must be 0 */
  const void *pSubsetDefBuf;      /* subset definition; must be null */
  uint16_t    ToFileOld;          /* must be CP_TOFILEOLD_NOTEXIST */
  uint16_t    ToFileNew;          /* must be CP_TOFILENEW_CREATE */
} CopyFileParms;

/* Code 3 CreateAltIndex. */
typedef struct CreateAltIndexParms {
  const char *FileName;           /* the index file: a bare name or a path in the base file's directory */
  const char *BaseFileName;       /* path of the existing base record file */
  uint32_t    CreateFlags;        /* LDM_CRT_DUPKEYS, LDM_CRT_RTNCLS, LDM_CRT_FILPRT */
  const void *pKeyDefBuf;         /* key definition object of the index */
  uint16_t    DupFilOpt;          /* CP_DUPFILOPT_FAIL or CP_DUPFILOPT_KEEP */
  EAOP2      *pEA2Buf;            /* extra attributes, one DDM object per FEA2 entry; may be null */
} CreateAltIndexParms;

/* Code 4 CreateRecFile. */
typedef struct CreateRecFileParms {
  const char *FileName;           /* path of the file to create */
  uint32_t    CreateFlags;        /* LDM_CRT_... bits */
  uint32_t    RecLen;             /* record length in bytes, 1 to 64000 (maximum for variable length) */
  uint16_t    RecLenCls;          /* CP_RECLENCL_FIXED or CP_RECLENCL_VARIABLE */
  const void *pKeyDefBuf;         /* key definition object (keyed files only) */
  uint32_t    InitFileSiz;        /* initial size in records */
  int32_t     MaxFileSiz;         /* largest record number, or LDM_MAXFILESIZ_NOLIMIT (-1) */
  uint16_t    DupFilOpt;          /* CP_DUPFILOPT_FAIL or CP_DUPFILOPT_KEEP */
  uint16_t    DftRecOpt;          /* LDM_DFTRECOPT_NONE or a CP_DFTRECOPT_... */
  uint32_t    RecCnt;             /* number of default records to create */
  EAOP2      *pEA2Buf;            /* extra attributes, one DDM object per FEA2 entry; may be null */
  uint16_t    FileClass;          /* CP_FILCLS_SEQUENTIAL, CP_FILCLS_DIRECT or CP_FILCLS_KEYED */
  const void *pDftRecBuf;         /* default-record pattern: a DFTREC object (0x142B) */
} CreateRecFileParms;

/* Code 6 DelRec. */
typedef struct DelRecParms {
  LDMHANDLE FileHandle;           /* the open; deletes the record it holds */
  uint32_t  AccessFlags;          /* LDM_AF_UPDINT (no effect) or 0 */
} DelRecParms;

/* Code 7 QueryFileInfo. */
typedef struct QueryFileInfoParms {
  LDMHANDLE FileHandle;           /* the open */
  uint32_t  FileInfoLevel;        /* LDM_INFO_LEVEL */
  EAOP2    *pFileInfoBuf;         /* names to read (GEA2LIST) and the attributes read (FEA2LIST) */
  uint32_t  FileInfoBufSize;      /* sizeof(EAOP2) */
} QueryFileInfoParms;

/* Code 20 SetFileInfo: as QueryFileInfo, but the buffer's size is passed
 * by the address of a variable that holds it. */
typedef struct SetFileInfoParms {
  LDMHANDLE FileHandle;           /* the open */
  uint32_t  FileInfoLevel;        /* LDM_INFO_LEVEL */
  EAOP2    *pFileInfoBuf;         /* the attributes to write (FEA2LIST) */
  uint32_t *pFileInfoBufSize;     /* address of a variable holding sizeof(EAOP2) */
} SetFileInfoParms;

/* Codes 8 QueryPathInfo and 33 SetPathInfo. */
typedef struct QueryPathInfoParms {
  const char *PathName;           /* path of the record file */
  uint32_t    PathInfoLevel;      /* LDM_INFO_LEVEL */
  EAOP2      *PathInfoBuf;        /* names to read (GEA2LIST) and attributes read or to write (FEA2LIST) */
  uint32_t    PathInfoBufSize;    /* sizeof(EAOP2) */
} QueryPathInfoParms;
typedef QueryPathInfoParms SetPathInfoParms;

/* Code 9 GetRec; also 21 SetFrs, 28 SetLst, 23 SetKeyFr and 25 SetKeyLs. */
typedef struct GetRecParms {
  LDMHANDLE FileHandle;           /* the open */
  uint32_t  AccessFlags;          /* LDM_AF_... bits */
  void     *pRecordBuf;           /* receives the record's reply group */
  uint32_t  RecordBufLen;         /* size of pRecordBuf in bytes */
} GetRecParms;
typedef GetRecParms SetFrsParms;
typedef GetRecParms SetLstParms;
typedef GetRecParms SetKeyFrParms;
typedef GetRecParms SetKeyLsParms;

/* Code 10 InsRecEF. */
typedef struct InsRecEFParms {
  LDMHANDLE   FileHandle;         /* the open */
  uint32_t    AccessFlags;        /* LDM_AF_RECNBR, LDM_AF_KEYVAL, LDM_AF_CSRFOLLOW, LDM_AF_KEEPLOCK */
  const void *pRecordBuf;         /* RecCount RECORD or RECINA objects back to back */
  uint32_t    RecCount;           /* number of objects in pRecordBuf */
  void       *pFdbkBuf;           /* receives RECNBR and KEYVAL objects of the records written */
  uint32_t    FdbkBufLen;         /* size of pFdbkBuf in bytes */
} InsRecEFParms;

/* Code 11 InsRecKy. */
typedef struct InsRecKyParms {
  LDMHANDLE   FileHandle;         /* the open of a keyed file */
  uint32_t    AccessFlags;        /* LDM_AF_RECNBR, LDM_AF_CSRFOLLOW, LDM_AF_KEEPLOCK */
  const void *pRecordBuf;         /* RecCount RECORD objects back to back */
  uint32_t   *pRecordNumber;      /* receives the last record's number (with LDM_AF_RECNBR) */
  uint32_t    RecCount;           /* number of objects in pRecordBuf */
} InsRecKyParms;

/* Code 12 InsRecNb. */
typedef struct InsRecNbParms {
  LDMHANDLE   FileHandle;         /* the open */
  uint32_t    AccessFlags;        /* LDM_AF_KEYVAL, LDM_AF_CSRFOLLOW */
  const void *pRecordBuf;         /* RecCount RECORD or RECINA objects back to back */
  void       *pKeyFdbk;           /* receives the last record's KEYVAL (with LDM_AF_KEYVAL) */
  uint32_t    KeyFdbkLen;         /* size of pKeyFdbk in bytes */
  uint32_t    RecordNumber;       /* number of the first record; the others follow */
  uint32_t    RecCount;           /* number of objects in pRecordBuf */
} InsRecNbParms;

/* Code 13 LodRecF. */
typedef struct LodRecFParms {
  const char *FileName;           /* path of the record file to load */
  LDMHANDLE  *pLoadHandle;        /* receives the load's handle when more batches follow */
  uint32_t    Flags;              /* LDM_LOD_MORE, or 0 for a single batch */
  const void *pRecordBuf;         /* the batch: a stream of RECORD, RECINA and RECAL objects */
  uint32_t    RecCount;           /* records in the batch, each repetition under a RECCNT counted */
} LodRecFParms;

/* Code 14 LodRecNxt. */
typedef struct LodRecNxtParms {
  LDMHANDLE   LoadHandle;         /* the handle LodRecF gave out */
  uint32_t    Flags;              /* LDM_LOD_LAST, or 0 when more batches follow */
  const void *pRecordBuf;         /* the batch, as for LodRecF */
  uint32_t    RecCount;           /* records in the batch */
} LodRecNxtParms;

/* Code 15 ModRec. */
typedef struct ModRecParms {
  LDMHANDLE   FileHandle;         /* the open; replaces the record it holds */
  uint32_t    AccessFlags;        /* LDM_AF_KEYUNCHG or 0 */
  const void *pRecordBuf;         /* the new record: one RECORD object */
} ModRecParms;

/* Code 16 OpenRF. */
typedef struct OpenRFParms {
  const char *FileName;           /* path of the record file */
  LDMHANDLE  *pFileHandle;        /* receives the handle (null on failure) */
  uint16_t    AccessMethod;       /* one of CP_ACCMTH_... */
  uint32_t    AccIntList;         /* LDM_ACC_... bits */
  uint16_t    FileShare;          /* LDM_SHARE_... */
  EAOP2      *pEABuf;             /* when not null, receives the file's information at open */
} OpenRFParms;

/* Code 17 RnmFil. */
typedef struct RnmFilParms {
  const char *FileName;           /* present path of the record file */
  const char *NewFileName;        /* its new path */
} RnmFilParms;

/* Code 22 SetKey. */
typedef struct SetKeyParms {
  LDMHANDLE   FileHandle;         /* the open (its key decides the order) */
  uint32_t    AccessFlags;        /* LDM_AF_... bits */
  const void *pKeyValBuf;         /* KEYVAL object: the key, or a leading part of it, in record form */
  uint16_t    RelOpr;             /* CP_RELOPR_... */
  void       *pRecordBuf;         /* receives the record's reply group */
  uint32_t    RecordBufLen;       /* size of pRecordBuf in bytes */
} SetKeyParms;

/* Code 24 SetKeyLm. */
typedef struct SetKeyLmParms {
  LDMHANDLE   FileHandle;         /* the open */
  const void *pLowKeyLim;         /* LOWKEYLIM object (0x1130): a whole key, or no data for no limit */
  const void *pHiKeyLim;          /* HIKEYLIM object (0x112F): a whole key, or no data for no limit */
} SetKeyLmParms;

/* Code 31 SetNxt; also 35 SetPrv, 26 SetKeyNx and 27 SetKeyPr. */
typedef struct SetNxtParms {
  LDMHANDLE FileHandle;           /* the open */
  uint32_t  AccessFlags;          /* LDM_AF_... bits */
  void     *pRecordBuf;           /* receives the records' reply groups */
  uint32_t  RecordBufLen;         /* size of pRecordBuf in bytes */
  uint32_t  RecCount;             /* number of records asked for */
  uint32_t *pRecRtnCnt;           /* receives the number of records returned */
} SetNxtParms;
typedef SetNxtParms SetPrvParms;
typedef SetNxtParms SetKeyNxParms;
typedef SetNxtParms SetKeyPrParms;

/* Code 29 SetMns; also 34 SetPls. */
typedef struct SetMnsParms {
  LDMHANDLE FileHandle;           /* the open */
  uint32_t  AccessFlags;          /* LDM_AF_... bits */
  uint32_t  CsrDisp;              /* number of records to move the cursor by (SetMns back, SetPls forward) */
  void     *pRecordBuf;           /* receives the record's reply group */
  uint32_t  RecordBufLen;         /* size of pRecordBuf in bytes */
} SetMnsParms;
typedef SetMnsParms SetPlsParms;

/* Code 30 SetNbr; also 37 SetUpdNb. */
typedef struct SetNbrParms {
  LDMHANDLE FileHandle;           /* the open */
  uint32_t  AccessFlags;          /* LDM_AF_... bits */
  uint32_t  RecordNumber;         /* the record to reach */
  void     *pRecordBuf;           /* receives the record's reply group */
  uint32_t  RecordBufLen;         /* size of pRecordBuf in bytes */
} SetNbrParms;
typedef SetNbrParms SetUpdNbParms;

/* Code 36 SetUpdKy; also 32 SetNxtKe. */
typedef struct SetUpdKyParms {
  LDMHANDLE   FileHandle;         /* the open */
  uint32_t    AccessFlags;        /* LDM_AF_... bits */
  const void *pKeyValBuf;         /* KEYVAL object: the key to find, in record form */
  void       *pRecordBuf;         /* receives the record's reply group */
  uint32_t    RecordBufLen;       /* size of pRecordBuf in bytes */
} SetUpdKyParms;
typedef SetUpdKyParms SetNxtKeParms;

/* Code 38 UldRecF. */
typedef struct UldRecFParms {
  const char *FileName;           /* path of the record file to unload */
  LDMHANDLE  *pUnloadHandle;      /* receives the unload's handle when more records follow */
  uint32_t    AccessFlags;        /* LDM_AF_INAREPLY (include inactive), LDM_AF_SKIPDMG */
  uint32_t   *pFlags;             /* receives LDM_ULD_MORE, or 0 when the unload is finished */
  void       *pRecordBuf;         /* receives the stream of record objects */
  uint32_t    RecordBufLen;       /* size of pRecordBuf in bytes */
  uint16_t    UnloadOrder;        /* CP_ULDORD_RECNBR or CP_ULDORD_KEY */
  uint32_t   *pRecCount;          /* receives the records in the buffer, repetitions counted */
} UldRecFParms;

/* Code 39 UldRecNxt. */
typedef struct UldRecNxtParms {
  LDMHANDLE   UnloadHandle;       /* the handle UldRecF gave out */
  uint32_t    AccessFlags;        /* LDM_ULD_CONTINUE or LDM_ULD_END */
  uint32_t   *pFlags;             /* receives LDM_ULD_MORE, or 0 when the unload is finished */
  void       *pRecordBuf;         /* receives the stream of record objects */
  uint32_t    RecordBufLen;       /* size of pRecordBuf in bytes */
  uint32_t   *pRecCount;          /* receives the records in the buffer, repetitions counted */
} UldRecNxtParms;

/* Code 49 QueryOpens: what the system has open and locked.
 *
 * Lists every open of every process of the calling process's system (an
 * open made by OpenRF, or the open behind a load or unload in progress) and
 * every record lock those opens hold, as one snapshot taken under the
 * library's system-wide mutex.  Any process of the system may ask; nothing
 * of another system is seen.
 *
 * The buffer receives *pOpenCount LDMOpenEntry entries, then right after
 * them *pLockCount LDMLockEntry entries:
 *
 *     LDMOpenEntry *opens = (LDMOpenEntry *)p.pBuf;
 *     LDMLockEntry *locks = (LDMLockEntry *)(opens + *p.pOpenCount);
 *
 * Both sizes are multiples of 8, so the entries may be read in place from a
 * buffer aligned as malloc aligns.  The list is written whole or not at
 * all: when it needs more than BufLen bytes nothing is written, the counts
 * still receive the whole list's numbers, and the command answers severity
 * 4 with reply 0xF21A (which carries them too); call again with a buffer of
 * at least (*pOpenCount) * sizeof(LDMOpenEntry) + (*pLockCount) *
 * sizeof(LDMLockEntry) bytes, with room to spare for opens made meanwhile.
 * pBuf null with BufLen 0 asks for the counts only.
 *
 * Refused with reply 0xF212, severity 16 (the diagnostic numbers the
 * parameter): a missing parameter block (0), pBuf null with BufLen not 0
 * (1), pOpenCount null (3), pLockCount null (4). */

/* Room for a file name in an entry, its terminating NUL included. */
enum { LDM_QRY_NAME_LEN = 260 };

/* Flags of an LDMOpenEntry and an LDMLockEntry. */
enum {
  LDM_QRY_OWNER_GONE = 0x1, /* the process that made the open has ended without closing it;
                               the next open of the file gives it back */
  LDM_QRY_INCOMPLETE = 0x2, /* the open did not finish: its process ended inside it */
  LDM_QRY_NAME_CUT   = 0x4  /* the file name was longer than LDM_QRY_NAME_LEN - 1 bytes and is cut */
};

/* LockKind of an LDMLockEntry. */
enum {
  LDM_LOCK_RECORD = 1,      /* the record's bytes are locked: no other open reads or changes it */
  LDM_LOCK_SOLE   = 2       /* held for update by an open that lets no other open share the
                               file, so no byte lock is needed */
};

/* One open. */
typedef struct LDMOpenEntry {
  LDMHANDLE Handle;               /* the handle the open handed out (as OpenRF gave it) */
  uint32_t  ProcessId;            /* the process that made the open */
  uint16_t  AccessMethod;         /* CP_ACCMTH_... as given to the open */
  uint16_t  FileShare;            /* LDM_SHARE_... as given to the open */
  uint32_t  AccIntList;           /* LDM_ACC_... intents and options as given to the open */
  uint16_t  FileClass;            /* CP_FILCLS_... of the file named */
  uint16_t  Flags;                /* LDM_QRY_... */
  uint32_t  IndexFiles;           /* index files opened with it (primary and alternate) */
  char      FileName[LDM_QRY_NAME_LEN]; /* the file as it was opened (a record file, or the
                                           alternate index opened through), NUL-terminated */
} LDMOpenEntry;

/* One record lock. */
typedef struct LDMLockEntry {
  LDMHANDLE Handle;               /* the open that holds it (its LDMOpenEntry's Handle) */
  uint32_t  ProcessId;            /* the process that made that open */
  uint32_t  RecordNumber;         /* the record locked */
  uint16_t  LockKind;             /* LDM_LOCK_... */
  uint16_t  Flags;                /* LDM_QRY_... */
  char      FileName[LDM_QRY_NAME_LEN]; /* the record file whose record it is, NUL-terminated */
} LDMLockEntry;

typedef struct QueryOpensParms {
  void     *pBuf;                 /* receives the entries; may be null when BufLen is 0 */
  uint32_t  BufLen;               /* size of pBuf in bytes */
  uint32_t *pOpenCount;           /* receives the number of opens of the system */
  uint32_t *pLockCount;           /* receives the number of record locks they hold */
} QueryOpensParms;

/* Code 50 Convert. */
typedef struct ConvertParms {
  const char *FileName;           /* path of the keyed record file to bring to the current version */
} ConvertParms;

#ifdef __cplusplus
}
#endif
#endif
