// Mapped reads: a handle's reads copied from a shared read-only map of its
// file instead of a pread each.
//
// Linux keeps a shared file map and the page cache one: a byte written with
// pwrite through any descriptor, in any process, is seen through every map of
// the file as soon as the write returns.  So a read served from the map sees
// exactly what a pread would, and costs a copy instead of a system call.
//
// The map of a handle is made on its first read inside the file and grows
// (a new, larger map; the earlier ones are kept until the handle closes, so
// a reader in another thread never loses the bytes under it) when a read
// falls past it inside the file.  mapValid bounds what a read may take from
// the map: the bytes known to be in the file, from fstat or from writes
// through the handle.  A file cut shorter by another handle leaves mapValid
// too large: touching a page past the new end raises SIGBUS, which the copy
// catches (a handler that answers only a copy of this thread under way, and
// passes every other SIGBUS on to the handler it replaced), and the read
// then goes to the system call, which answers the end of file as always.
// A file system that cannot map leaves the handle on the system call.
#include "platform/plat_file_int.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

constexpr uint64_t kMapUnit = uint64_t{1} << 20;  // maps grow in whole MiB, at least doubling

// Volatile, so that the stores around the copy are kept: the compiler knows
// memcpy reads nothing else and would otherwise drop the first one.  Initial-
// exec, so that the handler's look at it never allocates.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf *volatile tCopyJump = nullptr;
struct sigaction gPrevBus{};
std::once_flag gBusOnce;

void onBus(int sig, siginfo_t *info, void *ctx) {
  if (sigjmp_buf *j = tCopyJump; j != nullptr) {
    tCopyJump = nullptr;
    siglongjmp(*j, 1);
  }
  // Not ours: what the program had before.
  if ((gPrevBus.sa_flags & SA_SIGINFO) != 0 && gPrevBus.sa_sigaction != nullptr) {
    gPrevBus.sa_sigaction(sig, info, ctx);
  } else if (gPrevBus.sa_handler == SIG_IGN) {
    return;
  } else if (gPrevBus.sa_handler != SIG_DFL && gPrevBus.sa_handler != nullptr) {
    gPrevBus.sa_handler(sig);
  } else {
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
  }
}

void installBusHandler() {
  struct sigaction sa{};
  sa.sa_sigaction = onBus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;  // the mask stays as it was after the jump
  sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGBUS, &sa, &gPrevBus);
}

// Copies cb bytes from the map; false when a page of them is gone.
bool guardedCopy(void *pDst, const uint8_t *pSrc, size_t cb) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  tCopyJump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(pDst, pSrc, cb);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tCopyJump = nullptr;
  return true;
}

// Makes the map cover the whole of a file of cbFile bytes; false when
// the file cannot be mapped.  Expects e.mapMutex held.
bool growLocked(PlatFileEntry &e, uint64_t cbFile) {
  uint64_t len = e.mapLen.load(std::memory_order_relaxed);
  if (cbFile > len) {
    uint64_t want = (cbFile + kMapUnit - 1) / kMapUnit * kMapUnit;
    if (want < 2 * len) want = 2 * len;
    void *p = mmap(nullptr, want, PROT_READ, MAP_SHARED, e.fd, 0);
    if (p == MAP_FAILED) {
      if (e.mapState == 0) e.mapState = -1;  // a first map failed: this file does not map
      return false;
    }
    std::call_once(gBusOnce, installBusHandler);
    const uint8_t *old = e.mapBase.load(std::memory_order_relaxed);
    if (old != nullptr) e.mapRetired.emplace_back(const_cast<uint8_t *>(old), len);
    e.mapBase.store(static_cast<const uint8_t *>(p), std::memory_order_release);
    e.mapLen.store(want, std::memory_order_release);
    e.mapState = 1;
    len = want;
  }
  e.mapValid.store(cbFile < len ? cbFile : len, std::memory_order_release);
  return true;
}

}  // namespace

bool PlatMapRead(PlatFileEntry &e, uint64_t off, void *pBuffer, ULONG cb) {
  if (cb == 0) return false;
  uint64_t end = off + cb;
  if (end > e.mapValid.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(e.mapMutex);
    if (e.mapState < 0) return false;
    if (end > e.mapValid.load(std::memory_order_relaxed)) {
      struct stat st{};
      if (fstat(e.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        e.mapState = -1;
        return false;
      }
      uint64_t cbFile = static_cast<uint64_t>(st.st_size);
      if (end > cbFile) return false;  // the system call answers the end of file
      if (!growLocked(e, cbFile)) return false;
    }
  }
  const uint8_t *base = e.mapBase.load(std::memory_order_acquire);
  if (base != nullptr && guardedCopy(pBuffer, base + off, cb)) return true;
  // The file shrank under the map: learn its size again on the next read.
  e.mapValid.store(0, std::memory_order_release);
  return false;
}

void PlatMapPrefetch(const PlatFileEntry &e, uint64_t off, ULONG cb) {
  if (cb == 0 || off + cb > e.mapValid.load(std::memory_order_acquire)) return;
  const uint8_t *base = e.mapBase.load(std::memory_order_acquire);
  if (base == nullptr) return;
  for (uint64_t at = off & ~uint64_t{63}; at < off + cb; at += 64) __builtin_prefetch(base + at);
}

void PlatMapNoteWrite(PlatFileEntry &e, uint64_t end) {
  uint64_t len = e.mapLen.load(std::memory_order_acquire);
  if (end > len) end = len;
  uint64_t cur = e.mapValid.load(std::memory_order_relaxed);
  while (cur < end && !e.mapValid.compare_exchange_weak(cur, end, std::memory_order_release)) {
  }
}

void PlatMapNoteSize(PlatFileEntry &e, uint64_t cbSize) {
  uint64_t cur = e.mapValid.load(std::memory_order_relaxed);
  while (cur > cbSize && !e.mapValid.compare_exchange_weak(cur, cbSize, std::memory_order_release)) {
  }
}

void PlatMapRelease(PlatFileEntry &e) {
  std::lock_guard<std::mutex> g(e.mapMutex);
  e.mapValid.store(0, std::memory_order_release);
  const uint8_t *base = e.mapBase.exchange(nullptr, std::memory_order_acq_rel);
  if (base != nullptr) munmap(const_cast<uint8_t *>(base), e.mapLen.load(std::memory_order_relaxed));
  for (auto &[p, len] : e.mapRetired) munmap(p, len);
  e.mapRetired.clear();
  e.mapLen.store(0, std::memory_order_release);
  e.mapState = 0;
}
