/*
 * qelrun.h - the runtime services the data manager and its callers use:
 * the per-thread reply log, memory pools, the reply chain, the process's
 * table of open handles, process and thread identifiers and the trace
 * switches.  Plain C (C11 and C++20); the library is libqelrun.so.
 *
 * Reading replies.  Every command describes its failures and notable
 * conditions with DDM reply messages, kept in a log of the calling thread
 * until the caller takes them:
 *
 *   uint32_t need = QelRunTakeReplies(NULL, 0);     // bytes the log needs
 *   uint8_t *buf = malloc(need);
 *   QelRunTakeReplies(buf, need);                    // copies and empties it
 *
 * The replies come back oldest first, packed one after another.  Each reply
 * is one DDM object (qelddm.h): its reply code point (0x1201-0x126F,
 * 0xF205-0xF217), then its parameters as DDM objects in the order the
 * data manager built them:
 *
 *   parameter  code point        data
 *   SVRCOD     0x1149            severity, 2 bytes
 *   SRVDGN     0x1153            diagnostic, 4 bytes
 *   RECCNT     0x111A            record count, 4 bytes
 *   RECNBR     0x111D            record number, 4 bytes
 *   MAXOPN     0xF305            maximum opens, 4 bytes
 *   FILNAM     0x110E            name with its NUL (just a NUL when no name was known)
 *   ERRFILNM   0xF301            name with its NUL
 *   NEWFILNM   0xF302            name with its NUL
 *   BASFILNM   0x1103            name with its NUL
 *   BASMGMNM   0xF303            name with its NUL
 *   BASSTGNM   0xF304            name with its NUL
 *   MGMCLSNM   0x1140            name with its NUL
 *   STGCLSNM   0x1141            name with its NUL
 *   KEYVAL     0x1115            key value bytes
 *   CODPNT     0x000C            code point, 2 bytes
 *   ACCMTHCL   0xF306            access method code point, 2 bytes
 *   KEYDEFCD   0xF307            key definition reason, 1 byte
 *   PRCCNVCD   0xF308            conversion reason, 1 byte
 *   SYNERRCD   0xF309            syntax error reason, 1 byte
 *   DTALCKST   0xF30A            data lock state, 1 byte (0xF1)
 *   CSRPOSST   0xF30B            cursor position state, 1 byte (0xF1)
 *   ACCINTLS   0xF30C            code-point list: count (2), then count code points
 *
 * The log holds at most QELRUN_REPLY_LOG_MAX bytes per thread; when a new
 * reply does not fit, the oldest replies are dropped to make room, so a
 * caller that never reads the log keeps working and sees the newest replies.
 *
 * A failed allocation is reported as reply 0x1254 (unexpected system
 * condition) with diagnostic QELRUN_DIAG_NOMEM and severity 16.
 */
#ifndef QEL_INCLUDE_QELRUN_H
#define QEL_INCLUDE_QELRUN_H

#include <stdint.h>

#include "qelddm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the reply log ------------------------------------------------------- */
enum { QELRUN_REPLY_LOG_MAX = 64 * 1024 };   /* bytes per thread */

/* Returns the bytes the calling thread's whole log needs.  When that is at
 * most cbBuf, copies the replies to pBuf, oldest first, and empties the log;
 * otherwise copies nothing and keeps the log. */
uint32_t QelRunTakeReplies(void *pBuf, uint32_t cbBuf);
/* Empties the calling thread's log. */
void QelRunClearReplies(void);

/* The name and meaning of reply code point cp (0x1201-0x126F, 0xF205-0xF217,
 * as qelddm.h lists them): sets *ppszName to its constant's name
 * ("CP_RPY_1251") and *ppszText to what it means ("a parameter, object or
 * option not supported ...") and returns 1; for any other code point sets
 * both to NULL and returns 0.  Either pointer may be NULL. */
int QelRunReplyInfo(uint16_t cp, const char **ppszName, const char **ppszText);

/* Parameter code points of the reply objects (table above); those that are
 * also objects of the data manager are its code points (qelddm.h). */
enum {
  QELRUN_CP_SVRCOD   = 0x1149,
  QELRUN_CP_SRVDGN   = 0x1153,
  QELRUN_CP_RECCNT   = CP_RECCNT,
  QELRUN_CP_RECNBR   = CP_RECNBR,
  QELRUN_CP_FILNAM   = CP_FILNAM,
  QELRUN_CP_KEYVAL   = CP_KEYVAL,
  QELRUN_CP_BASFILNM = CP_BASFILNM,
  QELRUN_CP_CODPNT   = 0x000C,
  QELRUN_CP_MGMCLSNM = CP_MGMCLSNM,
  QELRUN_CP_STGCLSNM = CP_STGCLSNM,
  QELRUN_CP_ERRFILNM = 0xF301,
  QELRUN_CP_NEWFILNM = 0xF302,
  QELRUN_CP_BASMGMNM = 0xF303,
  QELRUN_CP_BASSTGNM = 0xF304,
  QELRUN_CP_MAXOPN   = 0xF305,
  QELRUN_CP_ACCMTHCL = 0xF306,
  QELRUN_CP_KEYDEFCD = 0xF307,
  QELRUN_CP_PRCCNVCD = 0xF308,
  QELRUN_CP_SYNERRCD = 0xF309,
  QELRUN_CP_DTALCKST = 0xF30A,
  QELRUN_CP_CSRPOSST = 0xF30B,
  QELRUN_CP_ACCINTLS = 0xF30C
};

/* The out-of-memory reply: code point, and the diagnostic it carries
 * (the classic "not enough memory" return code). */
enum { QELRUN_RPY_NOMEM = CP_RPY_1254, QELRUN_DIAG_NOMEM = 8 };

/* ---- the reply chain -------------------------------------------------------
 * A reply is built by a chain of calls on the calling thread: each Build_
 * call takes its value(s) and the previous call's result, and returns the
 * value for the next call.  A chain starts with prev = NULL (which abandons
 * any reply the thread had begun and not logged) and ends with LogRpyMsg.
 * The value is an opaque reference to the reply being built, kept in
 * per-thread storage; it is valid only on the thread that made it. */
void *Build_srvdgn(uint32_t one, uint32_t diag, void *prev); /* one: always 1 */
void *Build_reccnt(uint32_t reccnt, void *prev);
void *Build_recnbr(uint32_t recnbr, void *prev);
void *Build_maxopn(uint32_t maxopn, void *prev);
/* Names: a NUL-terminated string; NULL gives an empty name (just the NUL). */
void *Build_filnam(const char *name, void *prev);
void *Build_errfilnm(const char *name, void *prev);
void *Build_newfilnm(const char *name, void *prev);
void *Build_basfilnm(const char *name, void *prev);
void *Build_basmgmnm(const char *name, void *prev);
void *Build_basstgnm(const char *name, void *prev);
void *Build_mgmclsnm(const char *name, void *prev);
void *Build_stgclsnm(const char *name, void *prev);
/* A key value of cbKey bytes (NULL or 0 bytes: an empty value). */
void *Build_keyval(const void *pKey, uint32_t cbKey, void *prev);
void *Build_codpnt(uint16_t cp, void *prev);
void *Build_accmthcl(uint16_t cp, void *prev);
void *Build_keydefcd(uint8_t reason, void *prev);
void *Build_prccnvcd(uint8_t reason, void *prev);
void *Build_synerrcd(uint8_t reason, void *prev);
void *Build_dtalckst(uint8_t state, void *prev);   /* state: always 0xF1 */
void *Build_csrposst(uint8_t state, void *prev);   /* state: always 0xF1 */
/* count code points from pCps (count 4; at most 4 are taken; NULL gives zeros). */
void *Build_accintls(uint16_t count, const uint16_t *pCps, void *prev);
void *Build_svrcod(uint16_t sev, void *prev);
/* Ends the chain: logs the reply with this code point into the thread's log.
 * Returns 0 when logged; otherwise a nonzero severity (16 when the reply is
 * too big for the log or storage ran out) and nothing is logged.  Either way
 * the chain is finished. */
uint16_t LogRpyMsg(uint16_t codepoint, void *prev);

/* ---- memory pools ----------------------------------------------------------
 * Every block lives in the system's shared data area, at one address in
 * every process; a pool handle is valid in every process of the system. */
#define QELRUN_NEW_POOL ((uint32_t)0xFFFFFFFFu)
enum {
  QELRUN_MEM_WORK    = 0,   /* work blocks, names, attribute buffers */
  QELRUN_MEM_AIXWORK = 1,   /* an alternate-index work block */
  QELRUN_MEM_SHARED  = 2,   /* AFE, OFI, record buffers */
  QELRUN_MEM_INDEX   = 3    /* index structures */
};
/* Allocates cb bytes (not cleared) of a kind 0-3 from the pool *phPool;
 * *phPool == QELRUN_NEW_POOL makes a new pool and stores its handle back.
 * NULL when out of memory, for a bad pool or kind, or when the shared data
 * area cannot be attached; *phPool is then unchanged. */
void *GetMemory(uint32_t *phPool, uint32_t cb, uint32_t kind);
/* Frees a block of that kind (it leaves the pool it came from); a NULL
 * block with kind 0 releases the whole pool hPool: every block it still
 * holds, whatever the kind, and the pool itself.  A NULL block with another
 * kind does nothing.  Returns 0, ERROR_INVALID_HANDLE (6) for a pool that
 * does not exist, or ERROR_INVALID_PARAMETER (87) for a pointer that is not
 * a live block or a kind that differs from the block's; then nothing is
 * freed.  Callers may ignore the result. */
uint32_t FreeMemory(uint32_t hPool, void *pBlock, uint32_t kind);
/* Logs the out-of-memory reply and returns severity 16, which the caller
 * returns. */
uint16_t LogOutofMemory(void);
/* System-wide counts of live pools and blocks (diagnostics and tests). */
void QelRunMemCounts(uint32_t *pnPools, uint32_t *pnBlocks);
/* Recovery after processes of the system ended without releasing their
 * pools: releases every pool whose creating process is gone, except those
 * keep(handle, ctx) answers nonzero for (pools that shared structures still
 * own).  Returns the number of pools released.  The caller serialises it
 * with every other use of pools (the data manager's API mutex). */
uint32_t QelRunReleasePoolsOfGone(int (*keep)(uint32_t hPool, void *ctx), void *ctx);

/* ---- the process's table of open handles -----------------------------------
 * Process record: native layout; the table pointer addresses the handle
 * table, which is a 16-byte header followed by 16-byte entries:
 *
 *   entry  offset width  field
 *          0      8      the handle (native pointer); 0 = a free slot, skipped
 *          8      4      reserved (0)
 *          12     2      in-use marker: nonzero for every slot ever used;
 *                        the first entry with marker 0 ends the table
 *          14     2      reserved (0)
 *
 * The table belongs to the calling process; it is kept under a lock of the
 * process, and removing a handle never moves it, so a walk that closes
 * handles one by one stays valid. */
typedef struct QelRunHandleEntry {
  void    *hFile;
  uint32_t ulReserved;
  uint16_t usInUse;
  uint16_t usReserved;
} QelRunHandleEntry;

typedef struct QelRunHandleTable {
  uint32_t cEntries;       /* entries after the header, the final end marker included */
  uint32_t cInUse;         /* entries with a nonzero marker */
  uint32_t aulReserved[2];
} QelRunHandleTable;

static inline QelRunHandleEntry *QelRunHandleEntries(QelRunHandleTable *pTable) {
  return (QelRunHandleEntry *)(void *)(pTable + 1);
}

typedef struct QelRunProcess {
  uint32_t ulPid;                  /* the process identifier */
  uint32_t ulReserved;
  QelRunHandleTable *pHandleTable; /* never null once SearchPidTid succeeded */
} QelRunProcess;

typedef struct QelRunThread {      /* unused by the data manager */
  uint32_t ulTid;
  uint32_t ulReserved;
} QelRunThread;

/* Enters a handle the data manager gave out.  Returns 0, or
 * ERROR_NOT_ENOUGH_MEMORY (8) when the table cannot grow; a null handle
 * is refused with ERROR_INVALID_PARAMETER (87). */
uint32_t QelRunAddHandle(void *hFile);
/* Removes a handle entered before (its slot becomes free); others: no effect. */
void QelRunRemoveHandle(void *hFile);
/* *ppProc: the calling process's record (QelRunProcess), *ppThread: the
 * calling thread's record (QelRunThread); either may be NULL.  Returns 0,
 * or ERROR_NOT_ENOUGH_MEMORY (8) when the table cannot be made (the
 * pointers are then NULL). */
uint32_t SearchPidTid(void **ppProc, void **ppThread);
/* Process identifier and Linux thread identifier, for trace entries. */
uint32_t GetProcessInfo(void);
uint32_t GetThreadInfo(void);
/* Records a temporary file made by the calling process: it is deleted when
 * the process ends normally (exit or return from main).  flag: 1 for a
 * record file, 0 for an alternate index; both are deleted the same way. */
void ChainTmpFile(const char *name, uint32_t flag);

/* ---- trace switches ----------------------------------------------------------
 * The runtime owns the first QELRUN_ROOT_SIZE bytes of the shared data
 * area's root region; the data manager's globals start after them. */
enum { QELRUN_ROOT_SIZE = 4096 };
/* Trace level mask bit groups. */
enum {
  QELRUN_TRACE_PARMS = 0x59,   /* command parameters */
  QELRUN_TRACE_REPLY = 0x40,   /* reply building and index work */
  QELRUN_TRACE_OPEN  = 0x6A,   /* open-file structures */
  QELRUN_TRACE_LOCKS = 0x74    /* locks */
};
#define QELRUN_TRACE_SEM_NAME "\\SEM32\\HUV$TRAC"
/* The system's trace level mask (0 when the shared data area is missing). */
uint16_t TraceLevelMask(void);
/* This process's handle of the trace mutex, 0 when no trace tool runs.  The
 * mutex is opened once per run of the tool; with no tool running this makes
 * no system call. */
uint32_t TraceSemHandle(void);
/* For the trace tool: set the mask; announce that the tool runs (1: after it
 * created the trace mutex and buffer) or stopped (0).  Return 0 or the
 * code of a failed attach to the shared data area. */
uint32_t QelRunSetTraceLevelMask(uint16_t mask);
uint32_t QelRunSetTraceActive(int active);

#ifdef __cplusplus
}
#endif
#endif
