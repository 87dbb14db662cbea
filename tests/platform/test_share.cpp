// Sharing modes and record locks between handles of one process and of
// several processes, and their release when a process is killed.
#include <signal.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <thread>

#include "common/ldmtest.h"
#include "platform/platform.h"

namespace {

constexpr ULONG kAccess[] = {OPEN_ACCESS_READONLY, OPEN_ACCESS_WRITEONLY, OPEN_ACCESS_READWRITE};
constexpr ULONG kShare[] = {OPEN_SHARE_DENYREADWRITE, OPEN_SHARE_DENYWRITE, OPEN_SHARE_DENYREAD,
                            OPEN_SHARE_DENYNONE};

// The classic rule, from what each sharing mode lets others do.
bool allowsRead(ULONG share) { return share == OPEN_SHARE_DENYWRITE || share == OPEN_SHARE_DENYNONE; }
bool allowsWrite(ULONG share) { return share == OPEN_SHARE_DENYREAD || share == OPEN_SHARE_DENYNONE; }
bool reads(ULONG access) { return access != OPEN_ACCESS_WRITEONLY; }
bool writes(ULONG access) { return access != OPEN_ACCESS_READONLY; }
bool compatible(ULONG a1, ULONG s1, ULONG a2, ULONG s2) {
  auto admits = [](ULONG share, ULONG access) {
    return (!reads(access) || allowsRead(share)) && (!writes(access) || allowsWrite(share));
  };
  return admits(s1, a2) && admits(s2, a1);
}

APIRET openMode(const std::string &path, ULONG mode, HFILE *phf) {
  ULONG action = 0;
  return DosOpen(path.c_str(), phf, &action, 0, 0,
                 OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, mode, nullptr);
}

class ShareTest : public LdmTest {
 protected:
  // Starts the helper with the ops; it writes its codes to out().
  int spawn(std::vector<std::string> ops) {
    ops.insert(ops.begin(), {LdmHelperPath("helper_share"), Path("out")});
    return LdmSpawn(ops);
  }
  // Waits (up to 10 s) until the helper has created `name`.
  bool awaitFile(const std::string &name) {
    for (int i = 0; i < 1000; ++i) {
      if (access(Path(name).c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string out() { return LdmReadFile(Path("out")); }
  void kill9(int pid) {
    ASSERT_GT(pid, 0) << "helper not started";  // kill(-1) would reach every process
    kill(pid, SIGKILL);
    EXPECT_EQ(LdmWait(pid), 128 + SIGKILL);
  }
  std::string op(const char *kind, ULONG a, ULONG b) {
    return std::string(kind) + ":" + std::to_string(a) + ":" + std::to_string(b);
  }
};

TEST_F(ShareTest, AllCombinationsInOneProcessFollowClassicRule) {
  std::string f = Path("f");
  LdmWriteFile(f, "0123456789");
  int mismatches = 0;
  for (ULONG a1 : kAccess)
    for (ULONG s1 : kShare)
      for (ULONG a2 : kAccess)
        for (ULONG s2 : kShare) {
          HFILE h1 = 0, h2 = 0;
          ASSERT_EQ(openMode(f, a1 | s1, &h1), NO_ERROR);
          APIRET rc = openMode(f, a2 | s2, &h2);
          APIRET expect = compatible(a1, s1, a2, s2) ? NO_ERROR : ERROR_SHARING_VIOLATION;
          if (rc != expect) {
            ++mismatches;
            ADD_FAILURE() << "first " << a1 << "/0x" << std::hex << s1 << " second " << a2
                          << "/0x" << s2 << ": rc " << std::dec << rc;
          }
          if (rc == NO_ERROR) {
            EXPECT_EQ(DosClose(h2), NO_ERROR);
          }
          EXPECT_EQ(DosClose(h1), NO_ERROR);
        }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(LdmReadFile(f), "0123456789");  // the sentinels never grow the file
}

TEST_F(ShareTest, ClosingOneHandleKeepsTheOthersSharing) {
  std::string f = Path("f");
  HFILE h1 = 0, h2 = 0, h3 = 0;
  ASSERT_EQ(openMode(f, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, &h1), NO_ERROR);
  ASSERT_EQ(openMode(f, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, &h2), NO_ERROR);
  ASSERT_EQ(DosClose(h2), NO_ERROR);
  EXPECT_EQ(openMode(f, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, &h3), ERROR_SHARING_VIOLATION);
  ASSERT_EQ(DosClose(h1), NO_ERROR);
  EXPECT_EQ(openMode(f, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, &h3), NO_ERROR);
  EXPECT_EQ(DosClose(h3), NO_ERROR);
}

TEST_F(ShareTest, SharingAcrossProcessesMultiProcess) {
  std::string f = Path("f");
  LdmWriteFile(f, "x");
  // A child holds the file read-write, denying writes to others.
  int pid = spawn({"open:" + f + ":2:0x20", "ready:" + Path("ready"), "wait"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(awaitFile("ready"));
  EXPECT_EQ(out(), "0\n");
  struct Case { ULONG mode; APIRET rc; } cases[] = {
      {OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, NO_ERROR},
      {OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, ERROR_SHARING_VIOLATION},
      {OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYNONE, ERROR_SHARING_VIOLATION},
      {OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, ERROR_SHARING_VIOLATION},
      {OPEN_ACCESS_READONLY | OPEN_SHARE_DENYREAD, ERROR_SHARING_VIOLATION},
  };
  for (const Case &c : cases) {
    HFILE h = 0;
    APIRET rc = openMode(f, c.mode, &h);
    EXPECT_EQ(rc, c.rc) << "mode 0x" << std::hex << c.mode;
    if (rc == NO_ERROR) DosClose(h);
  }
  // Killing the child releases its sharing mode.
  kill9(pid);
  HFILE h = 0;
  EXPECT_EQ(openMode(f, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, &h), NO_ERROR);
  // And the other way round: the child is refused while we deny all.
  ASSERT_EQ(LdmRun({LdmHelperPath("helper_share"), Path("out2"), "open:" + f + ":0:0x40"}), 0);
  EXPECT_EQ(LdmReadFile(Path("out2")), "32\n");
  EXPECT_EQ(DosClose(h), NO_ERROR);
}

TEST_F(ShareTest, RecordLockKeepsOtherHandlesOutInOneProcess) {
  std::string f = Path("f");
  LdmWriteFile(f, std::string(400, 'a'));
  HFILE h1 = 0, h2 = 0;
  ASSERT_EQ(openMode(f, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, &h1), NO_ERROR);
  ASSERT_EQ(openMode(f, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, &h2), NO_ERROR);
  FILELOCK rec{100, 106};
  ASSERT_EQ(DosSetFileLocks(h1, nullptr, &rec, 0, 0), NO_ERROR);

  char buf[16] = {};
  ULONG n = 99;
  FILELOCK inside{150, 10}, after{206, 106};
  EXPECT_EQ(DosSetFileLocks(h2, nullptr, &inside, 0, 0), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(PlatReadAt(h2, 200, buf, 10, &n), ERROR_LOCK_VIOLATION);  // straddles the end
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(PlatWriteAt(h2, 95, "bbbbbbbbbb", 10, &n), ERROR_LOCK_VIOLATION);
  ASSERT_EQ(DosSetFilePtr(h2, 120, FILE_BEGIN, &n), NO_ERROR);
  EXPECT_EQ(DosRead(h2, buf, 4, &n), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(DosWrite(h2, "bbbb", 4, &n), ERROR_LOCK_VIOLATION);
  // Bytes outside the lock, and a lock next to it, are free.
  EXPECT_EQ(PlatReadAt(h2, 206, buf, 10, &n), NO_ERROR);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(DosSetFileLocks(h2, nullptr, &after, 0, 0), NO_ERROR);
  // The holder reads and writes its locked bytes.
  EXPECT_EQ(PlatWriteAt(h1, 100, "hold", 4, &n), NO_ERROR);
  EXPECT_EQ(PlatReadAt(h1, 100, buf, 4, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, 4), "hold");

  // Unlock rules: only a range exactly as locked; no overlapping own locks.
  FILELOCK part{100, 50};
  EXPECT_EQ(DosSetFileLocks(h1, &part, nullptr, 0, 0), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(DosSetFileLocks(h1, nullptr, &part, 0, 0), ERROR_LOCK_VIOLATION);
  // Unlock and lock in one call moves the lock; the old range is free again.
  FILELOCK next{0, 100};
  EXPECT_EQ(DosSetFileLocks(h1, &rec, &next, 0, 0), NO_ERROR);
  EXPECT_EQ(DosSetFileLocks(h2, nullptr, &inside, 0, 0), NO_ERROR);
  EXPECT_EQ(PlatReadAt(h2, 50, buf, 4, &n), ERROR_LOCK_VIOLATION);
  FILELOCK none{0, 0};
  EXPECT_EQ(DosSetFileLocks(h1, &none, nullptr, 0, 0), NO_ERROR);
  // Closing a handle drops its locks and only its locks.
  EXPECT_EQ(DosClose(h1), NO_ERROR);
  EXPECT_EQ(PlatReadAt(h2, 50, buf, 4, &n), NO_ERROR);
  EXPECT_EQ(DosClose(h2), NO_ERROR);
  EXPECT_EQ(DosSetFileLocks(h2, nullptr, &rec, 0, 0), ERROR_INVALID_HANDLE);
}

// 64-bit record locks: a lock past 4 GiB keeps others off its own bytes only,
// never the bytes its offset would wrap onto; ranges that reach the sharing
// region, or are negative, are refused and change nothing.
TEST_F(ShareTest, LargeFileLocksDoNotWrapAndStayBelowTheSharingRegion) {
  constexpr LONGLONG k4G = LONGLONG{1} << 32;
  std::string f = Path("f");
  LdmWriteFile(f, std::string(400, 'a'));
  HFILE h1 = 0, h2 = 0;
  ASSERT_EQ(openMode(f, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, &h1), NO_ERROR);
  ASSERT_EQ(openMode(f, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, &h2), NO_ERROR);
  FILELOCKL far{k4G + 100, 106};
  ASSERT_EQ(DosSetFileLocksL(h1, nullptr, &far, 0, 0), NO_ERROR);
  FILELOCK wrapped{100, 106};
  EXPECT_EQ(DosSetFileLocks(h2, nullptr, &wrapped, 0, 0), NO_ERROR);
  char buf[8] = {};
  ULONG n = 0;
  EXPECT_EQ(PlatReadAt(h2, 150, buf, 8, &n), NO_ERROR);
  FILELOCKL inside{k4G + 150, 10};
  EXPECT_EQ(DosSetFileLocksL(h2, nullptr, &inside, 0, 0), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(PlatWriteAt(h2, k4G + 150, "x", 1, &n), ERROR_LOCK_VIOLATION);

  // The range must end at or below PLAT_LOCK_END; a refused call unlocks nothing.
  FILELOCKL last{PLAT_LOCK_END - 10, 10}, over{PLAT_LOCK_END - 10, 11}, neg{-1, 5},
      negLen{10, -5};
  EXPECT_EQ(DosSetFileLocksL(h1, nullptr, &last, 0, 0), NO_ERROR);
  for (FILELOCKL *bad : {&over, &neg, &negLen})
    EXPECT_EQ(DosSetFileLocksL(h1, &far, bad, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosSetFileLocksL(h2, nullptr, &inside, 0, 0), ERROR_LOCK_VIOLATION);
  // The sharing modes are as they were: a deny-write open is still refused.
  HFILE h3 = 0;
  EXPECT_EQ(openMode(f, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, &h3), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(DosSetFileLocksL(h1, &far, nullptr, 0, 0), NO_ERROR);
  EXPECT_EQ(DosSetFileLocksL(h2, nullptr, &inside, 0, 0), NO_ERROR);
  EXPECT_EQ(DosClose(h1), NO_ERROR);
  EXPECT_EQ(DosClose(h2), NO_ERROR);
}

TEST_F(ShareTest, RecordLockAcrossProcessesReleasedWhenKilledMultiProcess) {
  std::string f = Path("f");
  LdmWriteFile(f, std::string(400, 'a'));
  std::string open = "open:" + f + ":2:0x40";
  int pid = spawn({open, op("lock", 0, 106), op("write", 0, 106), "ready:" + Path("ready"), "wait"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(awaitFile("ready"));
  EXPECT_EQ(out(), "0\n0\n0\n");  // opened, locked, wrote its own bytes

  HFILE h = 0;
  ASSERT_EQ(openMode(f, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, &h), NO_ERROR);
  char buf[8];
  ULONG n = 0;
  FILELOCK rec{50, 106};
  EXPECT_EQ(DosSetFileLocks(h, nullptr, &rec, 0, 0), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(PlatReadAt(h, 100, buf, 8, &n), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(PlatWriteAt(h, 100, "zzzzzzzz", 8, &n), ERROR_LOCK_VIOLATION);
  // Our lock keeps a third process out as well.
  FILELOCK mine{200, 106};
  ASSERT_EQ(DosSetFileLocks(h, nullptr, &mine, 0, 0), NO_ERROR);
  ASSERT_EQ(LdmRun({LdmHelperPath("helper_share"), Path("out2"), open, op("lock", 250, 10),
                    op("read", 300, 4), op("write", 210, 4), op("read", 320, 4)}),
            0);
  EXPECT_EQ(LdmReadFile(Path("out2")), "0\n33\n33\n33\n0\n");

  kill9(pid);
  EXPECT_EQ(DosSetFileLocks(h, nullptr, &rec, 0, 0), NO_ERROR);
  EXPECT_EQ(PlatReadAt(h, 0, buf, 8, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, 8), "cccccccc");
  EXPECT_EQ(DosClose(h), NO_ERROR);
}

TEST_F(ShareTest, ExclusiveOpenReadsWithoutLockCheck) {
  // Under deny-read-write no other handle exists, so reads skip the check;
  // they must still work and see the data.
  std::string f = Path("f");
  LdmWriteFile(f, "abcdef");
  HFILE h = 0;
  ASSERT_EQ(openMode(f, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, &h), NO_ERROR);
  FILELOCK rec{0, 6};
  ASSERT_EQ(DosSetFileLocks(h, nullptr, &rec, 0, 0), NO_ERROR);
  char buf[6];
  ULONG n = 0;
  EXPECT_EQ(PlatReadAt(h, 2, buf, 4, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, n), "cdef");
  EXPECT_EQ(DosClose(h), NO_ERROR);
}

TEST_F(ShareTest, FileOpenInOneSystemAtATimeMultiProcess) {
  // Two processes of two systems, deny-none both: the second system is
  // refused while the first has the file open, and let in after its close.
  std::string f = Path("f");
  LdmWriteFile(f, "data");
  std::string other = std::string("LDM_SYSTEM=") + std::getenv("LDM_SYSTEM") + ".other";
  std::string open = "open:" + f + ":2:" + std::to_string(OPEN_SHARE_DENYNONE);
  int pid = LdmSpawn({LdmHelperPath("helper_share"), Path("out"), open, "ready:" + Path("opened"),
                      "waitfor:" + Path("go"), "close"},
                     {other});
  ASSERT_TRUE(awaitFile("opened"));
  HFILE h = 0;
  EXPECT_EQ(openMode(f, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, &h), ERROR_SHARING_OTHER_SYSTEM);
  // A second process of the other system shares the file as usual.
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_share"), Path("out2"), open, "close"}, {other}), 0);
  EXPECT_EQ(LdmReadFile(Path("out2")), "0\n0\n");
  LdmWriteFile(Path("go"), "");
  EXPECT_EQ(LdmWait(pid), 0);
  EXPECT_EQ(out(), "0\n0\n");

  // Now ours: the other system is refused in turn.
  ASSERT_EQ(openMode(f, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, &h), NO_ERROR);
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_share"), Path("out3"), open}, {other}), 0);
  EXPECT_EQ(LdmReadFile(Path("out3")), std::to_string(ERROR_SHARING_OTHER_SYSTEM) + "\n");
  EXPECT_EQ(DosClose(h), NO_ERROR);
}

TEST_F(ShareTest, OpenGivesUpWhenAnotherProgramHoldsAnFlock) {
  // Another program's flock on the file keeps the sharing gate shut: the
  // open answers a sharing violation after a short wait instead of hanging,
  // and works once the flock is gone.
  std::string f = Path("f");
  LdmWriteFile(f, "data");
  int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  HFILE h = 0;
  EXPECT_EQ(openMode(f, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, &h), ERROR_SHARING_VIOLATION);
  ASSERT_EQ(flock(fd, LOCK_UN), 0);
  close(fd);
  EXPECT_EQ(openMode(f, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, &h), NO_ERROR);
  EXPECT_EQ(DosClose(h), NO_ERROR);
}

}  // namespace
