// Start-up: the trace switch, the shared anchors built once per system, a
// start-up that fails (and a later one that recovers), several processes
// starting, and the clock routine.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "entry/entry_test.h"
#include "index/index.h"

namespace {

// The shared globals as bytes, to see that a later process changes nothing.
std::vector<uint8_t> sharedBytes() {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(pLdmShared);
  return std::vector<uint8_t>(p, p + sizeof(LdmShared));
}

LdmShared *areaGlobals() {
  return reinterpret_cast<LdmShared *>(static_cast<uint8_t *>(PlatAreaRoot()) + QELRUN_ROOT_SIZE);
}

class StartupTest : public LdmTest {
 protected:
  void SetUp() override {
    LdmTest::SetUp();
    unsetenv("TORVTRACELEVEL");
  }
};

TEST_F(StartupTest, TraceSwitchReadsADecimalValue) {
  struct Case {
    const char *value;  // null: unset
    uint16_t on;
  } cases[] = {{nullptr, 0}, {"", 0},    {"0", 0},   {"abc", 0}, {"-0", 0},  {" 0x1", 0},
               {"1", 1},     {" 7", 1},  {"-3", 1},  {"+12", 1}, {"00009z", 1}, {"\t5", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    EXPECT_EQ(LdmTraceSwitchOf(c.value), c.on);
    if (c.value != nullptr)
      setenv("TORVTRACELEVEL", c.value, 1);
    else
      unsetenv("TORVTRACELEVEL");
    ASSERT_EQ(initdata(), 1u);
    EXPECT_EQ(LDMTraceIsOn, c.on);
  }
}

TEST_F(StartupTest, FirstStartBuildsTheAnchors) {
  ASSERT_EQ(initdata(), 1u);
  ASSERT_NE(pLdmShared, nullptr);
  EXPECT_EQ(pLdmShared, areaGlobals());
  EXPECT_EQ(pLdmShared->magic, LDM_SHARED_MAGIC);
  EXPECT_EQ(pLdmShared->DLL_Initialized, 1u);
  EXPECT_EQ(pLdmShared->pAFEAnchor, &pLdmShared->AFEAnchor);
  EXPECT_EQ(pLdmShared->AFEAnchor.links.next, &pLdmShared->AFEAnchor.links);
  EXPECT_EQ(pLdmShared->AFEAnchor.links.prev, &pLdmShared->AFEAnchor.links);
  EXPECT_NE(pLdmShared->AFEAnchor.hmtx, 0u);
  EXPECT_EQ(DosRequestMutexSem(pLdmShared->AFEAnchor.hmtx, 0), NO_ERROR);
  (void)DosReleaseMutexSem(pLdmShared->AFEAnchor.hmtx);
  EXPECT_EQ(pLdmShared->pAPIAnchor, &pLdmShared->APIAnchor);
  EXPECT_STREQ(pLdmShared->APIANCSM, "\\sem32\\TORV\\APIANC");
  HMTX h = 0;
  ASSERT_EQ(DosOpenMutexSem("\\SEM32\\torv\\apianc", &h), NO_ERROR);
  EXPECT_EQ(h, pLdmShared->APIAnchor.hmtx);
  (void)DosCloseMutexSem(h);
  EXPECT_GT(pLdmShared->MaxPathLength, 0u);
  EXPECT_EQ(pLdmShared->gl_MaxRecLen, 0u);
  EXPECT_EQ(pLdmShared->KeyFileAnchor, nullptr);
  const uint16_t acc[4] = {0x1416, 0x1417, 0x1428, 0x140B};
  EXPECT_EQ(std::memcmp(pLdmShared->cpAccList, acc, sizeof acc), 0);

  std::vector<uint8_t> before = sharedBytes();
  ASSERT_EQ(initdata(), 1u);
  EXPECT_EQ(sharedBytes(), before) << "a later start-up builds nothing";
}

// A failed step leaves the process answering 16 with the start-up reply; a
// later start-up builds again, opening the API mutex a failed build left.
struct FailCase {
  const char *service;
  uint32_t nth;
  LdmStartStep step;
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.service << ":" << c.nth; }
class StartupFaultTest : public StartupTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(StartupFaultTest, FailedStepAnswersSevereThenRecoversFault) {
  const FailCase &c = GetParam();
  ASSERT_EQ(PlatFaultSet(c.service, c.nth, ERROR_TOO_MANY_SEMAPHORES, 1), NO_ERROR);
  EXPECT_EQ(initdata(), 0u);
  EXPECT_EQ(gLdmStartup.step, c.step) << LdmStartStepText(gLdmStartup.step);
  EXPECT_EQ(gLdmStartup.rc, static_cast<uint32_t>(ERROR_TOO_MANY_SEMAPHORES));
  EXPECT_EQ(pLdmShared, nullptr);
  // Only the path-length query's failure is described by a reply (the
  // operating-system reply of its return code, severity 8).
  std::vector<TestReply> startReplies = TakeReplies();
  if (c.step == LDM_START_MAXPATH) {
    ASSERT_EQ(startReplies.size(), 1u);
    EXPECT_EQ(startReplies[0].Svrcod(), 8u);
  } else {
    EXPECT_TRUE(startReplies.empty());
  }

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(LDMRouter(LDM_FC_OpenRF, nullptr), 16u);
    std::vector<TestReply> replies = TakeReplies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].cp, 0x1254);
    EXPECT_EQ(replies[0].Diag(), static_cast<uint32_t>(ERROR_TOO_MANY_SEMAPHORES));
    EXPECT_EQ(replies[0].Svrcod(), 16u);
  }
  EXPECT_EQ(CloseFile(nullptr), 16u);
  EXPECT_EQ(TakeReplies().at(0).cp, 0x1254);

  ASSERT_EQ(initdata(), 1u);
  EXPECT_EQ(LDMRouter(LDM_FC_QueryOpens, nullptr), 16u);
  EXPECT_EQ(TakeReplies().at(0).cp, CP_RPY_F212);
  HMTX h = 0;
  ASSERT_EQ(DosOpenMutexSem(kApiMutexName, &h), NO_ERROR);
  EXPECT_EQ(h, pLdmShared->APIAnchor.hmtx);
  (void)DosCloseMutexSem(h);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartupFaultTest,
    ::testing::Values(FailCase{"DosCreateMutexSem", 1, LDM_START_AFEANCHOR},
                      FailCase{"DosOpenMutexSem", 1, LDM_START_AFEANCHOR},
                      FailCase{"DosCreateMutexSem", 2, LDM_START_APIANCHOR},
                      FailCase{"DosOpenMutexSem", 2, LDM_START_APIANCHOR},
                      FailCase{"DosQuerySysInfo", 1, LDM_START_MAXPATH}),
    [](const auto &info) {
      return std::string(info.param.service + 3) + std::to_string(info.param.nth);
    });

// The index settings: every value of the table is taken or refused at
// start-up; a refused one leaves the process answering 16 with the start-up
// reply (diagnostic 87) and the settings as they were.
TEST_F(StartupTest, IndexSettingsAreReadOrRefused) {
  constexpr uint64_t M = kIndexMiB;
  struct Case {
    const char *name, *value;
    bool ok;
    IndexSettings want;
  } cases[] = {
      {"LDM_INDEX_REACH", "", true, kIndexDefaults},
      {"LDM_INDEX_REACH", "0", true, {0, 64 * M, 512 * M}},
      {"LDM_INDEX_REACH", "7", true, {7, 64 * M, 512 * M}},
      {"LDM_INDEX_REACH", "1000", true, {1000, 64 * M, 512 * M}},
      {"LDM_INDEX_REACH", "1001", false, {}},
      {"LDM_INDEX_REACH", "-1", false, {}},
      {"LDM_INDEX_REACH", "2x", false, {}},
      {"LDM_INDEX_REACH", " 2", false, {}},
      {"LDM_INDEX_REACH", "99999999999999999999", false, {}},
      {"LDM_INDEX_CACHE_MB", "0", true, {2, 0, 512 * M}},
      {"LDM_INDEX_CACHE_MB", "768", true, {2, 768 * M, 512 * M}},
      {"LDM_INDEX_CACHE_MB", "769", false, {}},
      {"LDM_INDEX_TOTAL_MB", "8", true, {2, 64 * M, 8 * M}},
      {"LDM_INDEX_TOTAL_MB", "0", false, {}},
      {"LDM_INDEX_TOTAL_MB", "7", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    IndexSetSettings(kIndexDefaults);
    setenv(c.name, c.value, 1);
    gLdmStartup = {LDM_START_NOT_RUN, 0};
    EXPECT_EQ(initdata(), c.ok ? 1u : 0u);
    unsetenv(c.name);
    IndexSettings s = IndexGetSettings();
    IndexSettings want = c.ok ? c.want : kIndexDefaults;
    EXPECT_EQ(s.reach, want.reach);
    EXPECT_EQ(s.cacheBytes, want.cacheBytes);
    EXPECT_EQ(s.totalBytes, want.totalBytes);
    if (c.ok) continue;
    EXPECT_EQ(gLdmStartup.step, LDM_START_INDEX);
    EXPECT_NE(std::string(LdmStartStepText(LDM_START_INDEX)).find(c.name), std::string::npos);
    EXPECT_EQ(LDMRouter(LDM_FC_OpenRF, nullptr), 16u);
    std::vector<TestReply> replies = TakeReplies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].cp, 0x1254);
    EXPECT_EQ(replies[0].Diag(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  }
  ASSERT_EQ(initdata(), 1u);
}

// The clock's failure logs the operating-system reply and leaves the record.
TEST_F(StartupTest, GetOSDateFailureLeavesTheRecordFault) {
  ASSERT_EQ(initdata(), 1u);
  QelRunClearReplies();
  OSDATE d{1999, 1, 2, 3, 4, 5};
  ASSERT_EQ(PlatFaultSet("DosGetDateTime", 1, ERROR_INVALID_PARAMETER, 1), NO_ERROR);
  EXPECT_EQ(GetOSDate(&d), 8u);
  EXPECT_EQ(d.year, 1999);
  EXPECT_EQ(d.seconds, 5);
  std::vector<TestReply> replies = TakeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].cp, CP_RPY_1251) << "return code 87's reply";

  EXPECT_EQ(GetOSDate(&d), 0u);
  EXPECT_GE(d.year, 2024);
  EXPECT_TRUE(d.month >= 1 && d.month <= 12);
}

TEST_F(StartupTest, GetOSDateKeepsTheClocksFields) {
  DATETIME dt{};
  dt.hours = 23;
  dt.minutes = 59;
  dt.seconds = 58;
  dt.hundredths = 99;
  dt.day = 31;
  dt.month = 12;
  dt.year = 2026;
  dt.timezone = 60;
  dt.weekday = 4;
  OSDATE d{};
  LdmOSDateOf(&dt, &d);
  EXPECT_EQ(d.year, 2026);
  EXPECT_EQ(d.month, 12);
  EXPECT_EQ(d.day, 31);
  EXPECT_EQ(d.hours, 23);
  EXPECT_EQ(d.minutes, 59);
  EXPECT_EQ(d.seconds, 58);
}

// ---- real processes ---------------------------------------------------------

// Later processes, tracing or not, leave the shared globals as they are and
// keep their own trace switch.
TEST_F(StartupTest, LaterProcessChangesNothingSharedMultiProcess) {
  ASSERT_EQ(initdata(), 1u);
  std::vector<uint8_t> before = sharedBytes();
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_entry"), "idle"}, {"TORVTRACELEVEL=1"}), 0);
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_entry"), "run", "49", "16", "0xF212"},
                   {"TORVTRACELEVEL=1"}),
            0);
  EXPECT_EQ(sharedBytes(), before);
  EXPECT_EQ(LDMTraceIsOn, 0);
}

// With a trace tool's mutex present, only a process whose own switch is on
// makes trace output active.
TEST_F(StartupTest, EachProcessHasItsOwnTraceSwitchMultiProcess) {
  ASSERT_EQ(initdata(), 1u);
  HMTX hTool = 0;
  ASSERT_EQ(DosCreateMutexSem(kTraceMutexName, &hTool, DC_SEM_SHARED, 0), NO_ERROR);
  for (const char *off : {"TORVTRACELEVEL=0", "TORVTRACELEVEL=abc"}) {
    EXPECT_EQ(LdmRun({LdmHelperPath("helper_entry"), "run", "49", "16", "0xF212"}, {off}), 0);
    EXPECT_EQ(pLdmShared->TrcAct, 0u) << off;
  }
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_entry"), "run", "49", "16", "0xF212"},
                   {"TORVTRACELEVEL= 7"}),
            0);
  EXPECT_EQ(pLdmShared->TrcAct, 1u);
  EXPECT_EQ(LDMTraceIsOn, 0);
  EXPECT_EQ(hsemTrace, 0u);
  (void)DosCloseMutexSem(hTool);
}

// The first process to load the library builds the anchors; a later one finds
// them built and adds nothing.
TEST_F(StartupTest, FirstProcessBuildsLaterOnesFindMultiProcess) {
  std::string ready = Path("ready"), release = Path("release");
  int first = LdmSpawn({LdmHelperPath("helper_entry"), "wait", ready, release});
  ASSERT_GT(first, 0);
  for (int i = 0; i < 1000 && LdmReadFile(ready).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(LdmReadFile(ready).empty());

  ASSERT_EQ(PlatAreaAttach(), NO_ERROR);
  EXPECT_EQ(PlatAreaIsInitialiser(), 0);
  LdmShared *p = areaGlobals();
  EXPECT_EQ(p->DLL_Initialized, 1u);
  std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(p),
                              reinterpret_cast<uint8_t *>(p) + sizeof(LdmShared));
  ASSERT_EQ(initdata(), 1u);
  EXPECT_EQ(sharedBytes(), before);
  EXPECT_EQ(LDMRouter(LDM_FC_QueryOpens, nullptr), 16u);
  EXPECT_EQ(TakeReplies().at(0).cp, CP_RPY_F212);

  LdmWriteFile(release, "1");
  EXPECT_EQ(LdmWait(first), 0);
}

// Processes starting at once: one builds, the others wait for it, all serve.
TEST_F(StartupTest, SimultaneousStartsAllServeMultiProcess) {
  std::vector<int> pids;
  for (int i = 0; i < 8; ++i)
    pids.push_back(LdmSpawn({LdmHelperPath("helper_entry"), "run", "49", "16", "0xF212"}));
  for (int pid : pids) {
    ASSERT_GT(pid, 0);
    EXPECT_EQ(LdmWait(pid), 0);
  }
}

// A process whose start-up failed answers every command with 16 and says why.
TEST_F(StartupTest, FailedStartupAnswersSevereMultiProcess) {
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_entry"), "run", "16", "16", "0x1254"},
                   {"LDM_FAULT=DosCreateMutexSem:1:100"}),
            0);
  // The next process builds the anchors after all.
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_entry"), "run", "49", "16", "0xF212"}), 0);
}

// Settings the library cannot use are refused at start-up, not ignored: the
// process answers 16 with the start-up reply and touches no system.
TEST_F(StartupTest, UnusableSettingsRefusedAtStartupMultiProcess) {
  const std::string mine = std::string("LDM_SYSTEM=") + std::getenv("LDM_SYSTEM");
  const std::vector<std::vector<std::string>> refused = {
      {"LDM_SYSTEM="},
      {"LDM_SYSTEM=team/a"},
      {"LDM_SYSTEM=" + std::string(PLAT_SYSTEM_NAME_MAX + 1, 's')},
      {mine, "LDM_FAULT=DosWrtie:1:112"},
      {mine, "LDM_FAULT=DosWrite:x:112"},
      {mine, "LDM_FAULT=DosWrite:1"},
  };
  for (const auto &env : refused) {
    SCOPED_TRACE(env.back());
    EXPECT_EQ(LdmRun({LdmHelperPath("helper_entry"), "run", "49", "16", "0x1254"}, env), 0);
  }
  // The longest name and well-formed faults start.
  const std::vector<std::vector<std::string>> accepted = {
      {"LDM_SYSTEM=" + std::string(std::getenv("LDM_SYSTEM")) +
       std::string(PLAT_SYSTEM_NAME_MAX - std::strlen(std::getenv("LDM_SYSTEM")), 'x')},
      {mine, "LDM_FAULT=DosWrite:1000:112,GetMemory:1000:8:0"},
  };
  for (const auto &env : accepted) {
    SCOPED_TRACE(env.back());
    EXPECT_EQ(LdmRun({LdmHelperPath("helper_entry"), "run", "49", "16", "0xF212"}, env), 0);
  }
  PlatSystemRemove((std::string(std::getenv("LDM_SYSTEM")) +
                    std::string(PLAT_SYSTEM_NAME_MAX - std::strlen(std::getenv("LDM_SYSTEM")), 'x'))
                       .c_str());
}

// A process that died while building the anchors leaves its claim behind;
// the next start-up takes the claim back and builds them instead of waiting.
TEST_F(StartupTest, ClaimOfADeadBuilderIsTakenBackMultiProcess) {
  int gone = LdmSpawn({"/bin/true"});
  ASSERT_GT(gone, 0);
  ASSERT_EQ(LdmWait(gone), 0);
  ASSERT_EQ(PlatAreaAttach(), NO_ERROR);
  LdmShared *p = areaGlobals();
  p->initClaim = static_cast<uint32_t>(gone);
  p->DLL_Initialized = 0;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(initdata(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(p->DLL_Initialized, 1u);
  EXPECT_EQ(p->initClaim, PlatProcessId());
}

}  // namespace
