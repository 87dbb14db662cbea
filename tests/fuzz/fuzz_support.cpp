// Support shared by the fuzz targets (see fuzz_support.h).
#include "fuzz_support.h"

#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "entry/entry.h"
#include "index/index.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelrun.h"

namespace {

std::string gSystem;
std::string gDir;
std::vector<std::string> gFamily;

// Removes the system's shared objects and the directory: at exit and when a
// sanitizer ends the process.
void cleanUp() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!gSystem.empty()) (void)PlatSystemRemove(gSystem.c_str());
  if (!gDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
  }
}

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz set-up: %s\n", what);
  std::abort();
}

}  // namespace

// ---- start-up --------------------------------------------------------------------

std::string FuzzStart(const char *target) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  char sys[96];
  std::snprintf(sys, sizeof sys, "fz.%s.%d.%lx", target, static_cast<int>(getpid()),
                static_cast<unsigned long>(ts.tv_nsec));
  gSystem = sys;
  setenv("LDM_SYSTEM", sys, 1);
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ldmfuzz.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) fail("no temporary directory");
  gDir = buf.data();
  std::atexit(cleanUp);
  __sanitizer_set_death_callback(cleanUp);
  if (initdata() != 1) fail("the data manager did not start");
  QelRunClearReplies();
  const char *seeds = std::getenv("LDM_FUZZ_SEEDS");
  if (seeds != nullptr && *seeds != '\0') {
    std::filesystem::create_directories(seeds);
    return seeds;
  }
  return "";
}

const std::string &FuzzDir() { return gDir; }
std::string FuzzPath(const std::string &name) { return gDir + "/" + name; }

// ---- input --------------------------------------------------------------------------

uint8_t FuzzIn::u8() { return off < n ? p[off++] : 0; }
uint16_t FuzzIn::u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
uint32_t FuzzIn::u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }

std::vector<uint8_t> FuzzIn::bytes() {
  size_t cb = u16();
  if (cb > n - off) cb = n - off;
  std::vector<uint8_t> v(p + off, p + off + cb);
  off += cb;
  return v;
}

std::vector<uint8_t> FuzzIn::rest() {
  std::vector<uint8_t> v(p + off, p + n);
  off = n;
  return v;
}

FuzzOut &FuzzOut::u8(uint8_t v) {
  b.push_back(v);
  return *this;
}
FuzzOut &FuzzOut::u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
FuzzOut &FuzzOut::u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
FuzzOut &FuzzOut::bytes(const std::vector<uint8_t> &v) {
  u16(static_cast<uint16_t>(v.size()));
  return raw(v);
}
FuzzOut &FuzzOut::raw(const std::vector<uint8_t> &v) {
  b.insert(b.end(), v.begin(), v.end());
  return *this;
}

void FuzzWriteSeed(const std::string &dir, const std::string &name, const std::vector<uint8_t> &b) {
  std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---- DDM objects ---------------------------------------------------------------------

std::vector<uint8_t> FuzzObj(uint16_t cp, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> o(DDM_HDR + data.size());
  QelObjWrite(o.data(), cp, data.data(), static_cast<uint32_t>(data.size()));
  return o;
}

std::vector<uint8_t> FuzzU32Obj(uint16_t cp, uint32_t v) {
  std::vector<uint8_t> d(4);
  QelPut32(d.data(), v);
  return FuzzObj(cp, d);
}

std::vector<uint8_t> FuzzCat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> FuzzKeyDef(uint32_t off, uint16_t len) {
  std::vector<uint8_t> f(kKeyFieldSize);
  QelObjSetHdr(f.data(), kKeyFieldSize, CP_KEYFLD);
  QelPut16(f.data() + KEYFLD_ORDER, CP_KEY_ASCENDING);
  QelPut16(f.data() + KEYFLD_TYPE, CP_KEY_FIELDTYPE);
  QelPut16(f.data() + KEYFLD_LEN, len);
  QelPut32(f.data() + KEYFLD_OFF, off);
  std::vector<uint8_t> d(DDM_HDR);
  QelObjSetHdr(d.data(), DDM_HDR + kKeyFieldSize, CP_KEYDEF);
  d.insert(d.end(), f.begin(), f.end());
  return d;
}

// ---- caller memory -----------------------------------------------------------------

void FuzzCallerObjects(std::vector<uint8_t> &b, uint32_t count) {
  constexpr uint32_t kMax = 1u << 20;
  size_t off = 0;
  for (uint32_t i = 0; i < count && i < 4096; ++i) {
    if (b.size() < off + DDM_HDR) b.resize(off + DDM_HDR, 0);
    uint32_t len = QelObjLen(b.data() + off);
    if (len > kMax) {
      len = kMax;
      QelPut32(b.data() + off, len);
    }
    if (len < DDM_HDR) return;   // the library stops at such an object
    if (b.size() < off + len) b.resize(off + len, 0);
    off += len;
  }
}

// ---- the file family -----------------------------------------------------------------

namespace {

std::vector<uint8_t> recordData(uint32_t n, uint32_t len) {
  std::vector<uint8_t> d(len, '.');
  char head[8];
  std::snprintf(head, sizeof head, "r%03u", n % 1000);
  std::memcpy(d.data(), head, std::min<size_t>(4, len));
  return d;
}

void create(const std::string &name, uint16_t fileClass, uint16_t recLenCls, uint32_t recLen,
            const std::vector<uint8_t> *pKeyDef) {
  std::vector<uint8_t> dft = FuzzObj(CP_DFTREC, recordData(1, recLen));
  CreateRecFileParms p{};
  std::string path = FuzzPath(name);
  p.FileName = path.c_str();
  p.CreateFlags = LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP | LDM_CRT_DELCP |
                  (pKeyDef != nullptr ? LDM_CRT_DUPKEYS : 0);
  p.RecLen = recLen;
  p.RecLenCls = recLenCls;
  p.pKeyDefBuf = pKeyDef != nullptr ? pKeyDef->data() : nullptr;
  p.InitFileSiz = 8;
  // Record numbers end at 4096, so that no input asks for gigabytes of slots.
  p.MaxFileSiz = 4096;
  p.DupFilOpt = CP_DUPFILOPT_FAIL;
  p.DftRecOpt = CP_DFTRECOPT_BUF;
  p.RecCnt = 5;
  p.FileClass = fileClass;
  p.pDftRecBuf = dft.data();
  uint32_t sev = LDMRouter(LDM_FC_CreateRecFile, &p) & 0xFFFF;
  QelRunClearReplies();
  if (sev >= SEV_ERROR) {
    std::fprintf(stderr, "create %s: severity %u\n", name.c_str(), sev);
    fail("the file family could not be made");
  }
  gFamily.push_back(path);
}


// The family's files, in the order they are made.
void makeOne(int i) {
  switch (i) {
    case 0: create("seq.rf", CP_FILCLS_SEQUENTIAL, CP_RECLENCL_FIXED, 16, nullptr); break;
    case 1: create("dir.rf", CP_FILCLS_DIRECT, CP_RECLENCL_FIXED, 24, nullptr); break;
    case 2: create("var.rf", CP_FILCLS_SEQUENTIAL, CP_RECLENCL_VARIABLE, 40, nullptr); break;
    default: {
      std::vector<uint8_t> kd = FuzzKeyDef(0, 4);
      create("key.rf", CP_FILCLS_KEYED, CP_RECLENCL_FIXED, 20, &kd);
      break;
    }
  }
}

}  // namespace

void FuzzMakeFamily() {
  gFamily.clear();
  for (int i = 0; i < 4; ++i) makeOne(i);
}

void FuzzRemakeFile(const std::string &name) {
  static const char *const kNames[] = {"seq.rf", "dir.rf", "var.rf", "key.rf"};
  for (int i = 0; i < 4; ++i) {
    if (name != kNames[i]) continue;
    std::string path = FuzzPath(name);
    DelFilParms d{path.c_str(), 0};
    (void)LDMRouter(LDM_FC_DelFil, &d);
    QelRunClearReplies();
    std::error_code ec;
    std::filesystem::remove(path, ec);   // when the delete refused a damaged file
    std::vector<std::string> keep = gFamily;
    makeOne(i);
    gFamily = keep;
  }
}


const std::vector<std::string> &FuzzFamilyPaths() { return gFamily; }

void FuzzRemakeFamily() {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(gDir, ec))
    std::filesystem::remove_all(e.path(), ec);
  FuzzMakeFamily();
}

// ---- the shared area ------------------------------------------------------------------

namespace {

QelRunHandleTable *handleTable() {
  void *pProc = nullptr;
  if (SearchPidTid(&pProc, nullptr) != 0 || pProc == nullptr) return nullptr;
  return static_cast<QelRunProcess *>(pProc)->pHandleTable;
}

}  // namespace

bool FuzzHandleOpen(LDMHANDLE hFile) {
  QelRunHandleTable *t = handleTable();
  if (hFile == nullptr || t == nullptr) return false;
  QelRunHandleEntry *e = QelRunHandleEntries(t);
  for (uint32_t i = 0; i < t->cEntries && e[i].usInUse != 0; ++i)
    if (e[i].hFile == hFile) return true;
  return false;
}

void FuzzCloseAll() {
  QelRunHandleTable *t = handleTable();
  if (t == nullptr) return;
  QelRunHandleEntry *e = QelRunHandleEntries(t);
  for (uint32_t i = 0; i < t->cEntries && e[i].usInUse != 0; ++i) {
    if (e[i].hFile != nullptr) (void)CloseFile(static_cast<LDMHANDLE>(e[i].hFile));
  }
  QelRunClearReplies();
}

FuzzCensus FuzzTakeCensus() {
  FuzzCensus c;
  QelRunMemCounts(&c.pools, &c.blocks);
  c.headers = IndexOpenHeaders();
  return c;
}

void FuzzExpectCensus(const FuzzCensus &before, const char *what) {
  FuzzCensus now = FuzzTakeCensus();
  bool afesLeft = pLdmShared != nullptr &&
                  pLdmShared->AFEAnchor.links.next != &pLdmShared->AFEAnchor.links;
  if (now == before && !afesLeft) return;
  std::fprintf(stderr,
               "shared area after %s: pools %u -> %u, blocks %u -> %u, index headers %u -> %u%s\n",
               what, before.pools, now.pools, before.blocks, now.blocks, before.headers,
               now.headers, afesLeft ? ", AFEs left in the table" : "");
  std::abort();
}
