// ldm: verify and repair.
//
// verify holds every index of a family (the primary index of a keyed file,
// every alternate index the file lists) against the index file format, with
// the index checker, and against the records read through the library: each
// active record has its key in each index exactly once under its number,
// and no index holds a pair without its record.
//
// repair dumps the family to FILE.bak.dump (the records read by number
// through the library), copies each index file to <index>.bak, deletes the
// family and creates it afresh from the dump - which builds every index
// anew, record numbers and inactive records as they were - and verifies
// the result.
#include <algorithm>
#include <filesystem>
#include <set>

#include "index/btree_check.h"
#include "ldm.h"

namespace ldm {
namespace {

struct IndexToCheck {
  std::string path;
  std::vector<KeyField> fields;
};

std::string shortHex(const std::string &k) {
  std::string h = Hex(k.substr(0, 16));
  return k.size() > 16 ? h + "..." : h;
}

}  // namespace

int VerifyFamily(const std::string &file, std::vector<std::string> *pProblems, bool) {
  FileInfo fi;
  Call c = QueryInfo(file, &fi);
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  std::vector<IndexToCheck> indexes;
  if (fi.fileClass == CP_FILCLS_KEYED) {
    IndexToCheck ix;
    ix.path = PrimaryIndexPath(file);
    if (ix.path.empty()) pProblems->push_back(file + ": the primary index file is missing");
    else if (KeyDefFields(fi.keyDef, &ix.fields)) indexes.push_back(ix);
  }
  for (auto &alt : fi.altIndexes) {
    IndexToCheck ix;
    ix.path = DirOf(file) + alt;
    FileInfo ai;
    c = QueryInfo(ix.path, &ai);
    if (c.sev >= SEV_ERROR || !KeyDefFields(ai.keyDef, &ix.fields))
      pProblems->push_back(ix.path + ": alternate index cannot be read");
    else
      indexes.push_back(ix);
  }
  // The structure of each index file, and its (key, record) pairs.
  std::vector<std::multiset<std::pair<std::string, uint32_t>>> pairs(indexes.size());
  std::vector<bool> sound(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) {
    btcheck::Result r = btcheck::CheckIndexFile(indexes[i].path);
    sound[i] = r.ok;
    if (!r.ok) {
      pProblems->push_back(BaseOf(indexes[i].path) + ": " + r.error);
      continue;
    }
    pairs[i].insert(r.pairs.begin(), r.pairs.end());
  }
  // The records against every sound index.
  uint32_t slots = fi.eofNbr ? fi.eofNbr - 1 : 0, nRecords = 0;
  {
    Open o;
    c = o.open(file, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_READ);
    if (c.sev >= SEV_ERROR) {
      if (pProblems->empty()) return Fail(file, c);
      pProblems->push_back(file + ": cannot be opened to read its records");
      return kProblems;
    }
    Progress bar("verify", slots);
    c = WalkByNumber(o.h, 0, fi.recLen, [&](const Rec &r) {
      ++nRecords;
      for (size_t i = 0; i < indexes.size(); ++i) {
        if (!sound[i]) continue;
        std::string k = IndexKey(indexes[i].fields, r.data);
        auto it = pairs[i].find({k, r.nbr});
        if (it == pairs[i].end())
          pProblems->push_back(BaseOf(indexes[i].path) + ": record " + std::to_string(r.nbr) +
                               " (key " + shortHex(k) + ") is missing from the index");
        else
          pairs[i].erase(it);
      }
      if ((r.nbr & 1023) == 0) bar.step(r.nbr);
      return true;
    });
    if (c.sev >= SEV_ERROR) {
      pProblems->push_back(file + ": records cannot be read");
      (void)Fail(file, c);
    }
  }
  for (size_t i = 0; i < indexes.size(); ++i)
    for (auto &[k, n] : pairs[i])
      pProblems->push_back(BaseOf(indexes[i].path) + ": entry for record " + std::to_string(n) +
                           " (key " + shortHex(k) + ") has no such record");
  if (pProblems->empty())
    std::printf("%s: sound, %u records, %zu index%s\n", file.c_str(), nRecords, indexes.size(),
                indexes.size() == 1 ? "" : "es");
  return pProblems->empty() ? kOk : kProblems;
}

int CmdVerify(const Args &a) {
  if (a.pos.size() != 1) return Usage("FILE expected");
  std::vector<std::string> problems;
  int rc = VerifyFamily(a.pos[0], &problems, gQuiet);
  for (auto &p : problems) std::printf("%s\n", p.c_str());
  return rc;
}

int CmdRepair(const Args &a) {
  if (a.pos.size() != 1) return Usage("FILE expected");
  const std::string &file = a.pos[0];
  std::string backup = file + ".bak.dump";
  std::error_code ec;
  if (std::filesystem::exists(backup, ec))
    return Error(backup, "exists already; move it away to keep it");
  // 1. The family as it is: a dump (read by record number, so a damaged
  //    index does not stand in the way).
  Args d;
  d.pos = {file, backup};
  d.opt["--quiet"] = "";
  if (int rc = CmdDump(d)) return rc;
  FileInfo fi;
  if (Call c = QueryInfo(file, &fi); c.sev >= SEV_ERROR) return Fail(file, c);
  // 2. Once the dump is checked whole: the old index files kept beside,
  //    byte for byte, and the family removed (alternate indexes first), to
  // 3. be built afresh from the dump, which makes every index anew.
  bool removed = false;
  auto removeOld = [&]() {
    std::vector<std::string> indexes;
    if (std::string p = PrimaryIndexPath(file); !p.empty()) indexes.push_back(p);
    for (auto &alt : fi.altIndexes) indexes.push_back(DirOf(file) + alt);
    for (auto &ix : indexes) {
      std::filesystem::copy_file(ix, ix + ".bak", std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return Error(ix + ".bak", "cannot be written: " + ec.message());
    }
    for (auto &alt : fi.altIndexes) {
      std::string path = DirOf(file) + alt;
      DelFilParms p{path.c_str(), 0};
      Call c = Run(LDM_FC_DelFil, &p);
      if (c.sev >= SEV_ERROR) return Fail(path, c);
    }
    DelFilParms p{file.c_str(), 0};
    Call c = Run(LDM_FC_DelFil, &p);
    if (c.sev >= SEV_ERROR) return Fail(file, c);
    removed = true;
    return int{kOk};
  };
  uint64_t slots = 0;
  if (int rc = LoadDump(file, backup, removeOld, &slots)) {
    if (removed) Error(file, "rebuilding failed; the family is kept in " + backup + " (ldm load)");
    return rc;
  }
  std::printf("%s: rebuilt from %zu records; the old index files are kept as .bak, the old "
              "family as %s\n", file.c_str(), static_cast<size_t>(slots), backup.c_str());
  std::vector<std::string> problems;
  int rc = VerifyFamily(file, &problems, gQuiet);
  for (auto &pr : problems) std::printf("%s\n", pr.c_str());
  return rc;
}

}  // namespace ldm
