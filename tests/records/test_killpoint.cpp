// Kill-point tests: a workload of record commands in a child process is
// killed (SIGKILL, through the fault injection's kill action) at its N-th
// platform call, for every N of a short workload and for random N of a long
// one, while another process of the system works on another file.  After
// each kill the next command of this process succeeds, the file's indexes
// agree with its records (or are marked damaged and agree after repair),
// and every record whose insertion had answered success is there.
//
// The workload opens its file without buffered inserts (a keyed file never
// buffers); records a process had collected in an insert buffer and not yet
// written are lost with it, and are not counted here.
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <set>

#include "index/index.h"
#include "platform/platform.h"
#include "records/rec_fixture.h"

namespace {

class KillPointTest : public RecTest {
 protected:
  struct Figures {
    uint32_t tried = 0, killed = 0, recoveries = 0, damaged = 0, repaired = 0, lost = 0;
  };

  RecShape shape() {
    RecShape s = Shape(CP_FILCLS_KEYED, 16);
    s.alts = {{4, 4, false}, {8, 4, true}};
    return s;
  }

  // Counts the recovery replies among the replies taken.
  static uint32_t recoveries(const std::vector<LdmReply> &replies) {
    uint32_t n = 0;
    for (const LdmReply &r : replies) n += r.cp == CP_RPY_F219 ? 1 : 0;
    return n;
  }

  // Applies a run's acknowledgments to the model of present keys.  A
  // deletion begun ("d") and not acknowledged may have taken effect before
  // the kill: its key is no longer required.
  static void applyAcks(const std::string &acks, std::set<uint32_t> *pPresent) {
    std::istringstream in(acks);
    char what = 0;
    uint32_t k = 0;
    while (in >> what >> k) {
      if (what == 'I') pPresent->insert(k);
      if (what == 'D' || what == 'd') pPresent->erase(k);
    }
  }

  // The keys of the active records on disk.
  static std::set<uint32_t> keysOnDisk(LDMHANDLE h) {
    const AFE *a = h->pBaseLink->pAFE;
    const uint32_t s = RecioSlotSize(a);
    std::string disk = LdmReadFile(a->pFileName);
    std::set<uint32_t> keys;
    for (uint32_t n = 1; n < a->eofNbr; ++n) {
      uint64_t off = uint64_t{n - 1} * s;
      if (off + s > disk.size()) break;
      const auto *p = reinterpret_cast<const uint8_t *>(disk.data() + off);
      if (QelObjCp(p) == CP_RECORD) keys.insert(std::stoul(disk.substr(off + DDM_HDR, 4)));
    }
    return keys;
  }

  // After a run: the next command succeeds, damaged indexes are repaired,
  // the indexes agree with the records and no acknowledged record is lost.
  void checkAfter(const RecFile &f, const std::set<uint32_t> &present, Figures *pF) {
    LDMHANDLE h = nullptr;
    ASSERT_EQ(Open(f.path, &h, CP_ACCMTH_1405, kAllInt, LDM_SHARE_ALL), 0u) << Replies();
    pF->recoveries += recoveries(LdmTakeReplies());
    std::vector<std::string> names;
    for (OFI *p = h->pBaseLink->pNextInOpen; p != nullptr; p = p->pNextInOpen)
      names.push_back(p->pAFE->pFileName);
    ASSERT_EQ(CloseFile(h) & 0xFFFF, 0u) << Replies();
    bool damaged = false;
    for (const std::string &n : names) damaged = damaged || IndexIsDamagedByName(n.c_str());
    if (damaged) {
      ++pF->damaged;
      uint32_t nRebuilt = 0;
      ASSERT_EQ(IndexRepair(f.path.c_str(), &nRebuilt), 0u) << Replies();
      EXPECT_EQ(nRebuilt, names.size());
      for (const std::string &n : names) EXPECT_FALSE(IndexIsDamagedByName(n.c_str())) << n;
      ++pF->repaired;
    }
    ASSERT_EQ(Open(f.path, &h, CP_ACCMTH_1405, kAllInt, LDM_SHARE_ALL), 0u) << Replies();
    EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "");
    std::set<uint32_t> disk = keysOnDisk(h);
    for (uint32_t k : present)
      if (disk.count(k) == 0) ++pF->lost;
    ASSERT_EQ(CloseFile(h) & 0xFFFF, 0u) << Replies();
  }

  // Runs the workload on keys first.. with a kill at platform call nth
  // (0: none); true when it was killed.
  bool runOnce(const RecFile &f, uint32_t first, uint32_t nOps, uint32_t nth,
               std::set<uint32_t> *pPresent, Figures *pF) {
    std::string acks = Path("acks");
    LdmWriteFile(acks, "");
    std::vector<std::string> env;
    if (nth != 0) env.push_back("LDM_FAULT=*:" + std::to_string(nth) + ":kill");
    int st = LdmRun({LdmHelperPath("helper_killwork"), "work", f.path, std::to_string(first),
                     std::to_string(nOps), acks},
                    env);
    ++pF->tried;
    bool killed = st == 128 + 9;
    EXPECT_TRUE(killed || st == 0) << "exit " << st << " at kill point " << nth;
    pF->killed += killed ? 1 : 0;
    applyAcks(LdmReadFile(acks), pPresent);
    SCOPED_TRACE(testing::Message() << "after kill point " << nth << " of a workload of " << nOps);
    checkAfter(f, *pPresent, pF);
    return killed;
  }

  void print(const char *what, const Figures &fig) {
    std::printf("kill points %s: tried %u, killed %u, recoveries %u, files marked damaged %u, "
                "repaired %u, acknowledged records lost %u\n",
                what, fig.tried, fig.killed, fig.recoveries, fig.damaged, fig.repaired, fig.lost);
  }
};

TEST_F(KillPointTest, EveryKillPointOfAShortWorkloadAndRandomOnesOfALongOneCrash) {
  RecFile f = MakeFile("f", shape());
  RecFile g = MakeFile("g", shape());
  std::string stop = Path("stop"), count = Path("count");
  uint32_t nPoolsBefore = 0, nBlocksBefore = 0;
  QelRunMemCounts(&nPoolsBefore, &nBlocksBefore);
  int other = LdmSpawn({LdmHelperPath("helper_killwork"), "other", g.path, stop, count});
  ASSERT_GT(other, 0);

  std::set<uint32_t> present;
  Figures fig;
  uint32_t key = 1;
  // Every kill point of a short workload: until the workload runs through.
  constexpr uint32_t kShortOps = 4, kMaxPoints = 5000;
  uint32_t nth = 1;
  for (; nth < kMaxPoints && !HasFatalFailure(); ++nth, key += kShortOps)
    if (!runOnce(f, key, kShortOps, nth, &present, &fig)) break;
  const uint32_t shortLength = nth;
  ASSERT_LT(shortLength, kMaxPoints);
  key += kShortOps;  // the keys of the run that went through
  Figures shortFig = fig;
  print("(every point of a short workload)", shortFig);

  // Random points of a long workload.
  constexpr uint32_t kLongOps = 40, kRandomPoints = 12;
  std::mt19937 rng(2126);
  std::uniform_int_distribution<uint32_t> pick(1, shortLength * kLongOps / kShortOps);
  Figures longFig;
  for (uint32_t i = 0; i < kRandomPoints && !HasFatalFailure(); ++i, key += kLongOps)
    (void)runOnce(f, key, kLongOps, pick(rng), &present, &longFig);
  print("(random points of a long workload)", longFig);

  LdmWriteFile(stop, "1");
  EXPECT_EQ(LdmWait(other), 0) << "the other process failed a command";
  uint32_t otherRecoveries = static_cast<uint32_t>(std::strtoul(LdmReadFile(count).c_str(), nullptr, 10));
  std::printf("recoveries made by the other process: %u\n", otherRecoveries);
  EXPECT_EQ(fig.lost + longFig.lost, 0u);
  // Every pool of the killed processes was given back.
  uint32_t nPools = 0, nBlocks = 0;
  QelRunMemCounts(&nPools, &nBlocks);
  EXPECT_EQ(nPools, nPoolsBefore);
  EXPECT_EQ(nBlocks, nBlocksBefore);
  EXPECT_GT(fig.recoveries + longFig.recoveries + otherRecoveries, 0u);
}

// A system whose last process was killed inside a command starts afresh for
// the next process.
TEST_F(KillPointTest, SystemOfAKilledLastProcessStartsAfreshCrash) {
  RecFile f = MakeFile("f", shape());
  std::string system = std::string("killfresh") + std::to_string(getpid());
  std::string acks = Path("acks");
  // Killed in its first insertion, holding the API mutex, alone in its system.
  int st = LdmRun({LdmHelperPath("helper_killwork"), "work", f.path, "1", "2", acks},
                  {"LDM_SYSTEM=" + system, "LDM_FAULT=DosSetFileLocks:1:kill"});
  EXPECT_EQ(st, 128 + 9);
  // A file is open in one system at a time: the killed process's opens
  // died with it, so the next system's process may open it.
  st = LdmRun({LdmHelperPath("helper_killwork"), "work", f.path, "10", "3", acks},
              {"LDM_SYSTEM=" + system});
  EXPECT_EQ(st, 0);
  (void)PlatSystemRemove(system.c_str());
}

}  // namespace
