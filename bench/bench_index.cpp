// bench_index - index engine throughput.
//
//   ldmbench index [--n N] [--keylen L] [--flush-each]
//                                          (N = 1,000,000, L = 8 by default)
//
// Makes an index file that refuses duplicates and, through the engine alone
// (TreeInsert, TreeSearch, KeyRetrieve, with the block cache as the
// LDM_INDEX_... settings make it), inserts N random keys of L bytes,
// searches each once in a random order, then walks them all in key order.
// Phases: insert, search, scan; each prints
//   phase=<name> n=<N> keylen=<L> ops_per_s=<number>
// and the insert line adds the settings in force (reach=, cache_mb=), the
// average key count of the leaves against their capacity (leaf_fill=), the
// file's size (file_bytes=) and the block reads and writes per insert
// (reads_per_op=, writes_per_op=).  With --flush-each every insert is followed
// by FlushKEYCashe, as a record command that changes an index does.
//
// Built with LDM_HAVE_LIBDB (Berkeley DB's B-tree, when its header was found
// at configure time), the same keys also go through a B-tree database of that
// library in the same three phases: bdb_insert, bdb_search, bdb_scan.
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

#ifdef LDM_HAVE_LIBDB
#include <db.h>
#endif

namespace {

constexpr uint32_t kDefaultN = 1000000;
constexpr uint32_t kDefaultKeyLen = 8;

using Clock = std::chrono::steady_clock;

void report(const char *phase, uint32_t n, uint32_t keyLen, Clock::time_point t0,
            const std::string &extra = "") {
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("phase=%s n=%u keylen=%u ops_per_s=%.0f%s\n", phase, n, keyLen, s > 0 ? n / s : 0.0,
              extra.c_str());
  std::fflush(stdout);
}

// An index file opened as the open command opens one: the file's AFE, the
// index OFI, and a record-file OFI in front of it for FlushKEYCashe.
struct BenchIndexOpen {
  uint32_t hPool = QELRUN_NEW_POOL;
  AFE *pAFE = nullptr;
  OFI *pX = nullptr;
  OFI *pR = nullptr;
};

bool openIndex(const std::string &path, uint32_t keyLen, BenchIndexOpen *o) {
  if (GetMemory(&o->hPool, 1, QELRUN_MEM_WORK) == nullptr) return false;
  uint8_t fCreate = 1;
  o->pAFE = SearchAFE(path.c_str(), &fCreate, o->hPool);
  if (o->pAFE == nullptr) return false;
  o->pX = GetOFI(o->hPool);
  o->pR = GetOFI(o->hPool);
  if (o->pX == nullptr || o->pR == nullptr) return false;
  o->pAFE->openCount = 1;
  LinkIn(&o->pAFE->ofiList, &o->pX->links);
  for (OFI *f : {o->pX, o->pR}) {
    f->pAFE = o->pAFE;
    f->cursorFlags = CUR_OPEN;
    f->shareMode = 1;   // denies others all access
    f->accessIntents = CAP_GET | CAP_INS | CAP_MOD | CAP_DEL;
  }
  o->pX->pBaseLink = o->pR;
  o->pR->pBaseLink = o->pR;
  o->pR->pAccessPath = o->pX;
  o->pR->pNextInOpen = o->pX;
  ULONG action = 0;
  if (DosOpen(path.c_str(), &o->pX->hFile, &action, 0, FILE_NORMAL,
              OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, nullptr) != NO_ERROR)
    return false;
  uint8_t hdr[kIndexHdrSize];
  BuildIndexHdr(hdr, static_cast<uint16_t>(keyLen), 0);
  ULONG cb = 0;
  if (DosWrite(o->pX->hFile, hdr, sizeof hdr, &cb) != NO_ERROR || cb != sizeof hdr) return false;
  return OpenIndexFile(o->pX, path.c_str()) == BT_OK;
}

void closeIndex(BenchIndexOpen *o) {
  if (o->pX != nullptr) {
    (void)CloseIndexFile(o->pX);
    (void)DosClose(o->pX->hFile);
    FreeOFI(o->pX);
  }
  if (o->pR != nullptr) FreeOFI(o->pR);
  if (o->pAFE != nullptr) {
    o->pAFE->openCount = 0;
    FreeAFE(o->pAFE);
  }
  (void)FreeMemory(o->hPool, nullptr, 0);
}

// Average key count of the leaves against their capacity, read from the
// flushed file: key blocks (type 1 at byte 28) whose first child (byte 32)
// is 0, their counts at byte 4.
double leafFill(HFILE hFile, uint32_t keyLen) {
  uint32_t maxKeys = 4060 / (keyLen + 12);
  ULONG end = 0, pos = 0;
  if (DosSetFilePtr(hFile, 0, FILE_END, &end) != NO_ERROR) return 0.0;
  uint64_t leaves = 0, keys = 0;
  std::vector<uint8_t> blk(4096);
  for (ULONG off = 4096; off + 4096 <= end; off += 4096) {
    ULONG cb = 0;
    if (DosSetFilePtr(hFile, static_cast<LONG>(off), FILE_BEGIN, &pos) != NO_ERROR ||
        DosRead(hFile, blk.data(), 4096, &cb) != NO_ERROR || cb != 4096)
      return 0.0;
    if (blk[28] != 1 || QelGet32(blk.data() + 32) != 0) continue;
    ++leaves;
    keys += QelGet32(blk.data() + 4);
  }
  return leaves != 0 ? static_cast<double>(keys) / (static_cast<double>(leaves) * maxKeys) : 0.0;
}

bool enginePhases(const std::string &path, const std::vector<uint8_t> &keys,
                  const std::vector<uint32_t> &order, uint32_t n, uint32_t keyLen, bool flushEach) {
  BenchIndexOpen o;
  bool ok = openIndex(path, keyLen, &o);
  if (!ok) std::fprintf(stderr, "ldmbench: cannot open %s\n", path.c_str());
  OFI *x = o.pX;
  uint32_t dups = 0;
  if (ok) {
    IndexCounters c0 = IndexGetCounters(x);
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < n && ok; ++i) {
      uint16_t rc = TreeInsert(x, keys.data() + size_t{i} * keyLen, i + 1, 0);
      if (rc == BT_DUPLICATE) ++dups;
      else if (rc != BT_OK) ok = false;
      if (!ok) std::fprintf(stderr, "ldmbench: insert failed at key %u: %u\n", i + 1, rc);
      if (ok && flushEach && FlushKEYCashe(o.pR) != SEV_OK) {
        std::fprintf(stderr, "ldmbench: flush failed at key %u\n", i + 1);
        ok = false;
      }
    }
    ok = ok && FlushKEYCashe(o.pR) == SEV_OK;
    if (ok) {
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      IndexCounters c1 = IndexGetCounters(x);
      IndexSettings st = IndexGetSettings();
      ULONG end = 0;
      (void)DosSetFilePtr(x->hFile, 0, FILE_END, &end);
      char extra[320];
      std::snprintf(extra, sizeof extra,
                    " flush_each=%d reach=%u cache_mb=%llu leaf_fill=%.3f file_bytes=%lu"
                    " reads_per_op=%.3f writes_per_op=%.3f buffers=%u",
                    flushEach ? 1 : 0, st.reach,
                    static_cast<unsigned long long>(st.cacheBytes / kIndexMiB),
                    leafFill(x->hFile, keyLen), static_cast<unsigned long>(end),
                    static_cast<double>(c1.blockReads - c0.blockReads) / n,
                    static_cast<double>(c1.blockWrites - c0.blockWrites) / n, c1.buffers);
      std::printf("phase=insert n=%u keylen=%u ops_per_s=%.0f%s\n", n, keyLen, s > 0 ? n / s : 0.0,
                  extra);
      std::fflush(stdout);
    }
  }
  std::vector<uint8_t> buf(keyLen);
  if (ok) {
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < n && ok; ++i) {
      uint32_t k = order[i];
      std::memcpy(buf.data(), keys.data() + size_t{k} * keyLen, keyLen);
      uint32_t rn = 0;
      uint16_t rc = TreeSearch(x, buf.data(), keyLen, &rn, BT_SRCH_EQ, 0);
      ok = rc == BT_OK && (rn == k + 1 || dups != 0);
      if (!ok) std::fprintf(stderr, "ldmbench: search failed at key %u: %u\n", k + 1, rc);
    }
    if (ok) report("search", n, keyLen, t0);
  }
  if (ok) {
    auto t0 = Clock::now();
    uint32_t rn = 0, seen = 0;
    uint16_t rc = KeyRetrieve(x, BT_FIRST, 1, buf.data(), &rn);
    while (rc == BT_OK) {
      ++seen;
      rc = KeyRetrieve(x, BT_NEXT, 1, buf.data(), &rn);
    }
    ok = rc == BT_END && seen == n - dups;
    if (ok) report("scan", n, keyLen, t0);
    else std::fprintf(stderr, "ldmbench: scan saw %u keys, ended with %u\n", seen, rc);
  }
  closeIndex(&o);
  return ok;
}

#ifdef LDM_HAVE_LIBDB
// The same phases through a Berkeley DB B-tree (no environment: the
// library's own default cache).
bool bdbPhases(const std::string &path, const std::vector<uint8_t> &keys,
               const std::vector<uint32_t> &order, uint32_t n, uint32_t keyLen) {
  DB *db = nullptr;
  if (db_create(&db, nullptr, 0) != 0) return false;
  if (db->open(db, nullptr, path.c_str(), nullptr, DB_BTREE, DB_CREATE | DB_TRUNCATE, 0600) != 0) {
    db->close(db, 0);
    return false;
  }
  bool ok = true;
  auto dbt = [](const void *p, uint32_t cb) {
    DBT d;
    std::memset(&d, 0, sizeof d);
    d.data = const_cast<void *>(p);
    d.size = cb;
    return d;
  };
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < n && ok; ++i) {
    uint32_t rn = i + 1;
    DBT k = dbt(keys.data() + size_t{i} * keyLen, keyLen), v = dbt(&rn, sizeof rn);
    int rc = db->put(db, nullptr, &k, &v, DB_NOOVERWRITE);
    ok = rc == 0 || rc == DB_KEYEXIST;
  }
  if (ok) report("bdb_insert", n, keyLen, t0);
  t0 = Clock::now();
  for (uint32_t i = 0; i < n && ok; ++i) {
    DBT k = dbt(keys.data() + size_t{order[i]} * keyLen, keyLen), v = dbt(nullptr, 0);
    ok = db->get(db, nullptr, &k, &v, 0) == 0;
  }
  if (ok) report("bdb_search", n, keyLen, t0);
  DBC *c = nullptr;
  if (ok && db->cursor(db, nullptr, &c, 0) == 0) {
    t0 = Clock::now();
    DBT k = dbt(nullptr, 0), v = dbt(nullptr, 0);
    uint32_t seen = 0;
    while (c->get(c, &k, &v, DB_NEXT) == 0) ++seen;
    c->close(c);
    report("bdb_scan", n, keyLen, t0);
  }
  db->close(db, 0);
  return ok;
}
#endif

}  // namespace

int BenchIndex(int argc, char **argv) {
  uint32_t n = kDefaultN, keyLen = kDefaultKeyLen;
  bool flushEach = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--flush-each") == 0) {
      flushEach = true;
      continue;
    }
    if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) {
      n = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--keylen") == 0 && i + 1 < argc) {
      keyLen = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: ldmbench index [--n N] [--keylen L] [--flush-each]\n");
      return 2;
    }
  }
  if (n == 0 || keyLen < 1 || keyLen > 255) {
    std::fprintf(stderr, "ldmbench index: N must be at least 1 and L 1..255\n");
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir;
  if (!BenchStart(&dir)) return 1;
  // Random keys (short keys repeat, and count as rejected duplicates).
  std::vector<uint8_t> keys(size_t{n} * keyLen);
  std::mt19937_64 rng(20261222);
  for (size_t i = 0; i < keys.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(keys.data() + i, &v, std::min<size_t>(8, keys.size() - i));
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(12345));

  bool ok = enginePhases((dir / "bench.idx").string(), keys, order, n, keyLen, flushEach);
#ifdef LDM_HAVE_LIBDB
  ok = ok && bdbPhases((dir / "bench.db").string(), keys, order, n, keyLen);
#endif
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
