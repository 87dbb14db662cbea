// Test support: temporary directories and child processes.
#include "common/ldmtest.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Gives each test a scratch directory and lets it run helper programs and exchange whole files
// with them. SetUp creates the directory and keeps its canonical name in dir_, which TearDown
// deletes with its contents. LdmRun is LdmSpawn followed by LdmWait; a test that has to act while
// the child runs calls those two itself.
extern char **environ;

void LdmTest::SetUp() {
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ldmtest.XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable copy with its own
  // terminating null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  ASSERT_NE(mkdtemp(buf.data()), nullptr) << std::strerror(errno);
  // The directory as the library's tables write names (absolute, no "."
  // or repeated "/", and as the current directory reads when a test works
  // in it), so tests can compare names they built with it.
  std::error_code ec;
  dir_ = std::filesystem::canonical(buf.data(), ec).string();
  if (ec) dir_ = buf.data();
}

void LdmTest::TearDown() {
  // Still empty when mkdtemp failed, because the fatal assertion leaves SetUp before the
  // assignment.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string LdmHelperPath(const std::string &name) { return std::string(LDM_TEST_BINDIR) + "/" + name; }

int LdmSpawn(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  std::vector<std::string> envStore;
  for (char **e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  for (const auto &kv : env) {
    // The "=" stays in the key, so "A=1" replaces an inherited A but leaves AB alone.
    std::string key = kv.substr(0, kv.find('=') + 1);
    for (auto it = envStore.begin(); it != envStore.end();)
      it = (it->compare(0, key.size(), key) == 0) ? envStore.erase(it) : it + 1;
    envStore.push_back(kv);
  }
  std::vector<char *> av, ev;
  // These pointers borrow the strings of argv and envStore, so neither may change before
  // posix_spawn returns.
  for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  for (const auto &e : envStore) ev.push_back(const_cast<char *>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), ev.data()) != 0) return -1;
  return pid;
}

int LdmWait(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int LdmRun(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  int pid = LdmSpawn(argv, env);
  return pid < 0 ? -1 : LdmWait(pid);
}

void LdmWriteFile(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string LdmReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
