// bench_peers - the same workloads through LDMRouter and through the
// embedded engines a user would compare us with, in one run.
//
//   ldmbench peers [--n N] [--peers LIST]
//
// N = 1,000,000 by default (100,000 is a quick run); LIST names the peers to
// run, comma-separated (bdb, sqlite, lmdb; "none" for ours alone), all by
// default.
//
// Records of 100 bytes, an 8-byte key (big-endian, so it sorts as its
// number) in their first bytes.  The workloads:
//   W1  load in record order: ours buffered inserts at end of file, 1000
//       per call; the peers their bulk path (Berkeley DB bulk puts of 1000
//       into a B-tree, a recno and a queue file; SQLite one transaction per
//       1000; LMDB appends, one transaction per 1000);
//   W2  insert by key in a random order, one record per command (variant
//       single: for SQLite and LMDB a transaction each) and 1000 per command
//       (variant batch: a bulk put, a transaction per 1000);
//   W3  get by key in a random order (ours: SetKey equal with the record),
//       on the file W2 batch made;
//   W4  the same file in key order (ours: SetKeyNx of 1 and 1000 records per
//       call; Berkeley DB a cursor, one record per call and bulk gets; SQLite
//       one ordered SELECT; LMDB a cursor);
//   W5  get by record number in a random order on the file W1 made (ours
//       SetNbr; engine=raw one pread of the slot per record).
// Every read copies the record out and checks its key.  Nothing is synced
// to disk on either side; every engine's files lie in one scratch directory.
// The peers are linked only into this program and only when their
// development packages were found at configure time (bench/install-peers.sh
// installs them); a missing one is left out of the run.
//
// One line per workload, engine and variant,
//   workload=W<k> engine=<e> variant=<v> n=<N> ops_per_s=<number>
// then the ratios, ours over each peer, and the goals.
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

#ifdef LDM_HAVE_LIBDB
#include <db.h>
#endif
#ifdef LDM_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef LDM_HAVE_LMDB
#include <lmdb.h>
#endif

#include "bench/bench.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"

namespace {

using Clock = std::chrono::steady_clock;
// kObj is one record as our calls carry it: an object header followed by the 100 record bytes.
// Buffers for our engine are sized in kObj, those for the peers in kRecLen.
constexpr uint32_t kRecLen = 100, kKeyLen = 8, kBatch = 1000, kObj = kRecLen + DDM_HDR;
constexpr uint32_t kDefaultN = 1000000;

// One measured line, kept until the end so that printRatios can set engines against each other
// after all of them have run.
struct Result {
  std::string workload, engine, variant;
  double opsPerS;
};
// Filled by report in running order. printRatios and opsOf find entries by comparing the three
// strings, so the names passed to report must match those in the goals table exactly.
std::vector<Result> gResults;

// Reads the clock on entry, so whatever a caller does between taking t0 and this call is part of
// the measured time. For example, 1,000,000 records in 0.5 s give 2,000,000 ops per second. An
// elapsed time of zero is recorded as 0, which the closing table treats like a missing result.
void report(const char *w, const char *engine, const std::string &variant, uint32_t n,
            Clock::time_point t0) {
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  double ops = s > 0 ? n / s : 0.0;
  gResults.push_back({w, engine, variant, ops});
  std::printf("workload=%s engine=%s variant=%s n=%u ops_per_s=%.0f\n", w, engine, variant.c_str(), n, ops);
  // Flushed per line so that a finished measurement is visible at once, even through a pipe, while
  // the next engine is still running.
  std::fflush(stdout);
}

// Returns false in every case, which lets callers write "return fail(...)" or "ok || fail(...)".
// The code is only printed; depending on the caller it is a severity, an errno, a library's return
// code or a record count.
bool fail(const char *engine, const char *what, long code) {
  std::fprintf(stderr, "ldmbench peers: %s: %s answered %ld\n", engine, what, code);
  return false;
}

// Record of key k: the key, then a filler that depends on it.
void putKey(uint8_t *p, uint64_t k) {
  // The lowest byte goes last: key 258 becomes 0 0 0 0 0 0 1 2. Comparing such keys byte by byte
  // gives numeric order, and the key-order walks depend on that when they expect 1, 2, 3 and so
  // on.
  for (int i = 7; i >= 0; --i, k >>= 8) p[i] = static_cast<uint8_t>(k);
}
// The inverse of putKey. The checks after each read use it to turn the first 8 bytes of a record
// back into its number.
uint64_t getKey(const uint8_t *p) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = k << 8 | p[i];
  return k;
}
void makeRecord(uint8_t *p, uint64_t k) {
  putKey(p, k);
  // The filler letter cycles with the key, so key 26 is filled with 'a' and key 27 with 'b'. The
  // read checks look at the key bytes only, not at this filler.
  std::memset(p + kKeyLen, 'a' + static_cast<int>(k % 26), kRecLen - kKeyLen);
}

// The orders every engine uses: keys 1..N in a random insertion order, a
// random order of lookups, a random order of record numbers.
struct Orders {
  // Both are permutations of 1..N, so each lookup must hit and a walk in key order must meet every
  // number once, without a gap.
  std::vector<uint64_t> insert, lookup;
  std::vector<uint32_t> nbr;
};
// Set by BenchPeers before the first engine runs and pointing at a local of that function, so it
// is valid only during the run. bdbW1 reads the record numbers through it.
const Orders *gOrders = nullptr;

// ---- ours ------------------------------------------------------------------------

std::vector<uint8_t> keyDef() {
  // One definition object with a single field object nested in it. The outer length covers both;
  // the inner one starts right after the outer header and is 16 bytes long, with 2-byte values at
  // offsets 6, 8 and 10 and a 4-byte value at 12, which ends it exactly.
  std::vector<uint8_t> kd(DDM_HDR + 16);
  QelObjSetHdr(kd.data(), static_cast<uint32_t>(kd.size()), CP_KEYDEF);
  QelObjSetHdr(kd.data() + DDM_HDR, 16, CP_KEYFLD);
  QelPut16(kd.data() + DDM_HDR + 6, CP_KEY_ASCENDING);
  QelPut16(kd.data() + DDM_HDR + 8, CP_KEY_FIELDTYPE);
  QelPut16(kd.data() + DDM_HDR + 10, kKeyLen);
  QelPut32(kd.data() + DDM_HDR + 12, 0);
  return kd;
}

bool ldmCreate(const std::string &path, uint16_t fileClass) {
  // Kept in a local for the whole function because the parameter block holds only a pointer to it,
  // and likewise only a pointer to the path's characters. Both must live until the router call
  // returns.
  std::vector<uint8_t> kd = keyDef();
  CreateRecFileParms c{};
  c.FileName = path.c_str();
  c.CreateFlags = LDM_CRT_GETCP | LDM_CRT_INSCP;
  c.RecLen = kRecLen;
  c.RecLenCls = CP_RECLENCL_FIXED;
  // Only the keyed class gets a key definition. The W1 file is sequential and is read back by
  // record number alone.
  c.pKeyDefBuf = fileClass == CP_FILCLS_KEYED ? kd.data() : nullptr;
  c.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
  c.DupFilOpt = CP_DUPFILOPT_FAIL;
  c.DftRecOpt = LDM_DFTRECOPT_NONE;
  c.FileClass = fileClass;
  // The low 16 bits of the answer are taken as the severity, here and in the other calls to our
  // engine. Any nonzero value fails the step, except in the SetKeyNx walk, where it ends the loop.
  uint32_t sev = LDMRouter(LDM_FC_CreateRecFile, &c) & 0xFFFF;
  return sev == 0 || fail("ldm", "create", sev);
}

// Opens with exclusive sharing, so each workload closes its handle before the next one opens the
// same file. On success *ph belongs to the caller, who gives it back through ldmClose.
bool ldmOpen(const std::string &path, uint32_t intents, LDMHANDLE *ph) {
  OpenRFParms op{path.c_str(), ph, CP_ACCMTH_1405, intents, LDM_SHARE_EXCLUSIVE, nullptr};
  uint32_t sev = LDMRouter(LDM_FC_OpenRF, &op) & 0xFFFF;
  return sev == 0 || fail("ldm", "open", sev);
}

bool ldmClose(LDMHANDLE h) {
  uint32_t sev = CloseFile(h) & 0xFFFF;
  return sev == 0 || fail("ldm", "close", sev);
}

// Fills buf with RECORD objects of keys[first, first + cnt).
void fillObjects(std::vector<uint8_t> &buf, const uint64_t *keys, uint32_t cnt) {
  // Lays the objects end to end, object i at i * kObj, so buf must already hold cnt * kObj bytes.
  // Nothing here resizes it. The product is taken in size_t so that it cannot wrap at 32 bits.
  for (uint32_t i = 0; i < cnt; ++i) {
    uint8_t *o = buf.data() + size_t{i} * kObj;
    QelObjSetHdr(o, kObj, CP_RECORD);
    makeRecord(o + DDM_HDR, keys[i]);
  }
}

bool ldmW1(const std::string &path, uint32_t n) {
  if (!ldmCreate(path, CP_FILCLS_SEQUENTIAL)) return false;
  LDMHANDLE h = nullptr;
  if (!ldmOpen(path, LDM_ACC_INS, &h)) return false;  // insert only: the insert buffer
  std::vector<uint8_t> buf(size_t{kBatch} * kObj);
  std::vector<uint64_t> keys(kBatch);
  auto t0 = Clock::now();
  for (uint32_t done = 0; done < n;) {
    // The last call takes what is left: n = 2500 gives calls of 1000, 1000 and 500.
    uint32_t cnt = std::min(kBatch, n - done);
    // Keys run from 1 in insertion order, so the record with number r carries key r. ldmW5 relies
    // on this when it compares the key it reads with the number it asked for.
    for (uint32_t i = 0; i < cnt; ++i) keys[i] = done + i + 1;
    fillObjects(buf, keys.data(), cnt);
    InsRecEFParms p{h, 0, buf.data(), cnt, nullptr, 0};
    if (uint32_t sev = LDMRouter(LDM_FC_InsRecEF, &p) & 0xFFFF; sev != 0) return fail("ldm", "InsRecEF", sev);
    done += cnt;
  }
  bool ok = ldmClose(h);  // the last buffered records belong to the load
  report("W1", "ldm", "batch", n, t0);
  return ok;
}

// A batch of 1 or kBatch selects both the records per call and the variant name reported. Each
// variant needs a path of its own, because the file is created here and the create fails on an
// existing one.
bool ldmW2(const std::string &path, const Orders &o, uint32_t batch) {
  if (!ldmCreate(path, CP_FILCLS_KEYED)) return false;
  LDMHANDLE h = nullptr;
  if (!ldmOpen(path, LDM_ACC_GET | LDM_ACC_INS, &h)) return false;
  const uint32_t n = static_cast<uint32_t>(o.insert.size());
  std::vector<uint8_t> buf(size_t{batch} * kObj);
  auto t0 = Clock::now();
  for (uint32_t done = 0; done < n;) {
    uint32_t cnt = std::min(batch, n - done);
    // The keys come straight from the shuffled order, so those within one batch are unsorted too.
    fillObjects(buf, o.insert.data() + done, cnt);
    InsRecKyParms p{h, 0, buf.data(), nullptr, cnt};
    if (uint32_t sev = LDMRouter(LDM_FC_InsRecKy, &p) & 0xFFFF; sev != 0) return fail("ldm", "InsRecKy", sev);
    done += cnt;
  }
  // As in ldmW1, the close lies inside the measured time, because report is called after it.
  bool ok = ldmClose(h);
  report("W2", "ldm", batch == 1 ? "single" : "batch", n, t0);
  return ok;
}

// Runs both read workloads on one handle. The file must hold exactly the keys 1..N, as ldmW2
// leaves it, since the lookups expect a hit each time and the walks count up from 1.
bool ldmW3W4(const std::string &path, const Orders &o) {
  LDMHANDLE h = nullptr;
  if (!ldmOpen(path, LDM_ACC_GET, &h)) return false;
  const uint32_t n = static_cast<uint32_t>(o.lookup.size());
  std::vector<uint8_t> rec(4096), kv(DDM_HDR + kKeyLen);
  auto t0 = Clock::now();
  for (uint64_t want : o.lookup) {
    // The key value object is rebuilt for each lookup, so preparing the argument is part of what
    // W3 measures.
    QelObjSetHdr(kv.data(), DDM_HDR + kKeyLen, CP_KEYVAL);
    putKey(kv.data() + DDM_HDR, want);
    SetKeyParms p{h, 0, kv.data(), CP_RELOPR_EQ, rec.data(), static_cast<uint32_t>(rec.size())};
    uint32_t sev = LDMRouter(LDM_FC_SetKey, &p) & 0xFFFF;
    // The record comes back as an object, so its key is found behind the header. The comparison
    // catches a call that succeeds but delivers another record.
    if (sev != 0 || getKey(rec.data() + DDM_HDR) != want) return fail("ldm", "SetKey", sev);
  }
  report("W3", "ldm", "single", n, t0);

  std::vector<uint8_t> buf(size_t{kBatch} * kObj + 64);
  for (uint32_t batch : {1u, kBatch}) {
    // Each pass has to start before the first key. The lookups have moved the position, and the
    // single pass leaves it at the end of the file, so without this reset the walk would not begin
    // at key 1. It is done before the clock starts.
    SetBOFParms bof{h};
    (void)LDMRouter(LDM_FC_SetBOF, &bof);
    uint32_t seen = 0;
    t0 = Clock::now();
    for (;;) {
      // Cleared for each call, so that a call which delivers nothing leads to no records being
      // checked from the old buffer contents.
      uint32_t rtn = 0;
      SetNxtParms p{h, 0, buf.data(), static_cast<uint32_t>(buf.size()), batch, &rtn};
      uint32_t sev = LDMRouter(LDM_FC_SetKeyNx, &p) & 0xFFFF;
      const uint8_t *r = buf.data();
      // Steps by the length stored in each object rather than by kObj. Since the keys are 1..N,
      // the next one must equal ++seen; a skipped, repeated or misplaced record fails at once.
      for (uint32_t i = 0; i < rtn; ++i, r += QelObjLen(r))
        if (getKey(r + DDM_HDR) != ++seen) return fail("ldm", "SetKeyNx order", 0);
      // Tested after the records were checked, so records delivered together with a nonzero
      // severity still count. End of file and errors both leave the loop here, and the count below
      // tells them apart: only a walk that saw all n records passes.
      if (sev != 0) break;
    }
    if (seen != n) return fail("ldm", "SetKeyNx count", seen);
    report("W4", "ldm", batch == 1 ? "single" : "batch", n, t0);
  }
  return ldmClose(h);
}

bool ldmW5(const std::string &path, const Orders &o) {
  LDMHANDLE h = nullptr;
  if (!ldmOpen(path, LDM_ACC_GET, &h)) return false;
  std::vector<uint8_t> out(4 * kObj);
  auto t0 = Clock::now();
  for (uint32_t nbr : o.nbr) {
    SetNbrParms p{h, 0, nbr, out.data(), static_cast<uint32_t>(out.size())};
    uint32_t sev = LDMRouter(LDM_FC_SetNbr, &p) & 0xFFFF;
    // Works because ldmW1 stored key r in record r; the number asked for is also the key expected.
    if (sev != 0 || getKey(out.data() + DDM_HDR) != nbr) return fail("ldm", "SetNbr", sev);
  }
  report("W5", "ldm", "single", static_cast<uint32_t>(o.nbr.size()), t0);
  if (!ldmClose(h)) return false;

  // The floor: one pread of the slot per record, the slots as the file holds them.
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return fail("raw", "open", errno);
  uint8_t slot[kRecLen];
  t0 = Clock::now();
  for (uint32_t nbr : o.nbr) {
    // Record numbers start at 1 and the slots lie back to back from offset 0 without object
    // headers: record 3 is read at offset 200. The multiplication is done in 64 bits because 32
    // would wrap past about 43 million records.
    ssize_t got = pread(fd, slot, kRecLen, static_cast<off_t>(uint64_t{nbr - 1} * kRecLen));
    // A short read counts as a failure as well as an error, and the key check confirms for each
    // record that the slot layout assumed above holds.
    if (got != kRecLen || getKey(slot) != nbr) {
      ::close(fd);
      return fail("raw", "pread", static_cast<long>(got));
    }
  }
  report("W5", "raw", "single", static_cast<uint32_t>(o.nbr.size()), t0);
  ::close(fd);
  return true;
}

// ---- Berkeley DB -------------------------------------------------------------------

#ifdef LDM_HAVE_LIBDB
struct Bdb {
  const char *engine;  // bdb (the default cache) or bdb64 (a 64 MiB cache)
  uint32_t cacheBytes;
};

// Returns an open handle that the caller must close, or null. Cache size and record length are set
// between create and open because Berkeley DB takes them only before the database is opened.
DB *bdbOpen(const Bdb &b, const std::string &path, DBTYPE type) {
  DB *db = nullptr;
  if (db_create(&db, nullptr, 0) != 0) return nullptr;
  if (b.cacheBytes != 0) (void)db->set_cachesize(db, 0, b.cacheBytes, 1);
  // A queue stores records of one fixed length, which has to be known when the file is created.
  // The B-tree and recno files do without it.
  if (type == DB_QUEUE) (void)db->set_re_len(db, kRecLen);
  if (int rc = db->open(db, nullptr, path.c_str(), nullptr, type, DB_CREATE, 0644); rc != 0) {
    (void)fail(b.engine, "open", rc);
    // Berkeley DB requires a handle to be closed even when its open failed; it must not be used
    // for anything else after that.
    db->close(db, DB_NOSYNC);
    return nullptr;
  }
  return db;
}

// The suffix goes into both the file name and the variant. The B-tree has none, so its load is
// plain "batch", while the others become "batch-recno" and "batch-queue"; printRatios matches on
// the part before the dash.
const char *bdbTypeName(DBTYPE t) { return t == DB_BTREE ? "" : t == DB_RECNO ? "-recno" : "-queue"; }

// Bulk puts of `batch` records (keys from keys, or record numbers first+1...).
bool bdbBulkPut(const Bdb &b, DB *db, DBTYPE type, const uint64_t *keys, uint32_t first, uint32_t cnt) {
  // Allocated once and reused by later calls. It allows 64 bytes per record beyond the data for
  // the key and the offsets that the bulk format stores, 168,096 bytes in all, so cnt must not go
  // above kBatch.
  static std::vector<uint8_t> bulk(size_t{kBatch} * (kRecLen + 64) + 4096);
  DBT k{};
  k.data = bulk.data();
  k.ulen = static_cast<u_int32_t>(bulk.size());
  k.flags = DB_DBT_USERMEM | DB_DBT_BULK;
  void *p = nullptr;
  DB_MULTIPLE_WRITE_INIT(p, &k);
  uint8_t rec[kRecLen], kb[kKeyLen];
  for (uint32_t i = 0; i < cnt; ++i) {
    // With null keys the numbers simply continue: first = 2000 gives 2001 for i = 0.
    uint64_t key = keys != nullptr ? keys[i] : uint64_t{first} + i + 1;
    makeRecord(rec, key);
    if (type == DB_BTREE) {
      putKey(kb, key);
      DB_MULTIPLE_KEY_WRITE_NEXT(p, &k, kb, kKeyLen, rec, kRecLen);
    } else {
      // The key doubles as the record number, so record r again holds key r, which the W5 check in
      // bdbW1 needs.
      DB_MULTIPLE_RECNO_WRITE_NEXT(p, &k, static_cast<db_recno_t>(key), rec, kRecLen);
    }
    // The write macros set p to null when a pair no longer fits. The batch is then given up before
    // any of it reaches the database.
    if (p == nullptr) return fail(b.engine, "bulk buffer", 0);
  }
  // Stays empty: with DB_MULTIPLE_KEY the keys and the data both travel in k.
  DBT d{};
  int rc = db->put(db, nullptr, &k, &d, DB_MULTIPLE_KEY);
  return rc == 0 || fail(b.engine, "bulk put", rc);
}

// Loads one file of the given type and, for the types addressed by record number, runs W5 on the
// same open handle, so those reads start with the cache as the load left it.
bool bdbW1(const Bdb &b, const std::filesystem::path &dir, uint32_t n, DBTYPE type) {
  DB *db = bdbOpen(b, (dir / (std::string("w1") + bdbTypeName(type) + ".db")).string(), type);
  if (db == nullptr) return false;
  auto t0 = Clock::now();
  for (uint32_t done = 0; done < n; done += kBatch)
    if (!bdbBulkPut(b, db, type, nullptr, done, std::min(kBatch, n - done))) return false;
  report("W1", b.engine, std::string("batch") + bdbTypeName(type), n, t0);
  // W5 on the file just loaded: random record numbers (queue and recno).
  if (type != DB_BTREE) {
    uint8_t rec[kRecLen];
    t0 = Clock::now();
    for (uint32_t nbr : gOrders->nbr) {
      // A copy of type db_recno_t, because the key DBT passes its address and size to the library.
      db_recno_t r = nbr;
      DBT k{}, d{};
      k.data = &r;
      k.size = sizeof r;
      d.data = rec;
      d.ulen = kRecLen;
      // With DB_DBT_USERMEM the library copies the record into rec, so the copy is part of the
      // measured time and no memory has to be freed.
      d.flags = DB_DBT_USERMEM;
      int rc = db->get(db, nullptr, &k, &d, 0);
      if (rc != 0 || getKey(rec) != nbr) return fail(b.engine, "get by record number", rc);
    }
    report("W5", b.engine, std::string("single") + bdbTypeName(type), static_cast<uint32_t>(gOrders->nbr.size()), t0);
  }
  db->close(db, DB_NOSYNC);
  return true;
}

// The single inserts get a file of their own. The batch file is built next and stays open for W3
// and both W4 walks, which therefore run on a cache already warmed by the load.
bool bdbW2to4(const Bdb &b, const std::filesystem::path &dir, const Orders &o) {
  const uint32_t n = static_cast<uint32_t>(o.insert.size());
  DB *db = bdbOpen(b, (dir / "w2s.db").string(), DB_BTREE);
  if (db == nullptr) return false;
  uint8_t rec[kRecLen], kb[kKeyLen];
  auto t0 = Clock::now();
  for (uint64_t key : o.insert) {
    makeRecord(rec, key);
    putKey(kb, key);
    DBT k{}, d{};
    k.data = kb;
    k.size = kKeyLen;
    d.data = rec;
    d.size = kRecLen;
    if (int rc = db->put(db, nullptr, &k, &d, 0); rc != 0) return fail(b.engine, "put", rc);
  }
  report("W2", b.engine, "single", n, t0);
  db->close(db, DB_NOSYNC);

  db = bdbOpen(b, (dir / "w2b.db").string(), DB_BTREE);
  if (db == nullptr) return false;
  t0 = Clock::now();
  // Since keys are passed, bdbBulkPut ignores its first argument, here 0.
  for (uint32_t done = 0; done < n; done += kBatch)
    if (!bdbBulkPut(b, db, DB_BTREE, o.insert.data() + done, 0, std::min(kBatch, n - done))) return false;
  report("W2", b.engine, "batch", n, t0);

  t0 = Clock::now();
  for (uint64_t want : o.lookup) {
    putKey(kb, want);
    DBT k{}, d{};
    k.data = kb;
    k.size = kKeyLen;
    d.data = rec;
    d.ulen = kRecLen;
    d.flags = DB_DBT_USERMEM;
    int rc = db->get(db, nullptr, &k, &d, 0);
    if (rc != 0 || getKey(rec) != want) return fail(b.engine, "get", rc);
  }
  report("W3", b.engine, "single", static_cast<uint32_t>(o.lookup.size()), t0);

  DBC *c = nullptr;
  if (int rc = db->cursor(db, nullptr, &c, 0); rc != 0) return fail(b.engine, "cursor", rc);
  uint32_t seen = 0;
  t0 = Clock::now();
  for (;;) {
    DBT k{}, d{};
    // The key is copied out into kb as well, although the check reads the key inside the record. A
    // new cursor's first DB_NEXT returns the first pair.
    k.data = kb;
    k.ulen = kKeyLen;
    k.flags = DB_DBT_USERMEM;
    d.data = rec;
    d.ulen = kRecLen;
    d.flags = DB_DBT_USERMEM;
    int rc = c->get(c, &k, &d, DB_NEXT);
    // The normal end of the walk. Other nonzero codes fail just below.
    if (rc == DB_NOTFOUND) break;
    if (rc != 0 || getKey(rec) != ++seen) return fail(b.engine, "cursor next", rc);
  }
  if (seen != n) return fail(b.engine, "cursor count", seen);
  report("W4", b.engine, "single", n, t0);
  c->close(c);

  // Bulk gets: each call fills a buffer with as many pairs as fit (about
  // 1000 records of this size).
  if (int rc = db->cursor(db, nullptr, &c, 0); rc != 0) return fail(b.engine, "cursor", rc);
  // The division and multiplication round down to a multiple of 1024, which Berkeley DB demands of
  // bulk buffers: 124,000 becomes 123,904, and adding 4096 gives 128,000.
  std::vector<uint8_t> bulk(size_t{kBatch} * (kRecLen + kKeyLen + 16) / 1024 * 1024 + 4096);
  seen = 0;
  t0 = Clock::now();
  for (;;) {
    DBT k{}, d{};
    d.data = bulk.data();
    d.ulen = static_cast<u_int32_t>(bulk.size());
    d.flags = DB_DBT_USERMEM;
    // One call fills d with keys and data together, so k stays empty. The inner loop then unpacks
    // the pairs without calling the library's get again.
    int rc = c->get(c, &k, &d, DB_NEXT | DB_MULTIPLE_KEY);
    if (rc == DB_NOTFOUND) break;
    if (rc != 0) return fail(b.engine, "bulk get", rc);
    void *p = nullptr;
    DB_MULTIPLE_INIT(p, &d);
    for (;;) {
      void *kp = nullptr, *dp = nullptr;
      u_int32_t kl = 0, dl = 0;
      DB_MULTIPLE_KEY_NEXT(p, &d, kp, kl, dp, dl);
      // The macro sets p to null once the buffer holds no further pair; the outer loop then
      // fetches the next bufferful.
      if (p == nullptr) break;
      // Copied out so that this walk does the same work per record as the others. The length is
      // capped at the size of rec.
      std::memcpy(rec, dp, std::min<u_int32_t>(dl, kRecLen));
      // Three checks in one: the stored key has 8 bytes, it equals the key inside the record, and
      // it is the next number in sequence.
      if (kl != kKeyLen || getKey(static_cast<const uint8_t *>(kp)) != getKey(rec) || getKey(rec) != ++seen) return fail(b.engine, "bulk get order", 0);
    }
  }
  if (seen != n) return fail(b.engine, "bulk get count", seen);
  report("W4", b.engine, "batch", n, t0);
  c->close(c);
  db->close(db, DB_NOSYNC);
  return true;
}

bool runBdb(const std::filesystem::path &dir, const Orders &o, uint32_t n) {
  // All Berkeley DB workloads run twice, in separate directories: once with the library's own
  // cache size (0 leaves it alone) and once with 64 << 20, that is 67,108,864 bytes. The engine
  // names differ, so the ratios list them separately.
  for (Bdb b : {Bdb{"bdb", 0}, Bdb{"bdb64", 64u << 20}}) {
    std::filesystem::path d = dir / b.engine;
    std::filesystem::create_directories(d);
    for (DBTYPE t : {DB_BTREE, DB_RECNO, DB_QUEUE})
      if (!bdbW1(b, d, n, t)) return false;
    if (!bdbW2to4(b, d, o)) return false;
  }
  return true;
}
#endif

// ---- SQLite ----------------------------------------------------------------------------

#ifdef LDM_HAVE_SQLITE
bool sqlExec(sqlite3 *db, const char *sql) {
  char *err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "ldmbench peers: sqlite: %s: %s\n", sql, err != nullptr ? err : "?");
    // The message is allocated by SQLite and belongs to the caller. Freeing a null pointer is
    // harmless here.
    sqlite3_free(err);
    return false;
  }
  return true;
}

// Expects a path with no database yet, since the CREATE TABLE fails if the table exists. The
// caller closes the handle returned.
sqlite3 *sqlOpen(const std::string &path) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    (void)fail("sqlite", "open", 0);
    // SQLite usually hands out a handle even when the open fails, and it must still be closed.
    sqlite3_close(db);
    return nullptr;
  }
  // An INTEGER PRIMARY KEY is SQLite's own row id, so a lookup by k goes straight to the table
  // without a separate index.
  if (!sqlExec(db, "PRAGMA synchronous=OFF") || !sqlExec(db, "PRAGMA journal_mode=WAL") ||
      !sqlExec(db, "CREATE TABLE r(k INTEGER PRIMARY KEY, v BLOB NOT NULL)")) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// Inserts keys (or 1..n when keys is null) with a transaction per `batch`.
bool sqlInsert(sqlite3 *db, const uint64_t *keys, uint32_t n, uint32_t batch) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO r VALUES(?,?)", -1, &st, nullptr) != SQLITE_OK) return false;
  uint8_t rec[kRecLen];
  bool ok = true;
  for (uint32_t i = 0; ok && i < n; ++i) {
    // With a batch of 1 no BEGIN is sent, and each INSERT commits as its own transaction. With
    // 1000, transactions start at i = 0, 1000, 2000 and so on.
    if (batch > 1 && i % batch == 0) ok = sqlExec(db, "BEGIN");
    uint64_t key = keys != nullptr ? keys[i] : i + 1;
    makeRecord(rec, key);
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(key));
    // SQLITE_STATIC means SQLite does not copy the bytes, so rec must stay unchanged until the
    // step is done. It is refilled only in the next round, after the reset.
    sqlite3_bind_blob(st, 2, rec, kRecLen, SQLITE_STATIC);
    ok = ok && sqlite3_step(st) == SQLITE_DONE;
    // A statement has to be reset before new values can be bound to it.
    sqlite3_reset(st);
    // The last record closes a partial batch: n = 2500 commits at i = 999, 1999 and 2499. Without
    // the second test the final 500 would stay uncommitted.
    if (ok && batch > 1 && (i % batch == batch - 1 || i + 1 == n)) ok = sqlExec(db, "COMMIT");
  }
  sqlite3_finalize(st);
  return ok || fail("sqlite", "insert", 0);
}

// Random gets by key of the given keys.
bool sqlGets(sqlite3 *db, const char *w, const std::vector<uint64_t> &keys) {
  // Prepared once, before the clock starts, so parsing the SQL is not measured. The workload name
  // comes from the caller because this serves W5 on the ordered load and W3 on the random one.
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT v FROM r WHERE k=?", -1, &st, nullptr) != SQLITE_OK) return false;
  uint8_t rec[kRecLen];
  auto t0 = Clock::now();
  for (uint64_t want : keys) {
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(want));
    // The length is checked first so that the copy of kRecLen bytes stays within the blob.
    bool ok = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_bytes(st, 0) == kRecLen;
    // The copy must come before the reset, which makes the blob pointer invalid.
    if (ok) std::memcpy(rec, sqlite3_column_blob(st, 0), kRecLen);
    sqlite3_reset(st);
    if (!ok || getKey(rec) != want) {
      sqlite3_finalize(st);
      return fail("sqlite", "select", 0);
    }
  }
  report(w, "sqlite", "single", static_cast<uint32_t>(keys.size()), t0);
  sqlite3_finalize(st);
  return true;
}

bool runSqlite(const std::filesystem::path &dir, const Orders &o, uint32_t n) {
  std::filesystem::path d = dir / "sqlite";
  std::filesystem::create_directories(d);
  sqlite3 *db = sqlOpen((d / "w1.db").string());
  if (db == nullptr) return false;
  auto t0 = Clock::now();
  if (!sqlInsert(db, nullptr, n, kBatch)) return false;
  report("W1", "sqlite", "batch", n, t0);
  // sqlGets takes 64-bit keys, so the record numbers are widened here, outside its measured time.
  // The load used keys 1..n, so looking up a record number is the same as looking up its key.
  std::vector<uint64_t> nbrs(o.nbr.begin(), o.nbr.end());
  if (!sqlGets(db, "W5", nbrs)) return false;
  sqlite3_close(db);

  db = sqlOpen((d / "w2s.db").string());
  if (db == nullptr) return false;
  t0 = Clock::now();
  if (!sqlInsert(db, o.insert.data(), n, 1)) return false;
  report("W2", "sqlite", "single", n, t0);
  sqlite3_close(db);

  db = sqlOpen((d / "w2b.db").string());
  if (db == nullptr) return false;
  t0 = Clock::now();
  if (!sqlInsert(db, o.insert.data(), n, kBatch)) return false;
  report("W2", "sqlite", "batch", n, t0);
  if (!sqlGets(db, "W3", o.lookup)) return false;

  sqlite3_stmt *st = nullptr;
  // The table is already stored in k order, so this reads it front to back without a sort.
  if (sqlite3_prepare_v2(db, "SELECT k, v FROM r ORDER BY k", -1, &st, nullptr) != SQLITE_OK) return false;
  uint8_t rec[kRecLen];
  uint32_t seen = 0;
  t0 = Clock::now();
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::memcpy(rec, sqlite3_column_blob(st, 1), kRecLen);
    if (getKey(rec) != ++seen) break;
  }
  // Must come before the close: sqlite3_close refuses a connection that still has an unfinalized
  // statement.
  sqlite3_finalize(st);
  if (seen != n) return fail("sqlite", "ordered select", seen);
  report("W4", "sqlite", "single", n, t0);
  sqlite3_close(db);
  return true;
}
#endif

// ---- LMDB ---------------------------------------------------------------------------------

#ifdef LDM_HAVE_LMDB
struct Lmdb {
  // An environment and the handle of its one unnamed database. lmdbOpen fills both; runLmdb closes
  // the environment, as there is no destructor to do it.
  MDB_env *env = nullptr;
  MDB_dbi dbi = 0;
};

bool lmdbOpen(const std::string &path, Lmdb *l) {
  if (mdb_env_create(&l->env) != 0) return false;
  (void)mdb_env_set_mapsize(l->env, size_t{16} << 30);
  // MDB_NOSUBDIR makes the path the data file itself instead of a directory. The map size set just
  // before is the ceiling for that file, 16 GiB; once it is used up, puts fail.
  int rc = mdb_env_open(l->env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOMETASYNC, 0644);
  MDB_txn *t = nullptr;
  // Each step runs only while rc is 0, so the first error is the one reported. The database handle
  // is opened inside a transaction, and the commit makes it usable in the later ones.
  if (rc == 0) rc = mdb_txn_begin(l->env, nullptr, 0, &t);
  if (rc == 0) rc = mdb_dbi_open(t, nullptr, 0, &l->dbi);
  if (rc == 0) rc = mdb_txn_commit(t);
  return rc == 0 || fail("lmdb", "open", rc);
}

// Puts keys (or 1..n) with a transaction per `batch`; MDB_APPEND for keys in order.
bool lmdbInsert(Lmdb &l, const uint64_t *keys, uint32_t n, uint32_t batch) {
  uint8_t rec[kRecLen], kb[kKeyLen];
  MDB_txn *t = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    // Together with the commit below this also covers a batch of 1: i % 1 is 0, which equals batch
    // - 1, so each record gets its own begin and commit.
    if (i % batch == 0)
      if (int rc = mdb_txn_begin(l.env, nullptr, 0, &t); rc != 0) return fail("lmdb", "begin", rc);
    uint64_t key = keys != nullptr ? keys[i] : i + 1;
    makeRecord(rec, key);
    putKey(kb, key);
    MDB_val k{kKeyLen, kb}, v{kRecLen, rec};
    // MDB_APPEND skips the search for the position but demands keys in ascending order. The
    // consecutive keys satisfy this only because putKey writes them big-endian; the shuffled ones
    // must use a normal put.
    if (int rc = mdb_put(t, l.dbi, &k, &v, keys == nullptr ? MDB_APPEND : 0); rc != 0)
      return fail("lmdb", "put", rc);
    if (i % batch == batch - 1 || i + 1 == n)
      if (int rc = mdb_txn_commit(t); rc != 0) return fail("lmdb", "commit", rc);
  }
  return true;
}

bool lmdbGets(Lmdb &l, const char *w, const std::vector<uint64_t> &keys) {
  MDB_txn *t = nullptr;
  // One read transaction spans all the lookups and is opened before the clock starts.
  if (int rc = mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &t); rc != 0) return fail("lmdb", "begin", rc);
  uint8_t rec[kRecLen], kb[kKeyLen];
  auto t0 = Clock::now();
  for (uint64_t want : keys) {
    putKey(kb, want);
    MDB_val k{kKeyLen, kb}, v{};
    int rc = mdb_get(t, l.dbi, &k, &v);
    // mdb_get returns a pointer into the memory map, valid while the transaction is open. Copying
    // the record out makes LMDB do the same work as the engines that fill a buffer.
    if (rc == 0) std::memcpy(rec, v.mv_data, kRecLen);
    if (rc != 0 || getKey(rec) != want) return fail("lmdb", "get", rc);
  }
  report(w, "lmdb", "single", static_cast<uint32_t>(keys.size()), t0);
  // Aborting is the ordinary way to end a transaction that only read.
  mdb_txn_abort(t);
  return true;
}

// Uses three environments, one file each: the ordered load with W5, the single inserts, and the
// batch inserts that W3 and W4 then read.
bool runLmdb(const std::filesystem::path &dir, const Orders &o, uint32_t n) {
  std::filesystem::path d = dir / "lmdb";
  std::filesystem::create_directories(d);
  Lmdb l;
  if (!lmdbOpen((d / "w1.mdb").string(), &l)) return false;
  auto t0 = Clock::now();
  if (!lmdbInsert(l, nullptr, n, kBatch)) return false;
  report("W1", "lmdb", "batch", n, t0);
  std::vector<uint64_t> nbrs(o.nbr.begin(), o.nbr.end());
  if (!lmdbGets(l, "W5", nbrs)) return false;
  mdb_env_close(l.env);

  Lmdb s;
  if (!lmdbOpen((d / "w2s.mdb").string(), &s)) return false;
  t0 = Clock::now();
  if (!lmdbInsert(s, o.insert.data(), n, 1)) return false;
  report("W2", "lmdb", "single", n, t0);
  mdb_env_close(s.env);

  Lmdb b;
  if (!lmdbOpen((d / "w2b.mdb").string(), &b)) return false;
  t0 = Clock::now();
  if (!lmdbInsert(b, o.insert.data(), n, kBatch)) return false;
  report("W2", "lmdb", "batch", n, t0);
  if (!lmdbGets(b, "W3", o.lookup)) return false;

  MDB_txn *t = nullptr;
  MDB_cursor *c = nullptr;
  if (int rc = mdb_txn_begin(b.env, nullptr, MDB_RDONLY, &t); rc != 0) return fail("lmdb", "begin", rc);
  if (int rc = mdb_cursor_open(t, b.dbi, &c); rc != 0) return fail("lmdb", "cursor", rc);
  uint8_t rec[kRecLen];
  uint32_t seen = 0;
  MDB_val k{}, v{};
  t0 = Clock::now();
  while (mdb_cursor_get(c, &k, &v, MDB_NEXT) == 0) {
    std::memcpy(rec, v.mv_data, kRecLen);
    if (getKey(rec) != ++seen) break;
  }
  // A cursor in a read-only transaction is not freed with the transaction, so it is closed
  // explicitly.
  mdb_cursor_close(c);
  mdb_txn_abort(t);
  if (seen != n) return fail("lmdb", "cursor walk", seen);
  report("W4", "lmdb", "single", n, t0);
  mdb_env_close(b.env);
  return true;
}
#endif

// ---- the closing table ----------------------------------------------------------------------

double opsOf(const char *w, const char *engine, const char *variant) {
  // Answers 0 when no such line was measured, for instance because the peer was not run; the goals
  // loop skips those.
  for (const Result &r : gResults)
    if (r.workload == w && r.engine == engine && r.variant == variant) return r.opsPerS;
  return 0;
}

// Ours over each peer line of the same workload: the same variant where the
// peer has it, else each of the peer's variants.
void printRatios() {
  std::printf("# ratios: ours / peer (above 1: ours faster)\n");
  for (const Result &ours : gResults) {
    if (ours.engine != "ldm") continue;
    // The distinct other engines in order of first appearance, including "raw", which is handled
    // like a peer.
    std::vector<std::string> peers;
    for (const Result &r : gResults)
      if (r.engine != "ldm" && std::find(peers.begin(), peers.end(), r.engine) == peers.end())
        peers.push_back(r.engine);
    for (const std::string &pe : peers) {
      // Two candidate lists: "any" holds all of the peer's lines for this workload, "same" only
      // those with our variant or our variant plus a suffix. If the peer did not run the workload
      // both stay empty and nothing is printed.
      std::vector<const Result *> same, any;
      for (const Result &r : gResults) {
        if (r.workload != ours.workload || r.engine != pe) continue;
        any.push_back(&r);
        // The rfind at position 0 is a prefix test. Our "batch" in W1 thus meets "batch",
        // "batch-recno" and "batch-queue". In W4 SQLite has only "single", so our "batch" falls
        // back to that.
        if (r.variant == ours.variant || r.variant.rfind(ours.variant + "-", 0) == 0) same.push_back(&r);
      }
      for (const Result *r : same.empty() ? any : same)
        std::printf("ratio workload=%s ours=%s peer=%s/%s ratio=%.2f\n", ours.workload.c_str(),
                    ours.variant.c_str(), pe.c_str(), r->variant.c_str(),
                    r->opsPerS > 0 ? ours.opsPerS / r->opsPerS : 0.0);
    }
  }
  // A goal names one of our lines, one peer line and the smallest acceptable ratio of ours to the
  // peer's. The 1 / 1.3 for W5, about 0.77, lets SetNbr take up to 1.3 times as long as a bare
  // pread.
  struct Goal {
    const char *w, *oursVariant, *peer, *peerVariant;
    double atLeast;
  };
  const Goal goals[] = {
      {"W3", "single", "bdb", "single", 1.5},   {"W3", "single", "lmdb", "single", 1.0},
      {"W4", "batch", "bdb", "single", 1.0},    {"W1", "batch", "bdb", "batch-queue", 1.0},
      {"W2", "single", "bdb", "single", 1.0},   {"W2", "batch", "bdb64", "batch", 1.0},
      {"W5", "single", "raw", "single", 1 / 1.3},
  };
  std::printf("# goals\n");
  for (const Goal &g : goals) {
    double ours = opsOf(g.w, "ldm", g.oursVariant), peer = opsOf(g.w, g.peer, g.peerVariant);
    // A goal without both figures is left out rather than shown as missed. A missed goal is only
    // printed and does not change the exit status.
    if (ours == 0 || peer == 0) continue;
    std::printf("goal workload=%s ours=%s peer=%s/%s ratio=%.2f want>=%.2f %s\n", g.w, g.oursVariant,
                g.peer, g.peerVariant, ours / peer, g.atLeast, ours / peer >= g.atLeast ? "met" : "MISSED");
  }
}

}  // namespace

// Arguments are read from index 0, so argv must start after the subcommand. Returns 0 when all
// workloads ran, 1 when one of them or the setup failed, and 2 for a usage error.
int BenchPeers(int argc, char **argv) {
  uint32_t n = kDefaultN;
  std::string peers = "bdb,sqlite,lmdb";
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) {
      n = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--peers") == 0 && i + 1 < argc) {
      peers = std::string(",") + argv[++i] + ",";
    } else {
      std::fprintf(stderr, "usage: ldmbench peers [--n N] [--peers bdb,sqlite,lmdb|none]\n");
      return 2;
    }
  }
  // Also catches an --n that is not a number, since strtoul then gives 0.
  if (n == 0) n = 1;
  std::filesystem::path dir;
  if (!BenchStart(&dir)) return 1;
  Orders o;
  o.insert.resize(n);
  std::iota(o.insert.begin(), o.insert.end(), uint64_t{1});
  // A fixed seed, so repeated runs with the same N and standard library use the same orders and
  // their figures can be compared.
  std::mt19937_64 rng(20);
  std::shuffle(o.insert.begin(), o.insert.end(), rng);
  // Shuffled again from the insertion order, so that lookups do not follow the order in which the
  // records were inserted.
  o.lookup = o.insert;
  std::shuffle(o.lookup.begin(), o.lookup.end(), rng);
  o.nbr.resize(n);
  std::iota(o.nbr.begin(), o.nbr.end(), 1u);
  std::shuffle(o.nbr.begin(), o.nbr.end(), rng);
  gOrders = &o;
  auto wanted = [&](const char *name) {
    // A plain substring search, so "none", which contains no peer's name, selects nothing.
    return peers.find(std::string(name)) != std::string::npos;
  };
  (void)wanted;  // unused when no peer was found at configure time

  std::printf("# %u records of %u bytes, 8-byte keys; no engine syncs to disk (no fsync on "
              "either side); files in %s\n", n, kRecLen, dir.c_str());
#ifndef LDM_HAVE_LIBDB
  std::printf("# Berkeley DB not built in (bench/install-peers.sh, then reconfigure)\n");
#endif
#ifndef LDM_HAVE_SQLITE
  std::printf("# SQLite not built in (bench/install-peers.sh, then reconfigure)\n");
#endif
#ifndef LDM_HAVE_LMDB
  std::printf("# LMDB not built in (bench/install-peers.sh, then reconfigure)\n");
#endif
  std::filesystem::path ours = dir / "ldm";
  std::filesystem::create_directories(ours);
  // The order matters: W5 reads the file that W1 made, and W3 and W4 read the one from the batch
  // W2. The chain stops at the first failure, and the peers are then skipped too.
  bool ok = ldmW1((ours / "w1.rec").string(), n) && ldmW5((ours / "w1.rec").string(), o) &&
            ldmW2((ours / "w2s.rec").string(), o, 1) && ldmW2((ours / "w2b.rec").string(), o, kBatch) &&
            ldmW3W4((ours / "w2b.rec").string(), o);
#ifdef LDM_HAVE_LIBDB
  ok = ok && (!wanted("bdb") || runBdb(dir, o, n));
#endif
#ifdef LDM_HAVE_SQLITE
  ok = ok && (!wanted("sqlite") || runSqlite(dir, o, n));
#endif
#ifdef LDM_HAVE_LMDB
  ok = ok && (!wanted("lmdb") || runLmdb(dir, o, n));
#endif
  // Ratios need a complete run. After a failure the lines already printed are all the output there
  // is.
  if (ok) printRatios();
  std::error_code ec;
  // Runs after a failure as well. With the error code overload a cleanup problem neither throws
  // nor affects the exit status.
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
