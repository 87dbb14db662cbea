// ldm: the library calls the commands share - replies turned into error
// lines, attribute queries, opens, record walks - and the text forms of
// records and keys.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "ldm.h"

// Wraps the record library for the commands and holds the text forms of keys and record bytes.
// Requests pass through Run, which clears the reply queue, calls LDMRouter and parses what was
// queued into a Call; Fail turns such a Call into one line on stderr. QueryInfo and SetInfo pack
// attributes into EA lists around that path, and WalkByNumber feeds SetNxt buffers through
// ParseGroups to a callback. Replies, records and attribute lists are length-prefixed objects, so
// the parsers check a length before they step over it.
struct _EAOP2 {          // the documented layout of the EA operation block
  void *fpGEA2List;
  void *fpFEA2List;
  uint32_t oError;
};

namespace ldm {

// Printed with %s at the head of each line Error writes, so it must point to a string, never null.
const char *gCommand = "";
bool gQuiet = false;

// ---- replies ----------------------------------------------------------------------

std::vector<Reply> TakeReplies() {
  std::vector<Reply> out;
  // The first call, without a buffer, only asks for the size; the second fetches the bytes. If the
  // two sizes disagree, the result is empty rather than half parsed.
  uint32_t need = QelRunTakeReplies(nullptr, 0);
  if (need == 0) return out;
  std::vector<uint8_t> buf(need);
  if (QelRunTakeReplies(buf.data(), need) != need) return out;
  for (uint32_t off = 0; off + DDM_HDR <= need;) {
    const uint8_t *r = buf.data() + off;
    uint32_t len = QelObjLen(r);
    // A length below the header size would keep the loop from advancing, and one beyond the
    // remaining bytes would read past the buffer. Replies parsed before that point are kept.
    if (len < DDM_HDR || len > need - off) break;
    Reply rp;
    rp.cp = QelObjCp(r);
    for (uint32_t p = DDM_HDR; p + DDM_HDR <= len;) {
      const uint8_t *o = r + p;
      uint32_t ol = QelObjLen(o);
      if (ol < DDM_HDR || ol > len - p) break;
      std::string data(reinterpret_cast<const char *>(QelObjData(o)), ol - DDM_HDR);
      uint16_t cp = QelObjCp(o);
      if (cp == QELRUN_CP_SVRCOD && data.size() >= 2) rp.sev = QelGet16(data.data());
      // The first file name wins; later ones stay reachable through params. The name is cut at its
      // NUL, if it has one.
      if ((cp == QELRUN_CP_FILNAM || cp == QELRUN_CP_ERRFILNM) && rp.file.empty())
        rp.file = data.substr(0, data.find('\0'));
      rp.params.emplace_back(cp, data);
      p += ol;
    }
    out.push_back(std::move(rp));
    off += len;
  }
  return out;
}

bool Call::has(uint16_t cp) const {
  return std::any_of(replies.begin(), replies.end(), [cp](const Reply &r) { return r.cp == cp; });
}

// Clearing first keeps replies left by an earlier call from being blamed on this one. The severity
// is the router's return value cut to 16 bits, so callers test c.sev and use the replies for
// detail.
Call Run(int32_t fc, void *pParms) {
  QelRunClearReplies();
  Call c;
  c.sev = static_cast<uint16_t>(LDMRouter(fc, pParms));
  c.replies = TakeReplies();
  // A function code without its command answers 0x1251 naming the code.
  if (c.sev == SEV_SEVERE && c.replies.size() == 1 && c.replies[0].cp == CP_RPY_1251)
    for (auto &p : c.replies[0].params)
      if (p.first == QELRUN_CP_CODPNT && p.second.size() == 2 &&
          QelGet16(p.second.data()) == static_cast<uint16_t>(fc))
        c.notAvailable = true;
  return c;
}

// Probes by really issuing the call with a zeroed parameter block, aligned for the pointers such
// blocks hold. Any other outcome, errors included, counts as available.
bool Available(int32_t fc) {
  alignas(8) uint8_t zero[128] = {};
  return !Run(fc, zero).notAvailable;
}

// Returns kFail so that a command can report and leave in one statement: return Error(...).
int Error(const std::string &file, const std::string &msg) {
  std::fprintf(stderr, "ldm %s: %s%s%s\n", gCommand, file.c_str(), file.empty() ? "" : ": ",
               msg.c_str());
  return kFail;
}

int NotAvailable(const std::string &file, const char *what) {
  return Error(file, std::string(what) + " not available yet (its library command has not landed)");
}

int Fail(const std::string &file, const Call &c) {
  if (c.notAvailable) return NotAvailable(file, gCommand);
  // Picks the reply with the highest severity; on a tie the earlier one stays, because the
  // comparison is strict.
  const Reply *worst = nullptr;
  for (auto &r : c.replies)
    if (worst == nullptr || r.sev > worst->sev) worst = &r;
  if (worst == nullptr)
    return Error(file, "failed with severity " + std::to_string(c.sev) + " and no reply");
  const char *name = nullptr, *text = nullptr;
  char cpText[16];
  std::snprintf(cpText, sizeof cpText, "0x%04X", worst->cp);
  std::string what = QelRunReplyInfo(worst->cp, &name, &text) ? text : "reply";
  // A reply that carried no severity of its own has 0 here, and the severity of the whole call is
  // shown instead.
  std::string line = what + " (reply " + cpText + (name ? std::string(" ") + name : "") +
                     ", severity " + std::to_string(worst->sev ? worst->sev : c.sev);
  // Details follow in the order the reply holds them: a diagnostic 5 and a record 12 add ",
  // diagnostic 5, record 12". Values shorter than four bytes are skipped.
  for (auto &p : worst->params)
    if (p.first == QELRUN_CP_SRVDGN && p.second.size() >= 4)
      line += ", diagnostic " + std::to_string(QelGet32(p.second.data()));
    else if (p.first == QELRUN_CP_RECNBR && p.second.size() >= 4)
      line += ", record " + std::to_string(QelGet32(p.second.data()));
  line += ")";
  return Error(worst->file.empty() ? file : worst->file, line);
}

// ---- attributes ------------------------------------------------------------------------

const std::vector<const char *> &QueryableAttributes() {
  static const std::vector<const char *> names = {
      ".DDM_ACCMTHLS", ".DDM_ALCINIEX", ".DDM_ALTINDLS", ".DDM_BASFILNM", ".DDM_DELCP",
      ".DDM_DFTREC",   ".DDM_DTACLSNM", ".DDM_EOFNBR",   ".DDM_FILBYTCN", ".DDM_FILCLS",
      ".DDM_FILCRTDT", ".DDM_FILHDD",   ".DDM_FILINISZ", ".DDM_FILPRT",   ".DDM_FILSIZ",
      ".DDM_FILSYS",   ".DDM_GETCP",    ".DDM_INSCP",    ".DDM_KEYDEF",   ".DDM_KEYDUPCP",
      ".DDM_LSTARCDT", ".DDM_MAXARNB",  ".DDM_MGMCLSNM", ".DDM_MODCP",    ".DDM_RECLEN",
      ".DDM_RECLENCL", ".DDM_RTNCLS",   ".DDM_STGCLSNM", ".DDM_TITLE"};
  return names;
}

bool IsDateAttribute(const std::string &name) {
  return name == ".DDM_FILCRTDT" || name == ".DDM_LSTARCDT";
}

namespace {

void put32(std::string &s, size_t at, uint32_t v) { QelPut32(&s[at], v); }

// A GEA2LIST naming one attribute.
std::string geaList(const char *name) {
  // Layout: list length (4 bytes), offset of the next entry (4, left 0 because there is only one),
  // name length (1), name, NUL. For .DDM_TITLE, 10 characters, that is 4 + 5 + 10 + 1 = 20 bytes
  // with the name at offset 9.
  size_t n = std::strlen(name);
  std::string s(4 + 5 + n + 1, '\0');
  put32(s, 0, static_cast<uint32_t>(s.size()));
  s[8] = static_cast<char>(n);
  std::memcpy(&s[9], name, n);
  return s;
}

}  // namespace

bool FileInfo::boolAttr(const char *name) const {
  auto it = attrs.find(name);
  return it != attrs.end() && it->second.size() > DDM_HDR &&
         static_cast<uint8_t>(it->second[DDM_HDR]) == DDM_TRUE;
}

// An attribute that is missing or too short for four bytes gives dflt, so callers cannot tell it
// from a stored value equal to dflt.
uint32_t FileInfo::u32Attr(const char *name, uint32_t dflt) const {
  auto it = attrs.find(name);
  if (it == attrs.end() || it->second.size() < DDM_HDR + 4) return dflt;
  return QelGet32(it->second.data() + DDM_HDR);
}

// Expects a fresh pInfo: attributes that do not come back leave existing entries alone, and
// alternate index names are appended. The first failing query ends the loop, with pInfo filled
// only up to there and the derived fields not set. Success returns an empty Call, so warnings are
// dropped.
Call QueryInfo(const std::string &path, FileInfo *pInfo, const std::vector<const char *> &names) {
  Call all;
  // One attribute a query: a default record may take most of a result list.
  for (const char *name : names) {
    std::string gea = geaList(name);
    // Large enough for the biggest single entry: 4 + 8 + 255 name bytes + NUL + 65535 value bytes
    // = 65803.
    std::vector<uint8_t> fea(70000);
    QelPut32(fea.data(), static_cast<uint32_t>(fea.size()));
    EAOP2 op{gea.data(), fea.data(), 0};
    QueryPathInfoParms q{path.c_str(), LDM_INFO_LEVEL, &op, sizeof(EAOP2)};
    Call c = Run(LDM_FC_QueryPathInfo, &q);
    if (c.sev >= SEV_ERROR) return c;
    uint32_t cbList = QelGet32(fea.data());
    // At least the list length and one entry header must be present before the name and value
    // lengths are read.
    if (cbList >= 4 + 8 && cbList <= fea.size()) {
      const uint8_t *e = fea.data() + 4;
      uint32_t cbName = e[5], cbValue = QelGet16(e + 6);
      // In an entry the name starts at byte 8 and the value after the name's NUL. A value shorter
      // than an object header counts as not present and gets no map entry, which is what the
      // lookups below rely on.
      if (cbValue >= DDM_HDR && 8 + cbName + 1 + cbValue <= cbList - 4)
        pInfo->attrs[name] =
            std::string(reinterpret_cast<const char *>(e + 8 + cbName + 1), cbValue);
    }
  }
  auto cpOf = [&](const char *n) -> uint16_t {
    auto it = pInfo->attrs.find(n);
    return it == pInfo->attrs.end() || it->second.size() < DDM_HDR + 2
               ? 0
               : QelGet16(it->second.data() + DDM_HDR);
  };
  pInfo->fileClass = cpOf(".DDM_FILCLS");
  pInfo->recLenCls = cpOf(".DDM_RECLENCL");
  pInfo->recLen = pInfo->u32Attr(".DDM_RECLEN");
  // The default 1 stands for an empty file: the record slots run from 1 to eofNbr - 1.
  pInfo->eofNbr = pInfo->u32Attr(".DDM_EOFNBR", 1);
  pInfo->dupKeys = pInfo->boolAttr(".DDM_KEYDUPCP");
  if (auto it = pInfo->attrs.find(".DDM_KEYDEF"); it != pInfo->attrs.end())
    pInfo->keyDef = it->second;
  if (auto it = pInfo->attrs.find(".DDM_ALTINDLS"); it != pInfo->attrs.end()) {
    const std::string &l = it->second;
    // The value is an object whose data is a row of objects, one for each index name. A bad length
    // ends the walk and keeps the names found so far.
    for (size_t p = DDM_HDR; p + DDM_HDR <= l.size();) {
      uint32_t ol = QelGet32(l.data() + p);
      if (ol < DDM_HDR || ol > l.size() - p) break;
      std::string nm = l.substr(p + DDM_HDR, ol - DDM_HDR);
      pInfo->altIndexes.push_back(nm.substr(0, nm.find('\0')));
      p += ol;
    }
  }
  return all;
}

// Sends all attributes in one call. Names must fit the one-byte length field and values the 16-bit
// one. An empty map sends a list that holds only its own length.
Call SetInfo(const std::string &path, const std::map<std::string, std::string> &attrs) {
  std::string fea(4, '\0');
  for (auto &[name, value] : attrs) {
    size_t at = fea.size();
    size_t entry = 8 + name.size() + 1 + value.size();
    // Entries are padded to a multiple of four so that the next one starts aligned: a 10-byte name
    // with a 7-byte value takes 8 + 10 + 1 + 7 = 26 bytes and is stored in 28. The value length
    // written below stays unpadded.
    size_t padded = (entry + 3) & ~size_t{3};
    fea.resize(at + padded, '\0');
    put32(fea, at, static_cast<uint32_t>(padded));
    fea[at + 5] = static_cast<char>(name.size());
    QelPut16(&fea[at + 6], static_cast<uint16_t>(value.size()));
    std::memcpy(&fea[at + 8], name.data(), name.size());
    std::memcpy(&fea[at + 9 + name.size()], value.data(), value.size());
    // An offset of 0 marks the last entry. It is recognised by address, since two attributes may
    // have equal values.
    if (&value == &attrs.rbegin()->second) put32(fea, at, 0);
  }
  put32(fea, 0, static_cast<uint32_t>(fea.size()));
  EAOP2 op{nullptr, fea.data(), 0};
  SetPathInfoParms s{path.c_str(), LDM_INFO_LEVEL, &op, sizeof(EAOP2)};
  return Run(LDM_FC_SetPathInfo, &s);
}

std::string DirOf(const std::string &path) {
  // The search starts before the last character, so a trailing slash belongs to the base name:
  // "/a/b/" splits into "/a/" and "b/". DirOf and BaseOf joined give the path back.
  size_t s = path.size() > 1 ? path.rfind('/', path.size() - 2) : std::string::npos;
  return s == std::string::npos ? "" : path.substr(0, s + 1);
}

std::string BaseOf(const std::string &path) { return path.substr(DirOf(path).size()); }

std::string PrimaryIndexPath(const std::string &path) {
  // The index file is the record file's name behind one or more "@" (more
  // when the shorter names were taken when it was made: the longest one
  // present is the newest).  The name itself is an attribute the library
  // keeps to itself.
  std::string prefix = "@", found;
  // Tries one to eight "@" and does not stop at a gap, so the last hit is the longest. The result
  // is empty if none exists.
  for (int i = 0; i < 8; ++i, prefix += "@") {
    std::string p = DirOf(path) + prefix + BaseOf(path);
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) found = p;
  }
  return found;
}

// ---- opens -----------------------------------------------------------------------------

Call Open::open(const std::string &file, uint16_t accMth, uint32_t intents, uint16_t share) {
  // The handle is stored through &h, so an object that still holds an open file must be closed
  // before it is opened again.
  path = file;
  OpenRFParms op{file.c_str(), &h, accMth, intents, share, nullptr};
  return Run(LDM_FC_OpenRF, &op);
}

Call Open::close() {
  Call c;
  if (h != nullptr) {
    // CloseFile does not go through Run, so the clear and collect steps are repeated here.
    QelRunClearReplies();
    c.sev = static_cast<uint16_t>(CloseFile(h));
    c.replies = TakeReplies();
    // Cleared whatever the outcome, so a second close, or the destructor after an explicit close,
    // does nothing.
    h = nullptr;
  }
  return c;
}

// The result is lost here; a caller that must know whether the close worked has to call close()
// itself.
Open::~Open() { (void)close(); }

// ---- record groups -------------------------------------------------------------------

bool ParseGroups(const uint8_t *p, uint32_t cb, uint32_t nRecords, std::vector<Rec> *pOut,
                 uint32_t *pLastNbr) {
  // nRecords counts records, not groups, since one group may stand for a run of them. A group is
  // either a RECAL with its parts or a single bare object. On false, pOut keeps the records parsed
  // so far.
  uint32_t off = 0;
  for (uint32_t got = 0; got < nRecords;) {
    if (off + DDM_HDR > cb) return false;
    const uint8_t *o = p + off;
    uint32_t len = QelObjLen(o);
    if (len < DDM_HDR || len > cb - off) return false;
    // Without a RECNBR the numbering goes on from the previous group; without a RECCNT the group
    // is one record. After a group of 3 starting at 7 (records 7, 8, 9), the next unnumbered one
    // is 10.
    uint32_t count = 1, nbr = *pLastNbr + 1;
    Rec r;
    auto take = [&](const uint8_t *x) {
      uint32_t xl = QelObjLen(x);
      std::string d(reinterpret_cast<const char *>(QelObjData(x)), xl - DDM_HDR);
      switch (QelObjCp(x)) {
        case CP_RECCNT: count = d.size() >= 4 ? QelGet32(d.data()) : 1; break;
        case CP_RECNBR: nbr = d.size() >= 4 ? QelGet32(d.data()) : nbr; break;
        case CP_KEYVAL: r.key = d; break;
        case CP_RECORD: r.data = d; break;
        case CP_RECINA: r.inactive = true; break;
        default: break;
      }
    };
    if (QelObjCp(o) == CP_RECAL) {
      for (uint32_t q = DDM_HDR; q + DDM_HDR <= len;) {
        uint32_t ql = QelObjLen(o + q);
        if (ql < DDM_HDR || ql > len - q) return false;
        take(o + q);
        q += ql;
      }
    } else {
      take(o);
    }
    // A count of 0 would make no progress, and one above the remainder would yield more records
    // than the call reported.
    if (count == 0 || count > nRecords - got) return false;
    for (uint32_t k = 0; k < count; ++k) {
      r.nbr = nbr + k;
      pOut->push_back(r);
    }
    got += count;
    *pLastNbr = nbr + count - 1;
    off += len;
  }
  return true;
}

// Calls fn for each record from the beginning of the file. When fn returns false the walk ends
// early, and that counts as success.
Call WalkByNumber(LDMHANDLE h, uint32_t flags, uint32_t recLen,
                  const std::function<bool(const Rec &)> &fn) {
  SetBOFParms b{h};
  Call c = Run(LDM_FC_SetBOF, &b);
  if (c.sev >= SEV_ERROR) return c;
  std::vector<uint8_t> buf(1u << 20);
  // Kept across batches so that ParseGroups can continue the numbering.
  uint32_t last = 0;
  for (;;) {
    uint32_t got = 0;
    // As many groups as surely fit: RECAL, RECCNT, RECNBR and the RECORD.
    uint32_t per = 6 + 10 + 10 + 6 + (recLen ? recLen : 64000);
    // With a record length of 64 a group takes up to 96 bytes; 1048576 / 96 = 10922 is capped at
    // 4096. With length 0, taken as 64000, it is 1048576 / 64032 = 16.
    uint32_t count = std::clamp<uint32_t>(static_cast<uint32_t>(buf.size()) / per, 1, 4096);
    SetNxtParms n{h, flags | LDM_AF_RECNBR, buf.data(), static_cast<uint32_t>(buf.size()),
                  count, &got};
    c = Run(LDM_FC_SetNxt, &n);
    if (c.sev >= SEV_ERROR) return c;
    std::vector<Rec> recs;
    if (!ParseGroups(buf.data(), static_cast<uint32_t>(buf.size()), got, &recs, &last)) {
      // The call itself succeeded, so the severity is raised here to make the caller's check see
      // the unreadable buffer.
      c.sev = SEV_SEVERE;
      return c;
    }
    for (auto &r : recs)
      if (!fn(r)) return Call{};
    // Tested only after the batch is delivered, because the reply that ends the walk may come with
    // the last records.
    if (c.has(CP_RPY_120B) || got == 0) return Call{};
  }
}

// ---- key definitions -------------------------------------------------------------------

bool ParseKeyFields(const std::string &text, std::vector<KeyField> *pOut) {
  // "0:8,20:4:desc" gives offset 0 length 8 ascending and offset 20 length 4 descending. The loop
  // also runs when p equals the text size, so an empty text or a trailing comma yields an empty
  // field and is refused.
  pOut->clear();
  size_t p = 0;
  while (p <= text.size()) {
    size_t e = text.find(',', p);
    std::string f = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
    KeyField k;
    unsigned long off = 0, len = 0;
    int n = 0;
    if (std::sscanf(f.c_str(), "%lu:%lu%n", &off, &len, &n) != 2) return false;
    // %n stored how many characters the two numbers took; what is left may only be empty, ":asc"
    // or ":desc".
    std::string tail = f.substr(static_cast<size_t>(n));
    if (tail == ":desc") k.desc = true;
    else if (!tail.empty() && tail != ":asc") return false;
    if (len == 0 || len > 255 || off > 64000) return false;
    k.off = static_cast<uint32_t>(off);
    k.len = static_cast<uint32_t>(len);
    pOut->push_back(k);
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return !pOut->empty();
}

std::string KeyFieldsText(const std::vector<KeyField> &fields) {
  std::string s;
  for (auto &f : fields) {
    if (!s.empty()) s += ",";
    s += std::to_string(f.off) + ":" + std::to_string(f.len) + (f.desc ? ":desc" : "");
  }
  return s;
}

// Writes one 16-byte entry for each field behind the object header; KeyDefFields reads the same
// offsets, so the two must change together. Two fields make DDM_HDR + 32 bytes.
std::string BuildKeyDef(const std::vector<KeyField> &fields) {
  std::string d(DDM_HDR + 16 * fields.size(), '\0');
  QelObjSetHdr(d.data(), static_cast<uint32_t>(d.size()), CP_KEYDEF);
  for (size_t i = 0; i < fields.size(); ++i) {
    char *e = &d[DDM_HDR + 16 * i];
    QelPut32(e, 16);
    QelPut16(e + 4, 0x140F);
    QelPut16(e + 6, fields[i].desc ? 0x1421 : 0x1420);
    QelPut16(e + 8, 0x0044);
    QelPut16(e + 10, static_cast<uint16_t>(fields[i].len));
    QelPut32(e + 12, fields[i].off);
  }
  return d;
}

bool KeyDefFields(const std::string &keyDef, std::vector<KeyField> *pOut) {
  pOut->clear();
  // At least one entry and no partial one. On false pOut is empty.
  if (keyDef.size() < DDM_HDR + 16 || (keyDef.size() - DDM_HDR) % 16 != 0) return false;
  for (size_t p = DDM_HDR; p < keyDef.size(); p += 16) {
    const char *e = keyDef.data() + p;
    KeyField k;
    k.desc = QelGet16(e + 6) == 0x1421;
    k.len = QelGet16(e + 10);
    k.off = QelGet32(e + 12);
    pOut->push_back(k);
  }
  return true;
}

uint32_t KeyLength(const std::vector<KeyField> &fields) {
  uint32_t n = 0;
  for (auto &f : fields) n += f.len;
  return n;
}

// Builds the key in field order. A record too short for any one of the fields gives an empty key,
// not a shortened one.
std::string IndexKey(const std::vector<KeyField> &fields, const std::string &rec) {
  std::string k;
  for (auto &f : fields) {
    // Added in 64 bits so that a large offset cannot wrap round and pass the test.
    if (static_cast<uint64_t>(f.off) + f.len > rec.size()) return "";
    std::string part = rec.substr(f.off, f.len);
    // Inverting the bytes makes a plain ascending byte comparison sort descending: 1 becomes 0xFE
    // and 2 becomes 0xFD, so 2 comes first.
    if (f.desc)
      for (char &ch : part) ch = static_cast<char>(~static_cast<uint8_t>(ch));
    k += part;
  }
  return k;
}

// ---- text forms ----------------------------------------------------------------------

std::string Escape(const std::string &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size());
  for (char ch : bytes) {
    uint8_t b = static_cast<uint8_t>(ch);
    // The backslash is itself printable, so it must be caught before the printable range or
    // UnescapeInto would take it for the start of an escape.
    if (b == '\\') s += "\\\\";
    else if (b == '\n') s += "\\n";
    else if (b == '\t') s += "\\t";
    else if (b == '\r') s += "\\r";
    else if (b >= 0x20 && b < 0x7F) s += ch;
    else {
      s += "\\x";
      s += d[b >> 4];
      s += d[b & 15];
    }
  }
  return s;
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool Unescape(const std::string &text, std::string *pOut) {
  return UnescapeInto(text.data(), text.size(), pOut);
}

// The inverse of Escape, also accepting upper-case hex digits. A lone backslash at the end or an
// unknown escape letter gives false, with pOut holding the part decoded so far.
bool UnescapeInto(const char *text, size_t n, std::string *pOut) {
  pOut->clear();
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != '\\') {
      *pOut += text[i];
      continue;
    }
    if (++i >= n) return false;
    switch (text[i]) {
      case '\\': *pOut += '\\'; break;
      case 'n': *pOut += '\n'; break;
      case 't': *pOut += '\t'; break;
      case 'r': *pOut += '\r'; break;
      case 'x': {
        // Both digits must lie within n, since text need not end in a NUL; a missing digit counts
        // as a bad one.
        int hi = i + 1 < n ? hexDigit(text[i + 1]) : -1;
        int lo = i + 2 < n ? hexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        *pOut += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the i of the loop then moves past the last one.
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

std::string Hex(const std::string &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (char ch : bytes) {
    s += d[static_cast<uint8_t>(ch) >> 4];
    s += d[static_cast<uint8_t>(ch) & 15];
  }
  return s;
}

bool Unhex(const std::string &text, std::string *pOut) {
  pOut->clear();
  // Checked first because the loop reads digits in pairs. An empty text is valid and gives no
  // bytes.
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *pOut += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

bool ValueArg(const Args &a, const std::string &text, std::string *pOut) {
  return a.has("--hex") ? Unhex(text, pOut) : Unescape(text, pOut);
}

// ---- progress --------------------------------------------------------------------------

bool StderrIsTerminal() {
  // A terminal is a character device under /dev/pts or /dev/tty*.
  std::error_code ec;
  // If the link cannot be read, ec is set and the answer is no, so output sent to a pipe or a file
  // gets no bar.
  auto target = std::filesystem::read_symlink("/proc/self/fd/2", ec).string();
  return !ec && (target.rfind("/dev/pts/", 0) == 0 || target.rfind("/dev/tty", 0) == 0);
}

// Whether to draw is settled once here, so gQuiet has to be set before the object is made.
Progress::Progress(const char *l, uint64_t t)
    : label(l), total(t), on(!gQuiet && t > 0 && StderrIsTerminal()) {}

void Progress::step(uint64_t done) {
  if (!on) return;
  uint64_t pct = total ? std::min<uint64_t>(100, done * 100 / total) : 100;
  // Redraws only when the whole percentage changes, which keeps frequent calls cheap.
  if (pct == shown) return;
  shown = pct;
  // One mark for each full 4 percent, padded to 25 columns: 50 percent gives 12 marks.
  std::string bar(pct / 4, '#');
  bar.resize(25, ' ');
  std::fprintf(stderr, "\r%-8s [%s] %3u%%  %llu/%llu", label, bar.c_str(),
               static_cast<unsigned>(pct), static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(total));
  std::fflush(stderr);
}

// Switching on off after the newline makes a later call, such as the destructor's, do nothing.
void Progress::finish() {
  if (!on) return;
  step(total);
  std::fprintf(stderr, "\n");
  on = false;
}

Progress::~Progress() { finish(); }

}  // namespace ldm
