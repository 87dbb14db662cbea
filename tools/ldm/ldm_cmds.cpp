// ldm: the commands on files and records - create, stat, get, put, delete,
// scan, index, copy, rename, remove, clear, who.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "index/btree_check.h"
#include "ldm.h"

namespace ldm {
namespace {

// Reads a plain decimal number: a sign, a blank, a hex digit or an empty string is refused, so a
// missing option (read as "") fails here too. *pOut is written only on success, which lets callers
// keep a default in it.
bool parseU32(const std::string &s, uint32_t *pOut) {
  // Ten digits are enough for 4294967295, and the cap keeps strtoull far from its own overflow. It
  // also refuses a small number padded with zeros beyond ten digits.
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  // 4294967295 passes; 4294967296 also has ten digits and is stopped here.
  if (v > 0xFFFFFFFFull) return false;
  *pOut = static_cast<uint32_t>(v);
  return true;
}

// The texts go into the JSON of stat and who without jsonText, so a new one must hold no quote or
// backslash.
const char *className(uint16_t cls) {
  switch (cls) {
    case CP_FILCLS_SEQUENTIAL: return "sequential";
    case CP_FILCLS_DIRECT: return "direct";
    case CP_FILCLS_KEYED: return "keyed";
    case CP_FILCLS_ALTINDEX: return "alternate index";
    default: return "unknown";
  }
}

// One record as a line: number, tab, the record (escaped, or hex).
void printRec(const Args &a, const Rec &r) {
  // The temporary string of Hex or Escape lives to the end of the whole printf statement, so its
  // c_str() stays valid for the call.
  std::printf("%u\t%s\n", r.nbr, a.has("--hex") ? Hex(r.data).c_str() : Escape(r.data).c_str());
}

// The file an open by key goes through (FILE, or ALT in FILE's directory)
// and that index's key fields.
int keyPath(const Args &a, const std::string &file, std::string *pPath,
            std::vector<KeyField> *pFields) {
  *pPath = file;
  // With FILE "d/base", --index "x" gives "d/x", while "e/x" is taken as typed.
  if (a.has("--index")) {
    std::string alt = a.get("--index");
    *pPath = alt.find('/') == std::string::npos ? DirOf(file) + alt : alt;
  }
  FileInfo fi;
  // The attributes are asked of the path chosen above, so with --index the key fields are those of
  // the alternate index and not of FILE.
  Call c = QueryInfo(*pPath, &fi);
  if (c.sev >= SEV_ERROR) return Fail(*pPath, c);
  if (fi.keyDef.empty() || !KeyDefFields(fi.keyDef, pFields))
    return Error(*pPath, "has no key (use --number, or --index ALT)");
  return kOk;
}

// A KEYVAL object of a key value given on the command line; refuses one
// longer than the index's key.
int keyObject(const Args &a, const std::string &path, const std::vector<KeyField> &fields,
              const std::string &text, std::string *pObj) {
  std::string key;
  if (!ValueArg(a, text, &key)) return Usage("malformed key value '" + text + "'");
  uint32_t l = KeyLength(fields);
  // A key shorter than the index's key is accepted and passed on at its own length; an empty one
  // is refused.
  if (key.empty() || key.size() > l)
    return Error(path, "key of " + std::to_string(key.size()) + " bytes; the index's key has " +
                           std::to_string(l));
  // Room for the object header comes first, then the key bytes. The length is passed on
  // explicitly, so zero bytes inside the key are kept.
  pObj->assign(DDM_HDR + key.size(), '\0');
  QelObjWrite(pObj->data(), CP_KEYVAL, key.data(), static_cast<uint32_t>(key.size()));
  return kOk;
}

// Checks that exactly n positional arguments were given. With n = 0, as who uses it, only the
// second test can fail.
int oneFile(const Args &a, size_t n = 1) {
  if (a.pos.size() < n) return Usage(n == 1 ? "FILE missing" : "FILE and NEWFILE needed");
  if (a.pos.size() > n) return Usage("unexpected argument '" + a.pos[n] + "'");
  return kOk;
}

}  // namespace

// ---- create ----------------------------------------------------------------------------

int CmdCreate(const Args &a) {
  // kOk is 0, so a non-zero rc is an exit status to hand straight back. The other commands use the
  // same form.
  if (int rc = oneFile(a)) return rc;
  const std::string &file = a.pos[0];
  // The braces zero the whole block, so InitFileSiz and RecCnt stay 0 when --initial and --count
  // are not given.
  CreateRecFileParms p{};
  p.FileName = file.c_str();
  std::string cls = a.get("--class");
  if (cls == "seq" || cls == "sequential") p.FileClass = CP_FILCLS_SEQUENTIAL;
  else if (cls == "direct") p.FileClass = CP_FILCLS_DIRECT;
  else if (cls == "keyed") p.FileClass = CP_FILCLS_KEYED;
  else return Usage("--class must be seq, direct or keyed");
  // --reclen has no default: without it the empty text fails parseU32 and the usage line is
  // printed.
  if (!parseU32(a.get("--reclen"), &p.RecLen) || p.RecLen == 0 || p.RecLen > 64000)
    return Usage("--reclen must be 1 to 64000");
  p.RecLenCls = a.has("--variable") ? CP_RECLENCL_VARIABLE : CP_RECLENCL_FIXED;
  p.CreateFlags = LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP;
  // Direct and keyed files get the delete capability in any case; a sequential file gets it only
  // with --delete.
  if (p.FileClass != CP_FILCLS_SEQUENTIAL || a.has("--delete")) p.CreateFlags |= LDM_CRT_DELCP;
  // Declared outside the block below because p.pKeyDefBuf points into it until the create has run.
  std::string keyDef;
  if (p.FileClass == CP_FILCLS_KEYED) {
    std::vector<KeyField> fields;
    if (!ParseKeyFields(a.get("--key"), &fields))
      return Usage("a keyed file needs --key OFF:LEN[:desc],...");
    keyDef = BuildKeyDef(fields);
    p.pKeyDefBuf = keyDef.data();
    if (a.has("--dup")) p.CreateFlags |= LDM_CRT_DUPKEYS;
  } else if (a.has("--key") || a.has("--dup")) {
    // Refused instead of ignored, so that nobody ends up with a file without the key they asked
    // for.
    return Usage("--key and --dup are for keyed files");
  }
  if (a.has("--initial") && !parseU32(a.get("--initial"), &p.InitFileSiz))
    return Usage("--initial must be a number of records");
  p.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
  if (a.has("--max")) {
    uint32_t m = 0;
    // MaxFileSiz is a signed field, so the largest value taken is 0x7FFFFFFF, although parseU32
    // would accept twice that.
    if (!parseU32(a.get("--max"), &m) || m > 0x7FFFFFFF) return Usage("--max must be a record number");
    p.MaxFileSiz = static_cast<int32_t>(m);
  }
  std::string d = a.get("--defaults", "none");
  if (d == "none") p.DftRecOpt = LDM_DFTRECOPT_NONE;
  else if (d == "fill") p.DftRecOpt = CP_DFTRECOPT_FILL;
  else if (d == "inactive") p.DftRecOpt = CP_DFTRECOPT_INACTIVE;
  else return Usage("--defaults must be none, fill or inactive");
  if (a.has("--count") && !parseU32(a.get("--count"), &p.RecCnt))
    return Usage("--count must be a number of records");
  p.DupFilOpt = CP_DUPFILOPT_FAIL;
  Call c = Run(LDM_FC_CreateRecFile, &p);
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  return kOk;
}

// ---- stat ------------------------------------------------------------------------------

namespace {

// keys counts distinct key values and entries counts key and record pairs, so they differ only
// where a key has duplicates. error goes with ok being false.
struct IndexStat {
  std::string name, keyFields;
  bool dup = false, ok = false;
  std::string error;
  uint32_t levels = 0, blocks = 0, fileBlocks = 0, keys = 0, entries = 0, inactive = 0;
  double fill = 0;
};

// Takes its figures from the index checker, which reads the index file itself. The result is
// filled in whether or not the check succeeded, so a damaged index is still listed, with ok false.
IndexStat indexStat(const std::string &path, const std::string &keyFields, bool dup) {
  IndexStat s;
  s.name = BaseOf(path);
  s.keyFields = keyFields;
  s.dup = dup;
  btcheck::Result r = btcheck::CheckIndexFile(path);
  s.ok = r.ok;
  s.error = r.error;
  s.levels = r.depth;
  s.blocks = r.keyBlocks + r.recBlocks + r.inactBlocks;
  s.fileBlocks = r.fileBlocks;
  s.entries = static_cast<uint32_t>(r.pairs.size());
  s.inactive = static_cast<uint32_t>(r.inactive.size());
  // Counts a key where it differs from its predecessor, which relies on equal keys being
  // neighbours in pairs. Keys A, A, B give 2 keys and 3 entries.
  for (size_t i = 0; i < r.pairs.size(); ++i)
    if (i == 0 || r.pairs[i].first != r.pairs[i - 1].first) ++s.keys;
  // A key block holds (4060 / (L + 12)) keys at most.
  uint32_t maxKeys = r.keyLen ? 4060 / (r.keyLen + 12) : 0;
  // With 8-byte keys a block holds 4060 / 20 = 203 keys, so 406 keys in 3 blocks give 406 / 609,
  // or 66.7%. Without key blocks or a usable key length the fill stays 0, which avoids a division
  // by zero.
  if (r.keyBlocks && maxKeys) s.fill = 100.0 * s.keys / (double(r.keyBlocks) * maxKeys);
  return s;
}

std::string jsonText(const std::string &s) {
  std::string o = "\"";
  for (char ch : s) {
    uint8_t b = static_cast<uint8_t>(ch);
    if (ch == '"' || ch == '\\') { o += '\\'; o += ch; }
    else if (b < 0x20 || b >= 0x7F) { char buf[8]; std::snprintf(buf, sizeof buf, "\\u%04x", b); o += buf; }
    else o += ch;
  }
  return o + "\"";
}

// Gives "" when the attribute is absent or too short, so callers can print the result without a
// test.
std::string dateText(const FileInfo &fi, const char *name) {
  auto it = fi.attrs.find(name);
  // A date attribute holds a 20-byte date object: 14 digits after its header.
  if (it == fi.attrs.end() || it->second.size() < 2 * DDM_HDR + 14) return "";
  // Two headers are skipped, the attribute's own and that of the date object inside it.
  std::string d = it->second.substr(2 * DDM_HDR, 14);
  // The digits 20240131235907 become 2024-01-31 23:59:07.
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " + d.substr(8, 2) +
         ":" + d.substr(10, 2) + ":" + d.substr(12, 2);
}

}  // namespace

// Collects everything first, from the attributes, a walk over the records and the index checker,
// and only then prints, so a failed call leaves no half-written JSON.
int CmdStat(const Args &a) {
  if (int rc = oneFile(a)) return rc;
  const std::string &file = a.pos[0];
  FileInfo fi;
  Call c = QueryInfo(file, &fi);
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  uint32_t active = 0;
  {
    // The inner block closes this open through its destructor before the index files are read
    // below.
    Open o;
    c = o.open(file, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_ALL);
    if (c.sev >= SEV_ERROR) return Fail(file, c);
    // The cursor returns active records only, so counting the calls counts them; LDM_AF_NODATA is
    // passed because the contents are not needed.
    c = WalkByNumber(o.h, LDM_AF_NODATA, fi.recLen, [&](const Rec &) { ++active; return true; });
    if (c.sev >= SEV_ERROR) return Fail(file, c);
  }
  // eofNbr is one past the last slot, so 101 means 100 slots. The test for 0 keeps the unsigned
  // subtraction from wrapping.
  uint32_t slots = fi.eofNbr ? fi.eofNbr - 1 : 0;
  std::vector<KeyField> fields;
  std::vector<IndexStat> idx;
  if (!fi.keyDef.empty() && KeyDefFields(fi.keyDef, &fields)) {
    std::string prim = PrimaryIndexPath(file);
    if (!prim.empty()) idx.push_back(indexStat(prim, KeyFieldsText(fields), fi.dupKeys));
  }
  // The results of the two calls below are dropped on purpose: an alternate index whose attributes
  // can't be read still gets its line, with whatever the checker finds in it.
  for (auto &alt : fi.altIndexes) {
    FileInfo ai;
    std::vector<KeyField> af;
    (void)QueryInfo(DirOf(file) + alt, &ai);
    (void)KeyDefFields(ai.keyDef, &af);
    idx.push_back(indexStat(DirOf(file) + alt, KeyFieldsText(af), ai.dupKeys));
  }
  const char *lencls = fi.recLenCls == CP_RECLENCL_VARIABLE ? "variable" : "fixed";
  if (a.has("--json")) {
    // The attributes were read before the walk, and the file is open to others, so active can come
    // out above slots. The std::min then makes inactive 0 where the plain subtraction would wrap
    // to a huge number.
    std::printf("{\"file\": %s, \"class\": \"%s\", \"reclen\": %u, \"reclencl\": \"%s\", "
                "\"records\": %u, \"active\": %u, \"inactive\": %u, \"eofnbr\": %u, "
                "\"filsiz\": %u, \"filbytcn\": %u, \"filinisz\": %u, \"maxarnb\": %u, "
                "\"created\": %s, \"key\": %s, \"dupkeys\": %s, \"indexes\": [",
                jsonText(file).c_str(), className(fi.fileClass), fi.recLen, lencls, slots,
                active, slots - std::min(slots, active), fi.eofNbr, fi.u32Attr(".DDM_FILSIZ"),
                fi.u32Attr(".DDM_FILBYTCN"), fi.u32Attr(".DDM_FILINISZ"),
                fi.u32Attr(".DDM_MAXARNB"), jsonText(dateText(fi, ".DDM_FILCRTDT")).c_str(),
                fields.empty() ? "null" : jsonText(KeyFieldsText(fields)).c_str(),
                fi.dupKeys ? "true" : "false");
    // The JSON tells a damaged index only by "sound": false; the checker's error text appears just
    // in the plain form below.
    for (size_t i = 0; i < idx.size(); ++i) {
      auto &s = idx[i];
      std::printf("%s{\"name\": %s, \"key\": %s, \"dupkeys\": %s, \"levels\": %u, "
                  "\"blocks\": %u, \"file_blocks\": %u, \"keys\": %u, \"entries\": %u, "
                  "\"fill_pct\": %.1f, \"inactive_list\": %u, \"sound\": %s}",
                  i ? ", " : "", jsonText(s.name).c_str(), jsonText(s.keyFields).c_str(),
                  s.dup ? "true" : "false", s.levels, s.blocks, s.fileBlocks, s.keys, s.entries,
                  s.fill, s.inactive, s.ok ? "true" : "false");
    }
    std::printf("]}\n");
    return kOk;
  }
  std::printf("file        %s\n", file.c_str());
  std::printf("class       %s (0x%04X)\n", className(fi.fileClass), fi.fileClass);
  std::printf("record      %u bytes, %s length\n", fi.recLen, lencls);
  std::printf("records     %u slots: %u active, %u inactive (end of file at %u)\n", slots,
              active, slots - std::min(slots, active), fi.eofNbr);
  std::printf("extents     size %u records, %u KiB, initial %u records\n",
              fi.u32Attr(".DDM_FILSIZ"), fi.u32Attr(".DDM_FILBYTCN"),
              fi.u32Attr(".DDM_FILINISZ"));
  std::printf("created     %s\n", dateText(fi, ".DDM_FILCRTDT").c_str());
  std::printf("capability  get %s, insert %s, modify %s, delete %s\n",
              fi.boolAttr(".DDM_GETCP") ? "yes" : "no", fi.boolAttr(".DDM_INSCP") ? "yes" : "no",
              fi.boolAttr(".DDM_MODCP") ? "yes" : "no", fi.boolAttr(".DDM_DELCP") ? "yes" : "no");
  if (!fields.empty())
    std::printf("key         %s%s\n", KeyFieldsText(fields).c_str(),
                fi.dupKeys ? ", duplicates allowed" : "");
  for (auto &s : idx)
    std::printf("index       %s: key %s%s, %u levels, %u blocks in use of %u, %u keys, "
                "%u entries, fill %.1f%%, inactive list %u%s\n",
                s.name.c_str(), s.keyFields.c_str(), s.dup ? " dup" : "", s.levels, s.blocks,
                s.fileBlocks, s.keys, s.entries, s.fill, s.inactive,
                s.ok ? "" : (" (DAMAGED: " + s.error + ")").c_str());
  return kOk;
}

// ---- get, put, delete ------------------------------------------------------------------

namespace {

// Reaches one record by --number or --key with the given function codes;
// the open is left on it.  pRec gets the record.
int reach(const Args &a, Open *pOpen, uint32_t intents, bool update, Rec *pRec) {
  const std::string &file = a.pos[0];
  // The two sides are equal when both options are given or neither is, so this one test demands
  // exactly one of them.
  if (a.has("--number") == a.has("--key")) return Usage("give --key K or --number N");
  // Larger than the 64000 bytes that create allows for a record, which leaves room for the headers
  // around it.
  std::vector<uint8_t> buf(70000);
  Call c;
  // The update commands hold the record they reach without being asked.
  uint32_t flags = LDM_AF_RECNBR, knownNbr = 0;
  if (a.has("--number")) {
    uint32_t n = 0;
    if (!parseU32(a.get("--number"), &n) || n == 0) return Usage("--number must be 1 or more");
    if (a.has("--index")) return Usage("--index goes with --key");
    c = pOpen->open(file, CP_ACCMTH_1405, intents, LDM_SHARE_ALL);
    if (c.sev >= SEV_ERROR) return Fail(file, c);
    // Positioning by number takes no record-number bit: the number is known.
    SetNbrParms p{pOpen->h, flags & ~uint32_t(LDM_AF_RECNBR), n, buf.data(),
                  static_cast<uint32_t>(buf.size())};
    // The update form also holds the record, which delete needs so that it is still the same one
    // when DelRec runs.
    c = Run(update ? LDM_FC_SetUpdNb : LDM_FC_SetNbr, &p);
    knownNbr = n;
  } else {
    std::string path;
    std::vector<KeyField> fields;
    // path becomes the alternate index when --index is given. That path is opened below, and the
    // key is measured against that index's fields.
    if (int rc = keyPath(a, file, &path, &fields)) return rc;
    std::string kv;
    if (int rc = keyObject(a, path, fields, a.get("--key"), &kv)) return rc;
    c = pOpen->open(path, CP_ACCMTH_1405, intents, LDM_SHARE_ALL);
    if (c.sev >= SEV_ERROR) return Fail(path, c);
    if (update) {
      SetUpdKyParms p{pOpen->h, flags, kv.data(), buf.data(), static_cast<uint32_t>(buf.size())};
      c = Run(LDM_FC_SetUpdKy, &p);
    } else {
      // CP_RELOPR_EQ asks for an equal key; scan uses the same call with other operators to find a
      // starting point.
      SetKeyParms p{pOpen->h, flags, kv.data(), CP_RELOPR_EQ, buf.data(),
                    static_cast<uint32_t>(buf.size())};
      c = Run(LDM_FC_SetKey, &p);
    }
  }
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  std::vector<Rec> recs;
  // The reply to a positioning by number carries no record number, so the count is started one
  // below it: for --number 7 last is 6 and the record is taken as 7. By key, the reply was asked
  // to carry the number and last starts at 0.
  uint32_t last = knownNbr ? knownNbr - 1 : 0;
  // The whole buffer size is passed, not the length of the reply; the record count of 1 tells the
  // parser where to stop.
  if (!ParseGroups(buf.data(), static_cast<uint32_t>(buf.size()), 1, &recs, &last) || recs.empty())
    return Error(file, "the library answered no record");
  *pRec = recs[0];
  return kOk;
}

}  // namespace

// The Open lives here and not in reach, so the file stays open until the command returns and its
// destructor closes it.
int CmdGet(const Args &a) {
  if (int rc = oneFile(a)) return rc;
  Open o;
  Rec r;
  if (int rc = reach(a, &o, LDM_ACC_GET, false, &r)) return rc;
  printRec(a, r);
  return kOk;
}

int CmdDelete(const Args &a) {
  if (int rc = oneFile(a)) return rc;
  // Asked before the file is opened, so a library without the command gives its plain answer and
  // no record is held for nothing.
  if (!Available(LDM_FC_DelRec)) return NotAvailable(a.pos[0], "delete");
  Open o;
  Rec r;
  // The get intent is needed to reach the record and the delete intent to remove it. Passing true
  // for update keeps the record held between the two calls.
  if (int rc = reach(a, &o, LDM_ACC_GET | LDM_ACC_DEL, true, &r)) return rc;
  // DelRec is given no record number: it acts on the record the open stands on. Nothing may move
  // the cursor between reach and this call.
  DelRecParms p{o.h, 0};
  Call c = Run(LDM_FC_DelRec, &p);
  if (c.sev >= SEV_ERROR) return Fail(a.pos[0], c);
  std::printf("deleted %u\n", r.nbr);
  return kOk;
}

int CmdPut(const Args &a) {
  if (a.pos.size() != 2) return Usage("FILE and RECORD needed");
  const std::string &file = a.pos[0];
  std::string data;
  if (!ValueArg(a, a.pos[1], &data)) return Usage("malformed record value");
  FileInfo fi;
  Call c = QueryInfo(file, &fi);
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  // Tested before the padding below, because the resize would silently cut a longer record down to
  // size.
  if (data.size() > fi.recLen)
    return Error(file, "record of " + std::to_string(data.size()) + " bytes; the file's are " +
                           std::to_string(fi.recLen));
  // A short record of a fixed-length file is filled with blanks.
  if (fi.recLenCls != CP_RECLENCL_VARIABLE) data.resize(fi.recLen, ' ');
  // Must come after the padding, since the object is sized from the final length of data.
  std::string rec(DDM_HDR + data.size(), '\0');
  QelObjWrite(rec.data(), CP_RECORD, data.data(), static_cast<uint32_t>(data.size()));
  bool keyed = fi.fileClass == CP_FILCLS_KEYED;
  Open o;
  c = o.open(file, CP_ACCMTH_1405, LDM_ACC_GET | LDM_ACC_INS,
             LDM_SHARE_ALL);
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  uint32_t nbr = 0;
  // --number wins over the file class, so a keyed file can be given a record at a chosen number
  // too. Without it a keyed file is inserted into by key, and other files grow at the end.
  if (a.has("--number")) {
    if (!parseU32(a.get("--number"), &nbr) || nbr == 0) return Usage("--number must be 1 or more");
    InsRecNbParms p{o.h, 0, rec.data(), nullptr, 0, nbr, 1};
    c = Run(LDM_FC_InsRecNb, &p);
  } else if (keyed) {
    // The library writes the new record's number straight into nbr.
    InsRecKyParms p{o.h, LDM_AF_RECNBR, rec.data(), &nbr, 1};
    c = Run(LDM_FC_InsRecKy, &p);
  } else {
    // The insert at the end answers with an object in this small buffer instead of a plain number.
    // It is read only when it is a CP_RECNBR object; otherwise nbr stays 0.
    uint8_t fb[64] = {};
    InsRecEFParms p{o.h, LDM_AF_RECNBR, rec.data(), 1, fb, sizeof fb};
    c = Run(LDM_FC_InsRecEF, &p);
    if (c.sev < SEV_ERROR && QelObjCp(fb) == CP_RECNBR) nbr = QelObjRead32(fb);
  }
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  // Closed by hand because the destructor can't report a failure. "put" is printed only once the
  // close has succeeded.
  Call cc = o.close();
  if (cc.sev >= SEV_ERROR) return Fail(file, cc);
  std::printf("put %u\n", nbr);
  return kOk;
}

// ---- scan ------------------------------------------------------------------------------

int CmdScan(const Args &a) {
  if (int rc = oneFile(a)) return rc;
  const std::string &file = a.pos[0];
  uint32_t limit = 0xFFFFFFFF;
  if (a.has("--limit") && !parseU32(a.get("--limit"), &limit)) return Usage("--limit must be a number");
  FileInfo fi;
  Call c = QueryInfo(file, &fi);
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  // Key order is the default for a keyed file or when --index is given; --by-number overrides
  // both.
  bool byKey = !a.has("--by-number") && (fi.fileClass == CP_FILCLS_KEYED || a.has("--index"));
  bool rev = a.has("--reverse");
  std::vector<uint8_t> buf(1u << 20);
  uint32_t shown = 0;
  if (!byKey) {
    // Record-number order: --from and --to are record numbers.
    uint32_t from = 1, to = 0xFFFFFFFF;
    if (a.has("--from") && !parseU32(a.get("--from"), &from)) return Usage("--from must be a record number here");
    if (a.has("--to") && !parseU32(a.get("--to"), &to)) return Usage("--to must be a record number here");
    Open o;
    c = o.open(file, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_ALL);
    if (c.sev >= SEV_ERROR) return Fail(file, c);
    if (!rev) {
      // The walk starts at the first record and passes over those below from, so a high --from
      // still reads all before it. Returning ++shown < limit stops at the last wanted record
      // without fetching one more.
      c = WalkByNumber(o.h, 0, fi.recLen, [&](const Rec &r) {
        if (r.nbr < from) return true;
        if (r.nbr > to || shown >= limit) return false;
        printRec(a, r);
        return ++shown < limit;
      });
    } else {
      // Backward, the cursor starts behind the last record and steps down one record per call.
      SetEOFParms e{o.h};
      c = Run(LDM_FC_SetEOF, &e);
      while (c.sev < SEV_ERROR && shown < limit) {
        uint32_t got = 0;
        SetPrvParms p{o.h, LDM_AF_RECNBR, buf.data(), static_cast<uint32_t>(buf.size()), 1, &got};
        c = Run(LDM_FC_SetPrv, &p);
        if (c.sev >= SEV_ERROR || got == 0) break;
        std::vector<Rec> recs;
        uint32_t last = 0;
        if (!ParseGroups(buf.data(), static_cast<uint32_t>(buf.size()), got, &recs, &last)) break;
        bool stop = false;
        for (auto &r : recs) {
          // Numbers fall here, so those above to are skipped and the first one below from ends the
          // scan: --from 5 --to 8 prints 8, 7, 6, 5. In key order it is different: there --from is
          // where a reverse scan starts.
          if (r.nbr > to) continue;
          if (r.nbr < from) { stop = true; break; }
          printRec(a, r);
          if (++shown >= limit) break;
        }
        // CP_RPY_120B is taken as the end of the file. It is tested after the printing, so a
        // record that came with it is not lost.
        if (stop || c.has(CP_RPY_120B)) break;
      }
    }
    if (c.sev >= SEV_ERROR) return Fail(file, c);
    return kOk;
  }
  std::string path;
  std::vector<KeyField> fields;
  if (int rc = keyPath(a, file, &path, &fields)) return rc;
  std::string toKey;
  if (a.has("--to")) {
    std::string t;
    if (!ValueArg(a, a.get("--to"), &t)) return Usage("malformed --to key");
    // In index form, for comparing with the index form of each record's key.
    std::string full = t;
    // A short --to key is filled with zero bytes to the full key length, so that each field below
    // has bytes to copy. The filler is cut off again at the end.
    full.resize(KeyLength(fields), '\0');
    std::string rec(64000, '\0');
    uint32_t pos = 0;
    // IndexKey works on records, so the key's bytes are laid out in a blank record at the offsets
    // of their fields. With fields 10:2 and 0:3, the first two key bytes go to offset 10 and the
    // next three to offset 0.
    for (auto &f : fields) { std::memcpy(&rec[f.off], full.data() + pos, f.len); pos += f.len; }
    // In a descending field the byte 0x41 becomes 0xBE, so one comparison serves both directions
    // of a field. Cutting to the typed length makes --to a prefix.
    toKey = IndexKey(fields, rec).substr(0, t.size());
  }
  Open o;
  c = o.open(path, CP_ACCMTH_1405, LDM_ACC_GET, LDM_SHARE_ALL);
  if (c.sev >= SEV_ERROR) return Fail(path, c);
  // Tells whether a record lies beyond --to. Only as many bytes as were typed are compared, so
  // --to AB still shows ABZ and stops at AC. An empty toKey means no end. It computes the key from
  // r.data, so the key walk must fetch the record data.
  auto past = [&](const Rec &r) {
    if (toKey.empty()) return false;
    std::string k = IndexKey(fields, r.data).substr(0, toKey.size());
    return rev ? k < toKey : k > toKey;
  };
  // The first record: by --from, or the first (last) key.
  if (a.has("--from")) {
    std::string kv;
    if (int rc = keyObject(a, path, fields, a.get("--from"), &kv)) return rc;
    // With no equal key, a forward scan begins at the next higher one and a reverse scan at the
    // next lower one.
    SetKeyParms p{o.h, LDM_AF_RECNBR, kv.data(), rev ? uint16_t(CP_RELOPR_EQLT) : uint16_t(CP_RELOPR_EQGT),
                  buf.data(), static_cast<uint32_t>(buf.size())};
    c = Run(LDM_FC_SetKey, &p);
  } else {
    SetKeyFrParms p{o.h, LDM_AF_RECNBR, buf.data(), static_cast<uint32_t>(buf.size())};
    c = Run(rev ? LDM_FC_SetKeyLs : LDM_FC_SetKeyFr, &p);
  }
  if (c.sev >= SEV_ERROR) {
    if (c.has(CP_RPY_1225) || c.has(CP_RPY_120B)) return kOk;   // no such key: nothing to show
    return Fail(path, c);
  }
  std::vector<Rec> recs;
  uint32_t last = 0;
  if (ParseGroups(buf.data(), static_cast<uint32_t>(buf.size()), 1, &recs, &last) && !recs.empty()) {
    // The first record comes from the positioning call and not from the loop, so the end key and a
    // limit of 0 need a test of their own here.
    if (past(recs[0]) || limit == 0) return kOk;
    printRec(a, recs[0]);
    ++shown;
  }
  // The end reply is looked at only here, after the batch it came with has been printed. If it
  // came with the first record, no further call is made.
  while (shown < limit && !c.has(CP_RPY_120B)) {
    uint32_t got = 0;
    // A batch never asks for more than is still to be shown: with --limit 300 the first record is
    // followed by batches of up to 256 and then 43.
    SetKeyNxParms p{o.h, LDM_AF_RECNBR, buf.data(), static_cast<uint32_t>(buf.size()),
                    std::min<uint32_t>(256, limit - shown), &got};
    c = Run(rev ? LDM_FC_SetKeyPr : LDM_FC_SetKeyNx, &p);
    if (c.sev >= SEV_ERROR) return Fail(path, c);
    recs.clear();
    last = 0;
    if (!ParseGroups(buf.data(), static_cast<uint32_t>(buf.size()), got, &recs, &last)) break;
    for (auto &r : recs) {
      if (past(r)) return kOk;
      printRec(a, r);
      if (++shown >= limit) break;
    }
    // An empty batch without the end reply would otherwise repeat this loop for ever.
    if (got == 0) break;
  }
  return kOk;
}

// ---- family commands -------------------------------------------------------------------

int CmdIndex(const Args &a) {
  if (int rc = oneFile(a)) return rc;
  if (!a.has("--create")) return Usage("--create ALT needed");
  std::vector<KeyField> fields;
  if (!ParseKeyFields(a.get("--key"), &fields)) return Usage("--key OFF:LEN[:desc],... needed");
  std::string keyDef = BuildKeyDef(fields);
  // Passed to the library as typed; unlike --index of get and scan, it is not placed in FILE's
  // directory here. The string must outlive the call, since p holds only a pointer to it.
  std::string alt = a.get("--create");
  CreateAltIndexParms p{alt.c_str(), a.pos[0].c_str(), a.has("--dup") ? uint32_t(LDM_CRT_DUPKEYS) : 0u,
                        keyDef.data(), CP_DUPFILOPT_FAIL, nullptr};
  Call c = Run(LDM_FC_CreateAltIndex, &p);
  if (c.sev >= SEV_ERROR) return Fail(a.pos[0], c);
  return kOk;
}

namespace {

// Bytes of a family's record file and primary index as they stand: the
// copy's bar compares the new family's with the old one's.
uint64_t familyBytes(const std::string &path) {
  uint64_t n = 0;
  std::error_code ec;
  // A file without a primary index gives "" as the second path, which is skipped.
  for (const std::string &f : {path, PrimaryIndexPath(path)}) {
    if (f.empty()) continue;
    uintmax_t cb = std::filesystem::file_size(f, ec);
    // A file that can't be measured adds nothing. That is normal for the new family, whose files
    // do not exist when the copy begins.
    if (!ec) n += cb;
  }
  return n;
}

}  // namespace

int CmdCopy(const Args &a) {
  if (int rc = oneFile(a, 2)) return rc;
  CopyFileParms p{a.pos[0].c_str(), a.pos[1].c_str(), 0, nullptr, CP_TOFILEOLD_NOTEXIST,
                  CP_TOFILENEW_CREATE};
  // The copy is one command: while it runs, a second thread draws how far
  // the new family's files have grown against the old one's, once the copy
  // has taken more than half a second.
  Progress bar("copy", familyBytes(a.pos[0]));
  // The only signal from this thread to the watcher; it is atomic because both use it at the same
  // time.
  std::atomic<bool> copied{false};
  std::thread watcher;
  // Without a bar no thread is started, which is why the join below asks joinable first.
  if (bar.on) {
    watcher = std::thread([&] {
      using namespace std::chrono_literals;
      // Ticks of 50 ms: the first drawing comes at tick 10, after eleven sleeps or about 550 ms.
      // The short sleep also keeps the wait at the join small.
      for (int tick = 0; !copied.load(); ++tick) {
        std::this_thread::sleep_for(50ms);
        // The new files may outgrow the old ones, so the figure is capped at the bar's total. The
        // flag is read again because the copy may have ended during the sleep.
        if (tick >= 10 && !copied.load()) bar.step(std::min(familyBytes(a.pos[1]), bar.total));
      }
    });
  }
  Call c = Run(LDM_FC_CopyFile, &p);
  // Must be set before the join, or the watcher would loop for ever and the join would never
  // return.
  copied = true;
  // From here on only this thread touches bar, so its fields can be read and changed below without
  // a lock.
  if (watcher.joinable()) watcher.join();
  if (bar.shown == ~0ull) bar.on = false;  // over before the bar was drawn
  if (c.sev >= SEV_ERROR) {
    // Ends the bar's line so that the error message starts on a line of its own.
    if (bar.on) std::fprintf(stderr, "\n");
    bar.on = false;
    return Fail(a.pos[0], c);
  }
  return kOk;
}

int CmdRename(const Args &a) {
  if (int rc = oneFile(a, 2)) return rc;
  RnmFilParms p{a.pos[0].c_str(), a.pos[1].c_str()};
  Call c = Run(LDM_FC_RnmFil, &p);
  if (c.sev >= SEV_ERROR) return Fail(a.pos[0], c);
  return kOk;
}

int CmdRemove(const Args &a) {
  if (int rc = oneFile(a)) return rc;
  // Without --erase no flag is passed and the library does its ordinary delete.
  DelFilParms p{a.pos[0].c_str(), a.has("--erase") ? uint32_t(LDM_FIL_ERASE) : 0u};
  Call c = Run(LDM_FC_DelFil, &p);
  if (c.sev >= SEV_ERROR) return Fail(a.pos[0], c);
  return kOk;
}

int CmdClear(const Args &a) {
  if (int rc = oneFile(a)) return rc;
  ClrFilParms p{a.pos[0].c_str(), a.has("--erase") ? uint32_t(LDM_FIL_ERASE) : 0u};
  Call c = Run(LDM_FC_ClrFil, &p);
  if (c.sev >= SEV_ERROR) return Fail(a.pos[0], c);
  return kOk;
}

// ---- who ------------------------------------------------------------------------------

namespace {

// The whole list of the system's opens and record locks (command 49).  The
// first call learns the counts; opens made between two calls make the list
// grow, so the buffer has room to spare and the call is repeated while the
// list still does not fit.
struct OpensList {
  std::vector<LDMOpenEntry> opens;
  std::vector<LDMLockEntry> locks;
};
// Fills pList only when the library answers SEV_OK. A list that still does not fit after the last
// try comes back as a warning with both lists empty, so callers must test for SEV_OK and not just
// for an error.
Call queryOpens(OpensList *pList) {
  uint32_t nOpens = 0, nLocks = 0;
  // No buffer on the first call. With nothing open it can already answer SEV_OK with counts of 0,
  // and the loop is then skipped.
  QueryOpensParms p{nullptr, 0, &nOpens, &nLocks};
  Call c = Run(LDM_FC_QueryOpens, &p);
  std::vector<uint64_t> buf;   // 8-byte aligned, as the entries need
  for (int tries = 0; tries < 8 && c.sev == SEV_WARNING && c.has(CP_RPY_F21A); ++tries) {
    // Computed in 64 bits so that large counts can't wrap before the size test below. Each repeat
    // uses the counts the last call wrote, plus room for 16 more of each kind.
    uint64_t cb = (uint64_t{nOpens} + 16) * sizeof(LDMOpenEntry) +
                  (uint64_t{nLocks} + 16) * sizeof(LDMLockEntry);
    if (cb > 0xFFFFFFF0ull) break;
    // The extra word covers the remainder of the division: 100 bytes give 13 words, or 104 bytes.
    // The limit above keeps this rounded size within 32 bits as well.
    buf.assign(cb / 8 + 1, 0);
    p = QueryOpensParms{buf.data(), static_cast<uint32_t>(buf.size() * 8), &nOpens, &nLocks};
    c = Run(LDM_FC_QueryOpens, &p);
  }
  if (c.sev != SEV_OK) return c;
  const auto *pOpens = reinterpret_cast<const LDMOpenEntry *>(buf.data());
  // The locks start right behind the opens actually returned, not behind the room reserved for
  // them, so nOpens must be the count from the last call.
  const auto *pLocks = reinterpret_cast<const LDMLockEntry *>(pOpens + nOpens);
  // The entries are copied out because buf ends with this function.
  if (nOpens != 0) pList->opens.assign(pOpens, pOpens + nOpens);
  if (nLocks != 0) pList->locks.assign(pLocks, pLocks + nLocks);
  return c;
}

// Joins the names of the set bits in table order, so get and delete give "get,del". Bits not in
// the table are left out, and "-" stands for none of them.
std::string intentsText(uint32_t acc) {
  static const struct { uint32_t bit; const char *name; } kBits[] = {
      {LDM_ACC_GET, "get"}, {LDM_ACC_INS, "ins"}, {LDM_ACC_MOD, "mod"}, {LDM_ACC_DEL, "del"},
      {LDM_ACC_WRITETHRU, "writethru"}, {LDM_ACC_NOINHERIT, "noinherit"},
      {LDM_ACC_FAILONERR, "failonerr"}};
  std::string s;
  for (auto &b : kBits)
    if ((acc & b.bit) != 0) s += (s.empty() ? "" : ",") + std::string(b.name);
  return s.empty() ? "-" : s;
}

// Says what the open leaves to others, so an exclusive one reads "none".
const char *shareText(uint16_t share) {
  switch (share) {
    case LDM_SHARE_EXCLUSIVE: return "none";
    case LDM_SHARE_READ: return "read";
    case LDM_SHARE_ALL: return "all";
    default: return "?";
  }
}

const char *lockKindText(uint16_t kind) {
  return kind == LDM_LOCK_RECORD ? "record" : kind == LDM_LOCK_SOLE ? "sole" : "?";
}

// Four upper-case digits with leading zeros: 5125 gives 0x1405. That is six characters and the end
// mark, which fit the buffer.
std::string hex16(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", v);
  return b;
}

// An entry's name (a cut one marked) and its process (an ended one marked).
std::string entryName(const char *name, uint16_t flags) {
  // strnlen stops at the field's size, so a name that fills the field without an end mark is not
  // read past.
  std::string s(name, strnlen(name, LDM_QRY_NAME_LEN));
  return (flags & LDM_QRY_NAME_CUT) != 0 ? s + "..." : s;
}
std::string processText(uint32_t pid, uint16_t flags) {
  std::string s = std::to_string(pid);
  // An entry can carry both flags; an ended process is the stronger news and hides "(opening)".
  if ((flags & LDM_QRY_OWNER_GONE) != 0) s += " (ended)";
  else if ((flags & LDM_QRY_INCOMPLETE) != 0) s += " (opening)";
  return s;
}

void whoJson(const OpensList &l) {
  // The handle is written as quoted text because JSON has no form for a pointer.
  auto handle = [](LDMHANDLE h) {
    char b[24];
    std::snprintf(b, sizeof b, "\"%p\"", static_cast<void *>(h));
    return std::string(b);
  };
  std::printf("{\"opens\": [");
  for (size_t i = 0; i < l.opens.size(); ++i) {
    // Only the file name goes through jsonText; the other texts are fixed words and hex digits
    // that need no escaping. An open still in progress is not marked here, only in the table.
    const LDMOpenEntry &e = l.opens[i];
    std::printf("%s{\"pid\": %u, \"file\": %s, \"class\": \"%s\", \"access_method\": \"%s\", "
                "\"intents\": \"%s\", \"share\": \"%s\", \"indexes\": %u, "
                "\"process_ended\": %s, \"handle\": %s}",
                i ? ", " : "", e.ProcessId, jsonText(entryName(e.FileName, e.Flags)).c_str(),
                className(e.FileClass), hex16(e.AccessMethod).c_str(),
                intentsText(e.AccIntList).c_str(), shareText(e.FileShare), e.IndexFiles,
                (e.Flags & LDM_QRY_OWNER_GONE) != 0 ? "true" : "false", handle(e.Handle).c_str());
  }
  std::printf("], \"locks\": [");
  for (size_t i = 0; i < l.locks.size(); ++i) {
    const LDMLockEntry &e = l.locks[i];
    std::printf("%s{\"pid\": %u, \"file\": %s, \"record\": %u, \"kind\": \"%s\", "
                "\"process_ended\": %s, \"handle\": %s}",
                i ? ", " : "", e.ProcessId, jsonText(entryName(e.FileName, e.Flags)).c_str(),
                e.RecordNumber, lockKindText(e.LockKind),
                (e.Flags & LDM_QRY_OWNER_GONE) != 0 ? "true" : "false", handle(e.Handle).c_str());
  }
  std::printf("]}\n");
}

void whoTable(const OpensList &l) {
  // With no opens the locks are not looked at, and this line is the whole output.
  if (l.opens.empty()) {
    std::printf("no files are open in this system\n");
    return;
  }
  std::printf("%zu open%s, %zu record lock%s\n\n", l.opens.size(), l.opens.size() == 1 ? "" : "s",
              l.locks.size(), l.locks.size() == 1 ? "" : "s");
  // The widths must match those of the rows below. FILE comes last because its length is not
  // bounded by a column.
  std::printf("%-16s %-8s %-20s %-5s %-7s %s\n", "PROCESS", "ACCESS", "INTENTS", "SHARE",
              "INDEXES", "FILE");
  for (const LDMOpenEntry &e : l.opens)
    std::printf("%-16s %-8s %-20s %-5s %-7u %s\n", processText(e.ProcessId, e.Flags).c_str(),
                hex16(e.AccessMethod).c_str(), intentsText(e.AccIntList).c_str(),
                shareText(e.FileShare), e.IndexFiles, entryName(e.FileName, e.Flags).c_str());
  if (l.locks.empty()) return;
  std::printf("\n%-16s %-10s %-6s %s\n", "PROCESS", "RECORD", "KIND", "FILE");
  for (const LDMLockEntry &e : l.locks)
    std::printf("%-16s %-10u %-6s %s\n", processText(e.ProcessId, e.Flags).c_str(),
                e.RecordNumber, lockKindText(e.LockKind), entryName(e.FileName, e.Flags).c_str());
}

}  // namespace

int CmdWho(const Args &a) {
  if (int rc = oneFile(a, 0)) return rc;
  OpensList l;
  Call c = queryOpens(&l);
  // Stricter than the other commands: a warning ends it too, since the lists are then empty and
  // would read as if nothing were open.
  if (c.sev != SEV_OK) return Fail("", c);
  if (a.has("--json"))
    whoJson(l);
  else
    whoTable(l);
  return kOk;
}

}  // namespace ldm
