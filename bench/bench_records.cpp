// bench_records - the record commands through LDMRouter.
//
//   ldmbench records [--n N]      (N = 1,000,000 by default)
//
// Records of 100 bytes.  Insertion at the end of a sequential file, one
// record per call and 1000 per call, on an open for insertion only (its
// records collected in the insert buffer) and on an open that also reads
// (each record written to its slot under its own forced lock):
//   ins_ef_b1_nobuf, ins_ef_b1000_nobuf, ins_ef_b1_buf, ins_ef_b1000_buf.
// Then a keyed file with an 8-byte key at the record's start: insert by
// key in a random key order (ins_key), reading by record number in a random
// order (get_nbr), update intent with modification of the record's
// non-key bytes (modify: one SetUpdNb and one ModRec per op), and update
// intent with deletion (delete).  Each phase works on N records; the files
// are made by the create command in a scratch directory removed after.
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

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRecLen = 100, kKeyLen = 8, kBatch = 1000;
constexpr uint32_t kDefaultN = 1000000;
constexpr uint32_t kAllIntents = LDM_ACC_GET | LDM_ACC_INS | LDM_ACC_MOD | LDM_ACC_DEL;

void report(const char *phase, uint32_t n, Clock::time_point t0) {
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("phase=%s n=%u ops_per_s=%.0f\n", phase, n, s > 0 ? n / s : 0.0);
  std::fflush(stdout);
}

bool fail(const char *what, uint32_t sev) {
  std::fprintf(stderr, "ldmbench records: %s answered severity %u\n", what, sev);
  return false;
}

// The record object of key k: the key as 8 big-endian digits, then filler.
void makeRecord(uint8_t *pObj, uint32_t k, char fill) {
  char key[kKeyLen + 1];
  std::snprintf(key, sizeof key, "%08u", k);
  QelObjSetHdr(pObj, kRecLen + DDM_HDR, CP_RECORD);
  std::memcpy(pObj + DDM_HDR, key, kKeyLen);
  std::memset(pObj + DDM_HDR + kKeyLen, fill, kRecLen - kKeyLen);
}

bool create(const std::string &path, uint16_t fileClass, uint32_t flags) {
  std::vector<uint8_t> kd(DDM_HDR + 16);
  QelObjSetHdr(kd.data(), static_cast<uint32_t>(kd.size()), CP_KEYDEF);
  QelPut32(kd.data() + 6, 16);
  QelPut16(kd.data() + 10, CP_KEYFLD);
  QelPut16(kd.data() + 12, CP_KEY_ASCENDING);
  QelPut16(kd.data() + 14, 0x0044);
  QelPut16(kd.data() + 16, kKeyLen);
  QelPut32(kd.data() + 18, 0);
  CreateRecFileParms c{path.c_str(), flags, kRecLen, CP_RECLENCL_FIXED,
                       fileClass == CP_FILCLS_KEYED ? kd.data() : nullptr, 0,
                       LDM_MAXFILESIZ_NOLIMIT, CP_DUPFILOPT_FAIL, LDM_DFTRECOPT_NONE, 0, nullptr,
                       fileClass, nullptr};
  uint32_t sev = LDMRouter(LDM_FC_CreateRecFile, &c) & 0xFFFF;
  return sev == 0 || fail("create", sev);
}

bool open(const std::string &path, uint32_t intents, LDMHANDLE *ph) {
  OpenRFParms p{path.c_str(), ph, CP_ACCMTH_1405, intents, LDM_SHARE_EXCLUSIVE, nullptr};
  uint32_t sev = LDMRouter(LDM_FC_OpenRF, &p) & 0xFFFF;
  return sev == 0 || fail("open", sev);
}

bool close(LDMHANDLE h) {
  uint32_t sev = CloseFile(h) & 0xFFFF;
  return sev == 0 || fail("close", sev);
}

// Insertion at the end of a fresh sequential file, `batch` records per call.
bool insertAtEnd(const std::filesystem::path &dir, const char *phase, uint32_t n, uint32_t batch,
                 bool buffered) {
  std::string path = (dir / phase).string();
  if (!create(path, CP_FILCLS_SEQUENTIAL, LDM_CRT_GETCP | LDM_CRT_INSCP)) return false;
  LDMHANDLE h = nullptr;
  if (!open(path, buffered ? LDM_ACC_INS : LDM_ACC_GET | LDM_ACC_INS, &h)) return false;
  std::vector<uint8_t> buf(size_t{batch} * (kRecLen + DDM_HDR));
  auto t0 = Clock::now();
  for (uint32_t done = 0; done < n;) {
    uint32_t k = std::min(batch, n - done);
    for (uint32_t i = 0; i < k; ++i) makeRecord(buf.data() + size_t{i} * (kRecLen + DDM_HDR), done + i, '.');
    InsRecEFParms p{h, 0, buf.data(), k, nullptr, 0};
    uint32_t sev = LDMRouter(LDM_FC_InsRecEF, &p) & 0xFFFF;
    if (sev != 0) return fail(phase, sev);
    done += k;
  }
  bool ok = close(h);   // the last buffered records are part of the phase
  report(phase, n, t0);
  std::filesystem::remove(path);
  return ok;
}

bool keyedPhases(const std::filesystem::path &dir, uint32_t n) {
  std::string path = (dir / "keyed").string();
  if (!create(path, CP_FILCLS_KEYED, LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP | LDM_CRT_DELCP))
    return false;
  LDMHANDLE h = nullptr;
  if (!open(path, kAllIntents, &h)) return false;
  std::vector<uint32_t> keys(n);
  std::iota(keys.begin(), keys.end(), 0u);
  std::mt19937 rng(42);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<uint8_t> rec(kRecLen + DDM_HDR), out(4 * (kRecLen + DDM_HDR));

  auto t0 = Clock::now();
  for (uint32_t i = 0; i < n; ++i) {
    makeRecord(rec.data(), keys[i], '.');
    uint32_t nbr = 0;
    InsRecKyParms p{h, 0, rec.data(), &nbr, 1};
    uint32_t sev = LDMRouter(LDM_FC_InsRecKy, &p) & 0xFFFF;
    if (sev != 0) return fail("ins_key", sev);
  }
  report("ins_key", n, t0);

  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 1u);
  std::shuffle(order.begin(), order.end(), rng);
  t0 = Clock::now();
  for (uint32_t i = 0; i < n; ++i) {
    SetNbrParms p{h, 0, order[i], out.data(), static_cast<uint32_t>(out.size())};
    uint32_t sev = LDMRouter(LDM_FC_SetNbr, &p) & 0xFFFF;
    if (sev != 0) return fail("get_nbr", sev);
  }
  report("get_nbr", n, t0);

  t0 = Clock::now();
  for (uint32_t i = 0; i < n; ++i) {
    SetUpdNbParms u{h, 0, order[i], out.data(), static_cast<uint32_t>(out.size())};
    uint32_t sev = LDMRouter(LDM_FC_SetUpdNb, &u) & 0xFFFF;
    if (sev != 0) return fail("modify (update intent)", sev);
    // The key stays; the rest of the record changes.
    std::memcpy(rec.data(), out.data(), rec.size());
    std::memset(rec.data() + DDM_HDR + kKeyLen, 'm', kRecLen - kKeyLen);
    ModRecParms m{h, LDM_AF_KEYUNCHG, rec.data()};
    sev = LDMRouter(LDM_FC_ModRec, &m) & 0xFFFF;
    if (sev != 0) return fail("modify", sev);
  }
  report("modify", n, t0);

  t0 = Clock::now();
  for (uint32_t i = 0; i < n; ++i) {
    SetUpdNbParms u{h, LDM_AF_NODATA, order[i], nullptr, 0};
    uint32_t sev = LDMRouter(LDM_FC_SetUpdNb, &u) & 0xFFFF;
    if (sev != 0) return fail("delete (update intent)", sev);
    DelRecParms d{h, 0};
    sev = LDMRouter(LDM_FC_DelRec, &d) & 0xFFFF;
    if (sev != 0) return fail("delete", sev);
  }
  report("delete", n, t0);
  return close(h);
}

}  // namespace

int BenchRecords(int argc, char **argv) {
  uint32_t n = kDefaultN;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) {
      n = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: ldmbench records [--n N]\n");
      return 2;
    }
  }
  if (n == 0) n = 1;
  std::filesystem::path dir;
  if (!BenchStart(&dir)) return 1;
  bool ok = insertAtEnd(dir, "ins_ef_b1_nobuf", n, 1, false) &&
            insertAtEnd(dir, "ins_ef_b1000_nobuf", n, kBatch, false) &&
            insertAtEnd(dir, "ins_ef_b1_buf", n, 1, true) &&
            insertAtEnd(dir, "ins_ef_b1000_buf", n, kBatch, true) && keyedPhases(dir, n);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
