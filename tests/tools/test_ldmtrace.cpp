// The trace tool, run as a child process in this test's system: it makes
// the buffer that the writer of this process fills, shows and clears the
// entries, sets the mask, and removes everything again.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/ldmtest.h"
#include "entry/entry.h"
#include "platform/os2.h"
#include "qelrun.h"
#include "trace/trace.h"
#include "trace/trace_int.h"

namespace {

std::string ToolPath() { return std::string(LDM_TEST_BINDIR) + "/../tools/ldmtrace"; }

class LdmTraceTool : public LdmTest {
 protected:
  void SetUp() override {
    LdmTest::SetUp();
    shared_.TrcAct = 1;
    pLdmShared = &shared_;
  }
  void TearDown() override {
    (void)Tool("remove");  // never leave a keeper behind
    pLdmShared = nullptr;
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
  std::string out_, err_;
};

TEST_F(LdmTraceTool, Session) {
  ASSERT_EQ(Tool("create --size 8K"), 0) << err_;
  EXPECT_TRUE(Has(out_, "8192 bytes")) << out_;
  EXPECT_NE(TraceSemHandle(), 0u);  // tracing announced

  ASSERT_EQ(Tool("mask 59"), 0) << err_;
  EXPECT_EQ(TraceLevelMask(), 0x59);
  EXPECT_TRUE(Has(out_, "command parameters")) << out_;

  ASSERT_EQ(Write("QELFILE1", 5, "w_DDMOpenRF:AccessMethod", std::string("\x01\x02OK", 4)), 0);
  ASSERT_EQ(Write("QELLDMER", 6, "BldErrMsg:svrcod", std::string(20, 'z')), 0);
  ASSERT_EQ(Tool("show"), 0) << err_;
  size_t first = out_.find("w_DDMOpenRF:AccessMethod"), second = out_.find("BldErrMsg:svrcod");
  ASSERT_NE(first, std::string::npos) << out_;
  ASSERT_NE(second, std::string::npos) << out_;
  EXPECT_LT(first, second);  // oldest first
  EXPECT_TRUE(Has(out_, "QELFILE1 #5")) << out_;
  EXPECT_TRUE(Has(out_, "pid " + std::to_string(GetProcessInfo()))) << out_;
  EXPECT_TRUE(Has(out_, "01 02 4F 4B")) << out_;
  EXPECT_TRUE(Has(out_, "|..OK|")) << out_;
  EXPECT_TRUE(Has(out_, "0010  7A 7A 7A 7A")) << out_;  // second row of 20 bytes

  ASSERT_EQ(Tool("status"), 0) << err_;
  EXPECT_TRUE(Has(out_, "entries            2")) << out_;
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
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_EQ(Write("QELHEAP", 2, "while following", "abc"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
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
