// Fuzz target: the command entry.  Each input is a short run of commands
// against a file family made at start-up: a function code, then the fields
// of its parameter block, with every buffer (records, keys, EA lists,
// feedback and reply buffers) and every length taken from the input.  The
// buffers are exactly as large as the caller says they are, so a read or
// write outside them is a sanitizer report; the handles are the ones the
// run's own opens gave out (or null).  After the run every open left is
// closed, and the shared area must hold what it held before.
//
// Input: up to 24 commands, each
//   u8 function code (0-50), u8 handle slot, then per field of the block:
//     handle              u8 slot (0-7; 8 and above: null)
//     number              u32 / u16
//     file name           u8 choice (family file, missing file, directory,
//                         null, or a name of input bytes in the directory)
//     caller objects      u16 byte count + bytes (0xFFFF: null); padded so
//                         that the objects counted lie inside the buffer
//     reply buffer        u32 length (0xFFFFFFFF: null pointer)
//     number variable     u8 present + u32 value
//     EA operation block  u8 parts, u16+bytes GEA2LIST, u16+bytes FEA2LIST
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>

#include "entry/workers.h"
#include "fuzz_support.h"
#include "platform/os2.h"
#include "qelrun.h"

namespace {

enum Kind : uint8_t { K_HANDLE, K_PHANDLE, K_U32, K_U16, K_NAME, K_OBJS, K_OUT, K_PU32, K_EAOP };
constexpr size_t kNone = SIZE_MAX;

struct Field {
  Kind kind;
  size_t off;
  size_t off2 = kNone;   // K_OBJS: the count field; K_OUT: the length field
};

struct Layout {
  size_t cb;
  std::vector<Field> fields;
  bool readOnly;   // leaves the family's files as they were
};

#define F(T, k, m) Field{k, offsetof(T, m)}
#define F2(T, k, m, m2) Field{k, offsetof(T, m), offsetof(T, m2)}

const Layout kHandleOnly{sizeof(CloseRFParms), {F(CloseRFParms, K_HANDLE, FileHandle)}, true};
const Layout kDelFil{sizeof(DelFilParms), {F(DelFilParms, K_NAME, FileName), F(DelFilParms, K_U32, Flags)}, false};
const Layout kCopy{sizeof(CopyFileParms),
                   {F(CopyFileParms, K_NAME, FromFileName), F(CopyFileParms, K_NAME, ToFileName),
                    F(CopyFileParms, K_U32, CopyFlags), F(CopyFileParms, K_OBJS, pSubsetDefBuf),
                    F(CopyFileParms, K_U16, ToFileOld), F(CopyFileParms, K_U16, ToFileNew)},
                   false};
const Layout kAltIndex{sizeof(CreateAltIndexParms),
                       {F(CreateAltIndexParms, K_NAME, FileName), F(CreateAltIndexParms, K_NAME, BaseFileName),
                        F(CreateAltIndexParms, K_U32, CreateFlags), F(CreateAltIndexParms, K_OBJS, pKeyDefBuf),
                        F(CreateAltIndexParms, K_U16, DupFilOpt), F(CreateAltIndexParms, K_EAOP, pEA2Buf)},
                       false};
const Layout kCreate{sizeof(CreateRecFileParms),
                     {F(CreateRecFileParms, K_NAME, FileName), F(CreateRecFileParms, K_U32, CreateFlags),
                      F(CreateRecFileParms, K_U32, RecLen), F(CreateRecFileParms, K_U16, RecLenCls),
                      F(CreateRecFileParms, K_OBJS, pKeyDefBuf), F(CreateRecFileParms, K_U32, InitFileSiz),
                      F(CreateRecFileParms, K_U32, MaxFileSiz), F(CreateRecFileParms, K_U16, DupFilOpt),
                      F(CreateRecFileParms, K_U16, DftRecOpt), F(CreateRecFileParms, K_U32, RecCnt),
                      F(CreateRecFileParms, K_EAOP, pEA2Buf), F(CreateRecFileParms, K_U16, FileClass),
                      F(CreateRecFileParms, K_OBJS, pDftRecBuf)},
                     false};
const Layout kDelRec{sizeof(DelRecParms), {F(DelRecParms, K_HANDLE, FileHandle), F(DelRecParms, K_U32, AccessFlags)}, false};
const Layout kQueryFile{sizeof(QueryFileInfoParms),
                        {F(QueryFileInfoParms, K_HANDLE, FileHandle), F(QueryFileInfoParms, K_U32, FileInfoLevel),
                         F(QueryFileInfoParms, K_EAOP, pFileInfoBuf), F(QueryFileInfoParms, K_U32, FileInfoBufSize)},
                        true};
const Layout kSetFile{sizeof(SetFileInfoParms),
                      {F(SetFileInfoParms, K_HANDLE, FileHandle), F(SetFileInfoParms, K_U32, FileInfoLevel),
                       F(SetFileInfoParms, K_EAOP, pFileInfoBuf), F(SetFileInfoParms, K_PU32, pFileInfoBufSize)},
                      false};
const Layout kQueryPath{sizeof(QueryPathInfoParms),
                        {F(QueryPathInfoParms, K_NAME, PathName), F(QueryPathInfoParms, K_U32, PathInfoLevel),
                         F(QueryPathInfoParms, K_EAOP, PathInfoBuf), F(QueryPathInfoParms, K_U32, PathInfoBufSize)},
                        true};
const Layout kGetRec{sizeof(GetRecParms),
                     {F(GetRecParms, K_HANDLE, FileHandle), F(GetRecParms, K_U32, AccessFlags),
                      F2(GetRecParms, K_OUT, pRecordBuf, RecordBufLen)},
                     true};
const Layout kInsEF{sizeof(InsRecEFParms),
                    {F(InsRecEFParms, K_HANDLE, FileHandle), F(InsRecEFParms, K_U32, AccessFlags),
                     F(InsRecEFParms, K_U32, RecCount), F2(InsRecEFParms, K_OBJS, pRecordBuf, RecCount),
                     F2(InsRecEFParms, K_OUT, pFdbkBuf, FdbkBufLen)},
                    false};
const Layout kInsKy{sizeof(InsRecKyParms),
                    {F(InsRecKyParms, K_HANDLE, FileHandle), F(InsRecKyParms, K_U32, AccessFlags),
                     F(InsRecKyParms, K_U32, RecCount), F2(InsRecKyParms, K_OBJS, pRecordBuf, RecCount),
                     F(InsRecKyParms, K_PU32, pRecordNumber)},
                    false};
const Layout kInsNb{sizeof(InsRecNbParms),
                    {F(InsRecNbParms, K_HANDLE, FileHandle), F(InsRecNbParms, K_U32, AccessFlags),
                     F(InsRecNbParms, K_U32, RecCount), F2(InsRecNbParms, K_OBJS, pRecordBuf, RecCount),
                     F2(InsRecNbParms, K_OUT, pKeyFdbk, KeyFdbkLen), F(InsRecNbParms, K_U32, RecordNumber)},
                    false};
const Layout kLodF{sizeof(LodRecFParms),
                   {F(LodRecFParms, K_NAME, FileName), F(LodRecFParms, K_PHANDLE, pLoadHandle),
                    F(LodRecFParms, K_U32, Flags), F(LodRecFParms, K_U32, RecCount),
                    F2(LodRecFParms, K_OBJS, pRecordBuf, RecCount)},
                   false};
const Layout kLodNxt{sizeof(LodRecNxtParms),
                     {F(LodRecNxtParms, K_HANDLE, LoadHandle), F(LodRecNxtParms, K_U32, Flags),
                      F(LodRecNxtParms, K_U32, RecCount), F2(LodRecNxtParms, K_OBJS, pRecordBuf, RecCount)},
                     false};
const Layout kModRec{sizeof(ModRecParms),
                     {F(ModRecParms, K_HANDLE, FileHandle), F(ModRecParms, K_U32, AccessFlags),
                      F(ModRecParms, K_OBJS, pRecordBuf)},
                     false};
const Layout kOpen{sizeof(OpenRFParms),
                   {F(OpenRFParms, K_NAME, FileName), F(OpenRFParms, K_PHANDLE, pFileHandle),
                    F(OpenRFParms, K_U16, AccessMethod), F(OpenRFParms, K_U32, AccIntList),
                    F(OpenRFParms, K_U16, FileShare), F(OpenRFParms, K_EAOP, pEABuf)},
                   true};
const Layout kRnm{sizeof(RnmFilParms), {F(RnmFilParms, K_NAME, FileName), F(RnmFilParms, K_NAME, NewFileName)}, false};
const Layout kSetKey{sizeof(SetKeyParms),
                     {F(SetKeyParms, K_HANDLE, FileHandle), F(SetKeyParms, K_U32, AccessFlags),
                      F(SetKeyParms, K_OBJS, pKeyValBuf), F(SetKeyParms, K_U16, RelOpr),
                      F2(SetKeyParms, K_OUT, pRecordBuf, RecordBufLen)},
                     true};
const Layout kSetKeyLm{sizeof(SetKeyLmParms),
                       {F(SetKeyLmParms, K_HANDLE, FileHandle), F(SetKeyLmParms, K_OBJS, pLowKeyLim),
                        F(SetKeyLmParms, K_OBJS, pHiKeyLim)},
                       true};
const Layout kSetNxt{sizeof(SetNxtParms),
                     {F(SetNxtParms, K_HANDLE, FileHandle), F(SetNxtParms, K_U32, AccessFlags),
                      F2(SetNxtParms, K_OUT, pRecordBuf, RecordBufLen), F(SetNxtParms, K_U32, RecCount),
                      F(SetNxtParms, K_PU32, pRecRtnCnt)},
                     true};
const Layout kSetMns{sizeof(SetMnsParms),
                     {F(SetMnsParms, K_HANDLE, FileHandle), F(SetMnsParms, K_U32, AccessFlags),
                      F(SetMnsParms, K_U32, CsrDisp), F2(SetMnsParms, K_OUT, pRecordBuf, RecordBufLen)},
                     true};
const Layout kSetNbr{sizeof(SetNbrParms),
                     {F(SetNbrParms, K_HANDLE, FileHandle), F(SetNbrParms, K_U32, AccessFlags),
                      F(SetNbrParms, K_U32, RecordNumber), F2(SetNbrParms, K_OUT, pRecordBuf, RecordBufLen)},
                     true};
const Layout kSetUpdKy{sizeof(SetUpdKyParms),
                       {F(SetUpdKyParms, K_HANDLE, FileHandle), F(SetUpdKyParms, K_U32, AccessFlags),
                        F(SetUpdKyParms, K_OBJS, pKeyValBuf), F2(SetUpdKyParms, K_OUT, pRecordBuf, RecordBufLen)},
                       true};
const Layout kUldF{sizeof(UldRecFParms),
                   {F(UldRecFParms, K_NAME, FileName), F(UldRecFParms, K_PHANDLE, pUnloadHandle),
                    F(UldRecFParms, K_U32, AccessFlags), F(UldRecFParms, K_PU32, pFlags),
                    F2(UldRecFParms, K_OUT, pRecordBuf, RecordBufLen), F(UldRecFParms, K_U16, UnloadOrder),
                    F(UldRecFParms, K_PU32, pRecCount)},
                   true};
const Layout kUldNxt{sizeof(UldRecNxtParms),
                     {F(UldRecNxtParms, K_HANDLE, UnloadHandle), F(UldRecNxtParms, K_U32, AccessFlags),
                      F(UldRecNxtParms, K_PU32, pFlags), F2(UldRecNxtParms, K_OUT, pRecordBuf, RecordBufLen),
                      F(UldRecNxtParms, K_PU32, pRecCount)},
                     true};
const Layout kConvert{sizeof(ConvertParms), {F(ConvertParms, K_NAME, FileName)}, false};
const Layout kTrunc{sizeof(TruncFileParms), {F(TruncFileParms, K_HANDLE, FileHandle)}, false};
const Layout kQueryOpens{sizeof(QueryOpensParms),
                         {F2(QueryOpensParms, K_OUT, pBuf, BufLen), F(QueryOpensParms, K_PU32, pOpenCount),
                          F(QueryOpensParms, K_PU32, pLockCount)},
                         true};
const Layout kNothing{sizeof(CloseRFParms), {}, true};

// The block layout of each function code.
const Layout *layoutOf(int fc) {
  switch (fc) {
    case 0: case 18: case 19: case 40: case 41: case 42: case 43: return &kHandleOnly;
    case 1: case 5: return &kDelFil;
    case 2: return &kCopy;
    case 3: return &kAltIndex;
    case 4: return &kCreate;
    case 6: return &kDelRec;
    case 7: return &kQueryFile;
    case 8: return &kQueryPath;
    case 9: case 21: case 23: case 25: case 28: return &kGetRec;
    case 10: return &kInsEF;
    case 11: return &kInsKy;
    case 12: return &kInsNb;
    case 13: return &kLodF;
    case 14: return &kLodNxt;
    case 15: return &kModRec;
    case 16: return &kOpen;
    case 17: return &kRnm;
    case 20: return &kSetFile;
    case 22: return &kSetKey;
    case 24: return &kSetKeyLm;
    case 26: case 27: case 31: case 35: return &kSetNxt;
    case 29: case 34: return &kSetMns;
    case 30: case 37: return &kSetNbr;
    case 32: case 36: return &kSetUpdKy;
    case 33: return &kQueryPath;   // SetPathInfo shares the layout, but writes
    case 38: return &kUldF;
    case 39: return &kUldNxt;
    case 44: case 45: case 46: case 47: case 48: return &kTrunc;
    case 49: return &kQueryOpens;
    case 50: return &kConvert;
    default: return &kNothing;
  }
}

constexpr int kSlots = 8;
constexpr uint32_t kMaxOut = 256 * 1024;   // largest reply buffer a run hands in
constexpr uint32_t kMaxList = 256 * 1024;  // largest EA list

// What one command's parameter block points at; alive for the call.
struct Call {
  alignas(8) uint8_t block[128] = {};
  std::vector<FuzzBuf> bufs;
  std::vector<std::string> names;
  std::vector<uint32_t> vars;
  EAOP2 eaop[2] = {};
  int nEaop = 0;
  LDMHANDLE newHandle = nullptr;
  bool wantsHandle = false;
  void *keep(FuzzBuf &&b) {
    bufs.push_back(std::move(b));
    return bufs.back().get();
  }
};

std::vector<std::string> gNames;   // the family's files, as found after it was made
std::set<std::string> gKeep;       // every file of the directory after the family was made
FuzzCensus gBaseline;
bool gDirty = false;

template <typename T>
void put(Call &c, size_t off, T v) {
  std::memcpy(c.block + off, &v, sizeof v);
}
uint32_t get32(const Call &c, size_t off) {
  uint32_t v;
  std::memcpy(&v, c.block + off, sizeof v);
  return v;
}

const char *name(Call &c, FuzzIn &in) {
  uint8_t sel = in.u8();
  size_t n = gNames.size();
  if (sel < n) return gNames[sel].c_str();
  switch (sel - n) {
    case 0: return nullptr;
    case 1: c.names.push_back(FuzzPath("none.rf")); break;
    case 2: c.names.push_back(FuzzDir()); break;
    case 3: c.names.push_back(FuzzPath("")); break;
    default: {
      // A name of the input's bytes inside the directory (no "/" and no NUL).
      std::vector<uint8_t> b = in.bytes();
      std::string s;
      for (uint8_t ch : b)
        if (ch != '/' && ch != 0 && s.size() < 40) s += static_cast<char>(ch);
      if (s.empty() || s == "." || s == "..") s = "new.rf";
      c.names.push_back(FuzzPath(s));
      break;
    }
  }
  // The strings are kept in a vector that may grow: return a stable copy.
  FuzzBuf b;
  b.v.assign(c.names.back().begin(), c.names.back().end());
  b.v.push_back(0);
  return static_cast<const char *>(c.keep(std::move(b)));
}

// An EA list of the input: at least its 4-byte length, and as large as the
// length it states (cut to kMaxList).
void *eaList(Call &c, FuzzIn &in) {
  FuzzBuf b;
  b.v = in.bytes();
  if (b.v.size() < 4) b.v.resize(4, 0);
  uint32_t cbList = QelGet32(b.v.data());
  if (cbList > kMaxList) {
    cbList = kMaxList;
    QelPut32(b.v.data(), cbList);
  }
  if (b.v.size() < cbList) b.v.resize(cbList, 0);
  return c.keep(std::move(b));
}

void fill(Call &c, const Layout &l, FuzzIn &in, LDMHANDLE *slots) {
  std::vector<std::pair<const Field *, std::vector<uint8_t>>> objs;
  for (const Field &f : l.fields) {
    switch (f.kind) {
      case K_HANDLE: {
        uint8_t s = in.u8();
        put(c, f.off, s < kSlots ? slots[s] : static_cast<LDMHANDLE>(nullptr));
        break;
      }
      case K_PHANDLE:
        c.wantsHandle = in.u8() != 0xFF;
        put(c, f.off, c.wantsHandle ? &c.newHandle : static_cast<LDMHANDLE *>(nullptr));
        break;
      case K_U32: put(c, f.off, in.u32()); break;
      case K_U16: put(c, f.off, in.u16()); break;
      case K_NAME: put(c, f.off, name(c, in)); break;
      case K_OBJS: {
        uint16_t cb = in.u16();
        if (cb == 0xFFFF) {
          put(c, f.off, static_cast<const void *>(nullptr));
          break;
        }
        std::vector<uint8_t> b(cb);
        for (auto &x : b) x = in.u8();
        objs.emplace_back(&f, std::move(b));
        break;
      }
      case K_OUT: {
        uint32_t cb = in.u32();
        if (cb == 0xFFFFFFFF) {
          put(c, f.off, static_cast<void *>(nullptr));
          put(c, f.off2, in.u32() % (kMaxOut + 1));
          break;
        }
        cb %= kMaxOut + 1;
        FuzzBuf b;
        b.v.assign(cb, 0xA5);
        put(c, f.off, c.keep(std::move(b)));
        put(c, f.off2, cb);
        break;
      }
      case K_PU32: {
        uint8_t present = in.u8();
        uint32_t v = in.u32();
        if (present == 0) {
          put(c, f.off, static_cast<uint32_t *>(nullptr));
          break;
        }
        FuzzBuf b;
        b.v.resize(sizeof(uint32_t));
        std::memcpy(b.v.data(), &v, sizeof v);
        put(c, f.off, c.keep(std::move(b)));
        break;
      }
      case K_EAOP: {
        uint8_t parts = in.u8();
        if (parts == 0 || c.nEaop == 2) {
          put(c, f.off, static_cast<EAOP2 *>(nullptr));
          break;
        }
        EAOP2 &e = c.eaop[c.nEaop++];
        e.fpGEA2List = (parts & 1) ? static_cast<PGEA2LIST>(eaList(c, in)) : nullptr;
        e.fpFEA2List = (parts & 2) ? static_cast<PFEA2LIST>(eaList(c, in)) : nullptr;
        e.oError = 0;
        put(c, f.off, &e);
        break;
      }
    }
  }
  // The caller's objects, once their counts are known.
  for (auto &[f, b] : objs) {
    uint32_t count = f->off2 == kNone ? 1 : get32(c, f->off2);
    if (count > 4096) {   // a caller's count matches the objects it hands in
      count = 4096;
      put(c, f->off2, count);
    }
    FuzzCallerObjects(b, count == 0 ? 1 : count);
    FuzzBuf fb;
    fb.v = std::move(b);
    put(c, f->off, static_cast<const void *>(c.keep(std::move(fb))));
  }
}

// Files a run made in the directory go, and the family is made again when
// the run may have changed it.
void tidy() {
  std::error_code ec;
  std::vector<std::filesystem::path> extra;
  for (const auto &e : std::filesystem::directory_iterator(FuzzDir(), ec))
    if (!gKeep.contains(e.path().string())) extra.push_back(e.path());
  for (const auto &p : extra) std::filesystem::remove_all(p, ec);
  bool missing = false;
  for (const auto &k : gKeep) missing |= !std::filesystem::exists(k, ec);
  if (gDirty || missing) {
    FuzzRemakeFamily();
    gDirty = false;
  }
}

void listFamily() {
  gNames.clear();
  gKeep.clear();
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(FuzzDir(), ec)) {
    gKeep.insert(e.path().string());
    gNames.push_back(e.path().string());
  }
  std::sort(gNames.begin(), gNames.end());
}

// ---- seeds ------------------------------------------------------------------------------

std::vector<uint8_t> recObj(const char *data, uint32_t len) {
  std::vector<uint8_t> d(len, '.');
  std::memcpy(d.data(), data, std::min<size_t>(std::strlen(data), len));
  return FuzzObj(CP_RECORD, d);
}

// The index in gNames of a family file.
uint8_t nameIx(const char *file) {
  for (size_t i = 0; i < gNames.size(); ++i)
    if (gNames[i] == FuzzPath(file)) return static_cast<uint8_t>(i);
  return 0;
}

FuzzOut &open(FuzzOut &o, const char *file, uint8_t slot, uint32_t acc) {
  return o.u8(LDM_FC_OpenRF).u8(slot).u8(nameIx(file)).u8(0).u16(CP_ACCMTH_1405).u32(acc).u16(LDM_SHARE_ALL).u8(0);
}

void makeSeeds(const std::string &dir) {
  const char *files[] = {"seq.rf", "dir.rf", "var.rf", "key.rf"};
  int i = 0;
  for (const char *f : files) {
    // Open, read forward, back, by number, query information, close.
    FuzzOut o;
    open(o, f, 0, LDM_ACC_GET | LDM_ACC_INS | LDM_ACC_MOD | LDM_ACC_DEL);
    // The open's handle lands in the slot of the command's second byte.
    o.u8(LDM_FC_SetNxt).u8(0).u8(0).u32(LDM_AF_RECNBR | LDM_AF_KEYVAL).u32(512).u32(3).u8(1).u32(0);
    o.u8(LDM_FC_SetPrv).u8(0).u8(0).u32(LDM_AF_RECNBR).u32(64).u32(1).u8(1).u32(0);
    o.u8(LDM_FC_SetNbr).u8(0).u8(0).u32(LDM_AF_RECNBR).u32(2).u32(200);
    o.u8(LDM_FC_SetPls).u8(0).u8(0).u32(0).u32(1).u32(200);
    o.u8(LDM_FC_SetFrs).u8(0).u8(0).u32(LDM_AF_UPDINT).u32(200);
    o.u8(LDM_FC_GetRec).u8(0).u8(0).u32(LDM_AF_RECNBR).u32(200);
    o.u8(LDM_FC_SetLst).u8(0).u8(0).u32(0).u32(200);
    // Query the family file's attributes: a GEA2LIST naming ".DDM_RECLEN", and room for them.
    std::vector<uint8_t> gea(4 + 4 + 1 + 12 + 3, 0);
    QelPut32(gea.data(), static_cast<uint32_t>(gea.size()));
    gea[8] = 11;
    std::memcpy(gea.data() + 9, ".DDM_RECLEN", 11);
    std::vector<uint8_t> fea(4, 0);
    QelPut32(fea.data(), 512);
    o.u8(LDM_FC_QueryFileInfo).u8(0).u8(0).u32(LDM_INFO_LEVEL).u8(3).bytes(gea).bytes(fea).u32(sizeof(EAOP2));
    o.u8(LDM_FC_QueryPathInfo).u8(0).u8(nameIx(f)).u32(LDM_INFO_LEVEL).u8(3).bytes(gea).bytes(fea).u32(sizeof(EAOP2));
    // Record commands (answered once their workers exist).
    std::vector<uint8_t> recs = FuzzCat({recObj("r900", 16), FuzzObj(CP_RECINA, {})});
    o.u8(LDM_FC_InsRecEF).u8(0).u8(0).u32(LDM_AF_RECNBR).u32(2).u16(static_cast<uint16_t>(recs.size())).raw(recs).u32(64);
    std::vector<uint8_t> one = recObj("r777", 16);
    o.u8(LDM_FC_SetNbr).u8(0).u8(0).u32(LDM_AF_UPDINT).u32(1).u32(200);
    o.u8(LDM_FC_ModRec).u8(0).u8(0).u32(0).u16(static_cast<uint16_t>(one.size())).raw(one);
    o.u8(LDM_FC_CloseRF).u8(0).u8(0);
    FuzzWriteSeed(dir, "cursor-" + std::to_string(i++), o.b);
  }
  {
    // Keyed positioning and insertion on the keyed file.
    FuzzOut o;
    open(o, "key.rf", 1, LDM_ACC_GET | LDM_ACC_INS | LDM_ACC_MOD | LDM_ACC_DEL);
    std::vector<uint8_t> kv = FuzzObj(CP_KEYVAL, {'r', '0', '0', '3'});
    o.u8(LDM_FC_SetKey).u8(1).u8(1).u32(LDM_AF_RECNBR | LDM_AF_KEYVAL).u16(static_cast<uint16_t>(kv.size())).raw(kv)
        .u16(CP_RELOPR_EQGT).u32(256);
    o.u8(LDM_FC_SetKeyNx).u8(1).u8(1).u32(LDM_AF_KEYVAL).u32(512).u32(4).u8(1).u32(0);
    std::vector<uint8_t> lo = FuzzObj(0x1130, {'r', '0', '0', '1'}), hi = FuzzObj(0x112F, {'r', '0', '0', '4'});
    o.u8(LDM_FC_SetKeyLm).u8(1).u8(1).u16(static_cast<uint16_t>(lo.size())).raw(lo).u16(static_cast<uint16_t>(hi.size())).raw(hi);
    std::vector<uint8_t> r = recObj("k100", 20);
    o.u8(LDM_FC_InsRecKy).u8(1).u8(1).u32(LDM_AF_RECNBR).u32(1).u16(static_cast<uint16_t>(r.size())).raw(r).u8(1).u32(0);
    o.u8(LDM_FC_SetUpdKy).u8(1).u8(1).u32(LDM_AF_RECNBR).u16(static_cast<uint16_t>(kv.size())).raw(kv).u32(256);
    o.u8(LDM_FC_DelRec).u8(1).u8(1).u32(0);
    FuzzWriteSeed(dir, "keyed", o.b);
  }
  {
    // Create a keyed file with an EA, then set information on it.
    FuzzOut o;
    std::vector<uint8_t> kd = FuzzKeyDef(2, 3);
    std::vector<uint8_t> dft = FuzzObj(CP_DFTREC, std::vector<uint8_t>(12, 'd'));
    o.u8(LDM_FC_CreateRecFile).u8(0).u8(static_cast<uint8_t>(gNames.size() + 4)).bytes({'n', '.', 'r', 'f'})
        .u32(LDM_CRT_GETCP | LDM_CRT_INSCP).u32(12).u16(CP_RECLENCL_FIXED)
        .u16(static_cast<uint16_t>(kd.size())).raw(kd).u32(4).u32(0xFFFFFFFF).u16(CP_DUPFILOPT_FAIL)
        .u16(CP_DFTRECOPT_BUF).u32(2).u8(0).u16(CP_FILCLS_KEYED).u16(static_cast<uint16_t>(dft.size())).raw(dft);
    // A FEA2LIST of one user attribute.
    std::vector<uint8_t> fea(4 + 8 + 5 + 1 + 3, 0);
    QelPut32(fea.data(), static_cast<uint32_t>(fea.size()));
    fea[9] = 4;
    QelPut16(fea.data() + 10, 3);
    std::memcpy(fea.data() + 12, "user", 5);
    std::memcpy(fea.data() + 17, "abc", 3);
    o.u8(LDM_FC_SetPathInfo).u8(0).u8(nameIx("seq.rf")).u32(LDM_INFO_LEVEL).u8(2).bytes(fea).u32(sizeof(EAOP2));
    open(o, "dir.rf", 2, LDM_ACC_GET | LDM_ACC_MOD);
    o.u8(LDM_FC_SetFileInfo).u8(2).u8(2).u32(LDM_INFO_LEVEL).u8(2).bytes(fea).u8(1).u32(sizeof(EAOP2));
    FuzzWriteSeed(dir, "create-info", o.b);
  }
  {
    // Unload and load.
    FuzzOut o;
    o.u8(LDM_FC_UldRecF).u8(3).u8(nameIx("seq.rf")).u8(0).u32(0).u8(1).u32(0).u32(64).u16(CP_ULDORD_RECNBR).u8(1).u32(0);
    o.u8(LDM_FC_UldRecNxt).u8(3).u8(3).u32(LDM_ULD_CONTINUE).u8(1).u32(0).u32(4096).u8(1).u32(0);
    std::vector<uint8_t> stream = FuzzCat({recObj("L001", 16), FuzzU32Obj(CP_RECCNT, 2), recObj("L002", 16)});
    o.u8(LDM_FC_LodRecF).u8(4).u8(nameIx("dir.rf")).u8(0).u32(LDM_LOD_MORE).u32(3)
        .u16(static_cast<uint16_t>(stream.size())).raw(stream);
    o.u8(LDM_FC_LodRecNxt).u8(4).u8(4).u32(LDM_LOD_LAST).u32(3).u16(static_cast<uint16_t>(stream.size())).raw(stream);
    FuzzWriteSeed(dir, "load-unload", o.b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string seeds = FuzzStart("command");
  FuzzMakeFamily();
  listFamily();
  FuzzCloseAll();
  if (!seeds.empty()) {
    makeSeeds(seeds);
    std::exit(0);
  }
  gBaseline = FuzzTakeCensus();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzIn in{data, size};
  LDMHANDLE slots[kSlots] = {};
  for (int n = 0; n < 24 && in.more(); ++n) {
    int fc = in.u8() % LDM_FC_COUNT;
    uint8_t slot = in.u8() % kSlots;
    // A handle that its open's end made invalid is not handed in again.
    for (auto &h : slots)
      if (h != nullptr && !FuzzHandleOpen(h)) h = nullptr;
    const Layout &l = *layoutOf(fc);
    Call c;
    fill(c, l, in, slots);
    uint32_t sev = LDMRouter(fc, c.block) & 0xFFFF;
    // A refused command leaves the files as they were.
    if (sev < SEV_ERROR && (!l.readOnly || fc == LDM_FC_SetPathInfo)) gDirty = true;
    if (c.wantsHandle && c.newHandle != nullptr) slots[slot] = c.newHandle;
    QelRunClearReplies();
  }
  FuzzCloseAll();
  FuzzExpectCensus(gBaseline, "a run of commands");
  tidy();
  return 0;
}
