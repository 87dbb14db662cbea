// The shared data area: one area per system at one address, race-free first
// initialisation, refusal of foreign or damaged objects, and the heap.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/ldmtest.h"
#include "platform/plat_shared.h"

namespace {

// Waits (at most 20 s) for a helper to create a file.
bool waitFile(const std::string &path) {
  for (int i = 0; i < 20000; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    usleep(1000);
  }
  return false;
}

std::string helper() { return LdmHelperPath("helper_shared"); }

std::string areaPath() {
  char name[256];
  EXPECT_EQ(PlatShmName(name, sizeof name, "area"), NO_ERROR);
  return std::string("/dev/shm") + name;
}

// Starts a helper that attaches and stays attached until killed.
int holdArea(const std::string &readyFile) {
  int pid = LdmSpawn({helper(), "area-hold", readyFile});
  EXPECT_TRUE(waitFile(readyFile));
  return pid;
}

// Kills and reaps a helper; a helper that never started (-1) is no process:
// kill(-1) would signal every process we may signal.
void stop(int pid) {
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  LdmWait(pid);
}

class AreaTest : public LdmTest {};

TEST_F(AreaTest, MultiProcessSeesOneAreaAtOneAddress) {
  ASSERT_EQ(PlatAreaAttach(), NO_ERROR);
  EXPECT_TRUE(PlatAreaIsInitialiser());
  ASSERT_EQ(PlatAreaRoot(), reinterpret_cast<void *>(PLAT_AREA_ADDRESS + 16 * 1024));
  // The child stores the address of a block it filled; we follow it.
  ASSERT_EQ(LdmRun({helper(), "area-write", "from the child"}), 1);
  const char *p = nullptr;
  std::memcpy(&p, PlatAreaRoot(), sizeof p);
  ASSERT_TRUE(PlatAreaContains(p));
  EXPECT_STREQ(p, "from the child");
  // And the other way round.
  char *q = static_cast<char *>(PlatAreaAlloc(32));
  ASSERT_NE(q, nullptr);
  std::strcpy(q, "from the parent");
  std::memcpy(PlatAreaRoot(), &q, sizeof q);
  EXPECT_EQ(LdmRun({helper(), "area-read", "from the parent"}), 0);

  struct stat st {};
  ASSERT_EQ(stat(areaPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AreaTest, MultiProcessOtherSystemSharesNothing) {
  ASSERT_EQ(PlatAreaAttach(), NO_ERROR);
  char *q = static_cast<char *>(PlatAreaAlloc(8));
  std::strcpy(q, "mine");
  std::memcpy(PlatAreaRoot(), &q, sizeof q);
  std::string other = std::string(PlatSystemName()) + ".other";
  // In a system of its own the child initialises a fresh area.
  EXPECT_EQ(LdmRun({helper(), "area-read", "mine"}, {"LDM_SYSTEM=" + other}), 2);
  EXPECT_EQ(LdmRun({helper(), "area-read", "mine"}), 0);
  PlatSystemRemove(other.c_str());
}

TEST_F(AreaTest, MultiProcessRaceHasOneInitialiser) {
  constexpr int kProcs = 32;
  std::vector<int> pids;
  for (int i = 0; i < kProcs; ++i) pids.push_back(LdmSpawn({helper(), "area-race", Dir()}));
  LdmWriteFile(Path("go"), "");
  auto done = [&] {
    int n = 0;
    for (int pid : pids) n += access(Path("done." + std::to_string(pid)).c_str(), F_OK) == 0;
    return n;
  };
  for (int tries = 0; done() < kProcs && tries < 20000; ++tries) usleep(1000);
  LdmWriteFile(Path("end"), "");
  int initialisers = 0;
  for (int pid : pids) {
    if (pid <= 0) {
      ADD_FAILURE() << "helper not started";
      continue;
    }
    int rc = LdmWait(pid);
    ASSERT_TRUE(rc == 0 || rc == 1) << rc;
    initialisers += rc;
  }
  EXPECT_EQ(initialisers, 1);
}

TEST_F(AreaTest, MultiProcessAreaOfEndedUsersStartsAfresh) {
  // The writer ends, so nobody uses the area: the next attacher initialises it.
  ASSERT_EQ(LdmRun({helper(), "area-write", "gone"}), 0);
  ASSERT_EQ(PlatAreaAttach(), NO_ERROR);
  EXPECT_TRUE(PlatAreaIsInitialiser());
  const char *p = nullptr;
  std::memcpy(&p, PlatAreaRoot(), sizeof p);
  EXPECT_EQ(p, nullptr);
}

TEST_F(AreaTest, RefusesObjectOfAnotherMode) {
  int fd = shm_open(areaPath().substr(8).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0644), 0);
  close(fd);
  EXPECT_EQ(PlatAreaAttach(), static_cast<APIRET>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(PlatAreaRoot(), nullptr);
  EXPECT_EQ(PlatAreaAlloc(16), nullptr);
}

TEST_F(AreaTest, RefusesDamagedHeader) {
  // A live user keeps the area from being initialised afresh; we then damage
  // one header field at a time in the object and try to attach.
  struct Case { const char *what; size_t off; } cases[] = {{"magic", 0}, {"version", 8}};
  for (const auto &c : cases) {
    int pid = holdArea(Path(std::string("ready.") + c.what));
    int fd = shm_open(areaPath().substr(8).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    static_cast<unsigned char *>(m)[c.off] ^= 0x5A;
    EXPECT_EQ(PlatAreaAttach(), static_cast<APIRET>(ERROR_INVALID_DATA)) << c.what;
    EXPECT_EQ(PlatAreaRoot(), nullptr);
    static_cast<unsigned char *>(m)[c.off] ^= 0x5A;
    munmap(m, 4096);
    close(fd);
    stop(pid);
  }
  // Of the right mode but the wrong size, with a live user.
  int fd = shm_open(areaPath().substr(8).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  int pid = holdArea(Path("ready.size"));
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  EXPECT_EQ(PlatAreaAttach(), static_cast<APIRET>(ERROR_INVALID_DATA));
  close(fd);
  stop(pid);
}

TEST_F(AreaTest, FixedAddressTakenFailsCleanly) {
  void *m = mmap(reinterpret_cast<void *>(PLAT_AREA_ADDRESS + (64 << 20)), 4096, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  EXPECT_EQ(PlatAreaAttach(), static_cast<APIRET>(ERROR_NOT_ENOUGH_MEMORY));
  munmap(m, 4096);
  EXPECT_EQ(PlatAreaAttach(), NO_ERROR);
}

// Random allocations and frees checked against a model of the live blocks:
// alignment, no overlap, contents kept, heap invariants, and nothing left
// once everything is freed.
TEST_F(AreaTest, HeapRandomisedAgainstModel) {
  ASSERT_EQ(PlatAreaAttach(), NO_ERROR);
  PlatAreaHeapStats empty{};
  ASSERT_EQ(PlatAreaHeapCheck(&empty), NO_ERROR);
  struct Live { size_t cb; unsigned char fill; };
  std::map<uintptr_t, Live> live;
  std::mt19937 rng(12345);
  auto sizeOf = [&]() -> size_t {
    unsigned r = rng() % 100;
    if (r < 60) return 1 + rng() % 128;
    if (r < 85) return 129 + rng() % 2048;
    if (r < 95) return 4096u;
    return 4097 + rng() % 60000;
  };
  auto intact = [](uintptr_t a, const Live &b) {
    auto *p = reinterpret_cast<const unsigned char *>(a);
    for (size_t i = 0; i < b.cb; ++i)
      if (p[i] != b.fill) return false;
    return true;
  };
  for (int step = 0; step < 40000; ++step) {
    bool grow = live.size() < 50 || (live.size() < 2000 && rng() % 2 == 0);
    if (grow) {
      size_t cb = sizeOf();
      auto *p = static_cast<unsigned char *>(PlatAreaAlloc(cb));
      ASSERT_NE(p, nullptr);
      auto a = reinterpret_cast<uintptr_t>(p);
      ASSERT_EQ(a % 16, 0u);
      auto next = live.lower_bound(a);
      if (next != live.end()) {
        ASSERT_LE(a + cb, next->first) << "overlaps the next block";
      }
      if (next != live.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + prev->second.cb, a) << "overlaps the previous block";
      }
      auto fill = static_cast<unsigned char>(rng());
      std::memset(p, fill, cb);
      live[a] = Live{cb, fill};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      ASSERT_TRUE(intact(it->first, it->second)) << "block changed while in use";
      PlatAreaFree(reinterpret_cast<void *>(it->first));
      live.erase(it);
    }
    if (step % 1000 == 0) {
      PlatAreaHeapStats st{};
      ASSERT_EQ(PlatAreaHeapCheck(&st), NO_ERROR) << "step " << step;
      ASSERT_EQ(st.nUsed, live.size());
    }
  }
  for (const auto &[a, b] : live) {
    ASSERT_TRUE(intact(a, b));
    PlatAreaFree(reinterpret_cast<void *>(a));
  }
  PlatAreaHeapStats st{};
  ASSERT_EQ(PlatAreaHeapCheck(&st), NO_ERROR);
  EXPECT_EQ(st.nUsed, 0u);
  EXPECT_EQ(st.nFree, 0u) << "free neighbours and the top were not merged";
  EXPECT_EQ(st.cbTop, empty.cbTop);
}

TEST_F(AreaTest, HeapEdgeRequests) {
  ASSERT_EQ(PlatAreaAttach(), NO_ERROR);
  void *tiny = PlatAreaAlloc(0);
  EXPECT_NE(tiny, nullptr);
  EXPECT_EQ(PlatAreaAlloc(PLAT_AREA_SIZE), nullptr);
  PlatAreaFree(nullptr);
  // Frees of what is not a block in use are ignored, not merged into the heap.
  int local = 0;
  PlatAreaFree(&local);
  PlatAreaFree(static_cast<char *>(tiny) + 16);
  PlatAreaFree(tiny);
  PlatAreaFree(tiny);
  PlatAreaHeapStats st{};
  ASSERT_EQ(PlatAreaHeapCheck(&st), NO_ERROR);
  EXPECT_EQ(st.nUsed + st.nFree, 0u);
}

// Processes and threads allocating at once do not corrupt the heap.
TEST_F(AreaTest, MultiProcessHeapChurn) {
  ASSERT_EQ(PlatAreaAttach(), NO_ERROR);
  std::vector<int> pids;
  for (unsigned i = 0; i < 3; ++i)
    pids.push_back(LdmSpawn({helper(), "area-churn", "30000", std::to_string(i + 1)}));
  for (int pid : pids) EXPECT_EQ(LdmWait(pid), 0);
  PlatAreaHeapStats st{};
  ASSERT_EQ(PlatAreaHeapCheck(&st), NO_ERROR);
  EXPECT_EQ(st.nUsed, 0u);
}

// Bytes of memory the area's shared object holds.
uint64_t areaBytesHeld() {
  struct stat st {};
  EXPECT_EQ(stat(areaPath().c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Freed memory goes back to the system, whether it merges into free blocks
// between blocks still in use or returns to the heap's top, and the blocks
// still in use keep their contents.
TEST_F(AreaTest, FreedPagesGoBackToTheSystem) {
  ASSERT_EQ(PlatAreaAttach(), NO_ERROR);
  const uint64_t before = areaBytesHeld();
  std::vector<char *> big, small, kept;
  for (int i = 0; i < 256; ++i) {
    big.push_back(static_cast<char *>(PlatAreaAlloc(64 * 1024)));
    ASSERT_NE(big.back(), nullptr);
    std::memset(big.back(), 'b', 64 * 1024);
    for (int j = 0; j < 32; ++j) {
      char *p = static_cast<char *>(PlatAreaAlloc(1000));
      ASSERT_NE(p, nullptr);
      std::memset(p, j % 8 == 0 ? 'k' : 's', 1000);
      (j % 8 == 0 && i % 16 == 0 ? kept : small).push_back(p);
    }
  }
  char *pin = static_cast<char *>(PlatAreaAlloc(100));  // keeps the rest off the top
  ASSERT_NE(pin, nullptr);
  EXPECT_GT(areaBytesHeld(), before + (20u << 20));
  // Every other block first, so that later frees merge with free neighbours.
  for (size_t i = 0; i < big.size(); i += 2) PlatAreaFree(big[i]);
  for (size_t i = 0; i < small.size(); i += 2) PlatAreaFree(small[i]);
  for (size_t i = 1; i < small.size(); i += 2) PlatAreaFree(small[i]);
  for (size_t i = 1; i < big.size(); i += 2) PlatAreaFree(big[i]);
  EXPECT_LT(areaBytesHeld(), before + (1u << 20));
  for (char *p : kept) EXPECT_EQ(std::string(p, 1000), std::string(1000, 'k'));
  PlatAreaHeapStats st{};
  ASSERT_EQ(PlatAreaHeapCheck(&st), NO_ERROR);
  EXPECT_EQ(st.nUsed, kept.size() + 1);
  // Memory given back is usable again.
  char *again = static_cast<char *>(PlatAreaAlloc(1 << 20));
  ASSERT_NE(again, nullptr);
  std::memset(again, 'a', 1 << 20);
  PlatAreaFree(again);
  for (char *p : kept) PlatAreaFree(p);
  PlatAreaFree(pin);
  EXPECT_LT(areaBytesHeld(), before + (256u << 10));
  ASSERT_EQ(PlatAreaHeapCheck(&st), NO_ERROR);
  EXPECT_EQ(st.nUsed, 0u);
}

// A system's objects are removed when its last process ends, kept while any
// process still uses them, and processes starting and ending at once all
// work in one area.
TEST_F(AreaTest, MultiProcessObjectsRemovedWithTheLastProcess) {
  ASSERT_EQ(LdmRun({helper(), "area-write", "gone"}), 0);
  EXPECT_NE(access(areaPath().c_str(), F_OK), 0) << "left behind by the last process";

  // A killed process cannot detach; the next one that ends normally removes.
  stop(holdArea(Path("ready")));
  EXPECT_EQ(access(areaPath().c_str(), F_OK), 0);
  ASSERT_EQ(LdmRun({helper(), "area-write", "gone"}), 0);
  EXPECT_NE(access(areaPath().c_str(), F_OK), 0);

  // While we use it, processes that come and go share it with us.
  ASSERT_EQ(PlatAreaAttach(), NO_ERROR);
  char *text = static_cast<char *>(PlatAreaAlloc(16));
  std::memcpy(text, "ours", 5);
  std::memcpy(PlatAreaRoot(), &text, sizeof text);
  std::vector<int> pids;
  for (int i = 0; i < 12; ++i) {
    pids.push_back(LdmSpawn({helper(), i % 2 == 0 ? "area-read" : "area-churn",
                             i % 2 == 0 ? "ours" : "200", std::to_string(i + 1)}));
    if (i % 3 == 0) usleep(2000);
  }
  for (int pid : pids) EXPECT_EQ(LdmWait(pid), 0);
  EXPECT_EQ(access(areaPath().c_str(), F_OK), 0);
}

TEST(AreaNotAttached, AnswersNothing) {
  EXPECT_EQ(PlatAreaRoot(), nullptr);
  EXPECT_EQ(PlatAreaAlloc(16), nullptr);
  EXPECT_EQ(PlatAreaIsInitialiser(), 0);
  EXPECT_EQ(PlatAreaContains(reinterpret_cast<void *>(PLAT_AREA_ADDRESS)), 0);
}

// A process killed while it holds the heap lock: the next taker finds the
// holder dead, rebuilds the free lists (the block the dead allocation had
// taken off its list is free again) and carries on; a block chain it cannot
// walk marks the heap broken: allocations fail and no process attaches.
TEST_F(AreaTest, HeapHolderKilledIsRecoveredOrRefusedCrash) {
  for (int tear : {0, 1}) {
    SCOPED_TRACE(tear != 0 ? "torn block header" : "block off its list");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child with a system of its own, so the broken heap stays there.
      setenv("LDM_SYSTEM", (std::string("heapkill") + std::to_string(getpid())).c_str(), 1);
      if (PlatAreaAttach() != NO_ERROR) _exit(10);
      std::vector<void *> blocks;
      for (int i = 0; i < 64; ++i) blocks.push_back(PlatAreaAlloc(48 + 16 * (i % 5)));
      for (int i = 0; i < 64; i += 2) PlatAreaFree(blocks[i]);
      pid_t holder = fork();
      if (holder == 0) PlatAreaTestKillHeapHolder(tear);
      int st = 0;
      waitpid(holder, &st, 0);
      int rc = 0;
      void *p = PlatAreaAlloc(64);
      PlatAreaHeapStats stats{};
      ULONG dead = 0;
      int broken = 0;
      ULONG n = PlatAreaHeapRecoveries(&dead, &broken);
      if (n != 1 || dead != static_cast<ULONG>(holder) || broken != tear) rc = 11;
      if (tear == 0 && (p == nullptr || PlatAreaHeapCheck(&stats) != NO_ERROR)) rc = 12;
      if (tear != 0 && (p != nullptr || PlatAreaHeapCheck(&stats) == NO_ERROR)) rc = 13;
      // A newcomer refuses a broken heap (its attach fails: exit 9), uses a
      // rebuilt one.
      int late = LdmRun({helper(), "area-churn", "50", "7"},
                        {std::string("LDM_SYSTEM=") + PlatSystemName()});
      if (late != (tear != 0 ? 9 : 0)) rc = 14;
      (void)PlatSystemRemove(PlatSystemName());
      _exit(rc);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
}

}  // namespace
