// The trace writer: the ring kept by InsTrcEnt in every case (checked by a
// walker of its invariants after each insertion), and HUVTrace's steps
// against a real trace buffer and mutex of this test's system.
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/ldmtest.h"
#include "entry/entry.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelrun.h"
#include "trace/trace.h"
#include "trace/trace_int.h"

namespace {

// ---- the ring checker ---------------------------------------------------------------
// Walks the ring from the oldest entry and checks the invariants R1-R4 of
// trace_ring.h.  Returns "" when they hold, else what is wrong; *pEntries gets
// the entry offsets, oldest first.
std::string CheckRing(const uint8_t *b, std::vector<uint32_t> *pEntries) {
  pEntries->clear();
  const uint32_t end = TrcEnd(b), oldest = TrcOldest(b), newest = TrcNewest(b);
  const uint32_t next = TrcNextPos(b);
  if (next < TRCB_AREA || next > end) return "next position outside the area";
  if (oldest == 0 || newest == 0) return oldest == newest ? "" : "only one of oldest/newest set";
  uint32_t p = oldest, prev = 0;
  bool wrapped = false;
  for (;;) {
    if (!TrcEntryAt(b, end, p)) return "no entry at " + std::to_string(p);
    if (TecbPrev(b + p) != prev) return "wrong previous link at " + std::to_string(p);
    if (prev != 0) {
      if (p > prev) {
        if (p < prev + TecbSize(b + prev)) return "overlap at " + std::to_string(p);
      } else {
        if (wrapped) return "second wrap at " + std::to_string(p);
        if (p != TRCB_AREA) return "wrap not to the area's start";
        wrapped = true;
      }
      if (wrapped && p + TecbSize(b + p) > oldest) return "wrapped entry runs into the oldest";
    }
    pEntries->push_back(p);
    if (pEntries->size() > (end - TRCB_AREA) / TECB_HDR) return "links loop";
    if (p == newest) break;
    prev = p;
    p = TecbNext(b + p);
    if (p == 0) return "links end before the newest";
  }
  if (TecbNext(b + newest) != 0) return "newest has a next link";
  if (next != newest + TecbSize(b + newest)) return "next position not after the newest";
  return "";
}

// A trace buffer in private memory, for InsTrcEnt alone.
struct Ring {
  std::vector<uint8_t> mem;
  explicit Ring(uint32_t cbArea) : mem(TRCB_AREA + cbArea) {
    TrcFormat(mem.data(), static_cast<uint32_t>(mem.size()), 1);
  }
  uint8_t *b() { return mem.data(); }
  // Inserts an entry numbered seq with cbData bytes of a pattern of seq.
  uint16_t Insert(uint32_t seq, uint32_t cbData) {
    uint8_t hdr[TECB_HDR] = {};
    std::memcpy(hdr, kTrcSig, sizeof kTrcSig);
    QelPut32(hdr + TECB_ENTRYNO, seq);
    TecbSetDataLen(hdr, cbData);
    std::vector<uint8_t> data(cbData);
    for (uint32_t i = 0; i < cbData; ++i) data[i] = static_cast<uint8_t>(seq * 7 + i);
    return InsTrcEnt(b(), static_cast<uint32_t>(mem.size()), hdr, data.data());
  }
  std::vector<uint32_t> Seqs() {
    std::vector<uint32_t> offs, seqs;
    EXPECT_EQ(CheckRing(b(), &offs), "");
    for (uint32_t off : offs) seqs.push_back(TecbEntryNo(b() + off));
    return seqs;
  }
};

// ---- InsTrcEnt --------------------------------------------------------------------------

// Entries of 96 data bytes take 200 bytes; the area holds five of them.
// Each step names the entry's data length, where it must land and which
// entries the ring then holds.
TEST(Ring, EveryCaseOfInsertion) {
  struct Step {
    uint32_t cbData, off;
    std::vector<uint32_t> seqs;
    const char *what;
  };
  const Step steps[] = {
      {96, 26, {1}, "fresh, room"},
      {96, 226, {1, 2}, "fresh, room"},
      {96, 426, {1, 2, 3}, "fresh, room"},
      {96, 626, {1, 2, 3, 4}, "fresh, room"},
      {96, 826, {1, 2, 3, 4, 5}, "fresh, fills the area exactly"},
      {96, 26, {2, 3, 4, 5, 6}, "fresh, no room: restart and reclaim the first"},
      {96, 226, {3, 4, 5, 6, 7}, "wrapped, room: reclaim the oldest"},
      {96, 426, {4, 5, 6, 7, 8}, "wrapped, room: reclaim the oldest"},
      {0, 626, {5, 6, 7, 8, 9}, "wrapped, room: a small entry reclaims one"},
      {196, 26, {8, 9, 10}, "wrapped, no room: restart, drop beyond, reclaim two"},
      {0, 326, {9, 10, 11}, "wrapped, room: reclaim walks to the next entry"},
      {200, 430, {10, 11, 12}, "wrapped, room: reclaim stops at the wrap"},
      {500, 26, {13}, "fresh, no room, newest would be overwritten: empty"},
      {0, 630, {13, 14}, "fresh, room"},
      {300, 26, {14, 15}, "fresh, no room: restart and reclaim a big one"},
      {500, 26, {16}, "wrapped, no room, too little before the newest: empty"},
      {1000, 26, {17}, "longer than the area: cut, emptied ring"},
      {0, 26, {18}, "fresh, no room, newest would be overwritten: empty"},
  };
  Ring r(1000);
  uint32_t seq = 0;
  for (const Step &s : steps) {
    ++seq;
    ASSERT_EQ(r.Insert(seq, s.cbData), 0) << s.what;
    EXPECT_EQ(TrcNewest(r.b()), s.off) << "entry " << seq << ": " << s.what;
    EXPECT_EQ(r.Seqs(), s.seqs) << "entry " << seq << ": " << s.what;
  }
  // An entry longer than the area keeps the area size less 105 bytes of its data.
  Ring cut(1000);
  ASSERT_EQ(cut.Insert(1, 5000), 0);
  EXPECT_EQ(TecbDataLen(cut.b() + TRCB_AREA), 1000u - 105u);
  EXPECT_EQ(cut.b()[TRCB_AREA + TECB_HDR + 894], static_cast<uint8_t>(7 + 894));
}

// A lost signature on the way of a reclaim resets the ring: the new entry
// is written at the area's start and is the only one.
TEST(Ring, LostSignatureResets) {
  struct Case {
    uint32_t before;    // entries of 96 bytes written first
    uint32_t damaged;   // offset whose signature is lost
  } cases[] = {{5, 26}, {6, 426}, {7, 426}};
  for (const Case &c : cases) {
    Ring r(1000);
    for (uint32_t i = 1; i <= c.before; ++i) ASSERT_EQ(r.Insert(i, 96), 0);
    r.b()[c.damaged] = 'X';
    ASSERT_EQ(r.Insert(100, 96), 0);
    EXPECT_EQ(TrcNewest(r.b()), uint32_t{TRCB_AREA}) << c.before << " " << c.damaged;
    EXPECT_EQ(r.Seqs(), std::vector<uint32_t>{100}) << c.before << " " << c.damaged;
  }
}

// Damaged ring fields never make the writer write outside the area.
TEST(Ring, DamagedFieldsAndUnusableBuffers) {
  Ring r(1000);
  ASSERT_EQ(r.Insert(1, 10), 0);
  TrcSetNextPos(r.b(), 5000);  // past the end
  ASSERT_EQ(r.Insert(2, 10), 0);
  EXPECT_EQ(r.Seqs(), std::vector<uint32_t>{2});
  TrcSetNewest(r.b(), 999999);  // newest outside the area
  ASSERT_EQ(r.Insert(3, 10), 0);
  EXPECT_EQ(r.Seqs(), std::vector<uint32_t>{3});

  // An end beyond the mapping, or an area too small for an entry: untouched.
  for (uint32_t end : {uint32_t{1027}, uint32_t{TRCB_AREA + kTrcMinArea - 1}}) {
    Ring u(1000);
    TrcSetEnd(u.b(), end);
    std::vector<uint8_t> before = u.mem;
    EXPECT_EQ(u.Insert(1, 10), 1) << end;
    EXPECT_EQ(u.mem, before) << end;
  }
  Ring smallest(kTrcMinArea);
  ASSERT_EQ(smallest.Insert(1, 50), 0);
  EXPECT_EQ(TecbDataLen(smallest.b() + TRCB_AREA), 0u);
  EXPECT_EQ(smallest.Seqs(), std::vector<uint32_t>{1});
}

// Random sizes, small and large, in areas of several sizes: after every
// insertion the invariants hold, the ring holds the newest entries without a
// gap, ending with the one just written, and every entry's data is intact.
TEST(Ring, RandomisedRunKeepsInvariants) {
  std::mt19937 rng(20240611);
  for (uint32_t area : {105u, 300u, 1000u, 4096u}) {
    Ring r(area);
    for (uint32_t seq = 1; seq <= 3000; ++seq) {
      uint32_t cb = rng() % 8 == 0 ? rng() % (area + 200) : rng() % (area / 4 + 1);
      ASSERT_EQ(r.Insert(seq, cb), 0);
      std::vector<uint32_t> offs;
      ASSERT_EQ(CheckRing(r.b(), &offs), "") << "area " << area << " entry " << seq;
      ASSERT_FALSE(offs.empty());
      uint32_t want = seq - static_cast<uint32_t>(offs.size()) + 1;
      for (uint32_t off : offs) {
        const uint8_t *e = r.b() + off;
        ASSERT_EQ(TecbEntryNo(e), want++) << "area " << area << " entry " << seq;
        uint32_t n = TecbDataLen(e), s = TecbEntryNo(e);
        for (uint32_t i = 0; i < n; ++i)
          ASSERT_EQ(e[TECB_HDR + i], static_cast<uint8_t>(s * 7 + i)) << "entry " << s;
      }
      uint32_t kept = TecbDataLen(r.b() + offs.back());
      ASSERT_EQ(kept, cb + TECB_HDR > area ? area - TECB_HDR - 1 : cb);
    }
  }
}

// ---- HUVTrace ------------------------------------------------------------------------------
// A trace buffer and mutex as the trace tool makes them, and the globals
// of a process that has tracing on.
class HUVTraceTest : public LdmTest {
 protected:
  static constexpr uint32_t kSize = 4096;
  void SetUp() override {
    LdmTest::SetUp();
    ASSERT_EQ(PlatAreaAttach(), NO_ERROR);
    ASSERT_EQ(DosCreateMutexSem(kTrcSemName, &hmtx_, DC_SEM_SHARED, 0), NO_ERROR);
    PVOID pv = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&pv, kTrcMemName, kSize, PAG_READ | PAG_WRITE | PAG_COMMIT),
              NO_ERROR);
    buf_ = static_cast<uint8_t *>(pv);
    TrcFormat(buf_, kSize, 1);
    shared_ = LdmShared{};
    shared_.TrcAct = 1;
    pLdmShared = &shared_;
    pTrcAct = &shared_.TrcAct;
    hsemTrace = hmtx_;
  }
  void TearDown() override {
    PlatFaultClearAll();
    pLdmShared = nullptr;
    pTrcAct = nullptr;
    hsemTrace = 0;
    (void)DosFreeMem(buf_);
    (void)DosCloseMutexSem(hmtx_);
    LdmTest::TearDown();
  }
  uint16_t Trace(const char *label, uint32_t cb = 0, const void *p = nullptr) {
    return HUVTrace("QELTEST", 7, kTrcTypeLdm, nullptr, label, cb, p);
  }
  std::vector<uint32_t> Entries() {
    std::vector<uint32_t> offs;
    EXPECT_EQ(CheckRing(buf_, &offs), "");
    return offs;
  }
  // True when another thread can take the trace mutex (nobody holds it).
  bool MutexFree() {
    std::atomic<APIRET> rc{1};
    std::thread t([&] {
      rc = DosRequestMutexSem(hmtx_, 2000);
      if (rc == NO_ERROR) (void)DosReleaseMutexSem(hmtx_);
    });
    t.join();
    return rc == NO_ERROR;
  }

  HMTX hmtx_ = 0;
  uint8_t *buf_ = nullptr;
  LdmShared shared_{};
};

TEST_F(HUVTraceTest, WritesEveryField) {
  const uint8_t data[5] = {1, 2, 3, 'a', 'b'};
  ASSERT_EQ(HUVTrace("QELFILE1", 42, kTrcTypeLdm, nullptr, "w_DDMOpenRF:AccessMethod",
                     sizeof data, data),
            0);
  ASSERT_EQ(HUVTrace("QELHEAP", 3, 0x21, "SRC", "x", 0, nullptr), 0);
  std::vector<uint32_t> offs = Entries();
  ASSERT_EQ(offs.size(), 2u);
  const uint8_t *e = buf_ + offs[0];
  EXPECT_EQ(std::memcmp(e, "TECB\0\0\0\0", 8), 0);
  EXPECT_EQ(e[TECB_TYPE], kTrcTypeLdm);
  EXPECT_EQ(std::memcmp(e + TECB_SOURCE, "--------", 8), 0);
  EXPECT_EQ(TecbPid(e), GetProcessInfo());
  EXPECT_EQ(TecbTid(e), GetThreadInfo());
  EXPECT_GE(TecbYear(e), 2020);
  EXPECT_GE(e[TECB_TIME + 5], 1);  // month
  EXPECT_EQ(std::memcmp(e + TECB_TIME + 8, "\0\0\0", 3), 0);
  EXPECT_EQ(std::memcmp(e + TECB_COMPONENT, "QELFILE1", 8), 0);
  EXPECT_EQ(TecbEntryNo(e), 42u);
  EXPECT_STREQ(reinterpret_cast<const char *>(e + TECB_LABEL), "w_DDMOpenRF:AccessMethod");
  EXPECT_EQ(TecbDataAddr(e), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
  ASSERT_EQ(TecbDataLen(e), sizeof data);
  EXPECT_EQ(std::memcmp(e + TECB_HDR, data, sizeof data), 0);
  // A shorter component ends with its NUL; a given source is kept.
  const uint8_t *f = buf_ + offs[1];
  EXPECT_EQ(std::memcmp(f + TECB_COMPONENT, "QELHEAP\0", 8), 0);
  EXPECT_EQ(std::memcmp(f + TECB_SOURCE, "SRC\0\0\0\0\0", 8), 0);
  EXPECT_EQ(f[TECB_TYPE], 0x21);
  EXPECT_TRUE(MutexFree());
}

TEST_F(HUVTraceTest, LabelsOf39And40Characters) {
  const std::string l39(39, 'a'), l40(40, 'b'), l45 = std::string(40, 'c') + "DROP!";
  ASSERT_EQ(Trace(l39.c_str()), 0);
  ASSERT_EQ(Trace(l40.c_str()), 0);
  ASSERT_EQ(Trace(l45.c_str()), 0);
  std::vector<uint32_t> offs = Entries();
  ASSERT_EQ(offs.size(), 3u);
  const uint8_t *e39 = buf_ + offs[0] + TECB_LABEL;
  EXPECT_EQ(std::memcmp(e39, l39.c_str(), 40), 0);  // with its NUL
  EXPECT_EQ(std::memcmp(buf_ + offs[1] + TECB_LABEL, l40.data(), 40), 0);
  EXPECT_EQ(std::memcmp(buf_ + offs[2] + TECB_LABEL, l45.data(), 40), 0);
  // No NUL after the 40 characters: the next field (the data address) follows.
  EXPECT_EQ(TecbDataAddr(buf_ + offs[1]), 0u);
}

TEST_F(HUVTraceTest, InactiveBufferStopsTracing) {
  TrcSetActive(buf_, 0);
  EXPECT_EQ(Trace("nothing"), 0);
  EXPECT_EQ(shared_.TrcAct, 0u);
  EXPECT_EQ(hsemTrace, hmtx_);
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(MutexFree());
}

TEST_F(HUVTraceTest, InvalidHandleClearsTracing) {
  hsemTrace = 0x00FF00FF;
  EXPECT_EQ(Trace("nothing"), 1);
  EXPECT_EQ(shared_.TrcAct, 0u);
  EXPECT_EQ(hsemTrace, 0u);
  EXPECT_TRUE(Entries().empty());
}

// A failed wait drops the entry and leaves tracing on.
TEST_F(HUVTraceTest, MutexFault) {
  for (APIRET code : {APIRET{ERROR_TIMEOUT}, APIRET{ERROR_SEM_OWNER_DIED}, APIRET{ERROR_GEN_FAILURE}}) {
    ASSERT_EQ(PlatFaultSet("DosRequestMutexSem", 1, code, 1), NO_ERROR);
    EXPECT_EQ(Trace("dropped"), 1) << code;
    EXPECT_EQ(shared_.TrcAct, 1u) << code;
    EXPECT_EQ(hsemTrace, hmtx_) << code;
  }
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(MutexFree());
}

// A writer of another process died holding the mutex: the entry is dropped
// and the mutex, now ours, is released.
TEST_F(HUVTraceTest, OwnerDiedMultiProcess) {
  ASSERT_EQ(LdmRun({LdmHelperPath("helper_trace"), "die-holding"}), 0);
  EXPECT_EQ(Trace("dropped"), 1);
  EXPECT_TRUE(MutexFree());
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(Trace("written"), 0);
  EXPECT_EQ(Entries().size(), 1u);
}

// Unreadable arguments: nothing written, result 1, the mutex released.
// Inside the shared data area the whole range must be there; private memory
// is taken as it is.
TEST_F(HUVTraceTest, UnreadableArguments) {
  const auto *areaEnd = reinterpret_cast<const uint8_t *>(PLAT_AREA_ADDRESS + PLAT_AREA_SIZE);
  EXPECT_EQ(HUVTrace(nullptr, 1, kTrcTypeLdm, nullptr, "label", 0, nullptr), 1);
  EXPECT_EQ(HUVTrace("QELTEST", 1, kTrcTypeLdm, nullptr, nullptr, 0, nullptr), 1);
  EXPECT_EQ(Trace("null data", 4, nullptr), 1);
  EXPECT_EQ(Trace("past the area", 64, areaEnd - 8), 1);
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(MutexFree());

  void *block = PlatAreaAlloc(32);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, 32);
  EXPECT_EQ(Trace("shared block", 32, block), 0);
  EXPECT_EQ(Trace("end of the area", 8, areaEnd - 8), 0);
  EXPECT_EQ(Entries().size(), 2u);
  PlatAreaFree(block);
}

TEST_F(HUVTraceTest, NoBufferWritesNothing) {
  ASSERT_EQ(PlatFaultSet("DosGetNamedSharedMem", 1, ERROR_FILE_NOT_FOUND, 1), NO_ERROR);
  EXPECT_EQ(Trace("no buffer"), 1);
  EXPECT_EQ(shared_.TrcAct, 1u);
  EXPECT_TRUE(MutexFree());
}

// With tracing switched on in a process but no trace tool running, the
// trace condition is false and nothing is written.
TEST(TraceCondition, NoToolRunning) {
  LdmShared shared{};
  shared.TrcAct = 1;
  pLdmShared = &shared;
  pTrcAct = &shared.TrcAct;
  ASSERT_EQ(QelRunSetTraceLevelMask(0x7F), NO_ERROR);
  hsemTrace = TraceSemHandle();
  EXPECT_EQ(hsemTrace, 0u);
  EXPECT_FALSE(QelTraceOn(TRC_PARMS));
  EXPECT_EQ(HUVTrace("QELTEST", 1, kTrcTypeLdm, nullptr, "x", 0, nullptr), 1);
  pLdmShared = nullptr;
  pTrcAct = nullptr;
}

}  // namespace
