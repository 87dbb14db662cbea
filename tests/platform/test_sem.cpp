// Mutex semaphores: names, handles valid only where opened, recursion,
// ownership, time-outs, dead owners, and the life of a semaphore.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/ldmtest.h"
#include "platform/plat_sem_test.h"
#include "platform/platform.h"

namespace {

// Waits for the helper `pid` to create a file.  Fails at once when the
// helper ended without it (a polling count alone would wait out its whole
// budget, stretched further by a loaded machine), and after 60 s of clock
// time at most.
::testing::AssertionResult waitFile(int pid, const std::string &path) {
  if (pid <= 0) return ::testing::AssertionFailure() << "helper not started";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (access(path.c_str(), F_OK) != 0) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return ::testing::AssertionFailure() << "helper ended with status 0x" << std::hex << status
                                           << " before creating " << path;
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure() << "no " << path << " after 60 s";
    usleep(1000);
  }
  return ::testing::AssertionSuccess();
}

std::string helper() { return LdmHelperPath("helper_shared"); }

// Exit codes of the helper for service answers.
enum { kOk = 0, kOwnerDied = 1, kTimeout = 2, kInvalidHandle = 3, kNotFound = 4 };

class SemTest : public LdmTest {};

TEST_F(SemTest, NamesAreCheckedAndCaseInsensitive) {
  HMTX h = 0, h2 = 0;
  ASSERT_EQ(DosCreateMutexSem("\\SEM32\\Test\\One", &h, DC_SEM_SHARED, 0), NO_ERROR);
  EXPECT_NE(h, 0u);
  struct Case { const char *name; bool create; APIRET rc; } cases[] = {
      {"\\sem32\\TEST\\one", true, ERROR_DUPLICATE_NAME},
      {"/SEM32/test/ONE", true, ERROR_DUPLICATE_NAME},
      {"\\sem32\\test\\one", false, NO_ERROR},
      {"\\SEM32\\test\\two", false, ERROR_SEM_NOT_FOUND},
      {"\\SEM\\one", true, ERROR_INVALID_NAME},
      {"\\SEM32\\", true, ERROR_INVALID_NAME},
      {"one", false, ERROR_INVALID_NAME},
  };
  for (const auto &c : cases) {
    APIRET rc = c.create ? DosCreateMutexSem(c.name, &h2, DC_SEM_SHARED, 0)
                         : DosOpenMutexSem(c.name, &h2);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc == NO_ERROR) {
      EXPECT_EQ(h2, h) << c.name;
    }
  }
  EXPECT_EQ(DosCreateMutexSem(nullptr, nullptr, 0, 0), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DosCreateMutexSem(nullptr, &h2, 0x80, 0), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
}

TEST_F(SemTest, GoesAwayAtLastClose) {
  HMTX h = 0, h2 = 0;
  ASSERT_EQ(DosCreateMutexSem("\\SEM32\\LIFE", &h, DC_SEM_SHARED, 0), NO_ERROR);
  ASSERT_EQ(DosOpenMutexSem("\\SEM32\\LIFE", &h2), NO_ERROR);
  ASSERT_EQ(DosCloseMutexSem(h), NO_ERROR);
  EXPECT_EQ(DosRequestMutexSem(h, 0), NO_ERROR) << "one open left";
  EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
  ASSERT_EQ(DosCloseMutexSem(h), NO_ERROR);
  EXPECT_EQ(DosOpenMutexSem("\\SEM32\\LIFE", &h2), static_cast<APIRET>(ERROR_SEM_NOT_FOUND));
  EXPECT_EQ(DosRequestMutexSem(h, 0), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(DosCloseMutexSem(h), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  // The name can be made again; the old handle stays invalid even when the
  // slot is reused.
  ASSERT_EQ(DosCreateMutexSem("\\SEM32\\LIFE", &h2, DC_SEM_SHARED, 0), NO_ERROR);
  EXPECT_NE(h2, h);
  EXPECT_EQ(DosRequestMutexSem(h, 0), static_cast<APIRET>(ERROR_INVALID_HANDLE));
}

TEST_F(SemTest, ThousandsCreatedAndFreed) {
  std::vector<HMTX> hs(5000);
  for (int round = 0; round < 3; ++round) {
    for (HMTX &h : hs) ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 1), NO_ERROR);
    for (HMTX h : hs) ASSERT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    for (HMTX h : hs) ASSERT_EQ(DosCloseMutexSem(h), NO_ERROR);
  }
  for (HMTX h : hs) EXPECT_EQ(DosRequestMutexSem(h, 0), static_cast<APIRET>(ERROR_INVALID_HANDLE));
}

TEST_F(SemTest, RecursiveOwnerAndForeignRelease) {
  HMTX h = 0;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 1), NO_ERROR);  // owned
  ASSERT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(h), static_cast<APIRET>(ERROR_SEM_BUSY));
  APIRET other = 0;
  std::thread([&] { other = DosReleaseMutexSem(h); }).join();
  EXPECT_EQ(other, static_cast<APIRET>(ERROR_NOT_OWNER));
  ASSERT_EQ(DosReleaseMutexSem(h), NO_ERROR);
  std::thread([&] { other = DosRequestMutexSem(h, SEM_IMMEDIATE_RETURN); }).join();
  EXPECT_EQ(other, static_cast<APIRET>(ERROR_TIMEOUT)) << "still held once";
  ASSERT_EQ(DosReleaseMutexSem(h), NO_ERROR);
  EXPECT_EQ(DosReleaseMutexSem(h), static_cast<APIRET>(ERROR_NOT_OWNER));
  std::thread([&] {
    other = DosRequestMutexSem(h, SEM_IMMEDIATE_RETURN);
    if (other == NO_ERROR) DosReleaseMutexSem(h);
  }).join();
  EXPECT_EQ(other, NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST_F(SemTest, BoundedRequestTimesOut) {
  HMTX h = 0;
  ASSERT_EQ(DosCreateMutexSem("\\SEM32\\WAIT", &h, DC_SEM_SHARED, 1), NO_ERROR);
  for (ULONG ms : {0u, 50u, 300u}) {
    APIRET rc = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::thread([&] { rc = DosRequestMutexSem(h, ms); }).join();
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rc, static_cast<APIRET>(ERROR_TIMEOUT)) << ms;
    EXPECT_GE(waited, std::chrono::milliseconds(ms));
    EXPECT_LT(waited, std::chrono::milliseconds(ms + 2000));
  }
  // A waiter gets it when the owner lets go within its time.
  APIRET rc = 1;
  std::thread waiter([&] {
    rc = DosRequestMutexSem(h, 5000);
    if (rc == NO_ERROR) DosReleaseMutexSem(h);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(DosReleaseMutexSem(h), NO_ERROR);
  waiter.join();
  EXPECT_EQ(rc, NO_ERROR);
}

TEST_F(SemTest, MultiProcessNestedNeedsTwoReleases) {
  HMTX h = 0;
  ASSERT_EQ(DosCreateMutexSem("\\SEM32\\NEST", &h, DC_SEM_SHARED, 0), NO_ERROR);
  ASSERT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR);
  ASSERT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR);
  ASSERT_EQ(DosReleaseMutexSem(h), NO_ERROR);
  EXPECT_EQ(LdmRun({helper(), "sem-request", "\\SEM32\\NEST", "100"}), kTimeout);
  ASSERT_EQ(DosReleaseMutexSem(h), NO_ERROR);
  EXPECT_EQ(LdmRun({helper(), "sem-request", "\\sem32\\nest", "100"}), kOk);
}

TEST_F(SemTest, MultiProcessHandleValidOnlyWhereOpened) {
  HMTX h = 0;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 0), NO_ERROR);
  // Same value in the child, but only after the child opened it.
  EXPECT_EQ(LdmRun({helper(), "sem-unopened", std::to_string(h)}), kInvalidHandle * 10 + kOk);
  EXPECT_EQ(DosRequestMutexSem(h + 0x10000, 0), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(DosRequestMutexSem(0, 0), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(DosReleaseMutexSem(0xFFFFFFFFu), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  HMTX bogus = 0x7777;
  EXPECT_EQ(DosOpenMutexSem(nullptr, &bogus), static_cast<APIRET>(ERROR_INVALID_HANDLE));
}

TEST_F(SemTest, MultiProcessKilledOwnerReportsOwnerDied) {
  HMTX h = 0;
  ASSERT_EQ(DosCreateMutexSem("\\SEM32\\DEAD", &h, DC_SEM_SHARED, 0), NO_ERROR);
  std::string ready = Path("owned");
  int pid = LdmSpawn({helper(), "sem-own", "\\SEM32\\DEAD", ready});
  ASSERT_TRUE(waitFile(pid, ready));
  EXPECT_EQ(DosRequestMutexSem(h, 50), static_cast<APIRET>(ERROR_TIMEOUT));
  kill(pid, SIGKILL);
  EXPECT_EQ(LdmWait(pid), 128 + SIGKILL);
  EXPECT_EQ(DosRequestMutexSem(h, 1000), static_cast<APIRET>(ERROR_SEM_OWNER_DIED));
  // We own it now and it works as before.
  EXPECT_EQ(DosRequestMutexSem(h, 0), NO_ERROR);
  EXPECT_EQ(LdmRun({helper(), "sem-request", "\\SEM32\\DEAD", "0"}), kTimeout);
  ASSERT_EQ(DosReleaseMutexSem(h), NO_ERROR);
  ASSERT_EQ(DosReleaseMutexSem(h), NO_ERROR);
  EXPECT_EQ(LdmRun({helper(), "sem-request", "\\SEM32\\DEAD", "0"}), kOk);
  // The same for the next requester in another process.
  pid = LdmSpawn({helper(), "sem-own", "\\SEM32\\DEAD", ready + "2"});
  ASSERT_TRUE(waitFile(pid, ready + "2"));
  kill(pid, SIGKILL);
  EXPECT_EQ(LdmWait(pid), 128 + SIGKILL);
  EXPECT_EQ(LdmRun({helper(), "sem-request", "\\SEM32\\DEAD", "1000"}), kOwnerDied);
  EXPECT_EQ(DosRequestMutexSem(h, 0), NO_ERROR);
}

// Opens held by processes that ended without closing - one exited, one was
// killed - are given back: at a close by another process that opened the
// semaphore, and when a create finds the table full.  Until then a live
// opener keeps its semaphore, and a process that never opened a handle
// cannot close it.
TEST_F(SemTest, MultiProcessEndedOpenersAreReclaimed) {
  ASSERT_EQ(PlatSemTestLimitSlots(8), NO_ERROR);
  std::vector<HMTX> mine;
  HMTX h = 0;
  APIRET rc;
  while ((rc = DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 0)) == NO_ERROR) mine.push_back(h);
  ASSERT_EQ(rc, static_cast<APIRET>(ERROR_TOO_MANY_SEMAPHORES));
  ASSERT_GE(mine.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(DosCloseMutexSem(mine.back()), NO_ERROR);
    mine.pop_back();
  }
  auto reopens = [](HMTX handle) {
    HMTX h2 = handle;
    return DosOpenMutexSem(nullptr, &h2);
  };

  // The first helper exits; the semaphore lives on until our close.
  std::string exited = Path("exited");
  ASSERT_EQ(LdmRun({helper(), "sem-leak", "exit", exited}), kOk);
  HMTX hExited = static_cast<HMTX>(std::stoul(LdmReadFile(exited)));
  EXPECT_EQ(DosCloseMutexSem(hExited), static_cast<APIRET>(ERROR_INVALID_HANDLE)) << "not opened here";
  ASSERT_EQ(reopens(hExited), NO_ERROR);
  ASSERT_EQ(DosCloseMutexSem(hExited), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(hExited), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(reopens(hExited), static_cast<APIRET>(ERROR_INVALID_HANDLE)) << "freed at our close";

  // The second keeps its semaphore while it lives, however we close ours.
  std::string held = Path("held");
  int pid = LdmSpawn({helper(), "sem-leak", "hold", held});
  ASSERT_TRUE(waitFile(pid, held));
  HMTX hHeld = static_cast<HMTX>(std::stoul(LdmReadFile(held)));
  ASSERT_EQ(reopens(hHeld), NO_ERROR);
  ASSERT_EQ(DosCloseMutexSem(hHeld), NO_ERROR);
  ASSERT_EQ(reopens(hHeld), NO_ERROR) << "its creator still has it open";
  ASSERT_EQ(DosCloseMutexSem(hHeld), NO_ERROR);
  ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 0), NO_ERROR);
  mine.push_back(h);
  ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 0), static_cast<APIRET>(ERROR_TOO_MANY_SEMAPHORES));

  // Killed, it gives its slot back to the next create that finds no room.
  kill(pid, SIGKILL);
  EXPECT_EQ(LdmWait(pid), 128 + SIGKILL);
  ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 0), NO_ERROR);
  EXPECT_NE(h, hHeld);
  EXPECT_EQ(reopens(hHeld), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 0), static_cast<APIRET>(ERROR_TOO_MANY_SEMAPHORES));
}

// A named semaphore whose openers have all ended - exited or killed, the
// last one owning it - is gone: opening it answers not found, and a create
// makes it afresh, unowned.  Other semaphores held by a live process (here
// this one, and a helper that still has its own) keep nothing alive.
TEST_F(SemTest, MultiProcessNamedSemaphoreOfEndedOpenersIsGone) {
  HMTX hMine = 0, hOther = 0;
  ASSERT_EQ(DosCreateMutexSem("\\SEM32\\MINE", &hMine, DC_SEM_SHARED, 1), NO_ERROR);
  std::string keeper = Path("keeper");
  int keeperPid = LdmSpawn({helper(), "sem-make", "\\SEM32\\KEEPER", "hold", keeper});
  // A failed assertion must not leave the helper running (it holds the test's output open).
  struct Reaper {
    int &pid;
    ~Reaper() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      LdmWait(pid);
    }
  } reaper{keeperPid};
  ASSERT_TRUE(waitFile(keeperPid, keeper));
  for (const char *mode : {"exit", "kill"}) {
    SCOPED_TRACE(mode);
    std::string ready = Path(std::string("made.") + mode);
    if (std::string(mode) == "exit") {
      ASSERT_EQ(LdmRun({helper(), "sem-make", "\\SEM32\\GONE", "exit", ready}), kOk);
    } else {
      int pid = LdmSpawn({helper(), "sem-make", "\\SEM32\\GONE", "hold", ready});
      ASSERT_TRUE(waitFile(pid, ready));
      EXPECT_EQ(DosOpenMutexSem("\\SEM32\\GONE", &hOther), NO_ERROR) << "there while it lives";
      EXPECT_EQ(DosCloseMutexSem(hOther), NO_ERROR);
      kill(pid, SIGKILL);
      EXPECT_EQ(LdmWait(pid), 128 + SIGKILL);
    }
    EXPECT_EQ(DosOpenMutexSem("\\SEM32\\GONE", &hOther), static_cast<APIRET>(ERROR_SEM_NOT_FOUND));
    EXPECT_EQ(LdmRun({helper(), "sem-request", "\\SEM32\\GONE", "0"}), kNotFound);
    ASSERT_EQ(DosCreateMutexSem("\\SEM32\\GONE", &hOther, DC_SEM_SHARED, 0), NO_ERROR);
    EXPECT_EQ(LdmRun({helper(), "sem-request", "\\SEM32\\GONE", "0"}), kOk) << "made afresh, unowned";
    EXPECT_EQ(DosRequestMutexSem(hOther, 0), NO_ERROR);
    ASSERT_EQ(DosReleaseMutexSem(hOther), NO_ERROR);
    ASSERT_EQ(DosCloseMutexSem(hOther), NO_ERROR);
  }
  EXPECT_EQ(DosOpenMutexSem("\\SEM32\\KEEPER", &hOther), NO_ERROR) << "its creator lives";
  EXPECT_EQ(DosRequestMutexSem(hOther, 0), static_cast<APIRET>(ERROR_TIMEOUT));
  kill(keeperPid, SIGKILL);
  EXPECT_EQ(LdmWait(keeperPid), 128 + SIGKILL);
  keeperPid = 0;
  EXPECT_EQ(DosRequestMutexSem(hOther, 1000), static_cast<APIRET>(ERROR_SEM_OWNER_DIED)) << "we kept it open";
  ASSERT_EQ(DosReleaseMutexSem(hOther), NO_ERROR);
  ASSERT_EQ(DosReleaseMutexSem(hMine), NO_ERROR);
}

TEST_F(SemTest, MultiProcessOtherSystemSharesNothing) {
  HMTX h = 0;
  void *p = nullptr;
  ASSERT_EQ(DosCreateMutexSem("\\SEM32\\MINE", &h, DC_SEM_SHARED, 0), NO_ERROR);
  ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\MINE", 64, PAG_READ | PAG_WRITE | PAG_COMMIT), NO_ERROR);
  EXPECT_EQ(LdmRun({helper(), "names", "\\SEM32\\MINE", "\\SHAREMEM\\MINE"}), kOk * 10 + kOk);
  std::string other = std::string(PlatSystemName()) + ".other";
  EXPECT_EQ(LdmRun({helper(), "names", "\\SEM32\\MINE", "\\SHAREMEM\\MINE"}, {"LDM_SYSTEM=" + other}),
            kNotFound * 10 + kNotFound);
  PlatSystemRemove(other.c_str());
}

TEST_F(SemTest, RefusesTableOfAnotherMode) {
  char name[256];
  ASSERT_EQ(PlatShmName(name, sizeof name, "sem"), NO_ERROR);
  int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0660), 0);
  close(fd);
  HMTX h = 0;
  EXPECT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 0), static_cast<APIRET>(ERROR_ACCESS_DENIED));
}

TEST_F(SemTest, FaultsAreInjected) {
  HMTX h = 0;
  ASSERT_EQ(PlatFaultSet("DosCreateMutexSem", 1, ERROR_TOO_MANY_SEMAPHORES, 1), NO_ERROR);
  EXPECT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 0), static_cast<APIRET>(ERROR_TOO_MANY_SEMAPHORES));
  ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 0), NO_ERROR);
  ASSERT_EQ(PlatFaultSet("DosRequestMutexSem", 2, ERROR_SEM_OWNER_DIED, 1), NO_ERROR);
  EXPECT_EQ(DosRequestMutexSem(h, 0), NO_ERROR);
  EXPECT_EQ(DosRequestMutexSem(h, 0), static_cast<APIRET>(ERROR_SEM_OWNER_DIED));
  EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
  EXPECT_EQ(DosReleaseMutexSem(h), static_cast<APIRET>(ERROR_NOT_OWNER)) << "the failed request took nothing";
}

}  // namespace
