// Process and system services: exit, environment, limits, date and time.
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "common/ldmtest.h"
#include "platform/platform.h"

namespace {

// Exercises the process and system services directly, except for process exit, which runs in a
// helper program because it would end the test itself. The other tests call the service in this
// process and change its environment, so they unset the variables they set.
class ProcTest : public LdmTest {};

TEST_F(ProcTest, ExitEndsAtOnceWithCode) {
  // Exit handlers do not run: the marker file is never written.
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_shared"), "exit", "7", Path("atexit")}), 7);
  EXPECT_NE(access(Path("atexit").c_str(), F_OK), 0);
}

TEST(ProcService, ScanEnv) {
  setenv("LDM_TEST_VALUE", " 7", 1);
  PCSZ v = nullptr;
  ASSERT_EQ(DosScanEnv("LDM_TEST_VALUE", &v), NO_ERROR);
  EXPECT_STREQ(v, " 7");
  unsetenv("LDM_TEST_VALUE");
  EXPECT_EQ(DosScanEnv("LDM_TEST_VALUE", &v), static_cast<APIRET>(ERROR_ENVVAR_NOT_FOUND));
  EXPECT_EQ(DosScanEnv(nullptr, &v), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
}

TEST(ProcService, QuerySysInfo) {
  unsigned char buf[8] = {};
  // Passing buf + 1 gives the service an unaligned address. The value is then rebuilt low byte
  // first: 4096 arrives as 0, 16, 0, 0, and 16 << 8 is 4096.
  ASSERT_EQ(DosQuerySysInfo(QSV_MAX_PATH_LENGTH, QSV_MAX_PATH_LENGTH, buf + 1, 4), NO_ERROR);
  EXPECT_EQ(buf[1] | buf[2] << 8 | buf[3] << 16 | buf[4] << 24, 4096);
  ULONG v = 0;
  struct Case { ULONG first, last, cb; APIRET rc; } cases[] = {
      {QSV_MAX_PATH_LENGTH, QSV_MAX_PATH_LENGTH, 3, ERROR_BUFFER_OVERFLOW},
      {QSV_MAX_PATH_LENGTH, 2, 8, ERROR_INVALID_PARAMETER},
      {0, 0, 4, ERROR_INVALID_PARAMETER},
      {2, 1, 4, ERROR_INVALID_PARAMETER},
  };
  for (const auto &c : cases)
    EXPECT_EQ(DosQuerySysInfo(c.first, c.last, &v, c.cb), c.rc) << c.first << ".." << c.last;
}

TEST(ProcService, DateTimeIsLocalWithZone) {
  // Minutes west of UTC, the same sign as in TZ: EST5 gives 5 * 60 = 300, CET-1 gives -60.
  struct Case { const char *tz; SHORT west; } cases[] = {{"UTC0", 0}, {"EST5", 300}, {"CET-1", -60}};
  for (const auto &c : cases) {
    setenv("TZ", c.tz, 1);
    DATETIME dt{};
    time_t before = time(nullptr);
    ASSERT_EQ(DosGetDateTime(&dt), NO_ERROR);
    // localtime_r need not reread TZ, so tzset comes first; placed after DosGetDateTime, it cannot
    // do that service's work for it.
    tzset();
    tm now{};
    localtime_r(&before, &now);
    EXPECT_EQ(dt.timezone, c.west) << c.tz;
    EXPECT_EQ(dt.year, now.tm_year + 1900);
    EXPECT_EQ(dt.month, now.tm_mon + 1);
    EXPECT_EQ(dt.weekday, now.tm_wday);
    EXPECT_LT(dt.hundredths, 100);
    int secs = dt.hours * 3600 + dt.minutes * 60 + dt.seconds;
    int expect = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
    // Adding a day before the modulo keeps the difference positive across midnight: 0 - 86399 +
    // 86400 = 1.
    EXPECT_LE((secs - expect + 86400) % 86400, 2) << c.tz;
  }
  unsetenv("TZ");
  ASSERT_EQ(PlatFaultSet("DosGetDateTime", 1, ERROR_GEN_FAILURE, 1), NO_ERROR);
  DATETIME dt{};
  EXPECT_EQ(DosGetDateTime(&dt), static_cast<APIRET>(ERROR_GEN_FAILURE));
}

}  // namespace
