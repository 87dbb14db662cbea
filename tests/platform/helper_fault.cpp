// Child process for the fault-injection tests: makes five checks of each
// service named on the command line and exits with the failure counts as
// decimal digits (first service in the tens, second in the units).
#include <cstring>

#include "platform/platform.h"

int main(int argc, char **argv) {
  int result = 0;
  for (int a = 1; a < argc && a <= 2; ++a) {
    int svc = -1;
    for (int i = 0; i < PLAT_SERVICE_COUNT; ++i)
      if (std::strcmp(PlatServiceName(static_cast<PlatService>(i)), argv[a]) == 0) svc = i;
    int n = 0;
    for (int k = 0; k < 5 && svc >= 0; ++k) {
      APIRET rc = 0;
      n += PlatFaultHit(static_cast<PlatService>(svc), &rc);
    }
    result = result * 10 + n;
  }
  return result;
}
