// bench_keyed - keyed cursors through the commands.
//
//   ldmbench keyed [--n N]     (N = 1,000,000 by default)
//
// Creates a keyed file of N records of 100 bytes with the create command
// (primary key: bytes 0-7, unique), fills it with the insert command in
// batches of 1000 (keys in random order), and builds an alternate index
// over bytes 8-15 (another random order) with the alternate-index command
// (create_alt counts the records indexed).  Then, through the primary index
// and through the alternate index in turn (opens with get intent):
//   <path>_setkey_eq   positioning by an equal key chosen at random, with
//                      the record returned (N / 4 lookups)
//   <path>_nxtkey1     the whole file in key order, one record per call
//   <path>_nxtkey1000  the same, 1000 records per call
// checking every record reached.  ops_per_s counts records.
// Last, create_defaults: a keyed file with duplicate keys created with N / 5
// default records (all of one key, so one long run of duplicates).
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
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"

namespace {

constexpr uint32_t kRecLen = 100;
constexpr uint32_t kDefaultN = 1000000;
constexpr uint32_t kBatch = 1000;
constexpr uint16_t kKeyLen = 8;

using Clock = std::chrono::steady_clock;

void report(const std::string &phase, uint32_t n, Clock::time_point t0) {
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("phase=%s n=%u ops_per_s=%.0f\n", phase.c_str(), n, s > 0 ? n / s : 0.0);
  std::fflush(stdout);
}

bool fail(const char *what, uint32_t sev) {
  std::fprintf(stderr, "ldmbench keyed: %s answered severity %u\n", what, sev);
  return false;
}

std::vector<uint8_t> keyDef(uint32_t off) {
  std::vector<uint8_t> kd(DDM_HDR + 16);
  QelObjSetHdr(kd.data(), static_cast<uint32_t>(kd.size()), CP_KEYDEF);
  QelObjSetHdr(kd.data() + DDM_HDR, 16, CP_KEYFLD);
  QelPut16(kd.data() + DDM_HDR + 6, CP_KEY_ASCENDING);
  QelPut16(kd.data() + DDM_HDR + 8, CP_KEY_FIELDTYPE);
  QelPut16(kd.data() + DDM_HDR + 10, kKeyLen);
  QelPut32(kd.data() + DDM_HDR + 12, off);
  return kd;
}

// An 8-byte key that sorts as v does.
void putKey(uint8_t *p, uint32_t v) {
  std::memset(p, 0, 4);
  p[4] = static_cast<uint8_t>(v >> 24);
  p[5] = static_cast<uint8_t>(v >> 16);
  p[6] = static_cast<uint8_t>(v >> 8);
  p[7] = static_cast<uint8_t>(v);
}
uint32_t getKey(const uint8_t *p) {
  return uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7];
}

// Record i (0-based): primary key pk[i], alternate key ak[i], then filler.
bool makeFile(const std::string &path, const std::vector<uint32_t> &pk, const std::vector<uint32_t> &ak) {
  std::vector<uint8_t> kd = keyDef(0);
  CreateRecFileParms c{};
  c.FileName = path.c_str();
  c.CreateFlags = LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP | LDM_CRT_DELCP;
  c.RecLen = kRecLen;
  c.RecLenCls = CP_RECLENCL_FIXED;
  c.pKeyDefBuf = kd.data();
  c.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
  c.DupFilOpt = CP_DUPFILOPT_FAIL;
  c.DftRecOpt = LDM_DFTRECOPT_NONE;
  c.FileClass = CP_FILCLS_KEYED;
  if (uint32_t sev = LDMRouter(LDM_FC_CreateRecFile, &c); sev != 0) return fail("create", sev);
  LDMHANDLE h = nullptr;
  OpenRFParms op{path.c_str(), &h, CP_ACCMTH_1405, LDM_ACC_GET | LDM_ACC_INS, LDM_SHARE_EXCLUSIVE, nullptr};
  if (uint32_t sev = LDMRouter(LDM_FC_OpenRF, &op); sev != 0) return fail("open", sev);
  const uint32_t n = static_cast<uint32_t>(pk.size());
  std::vector<uint8_t> buf(size_t{kBatch} * (kRecLen + DDM_HDR));
  for (uint32_t first = 0; first < n; first += kBatch) {
    uint32_t cnt = std::min(kBatch, n - first);
    for (uint32_t i = 0; i < cnt; ++i) {
      uint8_t *o = buf.data() + size_t{i} * (kRecLen + DDM_HDR);
      QelObjSetHdr(o, kRecLen + DDM_HDR, CP_RECORD);
      putKey(o + DDM_HDR, pk[first + i]);
      putKey(o + DDM_HDR + kKeyLen, ak[first + i]);
      std::memset(o + DDM_HDR + 2 * kKeyLen, 'a' + static_cast<int>((first + i) % 26), kRecLen - 2 * kKeyLen);
    }
    InsRecEFParms ins{h, 0, buf.data(), cnt, nullptr, 0};
    if (uint32_t sev = LDMRouter(LDM_FC_InsRecEF, &ins); sev != 0) return fail("insert", sev);
  }
  return CloseFile(h) == 0 || fail("close", 8);
}

// Phases through one access path; keyOff is where its key lies in a record.
bool runPath(const std::string &label, const std::string &path, uint32_t keyOff,
             const std::vector<uint32_t> &keysOf, uint32_t n) {
  LDMHANDLE h = nullptr;
  OpenRFParms op{path.c_str(), &h, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_ALL, nullptr};
  if (uint32_t sev = LDMRouter(LDM_FC_OpenRF, &op); sev != 0) return fail("open", sev);
  std::vector<uint8_t> rec(4096);
  std::vector<uint8_t> kv(DDM_HDR + kKeyLen);
  std::mt19937 rng(7);
  const uint32_t lookups = std::max(1u, n / 4);
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < lookups; ++i) {
    uint32_t want = keysOf[rng() % n];
    QelObjSetHdr(kv.data(), DDM_HDR + kKeyLen, CP_KEYVAL);
    putKey(kv.data() + DDM_HDR, want);
    SetKeyParms p{h, 0, kv.data(), CP_RELOPR_EQ, rec.data(), static_cast<uint32_t>(rec.size())};
    uint32_t sev = LDMRouter(LDM_FC_SetKey, &p);
    if (sev != 0 || getKey(rec.data() + DDM_HDR + keyOff) != want) return fail("SetKey", sev);
  }
  report(label + "_setkey_eq", lookups, t0);

  std::vector<uint8_t> buf(size_t{kBatch} * (kRecLen + DDM_HDR) + 64);
  for (uint32_t batch : {1u, kBatch}) {
    SetBOFParms bof{h};
    (void)LDMRouter(LDM_FC_SetBOF, &bof);
    uint32_t seen = 0, last = 0;
    bool ordered = true;
    t0 = Clock::now();
    for (;;) {
      uint32_t rtn = 0;
      SetNxtParms p{h, 0, buf.data(), static_cast<uint32_t>(buf.size()), batch, &rtn};
      uint32_t sev = LDMRouter(LDM_FC_SetKeyNx, &p);
      const uint8_t *o = buf.data();
      for (uint32_t i = 0; i < rtn; ++i, o += QelObjLen(o)) {
        uint32_t k = getKey(o + DDM_HDR + keyOff);
        ordered = ordered && (seen == 0 || k > last);
        last = k;
      }
      seen += rtn;
      if (sev != 0) break;
    }
    report(label + "_nxtkey" + std::to_string(batch), seen, t0);
    if (seen != n || !ordered) return fail("SetKeyNx walk", 8);
  }
  return CloseFile(h) == 0 || fail("close", 8);
}

// A keyed file with duplicate keys and cnt default records.
bool makeDefaults(const std::string &path, uint32_t cnt) {
  std::vector<uint8_t> kd = keyDef(0);
  CreateRecFileParms c{};
  c.FileName = path.c_str();
  c.CreateFlags = LDM_CRT_DUPKEYS | LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP | LDM_CRT_DELCP;
  c.RecLen = kRecLen;
  c.RecLenCls = CP_RECLENCL_FIXED;
  c.RecCnt = cnt;
  c.pKeyDefBuf = kd.data();
  c.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
  c.DupFilOpt = CP_DUPFILOPT_FAIL;
  c.DftRecOpt = CP_DFTRECOPT_FILL;
  c.FileClass = CP_FILCLS_KEYED;
  uint32_t sev = LDMRouter(LDM_FC_CreateRecFile, &c);
  return sev == 0 || fail("create with default records", sev);
}

}  // namespace

int BenchKeyed(int argc, char **argv) {
  uint32_t n = kDefaultN;
  for (int i = 0; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--n") == 0) n = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
  if (n == 0) n = 1;
  std::filesystem::path dir;
  if (!BenchStart(&dir)) return 1;
  std::vector<uint32_t> pk(n), ak(n);
  std::iota(pk.begin(), pk.end(), 1u);
  std::iota(ak.begin(), ak.end(), 1u);
  std::mt19937 rng(n);
  std::shuffle(pk.begin(), pk.end(), rng);
  std::shuffle(ak.begin(), ak.end(), rng);
  const std::string path = (dir / "keyed.rec").string(), alt = (dir / "keyed.alt").string();
  int rc = 1;
  auto t0 = Clock::now();
  if (makeFile(path, pk, ak)) {
    report("insert_batch1000", n, t0);
    std::vector<uint8_t> kd = keyDef(kKeyLen);
    CreateAltIndexParms a{"keyed.alt", path.c_str(), 0, kd.data(), CP_DUPFILOPT_FAIL, nullptr};
    t0 = Clock::now();
    if (uint32_t sev = LDMRouter(LDM_FC_CreateAltIndex, &a); sev != 0) {
      (void)fail("create alternate index", sev);
    } else {
      report("create_alt", n, t0);
      if (runPath("primary", path, 0, pk, n) && runPath("alternate", alt, kKeyLen, ak, n)) rc = 0;
    }
  }
  t0 = Clock::now();
  const uint32_t nDft = std::max(n / 5, 1u);
  if (rc == 0 && makeDefaults((dir / "defaults.rec").string(), nDft)) report("create_defaults", nDft, t0);
  else rc = 1;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
