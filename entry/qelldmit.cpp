// Start-up of the data manager in a process: initdata.
//
// Every process reads its own trace switch from TORVTRACELEVEL and attaches
// the system's shared data area.  The shared anchors (the AFE table's head
// and mutex, the API mutex) are built once per system, by whichever process
// wins the build claim in the shared globals; a process that finds a build
// in progress waits for it to end, and one that finds a failed build (the
// claim given back, or its holder gone without finishing) builds again.  A build that failed part-way left its
// named API mutex behind, so a later build opens that mutex instead of
// creating it.
//
// The outcome is kept in gLdmStartup: a process whose start-up failed answers
// every command with severity 16 and a reply that carries the return code
// that stopped it.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "entry/entry.h"
#include "index/index.h"
#include "platform/platform.h"
#include "qelrun.h"

LdmStartup gLdmStartup = {LDM_START_NOT_RUN, 0};

namespace {

// Serialises start-up between the threads of this process.
std::mutex gStartLock;

// How long a process waits for another process's build of the anchors.
constexpr auto kBuildWait = std::chrono::seconds(10);
constexpr auto kBuildPoll = std::chrono::milliseconds(1);

constexpr char kTraceEnvName[] = "TORVTRACELEVEL";

// The access-intent code points by intent bit 1, 2, 4, 8.
constexpr uint16_t kAccList[4] = {CP_ACCINT_GET, CP_ACCINT_INS, CP_ACCINT_MOD,
                                  CP_ACCINT_DEL};

struct StepText {
  LdmStartStep step;
  const char *text;
};
constexpr StepText kStepTexts[] = {
    {LDM_START_NOT_RUN, "start-up has not run"},
    {LDM_START_OK, "started"},
    {LDM_START_AREA, "the shared data area could not be attached"},
    {LDM_START_HEAP, "the shared memory heap was left damaged by a process that ended; the system "
                     "starts afresh once all its processes ended"},
    {LDM_START_LAYOUT, "the shared globals belong to another layout"},
    {LDM_START_AFEANCHOR, "the AFE table's mutex could not be made"},
    {LDM_START_APIANCHOR, "the API mutex could not be made or opened"},
    {LDM_START_MAXPATH, "the maximum path length could not be read"},
    {LDM_START_BUSY, "another process's start-up did not finish"},
    {LDM_START_SYSTEM, "LDM_SYSTEM cannot name a system (empty, holding '/' or too long)"},
    {LDM_START_FAULT, "LDM_FAULT holds an entry that is not service:nth:rc[:times] of a known service"},
    {LDM_START_INDEX, "an index setting (LDM_INDEX_REACH, LDM_INDEX_CACHE_MB, LDM_INDEX_TOTAL_MB) "
                      "is not a number in its range"},
};

uint32_t startFailed(LdmStartStep step, uint32_t rc) {
  gLdmStartup.step = step;
  gLdmStartup.rc = rc;
  return 0;
}

LdmShared *sharedOfArea() {
  return static_cast<LdmShared *>(
      static_cast<void *>(static_cast<uint8_t *>(PlatAreaRoot()) + QELRUN_ROOT_SIZE));
}

bool stampMatches(const LdmShared *p) {
  return p->magic == LDM_SHARED_MAGIC && p->layoutVersion == LDM_SHARED_VERSION &&
         p->cbShared == sizeof(LdmShared);
}

void linksEmpty(Anchor *pAnchor) {
  pAnchor->links.prev = &pAnchor->links;
  pAnchor->links.next = &pAnchor->links;
}

// Builds the shared anchors into p; the caller holds the build claim.
// Returns LDM_START_OK, or the failed step with its return code in *prc
// (what was already made stays, and DLL_Initialized stays 0).
[[nodiscard]] LdmStartStep buildAnchors(LdmShared *p, uint32_t *prc) {
  *prc = 0;
  if (p->magic != 0 && !stampMatches(p)) {
    *prc = ERROR_INVALID_DATA;
    return LDM_START_LAYOUT;
  }
  p->magic = LDM_SHARED_MAGIC;
  p->layoutVersion = LDM_SHARED_VERSION;
  p->cbShared = sizeof(LdmShared);
  std::memcpy(p->APIANCSM, kApiMutexName, sizeof kApiMutexName);
  std::memcpy(p->cpAccList, kAccList, sizeof kAccList);
  p->KeyFileAnchor = nullptr;
  p->gl_MaxRecLen = 0;

  // The AFE table: an unnamed mutex other processes may open, and an empty list.
  p->pAFEAnchor = &p->AFEAnchor;
  HMTX h = 0;
  APIRET rc = DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 0);
  if (rc == NO_ERROR) rc = DosOpenMutexSem(nullptr, &h);
  if (rc != NO_ERROR) {
    *prc = rc;
    return LDM_START_AFEANCHOR;
  }
  p->AFEAnchor.hmtx = h;
  linksEmpty(&p->AFEAnchor);

  // The API mutex, named.  It still exists after a build that failed later
  // on (or was made by a command's recovery meanwhile): then it is opened.
  p->pAPIAnchor = &p->APIAnchor;
  linksEmpty(&p->APIAnchor);
  h = 0;
  rc = DosCreateMutexSem(p->APIANCSM, &h, DC_SEM_SHARED, 0);
  if (rc == NO_ERROR || rc == ERROR_DUPLICATE_NAME) rc = DosOpenMutexSem(p->APIANCSM, &h);
  if (rc != NO_ERROR) {
    *prc = rc;
    return LDM_START_APIANCHOR;
  }
  p->APIAnchor.hmtx = h;

  ULONG maxPath = 0;
  rc = DosQuerySysInfo(QSV_MAX_PATH_LENGTH, QSV_MAX_PATH_LENGTH, &maxPath, sizeof maxPath);
  if (rc != NO_ERROR) {
    uint16_t sev = SEV_OK;
    (void)BldErrMsg(CP_OS_ERROR, SEV_ERROR, nullptr, rc, 0, 0, nullptr, &sev);
    *prc = rc;
    return LDM_START_MAXPATH;
  }
  p->MaxPathLength = maxPath;
  return LDM_START_OK;
}

}  // namespace

const char *LdmStartStepText(LdmStartStep step) {
  for (const StepText &t : kStepTexts)
    if (t.step == step) return t.text;
  return "unknown start-up step";
}

uint16_t LdmStartupAnswer() {
  uint16_t sev = SEV_SEVERE;
  (void)BldErrMsg(CP_RPY_1254, SEV_SEVERE, nullptr, gLdmStartup.rc, 0, 0, nullptr, &sev);
  return sev;
}

uint32_t initdata() {
  std::lock_guard<std::mutex> guard(gStartLock);

  // The trace switch: every process, every time.
  PCSZ pszValue = nullptr;
  LDMTraceIsOn = DosScanEnv(kTraceEnvName, &pszValue) == NO_ERROR ? LdmTraceSwitchOf(pszValue) : 0;
  // The index engine's settings: every process, every time.
  const char *pszBadSetting = nullptr;
  if (!IndexReadSettings(&pszBadSetting)) return startFailed(LDM_START_INDEX, ERROR_INVALID_PARAMETER);

  // Settings with a typo are refused rather than ignored: a process meant to
  // share a system with others must not quietly run in another one.
  APIRET rc = PlatSystemCheck();
  if (rc != NO_ERROR) return startFailed(LDM_START_SYSTEM, rc);
  rc = PlatFaultEnvCheck();
  if (rc != NO_ERROR) return startFailed(LDM_START_FAULT, rc);
  rc = PlatAreaAttach();
  if (rc == ERROR_GEN_FAILURE) return startFailed(LDM_START_HEAP, rc);
  if (rc != NO_ERROR) return startFailed(LDM_START_AREA, rc);
  LdmShared *p = sharedOfArea();
  std::atomic_ref<uint32_t> initialized(p->DLL_Initialized);
  std::atomic_ref<uint32_t> claim(p->initClaim);

  const auto deadline = std::chrono::steady_clock::now() + kBuildWait;
  for (;;) {
    if (initialized.load(std::memory_order_acquire) == 1) {
      // A later process (or a later call): only the trace switch was ours to set.
      if (!stampMatches(p)) return startFailed(LDM_START_LAYOUT, ERROR_INVALID_DATA);
      break;
    }
    uint32_t holder = LDM_CLAIM_FREE;
    if (claim.compare_exchange_strong(holder, PlatProcessId(), std::memory_order_acq_rel)) {
      uint32_t rcBuild = 0;
      LdmStartStep step = buildAnchors(p, &rcBuild);
      if (step != LDM_START_OK) {
        claim.store(LDM_CLAIM_FREE, std::memory_order_release);
        return startFailed(step, rcBuild);
      }
      initialized.store(1, std::memory_order_release);
      break;
    }
    // A builder that died before finishing leaves its claim behind: take it
    // back so the anchors are built again.
    // (The failed exchange left the holder's process id in `holder`.)
    if (holder != LDM_CLAIM_FREE && !PlatProcessAlive(holder)) {
      claim.compare_exchange_strong(holder, LDM_CLAIM_FREE, std::memory_order_acq_rel);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return startFailed(LDM_START_BUSY, ERROR_TIMEOUT);
    std::this_thread::sleep_for(kBuildPoll);
  }
  pLdmShared = p;
  pTrcAct = &p->TrcAct;
  gLdmStartup.step = LDM_START_OK;
  gLdmStartup.rc = 0;
  return 1;
}

bool LdmStartupEnsure() {
  {
    std::lock_guard<std::mutex> guard(gStartLock);
    if (gLdmStartup.step == LDM_START_OK) return true;
    if (gLdmStartup.step != LDM_START_NOT_RUN) return false;
  }
  return initdata() == 1;
}
