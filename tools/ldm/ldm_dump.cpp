// ldm: dump - a file written as the portable text dump, as csv or as raw
// fixed-length records.
//
// The portable text dump, one item a line (the record lines hold escaped
// text, so a dump is plain ASCII whatever the records hold):
//
//   ldm-dump 1
//   class keyed                       seq | direct | keyed
//   reclen 64
//   reclencl fixed                    fixed | variable
//   key 0:8,20:4:desc                 keyed files: the key fields
//   attr .DDM_GETCP 1191 f1           every attribute a create or a set gives
//   ...                               back: name, code point, data in hex
//   altindex cust.byname 8:20 dup     each alternate index: name, key, dup|nodup
//   # .DDM_EOFNBR 101                 facts the library keeps itself (counts,
//   # .DDM_FILCRTDT 20261224170000    dates): for the reader, ignored by load
//   records 100                       slots that follow (1 .. EOFNBR - 1)
//   r 1 C0000001 Smith\x00\x00        an active record: number, escaped bytes
//   i 2                               an inactive record
//   end
//
// Loading a dump (ldm_load.cpp) creates the family from its header, loads
// the records in batches (load command 13/14), creates the alternate
// indexes and sets the settable attributes; a dump that is malformed or cut
// short is refused before anything is created.  --format csv and --format
// fixed carry only records and load into an existing file.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>

#include "ldm.h"

namespace ldm {

// Attributes that load gives back through the create (flags, key, default
// record) or a set; every other one is the library's own bookkeeping.
bool IsDefining(const std::string &n) {
  static const char *const names[] = {".DDM_DELCP",  ".DDM_DFTREC", ".DDM_DTACLSNM",
                                      ".DDM_FILHDD", ".DDM_FILINISZ", ".DDM_FILPRT",
                                      ".DDM_FILSYS", ".DDM_GETCP",  ".DDM_INSCP",
                                      ".DDM_KEYDUPCP", ".DDM_MGMCLSNM", ".DDM_MODCP",
                                      ".DDM_RTNCLS", ".DDM_STGCLSNM", ".DDM_TITLE"};
  for (const char *x : names)
    if (n == x) return true;
  return false;
}

namespace {

const char *classWord(uint16_t cls) {
  return cls == CP_FILCLS_KEYED ? "keyed" : cls == CP_FILCLS_DIRECT ? "direct" : "seq";
}

// A field map "OFF:LEN,..." for csv.
bool parseFields(const std::string &s, std::vector<KeyField> *p) {
  return s.empty() ? (p->clear(), true) : ParseKeyFields(s, p);
}

std::string csvField(const std::string &v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string o = "\"";
  for (char ch : v) {
    if (ch == '"') o += '"';
    o += ch;
  }
  return o + "\"";
}

}  // namespace

namespace {

int openOutput(const Args &a, std::ofstream *pf, std::ostream **ppOut) {
  *ppOut = &std::cout;
  if (a.pos.size() >= 2 && a.pos[1] != "-") {
    pf->open(a.pos[1], std::ios::binary | std::ios::trunc);
    if (!*pf) return Error(a.pos[1], "cannot be written");
    *ppOut = pf;
  }
  return kOk;
}

}  // namespace

// ---- dump ------------------------------------------------------------------------------

int CmdDump(const Args &a) {
  if (a.pos.empty() || a.pos.size() > 2) return Usage("FILE [OUTPUT] expected");
  const std::string &file = a.pos[0];
  std::string fmt = a.get("--format", "dump");
  if (fmt != "dump" && fmt != "csv" && fmt != "fixed") return Usage("--format must be dump, csv or fixed");
  std::vector<KeyField> fields;
  if (!parseFields(a.get("--fields"), &fields)) return Usage("bad --fields map");
  uint32_t limit = 0xFFFFFFFF;
  if (a.has("--limit")) {
    std::string l = a.get("--limit");
    if (l.empty() || l.size() > 10 || l.find_first_not_of("0123456789") != std::string::npos)
      return Usage("--limit must be a number");
    limit = static_cast<uint32_t>(std::stoull(l));
  }
  FileInfo fi;
  Call c = QueryInfo(file, &fi);
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  std::ofstream f;
  std::ostream *out = nullptr;
  if (int rc = openOutput(a, &f, &out)) return rc;
  uint32_t slots = fi.eofNbr ? fi.eofNbr - 1 : 0;
  uint32_t shown = std::min(slots, limit);
  if (fmt == "dump") {
    *out << "ldm-dump 1\nclass " << classWord(fi.fileClass) << "\nreclen " << fi.recLen
         << "\nreclencl " << (fi.recLenCls == CP_RECLENCL_VARIABLE ? "variable" : "fixed") << "\n";
    std::vector<KeyField> key;
    if (KeyDefFields(fi.keyDef, &key)) *out << "key " << KeyFieldsText(key) << "\n";
    for (auto &[name, obj] : fi.attrs)
      if (IsDefining(name))
        *out << "attr " << name << " " << Hex(std::string{obj[5], obj[4]})
             << " " << Hex(obj.substr(DDM_HDR)) << "\n";
    for (auto &alt : fi.altIndexes) {
      FileInfo ai;
      c = QueryInfo(DirOf(file) + alt, &ai);
      if (c.sev >= SEV_ERROR) return Fail(DirOf(file) + alt, c);
      std::vector<KeyField> ak;
      (void)KeyDefFields(ai.keyDef, &ak);
      *out << "altindex " << alt << " " << KeyFieldsText(ak) << (ai.dupKeys ? " dup" : " nodup") << "\n";
    }
    for (auto &[name, obj] : fi.attrs)
      if (!IsDefining(name) && name != ".DDM_KEYDEF") {
        if (IsDateAttribute(name) && obj.size() >= 2 * DDM_HDR + 14)
          *out << "# " << name << " " << obj.substr(2 * DDM_HDR, 14) << "\n";
        else if (obj.size() == DDM_HDR + 4)
          *out << "# " << name << " " << QelGet32(obj.data() + DDM_HDR) << "\n";
        else
          *out << "# " << name << " " << Hex(obj.substr(DDM_HDR)) << "\n";
      }
    *out << "records " << shown << "\n";
  }
  Progress bar("dump", shown);
  uint32_t next = 1;
  auto inactiveUpTo = [&](uint32_t n) {
    for (; next < n && next <= shown; ++next)
      if (fmt == "dump") *out << "i " << next << "\n";
  };
  {
    Open o;
    c = o.open(file, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_READ);
    if (c.sev >= SEV_ERROR) return Fail(file, c);
    c = WalkByNumber(o.h, 0, fi.recLen, [&](const Rec &r) {
      if (r.nbr > shown) return false;
      inactiveUpTo(r.nbr);
      if (fmt == "dump") {
        *out << "r " << r.nbr << " " << Escape(r.data) << "\n";
      } else if (fmt == "csv") {
        if (fields.empty()) {
          *out << csvField(r.data) << "\n";
        } else {
          std::string line;
          for (size_t i = 0; i < fields.size(); ++i) {
            std::string v = fields[i].off < r.data.size() ? r.data.substr(fields[i].off, fields[i].len) : "";
            if (i != 0) line += ',';
            line += csvField(v);
          }
          *out << line << "\n";
        }
      } else {
        std::string d = r.data;
        d.resize(fi.recLen, ' ');
        out->write(d.data(), static_cast<std::streamsize>(d.size()));
      }
      next = r.nbr + 1;
      if ((r.nbr & 1023) == 0) bar.step(r.nbr);
      return true;
    });
    if (c.sev >= SEV_ERROR) return Fail(file, c);
  }
  inactiveUpTo(shown + 1);
  if (fmt == "dump") *out << "end\n";
  out->flush();
  bar.finish();
  if (!*out) return Error(a.pos.size() > 1 ? a.pos[1] : "standard output", "write failed");
  return kOk;
}

}  // namespace ldm
