// bench_recio - record I/O throughput.
//
//   ldmbench recio [--n N]      (N = 1,000,000 by default)
//
// Makes a direct file of fixed 100-byte records (106-byte object slots) with
// an open that shares nothing, and through the record layer writes then
// reads N records in record-number order and then in a random order, each
// access one request list run by FileIO.  For comparison the same slots are
// written and read with plain pwrite/pread on a file of their own, in the
// same two orders.  Phases: write_seq, read_seq, write_rand, read_rand,
// raw_write, raw_read, raw_write_rand, raw_read_rand.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "entry/entry.h"
#include "files/files.h"
#include "files/recio.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelrun.h"

namespace {

constexpr uint32_t kRecLen = 100, kSlot = kRecLen + DDM_HDR;
constexpr uint32_t kDefaultN = 1000000;

using Clock = std::chrono::steady_clock;

void report(const char *phase, uint32_t n, Clock::time_point t0) {
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("phase=%s n=%u ops_per_s=%.0f\n", phase, n, s > 0 ? n / s : 0.0);
  std::fflush(stdout);
}

// The open the record phases work through, made as the open command makes it.
struct BenchOpen {
  uint32_t hPool = QELRUN_NEW_POOL;
  AFE *pAFE = nullptr;
  OFI *pOFI = nullptr;
};

bool openRecordFile(const std::string &path, BenchOpen *pOpen) {
  if (GetMemory(&pOpen->hPool, 1, QELRUN_MEM_WORK) == nullptr) return false;
  uint8_t fCreate = 1;
  AFE *a = SearchAFE(path.c_str(), &fCreate, pOpen->hPool);
  OFI *f = a != nullptr ? GetOFI(pOpen->hPool) : nullptr;
  if (f == nullptr) return false;
  a->fileClass = CP_FILCLS_DIRECT;
  a->recLenCl = CP_RECLENCL_FIXED;
  a->recLen = kRecLen;
  a->capabilities = CAP_GET | CAP_INS | CAP_MOD | CAP_DEL;
  a->eofNbr = 1;
  a->phyEof = 1;
  a->maxFileSize = 0xFFFFFFFFu;
  a->openCount = 1;
  LinkIn(&a->ofiList, &f->links);
  f->pAFE = a;
  f->cursorFlags = CUR_OPEN;
  f->shareMode = 1;   // denies others all access: no record locks needed
  f->accessIntents = a->capabilities;
  f->pBaseLink = f;
  f->pAccessPath = f;
  f->pRecordBuf = static_cast<uint8_t *>(GetMemory(&pOpen->hPool, kSlot, QELRUN_MEM_SHARED));
  if (f->pRecordBuf == nullptr) return false;
  ULONG action = 0;
  if (DosOpen(path.c_str(), &f->hFile, &action, 0, FILE_NORMAL,
              OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, nullptr) != NO_ERROR)
    return false;
  pOpen->pAFE = a;
  pOpen->pOFI = f;
  return true;
}

void closeRecordFile(BenchOpen *pOpen) {
  if (pOpen->pOFI != nullptr) {
    (void)DosClose(pOpen->pOFI->hFile);
    FreeOFI(pOpen->pOFI);
  }
  if (pOpen->pAFE != nullptr) {
    pOpen->pAFE->openCount = 0;
    FreeAFE(pOpen->pAFE);
  }
  (void)FreeMemory(pOpen->hPool, nullptr, 0);
}

// Record n's content: a RECORD whose data starts with n.
void fillRecord(uint8_t *pBuf, uint32_t n) {
  QelObjSetHdr(pBuf, kSlot, CP_RECORD);
  QelPut32(pBuf + DDM_HDR, n);
}

bool writeRecord(OFI *f, uint32_t n) {
  fillRecord(f->pRecordBuf, n);
  uint8_t *pCur = f->ioArea;
  uint32_t cb = 0;
  (void)Lock_Unlock(f, n, &pCur, &cb, 0, 1);
  if (FileIO_WriteParms_Set(f, n - 1, 0, &pCur, &cb) != SEV_OK) return false;
  (void)Lock_Unlock(f, n, &pCur, &cb, 0, 0);
  if (FileIO(f, cb, 0, 0, 0) != SEV_OK) return false;
  if (n >= f->pAFE->eofNbr) f->pAFE->eofNbr = n + 1;
  return true;
}

bool readRecord(OFI *f, uint32_t n) {
  uint8_t *pCur = f->ioArea;
  uint32_t cb = 0;
  int rel = 0, take = 0;
  (void)SetRecordLock(f, 0, n, &pCur, &cb, 0, &rel, &take, 1);
  (void)FileIO_ReadParms_Set(f, n - 1, &pCur, &cb);
  if (FileIO(f, cb, rel, take, n) != SEV_OK) return false;
  f->curRecNbr = n;
  return QelObjCp(f->pRecordBuf) == CP_RECORD && QelGet32(f->pRecordBuf + DDM_HDR) == n;
}

bool recordPhases(const std::string &path, const std::vector<uint32_t> &order, uint32_t n) {
  BenchOpen o;
  bool ok = openRecordFile(path, &o);
  if (!ok) std::fprintf(stderr, "ldmbench: cannot open %s\n", path.c_str());
  OFI *f = o.pOFI;
  struct Phase {
    const char *name;
    bool write, random;
  } phases[] = {{"write_seq", true, false}, {"read_seq", false, false},
                {"write_rand", true, true}, {"read_rand", false, true}};
  for (const Phase &p : phases) {
    if (!ok) break;
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < n && ok; ++i) {
      uint32_t rec = p.random ? order[i] : i + 1;
      ok = p.write ? writeRecord(f, rec) : readRecord(f, rec);
      if (!ok) std::fprintf(stderr, "ldmbench: %s failed at record %u\n", p.name, rec);
    }
    if (ok) report(p.name, n, t0);
  }
  closeRecordFile(&o);
  return ok;
}

// The plain loop: the same slots with pwrite and pread on a file of their own.
bool rawPhases(const std::string &path, const std::vector<uint32_t> &order, uint32_t n) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  uint8_t slot[kSlot] = {};
  bool ok = true;
  struct Phase {
    const char *name;
    bool write, random;
  } phases[] = {{"raw_write", true, false}, {"raw_read", false, false},
                {"raw_write_rand", true, true}, {"raw_read_rand", false, true}};
  for (const Phase &p : phases) {
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < n && ok; ++i) {
      uint32_t rec = p.random ? order[i] : i + 1;
      off_t off = static_cast<off_t>(rec - 1) * kSlot;
      if (p.write) {
        fillRecord(slot, rec);
        ok = pwrite(fd, slot, kSlot, off) == static_cast<ssize_t>(kSlot);
      } else {
        ok = pread(fd, slot, kSlot, off) == static_cast<ssize_t>(kSlot) &&
             QelGet32(slot + DDM_HDR) == rec;
      }
    }
    if (!ok) break;
    report(p.name, n, t0);
  }
  close(fd);
  return ok;
}

}  // namespace

int BenchRecio(int argc, char **argv) {
  uint32_t n = kDefaultN;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) {
      n = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: ldmbench recio [--n N]\n");
      return 2;
    }
  }
  if (n == 0) {
    std::fprintf(stderr, "ldmbench recio: N must be at least 1\n");
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir;
  if (!BenchStart(&dir)) return 1;
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 1u);
  std::shuffle(order.begin(), order.end(), std::mt19937(12345));

  bool ok = recordPhases((dir / "recio.rec").string(), order, n) &&
            rawPhases((dir / "raw.dat").string(), order, n);
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
