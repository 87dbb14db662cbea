// Child process for the tests of the shared objects (area, semaphores, named
// memory) and the process services.  argv[1] is the sub-command:
//
//   area-write TEXT        attach, allocate a block holding TEXT, store its
//                          address at the start of the root; exit 0, or 1 when
//                          this process was not the initialiser
//   area-read TEXT         attach; exit 0 when the root's address leads to
//                          TEXT, 2 when this process initialised the area, 1
//                          for other text
//   area-race DIR          wait for DIR/go, attach, write DIR/done.<pid>, wait
//                          for DIR/end; exit 1 for the initialiser, 0 otherwise
//   area-hold FILE         attach, write FILE, sleep until killed
//   area-churn N SEED      N random allocations and frees in the area heap;
//                          exit 0 when every block kept its contents
//   sem-own NAME FILE      open NAME, request it, write FILE, sleep until killed
//   sem-make NAME exit|hold FILE  create NAME, request it, write FILE, then
//                          end without releasing or closing it, or (hold)
//                          sleep until killed
//   sem-request NAME MS    open NAME (or, for a number, open that handle),
//                          request it waiting MS (-1: no limit), release it
//   sem-unopened HANDLE    request HANDLE before opening it, then open it by
//                          handle and request it; exit 10 * first + second
//   sem-leak exit|hold FILE  create an unnamed semaphore and open it again
//                          (as an open file entry does), write its handle to
//                          FILE, then end without closing it or (hold) sleep
//                          until killed
//   names SEM MEM          exit 10 * open(SEM) + get(MEM)
//   shm-create MEM         allocate named memory MEM and end without freeing it
//   exit RC FILE           register an exit handler that writes FILE, then
//                          DosExit(EXIT_PROCESS, RC)
// Return codes of services come back as small exit codes (codeOf).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// 0 ok, 1 owner died, 2 time-out, 3 invalid handle, 4 not found, 9 other.
int codeOf(APIRET rc) {
  switch (rc) {
    case NO_ERROR: return 0;
    case ERROR_SEM_OWNER_DIED: return 1;
    case ERROR_TIMEOUT: return 2;
    case ERROR_INVALID_HANDLE: return 3;
    case ERROR_SEM_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND: return 4;
    default: return 9;
  }
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void touch(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
}

void waitFor(const std::string &path) {
  while (!exists(path)) usleep(1000);
}

[[noreturn]] void sleepForever() {
  for (;;) pause();
}

bool attach() { return PlatAreaAttach() == NO_ERROR; }

int areaWrite(const char *text) {
  if (!attach()) return 9;
  size_t n = std::strlen(text) + 1;
  char *p = static_cast<char *>(PlatAreaAlloc(n));
  if (p == nullptr) return 9;
  std::memcpy(p, text, n);
  std::memcpy(PlatAreaRoot(), &p, sizeof p);
  return PlatAreaIsInitialiser() ? 0 : 1;
}

int areaRead(const char *text) {
  if (!attach()) return 9;
  if (PlatAreaIsInitialiser()) return 2;
  const char *p = nullptr;
  std::memcpy(&p, PlatAreaRoot(), sizeof p);
  return p != nullptr && PlatAreaContains(p) && std::strcmp(p, text) == 0 ? 0 : 1;
}

int areaRace(const std::string &dir) {
  waitFor(dir + "/go");
  if (!attach()) return 9;
  touch(dir + "/done." + std::to_string(getpid()));
  waitFor(dir + "/end");
  return PlatAreaIsInitialiser();
}

int areaChurn(int steps, unsigned seed) {
  if (!attach()) return 9;
  std::mt19937 rng(seed);
  struct Live { unsigned char *p; size_t cb; unsigned char fill; };
  std::vector<Live> live;
  auto intact = [](const Live &b) {
    for (size_t i = 0; i < b.cb; ++i)
      if (b.p[i] != b.fill) return false;
    return true;
  };
  for (int i = 0; i < steps; ++i) {
    if (live.size() < 64 && rng() % 3 != 0) {
      size_t cb = 1 + rng() % 600;
      auto *p = static_cast<unsigned char *>(PlatAreaAlloc(cb));
      if (p == nullptr) return 5;
      auto fill = static_cast<unsigned char>(rng());
      std::memset(p, fill, cb);
      live.push_back({p, cb, fill});
    } else if (!live.empty()) {
      size_t k = rng() % live.size();
      if (!intact(live[k])) return 6;
      PlatAreaFree(live[k].p);
      live[k] = live.back();
      live.pop_back();
    }
  }
  for (const Live &b : live) {
    if (!intact(b)) return 6;
    PlatAreaFree(b.p);
  }
  return 0;
}

APIRET openSem(const char *arg, HMTX *ph) {
  if (arg[0] == '\\') return DosOpenMutexSem(arg, ph);
  *ph = static_cast<HMTX>(std::strtoul(arg, nullptr, 0));
  return DosOpenMutexSem(nullptr, ph);
}

int semOwn(const char *name, const std::string &file) {
  HMTX h = 0;
  if (openSem(name, &h) != NO_ERROR || DosRequestMutexSem(h, SEM_INDEFINITE_WAIT) != NO_ERROR)
    return 9;
  touch(file);
  sleepForever();
}

int semMake(const char *name, const std::string &mode, const std::string &file) {
  HMTX h = 0;
  APIRET rc = DosCreateMutexSem(name, &h, DC_SEM_SHARED, 1);
  if (rc != NO_ERROR) return codeOf(rc);
  touch(file);
  if (mode == "hold") sleepForever();
  return 0;
}

int semRequest(const char *name, long ms) {
  HMTX h = 0;
  APIRET rc = openSem(name, &h);
  if (rc != NO_ERROR) return codeOf(rc);
  rc = DosRequestMutexSem(h, ms < 0 ? SEM_INDEFINITE_WAIT : static_cast<ULONG>(ms));
  if (rc == NO_ERROR || rc == ERROR_SEM_OWNER_DIED) DosReleaseMutexSem(h);
  return codeOf(rc);
}

int semUnopened(const char *handle) {
  HMTX h = static_cast<HMTX>(std::strtoul(handle, nullptr, 0));
  int first = codeOf(DosRequestMutexSem(h, 0));
  APIRET rc = DosOpenMutexSem(nullptr, &h);
  int second = codeOf(rc != NO_ERROR ? rc : DosRequestMutexSem(h, 0));
  return first * 10 + second;
}

int semLeak(const std::string &mode, const std::string &file) {
  HMTX h = 0;
  APIRET rc = DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 0);
  if (rc == NO_ERROR) rc = DosOpenMutexSem(nullptr, &h);
  if (rc != NO_ERROR) return codeOf(rc);
  // Written aside and renamed, so the test never reads half a number.
  std::string tmp = file + ".tmp", text = std::to_string(h);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 9;
  close(fd);
  if (rename(tmp.c_str(), file.c_str()) != 0) return 9;
  if (mode == "hold") sleepForever();
  return 0;
}

int names(const char *sem, const char *mem) {
  HMTX h = 0;
  void *p = nullptr;
  return codeOf(DosOpenMutexSem(sem, &h)) * 10 + codeOf(DosGetNamedSharedMem(&p, mem, PAG_READ));
}

std::string gExitFile;

int exitNow(ULONG rc, const char *file) {
  gExitFile = file;
  std::atexit([] { touch(gExitFile); });
  DosExit(EXIT_PROCESS, rc);
  return 99;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 98;
  std::string cmd = argv[1];
  if (cmd == "area-write") return areaWrite(argv[2]);
  if (cmd == "area-read") return areaRead(argv[2]);
  if (cmd == "area-race") return areaRace(argv[2]);
  if (cmd == "area-hold") {
    if (!attach()) return 9;
    touch(argv[2]);
    sleepForever();
  }
  if (cmd == "area-churn" && argc > 3) return areaChurn(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 0));
  if (cmd == "sem-own" && argc > 3) return semOwn(argv[2], argv[3]);
  if (cmd == "sem-make" && argc > 4) return semMake(argv[2], argv[3], argv[4]);
  if (cmd == "sem-request" && argc > 3) return semRequest(argv[2], std::atol(argv[3]));
  if (cmd == "sem-unopened") return semUnopened(argv[2]);
  if (cmd == "sem-leak" && argc > 3) return semLeak(argv[2], argv[3]);
  if (cmd == "names" && argc > 3) return names(argv[2], argv[3]);
  if (cmd == "shm-create") {
    void *p = nullptr;
    return codeOf(DosAllocSharedMem(&p, argv[2], 64, PAG_READ | PAG_WRITE | PAG_COMMIT));
  }
  if (cmd == "exit" && argc > 3) return exitNow(std::strtoul(argv[2], nullptr, 0), argv[3]);
  return 98;
}
