// bench_load - unloading and loading whole files through the commands.
//
//   ldmbench load [--n N] [--buf B]     (N = 1,000,000, B = 1 MiB by default)
//   ldmbench unload [--n N] [--buf B]
//
// Files of N records of 100 bytes (fixed length, delete capability: object
// slots of 106 bytes), the stream moved in buffers of B bytes:
//   load        w_DDMLodRecF / w_DDMLodRecNxt of N records into an empty
//               sequential file
//   load_keyed  the same into an empty keyed file (an 8-byte key at offset
//               0, random order, duplicates allowed): slots and index
//   engine      the same N keys, in the same order, entered by TreeInsert
//               into the primary index of a second empty keyed file, then
//               FlushKEYCashe: what building the index costs by itself
//   engine_batched  the same, with FlushKEYCashe after every batch's worth
//               of keys, as the load writes the index blocks at the end of
//               each batch
//   unload      w_DDMUldRecF / w_DDMUldRecNxt of the sequential file in
//               record-number order
//   unload_key  the keyed file in key order
//   plain_read  the sequential file read in chunks of B bytes with DosRead
// One op = one record.  Each prints  phase=<name> n=<N> ops_per_s=<number>.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "entry/entry.h"
#include "files/files.h"
#include "index/index.h"
#include "platform/os2.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRecLen = 100;
constexpr uint32_t kKeyLen = 8;

void report(const char *phase, uint32_t n, Clock::time_point t0) {
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("phase=%s n=%u ops_per_s=%.0f\n", phase, n, s > 0 ? n / s : 0.0);
  std::fflush(stdout);
}

std::vector<uint8_t> keyDef() {
  std::vector<uint8_t> d(DDM_HDR + kKeyFieldSize);
  QelObjSetHdr(d.data(), static_cast<uint32_t>(d.size()), CP_KEYDEF);
  uint8_t *f = d.data() + DDM_HDR;
  QelObjSetHdr(f, kKeyFieldSize, CP_KEYFLD);
  QelPut16(f + KEYFLD_ORDER, CP_KEY_ASCENDING);
  QelPut16(f + KEYFLD_TYPE, CP_KEY_FIELDTYPE);
  QelPut16(f + KEYFLD_LEN, kKeyLen);
  QelPut32(f + KEYFLD_OFF, 0);
  return d;
}

bool create(const std::string &path, uint16_t cls) {
  static const std::vector<uint8_t> kd = keyDef();
  CreateRecFileParms p{};
  p.FileName = path.c_str();
  p.CreateFlags = LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP | LDM_CRT_DELCP;
  p.RecLen = kRecLen;
  p.RecLenCls = CP_RECLENCL_FIXED;
  p.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
  p.DupFilOpt = CP_DUPFILOPT_FAIL;
  p.DftRecOpt = LDM_DFTRECOPT_NONE;
  p.FileClass = cls;
  if (cls == CP_FILCLS_KEYED) {
    p.pKeyDefBuf = kd.data();
    p.CreateFlags |= LDM_CRT_DUPKEYS;
  }
  if (LDMRouter(LDM_FC_CreateRecFile, &p) != 0) {
    std::fprintf(stderr, "ldmbench: cannot create %s\n", path.c_str());
    return false;
  }
  return true;
}

// The batches of a stream of n records (keys[i] at offset 0 of record i),
// each batch as many records as fit cbBuf.
struct Batch {
  std::vector<uint8_t> b;
  uint32_t count = 0;
};
std::vector<Batch> makeBatches(const std::vector<uint64_t> &keys, uint32_t cbBuf) {
  const uint32_t cbObj = kRecLen + DDM_HDR;
  const uint32_t per = cbBuf / cbObj > 0 ? cbBuf / cbObj : 1;
  std::vector<Batch> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (out.empty() || out.back().count == per) out.emplace_back();
    Batch &bt = out.back();
    size_t at = bt.b.size();
    bt.b.resize(at + cbObj, static_cast<uint8_t>('a' + i % 26));
    QelObjSetHdr(bt.b.data() + at, cbObj, CP_RECORD);
    for (uint32_t k = 0; k < kKeyLen; ++k) bt.b[at + DDM_HDR + k] = static_cast<uint8_t>(keys[i] >> (56 - 8 * k));
    bt.count += 1;
  }
  return out;
}

bool load(const std::string &path, const std::vector<Batch> &batches) {
  LDMHANDLE h = nullptr;
  LodRecFParms p{path.c_str(), &h, batches.size() > 1 ? uint32_t{LDM_LOD_MORE} : 0u, batches[0].b.data(),
                 batches[0].count};
  if (LDMRouter(LDM_FC_LodRecF, &p) != 0) return false;
  for (size_t i = 1; i < batches.size(); ++i) {
    LodRecNxtParms n{h, i + 1 == batches.size() ? uint32_t{LDM_LOD_LAST} : 0u, batches[i].b.data(),
                     batches[i].count};
    if (LDMRouter(LDM_FC_LodRecNxt, &n) != 0) return false;
  }
  return true;
}

// Unloads the whole file; the records unloaded.
uint64_t unload(const std::string &path, uint16_t order, uint32_t cbBuf) {
  std::vector<uint8_t> buf(cbBuf);
  LDMHANDLE h = nullptr;
  uint32_t more = 0, count = 0;
  UldRecFParms p{path.c_str(), &h, 0, &more, buf.data(), cbBuf, order, &count};
  if (LDMRouter(LDM_FC_UldRecF, &p) > SEV_WARNING) return 0;
  uint64_t total = count;
  while (more != 0) {
    UldRecNxtParms n{h, 0, &more, buf.data(), cbBuf, &count};
    if (LDMRouter(LDM_FC_UldRecNxt, &n) > SEV_WARNING) return 0;
    total += count;
  }
  return total;
}

// The engine phase: TreeInsert of every key into the primary index of the
// empty keyed file at path (opened through the open command, so the index
// OFI is the one the load uses), then FlushKEYCashe.
bool engine(const std::string &path, const std::vector<uint64_t> &keys, uint32_t flushEvery) {
  LDMHANDLE h = nullptr;
  OpenRFParms op{path.c_str(), &h, CP_ACCMTH_1405, LDM_ACC_GET | LDM_ACC_INS, LDM_SHARE_EXCLUSIVE, nullptr};
  if (LDMRouter(LDM_FC_OpenRF, &op) != 0 || h == nullptr) return false;
  OFI *pIdx = h->pBaseLink->pNextInOpen;
  uint8_t key[kKeyLen];
  bool ok = pIdx != nullptr;
  for (size_t i = 0; ok && i < keys.size(); ++i) {
    for (uint32_t k = 0; k < kKeyLen; ++k) key[k] = static_cast<uint8_t>(keys[i] >> (56 - 8 * k));
    uint16_t st = TreeInsert(pIdx, key, static_cast<uint32_t>(i + 1), 0);
    ok = st == BT_OK || st == BT_DUPLICATE;
    if (ok && flushEvery != 0 && (i + 1) % flushEvery == 0) ok = FlushKEYCashe(h->pBaseLink) == 0;
  }
  ok = ok && FlushKEYCashe(h->pBaseLink) == 0;
  return (CloseFile(h) & 0xFFFF) == 0 && ok;
}

int run(const char *group, int argc, char **argv, bool loading) {
  uint32_t n = 1000000, cbBuf = 1u << 20;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) {
      n = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--buf") == 0 && i + 1 < argc) {
      cbBuf = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: ldmbench %s [--n N] [--buf B]\n", group);
      return 2;
    }
  }
  if (n == 0 || cbBuf < kRecLen + DDM_HDR) return 2;
  namespace fs = std::filesystem;
  fs::path dir;
  if (!BenchStart(&dir)) return 1;
  std::mt19937_64 rng(17);
  std::vector<uint64_t> keys(n);
  for (uint64_t &k : keys) k = rng();
  const std::vector<Batch> batches = makeBatches(keys, cbBuf);
  const std::string seq = (dir / "seq.rf").string(), key = (dir / "key.rf").string(),
                    eng = (dir / "eng.rf").string(), eng2 = (dir / "eng2.rf").string();
  int rc = 0;
  if (!create(seq, CP_FILCLS_SEQUENTIAL) || !create(key, CP_FILCLS_KEYED) || !create(eng, CP_FILCLS_KEYED) ||
      !create(eng2, CP_FILCLS_KEYED)) {
    rc = 1;
  } else if (loading) {
    auto t0 = Clock::now();
    if (rc == 0 && !engine(eng, keys, 0)) rc = 1;
    report("engine", n, t0);
    t0 = Clock::now();
    if (rc == 0 && !engine(eng2, keys, batches[0].count)) rc = 1;
    report("engine_batched", n, t0);
    t0 = Clock::now();
    if (rc == 0 && !load(key, batches)) rc = 1;
    report("load_keyed", n, t0);
    t0 = Clock::now();
    if (!load(seq, batches)) rc = 1;
    report("load", n, t0);
  } else {
    if (!load(seq, batches) || !load(key, batches)) rc = 1;
    auto t0 = Clock::now();
    if (rc == 0 && unload(seq, CP_ULDORD_RECNBR, cbBuf) != n) rc = 1;
    report("unload", n, t0);
    t0 = Clock::now();
    if (rc == 0 && unload(key, CP_ULDORD_KEY, cbBuf) != n) rc = 1;
    report("unload_key", n, t0);
    t0 = Clock::now();
    HFILE hf = 0;
    ULONG action = 0;
    std::vector<uint8_t> buf(cbBuf);
    if (DosOpen(seq.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr) == NO_ERROR) {
      ULONG got = 0;
      while (DosRead(hf, buf.data(), cbBuf, &got) == NO_ERROR && got != 0) {
      }
      (void)DosClose(hf);
    }
    report("plain_read", n, t0);
  }
  if (rc != 0) std::fprintf(stderr, "ldmbench %s: a command failed\n", group);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}

}  // namespace

int BenchLoad(int argc, char **argv) { return run("load", argc, argv, true); }
int BenchUnload(int argc, char **argv) { return run("unload", argc, argv, false); }
