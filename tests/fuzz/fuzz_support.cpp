// Support shared by the fuzz targets (see fuzz_support.h).
#include "fuzz_support.h"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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
std::string gRun;   // the process's directory: "system" (its system's name) and "files"
std::string gDir;   // gRun + "/files", where the family lives
std::vector<std::string> gFamily;

// Removes the system's shared objects and the directory: at exit and when a
// sanitizer ends the process.  (libFuzzer ends a process on a timeout or
// its memory limit without either; the next process cleans up after it.)
void cleanUp() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!gSystem.empty()) (void)PlatSystemRemove(gSystem.c_str());
  if (!gRun.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(gRun, ec);
  }
}

// Removes what fuzz processes that have ended left in base: directories
// "ldmfuzz.<pid>.*" of a process that is gone, and the system named in each.
void cleanUpAfterOthers(const std::string &base) {
  std::error_code ec;
  std::vector<std::filesystem::path> gone;
  for (const auto &e : std::filesystem::directory_iterator(base, ec)) {
    std::string n = e.path().filename().string();
    int pid = 0;
    if (std::sscanf(n.c_str(), "ldmfuzz.%d.", &pid) != 1 || pid <= 0) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    gone.push_back(e.path());
  }
  for (const auto &d : gone) {
    std::ifstream f(d / "system");
    std::string sys;
    if (std::getline(f, sys) && sys.starts_with("fz.")) (void)PlatSystemRemove(sys.c_str());
    std::filesystem::remove_all(d, ec);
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
  // The family lives in memory where the machine has a tmpfs: every input
  // writes and syncs files, which on a disk costs more than the run itself.
  // LDM_FUZZ_TMPDIR, then /dev/shm, then TMPDIR, then /tmp.
  std::string base = "/tmp";
  struct stat st{};
  if (const char *t = std::getenv("LDM_FUZZ_TMPDIR"); t != nullptr && *t != '\0')
    base = t;
  else if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
    base = "/dev/shm";
  else if (const char *tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0')
    base = tmp;
  cleanUpAfterOthers(base);
  std::string tmpl = base + "/ldmfuzz." + std::to_string(getpid()) + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) fail("no temporary directory");
  gRun = buf.data();
  gDir = gRun + "/files";
  std::ofstream(gRun + "/system") << sys << "\n";
  if (mkdir(gDir.c_str(), 0700) != 0) fail("no temporary directory");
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
  constexpr uint32_t kMax = kFuzzMaxObject;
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

const std::vector<std::string> &FuzzFamilyPaths() { return gFamily; }

// ---- the family's snapshot -------------------------------------------------------------

namespace {

using Ea = std::pair<std::string, std::vector<uint8_t>>;

// One file as the snapshot holds it: bytes, extended attributes, mode and
// dates (the library checks a file's last write against its change date).
struct FileImage {
  std::string path;
  std::vector<uint8_t> bytes;
  std::vector<Ea> eas;
  mode_t mode = 0644;
  timespec times[2] = {};   // access, modification
  // The file as it was left by the last restore: a file whose inode and
  // change time are still those was not touched since.
  ino_t ino = 0;
  timespec ctime = {};
};
std::vector<FileImage> gImages;
// Whether a change time tells every change apart (the file system stamps a
// change right after a look at the time with a finer clock); else every
// restore writes every file.
bool gFineCtime = false;

bool sameTime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Tries a hundred quick changes of a probe file: each must move its change
// time.
bool fineCtime() {
  std::string probe = gDir + "/.ctime-probe";
  int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool fine = true;
  for (int i = 0; i < 100 && fine; ++i) {
    struct stat a{}, b{};
    fine = fstat(fd, &a) == 0 && fsetxattr(fd, "user.probe", &i, sizeof i, 0) == 0 && fstat(fd, &b) == 0 &&
           !sameTime(a.st_ctim, b.st_ctim);
  }
  close(fd);
  (void)unlink(probe.c_str());
  return fine;
}

std::vector<std::string> eaNames(int fd) {
  std::vector<std::string> names;
  ssize_t n = flistxattr(fd, nullptr, 0);
  if (n <= 0) return names;
  std::vector<char> buf(static_cast<size_t>(n));
  n = flistxattr(fd, buf.data(), buf.size());
  for (ssize_t i = 0; i < n;) {
    names.emplace_back(buf.data() + i);
    i += static_cast<ssize_t>(names.back().size()) + 1;
  }
  return names;
}

bool readImage(const std::string &path, FileImage *pImg) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    pImg->path = path;
    pImg->mode = st.st_mode & 07777;
    pImg->times[0] = st.st_atim;
    pImg->times[1] = st.st_mtim;
    pImg->bytes.resize(static_cast<size_t>(st.st_size));
    ok = pread(fd, pImg->bytes.data(), pImg->bytes.size(), 0) == st.st_size;
    for (const std::string &name : eaNames(fd)) {
      ssize_t cb = fgetxattr(fd, name.c_str(), nullptr, 0);
      std::vector<uint8_t> v(cb > 0 ? static_cast<size_t>(cb) : 0);
      if (cb > 0) cb = fgetxattr(fd, name.c_str(), v.data(), v.size());
      ok = ok && cb >= 0;
      pImg->eas.emplace_back(name, std::move(v));
    }
  }
  close(fd);
  return ok;
}

// Writes the image over the file in place (the same inode, as the library
// left it), or makes it again when a run removed it.
bool writeImage(FileImage &img) {
  int fd = open(img.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, img.mode);
  if (fd < 0) {
    std::error_code ec;
    std::filesystem::remove_all(img.path, ec);   // a directory of that name
    fd = open(img.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, img.mode);
    if (fd < 0) return false;
  }
  bool ok = pwrite(fd, img.bytes.data(), img.bytes.size(), 0) == static_cast<ssize_t>(img.bytes.size()) &&
            ftruncate(fd, static_cast<off_t>(img.bytes.size())) == 0;
  for (const std::string &name : eaNames(fd)) {
    bool kept = std::any_of(img.eas.begin(), img.eas.end(), [&](const Ea &e) { return e.first == name; });
    if (!kept) ok = ok && fremovexattr(fd, name.c_str()) == 0;
  }
  for (const auto &[name, v] : img.eas) ok = ok && fsetxattr(fd, name.c_str(), v.data(), v.size(), 0) == 0;
  ok = ok && fchmod(fd, img.mode) == 0 && futimens(fd, img.times) == 0;
  struct stat st{};
  ok = ok && fstat(fd, &st) == 0;
  img.ino = st.st_ino;
  img.ctime = st.st_ctim;
  close(fd);
  return ok;
}

bool untouched(const FileImage &img) {
  struct stat st{};
  return gFineCtime && stat(img.path.c_str(), &st) == 0 && st.st_ino == img.ino && sameTime(st.st_ctim, img.ctime);
}

}  // namespace

void FuzzSnapshotFamily() {
  gImages.clear();
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(gDir, ec)) {
    FileImage img;
    if (!readImage(e.path().string(), &img)) fail("a file of the family cannot be read");
    gImages.push_back(std::move(img));
  }
  std::sort(gImages.begin(), gImages.end(), [](const FileImage &a, const FileImage &b) { return a.path < b.path; });
  gFineCtime = fineCtime();
  for (FileImage &img : gImages)
    if (!writeImage(img)) fail("the family cannot be put back");
}

void FuzzRestoreFamily() {
  std::error_code ec;
  std::vector<std::filesystem::path> extra;
  for (const auto &e : std::filesystem::directory_iterator(gDir, ec)) {
    std::string p = e.path().string();
    bool kept = std::any_of(gImages.begin(), gImages.end(), [&](const FileImage &i) { return i.path == p; });
    if (!kept) extra.push_back(e.path());
  }
  for (const auto &p : extra) std::filesystem::remove_all(p, ec);
  for (FileImage &img : gImages)
    if (!untouched(img) && !writeImage(img)) fail("the family cannot be put back");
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
