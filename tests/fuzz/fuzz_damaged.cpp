// Fuzz target: damaged files.  Two kinds of input, told apart by the first
// byte:
//   even  an index file: the rest of the input is the whole primary index
//         file of the keyed file "key.rf" (header block and blocks); the file
//         is opened, searched, walked both ways, inserted into and deleted
//         from, held against the index checker, and closed.  A walk that
//         does not end within one step per byte of the file is a loop.  An
//         index the checker found sound before must still be sound after.
//   odd   attribute values: up to four (file u8, attribute u8, value
//         u16+bytes) extended attributes of a family file are written as
//         given, then each file written is opened, read, queried and
//         closed: with every access method when the first byte's upper
//         bits are 0, else with the one they pick (so that most inputs
//         cost one open per file, and the fuzzer still reaches each).
// Either way, everything must be closed and the shared area as before; then
// the family is put back as it was made.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "attributes/attributes.h"
#include "entry/entry.h"
#include "fuzz_support.h"
#include "index/index.h"
#include "index/index_check.h"
#include "platform/os2.h"
#include "platform/os2ea.h"
#include "qelrun.h"

namespace {

std::string gKeyFile, gIndexFile;
FuzzCensus gBaseline;

std::vector<uint8_t> readFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
void writeFile(const std::string &path, const uint8_t *p, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(p), static_cast<std::streamsize>(n));
}

// ---- raw extended attributes --------------------------------------------------------
// The value of one EA (false when absent).
bool getEA(const std::string &path, const char *name, std::vector<uint8_t> *pValue) {
  size_t cbName = std::strlen(name);
  std::vector<uint8_t> gea(4 + Gea2Size(static_cast<ULONG>(cbName)) + 4, 0);
  Ea2ListSetCb(gea.data(), static_cast<ULONG>(gea.size()));
  gea[8] = static_cast<uint8_t>(cbName);
  std::memcpy(gea.data() + 9, name, cbName);
  std::vector<uint8_t> fea(70000, 0);
  Ea2ListSetCb(fea.data(), static_cast<ULONG>(fea.size()));
  EAOP2 op{reinterpret_cast<PGEA2LIST>(gea.data()), reinterpret_cast<PFEA2LIST>(fea.data()), 0};
  if (DosQueryPathInfo(path.c_str(), FIL_QUERYEASFROMLIST, &op, sizeof op) != 0) return false;
  const uint8_t *e = fea.data() + 4;
  USHORT cb = Fea2CbValue(e);
  if (cb == 0) return false;
  const uint8_t *v = Fea2Value(e);
  pValue->assign(v, v + cb);
  return true;
}

// Writes one EA; an empty value removes it.
void setEA(const std::string &path, const char *name, const std::vector<uint8_t> &value) {
  size_t cbName = std::strlen(name);
  std::vector<uint8_t> fea(4 + Ea2Round4(Fea2Size(static_cast<ULONG>(cbName), static_cast<ULONG>(value.size()))), 0);
  Ea2ListSetCb(fea.data(), static_cast<ULONG>(fea.size()));
  uint8_t *e = fea.data() + 4;
  e[5] = static_cast<uint8_t>(cbName);
  QelPut16(e + 6, static_cast<uint16_t>(value.size()));
  std::memcpy(e + FEA2_HDR, name, cbName);
  if (!value.empty()) std::memcpy(Fea2ValueW(e), value.data(), value.size());
  EAOP2 op{nullptr, reinterpret_cast<PFEA2LIST>(fea.data()), 0};
  (void)DosSetPathInfo(path.c_str(), FIL_QUERYEASIZE, &op, sizeof op, 0);
}

// ---- the commands run on a damaged file ------------------------------------------------

LDMHANDLE open(const std::string &path, uint16_t accMth, uint32_t acc) {
  LDMHANDLE h = nullptr;
  OpenRFParms p{path.c_str(), &h, accMth, acc, LDM_SHARE_ALL, nullptr};
  (void)LDMRouter(LDM_FC_OpenRF, &p);
  return h;
}

// Reads forward and backward through the commands (each read bounded by the
// number of records the buffer can take: the command itself must end).
void readAll(LDMHANDLE h, bool keyed) {
  std::vector<uint8_t> buf(2048);
  uint32_t got = 0;
  SetNxtParms nx{h, LDM_AF_RECNBR | LDM_AF_KEYVAL, buf.data(), static_cast<uint32_t>(buf.size()), 50, &got};
  GetRecParms fr{h, LDM_AF_RECNBR, buf.data(), static_cast<uint32_t>(buf.size())};
  (void)LDMRouter(keyed ? LDM_FC_SetKeyFr : LDM_FC_SetFrs, &fr);
  (void)LDMRouter(keyed ? LDM_FC_SetKeyNx : LDM_FC_SetNxt, &nx);
  (void)LDMRouter(keyed ? LDM_FC_SetKeyLs : LDM_FC_SetLst, &fr);
  (void)LDMRouter(keyed ? LDM_FC_SetKeyPr : LDM_FC_SetPrv, &nx);
  SetNbrParms nb{h, LDM_AF_RECNBR, 2, buf.data(), static_cast<uint32_t>(buf.size())};
  (void)LDMRouter(LDM_FC_SetNbr, &nb);
  if (keyed) {
    std::vector<uint8_t> kv = FuzzObj(CP_KEYVAL, {'r', '0', '0', '1'});
    SetKeyParms k{h, LDM_AF_RECNBR, kv.data(), CP_RELOPR_EQGT, buf.data(), static_cast<uint32_t>(buf.size())};
    (void)LDMRouter(LDM_FC_SetKey, &k);
    std::vector<uint8_t> rec = FuzzObj(CP_RECORD, std::vector<uint8_t>(20, 'z'));
    uint32_t n = 0;
    InsRecKyParms ins{h, LDM_AF_RECNBR, rec.data(), &n, 1};
    (void)LDMRouter(LDM_FC_InsRecKy, &ins);
  }
  std::vector<uint8_t> fea(8192, 0);
  Ea2ListSetCb(fea.data(), static_cast<ULONG>(fea.size()));
  std::vector<uint8_t> gea(4, 0);
  Ea2ListSetCb(gea.data(), 4);
  EAOP2 op{reinterpret_cast<PGEA2LIST>(gea.data()), reinterpret_cast<PFEA2LIST>(fea.data()), 0};
  QueryFileInfoParms q{h, LDM_INFO_LEVEL, &op, sizeof op};
  (void)LDMRouter(LDM_FC_QueryFileInfo, &q);
}

[[noreturn]] void finding(const char *what, const std::string &detail) {
  std::fprintf(stderr, "finding: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

// One walk from the first key to the end, or from the last back to the start.
void walk(OFI *x, int first, int step, uint32_t maxSteps) {
  uint8_t key[LDM_KEYBUF_LEN] = {};
  uint32_t rec = 0;
  if (KeyRetrieve(x, first, 1, key, &rec) > BT_DUPLICATE) return;
  for (uint32_t n = 0;; ++n) {
    if (n > maxSteps) finding("index walk does not end", std::to_string(n) + " steps");
    uint16_t rc = KeyRetrieve(x, step, 1, key, &rec);
    if (rc != BT_OK && rc != BT_DUPLICATE) return;
  }
}

void damagedIndex(FuzzIn &in) {
  std::vector<uint8_t> file = in.rest();
  writeFile(gIndexFile, file.data(), file.size());
  LDMHANDLE h = open(gKeyFile, CP_ACCMTH_1406, LDM_ACC_GET | LDM_ACC_INS | LDM_ACC_MOD | LDM_ACC_DEL);
  if (h == nullptr) return;
  OFI *r = reinterpret_cast<OFI *>(h)->pBaseLink;
  OFI *x = r->pNextInOpen;
  if (x != nullptr) {
    std::string before = idxcheck::CheckIndexes(r);
    uint32_t L = IndexKeyLength(x);
    uint32_t maxSteps = static_cast<uint32_t>(file.size()) + 16;
    walk(x, BT_FIRST, BT_NEXT, maxSteps);
    walk(x, BT_LAST, BT_PREV, maxSteps);
    uint8_t key[LDM_KEYBUF_LEN] = {};
    for (uint32_t i = 0; i < 4 && L > 0 && L < LDM_KEYBUF_LEN; ++i) {
      std::memset(key, 0, sizeof key);
      key[0] = static_cast<uint8_t>('r');
      key[L - 1] = static_cast<uint8_t>(0x30 + i * 3);
      uint32_t rec = 1;
      for (int type : {BT_SRCH_GE, BT_SRCH_GT, BT_SRCH_EQ, BT_SRCH_LE, BT_SRCH_GE_LAST, BT_SRCH_LT})
        (void)TreeSearch(x, key, L, &rec, type, 1);
    }
    // Inserting and deleting keys of the records the data file holds keeps
    // a sound index sound.
    uint8_t k1[LDM_KEYBUF_LEN] = {'r', '0', '0', '1'};
    (void)TreeInsert(x, k1, 5, 1);
    (void)TreeDelete(x, k1, 5, 1);
    (void)TreeInsert(x, nullptr, 9, 0);
    (void)TreeDelete(x, nullptr, 9, 0);
    std::string after = idxcheck::CheckIndexes(r);
    if (before.empty() && !after.empty()) finding("a sound index was left unsound", after);
  }
  readAll(h, true);
  (void)CloseFile(h);
}

void damagedAttributes(FuzzIn &in, uint8_t pick) {
  const std::vector<std::string> &fam = FuzzFamilyPaths();
  std::vector<std::string> files(fam.begin(), fam.end());
  files.push_back(gIndexFile);
  std::vector<size_t> touched;
  for (int i = 0; i < 4 && in.more(); ++i) {
    size_t f = in.u8() % files.size();
    const char *name = DdmAttrTable[in.u8() % DDM_ATTR_COUNT].name;
    setEA(files[f], name, in.bytes());
    if (std::find(touched.begin(), touched.end(), f) == touched.end()) touched.push_back(f);
  }
  static const uint16_t kMethods[] = {CP_ACCMTH_1405, CP_ACCMTH_1406, CP_ACCMTH_1407, CP_ACCMTH_1432,
                                      CP_ACCMTH_1433, CP_ACCMTH_1434, CP_ACCMTH_1435};
  for (size_t f : touched) {
    const std::string &path = files[f];
    for (size_t m = 0; m < std::size(kMethods); ++m) {
      if (pick != 0 && m != (pick - 1u) % std::size(kMethods)) continue;
      uint16_t am = kMethods[m];
      LDMHANDLE h = open(path, am, LDM_ACC_GET | LDM_ACC_MOD);
      if (h == nullptr) continue;
      readAll(h, am == CP_ACCMTH_1406 || am == CP_ACCMTH_1432 || am == CP_ACCMTH_1434);
      (void)CloseFile(h);
    }
  }
}

// ---- seeds -----------------------------------------------------------------------------

void makeSeeds(const std::string &dir) {
  std::vector<uint8_t> pristine = readFile(gIndexFile);
  FuzzWriteSeed(dir, "index-created", FuzzCat({{0}, pristine}));
  // Indexes of one, two and three levels, built by the index engine.
  int k = 0;
  for (uint32_t n : {40u, 700u, 5000u}) {
    LDMHANDLE h = open(gKeyFile, CP_ACCMTH_1406, LDM_ACC_GET | LDM_ACC_INS | LDM_ACC_MOD | LDM_ACC_DEL);
    OFI *x = h != nullptr ? reinterpret_cast<OFI *>(h)->pBaseLink->pNextInOpen : nullptr;
    if (x == nullptr) {
      std::fprintf(stderr, "fuzz set-up: the keyed file opens without its index\n");
      std::abort();
    }
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t key[LDM_KEYBUF_LEN] = {};
      uint32_t v = i * 2654435761u;
      std::memcpy(key, &v, 4);
      (void)TreeInsert(x, key, 1 + i % 5, 0);
      if (i % 7 == 0) (void)TreeInsert(x, nullptr, 6 + i, 0);
    }
    (void)CloseFile(h);
    QelRunClearReplies();
    std::vector<uint8_t> built = readFile(gIndexFile);
    // The largest stays under 1 MiB; libFuzzer keeps inputs small anyway.
    FuzzWriteSeed(dir, "index-" + std::to_string(k++), FuzzCat({{0}, built}));
    writeFile(gIndexFile, pristine.data(), pristine.size());
  }
  // Attribute values: each attribute of each family file, as it is, and
  // cut short.
  int a = 0;
  const std::vector<std::string> &fam = FuzzFamilyPaths();
  for (size_t f = 0; f < fam.size(); ++f) {
    for (uint8_t i = 0; i < DDM_ATTR_COUNT; ++i) {
      std::vector<uint8_t> v;
      if (!getEA(fam[f], DdmAttrTable[i].name, &v)) continue;
      // Each seed opens with one access method, the seeds taking them in
      // turn.
      FuzzOut o;
      o.u8(static_cast<uint8_t>(1 | (1 + a / 5 % 7) << 1)).u8(static_cast<uint8_t>(f)).u8(i).bytes(v);
      if (v.size() > DDM_HDR) {
        std::vector<uint8_t> cut(v.begin(), v.begin() + DDM_HDR + 1);
        o.u8(static_cast<uint8_t>(f)).u8(i).bytes(cut);
      }
      if (a % 5 == 0) FuzzWriteSeed(dir, "attr-" + std::to_string(a), o.b);
      ++a;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string seeds = FuzzStart("damaged");
  FuzzMakeFamily();
  gKeyFile = FuzzPath("key.rf");
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(FuzzDir(), ec)) {
    std::string p = e.path().string();
    const auto &fam = FuzzFamilyPaths();
    if (std::find(fam.begin(), fam.end(), p) == fam.end()) gIndexFile = p;
  }
  if (gIndexFile.empty()) {
    std::fprintf(stderr, "fuzz set-up: the keyed file has no index file\n");
    std::abort();
  }
  FuzzCloseAll();
  if (!seeds.empty()) {
    makeSeeds(seeds);
    std::exit(0);
  }
  FuzzSnapshotFamily();
  gBaseline = FuzzTakeCensus();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  FuzzIn in{data, size};
  uint8_t kind = in.u8();
  if ((kind & 1) == 0)
    damagedIndex(in);
  else
    damagedAttributes(in, kind >> 1);
  FuzzCloseAll();
  QelRunClearReplies();
  FuzzExpectCensus(gBaseline, "a damaged file");
  FuzzRestoreFamily();
  return 0;
}
