// Fuzz target: load streams.  Each input loads batches of record objects
// (RECORD, RECINA, RECAL with RECCNT, RECNBR and KEYVAL) from the input into
// one file of the family (sequential, direct, variable-length sequential or
// keyed), then reads the file back through an unload and, for the keyed
// file, holds its index against its records: a load that was accepted must
// leave the index in step.  The family is put back after every input.
//
// Input: u8 file (0-3), then up to four batches, each
//   u8 last (bit 0: the last batch), u32 RecCount (at most 4096),
//   u16 byte count + the stream's bytes
// A stream is laid out as a caller's buffer would be: every object lies
// whole inside it, and an object of length 0 follows the last.
#include <cstring>

#include "fuzz_support.h"
#include "index/index_check.h"
#include "qelofi.h"
#include "qelrun.h"

namespace {

FuzzCensus gBaseline;
const char *const kFiles[] = {"seq.rf", "dir.rf", "var.rf", "key.rf"};
const uint32_t kRecLens[] = {16, 24, 40, 20};

std::vector<uint8_t> stream(FuzzIn &in) {
  std::vector<uint8_t> b = in.bytes();
  b.resize(b.size() + DDM_HDR, 0);   // the caller's end: an object of length 0
  FuzzCallerObjects(b, 4096);
  return b;
}

// Unloads the whole file in record-number order, a buffer at a time: every
// call must end, and the unload finish within one call per record and a few.
void unloadAll(const std::string &path) {
  std::vector<uint8_t> buf(4096);
  uint32_t flags = 0, count = 0;
  LDMHANDLE h = nullptr;
  UldRecFParms u{path.c_str(), &h, LDM_AF_INAREPLY, &flags, buf.data(), static_cast<uint32_t>(buf.size()),
                 CP_ULDORD_RECNBR, &count};
  if ((LDMRouter(LDM_FC_UldRecF, &u) & 0xFFFF) >= SEV_ERROR) return;
  for (uint32_t n = 0; (flags & LDM_ULD_MORE) != 0 && h != nullptr; ++n) {
    if (n > 100000) {
      std::fprintf(stderr, "finding: the unload of a loaded file does not end\n");
      std::abort();
    }
    UldRecNxtParms x{h, LDM_ULD_CONTINUE, &flags, buf.data(), static_cast<uint32_t>(buf.size()), &count};
    if ((LDMRouter(LDM_FC_UldRecNxt, &x) & 0xFFFF) >= SEV_ERROR) break;
  }
}

void checkIndex(const std::string &path) {
  LDMHANDLE h = nullptr;
  OpenRFParms o{path.c_str(), &h, CP_ACCMTH_1406, LDM_ACC_GET, LDM_SHARE_ALL, nullptr};
  if ((LDMRouter(LDM_FC_OpenRF, &o) & 0xFFFF) >= SEV_ERROR || h == nullptr) return;
  std::string err = idxcheck::CheckIndexes(reinterpret_cast<OFI *>(h)->pBaseLink);
  (void)CloseFile(h);
  if (!err.empty()) {
    std::fprintf(stderr, "finding: the index is out of step after a load: %s\n", err.c_str());
    std::abort();
  }
}

// ---- seeds -----------------------------------------------------------------------------

std::vector<uint8_t> rec(const char *head, uint32_t len) {
  std::vector<uint8_t> d(len, '.');
  std::memcpy(d.data(), head, std::min<size_t>(std::strlen(head), len));
  return FuzzObj(CP_RECORD, d);
}

void makeSeeds(const std::string &dir) {
  for (uint8_t f = 0; f < 4; ++f) {
    uint32_t L = kRecLens[f];
    std::vector<uint8_t> plain = FuzzCat({rec("a001", L), rec("a002", L), FuzzObj(CP_RECINA, {}), rec("a004", L)});
    FuzzOut one;
    one.u8(f).u8(1).u32(4).bytes(plain);
    FuzzWriteSeed(dir, std::string("plain-") + kFiles[f], one.b);
    // Repeated and numbered records, in two batches.
    std::vector<uint8_t> inner = FuzzCat({FuzzU32Obj(CP_RECCNT, 3), FuzzU32Obj(CP_RECNBR, 9), rec("b009", L)});
    std::vector<uint8_t> recal = FuzzObj(CP_RECAL, inner);
    std::vector<uint8_t> run = FuzzObj(CP_RECAL, FuzzCat({FuzzU32Obj(CP_RECCNT, 2), FuzzObj(CP_RECINA, {})}));
    FuzzOut two;
    two.u8(f).u8(0).u32(5).bytes(FuzzCat({recal, run}))
        .u8(1).u32(2).bytes(FuzzCat({rec("c001", L), rec("c002", L)}));
    FuzzWriteSeed(dir, std::string("recal-") + kFiles[f], two.b);
  }
  // A keyed record with its key value, and a short record for the variable file.
  std::vector<uint8_t> kv = FuzzObj(CP_KEYVAL, {'k', '0', '0', '1'});
  FuzzOut k;
  k.u8(3).u8(1).u32(1).bytes(FuzzObj(CP_RECAL, FuzzCat({kv, rec("k001", 20)})));
  FuzzWriteSeed(dir, "keyval-key.rf", k.b);
  FuzzOut v;
  v.u8(2).u8(1).u32(2).bytes(FuzzCat({rec("v1", 3), rec("v2", 40)}));
  FuzzWriteSeed(dir, "short-var.rf", v.b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string seeds = FuzzStart("load");
  FuzzMakeFamily();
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
  FuzzIn in{data, size};
  uint8_t f = in.u8() % 4;
  std::string path = FuzzPath(kFiles[f]);
  LDMHANDLE h = nullptr;
  bool accepted = true;
  for (int batch = 0; batch < 4 && in.more(); ++batch) {
    bool last = (in.u8() & 1) != 0 || batch == 3;
    uint32_t count = in.u32() % 4097;
    std::vector<uint8_t> s = stream(in);
    uint32_t sev;
    if (batch == 0) {
      LodRecFParms p{path.c_str(), &h, last ? 0u : uint32_t{LDM_LOD_MORE}, s.data(), count};
      sev = LDMRouter(LDM_FC_LodRecF, &p) & 0xFFFF;
    } else {
      if (h == nullptr || !FuzzHandleOpen(h)) break;
      LodRecNxtParms p{h, last ? uint32_t{LDM_LOD_LAST} : 0u, s.data(), count};
      sev = LDMRouter(LDM_FC_LodRecNxt, &p) & 0xFFFF;
    }
    accepted = accepted && sev < SEV_ERROR;
    if (last || sev >= SEV_ERROR) break;
  }
  FuzzCloseAll();
  QelRunClearReplies();
  unloadAll(path);
  FuzzCloseAll();
  if (f == 3 && accepted) checkIndex(path);
  QelRunClearReplies();
  FuzzExpectCensus(gBaseline, "a load");
  FuzzRestoreFamily();
  return 0;
}
