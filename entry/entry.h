/*
 * entry.h - what the request-entry subsystem offers the rest of the data
 * manager: the shared and per-process globals, start-up, serialisation, and
 * the reply messages.
 */
#ifndef QEL_ENTRY_ENTRY_H
#define QEL_ENTRY_ENTRY_H

#include <atomic>
#include <cstdint>

#include "qelofi.h"
#include "qelrun.h"
#include "trace/trace.h"  // the trace switches (hsemTrace, LDMTraceIsOn, ...)

// ---- globals ---------------------------------------------------------------
// The data manager's shared globals: one copy in the shared data area, at the
// same address in every process, right after the runtime library's part of
// the area's root region (QELRUN_ROOT_SIZE bytes at PlatAreaRoot()).  The
// area is all zero when its first user creates it; the process that builds
// the anchors stamps magic, layoutVersion and cbShared first, and a process
// that finds another stamp refuses to start.
struct LdmShared {
  uint32_t magic;            // LDM_SHARED_MAGIC once laid out
  uint32_t DLL_Initialized;  // 1 once the shared anchors exist
  Anchor AFEAnchor;          // head of the AFE table and its mutex
  Anchor *pAFEAnchor;
  Anchor APIAnchor;          // holds the API mutex's handle
  Anchor *pAPIAnchor;
  char APIANCSM[32];         // "\sem32\TORV\APIANC"
  void *KeyFileAnchor;       // head of the list of open index files (index/), null when none
  uint32_t TrcAct;           // trace output active, shared by all processes
  uint32_t MaxPathLength;    // the system's maximum path length
  uint32_t gl_MaxRecLen;     // kept by copy and convert
  uint16_t cpAccList[4];     // access-intent code points by intent bit 1, 2, 4, 8
  uint32_t layoutVersion;    // LDM_SHARED_VERSION
  uint32_t cbShared;         // sizeof(LdmShared) of the builder
  uint32_t initClaim;        // process id of the one building the anchors, 0 = none (atomic)
  uint32_t nRecoveries;      // recoveries after a lock's owner died (LdmRecover)
  uint32_t lastDeadOwner;    // process id the last recovery named
  uint32_t heapRecoveriesSeen; // heap-lock recoveries already reported
};

enum : uint32_t {
  LDM_SHARED_MAGIC = 0x4D444C51,  // "QLDM"
  LDM_SHARED_VERSION = 4
};
// initClaim: FREE, or the process id of the process building the anchors.
// A build that fails puts the claim back to FREE so that a later start-up
// tries again; a build that succeeds leaves it taken and sets
// DLL_Initialized.  A claim whose process is gone is taken back.
enum : uint32_t { LDM_CLAIM_FREE = 0 };

// The API mutex's name.
inline constexpr char kApiMutexName[] = "\\sem32\\TORV\\APIANC";

// The shared globals; null until initdata succeeded in this process.
extern LdmShared *pLdmShared;

// ---- start-up ------------------------------------------------------------------
// The outcome of this process's start-up.  Every command of a process whose
// start-up failed answers severity 16 with reply 0x1254 whose diagnostic is
// the return code that stopped it (LdmStartupAnswer).
enum LdmStartStep : uint16_t {
  LDM_START_NOT_RUN = 0,    // initdata has not run in this process
  LDM_START_OK = 1,         // started
  LDM_START_AREA = 2,       // the shared data area could not be attached
  LDM_START_LAYOUT = 3,     // the shared globals carry another layout's stamp
  LDM_START_AFEANCHOR = 4,  // the AFE table's mutex could not be made
  LDM_START_APIANCHOR = 5,  // the API mutex could not be made or opened
  LDM_START_MAXPATH = 6,    // the maximum path length could not be read
  LDM_START_BUSY = 7,       // another process's build of the anchors did not end
  LDM_START_SYSTEM = 8,     // LDM_SYSTEM names no usable system
  LDM_START_FAULT = 9,      // LDM_FAULT holds an entry that names no service
  LDM_START_INDEX = 10,     // an index setting (LDM_INDEX_...) holds a value it cannot take
  LDM_START_HEAP = 11       // a process ended inside the shared heap and left it beyond rebuilding
};
struct LdmStartup {
  LdmStartStep step;  // LDM_START_OK, or the step that failed
  uint32_t rc;        // the operating-system return code of the failure, else 0
};
// This process's start-up state (written by initdata).
extern LdmStartup gLdmStartup;
// A text naming a start-up step, for messages.
const char *LdmStartStepText(LdmStartStep step);
// The answer of every command after a failed start-up: logs reply 0x1254
// (severity 16, diagnostic gLdmStartup.rc) and returns 16 (or the larger
// severity of a failed log).
uint16_t LdmStartupAnswer();

// Start-up: reads the trace switch, attaches the shared data area and, in the
// first process, builds the shared anchors.  1 on success, 0 on failure
// (gLdmStartup then says why).  May be called again after a failure: the
// build starts again where the anchors are missing.
uint32_t initdata();
// True when this process has started; runs initdata first when it has not
// run yet in this process (a failed start-up is not tried again).
bool LdmStartupEnsure();

// The date and time of the system clock.
struct OSDATE {
  uint16_t year;
  uint8_t month, day, hours, minutes, seconds;
};
// 0, or the severity of reply 0xF000 when the clock cannot be read (the record
// is then left as it was).
uint16_t GetOSDate(OSDATE *pDate);
// The fields GetOSDate keeps of a clock reading (hundredths, time zone and
// weekday are dropped).
void LdmOSDateOf(const DATETIME *pdt, OSDATE *pDate);

// ---- serialisation -----------------------------------------------------------
// Requests the API mutex without time limit; 0 when it is held.  When the
// request reports that the owner died, the shared state is recovered
// (LdmRecover) and the mutex is held all the same; the wait ends as soon as
// the owner releases the mutex or ends.
// Expects pLdmShared to be set.  When even reopening or recreating the mutex
// does not get it, returns the code of the last request (the mutex is then
// not held and the caller must not do the work it guards).
[[nodiscard]] uint16_t APIlockit(Anchor *pAnchor);
// Releases the anchor's mutex once.
void APIunlockit(Anchor *pAnchor);
// Recovery after the owner of a lock of the system (named by pszLock: "API
// mutex", "AFE table", "memory heap") died holding it; the caller holds the
// API mutex.  Gives back what the dead processes held and checks what they
// may have left half changed (FilesRecoverDeadOwner), then writes a trace
// entry and reply 0xF219 (severity 4 in the reply; the command's own
// answer is not changed) naming the dead process.  deadPid 0: not known.
void LdmRecover(const char *pszLock, uint32_t deadPid);
// Table and entry lock points: trace entries only; always 0.
uint16_t LockTblAFE(const char *procnam);
uint16_t UnLockTblAFE(const char *procnam);
uint16_t LockAFE(AFE *pAFE, const char *procnam);
uint16_t UnLockAFE(AFE *pAFE, const char *procnam);

// ---- reply messages ----------------------------------------------------------
// Builds the reply `codepoint` with the parameters its row carries.  Returns 0
// when the reply was logged, else the nonzero severity of the failure (16 for
// an unknown code point, which logs nothing); stores the larger of that and
// svrcod in *pResult (when pResult is not null).  The file name the reply
// carries is that of the file pOfi's open works through (base link, then
// access-path link), or ptr when pOfi is null.  CP_OS_ERROR (0xF000) is not a
// reply: variable is an operating-system return code handed to Err_Msg, and
// *pResult then also keeps the mapped reply's severity 8.
uint16_t BldErrMsg(uint16_t codepoint, uint16_t svrcod, OFI *pOfi, uint32_t variable,
                   uint32_t reccnt, uint32_t recnbr, const void *ptr, uint16_t *pResult);
// Builds the reply for an operating-system return code (severity 8; a code
// not in its table gives 0x1254 with diagnostic 2).  pFileName goes with the
// reply as ptr; pOfi, when given, supplies the handle diagnostic, the current
// record number of a lock violation and, for the replies that name the open's
// file, the file name.  Returns and stores what BldErrMsg does.
uint16_t Err_Msg(uint16_t rc, OFI *pOfi, const char *pFileName, uint16_t *pResult);

#endif
