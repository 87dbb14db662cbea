// The trace tool, run as a child process in this test's system: it makes
// the buffer that the writer of this process fills, shows and clears the
// entries, sets the mask, and removes everything again.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/ldmtest.h"
#include "entry/entry.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelrun.h"
#include "trace/trace.h"
#include "trace/trace_ring.h"

namespace {

std::string ToolPath() { return std::string(LDM_TEST_BINDIR) + "/../tools/ldmtrace"; }

// The keeper processes ("ldmtrace __keep") of this test's system.
std::vector<int> KeepersOfThisSystem() {
  namespace fs = std::filesystem;
  const std::string mySystem = std::string("LDM_SYSTEM=") + PlatSystemName();
  std::vector<int> pids;
  std::error_code ec;
  // Processes come and go while /proc is listed: the listing steps with an
  // error code (a range-for would throw on a vanished entry).
  fs::directory_iterator it("/proc", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry &d = *it;
    const std::string name = d.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH), which
    // the stream reports by throwing: it is no keeper any more.
    auto slurp = [&](const char *what) {
      try {
        std::ifstream in(d.path() / what, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      } catch (const std::exception &) {
        return std::string();
      }
    };
    std::string cmdline = slurp("cmdline");
    if (cmdline.find("ldmtrace") == std::string::npos ||
        cmdline.find(std::string("\0__keep", 7)) == std::string::npos)
      continue;
    std::string env = '\0' + slurp("environ");
    if (env.find('\0' + mySystem + '\0') != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Each test holds a watch mutex for its whole run and hands its name to the
// tool, so a keeper lets go even of a run that ends without 'remove'; after
// the test no keeper of its system may be left.
class LdmTraceTool : public LdmTest {
 protected:
  static constexpr char kWatch[] = "\\SEM32\\LDMTRACE$TEST";
  void SetUp() override {
    LdmTest::SetUp();
    shared_.TrcAct = 1;
    pLdmShared = &shared_;
    pTrcAct = &shared_.TrcAct;
    ASSERT_EQ(DosCreateMutexSem(kWatch, &hWatch_, DC_SEM_SHARED, 1), NO_ERROR);
    setenv("LDMTRACE_KEEP_WHILE", kWatch, 1);
  }
  void TearDown() override {
    (void)Tool("remove");
    std::vector<int> left;
    for (int i = 0; i < 50; ++i) {
      left = KeepersOfThisSystem();
      if (left.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(left.empty()) << "a keeper of this test's system is still running";
    for (int pid : left) kill(pid, SIGKILL);
    unsetenv("LDMTRACE_KEEP_WHILE");
    if (hWatch_ != 0) {
      (void)DosReleaseMutexSem(hWatch_);
      (void)DosCloseMutexSem(hWatch_);
    }
    pLdmShared = nullptr;
    pTrcAct = nullptr;
    hsemTrace = 0;
    LdmTest::TearDown();
  }
  // Runs "ldmtrace <args>" through the shell; out_ and err_ get its output.
  int Tool(const std::string &args) {
    std::string cmd = "'" + ToolPath() + "' " + args + " >'" + Path("out") + "' 2>'" +
                      Path("err") + "'";
    int rc = LdmRun({"/bin/sh", "-c", cmd});
    out_ = LdmReadFile(Path("out"));
    err_ = LdmReadFile(Path("err"));
    return rc;
  }
  // Writes one entry as the data manager of this process would.
  uint16_t Write(const char *component, uint32_t no, const char *label, const std::string &data) {
    hsemTrace = TraceSemHandle();
    return HUVTrace(component, no, kTrcTypeLdm, nullptr, label,
                    static_cast<uint32_t>(data.size()), data.data());
  }
  static bool Has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
  }

  LdmShared shared_{};
  HMTX hWatch_ = 0;
  std::string out_, err_;
};

TEST_F(LdmTraceTool, Session) {
  ASSERT_EQ(Tool("create --size 8K"), 0) << err_;
  EXPECT_TRUE(Has(out_, "8192 bytes")) << out_;
  EXPECT_NE(TraceSemHandle(), 0u);  // tracing announced

  ASSERT_EQ(Tool("mask 59"), 0) << err_;
  EXPECT_EQ(TraceLevelMask(), 0x59);
  EXPECT_TRUE(Has(out_, "command parameters")) << out_;

  // A number of 2 bytes, a name, a few bytes, and data long enough for a dump.
  ASSERT_EQ(Write("QELFILE1", 5, "w_DDMOpenRF:AccessMethod", std::string("\x51\x12", 2)), 0);
  ASSERT_EQ(Write("QELLDMLK", 1, "Lock successfull by:procnam", "SearchAFE"), 0);
  ASSERT_EQ(Write("QELLDMER", 6, "BldErrMsg:key", std::string("\x01\x02OK\x00", 5)), 0);
  ASSERT_EQ(Write("QELLDMER", 7, "BldErrMsg:record", std::string(20, '\x7A') + '\x01'), 0);
  ASSERT_EQ(Write("QELLDMER", 5, "BldErrMsg:codepoint", std::string("\x0E\x12", 2)), 0);
  ASSERT_EQ(Tool("show"), 0) << err_;
  size_t first = out_.find("w_DDMOpenRF:AccessMethod"), second = out_.find("BldErrMsg:key");
  ASSERT_NE(first, std::string::npos) << out_;
  ASSERT_NE(second, std::string::npos) << out_;
  EXPECT_LT(first, second);  // oldest first
  const std::string ids = std::to_string(GetProcessInfo()) + "/" + std::to_string(GetThreadInfo());
  EXPECT_TRUE(Has(out_, ids + "  QELFILE1 #5")) << out_;
  EXPECT_TRUE(Has(out_, "0x1251 (4689)")) << out_;
  // A reply's code point with its name and meaning; other numbers without.
  EXPECT_TRUE(Has(out_, "0x120E (4622)  CP_RPY_120E: file or path not found")) << out_;
  EXPECT_FALSE(Has(out_, "0x1251 (4689)  CP_RPY")) << out_;
  EXPECT_TRUE(Has(out_, "\"SearchAFE\"")) << out_;
  EXPECT_TRUE(Has(out_, "01 02 4F 4B 00  |..OK.|")) << out_;
  EXPECT_TRUE(Has(out_, "21 bytes:\n")) << out_;
  EXPECT_TRUE(Has(out_, "0010  7A 7A 7A 7A 01")) << out_;  // second row of the dump

  ASSERT_EQ(Tool("status"), 0) << err_;
  EXPECT_TRUE(Has(out_, "entries            5")) << out_;
  EXPECT_TRUE(Has(out_, "consistent")) << out_;

  // off: the writer finds tracing stopped and switches it off here too.
  ASSERT_EQ(Tool("off"), 0) << err_;
  EXPECT_EQ(Write("QELFILE1", 7, "dropped", ""), 0);
  EXPECT_EQ(shared_.TrcAct, 0u);
  ASSERT_EQ(Tool("on"), 0) << err_;
  shared_.TrcAct = 1;
  ASSERT_EQ(Write("QELFILE1", 8, "after on", ""), 0);
  ASSERT_EQ(Tool("show"), 0) << err_;
  EXPECT_FALSE(Has(out_, "dropped")) << out_;
  EXPECT_TRUE(Has(out_, "after on")) << out_;

  ASSERT_EQ(Tool("clear"), 0) << err_;
  ASSERT_EQ(Tool("show"), 0) << err_;
  EXPECT_TRUE(Has(out_, "(no entries)")) << out_;

  ASSERT_EQ(Tool("remove"), 0) << err_;
  EXPECT_EQ(TraceSemHandle(), 0u);
  PVOID pv = nullptr;
  EXPECT_EQ(DosGetNamedSharedMem(&pv, kTrcMemName, PAG_READ), APIRET{ERROR_FILE_NOT_FOUND});
  // The keeper let go of everything: a new buffer can be made at once.
  ASSERT_EQ(Tool("create"), 0) << err_;
  EXPECT_EQ(Tool("create"), 2);
  EXPECT_TRUE(Has(err_, "exists already")) << err_;
}

// A follower prints entries as they come and ends when the buffer goes.
TEST_F(LdmTraceTool, ShowFollowMultiProcess) {
  ASSERT_EQ(Tool("create"), 0) << err_;
  ASSERT_EQ(Tool("mask 7F"), 0) << err_;
  ASSERT_EQ(Write("QELHEAP", 1, "before the follower", ""), 0);
  int pid = LdmSpawn({"/bin/sh", "-c", "'" + ToolPath() + "' show --follow >'" + Path("follow") + "'"});
  ASSERT_GT(pid, 0);
  // Waits (at most 30 s, the machine may be busy) until the follower printed what.
  auto shown = [&](const char *what) {
    for (int i = 0; i < 300; ++i) {
      if (Has(LdmReadFile(Path("follow")), what)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(shown("before the follower"));
  ASSERT_EQ(Write("QELHEAP", 2, "while following", "abc"), 0);
  EXPECT_TRUE(shown("while following"));
  ASSERT_EQ(Tool("remove"), 0) << err_;
  ASSERT_EQ(LdmWait(pid), 0);
  std::string out = LdmReadFile(Path("follow"));
  size_t a = out.find("before the follower"), b = out.find("while following");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_EQ(out.find("before the follower", a + 1), std::string::npos) << out;  // shown once
  EXPECT_TRUE(Has(out, "-- trace buffer removed --")) << out;
}

// A keeper whose watch mutex is free (the run that made it ended without
// 'remove') stops tracing and lets go of the buffer by itself.
TEST_F(LdmTraceTool, KeeperEndsWithItsRunMultiProcess) {
  ASSERT_EQ(Tool("create"), 0) << err_;
  ASSERT_EQ(KeepersOfThisSystem().size(), 1u);
  ASSERT_EQ(DosReleaseMutexSem(hWatch_), NO_ERROR);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = KeepersOfThisSystem().empty();
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(TraceSemHandle(), 0u) << "tracing announced as stopped";
  ASSERT_EQ(Tool("status"), 0) << err_;
  EXPECT_TRUE(Has(out_, "none")) << out_;
  ASSERT_EQ(DosRequestMutexSem(hWatch_, 0), NO_ERROR);
}

TEST_F(LdmTraceTool, UsageAndFailures) {
  struct Case {
    const char *args;
    int rc;
    const char *message;  // expected on stderr
  } cases[] = {
      {"", 1, "usage:"},
      {"frobnicate", 1, "unknown command"},
      {"mask", 1, "hexadecimal"},
      {"mask 12345", 1, "hexadecimal"},
      {"mask zz", 1, "hexadecimal"},
      {"create --size 12", 1, "--size"},
      {"create --size 1G", 1, "--size"},
      {"on now", 1, "takes no arguments"},
      {"show --all", 1, "--follow"},
      {"show", 2, "no trace buffer"},
      {"on", 2, "no trace buffer"},
      {"clear", 2, "no trace buffer"},
      {"remove", 2, "no trace buffer"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Tool(c.args), c.rc) << c.args;
    EXPECT_TRUE(Has(err_, c.message)) << c.args << ": " << err_;
  }
  ASSERT_EQ(Tool("--help"), 0);
  EXPECT_TRUE(Has(out_, "example session")) << out_;
  ASSERT_EQ(Tool("status"), 0);
  EXPECT_TRUE(Has(out_, "none")) << out_;
}

}  // namespace
