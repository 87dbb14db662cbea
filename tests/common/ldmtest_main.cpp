// main() of every test program.
//
// The program first gives itself a system of its own: it sets LDM_SYSTEM to a
// fresh name, runs itself again as a child (so that every library loaded
// into the child starts inside that system), waits, and removes the system's
// shared objects.  The child runs the tests.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

int main(int argc, char **argv) {
  if (std::getenv("LDM_TEST_ISOLATED") == nullptr) {
    char sys[64];
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::snprintf(sys, sizeof sys, "t%d.%lx", static_cast<int>(getpid()),
                  static_cast<unsigned long>(ts.tv_nsec));
    setenv("LDM_SYSTEM", sys, 1);
    setenv("LDM_TEST_ISOLATED", "1", 1);
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    if (pid == 0) {
      execv("/proc/self/exe", argv);
      std::perror("execv");
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        std::perror("waitpid");
        PlatSystemRemove(sys);
        return 2;
      }
    }
    PlatSystemRemove(sys);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    std::fprintf(stderr, "test process ended by signal %d\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
