// Test support shared by every test program.
//
// Each test program runs each test case in a process of its own (CTest runs
// one case per process) and in a system of its own: ldmtest_main.cpp sets a
// fresh LDM_SYSTEM and re-executes the program before the libraries start,
// then removes the system's shared objects when the program ends.
// LdmTest gives each test case a temporary directory that is removed after.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

class LdmTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Absolute path of `name` inside the test's temporary directory.
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  const std::string &Dir() const { return dir_; }

 private:
  std::string dir_;
};

// Path of a helper program built beside the tests.
std::string LdmHelperPath(const std::string &name);

// Runs a program with arguments and extra environment entries ("NAME=value")
// and waits for it.  Returns its exit status, 128 + signal number when it was
// killed, or -1 when it could not be started.
int LdmRun(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// Starts a program without waiting; returns its process id or -1.
int LdmSpawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
// Waits for a process started by LdmSpawn; status as LdmRun.
int LdmWait(int pid);

// Writes a whole file / reads a whole file (empty string when absent).
void LdmWriteFile(const std::string &path, const std::string &data);
std::string LdmReadFile(const std::string &path);
