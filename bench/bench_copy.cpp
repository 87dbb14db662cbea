// bench_copy - copying a keyed file through the copy command, beside cp.
//
//   ldmbench copy [--n N]   (N = 1,000,000 by default)
//
// Creates a keyed file of N records of 100 bytes (an 8-byte key in front,
// inserted in an order unrelated to the key) with the create command and
// fills it with the load command (phase "load"), then measures:
//   copy   the copy command (a new keyed file, its primary index built from
//          the copied records; the copy closes with its buffers forced);
//   cp     the system's cp of the record file and its index file, the same
//          bytes without any index work, run from this program;
//   cp_sync  the same followed by sync of the two copies, as the copy
//          forces its files.
// ops_per_s counts records; the copy line also gives its time as a multiple
// of each cp phase, and says whether the copy holds N records.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "attributes/attributes.h"
#include "bench/bench.h"
#include "entry/entry.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRecLen = 100, kKeyLen = 8, kBatch = 10000;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool createKeyed(const std::string &path) {
  uint8_t keyDef[DDM_HDR + 16] = {};
  QelObjSetHdr(keyDef, sizeof keyDef, CP_KEYDEF);
  QelObjSetHdr(keyDef + DDM_HDR, 16, CP_KEYFLD);
  QelPut16(keyDef + DDM_HDR + 6, CP_KEY_ASCENDING);
  QelPut16(keyDef + DDM_HDR + 8, CP_KEY_FIELDTYPE);
  QelPut16(keyDef + DDM_HDR + 10, kKeyLen);
  CreateRecFileParms p{};
  p.FileName = path.c_str();
  p.CreateFlags = LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP | LDM_CRT_DELCP;
  p.RecLen = kRecLen;
  p.RecLenCls = CP_RECLENCL_FIXED;
  p.pKeyDefBuf = keyDef;
  p.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
  p.DupFilOpt = CP_DUPFILOPT_FAIL;
  p.DftRecOpt = LDM_DFTRECOPT_NONE;
  p.FileClass = CP_FILCLS_KEYED;
  return LDMRouter(LDM_FC_CreateRecFile, &p) == 0;
}

// Loads n records in batches of kBatch; keys are a permutation of 0..n-1.
bool fill(const std::string &path, uint32_t n) {
  std::vector<uint8_t> stream(kBatch * (kRecLen + DDM_HDR));
  LDMHANDLE h = nullptr;
  for (uint32_t done = 0; done < n;) {
    uint32_t count = n - done < kBatch ? n - done : kBatch;
    uint8_t *q = stream.data();
    for (uint32_t i = 0; i < count; ++i, q += kRecLen + DDM_HDR) {
      char rec[kRecLen];
      std::memset(rec, 'd', sizeof rec);
      uint32_t key = static_cast<uint32_t>((uint64_t{done + i} * 7919u) % n);
      char k[16];
      std::snprintf(k, sizeof k, "%08u", key);
      std::memcpy(rec, k, kKeyLen);
      QelObjWrite(q, CP_RECORD, rec, kRecLen);
    }
    bool last = done + count == n;
    uint32_t sev;
    if (done == 0) {
      LodRecFParms p{path.c_str(), &h, last ? 0u : uint32_t{LDM_LOD_MORE}, stream.data(), count};
      sev = LDMRouter(LDM_FC_LodRecF, &p);
    } else {
      LodRecNxtParms p{h, last ? uint32_t{LDM_LOD_LAST} : 0u, stream.data(), count};
      sev = LDMRouter(LDM_FC_LodRecNxt, &p);
    }
    if (sev != 0) return false;
    done += count;
  }
  return true;
}

uint32_t eofNbr(const std::string &path) {
  uint8_t req[4];
  QelPut16(req, 1);
  QelPut16(req + 2, CP_EOFNBR);
  uint8_t list[64] = {};
  if (GetAttributeByName(path.c_str(), req, list, QELRUN_NEW_POOL) != SEV_OK || QelListCount(list) == 0)
    return 0;
  return QelObjRead32(QelListFirst(list));
}

bool run(const std::string &cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

int BenchCopy(int argc, char **argv) {
  uint32_t n = 1000000;
  for (int i = 0; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--n") == 0) n = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
    else return 2;
  }
  if (argc % 2 != 0 || n == 0) return 2;
  std::filesystem::path dir;
  if (!BenchStart(&dir)) return 1;
  std::string src = (dir / "src").string(), dst = (dir / "dst").string();
  std::string cp1 = (dir / "cp").string(), cp2 = (dir / "@cp").string();

  bool ok = createKeyed(src);
  auto t0 = Clock::now();
  ok = ok && fill(src, n);
  if (ok) std::printf("phase=load n=%u ops_per_s=%.0f\n", n, n / seconds(t0));

  double tCopy = 0, tCp = 0, tCpSync = 0;
  if (ok) {
    CopyFileParms p{src.c_str(), dst.c_str(), 0, nullptr, CP_TOFILEOLD_NOTEXIST, CP_TOFILENEW_CREATE};
    t0 = Clock::now();
    ok = LDMRouter(LDM_FC_CopyFile, &p) == 0;
    tCopy = seconds(t0);
  }
  const std::string srcIndex = (dir / "@src").string();
  if (ok) {
    t0 = Clock::now();
    ok = run("cp '" + src + "' '" + cp1 + "' && cp '" + srcIndex + "' '" + cp2 + "'");
    tCp = seconds(t0);
    std::filesystem::remove(cp1);
    std::filesystem::remove(cp2);
  }
  if (ok) {
    t0 = Clock::now();
    ok = run("cp '" + src + "' '" + cp1 + "' && cp '" + srcIndex + "' '" + cp2 + "' && sync '" +
             cp1 + "' '" + cp2 + "'");
    tCpSync = seconds(t0);
  }
  if (ok) {
    bool whole = eofNbr(dst) == n + 1;
    std::printf("phase=copy n=%u ops_per_s=%.0f whole=%d vs_cp=%.1fx vs_cp_sync=%.1fx\n", n, n / tCopy,
                whole ? 1 : 0, tCopy / tCp, tCopy / tCpSync);
    std::printf("phase=cp n=%u ops_per_s=%.0f\n", n, n / tCp);
    std::printf("phase=cp_sync n=%u ops_per_s=%.0f\n", n, n / tCpSync);
    ok = whole;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ok) std::fprintf(stderr, "ldmbench copy: a phase failed\n");
  return ok ? 0 : 1;
}
