/*
 * platform.h - what the platform layer offers beyond the classic kernel
 * services of os2.h: the system the process belongs to, the shared data
 * area, and fault injection for tests.
 *
 * A "system" is the set of processes that share named semaphores, named
 * shared memory and the data manager's shared data area.  It is named by the
 * environment variable LDM_SYSTEM; unset, the name is "u<uid>", so each user
 * has a private system.  Every POSIX shared-memory object of a system is
 * named "/ldm.<system>.<object>", created with O_EXCL by its first user and
 * mode 0600; a process refuses objects of another owner or another mode.
 */
#ifndef QEL_PLATFORM_PLATFORM_H
#define QEL_PLATFORM_PLATFORM_H

#include "platform/os2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the system ---------------------------------------------------------- */
/* LDM_SYSTEM, when set, must be 1 to PLAT_SYSTEM_NAME_MAX bytes without '/'. */
#define PLAT_SYSTEM_NAME_MAX 100
/* Name of this process's system (read once, at the first call); for a value
 * that cannot be used (see PlatSystemCheck) the value as given, cut to
 * PLAT_SYSTEM_NAME_MAX bytes, for messages only. */
const char *PlatSystemName(void);
/* NO_ERROR when LDM_SYSTEM is unset or names a system; ERROR_INVALID_NAME
 * when it is empty or holds '/', ERROR_FILENAME_EXCED_RANGE when it is too
 * long.  Then the process belongs to no system: PlatShmName (and so every
 * shared object) answers that code. */
APIRET PlatSystemCheck(void);
/* Writes "/ldm.<system>.<object>" into out; fails with ERROR_FILENAME_EXCED_RANGE
 * when it does not fit or ERROR_INVALID_NAME for an empty object name.
 * object may contain any bytes but '/' and NUL. */
APIRET PlatShmName(char *out, size_t cbOut, const char *object);
/* Removes every shared-memory object of the named system (test and tool
 * cleanup; processes still attached keep their mappings). */
APIRET PlatSystemRemove(const char *system);

/* ---- process and thread ------------------------------------------------ */
/* The calling process's id and the calling thread's system-wide id. */
ULONG PlatProcessId(void);
/* The process id of the owner that the calling thread's last mutex request
 * answered ERROR_SEM_OWNER_DIED for (0 when none, or not known). */
ULONG PlatSemLastDeadOwner(void);
ULONG PlatThreadId(void);
/* 1 when a process with this id exists (it may belong to another user). */
int PlatProcessAlive(ULONG pid);
/* The path of the running program. */
APIRET PlatSelfPath(char *out, size_t cbOut);
/* Starts a program in a session of its own, with standard input and output
 * on /dev/null, without waiting for it (argv ends with a null pointer). */
APIRET PlatStartDetached(const char *path, char *const argv[]);

/* ---- the shared data area ------------------------------------------------
 * One shared-memory object per system, mapped at PLAT_AREA_ADDRESS in every
 * process.  It starts with a header (magic, layout version, size), then a
 * root region of PLAT_AREA_ROOT_SIZE bytes for the data manager's shared
 * globals (zeroed when the area is created), then the allocator's heap. */
#define PLAT_AREA_ADDRESS   ((uintptr_t)0x7e9000000000ull)
#define PLAT_AREA_SIZE      ((size_t)1 << 30)   /* reserved; pages cost only when touched */
#define PLAT_AREA_ROOT_SIZE ((size_t)64 * 1024)
/* Attaches this process to its system's area (idempotent, thread-safe).
 * Fails with ERROR_ACCESS_DENIED for an object of another owner or mode,
 * ERROR_INVALID_DATA for a wrong magic, version or size, and
 * ERROR_NOT_ENOUGH_MEMORY when the fixed address cannot be mapped.  The
 * attach is race-free: of processes attaching at once exactly one finds
 * itself the initialiser. */
APIRET PlatAreaAttach(void);
/* 1 when this process created (initialised) the area, else 0. */
int    PlatAreaIsInitialiser(void);
/* The root region; null before a successful attach. */
void  *PlatAreaRoot(void);
/* Allocate and free blocks of the area's heap (16-byte aligned, not cleared).
 * Safe between threads and processes.  Null when the heap is exhausted or
 * the area is not attached. */
void  *PlatAreaAlloc(size_t cb);
void   PlatAreaFree(void *p);
/* 1 when p lies inside the attached area. */
int    PlatAreaContains(const void *p);
/* Calls f(payload, cbPayload, ctx) for every block of the heap in use, in
 * address order, under the heap lock: f must not allocate or free.  Stops
 * early when f answers nonzero. */
void   PlatAreaForEachBlock(int (*f)(void *p, size_t cb, void *ctx), void *ctx);
/* How often a taker of the heap lock found its holder dead and recovered
 * the heap (checked the blocks, rebuilt the free lists); *pLastDeadHolder
 * the pid of the last such holder, *pBroken 1 when the heap could not be
 * rebuilt (every allocation fails then, and no further process attaches:
 * PlatAreaAttach answers ERROR_GEN_FAILURE).  Either pointer may be null. */
ULONG  PlatAreaHeapRecoveries(ULONG *pLastDeadHolder, int *pBroken);

/* ---- fault injection -------------------------------------------------------
 * A test can make the n-th call (counting from when the fault is set, 1 =
 * the next call) of a service fail with a chosen code, for `times` calls in a
 * row (0 = every call from then on).  The environment variable LDM_FAULT arms
 * faults in a process at its first service call, so child processes can be
 * failed too:  LDM_FAULT="DosWrite:3:112,GetMemory:1:8:0"  (service:nth:rc[:times]).
 * Service names are the function names (DosOpen, DosRead, ...); "GetMemory"
 * is the runtime library's allocation and "LogRpyMsg" its reply logging
 * (the code armed is the severity LogRpyMsg answers).
 * The code PLAT_FAULT_KILL ("kill" in LDM_FAULT) kills the process with
 * SIGKILL at that call instead, before the service does anything; the
 * service "*" (kill only) counts every platform call of the process:
 * LDM_FAULT="*:120:kill" kills it at its 120th platform call. */
#define PLAT_FAULT_KILL ((APIRET)0xFFFFFFFFu)
typedef enum PlatService {
  PLAT_DosOpen, PLAT_DosClose, PLAT_DosRead, PLAT_DosWrite, PLAT_DosSetFilePtr,
  PLAT_DosSetFileSize, PLAT_DosResetBuffer, PLAT_DosDelete, PLAT_DosMove,
  PLAT_DosCreateDir, PLAT_DosSetRelMaxFH, PLAT_DosFindFirst, PLAT_DosFindClose,
  PLAT_DosQueryPathInfo, PLAT_DosSetPathInfo, PLAT_DosQueryFileInfo,
  PLAT_DosSetFileInfo, PLAT_DosSetFileLocks,
  PLAT_DosCreateMutexSem, PLAT_DosOpenMutexSem, PLAT_DosRequestMutexSem,
  PLAT_DosReleaseMutexSem, PLAT_DosCloseMutexSem,
  PLAT_DosAllocSharedMem, PLAT_DosGetNamedSharedMem, PLAT_DosFreeMem, PLAT_DosQueryMem,
  PLAT_DosScanEnv, PLAT_DosQuerySysInfo, PLAT_DosGetDateTime,
  PLAT_GetMemory, PLAT_LogRpyMsg, PLAT_PlatFullName,
  PLAT_SERVICE_COUNT
} PlatService;

/* NO_ERROR when LDM_FAULT is unset or every entry of it names a service and
 * has the form service:nth:rc[:times] (numbers in decimal); else
 * ERROR_INVALID_PARAMETER (the entries that are well formed are armed all
 * the same). */
APIRET PlatFaultEnvCheck(void);
/* Arms a fault; rc 0 disarms the service.  Returns ERROR_INVALID_PARAMETER
 * for an unknown service name, and for "*" with a code other than 0 and
 * PLAT_FAULT_KILL. */
APIRET PlatFaultSet(const char *service, ULONG nth, APIRET rc, ULONG times);
void   PlatFaultClearAll(void);
/* Called first thing by every service: returns 1 and stores the code when
 * this call is to fail. */
int    PlatFaultHit(PlatService svc, APIRET *prc);
/* Name of a service, for messages. */
const char *PlatServiceName(PlatService svc);

/* ---- positioned transfers ------------------------------------------------
 * One read or write at a given offset, as DosSetFilePtrL(off, FILE_BEGIN)
 * followed by DosRead or DosWrite, in one system call: the file pointer is
 * left at off + *pcbActual.  Same answers as DosRead/DosWrite (record-lock
 * check included: ERROR_LOCK_VIOLATION when another handle holds a lock over
 * the bytes), ERROR_NEGATIVE_SEEK for an offset below 0, and ERROR_DISK_FULL
 * for a write wholly past the largest file the file system takes (nothing is
 * written then); fault injection counts them as DosRead and DosWrite.
 * *pcbActual is 0 on failure. */
APIRET PlatReadAt(HFILE hFile, LONGLONG off, PVOID pBuffer, ULONG cb, PULONG pcbActual);
APIRET PlatWriteAt(HFILE hFile, LONGLONG off, const void *pBuffer, ULONG cb, PULONG pcbActual);

/* ---- full names ------------------------------------------------------------
 * The one name of a file however it was spelt, for the tables that know open
 * files by name: absolute (a relative name is taken from the process's
 * current directory), with "." components and repeated slashes dropped.  A
 * ".." goes back to the parent of the directory as it really is: the part of
 * the name up to its last ".." is resolved with its symbolic links when that
 * directory exists (else ".." drops the component before it).  Other
 * symbolic links are kept as named, and a trailing "/" stays.  The file
 * need not exist.  NO_ERROR; ERROR_INVALID_PARAMETER for a null name or
 * buffer, ERROR_FILE_NOT_FOUND for an empty name, ERROR_BUFFER_OVERFLOW when
 * the full name and its NUL do not fit in cbOut, or the code of the
 * failure to read the current directory (ERROR_FILE_NOT_FOUND when it was
 * removed).  *pszOut is left untouched on failure. */
APIRET PlatFullName(const char *pszName, char *pszOut, ULONG cbOut);

/* A hint that the bytes off..off + cb - 1 of a file will be read soon: where
 * the handle's reads come from a map of the file that holds them, their
 * cache lines are asked for now, so that reads at scattered places overlap
 * their waits for memory.  Reads nothing, fails nothing, counts as no call. */
void PlatPrefetch(HFILE hFile, LONGLONG off, ULONG cb);

/* ---- record-lock ranges --------------------------------------------------
 * Record-lock ranges end at or below PLAT_LOCK_END: the bytes from there on
 * belong to the sharing mode of the opens (DosSetFileLocksL refuses a range
 * that reaches them with ERROR_INVALID_PARAMETER). */
#define PLAT_LOCK_END ((LONGLONG)1 << 62)

#ifdef __cplusplus
}
#endif
#endif
