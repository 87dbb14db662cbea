// Fuzz target: the parsers of DDM objects a caller or a file hands in.  The
// first byte picks one, the rest is its input:
//   0  a key definition against a record length (u32), checked as a create
//      checks it; one that passes builds the key of a record object (u16 +
//      bytes) in both forms, with a key buffer of the size given (u16)
//   1  a create's EA operation block: a FEA2LIST (the rest of the input)
//   2  an attribute object holding family names (".DDM_ALTINDLS" and the
//      single name objects): the names walked, turned into paths, checked
//   3  a code-point list (u16 + bytes) read from a record file's attributes,
//      into an object list of the size given (u32)
//   4  EA lists of the platform: a FEA2LIST written to a file, then a
//      GEA2LIST (u16 + bytes) read back into a FEA2LIST of the size given
// Objects are laid out as a caller would hand them: the buffer holds at least
// what their lengths say.
#include <algorithm>
#include <cstring>

#include "attributes/attributes.h"
#include "files/files.h"
#include "fuzz_support.h"
#include "index/index.h"
#include "platform/os2.h"
#include "platform/os2ea.h"
#include "qelofi.h"
#include "qelrun.h"

namespace {

FuzzCensus gBaseline;
std::string gFile;

void keyDefinition(FuzzIn &in) {
  uint32_t recLen = in.u32();
  std::vector<uint8_t> def = in.bytes();
  FuzzCallerObjects(def, 1);
  std::vector<uint8_t> rec = in.bytes();
  FuzzCallerObjects(rec, 1);
  uint32_t cbKey = in.u16();
  uint32_t L = 0;
  uint16_t sev = SEV_OK;
  uint16_t rc = CheckKeyDefinition("fuzz.rf", def.data(), recLen, &L, &sev);
  if (QelSevMax(rc, sev) >= SEV_ERROR) return;
  if (L != KeyDefKeyLength(def.data())) {
    std::fprintf(stderr, "finding: key length %u checked, %u computed\n", L, KeyDefKeyLength(def.data()));
    std::abort();
  }
  // An open of a keyed file, as far as key building looks at it.
  uint32_t hPool = QELRUN_NEW_POOL;
  if (GetMemory(&hPool, 16, QELRUN_MEM_WORK) == nullptr) return;
  AFE afe{};
  afe.hPool = hPool;
  afe.recLen = recLen;
  OFI ofi{};
  ofi.pAFE = &afe;
  ofi.pBaseLink = &ofi;
  ofi.hPool = hPool;
  if (KeyDefLoad(&afe, def.data()) == SEV_OK) {
    // The callers' key buffers are never null; cbKey says how much they hold.
    std::vector<uint8_t> key(cbKey == 0 ? 1 : cbKey);
    for (int complement : {0, 1}) (void)BuildKEY(&ofi, rec.data(), key.data(), cbKey, complement);
    std::vector<uint8_t> kv(rec.begin(), rec.end());
    if (kv.size() > DDM_HDR) ComplementKey(&ofi, kv.data() + DDM_HDR, std::min<uint32_t>(L, static_cast<uint32_t>(kv.size()) - DDM_HDR));
  }
  (void)FreeMemory(hPool, nullptr, 0);
}

// An EA list as a caller lays it out: as long as it says.
std::vector<uint8_t> eaList(std::vector<uint8_t> b) {
  if (b.size() < 4) b.resize(4, 0);
  uint32_t cb = QelGet32(b.data());
  if (cb > kFuzzMaxObject) {
    cb = kFuzzMaxObject;
    QelPut32(b.data(), cb);
  }
  if (b.size() < cb) b.resize(cb, 0);
  return b;
}

void createEABuffer(FuzzIn &in) {
  std::vector<uint8_t> fea = eaList(in.rest());
  EAOP2 op{nullptr, reinterpret_cast<PFEA2LIST>(fea.data()), 0};
  uint16_t sev = SEV_OK;
  (void)CheckCreateEABuffer(&op, "fuzz.rf", &sev);
}

void familyNames(FuzzIn &in) {
  uint16_t cp = in.u8() % 4 == 0 ? CP_ALTINDLS : in.u8() % 2 == 0 ? CP_PRMINDEX : CP_BASFILNM;
  std::vector<uint8_t> data = in.rest();
  std::vector<uint8_t> obj = FuzzObj(cp, data);
  for (const uint8_t *p = AttrAltIndexFirst(obj.data()); p != nullptr; p = AttrAltIndexNext(obj.data(), p)) {
    uint32_t cb = 0;
    (void)AttrObjName(p, &cb);
  }
  uint32_t cb = 0;
  (void)AttrObjName(obj.data(), &cb);
  // The object in an attribute list, as it is read from a file.
  std::vector<uint8_t> list(2, 0);
  QelPut16(list.data(), 1);
  list.insert(list.end(), obj.begin(), obj.end());
  (void)AttrFamilyNamesCheck(gFile.c_str(), list.data());
  if (cp != CP_ALTINDLS) {
    uint32_t hPool = QELRUN_NEW_POOL;
    char *pszMember = nullptr;
    (void)AttrFamilyPath(gFile.c_str(), obj.data(), &hPool, &pszMember);
    if (hPool != QELRUN_NEW_POOL) (void)FreeMemory(hPool, nullptr, 0);
  }
}

// The bytes of each attribute of gFile as a read answers it (its object),
// by row of the attribute table; the last row stands for every code point
// the table does not know.  Measured once at start-up.
uint32_t gAnswerSize[DDM_ATTR_COUNT + 1];

uint32_t answerSize(uint16_t cp) {
  int i = 0;
  while (i < DDM_ATTR_COUNT && DdmAttrTable[i].cp != cp) ++i;
  return gAnswerSize[i];
}

void measureAnswers() {
  std::vector<uint8_t> list(70000);
  for (int i = 0; i <= DDM_ATTR_COUNT; ++i) {
    uint16_t cp = i < DDM_ATTR_COUNT ? DdmAttrTable[i].cp : 0;
    uint8_t cps[4] = {1, 0, static_cast<uint8_t>(cp), static_cast<uint8_t>(cp >> 8)};
    QelPut16(list.data(), 0);
    uint16_t sev = GetAttributeByNameN(gFile.c_str(), cps, list.data(), static_cast<uint32_t>(list.size()),
                                       QELRUN_NEW_POOL);
    gAnswerSize[i] = sev < SEV_ERROR && QelListCount(list.data()) > 0 ? QelObjLen(QelListFirst(list.data())) : 0;
  }
  QelRunClearReplies();
}

void codePointList(FuzzIn &in) {
  std::vector<uint8_t> cps = in.bytes();
  if (cps.size() < 2) cps.resize(2, 0);
  // Past 512 code points a list only repeats what a shorter one does (the
  // table has 38 attributes, and the list's sizes are 32-bit), at the cost
  // of table lookups per code point.
  uint16_t count = std::min<uint16_t>(QelGet16(cps.data()), 512);
  QelPut16(cps.data(), count);
  cps.resize(2 + 2 * size_t{count}, 0);
  uint32_t cbList = in.u32() % 70000;
  std::vector<uint8_t> list(cbList < 2 ? 2 : cbList);
  QelPut16(list.data(), 0);
  (void)GetAttributeByNameN(gFile.c_str(), cps.data(), list.data(), cbList, QELRUN_NEW_POOL);
  // A list that holds exactly the whole answer: every code point listed
  // answers its attribute (again when listed again).
  uint32_t cbAll = 2;
  for (uint16_t i = 0; i < count; ++i) cbAll += answerSize(QelCpListAt(cps.data(), i));
  std::vector<uint8_t> all(cbAll);
  QelPut16(all.data(), 0);
  (void)GetAttributeByName(gFile.c_str(), cps.data(), all.data(), QELRUN_NEW_POOL);
}

void platformLists(FuzzIn &in) {
  std::string path = FuzzPath("ea.tmp");
  std::vector<uint8_t> gea = eaList(in.bytes());
  uint32_t cbOut = in.u32() % (1u << 17);
  std::vector<uint8_t> fea = eaList(in.rest());
  // A plain file the lists are tried on, made afresh each run.
  std::vector<uint8_t> none;
  HFILE h = 0;
  ULONG action = 0;
  if (DosOpen(path.c_str(), &h, &action, 0, FILE_NORMAL, OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr) == NO_ERROR)
    (void)DosClose(h);
  EAOP2 set{nullptr, reinterpret_cast<PFEA2LIST>(fea.data()), 0};
  (void)DosSetPathInfo(path.c_str(), FIL_QUERYEASIZE, &set, sizeof set, 0);
  std::vector<uint8_t> out(cbOut < 4 ? 4 : cbOut);
  Ea2ListSetCb(out.data(), cbOut < 4 ? 4 : cbOut);
  EAOP2 get{reinterpret_cast<PGEA2LIST>(gea.data()), reinterpret_cast<PFEA2LIST>(out.data()), 0};
  (void)DosQueryPathInfo(path.c_str(), FIL_QUERYEASFROMLIST, &get, sizeof get);
  (void)DosDelete(path.c_str());
}

// ---- seeds -----------------------------------------------------------------------------

std::vector<uint8_t> fea2List(std::initializer_list<std::pair<const char *, std::vector<uint8_t>>> eas) {
  std::vector<uint8_t> l(4, 0);
  size_t last = 0;
  for (const auto &[name, value] : eas) {
    size_t at = l.size(), cbName = std::strlen(name);
    size_t cb = Ea2Round4(Fea2Size(static_cast<ULONG>(cbName), static_cast<ULONG>(value.size())));
    l.resize(at + cb, 0);
    l[at + 5] = static_cast<uint8_t>(cbName);
    QelPut16(l.data() + at + 6, static_cast<uint16_t>(value.size()));
    std::memcpy(l.data() + at + FEA2_HDR, name, cbName);
    std::memcpy(l.data() + at + FEA2_HDR + cbName + 1, value.data(), value.size());
    if (at != 4) QelPut32(l.data() + last, static_cast<uint32_t>(at - last));
    last = at;
  }
  QelPut32(l.data(), static_cast<uint32_t>(l.size()));
  return l;
}

std::vector<uint8_t> gea2List(std::initializer_list<const char *> names) {
  std::vector<uint8_t> l(4, 0);
  size_t last = 0;
  for (const char *name : names) {
    size_t at = l.size(), cbName = std::strlen(name);
    l.resize(at + Ea2Round4(Gea2Size(static_cast<ULONG>(cbName))), 0);
    l[at + 4] = static_cast<uint8_t>(cbName);
    std::memcpy(l.data() + at + GEA2_HDR, name, cbName);
    if (at != 4) QelPut32(l.data() + last, static_cast<uint32_t>(at - last));
    last = at;
  }
  QelPut32(l.data(), static_cast<uint32_t>(l.size()));
  return l;
}

std::vector<uint8_t> nameObj(uint16_t cp, const char *name) {
  std::vector<uint8_t> d(name, name + std::strlen(name) + 1);
  return FuzzObj(cp, d);
}

void makeSeeds(const std::string &dir) {
  std::vector<uint8_t> rec = FuzzObj(CP_RECORD, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  FuzzOut k0;
  k0.u8(0).u32(8).bytes(FuzzKeyDef(2, 3)).bytes(rec).u16(64);
  FuzzWriteSeed(dir, "keydef-1", k0.b);
  std::vector<uint8_t> two = FuzzKeyDef(0, 2);
  std::vector<uint8_t> second = FuzzKeyDef(4, 4);
  std::vector<uint8_t> f2(second.begin() + DDM_HDR, second.end());
  QelPut16(f2.data() + KEYFLD_ORDER, CP_KEY_DESCENDING);
  two.insert(two.end(), f2.begin(), f2.end());
  QelPut32(two.data(), static_cast<uint32_t>(two.size()));
  FuzzOut k1;
  k1.u8(0).u32(8).bytes(two).bytes(rec).u16(10);
  FuzzWriteSeed(dir, "keydef-2", k1.b);
  FuzzOut k2;
  k2.u8(0).u32(8).bytes(two).bytes(FuzzObj(CP_RECINA, {})).u16(4);
  FuzzWriteSeed(dir, "keydef-recina", k2.b);

  FuzzOut e;
  e.u8(1).raw(fea2List({{"user.a", {1, 2, 3}}, {".DDM_DTACLSNM", nameObj(0x1121, "cls")}}));
  FuzzWriteSeed(dir, "create-ea", e.b);

  std::vector<uint8_t> alt = FuzzCat({nameObj(CP_FILNAM, "a1"), nameObj(CP_FILNAM, "a2")});
  FuzzOut n0;
  n0.u8(2).u8(0).raw(alt);
  FuzzWriteSeed(dir, "names-alt", n0.b);
  FuzzOut n1;
  n1.u8(2).u8(1).u8(0).raw({'p', 'r', 'm', 0});
  FuzzWriteSeed(dir, "names-prm", n1.b);

  std::vector<uint8_t> cps(2, 0);
  for (uint16_t cp : {CP_FILCLS, CP_RECLEN, CP_KEYDEF, CP_EOFNBR, CP_ALTINDLS}) {
    cps.push_back(static_cast<uint8_t>(cp));
    cps.push_back(static_cast<uint8_t>(cp >> 8));
  }
  QelPut16(cps.data(), 5);
  FuzzOut c;
  c.u8(3).bytes(cps).u32(4096);
  FuzzWriteSeed(dir, "cplist", c.b);

  FuzzOut p;
  p.u8(4).bytes(gea2List({"user.a", ".DDM_RECLEN"})).u32(256)
      .raw(fea2List({{"user.a", {1, 2, 3}}, {".DDM_RECLEN", FuzzU32Obj(CP_RECLEN, 9)}}));
  FuzzWriteSeed(dir, "platform-lists", p.b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string seeds = FuzzStart("ddm");
  FuzzMakeFamily();
  gFile = FuzzPath("key.rf");
  FuzzCloseAll();
  measureAnswers();
  if (!seeds.empty()) {
    makeSeeds(seeds);
    std::exit(0);
  }
  gBaseline = FuzzTakeCensus();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzIn in{data, size};
  switch (in.u8() % 5) {
    case 0: keyDefinition(in); break;
    case 1: createEABuffer(in); break;
    case 2: familyNames(in); break;
    case 3: codePointList(in); break;
    default: platformLists(in); break;
  }
  QelRunClearReplies();
  FuzzExpectCensus(gBaseline, "parsing objects");
  return 0;
}
