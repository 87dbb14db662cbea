// The system a process belongs to, and the names of its shared objects.
#include "platform/platform.h"

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::once_flag gNameOnce;
char gSystemName[PLAT_SYSTEM_NAME_MAX + 1];
APIRET gSystemRc = NO_ERROR;  // why LDM_SYSTEM cannot be used, NO_ERROR when it can

// A value that cannot name a system is not replaced by another system: the
// process is meant to share one with others, so it uses none (every shared
// object refuses) and start-up says why.
void readSystemName() {
  const char *env = std::getenv("LDM_SYSTEM");
  if (env == nullptr) {
    std::snprintf(gSystemName, sizeof gSystemName, "u%u", static_cast<unsigned>(getuid()));
    return;
  }
  size_t cb = std::strlen(env);
  if (cb == 0 || std::strchr(env, '/') != nullptr) gSystemRc = ERROR_INVALID_NAME;
  else if (cb > PLAT_SYSTEM_NAME_MAX) gSystemRc = ERROR_FILENAME_EXCED_RANGE;
  std::snprintf(gSystemName, sizeof gSystemName, "%s", env);
}
}  // namespace

extern "C" const char *PlatSystemName(void) {
  std::call_once(gNameOnce, readSystemName);
  return gSystemName;
}

extern "C" APIRET PlatSystemCheck(void) {
  std::call_once(gNameOnce, readSystemName);
  return gSystemRc;
}

extern "C" APIRET PlatShmName(char *out, size_t cbOut, const char *object) {
  if (APIRET rc = PlatSystemCheck(); rc != NO_ERROR) return rc;
  if (object == nullptr || *object == '\0' || std::strchr(object, '/') != nullptr)
    return ERROR_INVALID_NAME;
  int n = std::snprintf(out, cbOut, "/ldm.%s.%s", PlatSystemName(), object);
  if (n < 0 || static_cast<size_t>(n) >= cbOut || n > 255) return ERROR_FILENAME_EXCED_RANGE;
  return NO_ERROR;
}

extern "C" APIRET PlatSystemRemove(const char *system) {
  if (system == nullptr || *system == '\0') return ERROR_INVALID_NAME;
  std::string prefix = std::string("ldm.") + system + ".";
  DIR *d = opendir("/dev/shm");
  if (d == nullptr) return ERROR_PATH_NOT_FOUND;
  while (dirent *e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
      shm_unlink((std::string("/") + e->d_name).c_str());
  }
  closedir(d);
  return NO_ERROR;
}
