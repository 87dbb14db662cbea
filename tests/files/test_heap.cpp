// The open-file entries: the AFE table's lists, SearchAFE, the lifetimes of
// AFEs and OFIs and their pools, and out-of-memory handling.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ldmtest.h"
#include "entry/entry.h"
#include "files/files.h"
#include "files/trace_capture.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelrun.h"
#include "trace/trace.h"

namespace {

class HeapTest : public LdmTest {
 protected:
  void SetUp() override {
    LdmTest::SetUp();
    ASSERT_EQ(initdata(), 1u);
    ASSERT_NE(pLdmShared, nullptr);
    QelRunClearReplies();
    QelRunMemCounts(&pools0_, &blocks0_);
  }
  void TearDown() override {
    PlatFaultClearAll();
    LdmTest::TearDown();
  }

  static LdmLinks *Table() { return &pLdmShared->AFEAnchor.links; }

  // The file names of the AFE table, in traversal order from the anchor.
  static std::vector<std::string> TableNames() {
    std::vector<std::string> names;
    for (LdmLinks *p = Table()->next; p != Table(); p = p->next)
      names.push_back(reinterpret_cast<AFE *>(p)->pFileName);
    return names;
  }

  // A new pool, as an open starts its own.
  static uint32_t NewPool() {
    uint32_t h = QELRUN_NEW_POOL;
    EXPECT_NE(GetMemory(&h, 1, QELRUN_MEM_WORK), nullptr);
    return h;
  }

  // Every pool and block made since SetUp is gone again.
  void ExpectNothingLeft() const {
    uint32_t pools = 0, blocks = 0;
    QelRunMemCounts(&pools, &blocks);
    EXPECT_EQ(pools, pools0_);
    EXPECT_EQ(blocks, blocks0_);
  }

  // The one reply logged since the last call is the out-of-memory reply.
  static void ExpectOutOfMemoryLogged() {
    uint32_t need = QelRunTakeReplies(nullptr, 0);
    std::vector<uint8_t> buf(need);
    ASSERT_GT(need, 0u);
    ASSERT_EQ(QelRunTakeReplies(buf.data(), need), need);
    EXPECT_EQ(QelObjLen(buf.data()), need);   // exactly one reply
    EXPECT_EQ(QelObjCp(buf.data()), QELRUN_RPY_NOMEM);
  }

  uint32_t pools0_ = 0, blocks0_ = 0;
};

// Three entries on a local list: order after LinkIn, then LinkOut from the middle.
TEST_F(HeapTest, LinkInPutsNewestFirstAndLinkOutJoinsNeighbours) {
  LdmLinks anchor{&anchor, &anchor};
  LdmLinks a{}, b{}, c{};
  LinkIn(&anchor, &a);
  LinkIn(&anchor, &b);
  LinkIn(&anchor, &c);
  std::vector<LdmLinks *> order;
  for (LdmLinks *p = anchor.next; p != &anchor; p = p->next) order.push_back(p);
  EXPECT_EQ(order, (std::vector<LdmLinks *>{&c, &b, &a}));
  std::vector<LdmLinks *> backwards;
  for (LdmLinks *p = anchor.prev; p != &anchor; p = p->prev) backwards.push_back(p);
  EXPECT_EQ(backwards, (std::vector<LdmLinks *>{&a, &b, &c}));

  LinkOut(&b);
  EXPECT_EQ(c.next, &a);
  EXPECT_EQ(a.prev, &c);
  EXPECT_EQ(b.prev, &c);   // b's own links are left as they were
  EXPECT_EQ(b.next, &a);
  LinkOut(&c);
  LinkOut(&a);
  EXPECT_EQ(anchor.next, &anchor);
  EXPECT_EQ(anchor.prev, &anchor);
}

TEST_F(HeapTest, SearchAFECreatesFindsAndKeepsCaseApart) {
  uint32_t hPool = NewPool();
  uint8_t fCreate = 1;
  AFE *pUpper = SearchAFE("/d/DATA.F", &fCreate, hPool);
  ASSERT_NE(pUpper, nullptr);
  EXPECT_EQ(fCreate, 1);
  EXPECT_EQ(pUpper->eofNbr, 1u);
  EXPECT_EQ(pUpper->openCount, 0);
  EXPECT_EQ(pUpper->flags, 0);
  EXPECT_EQ(pUpper->ofiList.next, &pUpper->ofiList);
  EXPECT_EQ(pUpper->ofiList.prev, &pUpper->ofiList);
  EXPECT_NE(pUpper->hmtxEntry, 0u);
  EXPECT_NE(pUpper->hPool, hPool);    // the entry's pool is its own
  EXPECT_TRUE(PlatAreaContains(pUpper->pFileName));

  fCreate = 1;
  AFE *pLower = SearchAFE("/d/data.f", &fCreate, hPool);
  ASSERT_NE(pLower, nullptr);
  EXPECT_NE(pLower, pUpper);
  EXPECT_EQ(fCreate, 1);
  // The newest entry is met first.
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"/d/data.f", "/d/DATA.F"}));

  for (uint8_t sw : {uint8_t{0}, uint8_t{1}}) {
    fCreate = sw;
    EXPECT_EQ(SearchAFE("/d/DATA.F", &fCreate, hPool), pUpper);
    EXPECT_EQ(fCreate, 0);
  }

  // Unknown name without create: null, and the table is as it was.
  for (uint8_t sw : {uint8_t{0}, uint8_t{2}}) {
    fCreate = sw;
    EXPECT_EQ(SearchAFE("/d/Data.f", &fCreate, hPool), nullptr);
    EXPECT_EQ(fCreate, sw);
  }
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"/d/data.f", "/d/DATA.F"}));

  FreeAFE(pLower);
  FreeAFE(pUpper);
  EXPECT_TRUE(TableNames().empty());
  FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
  ExpectNothingLeft();
  EXPECT_EQ(QelRunTakeReplies(nullptr, 0), 0u);
}

TEST_F(HeapTest, LongNamesAreKeptWhole) {
  std::string longName = "/" + std::string(600, 'n');
  uint8_t fCreate = 1;
  AFE *pAFE = SearchAFE(longName.c_str(), &fCreate, 0);
  ASSERT_NE(pAFE, nullptr);
  EXPECT_EQ(std::string(pAFE->pFileName), longName);
  fCreate = 0;
  EXPECT_EQ(SearchAFE((longName + "x").c_str(), &fCreate, 0), nullptr);
  EXPECT_EQ(SearchAFE(longName.c_str(), &fCreate, 0), pAFE);
  FreeAFE(pAFE);
  ExpectNothingLeft();
}

// Two opens of one file, each with its own pool, share one AFE.  The AFE
// lives on when the creating open's pool is released and goes with the last.
TEST_F(HeapTest, AFEOutlivesTheOpenThatMadeItAndGoesWithTheLast) {
  const char *name = "/d/shared.f";
  uint32_t hPool1 = NewPool(), hPool2 = NewPool();
  uint8_t fCreate = 1;
  AFE *pAFE = SearchAFE(name, &fCreate, hPool1);
  ASSERT_NE(pAFE, nullptr);
  HMTX hEntry = pAFE->hmtxEntry;

  OFI *pOfi1 = GetOFI(hPool1);
  ASSERT_NE(pOfi1, nullptr);
  EXPECT_EQ(pOfi1->hPool, hPool1);
  EXPECT_EQ(pOfi1->pAFE, nullptr);     // cleared
  EXPECT_EQ(pOfi1->links.next, &pOfi1->links);
  pOfi1->pAFE = pAFE;
  LinkIn(&pAFE->ofiList, &pOfi1->links);
  ++pAFE->openCount;

  fCreate = 1;
  ASSERT_EQ(SearchAFE(name, &fCreate, hPool2), pAFE);
  EXPECT_EQ(fCreate, 0);
  OFI *pOfi2 = GetOFI(hPool2);
  ASSERT_NE(pOfi2, nullptr);
  pOfi2->pAFE = pAFE;
  LinkIn(&pAFE->ofiList, &pOfi2->links);
  ++pAFE->openCount;
  EXPECT_EQ(pAFE->openCount, 2);
  EXPECT_EQ(pAFE->ofiList.next, &pOfi2->links);

  // The first open closes and releases its pool; fresh blocks reuse the
  // freed memory, scribbled over, and must not land on the AFE or its name.
  FreeOFI(pOfi1);
  --pAFE->openCount;
  FreeAFE(pAFE);                       // open count 1: nothing happens
  FreeMemory(hPool1, nullptr, QELRUN_MEM_WORK);
  uint32_t hScratch = QELRUN_NEW_POOL;
  for (int i = 0; i < 8; ++i) {
    void *p = GetMemory(&hScratch, 512, QELRUN_MEM_SHARED);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xEE, 512);
  }
  fCreate = 0;
  EXPECT_EQ(SearchAFE(name, &fCreate, hPool2), pAFE);
  EXPECT_STREQ(pAFE->pFileName, name);
  EXPECT_EQ(pAFE->ofiList.next, &pOfi2->links);
  EXPECT_EQ(pOfi2->links.next, &pAFE->ofiList);
  FreeMemory(hScratch, nullptr, QELRUN_MEM_WORK);

  // The last open closes: the AFE leaves the table, its mutex is closed.
  FreeOFI(pOfi2);
  --pAFE->openCount;
  EXPECT_EQ(pAFE->ofiList.next, &pAFE->ofiList);
  FreeAFE(pAFE);
  fCreate = 0;
  EXPECT_EQ(SearchAFE(name, &fCreate, hPool2), nullptr);
  EXPECT_TRUE(TableNames().empty());
  EXPECT_EQ(DosCloseMutexSem(hEntry), ERROR_INVALID_HANDLE);
  FreeMemory(hPool2, nullptr, QELRUN_MEM_WORK);
  ExpectNothingLeft();
}

// ---- out of memory (Fault) ------------------------------------------------------------

TEST_F(HeapTest, GetAFEAndGetOFIFault) {
  uint32_t hPool = NewPool();
  ASSERT_EQ(PlatFaultSet("GetMemory", 1, ERROR_NOT_ENOUGH_MEMORY, 1), 0u);
  EXPECT_EQ(GetAFE(hPool), nullptr);
  ExpectOutOfMemoryLogged();

  ASSERT_EQ(PlatFaultSet("GetMemory", 1, ERROR_NOT_ENOUGH_MEMORY, 1), 0u);
  EXPECT_EQ(GetOFI(hPool), nullptr);
  ExpectOutOfMemoryLogged();

  // The next calls work again.
  OFI *pOfi = GetOFI(hPool);
  ASSERT_NE(pOfi, nullptr);
  FreeOFI(pOfi);
  FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
  ExpectNothingLeft();
}

// SearchAFE fails at the entry (first allocation) or at its name block
// (second): null, out-of-memory logged, the table unchanged, nothing kept.
TEST_F(HeapTest, SearchAFEFault) {
  uint8_t fCreate = 1;
  AFE *pOld = SearchAFE("/d/old.f", &fCreate, 0);
  ASSERT_NE(pOld, nullptr);
  uint32_t pools = 0, blocks = 0;
  QelRunMemCounts(&pools, &blocks);

  for (ULONG nth : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
    ASSERT_EQ(PlatFaultSet("GetMemory", nth, ERROR_NOT_ENOUGH_MEMORY, 1), 0u);
    fCreate = 1;
    EXPECT_EQ(SearchAFE("/d/new.f", &fCreate, 0), nullptr);
    ExpectOutOfMemoryLogged();
    EXPECT_EQ(TableNames(), (std::vector<std::string>{"/d/old.f"}));
    uint32_t pools2 = 0, blocks2 = 0;
    QelRunMemCounts(&pools2, &blocks2);
    EXPECT_EQ(pools2, pools);
    EXPECT_EQ(blocks2, blocks);
  }
  FreeAFE(pOld);
  ExpectNothingLeft();
}

// ---- tracing ---------------------------------------------------------------------------

TEST_F(HeapTest, TracesEntriesMadeAndFreed) {
  TraceCapture trace;
  trace.Start(0x02);   // a bit of the open-file group only
  uint8_t fCreate = 1;
  AFE *pAFE = SearchAFE("/d/t.f", &fCreate, 0);
  ASSERT_NE(pAFE, nullptr);
  OFI *pOfi = GetOFI(pAFE->hPool);
  ASSERT_NE(pOfi, nullptr);
  FreeOFI(pOfi);
  FreeAFE(pAFE);

  auto addr = [](const void *p) {
    uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  struct Want {
    uint32_t entryNo;
    const char *label;
    std::vector<uint8_t> data;
  };
  const Want want[] = {
      {5, "GetAFE:getting an entry", {}},
      {6, "GetAFE:returning AFE:pAFE", addr(pAFE)},
      {1, "GetOFI: getting a new entry", {}},
      {2, "GetOFI: getting OFI:pOFI", addr(pOfi)},
      {3, "FreeOFI:freeing OFI:pOFI", addr(pOfi)},
      {4, "FreeAFE:freeing AFE:pAFE", addr(pAFE)},
  };
  std::vector<TraceEntry> got = trace.Entries("QELHEAP");
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(got[i].entryNo, want[i].entryNo);
    EXPECT_EQ(got[i].label, want[i].label);
    EXPECT_EQ(got[i].data, want[i].data);
  }
  // The lock points are traced under their own group, not this one.
  EXPECT_TRUE(trace.Entries("QELLDMLK").empty());
}

}  // namespace
