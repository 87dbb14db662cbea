// ldm: dump and load.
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
// Loading a dump creates the family from its header, loads the records in
// batches (load command 13/14), creates the alternate indexes and sets the
// settable attributes; a dump that is malformed or cut short is refused
// before anything is created.  --format csv and --format fixed carry only
// records and load into an existing file.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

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

// Reads one csv record at *pPos of the text (quoted fields may hold
// newlines, "" is a quote inside them); false at the end.  *pBad is set for
// a quote left open or text after a closing quote.
bool csvRecord(const std::string &text, size_t *pPos, std::vector<std::string> *pOut, bool *pBad) {
  size_t i = *pPos, n = text.size(), k = 0;
  if (i >= n) return false;
  for (;;) {
    // The strings of pOut are reused from line to line.
    if (pOut->size() <= k) pOut->emplace_back();
    std::string &f = (*pOut)[k++];
    f.clear();
    if (i < n && text[i] == '"') {
      for (++i;; ++i) {
        if (i >= n) { *pBad = true; break; }
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') { f += '"'; ++i; continue; }
          ++i;
          break;
        }
        f += text[i];
      }
      if (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') *pBad = true;
    }
    size_t e = text.find_first_of(",\n", i);
    if (e == std::string::npos) e = n;
    size_t end = e;
    if (end > i && text[end - 1] == '\r') --end;
    f.append(text, i, end - i);
    i = e;
    if (i < n && text[i] == ',') { ++i; continue; }
    if (i < n) ++i;   // the newline
    break;
  }
  pOut->resize(k);
  *pPos = i;
  return true;
}

}  // namespace

void RecordStream::add(uint16_t cp, const char *data, uint32_t cb) {
  // Batches of 1 MiB, then twice as large each up to 64 MiB: a load whose
  // batch warns (a duplicate key an index accepts) is opened afresh for the
  // next one, and each open and close of the family costs.
  size_t cap = size_t{1} << (20 + std::min<size_t>(made ? made - 1 : 0, 6));
  if (batches.empty() || (batches.back().size() + DDM_HDR + cb > cap && counts.back() != 0)) {
    if (sink && batches.size() == 2) {
      // The older batch goes; the newer one waits to learn whether it is last.
      if (!failed && !sink(batches[0], counts[0], false)) failed = true;
      std::swap(batches[0], batches[1]);
      counts[0] = counts[1];
      batches[1].clear();
      counts[1] = 0;
    } else {
      batches.emplace_back();
      counts.push_back(0);
    }
    ++made;
    batches.back().reserve(size_t{1} << (20 + std::min<size_t>(made - 1, 6)));
  }
  std::string &b = batches.back();
  size_t at = b.size();
  b.resize(at + DDM_HDR + cb);
  QelObjWrite(&b[at], cp, data, cb);
  ++counts.back();
  ++total;
  bytes += DDM_HDR + cb;
  if (!sink && budget != 0 && bytes > budget) {
    batches.clear();
    counts.clear();
    overflowed = true;
    sink = [](const std::string &, uint32_t, bool) { return true; };
  }
}

bool RecordStream::finish() {
  if (!sink || failed) return !failed;
  for (size_t i = 0; i < batches.size(); ++i) {
    bool last = i + 1 == batches.size() || counts[i + 1] == 0;
    if (counts[i] != 0 && !sink(batches[i], counts[i], last)) return !(failed = true);
    if (last) break;
  }
  batches.clear();
  counts.clear();
  return true;
}

void AddInactive(RecordStream *pStream, const FileInfo &fi) {
  uint8_t n[4];
  QelPut32(n, fi.recLenCls == CP_RECLENCL_VARIABLE ? 0xFFFFFFFFu : fi.recLen);
  pStream->add(CP_RECINA, reinterpret_cast<const char *>(n), 4);
}

namespace {

// Sends batches to FILE: through the load commands when the library has
// them (the load's handle kept across batches), else by insertion at end of
// file on one exclusive open.
struct Loader {
  std::string file;
  bool byLoad = true;
  LDMHANDLE h = nullptr;
  Open ins;
  Progress bar;
  uint64_t done = 0;
  int rc = kOk;
  Loader(const std::string &f, uint64_t total)
      : file(f), byLoad(Available(LDM_FC_LodRecF)), bar("load", total) {}
  bool send(const std::string &batch, uint32_t n, bool last) {
    Call c;
    if (!byLoad) {
      if (ins.h == nullptr) {
        c = ins.open(file, CP_ACCMTH_1405, LDM_ACC_INS, LDM_SHARE_EXCLUSIVE);
        if (c.sev >= SEV_ERROR) return (rc = Fail(file, c)) == kOk;
      }
      InsRecEFParms p{ins.h, 0, batch.data(), n, nullptr, 0};
      c = Run(LDM_FC_InsRecEF, &p);
      if (c.sev < SEV_ERROR && last) c = ins.close();
    } else if (h == nullptr) {
      LodRecFParms p{file.c_str(), &h, last ? 0u : uint32_t(LDM_LOD_MORE), batch.data(), n};
      c = Run(LDM_FC_LodRecF, &p);
      if (last) h = nullptr;
    } else {
      LodRecNxtParms p{h, last ? uint32_t(LDM_LOD_LAST) : 0u, batch.data(), n};
      c = Run(LDM_FC_LodRecNxt, &p);
      // A following batch that warns (a duplicate key an index accepts,
      // say) ends the load's open; the next batch starts a new load, which
      // goes on at the end of file.
      if (c.sev != SEV_OK || last) h = nullptr;
    }
    if (c.sev >= SEV_ERROR) {
      rc = Fail(file, c);
      return false;
    }
    bar.step(done += n);
    if (last) bar.finish();
    return true;
  }
};

}  // namespace

int LoadStream(const std::string &file, const RecordStream &objs) {
  Loader ld(file, objs.total);
  for (size_t i = 0; i < objs.batches.size(); ++i) {
    bool last = i + 1 == objs.batches.size();
    if (objs.counts[i] != 0 && !ld.send(objs.batches[i], objs.counts[i], last)) return ld.rc;
  }
  return kOk;
}

bool ParseDump(const std::string &text, FamilyImage *d, std::string *pErr) {
  size_t no = 0, pos = 0;
  auto bad = [&](const std::string &why) {
    *pErr = "line " + std::to_string(no) + ": " + why;
    return false;
  };
  const char *b = nullptr;
  size_t n = 0;
  auto nextLine = [&]() {
    if (pos >= text.size()) return false;
    size_t e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size();
    b = text.data() + pos;
    n = e - pos;
    pos = e + 1;
    ++no;
    return true;
  };
  if (!nextLine() || std::string(b, n) != "ldm-dump 1") return bad("not an ldm dump");
  uint32_t expect = 0, next = 1;
  bool inRecords = false, ended = false;
  std::string data;
  while (nextLine()) {
    if (ended) return bad("text after end");
    if (n == 0 || b[0] == '#') continue;
    if (inRecords && n >= 2 && (b[0] == 'r' || b[0] == 'i') && b[1] == ' ') {
      // A record line, read in place: "r N TEXT" or "i N".
      size_t i = 2;
      uint64_t v = 0;
      while (i < n && i < 13 && b[i] >= '0' && b[i] <= '9') v = v * 10 + uint64_t(b[i++] - '0');
      if (i == 2 || i - 2 > 10 || v != next || (i < n && b[i] != ' '))
        return bad("record number out of order");
      if (next > expect) return bad("more records than announced");
      if (b[0] == 'r') {
        if (i >= n || !UnescapeInto(b + i + 1, n - i - 1, &data)) return bad("malformed record text");
        if (data.size() > d->fi.recLen ||
            (d->fi.recLenCls != CP_RECLENCL_VARIABLE && data.size() != d->fi.recLen))
          return bad("record length " + std::to_string(data.size()) + " does not fit the file");
        d->objs.addRecord(data);
      } else {
        if (i != n) return bad("expected a record line");
        AddInactive(&d->objs, d->fi);
      }
      ++next;
      continue;
    }
    std::string line(b, n);
    size_t sp = line.find(' ');
    std::string word = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (inRecords) {
      if (word == "end") {
        if (next - 1 != expect) return bad("dump cut short: " + std::to_string(next - 1) + " of " +
                                           std::to_string(expect) + " records");
        ended = true;
        continue;
      }
      return bad("expected a record line");
    }
    if (word == "class") {
      if (rest == "seq") d->fi.fileClass = CP_FILCLS_SEQUENTIAL;
      else if (rest == "direct") d->fi.fileClass = CP_FILCLS_DIRECT;
      else if (rest == "keyed") d->fi.fileClass = CP_FILCLS_KEYED;
      else return bad("unknown class");
    } else if (word == "reclen") {
      if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string::npos)
        return bad("bad record length");
      d->fi.recLen = static_cast<uint32_t>(std::stoul(rest));
      if (d->fi.recLen == 0 || d->fi.recLen > 64000) return bad("bad record length");
    } else if (word == "reclencl") {
      if (rest == "fixed") d->fi.recLenCls = CP_RECLENCL_FIXED;
      else if (rest == "variable") d->fi.recLenCls = CP_RECLENCL_VARIABLE;
      else return bad("bad record length class");
    } else if (word == "key") {
      if (!ParseKeyFields(rest, &d->key)) return bad("bad key");
    } else if (word == "attr") {
      std::istringstream ls(rest);
      std::string name, cpHex, dataHex, data;
      ls >> name >> cpHex >> dataHex;
      std::string cpb;
      if (!IsDefining(name) || !Unhex(cpHex, &cpb) || cpb.size() != 2 || !Unhex(dataHex, &data))
        return bad("bad attribute");
      std::string obj(DDM_HDR + data.size(), '\0');
      QelObjWrite(obj.data(), static_cast<uint16_t>((uint8_t(cpb[0]) << 8) | uint8_t(cpb[1])),
                  data.data(), static_cast<uint32_t>(data.size()));
      d->defining[name] = obj;
    } else if (word == "altindex") {
      std::istringstream ls(rest);
      FamilyImage::Alt alt;
      std::string k, dup;
      ls >> alt.name >> k >> dup;
      if (alt.name.empty() || alt.name.find('/') != std::string::npos || !ParseKeyFields(k, &alt.key) ||
          (dup != "dup" && dup != "nodup"))
        return bad("bad alternate index");
      alt.dup = dup == "dup";
      d->alts.push_back(alt);
    } else if (word == "records") {
      if (rest.empty() || rest.size() > 10 || rest.find_first_not_of("0123456789") != std::string::npos)
        return bad("bad record count");
      expect = static_cast<uint32_t>(std::stoull(rest));
      if (d->fi.fileClass == 0 || d->fi.recLen == 0 || d->fi.recLenCls == 0)
        return bad("class, reclen and reclencl must come before the records");
      if ((d->fi.fileClass == CP_FILCLS_KEYED) != !d->key.empty())
        return bad("a keyed file needs its key, and only it");
      inRecords = true;
    } else {
      return bad("unknown line '" + word + "'");
    }
  }
  if (!ended) return bad("dump cut short (no end line)");
  return true;
}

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

// ---- a family from its image ------------------------------------------------------

int CreateFamily(const std::string &file, const FamilyImage &d) {
  if (int rc = CreateFamilyFile(file, d)) return rc;
  if (int rc = LoadStream(file, d.objs)) return rc;
  return FinishFamily(file, d);
}

int CreateFamilyFile(const std::string &file, const FamilyImage &d) {
  CreateRecFileParms p{};
  p.FileName = file.c_str();
  p.FileClass = d.fi.fileClass;
  p.RecLen = d.fi.recLen;
  p.RecLenCls = d.fi.recLenCls;
  auto flag = [&](const char *n) {
    auto it = d.defining.find(n);
    return it != d.defining.end() && it->second.size() > DDM_HDR &&
           uint8_t(it->second[DDM_HDR]) == DDM_TRUE;
  };
  if (flag(".DDM_GETCP")) p.CreateFlags |= LDM_CRT_GETCP;
  if (flag(".DDM_INSCP")) p.CreateFlags |= LDM_CRT_INSCP;
  if (flag(".DDM_MODCP")) p.CreateFlags |= LDM_CRT_MODCP;
  if (flag(".DDM_DELCP")) p.CreateFlags |= LDM_CRT_DELCP;
  if (flag(".DDM_FILHDD")) p.CreateFlags |= LDM_CRT_FILHDD;
  if (flag(".DDM_FILSYS")) p.CreateFlags |= LDM_CRT_FILSYS;
  if (flag(".DDM_FILPRT")) p.CreateFlags |= LDM_CRT_FILPRT;
  if (flag(".DDM_KEYDUPCP")) p.CreateFlags |= LDM_CRT_DUPKEYS;
  if (auto it = d.defining.find(".DDM_RTNCLS");
      it != d.defining.end() && it->second.size() >= DDM_HDR + 2 &&
      QelGet16(it->second.data() + DDM_HDR) == CP_RTNCLS_143E)
    p.CreateFlags |= LDM_CRT_RTNCLS;
  std::string keyDef = BuildKeyDef(d.key);
  if (!d.key.empty()) p.pKeyDefBuf = keyDef.data();
  if (auto it = d.defining.find(".DDM_FILINISZ"); it != d.defining.end() && it->second.size() >= 10)
    p.InitFileSiz = QelGet32(it->second.data() + DDM_HDR);
  p.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
  p.DupFilOpt = CP_DUPFILOPT_FAIL;
  p.DftRecOpt = LDM_DFTRECOPT_NONE;
  if (auto it = d.defining.find(".DDM_DFTREC"); it != d.defining.end()) {
    const std::string &o = it->second;
    if (o.size() == DDM_HDR) p.DftRecOpt = CP_DFTRECOPT_INACTIVE;
    else if (o.size() == DDM_HDR + 1 && o[DDM_HDR] == 0x21) p.DftRecOpt = CP_DFTRECOPT_FILL;
    else { p.DftRecOpt = CP_DFTRECOPT_BUF; p.pDftRecBuf = o.data(); }
  }
  Call c = Run(LDM_FC_CreateRecFile, &p);
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  return kOk;
}

int FinishFamily(const std::string &file, const FamilyImage &d) {
  Call c;
  for (auto &alt : d.alts) {
    std::string ak = BuildKeyDef(alt.key);
    CreateAltIndexParms ap{alt.name.c_str(), file.c_str(), alt.dup ? uint32_t(LDM_CRT_DUPKEYS) : 0u,
                           ak.data(), CP_DUPFILOPT_FAIL, nullptr};
    c = Run(LDM_FC_CreateAltIndex, &ap);
    if (c.sev >= SEV_ERROR) return Fail(file, c);
  }
  std::map<std::string, std::string> set;
  for (const char *n : {".DDM_TITLE", ".DDM_MGMCLSNM", ".DDM_STGCLSNM"})
    if (auto it = d.defining.find(n); it != d.defining.end()) set[n] = it->second;
  if (!set.empty()) {
    c = SetInfo(file, set);
    if (c.sev >= SEV_ERROR) return Fail(file, c);
  }
  return kOk;
}

// ---- load ------------------------------------------------------------------------------

namespace {

// The records of a csv or fixed input, added to the stream; "" or what is
// wrong with the input.
std::string parseRecords(const std::string &text, const std::string &fmt, const FileInfo &fi,
                         const std::vector<KeyField> &fields, RecordStream *pOut) {
  bool fixedLen = fi.recLenCls != CP_RECLENCL_VARIABLE;
  if (fmt == "fixed") {
    size_t whole = text.size() / fi.recLen * fi.recLen;
    if (whole != text.size())
      return "ends in a part record (" + std::to_string(text.size() - whole) + " of " +
             std::to_string(fi.recLen) + " bytes)";
    for (size_t at = 0; at < whole; at += fi.recLen) pOut->add(CP_RECORD, text.data() + at, fi.recLen);
    return "";
  }
  std::vector<std::string> cols;
  std::string rec;
  bool bad = false;
  size_t no = 0, pos = 0;
  while (csvRecord(text, &pos, &cols, &bad)) {
    ++no;
    std::string line = "line " + std::to_string(no) + ": ";
    if (bad) return line + "malformed csv";
    if (fields.empty()) {
      if (cols.size() != 1) return line + "one field expected (or give --fields)";
      rec = cols[0];
    } else {
      if (cols.size() != fields.size()) return line + std::to_string(fields.size()) + " fields expected";
      rec.assign(fi.recLen, ' ');
      for (size_t i = 0; i < fields.size(); ++i) {
        if (cols[i].size() > fields[i].len || fields[i].off + fields[i].len > fi.recLen)
          return line + "field " + std::to_string(i + 1) + " does not fit";
        std::memcpy(&rec[fields[i].off], cols[i].data(), cols[i].size());
      }
      if (!fixedLen) rec.resize(rec.find_last_not_of(' ') + 1);
    }
    if (rec.size() > fi.recLen) return line + "record longer than " + std::to_string(fi.recLen);
    if (fixedLen) rec.resize(fi.recLen, ' ');
    pOut->addRecord(rec);
  }
  return "";
}

}  // namespace

// The input is read whole and parsed before anything is made or loaded, so
// that bad input is refused first; an input too large to keep as records
// too is parsed a second time for loading, batch by batch.
int CmdLoad(const Args &a) {
  if (a.pos.empty() || a.pos.size() > 2) return Usage("FILE [INPUT] expected");
  const std::string &file = a.pos[0];
  std::string fmt = a.get("--format", "dump");
  if (fmt != "dump" && fmt != "csv" && fmt != "fixed") return Usage("--format must be dump, csv or fixed");
  std::vector<KeyField> fields;
  if (!parseFields(a.get("--fields"), &fields)) return Usage("bad --fields map");
  std::string text, src = "standard input";
  {
    std::ifstream f;
    std::istream *in = &std::cin;
    if (a.pos.size() == 2 && a.pos[1] != "-") {
      f.open(a.pos[1], std::ios::binary);
      if (!f) return Error(a.pos[1], "cannot be read");
      in = &f;
      src = a.pos[1];
    }
    if (in == &f && f.seekg(0, std::ios::end) && f.tellg() >= 0) {
      // A file is read in one piece into a string of its size.
      text.resize(static_cast<size_t>(f.tellg()));
      f.seekg(0);
      if (!f.read(text.data(), static_cast<std::streamsize>(text.size())))
        return Error(src, "cannot be read");
    } else {
      std::ostringstream all;
      all << in->rdbuf();
      text = std::move(all).str();
    }
  }
  if (!Available(LDM_FC_LodRecF) && !Available(LDM_FC_InsRecEF)) return NotAvailable(file, "load");
  // The first pass keeps what it read while that stays below a budget; a
  // larger input is read again for loading, batch by batch.
  constexpr uint64_t kKeepBudget = 512ull << 20;
  auto feed = [](Loader &ld) {
    return [&ld](const std::string &b, uint32_t n, bool last) { return ld.send(b, n, last); };
  };
  if (fmt == "dump") {
    FamilyImage d;
    d.objs.budget = kKeepBudget;
    std::string err;
    if (!ParseDump(text, &d, &err)) return Error(src, err);
    if (int rc = CreateFamilyFile(file, d)) return rc;
    if (!d.objs.overflowed) {
      if (int rc = LoadStream(file, d.objs)) return rc;
    } else {
      Loader ld(file, d.objs.total);
      FamilyImage again;
      again.objs.sink = feed(ld);
      if (!ParseDump(text, &again, &err)) return Error(src, err);
      if (!again.objs.finish()) return ld.rc;
    }
    return FinishFamily(file, d);
  }
  // csv and fixed: records into an existing file.
  FileInfo fi;
  Call c = QueryInfo(file, &fi);
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  RecordStream first;
  first.budget = kKeepBudget;
  if (std::string err = parseRecords(text, fmt, fi, fields, &first); !err.empty())
    return Error(src, err);
  if (!first.overflowed) return LoadStream(file, first);
  Loader ld(file, first.total);
  RecordStream objs;
  objs.sink = feed(ld);
  (void)parseRecords(text, fmt, fi, fields, &objs);
  if (!objs.finish()) return ld.rc;
  return kOk;
}

}  // namespace ldm
