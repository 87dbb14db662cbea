// The request entry: LDMRouter, its dispatch table, and CloseFile.
//
// LDMRouter runs one command for the service's API layer:
//   1. makes tracing ready for this process (the trace tool may have started
//      since the last command);
//   2. refuses the handle-based commands of the file-class check on a file of
//      the unsupported class 0x1465, without taking the API mutex;
//   3. takes the API mutex, calls the worker of the function code's slot and
//      releases the mutex;
//   4. returns the low 16 bits of the worker's result.
// A process whose start-up failed answers every command with severity 16 and
// the start-up reply (entry.h).  Codes without a worker (codes outside 0-50,
// and any slot whose worker has not landed) answer severity 16 with reply
// 0x1251 carrying the function code as its code point.
#include <array>
#include <atomic>
#include <cstring>

#include "entry/entry.h"
#include "entry/workers.h"
#include "platform/platform.h"
#include "qelldm.h"
#include "qelrun.h"

// ---- the dispatch table -------------------------------------------------------

uint32_t LdmNoWorker(void *) { return LdmNoWorkerAnswer(LDM_FC_QueryOpens); }

uint16_t LdmNoWorkerAnswer(int32_t functionCode) {
  uint16_t sev = SEV_SEVERE;
  (void)BldErrMsg(CP_RPY_1251, SEV_SEVERE, nullptr, static_cast<uint16_t>(functionCode), 0, 0,
                  nullptr, &sev);
  return sev;
}

namespace {

// The workers of the codes that share one; each worker replaces its entry
// here (and its slots below) when it lands.
constexpr LdmWorker kForceBuffer = w_DDMForceBuffer;
constexpr LdmWorker kTruncFile = w_DDMTruncFile;

constexpr std::array<LdmWorker, LDM_FC_COUNT> kDispatch = {
    w_DDMCloseRF,  //  0 w_DDMCloseRF
    w_DDMClrFil,  //  1 w_DDMClrFil
    w_DDMCopyFile, //  2 w_DDMCopyFile
    w_DDMCreateAltIndex,  //  3 w_DDMCreateAltIndex
    w_DDMCreateRecFile,  //  4 w_DDMCreateRecFile
    w_DDMDelFil,  //  5 w_DDMDelFil
    w_DDMDelRec,   //  6 w_DDMDelRec
    w_DDMQueryFileInfo,  //  7 w_DDMQueryFileInfo
    w_DDMQueryPathInfo,  //  8 w_DDMQueryPathInfo
    w_DDMGetRec,   //  9 w_DDMGetRec
    w_DDMInsRecEF, // 10 w_DDMInsRecEF
    w_DDMInsRecKy, // 11 w_DDMInsRecKy
    w_DDMInsRecNb, // 12 w_DDMInsRecNb
    w_DDMLodRecF,  // 13 w_DDMLodRecF
    w_DDMLodRecNxt,  // 14 w_DDMLodRecNxt
    w_DDMModRec,   // 15 w_DDMModRec
    w_DDMOpenRF,   // 16 w_DDMOpenRF
    w_DDMRnmFil,  // 17 w_DDMRnmFil
    w_DDMSetBOF,   // 18 w_DDMSetBOF
    w_DDMSetEOF,   // 19 w_DDMSetEOF
    w_DDMSetFileInfo,    // 20 w_DDMSetFileInfo
    w_DDMSetFrs,   // 21 w_DDMSetFrs
    w_DDMSetKey,  // 22 w_DDMSetKey
    w_DDMSetKeyFr, // 23 w_DDMSetKeyFr
    w_DDMSetKeyLm, // 24 w_DDMSetKeyLm
    w_DDMSetKeyLs, // 25 w_DDMSetKeyLs
    w_DDMSetKeyNx, // 26 w_DDMSetKeyNx
    w_DDMSetKeyPr, // 27 w_DDMSetKeyPr
    w_DDMSetLst,   // 28 w_DDMSetLst
    w_DDMSetMns,   // 29 w_DDMSetMns
    w_DDMSetNbr,   // 30 w_DDMSetNbr
    w_DDMSetNxt,   // 31 w_DDMSetNxt
    w_DDMSetNxtKe, // 32 w_DDMSetNxtKe
    w_DDMSetPathInfo,    // 33 w_DDMSetPathInfo
    w_DDMSetPls,   // 34 w_DDMSetPls
    w_DDMSetPrv,   // 35 w_DDMSetPrv
    w_DDMSetUpdKy, // 36 w_DDMSetUpdKy
    w_DDMSetUpdNb, // 37 w_DDMSetUpdNb
    w_DDMUldRecF,  // 38 w_DDMUldRecF
    w_DDMUldRecNxt,  // 39 w_DDMUldRecNxt
    w_DDMUnlImpLk, // 40 w_DDMUnlImpLk
    kForceBuffer,  // 41 w_DDMForceBuffer
    kForceBuffer,  // 42 w_DDMForceBuffer
    kForceBuffer,  // 43 w_DDMForceBuffer
    kTruncFile,    // 44 w_DDMTruncFile
    kTruncFile,    // 45 w_DDMTruncFile
    kTruncFile,    // 46 w_DDMTruncFile
    kTruncFile,    // 47 w_DDMTruncFile
    kTruncFile,    // 48 w_DDMTruncFile
    w_DDMQueryOpens,  // 49 w_DDMQueryOpens
    w_DDMConvert,  // 50 w_DDMConvert
};
static_assert(kDispatch.size() == 51, "one slot per function code 0-50");
static_assert(kDispatch[41] == kDispatch[42] && kDispatch[42] == kDispatch[43],
              "codes 41-43 reach one force-buffer worker");
static_assert(kDispatch[44] == kDispatch[45] && kDispatch[45] == kDispatch[46] &&
                  kDispatch[46] == kDispatch[47] && kDispatch[47] == kDispatch[48],
              "codes 44-48 reach one truncate worker");
// Every code has its worker.
constexpr bool everyCodeServed() {
  for (int32_t fc = 0; fc < LDM_FC_COUNT; ++fc)
    if (kDispatch[fc] == LdmNoWorker) return false;
  return true;
}
static_assert(everyCodeServed(), "every function code has a worker");

// The codes whose first parameter is the handle of an open and that are
// refused on a file of class 0x1465.
constexpr std::array<bool, LDM_FC_COUNT> kClassChecked = [] {
  std::array<bool, LDM_FC_COUNT> t{};
  for (int fc : {6, 7, 10, 11, 12, 14, 15, 20, 22, 23, 24, 25, 26, 27, 29, 30, 32, 34, 36, 37,
                 40, 43, 48})
    t[fc] = true;
  return t;
}();
static_assert(kClassChecked[43] && !kClassChecked[41] && !kClassChecked[42],
              "of the force-buffer codes only 43 is checked");
static_assert(kClassChecked[48] && !kClassChecked[44] && !kClassChecked[47],
              "of the truncate codes only 48 is checked");

LdmWorker slotWorker(int32_t functionCode) {
  if (LdmWorker w = LdmRouterTestSlot(functionCode)) return w;
  return kDispatch[functionCode];
}

// ---- the steps of a command --------------------------------------------------

// Step 1: this process's trace handle, and the shared trace-active flag.
// The runtime's handle follows the trace tool's runs.  Without it the router
// opens the trace mutex by name itself, once: the handle is kept in
// hsemTraceOpened for the following commands (an open on every command would
// raise the mutex's open count without end), closed as soon as the runtime
// has a handle again, and dropped by the trace writer if it proves invalid.
void makeTraceReady() {
  std::atomic_ref<uint32_t> trcAct(pLdmShared->TrcAct);
  hsemTrace = TraceSemHandle();
  if (LDMTraceIsOn == 0) return;
  if (hsemTrace != 0) {
    if (HMTX hOwn = hsemTraceOpened.exchange(0, std::memory_order_acq_rel); hOwn != 0)
      (void)DosCloseMutexSem(hOwn);
    trcAct.store(1, std::memory_order_relaxed);
    return;
  }
  HMTX h = hsemTraceOpened.load(std::memory_order_acquire);
  if (h == 0) {
    if (DosOpenMutexSem(kTraceMutexName, &h) != NO_ERROR) {
      hsemTrace = 0;
      trcAct.store(0, std::memory_order_relaxed);
      return;
    }
    // Another thread of this process may have opened it at the same moment:
    // keep one open.
    if (HMTX hKept = 0;
        !hsemTraceOpened.compare_exchange_strong(hKept, h, std::memory_order_acq_rel)) {
      (void)DosCloseMutexSem(h);
      h = hKept;
    }
  }
  hsemTrace = h;
  trcAct.store(1, std::memory_order_relaxed);
}

// Step 2: the data-file OFI of the open named by the block's first field, when
// the code is checked and that open's file is of class 0x1465; else null.
// A handle that does not lead to an AFE in the shared data area is left to the
// worker, which reports it.
OFI *refusedOpen(int32_t functionCode, const void *pParms) {
  if (!kClassChecked[functionCode] || pParms == nullptr) return nullptr;
  LDMHANDLE hFile = nullptr;
  std::memcpy(&hFile, pParms, sizeof hFile);
  if (hFile == nullptr || !PlatAreaContains(hFile)) return nullptr;
  OFI *pBase = hFile->pBaseLink;
  if (pBase == nullptr || !PlatAreaContains(pBase)) return nullptr;
  const AFE *pAFE = pBase->pAFE;
  if (pAFE == nullptr || !PlatAreaContains(pAFE)) return nullptr;
  return pAFE->fileClass == CP_FILCLS_UNSUPPORTED ? pBase : nullptr;
}

// The answer when even the recovery of APIlockit did not get the mutex: the
// command does not run.
uint16_t lockFailedAnswer(uint16_t rc) {
  uint16_t sev = SEV_SEVERE;
  (void)BldErrMsg(CP_OS_ERROR, SEV_SEVERE, nullptr, rc, 0, 0, nullptr, &sev);
  return sev;
}

}  // namespace

// ---- entry points -------------------------------------------------------------

uint32_t LDMRouter(int32_t functionCode, void *pParms) {
  if (!LdmStartupEnsure()) return LdmStartupAnswer();
  makeTraceReady();
  if (functionCode < 0 || functionCode >= LDM_FC_COUNT) return LdmNoWorkerAnswer(functionCode);

  if (OFI *pRefused = refusedOpen(functionCode, pParms)) {
    uint16_t sev = SEV_ERROR;
    (void)BldErrMsg(CP_RPY_123B, SEV_ERROR, pRefused, 1, 0, 0, nullptr, &sev);
    return sev;
  }

  LdmWorker worker = slotWorker(functionCode);
  Anchor *pAnchor = pLdmShared->pAPIAnchor;
  if (uint16_t rc = APIlockit(pAnchor); rc != 0) return lockFailedAnswer(rc);
  uint32_t result = worker == LdmNoWorker ? LdmNoWorkerAnswer(functionCode) : worker(pParms);
  APIunlockit(pAnchor);
  return result & 0xFFFFu;
}

// CloseFile, the third entry point, is the close routine of the files
// subsystem (files/qelfile1.cpp).

// No slot is replaced outside a test program (workers.h).
__attribute__((weak)) LdmWorker LdmRouterTestSlot(int32_t functionCode) {
  (void)functionCode;
  return nullptr;
}
