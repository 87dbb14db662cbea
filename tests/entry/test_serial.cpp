// Serialisation: the API mutex taken by the router and by CloseFile, its
// recovery when the handle is not valid in a process, a dead owner, and
// APITerm.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "entry/entry_test.h"
#include "entry/router_test.h"

namespace {

// Whether another thread of this process can take the API mutex within 50 ms.
bool freeForOtherThread() {
  return std::async(std::launch::async, [] {
           HMTX h = pLdmShared->APIAnchor.hmtx;
           if (DosRequestMutexSem(h, 50) != NO_ERROR) return false;
           (void)DosReleaseMutexSem(h);
           return true;
         }).get();
}

using SerialTest = EntryTest;

TEST_F(SerialTest, NestedRequestIsReleasedBySecondRelease) {
  Anchor *pAnchor = pLdmShared->pAPIAnchor;
  ASSERT_EQ(APIlockit(pAnchor), 0);
  ASSERT_EQ(APIlockit(pAnchor), 0);
  EXPECT_FALSE(freeForOtherThread());
  APIunlockit(pAnchor);
  EXPECT_FALSE(freeForOtherThread());
  APIunlockit(pAnchor);
  EXPECT_TRUE(freeForOtherThread());
}

// CloseFile takes the mutex again in a thread that holds it, and gives back
// only its own request.
TEST_F(SerialTest, CloseFileNestsInsideAHeldMutex) {
  Anchor *pAnchor = pLdmShared->pAPIAnchor;
  ASSERT_EQ(APIlockit(pAnchor), 0);
  auto close = std::async(std::launch::async, [] { return CloseFile(nullptr); });
  EXPECT_EQ(close.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "another thread's CloseFile waits for the mutex";
  // A handle that is no open of this process: reply 0x1257 (invalid handle).
  EXPECT_EQ(CloseFile(nullptr), 8u);
  std::vector<TestReply> replies = TakeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].cp, CP_RPY_1257);
  EXPECT_FALSE(freeForOtherThread());
  APIunlockit(pAnchor);
  EXPECT_EQ(close.get(), 8u);
  EXPECT_TRUE(freeForOtherThread());
}

std::atomic<int> gCalls{0};
uint32_t countingWorker(void *) {
  ++gCalls;
  return 0;
}

// Every request fails, the recovery's too: the command answers 16 with the
// operating-system failure and its worker does not run.
TEST_F(SerialTest, CommandDoesNotRunWhenMutexCannotBeHadFault) {
  (void)LdmRouterSetSlotForTest(LDM_FC_GetRec, countingWorker);
  ASSERT_EQ(PlatFaultSet("DosRequestMutexSem", 1, ERROR_TOO_MANY_SEM_REQUESTS, 0), NO_ERROR);
  EXPECT_EQ(APIlockit(pLdmShared->pAPIAnchor), ERROR_TOO_MANY_SEM_REQUESTS);
  QelRunClearReplies();
  EXPECT_EQ(LDMRouter(LDM_FC_GetRec, nullptr), 16u);
  PlatFaultClearAll();
  EXPECT_EQ(gCalls, 0);
  std::vector<TestReply> replies = TakeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].cp, 0x1254) << "no reply of its own for return code 103";
  EXPECT_TRUE(freeForOtherThread());
  (void)LdmRouterSetSlotForTest(LDM_FC_GetRec, nullptr);
}

// APITerm releases once and closes this process's handle.  Once every open of
// the mutex is closed the mutex is gone; the next command makes it again.
TEST_F(SerialTest, ApiTermClosesAndNextCommandRecovers) {
  Anchor *pAnchor = pLdmShared->pAPIAnchor;
  ASSERT_EQ(APIlockit(pAnchor), 0);
  EXPECT_EQ(APITerm(), 0u);
  EXPECT_TRUE(freeForOtherThread());
  // The start-up opened it twice (create and open): close the second open.
  EXPECT_EQ(APITerm(), 0u);
  EXPECT_EQ(APITerm(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
  HMTX h = 0;
  EXPECT_EQ(DosOpenMutexSem(kApiMutexName, &h), static_cast<APIRET>(ERROR_SEM_NOT_FOUND));

  EXPECT_EQ(LDMRouter(LDM_FC_QueryOpens, nullptr), 16u);
  EXPECT_EQ(TakeReplies().at(0).cp, CP_RPY_F212) << "served under a recreated mutex";
  ASSERT_EQ(DosOpenMutexSem(kApiMutexName, &h), NO_ERROR);
  EXPECT_EQ(h, pAnchor->hmtx);
  (void)DosCloseMutexSem(h);
}

// The lock points write their trace entries when tracing is on: the caller's
// name as data, or the "procnam is NULL" labels; the AFE's address as 4 bytes.
TEST_F(SerialTest, LockPointsTraceWhoAsked) {
  // A trace buffer as the trace tool lays it out: end (+8), active (+12),
  // oldest (+14), newest (+18), next (+22), entries from +26.  Entry: next
  // (+8), label (+56, 40 bytes), data length (+100), data (+104).
  constexpr uint32_t cbBuf = 64 * 1024;
  void *pv = nullptr;
  ASSERT_EQ(DosAllocSharedMem(&pv, "\\SHAREMEM\\HUV$TRAC", cbBuf, PAG_COMMIT | PAG_READ | PAG_WRITE),
            NO_ERROR);
  uint8_t *b = static_cast<uint8_t *>(pv);
  std::memset(b, 0, 26);
  QelPut32(b + 8, cbBuf);
  QelPut16(b + 12, 1);
  QelPut32(b + 22, 26);
  HMTX hTool = 0;
  ASSERT_EQ(DosCreateMutexSem(kTraceMutexName, &hTool, DC_SEM_SHARED, 0), NO_ERROR);
  ASSERT_EQ(QelRunSetTraceLevelMask(0x04), NO_ERROR);  // a bit of the lock group only
  hsemTrace = hTool;
  pLdmShared->TrcAct = 1;

  AFE *pAFE = TestOpen::Make(CP_FILCLS_KEYED, "/x/k.rf").pAFE;
  EXPECT_EQ(LockTblAFE(nullptr), 0);
  EXPECT_EQ(UnLockTblAFE("FreeAFE"), 0);
  EXPECT_EQ(LockAFE(pAFE, "GetAFE"), 0);
  EXPECT_EQ(UnLockAFE(pAFE, nullptr), 0);
  hsemTrace = 0;

  const uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pAFE));
  const std::string afep(reinterpret_cast<const char *>(&low), 4);
  const std::pair<std::string, std::string> want[] = {
      {"Attempt to lock AFE table, procnam is NULL", ""},
      {"Lock successfull, procnam is NULL", ""},
      {"unlocking AFE table by:procnam", "FreeAFE"},
      {"UnLock successfull by:procnam", "FreeAFE"},
      {"Attempt to lock AFE entry:afep", afep},
      {"Attempt to lock AFE entry by:procnam", "GetAFE"},
      {"Successfull lock of:afep", afep},
      {"Successfull lock by:procnam", "GetAFE"},
      {"unlocking AFE entry:afep", afep},
      {"unlocking AFE entry called, procnam is NULL", ""},
      {"Successfull unlock of:afep", afep},
      {"Successfull unlock, procnam is NULL", ""},
  };
  uint32_t off = QelGet32(b + 14);
  for (const auto &w : want) {
    ASSERT_NE(off, 0u) << "missing entry " << w.first;
    const uint8_t *e = b + off;
    // Labels of 40 characters and more are kept as their first 40.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e + 56), strnlen(reinterpret_cast<const char *>(e + 56), 40)),
              w.first.substr(0, 40));
    EXPECT_EQ(std::memcmp(e + 44, "QELLDMLK", 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e + 104), QelGet32(e + 100)), w.second)
        << w.first;
    off = QelGet32(e + 8);
  }
  EXPECT_EQ(off, 0u) << "no further entries";
  (void)DosCloseMutexSem(hTool);
}

// ---- real processes ---------------------------------------------------------

// A later process's first command finds the shared handle not yet valid for
// it, opens the mutex by name and runs; while this process holds the mutex it
// waits.
TEST_F(SerialTest, SecondProcessOpensMutexByNameMultiProcess) {
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_entry"), "run", "49", "16", "0xF212"}), 0);

  Anchor *pAnchor = pLdmShared->pAPIAnchor;
  ASSERT_EQ(APIlockit(pAnchor), 0);
  int pid = LdmSpawn({LdmHelperPath("helper_entry"), "run", "49", "16", "0xF212"});
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the helper must wait for the mutex";
  APIunlockit(pAnchor);
  EXPECT_EQ(LdmWait(pid), 0);
}

// A process whose request finds the owner dead recovers (reply 0xF219 first)
// and runs the command; every later process runs it as usual.
TEST_F(SerialTest, OwnerDeathIsRecoveredByTheNextProcessMultiProcess) {
  std::string ready = Path("ready"), release = Path("release");
  int holder = LdmSpawn({LdmHelperPath("helper_entry"), "hold", ready, release});
  ASSERT_GT(holder, 0);
  for (int i = 0; i < 1000 && LdmReadFile(ready).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(LdmReadFile(ready).empty());
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  EXPECT_EQ(LdmWait(holder), 128 + SIGKILL);

  // A process that stays loaded keeps the system (and the dead owner's
  // mutex) alive between the runs.
  std::string ready2 = Path("ready2");
  int keeper = LdmSpawn({LdmHelperPath("helper_entry"), "wait", ready2, release});
  ASSERT_GT(keeper, 0);
  for (int i = 0; i < 1000 && LdmReadFile(ready2).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_entry"), "run", "49", "16", "0xF219"}), 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(LdmRun({LdmHelperPath("helper_entry"), "run", "49", "16", "0xF212"}), 0);
  LdmWriteFile(release, "1");
  EXPECT_EQ(LdmWait(keeper), 0);
}

}  // namespace
