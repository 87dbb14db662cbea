// Tests of insertion by key in batches whose records extend the file: their
// slots go to the file together, in runs of the run buffer, and the batch
// still lands whole, or stops at a record with everything before it in the
// file and in every index and nothing of it or after it anywhere.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "index/index.h"
#include "records/rec_fixture.h"

namespace {

// Records of this length make slots of 30006 bytes: the run buffer holds
// four of them, so a batch of ten is written in runs of 4, 4 and 2.
constexpr uint32_t kBigLen = 30000;
constexpr uint32_t kBigSlot = kBigLen + DDM_HDR;
constexpr uint32_t kRunSlots = 4;

class RecInsTest : public RecTest {
 protected:
  // Data of a record of key k: the key (4 digits), the alternate key (4
  // digits of 9000 + k), then len - 8 fill bytes.
  static std::string Keyed(uint32_t k, uint32_t len, char fill = '.') {
    return Data(k, 4) + Data(9000 + k, 4) + std::string(len - 8, fill);
  }
  static std::vector<std::string> Objects(const std::vector<std::string> &data) {
    std::vector<std::string> objs;
    for (const std::string &d : data) objs.push_back(Rec(d));
    return objs;
  }
  // The slot image the file must hold for record data d: the object, then zeros.
  static std::string Image(const std::string &d, uint32_t slot) {
    std::string img = Rec(d);
    img.resize(slot, '\0');
    return img;
  }
  static RecShape Big(uint16_t recLenCl) {
    RecShape s = Shape(CP_FILCLS_KEYED, kBigLen);
    s.recLenCl = recLenCl;
    s.alts = {{4, 4, false}};
    return s;
  }
  static bool anyDamaged(LDMHANDLE h) {
    for (OFI *x = h->pBaseLink->pNextInOpen; x != nullptr; x = x->pNextInOpen)
      if (IndexIsDamaged(x)) return true;
    return false;
  }
};

// A batch lands whole in files of every kind the runs serve, and where a
// deleted record is there to reuse, it is reused first, as one record at a
// time would reuse it: the numbers, the extents, the slot bytes on disk
// (the object, zeros up to the slot's end: nothing of an earlier batch in
// the run buffer) and every index.
TEST_F(RecInsTest, BatchLandsWholeWithTheNumbersOneAtATimeGives) {
  struct Case {
    const char *name;
    RecShape shape;
    uint16_t share;
    uint32_t count;         // records of the batch
    bool deleteFirst;       // a record of the first batch is deleted before the second
  };
  RecShape small = Shape(CP_FILCLS_KEYED, 16);
  small.alts = {{4, 4, false}};
  // Bare slots (the record's bytes only), keyed through an alternate index.
  RecShape bare = Shape(CP_FILCLS_SEQUENTIAL, 16);
  bare.del = false;
  bare.alts = {{0, 4, false}};
  const Case cases[] = {
      {"BareSlotsByAlternateKey", bare, LDM_SHARE_ALL, 300, false},
      {"SmallShared", small, LDM_SHARE_ALL, 300, false},
      {"SmallExclusive", small, LDM_SHARE_EXCLUSIVE, 300, false},
      {"BigFixedAcrossRuns", Big(CP_RECLENCL_FIXED), LDM_SHARE_ALL, 10, false},
      {"BigVariableAcrossRuns", Big(CP_RECLENCL_VARIABLE), LDM_SHARE_ALL, 10, false},
      {"ReusesADeletedRecord", small, LDM_SHARE_ALL, 300, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecFile f = MakeFile(c.name, c.shape);
    LDMHANDLE h = OpenH(f, c.shape.del ? kAllInt : kAllInt & ~uint32_t{LDM_ACC_DEL}, c.share);
    const uint32_t slot = RecioSlotSize(h->pBaseLink->pAFE);
    const bool variable = c.shape.recLenCl == CP_RECLENCL_VARIABLE;
    // Variable-length records shrink from batch to batch, so a run buffer
    // that kept an earlier image would show in the slot's tail.
    auto data = [&](uint32_t k, uint32_t batch) {
      uint32_t len = variable ? c.shape.recLen - 1000 * batch - 7 * (k % 5) : c.shape.recLen;
      return Keyed(k, len, static_cast<char>('a' + batch));
    };
    Model m;
    std::vector<uint32_t> numbers;   // the number of each record, in insertion order
    for (uint32_t batch = 0; batch < 2; ++batch) {
      if (batch == 1 && c.deleteFirst) {
        ASSERT_EQ(UpdNb(h, 5).sev, 0u);
        ASSERT_EQ(Del(h).sev, 0u);
        m.erase(5);
      }
      // Keys in a random-looking order, distinct across batches.
      std::vector<std::string> d;
      for (uint32_t i = 0; i < c.count; ++i) d.push_back(data(batch * 1000 + (i * 7919) % c.count + 1, batch));
      const Extents before = ExtentsOf(h);
      uint32_t last = 0;
      RecAnswer a = InsKy(h, Objects(d), LDM_AF_RECNBR, &last);
      ASSERT_EQ(a.sev, 0u) << Replies();
      // One at a time, the deleted record is reused by the first record and
      // the rest follow at the end of the file.
      const bool reuse = batch == 1 && c.deleteFirst;
      uint32_t next = before.eof;
      for (uint32_t i = 0; i < c.count; ++i) m[reuse && i == 0 ? 5 : next++] = d[i];
      EXPECT_EQ(last, next - 1);
      EXPECT_EQ(ExtentsOf(h), (Extents{next, next, 1, next - 1}));
      EXPECT_EQ(FileSize(f.path), static_cast<off_t>(uint64_t{next - 1} * slot));
      const std::string disk = LdmReadFile(f.path);
      for (const auto &[n, v] : m)
        ASSERT_EQ(disk.substr(uint64_t{n - 1} * slot, slot), slot == v.size() ? v : Image(v, slot))
            << "record " << n;
      EXPECT_EQ(Check(h, m), "");
    }
    EXPECT_EQ(Close(h), 0u);
  }
}

// The n-th write failing, for every n of batches written in several runs:
// each batch stops at the start of a run (the records of the runs before it
// stay, in the file and in every index) or, failing at an index block,
// keeps all its records; the extents count exactly the records kept, and
// the next batch goes on from there.
TEST_F(RecInsTest, WriteFailingInARunStopsTheBatchAtTheRunFault) {
  RecFile f = MakeFile("runflt", Big(CP_RECLENCL_FIXED));
  LDMHANDLE h = OpenH(f);
  Model m;
  uint32_t key = 1;
  for (ULONG nth = 1; nth < 12; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    std::vector<std::string> d;
    for (uint32_t i = 0; i < 10; ++i) d.push_back(Keyed(key + (i * 3) % 10, kBigLen, 'w'));
    key += 10;
    const Extents before = ExtentsOf(h);
    ASSERT_EQ(PlatFaultSet("DosWrite", nth, ERROR_WRITE_FAULT, 1), NO_ERROR);
    RecAnswer a = InsKy(h, Objects(d));
    PlatFaultClearAll();
    const uint32_t kept = ExtentsOf(h).eof - before.eof;
    for (uint32_t i = 0; i < kept; ++i) m[before.eof + i] = d[i];
    if (a.sev == 0) {
      EXPECT_EQ(kept, 10u);
    } else {
      EXPECT_GE(a.sev, 8u);
      EXPECT_TRUE(kept % kRunSlots == 0 || kept == 10) << kept;
    }
    if (anyDamaged(h)) break;  // a flush that failed part-way: the index awaits repair
    const Extents after = ExtentsOf(h);
    EXPECT_EQ(after.phy, after.eof);
    EXPECT_EQ(FileSize(f.path), static_cast<off_t>(uint64_t{after.eof - 1} * kBigSlot));
    ASSERT_EQ(Check(h, m), "");
  }
  EXPECT_EQ(Close(h), 0u);
}

// What stops a batch at its seventh record, the third of a run: a disk
// that takes only part of the run (the process's file size limit reached at
// a slot's end or inside a slot), or a lock an open outside the data
// manager holds on that record's slot.  The batch keeps the records whose
// slots went in whole and answers as the same records inserted one per
// command answer at the first that fails; the rest go in afterwards.
TEST_F(RecInsTest, BatchStopsWhereOneRecordAtATimeStops) {
  enum class Stop { Limit, Lock };
  struct Case {
    const char *name;
    Stop stop;
    uint32_t extra;   // Limit: bytes past the end of the sixth slot
  };
  const Case cases[] = {{"LimitAtASlotEnd", Stop::Limit, 0},
                        {"LimitInsideASlot", Stop::Limit, kBigSlot / 2},
                        {"LockOfAnotherOpen", Stop::Lock, 0}};
  struct Outcome {
    uint32_t sev = 0;
    std::vector<uint16_t> cps;
  };
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out[2];
    for (int batched = 0; batched < 2; ++batched) {
      RecFile f = MakeFile(std::string(c.name) + (batched != 0 ? "b" : "s"), Big(CP_RECLENCL_FIXED));
      LDMHANDLE h = OpenH(f);
      Model m;
      // A first batch of the size of the second: the pool has the run buffer's
      // room before the limit is set.
      std::vector<std::string> first, second;
      for (uint32_t k = 1; k <= 4; ++k) first.push_back(Keyed(k, kBigLen, 'f'));
      for (uint32_t k = 5; k <= 8; ++k) second.push_back(Keyed(k, kBigLen, 's'));
      ASSERT_EQ(InsKy(h, Objects(first)).sev, 0u);
      for (uint32_t i = 0; i < 4; ++i) m[i + 1] = first[i];
      HFILE other = 0;
      FILELOCKL lock{static_cast<LONGLONG>(6) * kBigSlot, kBigSlot};
      if (c.stop == Stop::Limit) {
        rlimit lim = saved;
        lim.rlim_cur = uint64_t{6} * kBigSlot + c.extra;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
      } else {
        ULONG action = 0;
        ASSERT_EQ(DosOpen(f.path.c_str(), &other, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                          OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
                  0u);
        ASSERT_EQ(DosSetFileLocksL(other, nullptr, &lock, 0, 0), 0u);
      }
      Outcome &o = out[batched];
      if (batched != 0) {
        RecAnswer a = InsKy(h, Objects(second));
        o.sev = a.sev;
        for (const LdmReply &r : a.replies) o.cps.push_back(r.cp);
      } else {
        for (const std::string &d : second) {
          RecAnswer a = InsKy(h, {Rec(d)});
          o.sev = a.sev;
          for (const LdmReply &r : a.replies) o.cps.push_back(r.cp);
          if (a.sev != 0) break;
        }
      }
      if (c.stop == Stop::Limit) {
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
      } else {
        EXPECT_EQ(DosSetFileLocksL(other, &lock, nullptr, 0, 0), 0u);
        EXPECT_EQ(DosClose(other), 0u);
      }
      EXPECT_GE(o.sev, 8u);
      EXPECT_EQ(ExtentsOf(h), (Extents{7, 7, 1, 6}));
      for (uint32_t i = 0; i < 2; ++i) m[5 + i] = second[i];
      EXPECT_EQ(Check(h, m), "");
      // Without the obstacle, the rest go in after the records kept.
      ASSERT_EQ(InsKy(h, Objects({second[2], second[3]})).sev, 0u) << Replies();
      m[7] = second[2];
      m[8] = second[3];
      EXPECT_EQ(Check(h, m), "");
      EXPECT_EQ(Close(h), 0u);
    }
    EXPECT_EQ(out[1].sev, out[0].sev);
    EXPECT_EQ(out[1].cps, out[0].cps);
  }
  (void)signal(SIGXFSZ, oldHandler);
}

// Batches of random keys change many index blocks, many of them side by
// side in the file, which the flush writes in runs: every change reaches
// the index files (nothing is left in the cache, and a new open reads what
// the model says), also when the flush's first write fails and the next
// flush writes the blocks it left.
TEST_F(RecInsTest, IndexBlocksOfRandomBatchesReachTheFile) {
  RecShape s = Shape(CP_FILCLS_KEYED, 16);
  s.alts = {{4, 4, false}};
  RecFile f = MakeFile("flush", s);
  LDMHANDLE h = OpenH(f);
  std::vector<uint32_t> keys(8000);
  std::iota(keys.begin(), keys.end(), 1u);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  Model m;
  uint32_t at = 0;
  auto batch = [&](uint32_t cnt) {
    std::vector<std::string> d;
    for (uint32_t i = 0; i < cnt; ++i) d.push_back(Keyed(keys[at + i], 16));
    at += cnt;
    return d;
  };
  auto keep = [&](const std::vector<std::string> &d, uint32_t first, uint32_t cnt) {
    for (uint32_t i = 0; i < cnt; ++i) m[first + i] = d[i];
  };
  for (int b = 0; b < 4; ++b) {
    std::vector<std::string> d = batch(1000);
    const uint32_t first = ExtentsOf(h).eof;
    ASSERT_EQ(InsKy(h, Objects(d)).sev, 0u) << Replies();
    keep(d, first, 1000);
    EXPECT_FALSE(LeftInCache(h));
  }
  // The n-th write failing, from the first on, until one fails at the
  // first write of the index flush (the slots are written): the records
  // stay, and the blocks that write left wait for the next flush.
  bool left = false;
  for (ULONG nth = 1; nth < 20 && !left; ++nth) {
    std::vector<std::string> d = batch(200);
    const uint32_t first = ExtentsOf(h).eof;
    ASSERT_EQ(PlatFaultSet("DosWrite", nth, ERROR_WRITE_FAULT, 1), NO_ERROR);
    RecAnswer a = InsKy(h, Objects(d));
    PlatFaultClearAll();
    const uint32_t kept = ExtentsOf(h).eof - first;
    keep(d, first, kept);
    if (a.sev == 0 || anyDamaged(h)) break;
    if (kept == 200) {
      EXPECT_TRUE(LeftInCache(h));
      left = true;
    }
  }
  EXPECT_TRUE(left);
  EXPECT_FALSE(LeftInCache(h));
  EXPECT_EQ(Close(h), 0u);
  h = OpenH(f);
  EXPECT_EQ(Check(h, m), "");
  EXPECT_EQ(Close(h), 0u);
}

}  // namespace
