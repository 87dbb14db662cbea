// bench_load - unloading and loading whole files through the commands.
//
//   ldmbench load [--n N] [--buf B] [--rounds R] [--ldm PATH]
//   ldmbench unload [--n N] [--buf B]
//   (N = 1,000,000, B = 1 MiB, R = 3 by default)
//
// Files of N records of 100 bytes (fixed length, delete capability: object
// slots of 106 bytes; an 8-byte key of letters, digits, '+' and '-' at
// offset 0 in random order, then a letter), the stream moved in buffers of
// B bytes:
//   load        w_DDMLodRecF / w_DDMLodRecNxt of N records into an empty
//               sequential file
//   load_direct the same into an empty direct file
//   load_keyed  the same into an empty keyed file (the key at offset 0,
//               duplicates allowed): slots and index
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
//
// Then the same records through the ldm tool (PATH, the one built beside
// by default), each kind of file in each input format, R rounds:
//   lib_<kind>         the load commands as above, into a fresh file
//   ldm_<kind>_<fmt>   the whole command "ldm load FILE INPUT --format FMT"
//                      as a child process (its start included), timed from
//                      outside: a dump creates the file, csv and fixed load
//                      into an empty file created before the clock starts
// with kind seq, direct or keyed and fmt dump, csv or fixed; each line adds
// ratio=<ldm time / lib time>, the medians of the rounds (a round runs the
// library's load, then the tool's three, each into a file of its own,
// removed after it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The key of a record: 6 bits of k for each byte, as a letter, digit, '+'
// or '-' (so a record is plain text in every input format of the tool).
void keyBytes(uint64_t k, uint8_t *p) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-";
  for (uint32_t i = 0; i < kKeyLen; ++i) p[i] = static_cast<uint8_t>(kDigits[(k >> (58 - 6 * i)) & 63]);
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
    keyBytes(keys[i], &bt.b[at + DDM_HDR]);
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
    keyBytes(keys[i], key);
    uint16_t st = TreeInsert(pIdx, key, static_cast<uint32_t>(i + 1), 0);
    ok = st == BT_OK || st == BT_DUPLICATE;
    if (ok && flushEvery != 0 && (i + 1) % flushEvery == 0) ok = FlushKEYCashe(h->pBaseLink) == 0;
  }
  ok = ok && FlushKEYCashe(h->pBaseLink) == 0;
  return (CloseFile(h) & 0xFFFF) == 0 && ok;
}

// ---- the same loads through the ldm tool ----------------------------------------------

extern "C" char **environ;

// Runs a program with arguments, its standard streams inherited; its exit
// status, or -1 when it did not start or did not exit.
int spawnWait(const std::vector<std::string> &args) {
  std::vector<char *> av;
  for (const std::string &a : args) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void removeFamily(const std::string &path) {
  DelFilParms p{path.c_str(), 0};
  (void)LDMRouter(LDM_FC_DelFil, &p);
  QelRunClearReplies();
}

// Writes a file of the batches' records as the tool reads them: a dump
// behind the header lines `head` (up to its "records" line), csv lines or
// raw records; written out to the disk before it is read, so that its
// writing does not fall in a timed phase.
bool writeInput(const std::string &path, const std::string &fmt, const std::string &head,
                const std::vector<Batch> &batches, uint32_t n) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<char> out;
  out.reserve(4u << 20);
  if (fmt == "dump") {
    out.assign(head.begin(), head.end());
    std::string r = "records " + std::to_string(n) + "\n";
    out.insert(out.end(), r.begin(), r.end());
  }
  uint32_t nbr = 0;
  for (const Batch &bt : batches)
    for (uint32_t i = 0; i < bt.count; ++i) {
      const char *rec = reinterpret_cast<const char *>(bt.b.data()) + i * (kRecLen + DDM_HDR) + DDM_HDR;
      if (fmt == "dump") {
        std::string pre = "r " + std::to_string(++nbr) + " ";
        out.insert(out.end(), pre.begin(), pre.end());
      }
      out.insert(out.end(), rec, rec + kRecLen);
      if (fmt != "fixed") out.push_back('\n');
      if (out.size() >= (4u << 20)) {
        if (std::fwrite(out.data(), 1, out.size(), f) != out.size()) break;
        out.clear();
      }
    }
  if (fmt == "dump") out.insert(out.end(), {'e', 'n', 'd', '\n'});
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size() && std::fflush(f) == 0 &&
            fdatasync(fileno(f)) == 0;
  return std::fclose(f) == 0 && ok;
}

// The header lines of a dump of an empty file of class cls, as the tool
// writes them, without the comment lines and from "records" on.
bool dumpHead(const std::string &ldm, const std::string &dir, uint16_t cls, std::string *pHead) {
  const std::string empty = dir + "/empty.rf", text = dir + "/empty.dump";
  bool ok = create(empty, cls) && spawnWait({ldm, "dump", empty, text, "--quiet"}) == 0;
  removeFamily(empty);
  std::ifstream in(text);
  pHead->clear();
  for (std::string line; ok && std::getline(in, line) && line.rfind("records", 0) != 0;)
    if (line.empty() || line[0] != '#') *pHead += line + "\n";
  std::remove(text.c_str());
  return ok && !pHead->empty();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The lib_<kind> and ldm_<kind>_<fmt> phases (see the head of the file).
bool toolPhases(const std::string &ldm, const std::filesystem::path &dir, const std::vector<Batch> &batches,
                uint32_t n, uint32_t rounds) {
  struct Kind {
    const char *name;
    uint16_t cls;
  };
  const Kind kinds[] = {{"seq", CP_FILCLS_SEQUENTIAL}, {"direct", CP_FILCLS_DIRECT}, {"keyed", CP_FILCLS_KEYED}};
  const char *const fmts[] = {"dump", "csv", "fixed"};
  const std::string d = dir.string();
  // Inputs: csv and fixed serve every kind, a dump is made for each.
  bool ok = writeInput(d + "/in.csv", "csv", "", batches, n) && writeInput(d + "/in.fixed", "fixed", "", batches, n);
  for (const Kind &k : kinds) {
    std::string head;
    ok = ok && dumpHead(ldm, d, k.cls, &head) &&
         writeInput(d + "/in." + std::string(k.name) + ".dump", "dump", head, batches, n);
  }
  if (!ok) {
    std::fprintf(stderr, "ldmbench load: the inputs of %s could not be made\n", ldm.c_str());
    return false;
  }
  std::vector<double> lib[3], tool[3][3], ratio[3][3];
  for (uint32_t r = 0; ok && r < rounds; ++r)
    for (int k = 0; ok && k < 3; ++k) {
      const std::string base = d + "/" + kinds[k].name + std::to_string(r);
      if (!create(base + ".lib.rf", kinds[k].cls)) return false;
      auto t0 = Clock::now();
      ok = load(base + ".lib.rf", batches);
      double tLib = std::chrono::duration<double>(Clock::now() - t0).count();
      removeFamily(base + ".lib.rf");
      lib[k].push_back(tLib);
      for (int f = 0; ok && f < 3; ++f) {
        const std::string fmt = fmts[f], target = base + "." + fmt + ".rf";
        const std::string input = fmt == "dump" ? d + "/in." + kinds[k].name + ".dump" : d + "/in." + fmt;
        if (fmt != "dump" && !create(target, kinds[k].cls)) return false;
        t0 = Clock::now();
        ok = spawnWait({ldm, "load", target, input, "--format", fmt, "--quiet"}) == 0;
        double t = std::chrono::duration<double>(Clock::now() - t0).count();
        removeFamily(target);
        tool[k][f].push_back(t);
        ratio[k][f].push_back(t / tLib);
      }
    }
  if (!ok) return false;
  for (int k = 0; k < 3; ++k) {
    std::printf("phase=lib_%s n=%u ops_per_s=%.0f\n", kinds[k].name, n, n / median(lib[k]));
    for (int f = 0; f < 3; ++f)
      std::printf("phase=ldm_%s_%s n=%u ops_per_s=%.0f ratio=%.2f\n", kinds[k].name, fmts[f], n,
                  n / median(tool[k][f]), median(ratio[k][f]));
  }
  std::fflush(stdout);
  return true;
}

int run(const char *group, int argc, char **argv, bool loading) {
  uint32_t n = 1000000, cbBuf = 1u << 20, rounds = 3;
#ifdef LDM_TOOL
  std::string ldm = LDM_TOOL;
#else
  std::string ldm;
#endif
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) {
      n = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--buf") == 0 && i + 1 < argc) {
      cbBuf = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (loading && std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (loading && std::strcmp(argv[i], "--ldm") == 0 && i + 1 < argc) {
      ldm = argv[++i];
    } else {
      std::fprintf(stderr, "usage: ldmbench %s [--n N] [--buf B]%s\n", group,
                   loading ? " [--rounds R] [--ldm PATH]" : "");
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
    const std::string dir2 = (dir / "direct.rf").string();
    if (rc == 0 && !create(dir2, CP_FILCLS_DIRECT)) rc = 1;
    t0 = Clock::now();
    if (rc == 0 && !load(dir2, batches)) rc = 1;
    report("load_direct", n, t0);
    std::error_code ec;
    if (rounds == 0 || ldm.empty() || !fs::is_regular_file(ldm, ec))
      std::fprintf(stderr, "ldmbench load: no ldm tool (--ldm PATH): its phases are left out\n");
    else if (rc == 0 && !toolPhases(ldm, dir, batches, n, rounds))
      rc = 1;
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
