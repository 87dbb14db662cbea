// The fixture of the ldm tool's tests: runs the real binary in the test's
// directory and keeps what it wrote on standard output and standard error.
#pragma once

#include <string>

#include "common/ldmtest.h"

inline std::string LdmToolPath() { return std::string(LDM_TEST_BINDIR) + "/../tools/ldm/ldm"; }

class LdmToolTest : public LdmTest {
 protected:
  // "ldm ARGS" through the shell; its exit status, its output in out_, err_.
  int Ldm(const std::string &args) {
    std::string cmd = "cd '" + Dir() + "' && '" + LdmToolPath() + "' " + args + " >'" +
                      Path("out") + "' 2>'" + Path("err") + "'";
    int rc = LdmRun({"/bin/sh", "-c", cmd});
    out_ = LdmReadFile(Path("out"));
    err_ = LdmReadFile(Path("err"));
    return rc;
  }
  std::string out_, err_;
};
