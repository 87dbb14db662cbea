// The record-file index checker (see index_check.h).  The data file is read
// with plain file reads; the keys are built with the key layer's BuildKEY
// from the key definition of each index file's AFE; the index files are
// read by the index-file checker, so the engine's cache is not trusted.
#include "index/index_check.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "files/recio.h"
#include "index/btree_check.h"
#include "index/index.h"
#include "qelddm.h"
#include "qelrun.h"

namespace idxcheck {
namespace {

std::string hex(const std::string &k) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < k.size() && i < 16; ++i) {
    s += d[static_cast<uint8_t>(k[i]) >> 4];
    s += d[static_cast<uint8_t>(k[i]) & 15];
  }
  return k.size() > 16 ? s + "..." : s;
}

std::string readAll(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string CheckIndexes(OFI *pBase, std::vector<uint32_t> *pInactive) {
  if (uint16_t sev = FlushKEYCashe(pBase); sev != SEV_OK)
    return "FlushKEYCashe answered " + std::to_string(sev);
  const AFE *a = pBase->pAFE;
  const std::string data = readAll(a->pFileName);
  const uint32_t S = RecioSlotSize(a);
  std::vector<uint8_t> key(LDM_KEYBUF_LEN);
  bool firstIndex = true;
  for (OFI *x = pBase->pNextInOpen; x != nullptr; x = x->pNextInOpen) {
    const std::string name = x->pAFE->pFileName;
    btcheck::Result r = btcheck::CheckIndexFile(name);
    if (!r.ok) return name + ": I1 " + r.error;
    if (firstIndex && pInactive != nullptr) *pInactive = r.inactive;
    firstIndex = false;

    // Expected pairs from the records.
    std::map<std::pair<std::string, uint32_t>, int> want;
    const bool bare = RecioBareSlots(a);
    std::vector<uint8_t> obj(DDM_HDR + S);   // a bare slot's record as its object
    for (uint32_t n = 1; n < a->eofNbr; ++n) {
      size_t off = size_t{n - 1} * S;
      if (off + (bare ? S : uint32_t{DDM_HDR}) > data.size()) break;
      const auto *slot = reinterpret_cast<const uint8_t *>(data.data() + off);
      if (bare) {
        QelObjWrite(obj.data(), CP_RECORD, slot, S);
        slot = obj.data();
      }
      if (QelObjCp(slot) != CP_RECORD) continue;
      if (!bare && QelObjLen(slot) > S) return "record " + std::to_string(n) + " longer than its slot";
      if (BuildKEY(x, slot, key.data(), LDM_KEYBUF_LEN, 1) != SEV_OK) {
        QelRunClearReplies();
        return name + ": record " + std::to_string(n) + " has no key";
      }
      std::string k(reinterpret_cast<const char *>(QelObjData(key.data())), QelObjDataLen(key.data()));
      want[{k, n}] += 1;
    }
    std::map<std::pair<std::string, uint32_t>, int> have;
    for (const auto &p : r.pairs) have[p] += 1;
    for (const auto &[p, cnt] : have) {
      auto it = want.find(p);
      if (it == want.end())
        return name + ": I3 key " + hex(p.first) + " under record " + std::to_string(p.second) +
               " belongs to no active record";
      if (cnt != 1)
        return name + ": I2 key " + hex(p.first) + " of record " + std::to_string(p.second) + " " +
               std::to_string(cnt) + " times";
    }
    for (const auto &[p, cnt] : want)
      if (have.find(p) == have.end())
        return name + ": I2 record " + std::to_string(p.second) + " (key " + hex(p.first) +
               ") missing";
  }
  return "";
}

}  // namespace idxcheck
