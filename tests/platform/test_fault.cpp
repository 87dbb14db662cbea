// Fault injection: the n-th call fails with the chosen code, for the chosen
// number of calls, and faults can be armed from the environment.
#include "common/ldmtest.h"
#include "platform/platform.h"

namespace {

int failures(PlatService svc, int calls, APIRET expect) {
  int n = 0;
  for (int i = 0; i < calls; ++i) {
    APIRET rc = 0;
    if (PlatFaultHit(svc, &rc)) {
      EXPECT_EQ(rc, expect);
      ++n;
    }
  }
  return n;
}

TEST(Fault, NthCallFailsForChosenTimes) {
  struct Case { ULONG nth, times; int calls, expected; } cases[] = {
      {1, 1, 5, 1}, {3, 1, 2, 0}, {3, 1, 3, 1}, {2, 2, 10, 2}, {4, 0, 10, 7},
  };
  for (const auto &c : cases) {
    PlatFaultClearAll();
    ASSERT_EQ(PlatFaultSet("DosWrite", c.nth, ERROR_DISK_FULL, c.times), NO_ERROR);
    EXPECT_EQ(failures(PLAT_DosWrite, c.calls, ERROR_DISK_FULL), c.expected)
        << "nth " << c.nth << " times " << c.times;
    EXPECT_EQ(failures(PLAT_DosRead, 3, 0), 0);
  }
  PlatFaultClearAll();
  EXPECT_EQ(failures(PLAT_DosWrite, 3, 0), 0);
}

TEST(Fault, UnknownServiceRefused) {
  EXPECT_EQ(PlatFaultSet("DosNothing", 1, 5, 1), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(PlatFaultSet(nullptr, 1, 5, 1), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
}

TEST(Fault, ArmedFromEnvironmentInChild) {
  // The helper counts how many of 5 calls of each named service fail.
  int rc = LdmRun({LdmHelperPath("helper_fault"), "DosRead", "GetMemory"},
                  {"LDM_FAULT=DosRead:2:30,GetMemory:1:8:0"});
  // exit code = failures of DosRead * 10 + failures of GetMemory
  EXPECT_EQ(rc, 1 * 10 + 5);
}

// The kill action: the n-th call of a service, or (service "*") of all
// platform calls, ends the process with SIGKILL; "*" takes no other code.
TEST(Fault, KillActionEndsTheProcessAtTheNthCallCrash) {
  struct Case { const char *env; int status; } cases[] = {
      {"LDM_FAULT=DosRead:3:kill", 128 + 9},        // the third DosRead of the helper
      {"LDM_FAULT=DosRead:9:kill", 0},              // never reached: no call fails
      {"LDM_FAULT=*:2:kill", 128 + 9},
  };
  for (const Case &c : cases)
    EXPECT_EQ(LdmRun({LdmHelperPath("helper_fault"), "DosRead", "GetMemory"}, {c.env}), c.status)
        << c.env;
  EXPECT_EQ(PlatFaultSet("*", 1, ERROR_DISK_FULL, 1), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(PlatFaultSet("*", 1, 0, 0), NO_ERROR);
}

}  // namespace
