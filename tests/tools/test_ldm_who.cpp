// `ldm who`, the real binary, while helper processes hold opens and record
// locks of the test's system.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/ldmtest.h"
#include "tools/ldm_tool.h"

namespace {

class LdmWho : public LdmToolTest {
 protected:
  // Starts a helper holding record n of file; its process id once it holds it.
  int Hold(const std::string &file, int n, const std::string &tag, int *pPid) {
    std::string ready = Path("ready." + tag);
    int child = LdmSpawn({LdmHelperPath("helper_who"), Path(file), std::to_string(n), ready,
                          Path("release." + tag)});
    for (int i = 0; i < 1000 && LdmReadFile(ready).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    *pPid = std::atoi(LdmReadFile(ready).c_str());
    return child;
  }
  bool Has(const std::string &s) const { return out_.find(s) != std::string::npos; }
};

TEST_F(LdmWho, OpensAndLocksOfOtherProcessesMultiProcess) {
  ASSERT_EQ(Ldm("who"), 0) << err_;
  EXPECT_EQ(out_, "no files are open in this system\n");
  ASSERT_EQ(Ldm("who --json"), 0) << err_;
  EXPECT_EQ(out_, "{\"opens\": [], \"locks\": []}\n");
  EXPECT_EQ(Ldm("who d.rf"), 1);
  EXPECT_NE(err_.find("unexpected argument 'd.rf'"), std::string::npos) << err_;

  ASSERT_EQ(Ldm("create d.rf --class direct --reclen 8"), 0) << err_;
  for (const char *r : {"one", "two", "three"}) ASSERT_EQ(Ldm(std::string("put d.rf ") + r), 0);

  int pid = 0, gonePid = 0;
  int holder = Hold("d.rf", 2, "a", &pid);
  ASSERT_GT(pid, 0);
  // A second process holds record 3, then is killed without closing.
  int gone = Hold("d.rf", 3, "b", &gonePid);
  ASSERT_GT(gonePid, 0);
  ASSERT_EQ(kill(gone, SIGKILL), 0);
  EXPECT_EQ(LdmWait(gone), 128 + SIGKILL);

  ASSERT_EQ(Ldm("who"), 0) << err_;
  const std::string file = Path("d.rf"), p = std::to_string(pid), g = std::to_string(gonePid);
  EXPECT_TRUE(Has("2 opens, 2 record locks\n")) << out_;
  EXPECT_TRUE(Has(p + " ")) << out_;
  EXPECT_TRUE(Has(g + " (ended)")) << out_;
  EXPECT_TRUE(Has("0x1405   get,mod              all   0       " + file + "\n")) << out_;
  // The lock table: process, record, kind, file.
  EXPECT_NE(out_.find(p + std::string(16 - p.size(), ' ') + " 2          record " + file),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find(g + " (ended)" + std::string(16 - g.size() - 8, ' ') + " 3          record"),
            std::string::npos)
      << out_;

  ASSERT_EQ(Ldm("who --json"), 0) << err_;
  EXPECT_TRUE(Has("{\"pid\": " + p + ", \"file\": \"" + file +
                  "\", \"class\": \"direct\", \"access_method\": \"0x1405\", \"intents\": "
                  "\"get,mod\", \"share\": \"all\", \"indexes\": 0, \"process_ended\": false"))
      << out_;
  EXPECT_TRUE(Has("{\"pid\": " + p + ", \"file\": \"" + file +
                  "\", \"record\": 2, \"kind\": \"record\", \"process_ended\": false"))
      << out_;
  EXPECT_TRUE(Has("\"record\": 3, \"kind\": \"record\", \"process_ended\": true")) << out_;

  // The holder closes; the next open of the file gives the killed one's back.
  LdmWriteFile(Path("release.a"), "1");
  EXPECT_EQ(LdmWait(holder), 0);
  ASSERT_EQ(Ldm("get d.rf --number 1"), 0) << err_;
  ASSERT_EQ(Ldm("who"), 0) << err_;
  EXPECT_EQ(out_, "no files are open in this system\n");
}

}  // namespace
