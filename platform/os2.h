/*
 * os2.h - the operating-system services the data manager is written against.
 *
 * The data manager calls kernel services by their classic names (DosOpen,
 * DosSetFileLocks, DosRequestMutexSem, ...) with their classic signatures and
 * return codes.  The platform layer (platform/ *.cpp) provides them on Linux.
 * Everything here is plain C so that the public headers and C programs can
 * use it; the constants are our own, written from the documented values.
 *
 * Conventions kept from the original interface:
 *   - every service returns an APIRET: 0 (NO_ERROR) or one of the ERROR_ codes;
 *   - file handles (HFILE) are small per-process numbers;
 *   - mutex handles (HMTX) are 32-bit values that are the same in every
 *     process of a system, but valid in a process only after that process
 *     created or opened the semaphore;
 *   - the EA list structures (EAOP2, GEA2LIST, FEA2LIST) have the documented
 *     byte layout; EAOP2 holds native pointers, so its size is sizeof(EAOP2)
 *     (24 bytes here) wherever the original interface asked for 12.
 */
#ifndef QEL_PLATFORM_OS2_H
#define QEL_PLATFORM_OS2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic types --------------------------------------------------------- */
typedef uint32_t ULONG;
typedef int32_t  LONG;
typedef uint16_t USHORT;
typedef int16_t  SHORT;
typedef uint8_t  UCHAR;
typedef uint8_t  BYTE;
typedef char     CHAR;
typedef uint32_t BOOL32;
typedef ULONG    APIRET;
typedef ULONG   *PULONG;
typedef LONG    *PLONG;
typedef int64_t  LONGLONG;   /* the offsets and sizes of the large-file services */
typedef LONGLONG *PLONGLONG;
typedef void    *PVOID;
typedef void   **PPVOID;
typedef char    *PSZ;
typedef const char *PCSZ;

typedef ULONG  HFILE;   /* per-process file handle */
typedef HFILE *PHFILE;
typedef ULONG  HDIR;    /* per-process directory search handle */
typedef HDIR  *PHDIR;
typedef ULONG  HMTX;    /* mutex semaphore handle, same value in every process */
typedef HMTX  *PHMTX;

/* ---- return codes ---------------------------------------------------------- */
enum {
  NO_ERROR                      = 0,
  ERROR_INVALID_FUNCTION        = 1,
  ERROR_FILE_NOT_FOUND          = 2,
  ERROR_PATH_NOT_FOUND          = 3,
  ERROR_TOO_MANY_OPEN_FILES     = 4,
  ERROR_ACCESS_DENIED           = 5,
  ERROR_INVALID_HANDLE          = 6,
  ERROR_NOT_ENOUGH_MEMORY       = 8,
  ERROR_INVALID_ACCESS          = 12,
  ERROR_INVALID_DATA            = 13,
  ERROR_CURRENT_DIRECTORY       = 16,
  ERROR_NOT_SAME_DEVICE         = 17,
  ERROR_NO_MORE_FILES           = 18,
  ERROR_WRITE_PROTECT           = 19,
  ERROR_SEEK                    = 25,
  ERROR_WRITE_FAULT             = 29,
  ERROR_READ_FAULT              = 30,
  ERROR_GEN_FAILURE             = 31,
  ERROR_SHARING_VIOLATION       = 32,
  ERROR_LOCK_VIOLATION          = 33,
  ERROR_SHARING_BUFFER_EXCEEDED = 36,
  ERROR_HANDLE_EOF              = 38,
  ERROR_HANDLE_DISK_FULL        = 39,
  ERROR_NOT_SUPPORTED           = 50,
  ERROR_FILE_EXISTS             = 80,
  ERROR_CANNOT_MAKE             = 82,
  ERROR_INVALID_PARAMETER       = 87,
  ERROR_INTERRUPT               = 95,
  ERROR_TOO_MANY_SEMAPHORES     = 100,
  ERROR_TOO_MANY_SEM_REQUESTS   = 103,
  ERROR_SEM_OWNER_DIED          = 105,
  ERROR_DRIVE_LOCKED            = 108,
  ERROR_BROKEN_PIPE             = 109,
  ERROR_OPEN_FAILED             = 110,
  ERROR_BUFFER_OVERFLOW         = 111,
  ERROR_DISK_FULL               = 112,
  ERROR_NO_MORE_SEARCH_HANDLES  = 113,
  ERROR_SEM_TIMEOUT             = 121,
  ERROR_INSUFFICIENT_BUFFER     = 122,
  ERROR_INVALID_NAME            = 123,
  ERROR_INVALID_LEVEL           = 124,
  ERROR_DIRECT_ACCESS_HANDLE    = 130,
  ERROR_NEGATIVE_SEEK           = 131,
  ERROR_DIR_NOT_EMPTY           = 145,
  ERROR_PATH_BUSY               = 148,
  ERROR_SEM_NOT_FOUND           = 187,
  ERROR_ALREADY_EXISTS          = 183,
  ERROR_ENVVAR_NOT_FOUND        = 203,
  ERROR_FILENAME_EXCED_RANGE    = 206,
  ERROR_PIPE_BUSY               = 231,
  ERROR_INVALID_EA_NAME         = 254,
  ERROR_EA_LIST_INCONSISTENT    = 255,
  ERROR_EAS_DIDNT_FIT           = 275,
  ERROR_EA_FILE_CORRUPT         = 276,
  ERROR_EAS_NOT_SUPPORTED       = 282,
  ERROR_DUPLICATE_NAME          = 285,
  ERROR_NOT_OWNER               = 288,
  ERROR_TOO_MANY_HANDLES        = 290,
  ERROR_TOO_MANY_OPENS          = 291,
  ERROR_SEM_BUSY                = 301,
  ERROR_INVALID_ADDRESS         = 487,
  ERROR_TIMEOUT                 = 640,
  /* Not a classic code: DosOpen refuses because processes of another system
   * have the file open (a file is open in one system at a time).  The data
   * manager answers it as a sharing violation (reply 0x120D) whose
   * diagnostic is this code. */
  ERROR_SHARING_OTHER_SYSTEM    = 0xF020
};

/* ---- DosOpen ------------------------------------------------------------- */
/* fsOpenFlags: what to do when the file exists / does not exist. */
enum {
  OPEN_ACTION_FAIL_IF_EXISTS    = 0x0000,
  OPEN_ACTION_OPEN_IF_EXISTS    = 0x0001,
  OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002,
  OPEN_ACTION_FAIL_IF_NEW       = 0x0000,
  OPEN_ACTION_CREATE_IF_NEW     = 0x0010
};
/* *pulAction on return. */
enum { FILE_EXISTED = 1, FILE_CREATED = 2, FILE_TRUNCATED = 3 };
/* fsOpenMode: access, sharing and flags. */
enum {
  OPEN_ACCESS_READONLY        = 0x0000,
  OPEN_ACCESS_WRITEONLY       = 0x0001,
  OPEN_ACCESS_READWRITE       = 0x0002,
  OPEN_SHARE_DENYREADWRITE    = 0x0010,
  OPEN_SHARE_DENYWRITE        = 0x0020,
  OPEN_SHARE_DENYREAD         = 0x0030,
  OPEN_SHARE_DENYNONE         = 0x0040,
  OPEN_FLAGS_NOINHERIT        = 0x0080,
  OPEN_FLAGS_SEQUENTIAL       = 0x0100,
  OPEN_FLAGS_RANDOM           = 0x0200,
  OPEN_FLAGS_RANDOMSEQUENTIAL = 0x0300,
  OPEN_FLAGS_NO_CACHE         = 0x1000,
  OPEN_FLAGS_FAIL_ON_ERROR    = 0x2000,
  OPEN_FLAGS_WRITE_THROUGH    = 0x4000,
  OPEN_FLAGS_DASD             = 0x8000
};
/* File attributes (ulAttribute, attrFile, search attribute masks). */
enum {
  FILE_NORMAL    = 0x0000,
  FILE_READONLY  = 0x0001,
  FILE_HIDDEN    = 0x0002,
  FILE_SYSTEM    = 0x0004,
  FILE_DIRECTORY = 0x0010,
  FILE_ARCHIVED  = 0x0020
};
/* DosSetFilePtr methods. */
enum { FILE_BEGIN = 0, FILE_CURRENT = 1, FILE_END = 2 };

/* ---- dates and file information ------------------------------------------ */
/* FDATE: day 1-31 (bits 0-4), month 1-12 (bits 5-8), year since 1980 (bits 9-15).
 * FTIME: seconds/2 (bits 0-4), minutes (bits 5-10), hours (bits 11-15). */
typedef struct _FDATE { USHORT day : 5; USHORT month : 4; USHORT year : 7; } FDATE;
typedef struct _FTIME { USHORT twosecs : 5; USHORT minutes : 6; USHORT hours : 5; } FTIME;

/* Information levels of DosQueryPathInfo/DosSetPathInfo/DosQueryFileInfo/
 * DosSetFileInfo/DosFindFirst. */
enum {
  FIL_STANDARD         = 1, /* FILESTATUS3 (FILEFINDBUF3 for a search) */
  FIL_QUERYEASIZE      = 2, /* FILESTATUS4 with the EA-set size; as a set level: write EAs */
  FIL_QUERYEASFROMLIST = 3  /* EAOP2: read the EAs named in its GEA2LIST */
};
enum { DSPI_WRTTHRU = 0x10 }; /* DosSetPathInfo: write through */

typedef struct _FILESTATUS3 {     /* 24 bytes */
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  ULONG cbFile;
  ULONG cbFileAlloc;
  ULONG attrFile;
} FILESTATUS3;

typedef struct _FILESTATUS4 {     /* 28 bytes */
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  ULONG cbFile;
  ULONG cbFileAlloc;
  ULONG attrFile;
  ULONG cbList;  /* size of the file's EA set as an FEA2LIST */
} FILESTATUS4;

enum { CCHMAXPATHCOMP = 256 };
#pragma pack(push, 2)
typedef struct _FILEFINDBUF4 {    /* 290 bytes */
  ULONG oNextEntryOffset;
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  ULONG cbFile;
  ULONG cbFileAlloc;
  ULONG attrFile;
  ULONG cbList;
  UCHAR cchName;
  CHAR  achName[CCHMAXPATHCOMP];
} FILEFINDBUF4;
#pragma pack(pop)

enum { HDIR_SYSTEM = 1 };
#define HDIR_CREATE ((HDIR)0xFFFFFFFFu)

/* ---- extended attributes ---------------------------------------------------
 * GEA2LIST: cbList (4), then GEA2 entries.
 *   GEA2:  +0 oNextEntryOffset (4)  +4 cbName (1)  +5 szName (cbName + NUL)
 * FEA2LIST: cbList (4), then FEA2 entries.
 *   FEA2:  +0 oNextEntryOffset (4)  +4 fEA (1)  +5 cbName (1)  +6 cbValue (2)
 *          +8 szName (cbName + NUL), then the value (cbValue bytes)
 * An entry's oNextEntryOffset is its own size rounded up to a multiple of 4;
 * the last entry has 0.  All numbers little-endian.  Read and write these
 * lists through the byte accessors of platform/os2ea.h, not through the
 * structs, which only document the layout. */
typedef struct _GEA2 { ULONG oNextEntryOffset; BYTE cbName; CHAR szName[1]; } GEA2;
typedef struct _GEA2LIST { ULONG cbList; GEA2 list[1]; } GEA2LIST, *PGEA2LIST;
typedef struct _FEA2 {
  ULONG oNextEntryOffset; BYTE fEA; BYTE cbName; USHORT cbValue; CHAR szName[1];
} FEA2;
typedef struct _FEA2LIST { ULONG cbList; FEA2 list[1]; } FEA2LIST, *PFEA2LIST;
typedef struct _EAOP2 {
  PGEA2LIST fpGEA2List;  /* names to read (FIL_QUERYEASFROMLIST) */
  PFEA2LIST fpFEA2List;  /* attributes read or to write */
  ULONG     oError;      /* offset of a failing entry */
} EAOP2, *PEAOP2;

enum { GEA2_HDR = 5, FEA2_HDR = 8 };
enum { EA_MAX_VALUE = 65535 };

/* ---- files --------------------------------------------------------------- */
APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile,
               ULONG ulAttribute, ULONG fsOpenFlags, ULONG fsOpenMode, PEAOP2 peaop2);
APIRET DosClose(HFILE hFile);
APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);
APIRET DosWrite(HFILE hFile, const void *pBuffer, ULONG cbWrite, PULONG pcbActual);
APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual);
APIRET DosSetFileSize(HFILE hFile, ULONG cbSize);
/* The large-file forms: 64-bit offsets and sizes, for files past 4 GiB.  The
 * 32-bit forms answer ERROR_SEEK for a position they cannot report. */
APIRET DosSetFilePtrL(HFILE hFile, LONGLONG ib, ULONG method, PLONGLONG ibActual);
APIRET DosSetFileSizeL(HFILE hFile, LONGLONG cbSize);
APIRET DosResetBuffer(HFILE hFile);
APIRET DosDelete(PCSZ pszFile);
APIRET DosMove(PCSZ pszOld, PCSZ pszNew);
APIRET DosCreateDir(PCSZ pszDirName, PEAOP2 peaop2);
APIRET DosSetRelMaxFH(PLONG pcbReqCount, PULONG pcbCurMaxFH);
APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                    ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel);
APIRET DosFindClose(HDIR hDir);
APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf);
APIRET DosSetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf,
                      ULONG flOptions);
APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo, ULONG cbInfoBuf);
APIRET DosSetFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf);

/* ---- record locks -------------------------------------------------------- */
/* A range of a file: offset and length in bytes.  A null or zero-length range
 * in DosSetFileLocks means "none".  Locks are exclusive, per open handle, and
 * keep other handles from reading and writing the locked bytes. */
typedef struct _FILELOCK { LONG lOffset; LONG lRange; } FILELOCK, *PFILELOCK;
APIRET DosSetFileLocks(HFILE hFile, PFILELOCK pflUnlock, PFILELOCK pflLock,
                       ULONG timeout, ULONG flags);
/* The large-file form: 64-bit ranges, which must lie in [0, PLAT_LOCK_END)
 * (platform.h); the 32-bit form takes its offset and length unsigned. */
typedef struct _FILELOCKL { LONGLONG lOffset; LONGLONG lRange; } FILELOCKL, *PFILELOCKL;
APIRET DosSetFileLocksL(HFILE hFile, PFILELOCKL pflUnlock, PFILELOCKL pflLock,
                        ULONG timeout, ULONG flags);

/* ---- mutex semaphores ---------------------------------------------------- */
enum { DC_SEM_SHARED = 0x01 };
#define SEM_INDEFINITE_WAIT ((ULONG)0xFFFFFFFFu)
#define SEM_IMMEDIATE_RETURN ((ULONG)0)
/* Names are "\SEM32\..." and case-insensitive. */
APIRET DosCreateMutexSem(PCSZ pszName, PHMTX phmtx, ULONG flAttr, BOOL32 fState);
APIRET DosOpenMutexSem(PCSZ pszName, PHMTX phmtx);
APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout);
APIRET DosReleaseMutexSem(HMTX hmtx);
APIRET DosCloseMutexSem(HMTX hmtx);

/* ---- named shared memory ------------------------------------------------- */
enum {
  PAG_READ    = 0x0001,
  PAG_WRITE   = 0x0002,
  PAG_EXECUTE = 0x0004,
  PAG_COMMIT  = 0x0010,
  OBJ_GETTABLE = 0x0100,
  OBJ_GIVEABLE = 0x0200,
  PAG_SHARED  = 0x2000,
  PAG_FREE    = 0x4000,
  PAG_BASE    = 0x10000
};
/* Names are "\SHAREMEM\..." and case-insensitive. */
APIRET DosAllocSharedMem(PPVOID ppb, PCSZ pszName, ULONG cb, ULONG flag);
APIRET DosGetNamedSharedMem(PPVOID ppb, PCSZ pszName, ULONG flag);
APIRET DosFreeMem(PVOID pb);
APIRET DosQueryMem(PVOID pb, PULONG pcb, PULONG pFlag);

/* ---- process and system -------------------------------------------------- */
enum { EXIT_THREAD = 0, EXIT_PROCESS = 1 };
void   DosExit(ULONG action, ULONG result);
APIRET DosScanEnv(PCSZ pszName, PCSZ *ppszValue);
enum { QSV_MAX_PATH_LENGTH = 1 };
APIRET DosQuerySysInfo(ULONG iStart, ULONG iLast, PVOID pBuf, ULONG cbBuf);

typedef struct _DATETIME {
  UCHAR  hours;
  UCHAR  minutes;
  UCHAR  seconds;
  UCHAR  hundredths;
  UCHAR  day;
  UCHAR  month;
  USHORT year;
  SHORT  timezone;   /* minutes from UTC, or -1 when unknown */
  UCHAR  weekday;    /* 0 = Sunday */
} DATETIME, *PDATETIME;
APIRET DosGetDateTime(PDATETIME pdt);

#ifdef __cplusplus
}
#endif
#endif
