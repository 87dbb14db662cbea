// bench_scan - walking a file with next positioning.
//
//   ldmbench scan [--n N]      (N = 1,000,000 by default)
//
// Writes a direct file of N distinct fixed 100-byte records (106-byte object
// slots) with plain writes, makes an open of it as the open command makes it
// (sharing nothing, get intent), and walks it from the start of file with
// SetNxt through LDMRouter: one record per call (scan_next1), then 1000
// records per call (scan_next1000), checking every record returned.  For
// comparison the same slots are read with one pread of 1000 slots per batch
// (raw_batch1000).  ops_per_s counts records.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "entry/entry.h"
#include "files/files.h"
#include "files/recio.h"
#include "platform/os2.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"

namespace {

constexpr uint32_t kRecLen = 100, kSlot = kRecLen + DDM_HDR;
constexpr uint32_t kDefaultN = 1000000;
constexpr uint32_t kBatch = 1000;

using Clock = std::chrono::steady_clock;

void report(const char *phase, uint32_t n, Clock::time_point t0) {
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("phase=%s n=%u ops_per_s=%.0f\n", phase, n, s > 0 ? n / s : 0.0);
  std::fflush(stdout);
}

// Slot n's bytes: a RECORD whose data starts with n.
void fillSlot(uint8_t *p, uint32_t n) {
  memset(p, 0, kSlot);
  QelObjSetHdr(p, kSlot, CP_RECORD);
  QelPut32(p + DDM_HDR, n);
  memset(p + DDM_HDR + 4, 'a' + static_cast<int>(n % 26), kRecLen - 4);
}

bool writeFile(const std::string &path, uint32_t n) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> buf(size_t{kBatch} * kSlot);
  bool ok = true;
  for (uint32_t first = 1; first <= n && ok; first += kBatch) {
    uint32_t cnt = std::min(kBatch, n - first + 1);
    for (uint32_t i = 0; i < cnt; ++i) fillSlot(buf.data() + size_t{i} * kSlot, first + i);
    size_t cb = size_t{cnt} * kSlot;
    ok = pwrite(fd, buf.data(), cb, static_cast<off_t>(first - 1) * kSlot) == static_cast<ssize_t>(cb);
  }
  close(fd);
  return ok;
}

struct ScanOpen {
  uint32_t hPool = QELRUN_NEW_POOL;
  AFE *pAFE = nullptr;
  OFI *pOFI = nullptr;
};

bool openScan(const std::string &path, uint32_t n, ScanOpen *o) {
  if (GetMemory(&o->hPool, 1, QELRUN_MEM_WORK) == nullptr) return false;
  uint8_t fCreate = 1;
  AFE *a = SearchAFE(path.c_str(), &fCreate, o->hPool);
  OFI *f = a != nullptr ? GetOFI(o->hPool) : nullptr;
  if (f == nullptr) return false;
  a->fileClass = CP_FILCLS_DIRECT;
  a->recLenCl = CP_RECLENCL_FIXED;
  a->recLen = kRecLen;
  a->capabilities = CAP_GET;
  a->eofNbr = n + 1;
  a->phyEof = n + 1;
  a->minArNb = 1;
  a->maxArNb = n;
  a->maxFileSize = 0xFFFFFFFFu;
  a->openCount = 1;
  LinkIn(&a->ofiList, &f->links);
  f->pAFE = a;
  f->cursorFlags = CUR_OPEN;
  f->shareMode = 1;
  f->accessIntents = CAP_GET;
  f->pBaseLink = f;
  f->pAccessPath = f;
  f->pRecordBuf = static_cast<uint8_t *>(GetMemory(&o->hPool, kSlot, QELRUN_MEM_SHARED));
  if (f->pRecordBuf == nullptr) return false;
  ULONG action = 0;
  if (DosOpen(path.c_str(), &f->hFile, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
              OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, nullptr) != NO_ERROR)
    return false;
  o->pAFE = a;
  o->pOFI = f;
  return QelRunAddHandle(f) == NO_ERROR;
}

void closeScan(ScanOpen *o) {
  if (o->pOFI != nullptr) {
    QelRunRemoveHandle(o->pOFI);
    (void)DosClose(o->pOFI->hFile);
    FreeOFI(o->pOFI);
  }
  if (o->pAFE != nullptr) {
    o->pAFE->openCount = 0;
    FreeAFE(o->pAFE);
  }
  (void)FreeMemory(o->hPool, nullptr, 0);
}

// Walks the whole file from the start with batches of `batch` records; every
// RECORD returned must be the next one.
bool scanPhase(const char *name, OFI *f, uint32_t n, uint32_t batch) {
  std::vector<uint8_t> buf(size_t{batch} * kSlot + 64);
  SetBOFParms bof{f};
  if (LDMRouter(LDM_FC_SetBOF, &bof) != 0) return false;
  uint32_t expect = 1;
  auto t0 = Clock::now();
  while (expect <= n) {
    uint32_t rtn = 0;
    SetNxtParms p{f, 0, buf.data(), static_cast<uint32_t>(buf.size()), batch, &rtn};
    uint32_t sev = LDMRouter(LDM_FC_SetNxt, &p);
    if ((sev != 0 && sev != 4) || rtn == 0) break;
    const uint8_t *q = buf.data();
    for (uint32_t i = 0; i < rtn; ++i, ++expect, q += kSlot)
      if (QelObjCp(q) != CP_RECORD || QelGet32(q + DDM_HDR) != expect) {
        std::fprintf(stderr, "ldmbench scan: %s returned a wrong record for %u\n", name, expect);
        return false;
      }
  }
  if (expect != n + 1) {
    std::fprintf(stderr, "ldmbench scan: %s stopped at record %u\n", name, expect);
    return false;
  }
  report(name, n, t0);
  QelRunClearReplies();
  return true;
}

bool rawPhase(const std::string &path, uint32_t n) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<uint8_t> buf(size_t{kBatch} * kSlot);
  bool ok = true;
  auto t0 = Clock::now();
  for (uint32_t first = 1; first <= n && ok; first += kBatch) {
    uint32_t cnt = std::min(kBatch, n - first + 1);
    size_t cb = size_t{cnt} * kSlot;
    ok = pread(fd, buf.data(), cb, static_cast<off_t>(first - 1) * kSlot) == static_cast<ssize_t>(cb);
    for (uint32_t i = 0; i < cnt && ok; ++i)
      ok = QelGet32(buf.data() + size_t{i} * kSlot + DDM_HDR) == first + i;
  }
  close(fd);
  if (ok) report("raw_batch1000", n, t0);
  return ok;
}

}  // namespace

int BenchScan(int argc, char **argv) {
  uint32_t n = kDefaultN;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) {
      n = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: ldmbench scan [--n N]\n");
      return 2;
    }
  }
  if (n == 0) {
    std::fprintf(stderr, "ldmbench scan: N must be at least 1\n");
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir;
  if (!BenchStart(&dir)) return 1;
  std::string path = (dir / "scan.rec").string();
  bool ok = writeFile(path, n);
  ScanOpen o;
  ok = ok && openScan(path, n, &o);
  if (!ok) std::fprintf(stderr, "ldmbench scan: cannot make %s\n", path.c_str());
  ok = ok && scanPhase("scan_next1", o.pOFI, n, 1) && scanPhase("scan_next1000", o.pOFI, n, kBatch) &&
       rawPhase(path, n);
  closeScan(&o);
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
