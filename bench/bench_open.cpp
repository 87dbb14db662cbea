// bench_open - opens and closes through the open and close commands.
//
//   ldmbench open [--n N] [--first M]   (N = 100,000 and M = 2,000 by default)
//
// Makes a keyed file of 100 records with its primary index and two
// alternate indexes (written by hand: slots, index headers and ".DDM_"
// attributes), then measures open+close pairs through LDMRouter:
//   first   M pairs, each open the file's first (its AFEs made, the four
//           files' attributes read and their change dates checked);
//   shared  N pairs while another open holds the file (AFEs and index
//           headers found in the shared tables: the open only opens its
//           descriptors).
// ops_per_s counts pairs.  After each phase the AFE table, the pools and
// blocks of the shared area and the process's descriptors are compared
// with before; "leaked=0" says nothing was left behind.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "attributes/attributes.h"
#include "bench/bench.h"
#include "entry/entry.h"
#include "index/index.h"
#include "platform/os2.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRecLen = 40, kRecords = 100, kKeyLen = 8;

struct Census {
  uint32_t afes = 0, pools = 0, blocks = 0, fds = 0;
  bool operator==(const Census &) const = default;
};

Census census() {
  Census c;
  const LdmLinks *anchor = &pLdmShared->AFEAnchor.links;
  for (const LdmLinks *p = anchor->next; p != anchor; p = p->next) ++c.afes;
  QelRunMemCounts(&c.pools, &c.blocks);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++c.fds;
  return c;
}

// An object list built object by object.
struct List {
  std::vector<uint8_t> b{0, 0};
  List &obj(const void *p, uint32_t cb) {
    b.insert(b.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + cb);
    QelPut16(b.data(), static_cast<uint16_t>(QelGet16(b.data()) + 1));
    return *this;
  }
  List &raw(uint16_t cp, const void *data, uint32_t cb) {
    std::vector<uint8_t> o(DDM_HDR + cb);
    QelObjWrite(o.data(), cp, data, cb);
    return obj(o.data(), static_cast<uint32_t>(o.size()));
  }
  List &num(uint16_t cp, uint32_t v) { return raw(cp, &v, 4); }
  List &cp16(uint16_t cp, uint16_t v) { return raw(cp, &v, 2); }
  List &boolean(uint16_t cp) {
    uint8_t t = DDM_TRUE;
    return raw(cp, &t, 1);
  }
  List &name(uint16_t cp, const std::string &n, uint32_t cbFixed = 0) {
    std::vector<uint8_t> o(n.size() + ATTR_NAME_EXTRA + cbFixed);
    return obj(o.data(), AttrNameObjWrite(o.data(), cp, n.c_str(), cbFixed));
  }
};

bool writeFile(const std::string &path, const std::string &data, const List &attrs) {
  HFILE h = 0;
  ULONG action = 0;
  if (DosOpen(path.c_str(), &h, &action, 0, FILE_NORMAL,
              OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr) != NO_ERROR)
    return false;
  ULONG cb = 0;
  bool ok = DosWrite(h, data.data(), static_cast<ULONG>(data.size()), &cb) == NO_ERROR &&
            SetAttributeByHandle(h, path.c_str(), attrs.b.data(), QELRUN_NEW_POOL) == SEV_OK;
  return DosClose(h) == NO_ERROR && ok;
}

// The keyed file and its three index files; false when one cannot be made.
bool makeFamily(const std::filesystem::path &dir, std::string *pPath) {
  const uint16_t methods[] = {CP_ACCMTH_1405, CP_ACCMTH_1406, CP_ACCMTH_1407, CP_ACCMTH_1432,
                              CP_ACCMTH_1433, CP_ACCMTH_1434, CP_ACCMTH_1435};
  uint8_t keyDef[DDM_HDR + 16] = {};
  QelObjSetHdr(keyDef, sizeof keyDef, CP_KEYDEF);
  QelPut32(keyDef + 6, 16);
  QelPut16(keyDef + 10, CP_KEYFLD);
  QelPut16(keyDef + 12, CP_KEY_ASCENDING);
  QelPut16(keyDef + 14, 0x0044);
  QelPut16(keyDef + 16, kKeyLen);

  std::string data;
  for (uint32_t n = 1; n <= kRecords; ++n) {
    std::string slot(kRecLen + DDM_HDR, '\0'), rec(kRecLen, 'r');
    std::snprintf(rec.data(), kRecLen, "%08u", n);
    QelObjWrite(slot.data(), CP_RECORD, rec.data(), kRecLen);
    data += slot;
  }
  std::vector<uint8_t> alts(DDM_HDR);
  for (const char *n : {"bench.ax1", "bench.ax2"}) {
    std::vector<uint8_t> o(std::strlen(n) + ATTR_NAME_EXTRA);
    AttrNameObjWrite(o.data(), CP_FILNAMOBJ, n, 0);
    alts.insert(alts.end(), o.begin(), o.end());
  }
  QelObjSetHdr(alts.data(), static_cast<uint32_t>(alts.size()), CP_ALTINDLS);

  List base;
  base.raw(CP_ACCMTHLS, methods, sizeof methods)
      .cp16(CP_FILCLS, CP_FILCLS_KEYED)
      .num(CP_RECLEN, kRecLen)
      .cp16(CP_RECLENCL, CP_RECLENCL_FIXED)
      .boolean(CP_GETCP).boolean(CP_INSCP).boolean(CP_MODCP).boolean(CP_DELCP)
      .boolean(CP_KEYDUPCP)
      .num(CP_EOFNBR, kRecords + 1)
      .num(CP_MINARNB, 1)
      .num(CP_MAXARNB, kRecords)
      .num(CP_PHYEOF, kRecords + 1)
      .num(CP_MAXFILESIZE, 0xFFFFFFFFu)
      .name(CP_VERSION, kDdmVersion)
      .name(CP_PRMINDEX, "bench.pix")
      .obj(keyDef, sizeof keyDef)
      .obj(alts.data(), static_cast<uint32_t>(alts.size()));
  *pPath = (dir / "bench").string();
  if (!writeFile(*pPath, data, base)) return false;

  uint8_t hdr[kIndexHdrSize];
  BuildIndexHdr(hdr, kKeyLen, 1);
  std::string hdrData(reinterpret_cast<char *>(hdr), sizeof hdr);
  List prm;
  prm.name(CP_VERSION, kDdmVersion).name(CP_BASEFILE, "bench", ATTR_BASEFILE_LEN);
  if (!writeFile((dir / "bench.pix").string(), hdrData, prm)) return false;
  for (const char *n : {"bench.ax1", "bench.ax2"}) {
    List alt;
    alt.name(CP_VERSION, kDdmVersion)
        .name(CP_BASFILNM, "bench")
        .cp16(CP_FILCLS, CP_FILCLS_ALTINDEX)
        .raw(CP_ACCMTHLS, methods, sizeof methods)
        .boolean(CP_GETCP)
        .obj(keyDef, sizeof keyDef);
    if (!writeFile((dir / n).string(), hdrData, alt)) return false;
  }
  return FileSpec_DateTime_SyncToFS(pPath->c_str()) == SEV_OK;
}

uint16_t openOnce(const std::string &path, LDMHANDLE *ph, uint32_t intents) {
  OpenRFParms p{path.c_str(), ph, CP_ACCMTH_1405, intents, LDM_SHARE_ALL, nullptr};
  return static_cast<uint16_t>(LDMRouter(LDM_FC_OpenRF, &p));
}
uint16_t closeOnce(LDMHANDLE h) {
  CloseRFParms p{h};
  return static_cast<uint16_t>(LDMRouter(LDM_FC_CloseRF, &p));
}

// n open+close pairs; false on the first failure.
bool cycles(const char *phase, const std::string &path, uint32_t n) {
  Census before = census();
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < n; ++i) {
    LDMHANDLE h = nullptr;
    if (openOnce(path, &h, LDM_ACC_GET) != SEV_OK || closeOnce(h) != SEV_OK) {
      std::fprintf(stderr, "ldmbench open: %s failed at pair %u\n", phase, i);
      return false;
    }
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  Census after = census();
  std::printf("phase=%s n=%u ops_per_s=%.0f leaked=%d\n", phase, n, s > 0 ? n / s : 0.0,
              after == before ? 0 : 1);
  std::fflush(stdout);
  return after == before;
}

}  // namespace

int BenchOpen(int argc, char **argv) {
  uint32_t n = 100000, first = 2000;
  for (int i = 0; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--n") == 0) n = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
    else if (std::strcmp(argv[i], "--first") == 0)
      first = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
    else return 2;
  }
  if (argc % 2 != 0) return 2;
  std::filesystem::path dir;
  if (!BenchStart(&dir)) return 1;
  std::string path;
  bool ok = makeFamily(dir, &path);
  if (!ok) std::fprintf(stderr, "ldmbench open: cannot make the keyed file\n");
  ok = ok && cycles("first", path, first);
  LDMHANDLE holder = nullptr;
  ok = ok && openOnce(path, &holder, LDM_ACC_GET | LDM_ACC_INS) == SEV_OK;
  ok = ok && cycles("shared", path, n);
  if (holder != nullptr) ok = closeOnce(holder) == SEV_OK && ok;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
