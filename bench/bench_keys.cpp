// bench_keys - index maintenance and keyed positioning through the key layer.
//
//   ldmbench keys [--n N]     (N = 100,000 and 1,000,000 by default)
//
// A keyed file of 32-byte fixed-length records with its primary index (an
// 8-byte key at offset 0, no duplicates) and one alternate index (a 4-byte
// descending key at offset 8, duplicates allowed), opened by hand the way
// the open command chains them.  Only the key layer is measured (the record
// slots are not written):
//   insert     InsertKEY of N records in random key order (record numbers
//              chosen by the key layer), then FlushKEYCashe; the alternate
//              key's duplicates answer a warning reply, which is taken (as a
//              command's caller takes its replies)
//   seek       SetKEYValue (equal) of every primary key in another order
//   delete     DeleteKEY of every other record, then FlushKEYCashe
//   reinsert   InsertKEY of N/2 new records into the deleted slots (each
//              number taken off the primary index's inactive list)
//   engine     the same N key pairs entered by TreeInsert into two fresh
//              index files: one op = one insert into each, the cost that
//              InsertKEY of two indexes should stay close to
// Each prints  phase=<name> n=<N> ops_per_s=<number>.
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
#include "index/index.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelrun.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRecLen = 32;
constexpr uint32_t kPrimaryLen = 8, kAltOff = 8, kAltLen = 4;

void report(const char *phase, uint32_t n, Clock::time_point t0) {
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("phase=%s n=%u ops_per_s=%.0f\n", phase, n, s > 0 ? n / s : 0.0);
  std::fflush(stdout);
}

std::string keyDef(uint32_t off, uint32_t len, bool desc) {
  std::string d(DDM_HDR + kKeyFieldSize, '\0');
  auto *p = reinterpret_cast<uint8_t *>(d.data());
  QelObjSetHdr(p, static_cast<uint32_t>(d.size()), CP_KEYDEF);
  uint8_t *f = p + DDM_HDR;
  QelObjSetHdr(f, kKeyFieldSize, CP_KEYFLD);
  QelPut16(f + KEYFLD_ORDER, desc ? CP_KEY_DESCENDING : CP_KEY_ASCENDING);
  QelPut16(f + KEYFLD_TYPE, CP_KEY_FIELDTYPE);
  QelPut16(f + KEYFLD_LEN, static_cast<uint16_t>(len));
  QelPut32(f + KEYFLD_OFF, off);
  return d;
}

// One open: the data file's OFI and its index OFIs, from one pool.
struct BenchKeyOpen {
  uint32_t hPool = QELRUN_NEW_POOL;
  AFE *pAFE = nullptr;
  OFI *pR = nullptr;
  std::vector<OFI *> idx;
};

OFI *newOfi(BenchKeyOpen *o, AFE *a) {
  OFI *f = GetOFI(o->hPool);
  if (f == nullptr) return nullptr;
  LinkIn(&a->ofiList, &f->links);
  a->openCount += 1;
  f->pAFE = a;
  f->cursorFlags = CUR_OPEN;
  f->shareMode = 1;   // denies others all access
  f->accessIntents = CAP_GET | CAP_INS | CAP_MOD | CAP_DEL;
  return f;
}

bool addIndex(BenchKeyOpen *o, const std::string &path, const std::string &def, bool dups,
              bool primary) {
  uint8_t fCreate = 1;
  AFE *a = SearchAFE(path.c_str(), &fCreate, o->hPool);
  if (a == nullptr) return false;
  a->flags = static_cast<uint16_t>((dups ? AFE_DUPKEYS : 0) | (primary ? AFE_HAS_BASEFILE : AFE_HAS_BASFILNM));
  if (KeyDefLoad(a, reinterpret_cast<const uint8_t *>(def.data())) != SEV_OK) return false;
  OFI *x = newOfi(o, a);
  if (x == nullptr) return false;
  ULONG action = 0;
  if (DosOpen(path.c_str(), &x->hFile, &action, 0, FILE_NORMAL,
              OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, nullptr) != NO_ERROR)
    return false;
  uint8_t hdr[kIndexHdrSize];
  BuildIndexHdr(hdr, static_cast<uint16_t>(KeyDefKeyLength(a->pKeyDef)), dups ? 1 : 0);
  ULONG cb = 0;
  if (DosWrite(x->hFile, hdr, sizeof hdr, &cb) != NO_ERROR || cb != sizeof hdr) return false;
  x->pBaseLink = o->pR;
  OFI *last = o->idx.empty() ? o->pR : o->idx.back();
  last->pNextInOpen = x;
  o->idx.push_back(x);
  return OpenIndexFile(x, path.c_str()) == BT_OK;
}

bool openKeyed(const std::filesystem::path &dir, const std::string &name, BenchKeyOpen *o) {
  if (GetMemory(&o->hPool, 1, QELRUN_MEM_WORK) == nullptr) return false;
  std::string path = (dir / name).string();
  uint8_t fCreate = 1;
  o->pAFE = SearchAFE(path.c_str(), &fCreate, o->hPool);
  if (o->pAFE == nullptr) return false;
  AFE *a = o->pAFE;
  a->fileClass = CP_FILCLS_KEYED;
  a->recLenCl = CP_RECLENCL_FIXED;
  a->recLen = kRecLen;
  a->eofNbr = 1;
  a->phyEof = 1;
  a->maxFileSize = 0xFFFFFFFFu;
  a->flags = AFE_HAS_INDEXES;
  std::string primary = keyDef(0, kPrimaryLen, false);
  if (KeyDefLoad(a, reinterpret_cast<const uint8_t *>(primary.data())) != SEV_OK) return false;
  o->pR = newOfi(o, a);
  if (o->pR == nullptr) return false;
  o->pR->pBaseLink = o->pR;
  o->pR->pRecordBuf = static_cast<uint8_t *>(GetMemory(&o->hPool, kRecLen + DDM_HDR, QELRUN_MEM_SHARED));
  o->pR->pKeyBuf = static_cast<uint8_t *>(GetMemory(&o->hPool, LDM_KEYBUF_LEN, QELRUN_MEM_SHARED));
  if (o->pR->pRecordBuf == nullptr || o->pR->pKeyBuf == nullptr) return false;
  if (!addIndex(o, path + ".pix", primary, false, true)) return false;
  if (!addIndex(o, path + ".aix", keyDef(kAltOff, kAltLen, true), true, false)) return false;
  o->pR->pAccessPath = o->idx[0];
  return true;
}

void closeKeyed(BenchKeyOpen *o) {
  for (OFI *x : o->idx) {
    AFE *a = x->pAFE;
    (void)CloseIndexFile(x);
    (void)DosClose(x->hFile);
    FreeOFI(x);
    a->openCount = 0;
    FreeAFE(a);
  }
  if (o->pR != nullptr) FreeOFI(o->pR);
  if (o->pAFE != nullptr) {
    o->pAFE->openCount = 0;
    FreeAFE(o->pAFE);
  }
  (void)FreeMemory(o->hPool, nullptr, 0);
}

// Record i: an 8-byte unique key (big-endian image of a random permutation
// value), a 4-byte alternate key shared by about 16 records, filler.
void recordOf(uint64_t key, uint32_t alt, uint8_t *pObj) {
  uint8_t data[kRecLen] = {};
  for (int b = 0; b < 8; ++b) data[b] = static_cast<uint8_t>(key >> (56 - 8 * b));
  QelPut32(data + kAltOff, alt);
  QelObjWrite(pObj, CP_RECORD, data, kRecLen);
}

bool runSize(const std::filesystem::path &dir, uint32_t n) {
  std::mt19937_64 rng(20261224 + n);
  std::vector<uint64_t> keys(n + n / 2);
  for (uint64_t &k : keys) k = rng();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(99));
  const uint32_t nAlt = std::max<uint32_t>(1, n / 16);
  uint8_t rec[kRecLen + DDM_HDR];

  BenchKeyOpen o;
  bool ok = openKeyed(dir, "keys" + std::to_string(n), &o);
  if (!ok) std::fprintf(stderr, "ldmbench keys: cannot open the file\n");
  OFI *r = o.pR;
  std::vector<uint32_t> recNbr(n + n / 2);
  if (ok) {
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < n && ok; ++i) {
      recordOf(keys[i], i % nAlt, rec);
      uint32_t rn = 0;
      uint16_t sev = InsertKEY(r, rec, &rn, i, 0);
      ok = sev <= SEV_WARNING;
      if (sev == SEV_WARNING) QelRunClearReplies();   // the duplicate's reply, taken by the caller
      recNbr[i] = rn;
      if (rn >= o.pAFE->eofNbr) o.pAFE->eofNbr = rn + 1;
    }
    ok = ok && FlushKEYCashe(r) == SEV_OK;
    if (ok) report("insert", n, t0);
    QelRunClearReplies();
  }
  if (ok) {
    auto t0 = Clock::now();
    uint8_t kv[DDM_HDR + 255];
    for (uint32_t i = 0; i < n && ok; ++i) {
      uint64_t k = keys[order[i]];
      uint8_t data[kPrimaryLen];
      for (int b = 0; b < 8; ++b) data[b] = static_cast<uint8_t>(k >> (56 - 8 * b));
      QelObjWrite(kv, CP_KEYVAL, data, kPrimaryLen);
      uint32_t rn = 0;
      ok = SetKEYValue(o.idx[0], kv, &rn, CP_RELOPR_EQ) == SEV_OK && rn == recNbr[order[i]];
    }
    if (ok) report("seek", n, t0);
  }
  const uint32_t nDel = n / 2;
  if (ok) {
    auto t0 = Clock::now();
    for (uint32_t j = 0; j < nDel && ok; ++j) {
      uint32_t i = order[j];
      recordOf(keys[i], i % nAlt, r->pRecordBuf);
      r->heldRecord = recNbr[i];
      ok = DeleteKEY(r) == SEV_OK;
    }
    ok = ok && FlushKEYCashe(r) == SEV_OK;
    if (ok) report("delete", nDel, t0);
  }
  if (ok) {
    uint32_t eof = o.pAFE->eofNbr;
    auto t0 = Clock::now();
    for (uint32_t j = 0; j < nDel && ok; ++j) {
      recordOf(keys[n + j], j % nAlt, rec);
      uint32_t rn = 0;
      uint16_t sev = InsertKEY(r, rec, &rn, j, 0);
      ok = sev <= SEV_WARNING && rn < eof;
      if (sev == SEV_WARNING) QelRunClearReplies();
    }
    ok = ok && FlushKEYCashe(r) == SEV_OK;
    if (ok) report("reinsert", nDel, t0);
    QelRunClearReplies();
  }
  if (!ok) std::fprintf(stderr, "ldmbench keys: a key operation failed (n=%u)\n", n);
  closeKeyed(&o);

  // The engine alone: the same key pairs into two fresh index files.
  BenchKeyOpen e;
  if (ok) ok = openKeyed(dir, "engine" + std::to_string(n), &e);
  if (ok) {
    uint8_t pk[kPrimaryLen], ak[kAltLen];
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < n && ok; ++i) {
      for (int b = 0; b < 8; ++b) pk[b] = static_cast<uint8_t>(keys[i] >> (56 - 8 * b));
      uint32_t alt = ~(i % nAlt);
      QelPut32(ak, alt);
      uint16_t rc1 = TreeInsert(e.idx[0], pk, i + 1, 0);
      uint16_t rc2 = TreeInsert(e.idx[1], ak, i + 1, 0);
      ok = rc1 == BT_OK && (rc2 == BT_OK || rc2 == BT_DUPLICATE);
    }
    ok = ok && FlushKEYCashe(e.pR) == SEV_OK;
    if (ok) report("engine", n, t0);
  }
  closeKeyed(&e);
  return ok;
}

}  // namespace

int BenchKeys(int argc, char **argv) {
  std::vector<uint32_t> sizes{100000, 1000000};
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) {
      sizes = {static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10))};
    } else {
      std::fprintf(stderr, "usage: ldmbench keys [--n N]\n");
      return 2;
    }
  }
  if (sizes[0] < 2) {
    std::fprintf(stderr, "ldmbench keys: N must be at least 2\n");
    return 2;
  }
  std::filesystem::path dir;
  if (!BenchStart(&dir)) return 1;
  bool ok = true;
  for (uint32_t n : sizes) ok = ok && runSize(dir, n);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
