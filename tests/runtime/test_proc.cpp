// The process record and its handle table, identifiers, temporary files
// deleted at a normal end, and the trace switches shared by the system.
#include <sys/syscall.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "common/ldmtest.h"
#include "platform/platform.h"
#include "qelrun.h"

namespace {

// The handles a walk of the table finds, the way the data manager walks it:
// up to the first entry with marker 0, skipping zero handles.
std::multiset<void *> walkTable() {
  void *pv = nullptr;
  EXPECT_EQ(SearchPidTid(&pv, nullptr), 0u);
  auto *pProc = static_cast<QelRunProcess *>(pv);
  std::multiset<void *> seen;
  QelRunHandleEntry *e = QelRunHandleEntries(pProc->pHandleTable);
  for (uint32_t i = 0; e[i].usInUse != 0; ++i) {
    EXPECT_LT(i + 1, pProc->pHandleTable->cEntries);   // the end marker is inside the table
    if (e[i].hFile != nullptr) seen.insert(e[i].hFile);
  }
  return seen;
}

void *fakeHandle(uintptr_t n) { return reinterpret_cast<void *>(0x1000 + 16 * n); }

class Proc : public LdmTest {};

TEST_F(Proc, HandleTableAddRemoveAndGrow) {
  static_assert(sizeof(QelRunHandleEntry) == 16 && offsetof(QelRunHandleEntry, usInUse) == 12);
  static_assert(sizeof(QelRunHandleTable) == 16);
  EXPECT_TRUE(walkTable().empty());
  std::multiset<void *> expect;
  for (uintptr_t n = 0; n < 40; ++n) {   // past the first table size
    ASSERT_EQ(QelRunAddHandle(fakeHandle(n)), 0u);
    expect.insert(fakeHandle(n));
  }
  EXPECT_EQ(walkTable(), expect);
  for (uintptr_t n : {0u, 7u, 39u, 20u}) {
    QelRunRemoveHandle(fakeHandle(n));
    expect.erase(fakeHandle(n));
  }
  QelRunRemoveHandle(fakeHandle(99));   // never entered
  EXPECT_EQ(walkTable(), expect);

  // Freed slots are reused: the table does not grow for them.
  void *pv = nullptr;
  ASSERT_EQ(SearchPidTid(&pv, nullptr), 0u);
  auto *pProc = static_cast<QelRunProcess *>(pv);
  QelRunHandleTable *pTable = pProc->pHandleTable;
  uint32_t cInUse = pTable->cInUse;
  for (uintptr_t n = 100; n < 104; ++n) {
    ASSERT_EQ(QelRunAddHandle(fakeHandle(n)), 0u);
    expect.insert(fakeHandle(n));
  }
  EXPECT_EQ(pProc->pHandleTable, pTable);
  EXPECT_EQ(pTable->cInUse, cInUse);
  EXPECT_EQ(walkTable(), expect);
  EXPECT_EQ(QelRunAddHandle(nullptr), uint32_t{ERROR_INVALID_PARAMETER});
}

TEST_F(Proc, IdentifiersAreTheProcessAndThread) {
  void *pv = nullptr, *tv = nullptr;
  ASSERT_EQ(SearchPidTid(&pv, &tv), 0u);
  ASSERT_NE(tv, nullptr);
  EXPECT_EQ(static_cast<QelRunProcess *>(pv)->ulPid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(GetProcessInfo(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(GetThreadInfo(), static_cast<uint32_t>(syscall(SYS_gettid)));
  uint32_t other = 0, otherPid = 0;
  std::thread t([&] {
    other = GetThreadInfo();
    otherPid = GetProcessInfo();
  });
  t.join();
  EXPECT_NE(other, GetThreadInfo());
  EXPECT_NE(other, 0u);
  EXPECT_EQ(otherPid, GetProcessInfo());
}

TEST_F(Proc, TmpFileDeletedAtNormalEndMultiProcess) {
  struct Case {
    const char *how;
    bool deleted;
  } cases[] = {{"normal", true}, {"quick", false}};
  for (const Case &c : cases) {
    std::string path = Path(std::string("tmp-") + c.how + ".rf");
    LdmWriteFile(path, "data");
    EXPECT_EQ(LdmRun({LdmHelperPath("helper_runtime"), "tmp", path, c.how}), 0);
    EXPECT_EQ(access(path.c_str(), F_OK) != 0, c.deleted) << c.how;
  }
}

TEST_F(Proc, TraceMaskIsSharedMultiProcess) {
  EXPECT_EQ(TraceLevelMask(), 0);
  ASSERT_EQ(QelRunSetTraceLevelMask(0x59), 0u);
  EXPECT_EQ(TraceLevelMask(), 0x59);
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_runtime"), "mask"}), 0x59);
  ASSERT_EQ(QelRunSetTraceLevelMask(0x40), 0u);
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_runtime"), "mask"}), 0x40);
}

TEST_F(Proc, TraceSemHandleOpensOncePerRunOfTheTool) {
  // No tool: 0, and no attempt to open the mutex (the armed fault would be
  // consumed by one).
  ASSERT_EQ(PlatFaultSet("DosOpenMutexSem", 1, ERROR_SEM_NOT_FOUND, 1), NO_ERROR);
  EXPECT_EQ(TraceSemHandle(), 0u);
  HMTX probe = 0;
  EXPECT_EQ(DosOpenMutexSem("\\SEM32\\NOSUCH", &probe), uint32_t{ERROR_SEM_NOT_FOUND});
  PlatFaultClearAll();

  // The tool creates its mutex and announces itself.
  HMTX hTool = 0;
  ASSERT_EQ(DosCreateMutexSem(QELRUN_TRACE_SEM_NAME, &hTool, DC_SEM_SHARED, 0), NO_ERROR);
  ASSERT_EQ(QelRunSetTraceActive(1), 0u);
  uint32_t h = TraceSemHandle();
  EXPECT_NE(h, 0u);
  EXPECT_EQ(DosRequestMutexSem(h, 1000), NO_ERROR);
  EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
  // Asked again: the cached handle, no second open.
  ASSERT_EQ(PlatFaultSet("DosOpenMutexSem", 1, ERROR_SEM_NOT_FOUND, 0), NO_ERROR);
  EXPECT_EQ(TraceSemHandle(), h);
  PlatFaultClearAll();
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_runtime"), "sem"}), 1);

  // The tool stops: 0 everywhere.
  ASSERT_EQ(QelRunSetTraceActive(0), 0u);
  EXPECT_EQ(TraceSemHandle(), 0u);
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_runtime"), "sem"}), 0);
  // And a new run is seen again.
  ASSERT_EQ(QelRunSetTraceActive(1), 0u);
  EXPECT_NE(TraceSemHandle(), 0u);
  EXPECT_EQ(DosCloseMutexSem(hTool), NO_ERROR);
}

}  // namespace
