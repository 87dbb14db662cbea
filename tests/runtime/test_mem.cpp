// Memory pools: releasing a pool frees every block whatever its kind, frees
// check the kind, allocation failures, and blocks shared between processes.
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/ldmtest.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelrun.h"

namespace {

struct Counts {
  uint32_t pools = 0, blocks = 0;
  bool operator==(const Counts &) const = default;
};
Counts counts() {
  Counts c;
  QelRunMemCounts(&c.pools, &c.blocks);
  return c;
}

class Mem : public LdmTest {};

TEST_F(Mem, ReleasingAPoolFreesEveryBlockOfEveryKind) {
  Counts before = counts();
  uint32_t h = QELRUN_NEW_POOL;
  std::vector<uint8_t *> blocks;
  for (uint32_t kind = 0; kind < 4; ++kind) {
    for (uint32_t cb : {0u, 1u, 100u, 5000u}) {
      auto *p = static_cast<uint8_t *>(GetMemory(&h, cb, kind));
      ASSERT_NE(p, nullptr) << "kind " << kind << " cb " << cb;
      ASSERT_NE(h, QELRUN_NEW_POOL);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      EXPECT_TRUE(PlatAreaContains(p));
      std::memset(p, static_cast<int>(kind), cb);   // the whole block is the caller's
      blocks.push_back(p);
    }
  }
  // Blocks do not overlap: each still holds its own fill.
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i % 4 != 0) {
      EXPECT_EQ(blocks[i][0], i / 4) << i;
    }
  }
  EXPECT_EQ(counts(), (Counts{before.pools + 1, before.blocks + 16}));

  // One block freed by itself first, then the whole pool.
  EXPECT_EQ(FreeMemory(h, blocks[9], 2), 0u);
  EXPECT_EQ(counts().blocks, before.blocks + 15);
  EXPECT_EQ(FreeMemory(h, nullptr, QELRUN_MEM_WORK), 0u);
  EXPECT_EQ(counts(), before);
  // The handle is gone.
  EXPECT_EQ(FreeMemory(h, nullptr, QELRUN_MEM_WORK), uint32_t{ERROR_INVALID_HANDLE});
  uint32_t stale = h;
  EXPECT_EQ(GetMemory(&stale, 8, 0), nullptr);
}

TEST_F(Mem, ReleasedMemoryReturnsToTheArea) {
  // 300 pools of 4 MiB each pass the 1 GiB area unless releases give it back.
  constexpr uint32_t kMiB = 1u << 20;
  for (int round = 0; round < 300; ++round) {
    uint32_t h = QELRUN_NEW_POOL;
    for (uint32_t kind = 0; kind < 4; ++kind)
      ASSERT_NE(GetMemory(&h, kMiB, kind), nullptr) << "round " << round << " kind " << kind;
    ASSERT_EQ(FreeMemory(h, nullptr, 0), 0u);
  }
}

TEST_F(Mem, FreeChecksTheBlockAndItsKind) {
  Counts before = counts();
  uint32_t h = QELRUN_NEW_POOL;
  void *p = GetMemory(&h, 32, QELRUN_MEM_INDEX);
  ASSERT_NE(p, nullptr);
  int onStack = 0;
  struct Case {
    void *block;
    uint32_t kind;
    uint32_t rc;
  } cases[] = {
      {p, QELRUN_MEM_WORK, ERROR_INVALID_PARAMETER},    // wrong kind: kept
      {p, QELRUN_MEM_SHARED, ERROR_INVALID_PARAMETER},
      {&onStack, QELRUN_MEM_WORK, ERROR_INVALID_PARAMETER},
      {static_cast<uint8_t *>(p) + 16, QELRUN_MEM_INDEX, ERROR_INVALID_PARAMETER},
      {nullptr, QELRUN_MEM_INDEX, NO_ERROR},              // nothing to do
      {p, QELRUN_MEM_INDEX, NO_ERROR},
      {p, QELRUN_MEM_INDEX, ERROR_INVALID_PARAMETER},    // freed twice
  };
  for (const Case &c : cases) EXPECT_EQ(FreeMemory(h, c.block, c.kind), c.rc) << c.block << " " << c.kind;
  EXPECT_EQ(counts(), (Counts{before.pools + 1, before.blocks}));
  // A kind outside 0-3 and a null handle address are refused.
  EXPECT_EQ(GetMemory(&h, 8, 4), nullptr);
  EXPECT_EQ(GetMemory(nullptr, 8, 0), nullptr);
  EXPECT_EQ(FreeMemory(h, nullptr, 0), 0u);
  EXPECT_EQ(counts(), before);
}

TEST_F(Mem, InjectedFailureGivesNullAndOutOfMemoryIsLogged) {
  Counts before = counts();
  ASSERT_EQ(PlatFaultSet("GetMemory", 1, ERROR_NOT_ENOUGH_MEMORY, 1), NO_ERROR);
  uint32_t h = QELRUN_NEW_POOL;
  EXPECT_EQ(GetMemory(&h, 16, 0), nullptr);
  EXPECT_EQ(h, QELRUN_NEW_POOL);   // no pool made
  EXPECT_EQ(counts(), before);

  QelRunClearReplies();
  EXPECT_EQ(LogOutofMemory(), SEV_SEVERE);
  uint8_t buf[64];
  uint32_t cb = QelRunTakeReplies(buf, sizeof buf);
  ASSERT_EQ(cb, uint32_t{DDM_HDR + 10 + 8});
  EXPECT_EQ(QelObjCp(buf), QELRUN_RPY_NOMEM);
  EXPECT_EQ(QelObjCp(buf + DDM_HDR), QELRUN_CP_SRVDGN);
  EXPECT_EQ(QelObjRead32(buf + DDM_HDR), uint32_t{QELRUN_DIAG_NOMEM});
  EXPECT_EQ(QelObjCp(buf + DDM_HDR + 10), QELRUN_CP_SVRCOD);
  EXPECT_EQ(QelObjRead16(buf + DDM_HDR + 10), SEV_SEVERE);

  // Only the armed call failed.
  void *p = GetMemory(&h, 16, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(FreeMemory(h, nullptr, 0), 0u);
}

TEST_F(Mem, ThreadsShareAPool) {
  Counts before = counts();
  uint32_t h = QELRUN_NEW_POOL;
  void *first = GetMemory(&h, 8, 0);
  ASSERT_NE(first, nullptr);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([h, t] {
      uint32_t hp = h;
      std::vector<void *> mine;
      for (int i = 0; i < 2000; ++i) {
        void *p = GetMemory(&hp, 24 + i % 200, t);
        if (p == nullptr) continue;
        mine.push_back(p);
        if (i % 3 == 0) {
          EXPECT_EQ(FreeMemory(hp, mine.back(), t), 0u);
          mine.pop_back();
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  Counts mid = counts();
  EXPECT_EQ(mid.pools, before.pools + 1);
  EXPECT_EQ(mid.blocks, before.blocks + 1 + 4 * (2000 - 667));
  EXPECT_EQ(FreeMemory(h, nullptr, 0), 0u);
  EXPECT_EQ(counts(), before);
}

TEST_F(Mem, SharedBlockMultiProcess) {
  uint32_t h = QELRUN_NEW_POOL;
  auto *p = static_cast<char *>(GetMemory(&h, 64, QELRUN_MEM_SHARED));
  void *q = GetMemory(&h, 64, QELRUN_MEM_SHARED);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(q, nullptr);
  std::strcpy(p, "from-parent");
  uint32_t blocksBefore = counts().blocks;
  char addr[32], addr2[32], pool[16];
  std::snprintf(addr, sizeof addr, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  std::snprintf(addr2, sizeof addr2, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(q)));
  std::snprintf(pool, sizeof pool, "%u", h);
  // The child reads the block at the same address and writes to it, and
  // frees the other block through the pool handle.
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_runtime"), "block", addr, "from-parent", pool, addr2}), 0);
  EXPECT_STREQ(p, "from-parent+child");
  EXPECT_EQ(counts().blocks, blocksBefore - 1);
  EXPECT_EQ(FreeMemory(h, nullptr, 0), 0u);
  EXPECT_EQ(counts().blocks, blocksBefore - 2);
}

}  // namespace
