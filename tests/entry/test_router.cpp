// The router: the file-class check, dispatch, the masking of results, codes
// without a worker, and trace readiness.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "entry/entry_test.h"
#include "entry/router_test.h"

namespace {

std::atomic<int> gCalls{0};
std::atomic<uint32_t> gResult{0};
uint32_t countingWorker(void *) {
  ++gCalls;
  return gResult.load();
}

// Puts countingWorker into every slot for the life of the test.
class RouterTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    gCalls = 0;
    gResult = 0;
    for (int fc = 0; fc < LDM_FC_COUNT; ++fc) (void)LdmRouterSetSlotForTest(fc, countingWorker);
  }
  void TearDown() override {
    for (int fc = 0; fc < LDM_FC_COUNT; ++fc) (void)LdmRouterSetSlotForTest(fc, nullptr);
    EntryTest::TearDown();
  }
};

const std::set<int> kChecked = {6,  7,  10, 11, 12, 14, 15, 20, 22, 23, 24, 25,
                                26, 27, 29, 30, 32, 34, 36, 37, 40, 43, 48};

TEST_F(RouterTest, ClassCheckRefusesHandleCodesOnUnsupportedClass) {
  TestOpen open = TestOpen::Make(CP_FILCLS_UNSUPPORTED, "/x/unsup.rf");
  for (int fc = 0; fc < LDM_FC_COUNT; ++fc) {
    SCOPED_TRACE(fc);
    TestBlock blk = BlockOf(open.pOFI);
    gCalls = 0;
    uint32_t result = LDMRouter(fc, &blk);
    std::vector<TestReply> replies = TakeReplies();
    if (kChecked.count(fc) != 0) {
      EXPECT_EQ(result, 8u);
      EXPECT_EQ(gCalls, 0);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].cp, CP_RPY_123B);
      EXPECT_EQ(replies[0].Diag(), 1u);
      EXPECT_EQ(replies[0].Svrcod(), 8u);
      std::vector<uint8_t> name = replies[0].Parm(QELRUN_CP_FILNAM);
      EXPECT_STREQ(reinterpret_cast<const char *>(name.data()), "/x/unsup.rf");
    } else {
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(gCalls, 1);
      EXPECT_TRUE(replies.empty());
    }
  }
}

// Other classes, and blocks whose handle leads nowhere, reach the worker.
TEST_F(RouterTest, ClassCheckServesOtherClassesAndUnusableHandles) {
  TestOpen keyed = TestOpen::Make(CP_FILCLS_KEYED, "/x/k.rf");
  TestOpen noAfe = TestOpen::Make(CP_FILCLS_UNSUPPORTED, "/x/n.rf");
  noAfe.pOFI->pAFE = nullptr;
  int local = 0;
  struct Case {
    const char *what;
    LDMHANDLE h;
  } cases[] = {{"keyed", keyed.pOFI},
               {"null handle", nullptr},
               {"handle outside the area", reinterpret_cast<LDMHANDLE>(&local)},
               {"no AFE", noAfe.pOFI}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TestBlock blk = BlockOf(c.h);
    gCalls = 0;
    EXPECT_EQ(LDMRouter(LDM_FC_QueryFileInfo, &blk), 0u);
    EXPECT_EQ(gCalls, 1);
  }
  gCalls = 0;
  EXPECT_EQ(LDMRouter(LDM_FC_DelRec, nullptr), 0u);
  EXPECT_EQ(gCalls, 1);
}

// The refusal comes back while another thread holds the API mutex; a served
// code waits for it.
TEST_F(RouterTest, RefusalDoesNotTakeTheApiMutex) {
  TestOpen open = TestOpen::Make(CP_FILCLS_UNSUPPORTED, "/x/u.rf");
  std::promise<void> held, release;
  std::thread holder([&] {
    ASSERT_EQ(APIlockit(pLdmShared->pAPIAnchor), 0);
    held.set_value();
    release.get_future().wait();
    APIunlockit(pLdmShared->pAPIAnchor);
  });
  held.get_future().wait();

  TestBlock blk = BlockOf(open.pOFI);
  auto refused = std::async(std::launch::async, [&] { return LDMRouter(LDM_FC_QueryFileInfo, &blk); });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(refused.get(), 8u);

  auto served = std::async(std::launch::async, [&] { return LDMRouter(LDM_FC_GetRec, &blk); });
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(gCalls, 0);
  release.set_value();
  holder.join();
  EXPECT_EQ(served.get(), 0u);
  EXPECT_EQ(gCalls, 1);
}

TEST_F(RouterTest, WorkerResultKeepsItsLow16BitsOnly) {
  struct Case {
    uint32_t worker, caller;
  } cases[] = {{0x00000004u, 4u}, {0x12340008u, 8u}, {0xFFFF0000u, 0u}, {0xFFFFFFFFu, 0xFFFFu}};
  for (const Case &c : cases) {
    gResult = c.worker;
    EXPECT_EQ(LDMRouter(LDM_FC_OpenRF, nullptr), c.caller) << std::hex << c.worker;
  }
}

// Codes outside 0-50.
TEST_F(RouterTest, CodesWithoutWorkerAnswerNotSupported) {
  for (int32_t fc : {51, -1, 1000}) {
    SCOPED_TRACE(fc);
    EXPECT_EQ(LDMRouter(fc, nullptr), 16u);
    std::vector<TestReply> replies = TakeReplies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].cp, CP_RPY_1251);
    EXPECT_EQ(replies[0].Codpnt(), static_cast<uint16_t>(fc));
    EXPECT_EQ(replies[0].Svrcod(), 16u);
  }
  EXPECT_EQ(gCalls, 0);
}

uint32_t lockPointWorker(void *) {
  (void)LockTblAFE("worker");
  (void)LockAFE(nullptr, nullptr);
  (void)UnLockAFE(nullptr, "worker");
  (void)UnLockTblAFE(nullptr);
  return 4;
}

// Tracing wanted but no trace tool running: the command runs as usual and
// nothing is traced or switched on.
TEST_F(RouterTest, TraceOnWithoutToolRunsNormally) {
  setenv("TORVTRACELEVEL", "1", 1);
  ASSERT_EQ(initdata(), 1u);
  ASSERT_EQ(LDMTraceIsOn, 1);
  (void)LdmRouterSetSlotForTest(LDM_FC_GetRec, lockPointWorker);
  EXPECT_EQ(LDMRouter(LDM_FC_GetRec, nullptr), 4u);
  EXPECT_EQ(hsemTrace, 0u);
  EXPECT_EQ(pLdmShared->TrcAct, 0u);
  void *pBuf = nullptr;
  EXPECT_NE(DosGetNamedSharedMem(&pBuf, "\\SHAREMEM\\HUV$TRAC", PAG_READ), NO_ERROR);
}

// A trace tool's mutex that appears is picked up by the next command of a
// process that wants tracing; a process that does not leaves TrcAct alone.
TEST_F(RouterTest, TraceReadinessFollowsTheToolsMutex) {
  HMTX hTool = 0;
  unsetenv("TORVTRACELEVEL");
  ASSERT_EQ(initdata(), 1u);
  EXPECT_EQ(LDMRouter(LDM_FC_GetRec, nullptr), 0u);
  EXPECT_EQ(pLdmShared->TrcAct, 0u);

  ASSERT_EQ(DosCreateMutexSem(kTraceMutexName, &hTool, DC_SEM_SHARED, 0), NO_ERROR);
  EXPECT_EQ(LDMRouter(LDM_FC_GetRec, nullptr), 0u);
  EXPECT_EQ(pLdmShared->TrcAct, 0u) << "tracing is off for this process";

  setenv("TORVTRACELEVEL", " 7", 1);
  ASSERT_EQ(initdata(), 1u);
  EXPECT_EQ(LDMRouter(LDM_FC_GetRec, nullptr), 0u);
  EXPECT_EQ(pLdmShared->TrcAct, 1u);
  EXPECT_NE(hsemTrace, 0u);

  // A process that does not want tracing leaves the shared flag as it is.
  unsetenv("TORVTRACELEVEL");
  ASSERT_EQ(initdata(), 1u);
  EXPECT_EQ(LDMRouter(LDM_FC_GetRec, nullptr), 0u);
  EXPECT_EQ(pLdmShared->TrcAct, 1u);
  (void)DosCloseMutexSem(hTool);
}

// Without a handle from the runtime the router opens the tool's mutex by name
// once and keeps that handle; one that proves invalid is dropped; once the
// runtime has a handle the router's own is closed.
TEST_F(RouterTest, TraceMutexIsOpenedOnlyOnce) {
  setenv("TORVTRACELEVEL", "1", 1);
  ASSERT_EQ(initdata(), 1u);
  HMTX hTool = 0;
  ASSERT_EQ(DosCreateMutexSem(kTraceMutexName, &hTool, DC_SEM_SHARED, 0), NO_ERROR);
  ASSERT_EQ(TraceSemHandle(), 0u) << "no tool announced";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(LDMRouter(LDM_FC_GetRec, nullptr), 0u);
  EXPECT_EQ(hsemTrace, hTool);
  EXPECT_EQ(pLdmShared->TrcAct, 1u);
  // This process holds two opens of the mutex: its creation and the router's.
  int nClosed = 0;
  while (nClosed < 100 && DosCloseMutexSem(hTool) == NO_ERROR) ++nClosed;
  EXPECT_EQ(nClosed, 2);

  // The mutex is gone: the kept handle fails at the first trace point and is
  // dropped, tracing goes off, and the next command finds no mutex.
  ASSERT_EQ(QelRunSetTraceLevelMask(0x7F), NO_ERROR);
  (void)LdmRouterSetSlotForTest(LDM_FC_GetRec, lockPointWorker);
  EXPECT_EQ(LDMRouter(LDM_FC_GetRec, nullptr), 4u);
  EXPECT_EQ(hsemTraceOpened.load(), 0u);
  EXPECT_EQ(pLdmShared->TrcAct, 0u);
  EXPECT_EQ(LDMRouter(LDM_FC_GetRec, nullptr), 4u);
  EXPECT_EQ(hsemTrace, 0u);
  EXPECT_EQ(pLdmShared->TrcAct, 0u);

  // A new mutex, first unannounced, then announced by the tool: the router's
  // own open is closed again once the runtime's handle takes over.
  ASSERT_EQ(DosCreateMutexSem(kTraceMutexName, &hTool, DC_SEM_SHARED, 0), NO_ERROR);
  EXPECT_EQ(LDMRouter(LDM_FC_GetRec, nullptr), 4u);
  EXPECT_EQ(hsemTraceOpened.load(), hTool);
  ASSERT_EQ(QelRunSetTraceActive(1), NO_ERROR);
  EXPECT_EQ(LDMRouter(LDM_FC_GetRec, nullptr), 4u);
  EXPECT_EQ(hsemTraceOpened.load(), 0u);
  EXPECT_EQ(hsemTrace, TraceSemHandle());
  EXPECT_NE(hsemTrace, 0u);
  ASSERT_EQ(QelRunSetTraceActive(0), NO_ERROR);
  (void)TraceSemHandle();  // the runtime closes its handle
  nClosed = 0;
  while (nClosed < 100 && DosCloseMutexSem(hTool) == NO_ERROR) ++nClosed;
  EXPECT_EQ(nClosed, 1) << "only the creation's open is left";
}

}  // namespace
