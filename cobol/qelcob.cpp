// qelcob - a file handler for GnuCOBOL programs over DDM record files.
//
// A program compiled with `cobc -fcallfh=QELFH` hands every OPEN, CLOSE,
// READ, WRITE, REWRITE, DELETE and START of its files to QELFH(opcode, fcd),
// with the file control description (FCD3, libcob's common.h) saying what
// the file is and where its record area lies.  QELFH carries each operation
// out with the data manager's public commands (LDMRouter, CloseFile) and
// answers with the COBOL file status in fcd->fileStatus:
//
//   ORGANIZATION SEQUENTIAL  -> a sequential record file
//   ORGANIZATION RELATIVE    -> a direct record file (record number = relative key)
//   ORGANIZATION INDEXED     -> a keyed record file: the RECORD KEY is its key
//                               definition, each ALTERNATE RECORD KEY an
//                               alternate index "<file>.alt<n>" over it
//
// LINE SEQUENTIAL files (text) stay with GnuCOBOL's own handler (EXTFH).
// A file whose minimum and maximum record lengths differ is made with
// variable-length records.  Every open of the file runs through one handle
// of the data file and, for an indexed file, one more handle per alternate
// key (an open through its alternate index), so that READ and START by any
// key are keyed positionings of the data manager.
//
// Record locks: a READ that locks (LOCK MODE AUTOMATIC, or WITH LOCK) reads
// with update intent, so the record stays held by this open and any other
// open that reads or updates it is refused (status 51) until it is released
// by the next READ, a REWRITE or DELETE, or CLOSE.  One record is held per
// file at a time.
//
// File statuses come from the data manager's reply messages through one
// table (StatusTable below); the conditions COBOL itself defines (file not
// open, wrong open mode, no prior READ, end already reached) are checked
// here before any command runs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <libcob.h>   // FCD3, KDB and the operation codes; needs size_t first

#include "qelldm.h"
#include "qelrun.h"

namespace {

// ---- the state of one open file ------------------------------------------------

// One component of a key: its place in the record.
struct KeyPart {
  uint32_t offset;
  uint32_t length;
};

// A key WITH DUPLICATES allows records of equal keys; a sparse key (SUPPRESS
// WHEN) leaves out of its order every record whose key is the sparse
// character throughout.  The index keeps those records too (it is made with
// duplicates allowed for them), and the handler passes over them.
struct CobKey {
  std::vector<KeyPart> parts;
  uint32_t length = 0;     // sum of the parts
  bool duplicates = false;
  bool sparse = false;
  char sparseChar = ' ';
  bool Suppressed(const std::string &v) const {
    return sparse && v.size() == length && v.find_first_not_of(sparseChar) == std::string::npos;
  }
};

enum class Org { Sequential, Relative, Indexed };

struct CobFile {
  Org org = Org::Sequential;
  std::string name;
  uint8_t openMode = OPEN_NOT_OPEN;
  uint8_t access = ACCESS_SEQ;
  uint8_t lockMode = 0;
  bool variable = false;
  uint32_t minLen = 0;
  uint32_t maxLen = 0;
  std::vector<CobKey> keys;          // indexed: [0] the record key, then the alternates
  std::vector<LDMHANDLE> handles;    // [0] the data file; indexed: one per key
  bool missingOptional = false;      // OPEN INPUT of an absent OPTIONAL file
  // Position: the handle whose key orders READ NEXT/PREVIOUS, whether a
  // START left the cursor on the record the next READ returns, whether the
  // cursor is still before the first record, and whether the last READ
  // reached the end or failed.
  size_t curKey = 0;
  bool pending = false;
  bool atStart = true;
  bool atEnd = false;
  bool noPosition = false;
  // The record the cursor of the key of reference stands on (indexed).
  uint32_t posNbr = 0;
  std::string posKey;
  // The last record read successfully (REWRITE and DELETE in sequential
  // access act on it).
  bool haveRead = false;
  uint32_t lastRecNbr = 0;
  std::string lastKey;
  std::vector<uint8_t> buf;          // reply buffer of the record commands
};

// ---- COBOL file statuses from the data manager's answers ---------------------

// The operation an answer belongs to: some replies mean different statuses
// for different statements.
enum Ctx : unsigned {
  C_OPEN = 1, C_CLOSE = 2, C_NEXT = 4, C_RANDOM = 8, C_START = 16,
  C_WRITE = 32, C_REWRITE = 64, C_DELETE = 128, C_CREATE = 256, C_ANY = 0xFFFF
};

struct StatusRule {
  uint16_t reply;     // reply code point (0: any reply)
  uint16_t sev;       // 4: only a command that ended with a warning; 8: only
                      // one that failed; 0: either
  unsigned ctx;       // the operations the rule applies to
  char status[3];
};

// First match wins.  Severity-4 replies that leave the work done (a
// duplicate alternate key accepted) give the 0x statuses.
constexpr StatusRule StatusTable[] = {
  {CP_RPY_1208, 4, C_WRITE | C_REWRITE, "02"},      // duplicate accepted (alternate key WITH DUPLICATES)
  {CP_RPY_1209, 4, C_WRITE | C_REWRITE, "02"},
  {CP_RPY_1208, 8, C_WRITE | C_REWRITE, "22"},      // duplicate refused
  {CP_RPY_1209, 8, C_WRITE | C_REWRITE, "22"},
  {CP_RPY_120A, 0, C_WRITE, "22"},                  // the relative record exists
  {CP_RPY_120B, 0, C_NEXT, "10"},                   // end of file
  {CP_RPY_1225, 0, C_NEXT, "10"},                   // no record (empty file)
  {CP_RPY_1224, 0, C_NEXT, "10"},
  {CP_RPY_120B, 0, C_RANDOM | C_START | C_REWRITE | C_DELETE, "23"},
  {CP_RPY_1225, 0, C_RANDOM | C_START | C_REWRITE | C_DELETE, "23"},
  {CP_RPY_1224, 0, C_RANDOM | C_START | C_REWRITE | C_DELETE, "23"},
  {CP_RPY_1259, 0, C_ANY, "23"},                    // inactive relative record
  {CP_RPY_1240, 0, C_ANY, "23"},                    // key not found
  {CP_RPY_124E, 0, C_ANY, "43"},
  {CP_RPY_1205, 0, C_ANY, "43"},
  {CP_RPY_120C, 0, C_ANY, "24"},                    // record number beyond the maximum
  {CP_RPY_120F, 0, C_WRITE, "34"},                  // disk full
  {CP_RPY_124A, 0, C_ANY, "51"},                    // record locked by another open
  {CP_RPY_120D, 0, C_OPEN, "61"},                   // file in use (sharing)
  {CP_RPY_120D, 0, C_ANY, "51"},
  {CP_RPY_120E, 0, C_CREATE, "30"},                 // no such directory for a new file
  {CP_RPY_120E, 0, C_OPEN, "35"},                   // file not found
  {CP_RPY_123B, 0, C_OPEN, "37"},                   // not authorised / not a record file
  {CP_RPY_125C, 0, C_OPEN, "37"},
  {CP_RPY_1230, 0, C_OPEN, "39"},                   // the file is not what the program says
  {CP_RPY_123C, 0, C_OPEN, "39"},
  {CP_RPY_125A, 0, C_OPEN, "39"},
  {CP_RPY_123D, 0, C_ANY, "39"},
  {CP_RPY_1215, 0, C_WRITE | C_REWRITE, "44"},      // record length
  {CP_RPY_1244, 0, C_OPEN, "9A"},                   // too many open files
  {CP_RPY_1249, 0, C_ANY, "98"},                    // damaged record or index
  {0, 8, C_ANY, "30"},
};

// The replies of the last command: code point, severity and the file a
// reply about another file names (a duplicate key in an alternate index).
struct Reply {
  uint16_t cp;
  uint16_t sev;
  std::string errFile;
};

std::vector<Reply> TakeReplies() {
  std::vector<Reply> out;
  uint32_t need = QelRunTakeReplies(nullptr, 0);
  if (need == 0) return out;
  std::vector<uint8_t> b(need);
  if (QelRunTakeReplies(b.data(), need) != need) return out;
  for (uint32_t off = 0; off + DDM_HDR <= need;) {
    const uint8_t *r = b.data() + off;
    uint32_t len = QelObjLen(r);
    if (len < DDM_HDR || len > need - off) break;
    Reply rpy{QelObjCp(r), 0, {}};
    for (uint32_t p = DDM_HDR; p + DDM_HDR <= len;) {
      uint32_t plen = QelObjLen(r + p);
      if (plen < DDM_HDR || plen > len - p) break;
      if (QelObjCp(r + p) == 0x1149 && plen >= DDM_HDR + 2) rpy.sev = QelObjRead16(r + p);
      if (QelObjCp(r + p) == QELRUN_CP_ERRFILNM)
        rpy.errFile.assign(reinterpret_cast<const char *>(r + p + DDM_HDR), strnlen(reinterpret_cast<const char *>(r + p + DDM_HDR), plen - DDM_HDR));
      p += plen;
    }
    out.push_back(std::move(rpy));
    off += len;
  }
  return out;
}

// The status of a command's answer: "00" for severity 0, else the first rule
// that matches one of its replies and its severity.
const char *StatusOf(uint32_t sev, const std::vector<Reply> &replies, unsigned ctx) {
  sev = QelSevOf(sev);
  if (sev == 0) return "00";
  for (const StatusRule &rule : StatusTable)
    for (const Reply &r : replies) {
      if (rule.reply != 0 && rule.reply != r.cp) continue;
      if ((rule.sev == SEV_WARNING && sev >= SEV_ERROR) || (rule.sev == SEV_ERROR && sev < SEV_ERROR))
        continue;
      if (!(rule.ctx & ctx)) continue;
      return rule.status;
    }
  return sev >= SEV_ERROR ? "30" : "00";
}

// Runs a command and gives its status.
struct Answer {
  uint32_t sev;
  std::vector<Reply> replies;
  bool has(uint16_t cp) const {
    for (const Reply &r : replies)
      if (r.cp == cp) return true;
    return false;
  }
};

Answer Run(int32_t fc, void *parms) {
  QelRunClearReplies();
  Answer a;
  a.sev = QelSevOf(LDMRouter(fc, parms));
  a.replies = TakeReplies();
  return a;
}

void SetStatus(FCD3 *fcd, const char *st) {
  fcd->fileStatus[0] = static_cast<unsigned char>(st[0]);
  fcd->fileStatus[1] = static_cast<unsigned char>(st[1]);
}

// ---- the FCD's numbers (big-endian COMP-X fields) ------------------------------

uint32_t Get2(const unsigned char *f) { return (uint32_t(f[0]) << 8) | f[1]; }
uint32_t Get4(const unsigned char *f) {
  return (uint32_t(f[0]) << 24) | (uint32_t(f[1]) << 16) | (uint32_t(f[2]) << 8) | f[3];
}
void Put4(unsigned char *f, uint32_t v) {
  f[0] = uint8_t(v >> 24); f[1] = uint8_t(v >> 16); f[2] = uint8_t(v >> 8); f[3] = uint8_t(v);
}
uint32_t RelKey(const FCD3 *fcd) { return Get4(fcd->relKey + 4); }
void SetRelKey(FCD3 *fcd, uint32_t n) {
  std::memset(fcd->relKey, 0, sizeof fcd->relKey);
  Put4(fcd->relKey + 4, n);
}

// The keys the FCD's key definition block describes.
std::vector<CobKey> KeysOf(const FCD3 *fcd) {
  std::vector<CobKey> keys;
  const KDB *kdb = fcd->kdbPtr;
  if (kdb == nullptr) return keys;
  uint32_t n = Get2(kdb->nkeys);
  for (uint32_t k = 0; k < n && k < MF_MAXKEYS; ++k) {
    CobKey key;
    key.duplicates = (kdb->key[k].keyFlags & KEY_DUPS) != 0;
    key.sparse = k > 0 && (kdb->key[k].keyFlags & KEY_SPARSE) != 0;
    key.sparseChar = static_cast<char>(kdb->key[k].sparse);
    uint32_t parts = Get2(kdb->key[k].count);
    const auto *comp = reinterpret_cast<const EXTKEY *>(
        reinterpret_cast<const unsigned char *>(kdb) + Get2(kdb->key[k].offset));
    for (uint32_t p = 0; p < parts; ++p) {
      KeyPart part{Get4(comp[p].pos), Get4(comp[p].len)};
      key.parts.push_back(part);
      key.length += part.length;
    }
    keys.push_back(key);
  }
  return keys;
}

// ---- objects for the commands ---------------------------------------------------

std::vector<uint8_t> KeyDef(const CobKey &key) {
  std::vector<uint8_t> d(DDM_HDR + 16 * key.parts.size());
  QelObjSetHdr(d.data(), uint32_t(d.size()), CP_KEYDEF);
  uint8_t *p = d.data() + DDM_HDR;
  for (const KeyPart &part : key.parts) {
    QelObjSetHdr(p, 16, CP_KEYFLD);
    QelPut16(p + 6, CP_KEY_ASCENDING);
    QelPut16(p + 8, CP_KEY_FIELDTYPE);
    QelPut16(p + 10, uint16_t(part.length));
    QelPut32(p + 12, part.offset);
    p += 16;
  }
  return d;
}

// The key's value in the record area, cut to `len` bytes when len > 0.
std::string KeyValue(const CobKey &key, const unsigned char *rec, uint32_t len = 0) {
  std::string v;
  for (const KeyPart &part : key.parts) v.append(reinterpret_cast<const char *>(rec + part.offset), part.length);
  if (len > 0 && len < v.size()) v.resize(len);
  return v;
}

std::vector<uint8_t> KeyValObj(const std::string &v) {
  std::vector<uint8_t> o(DDM_HDR + v.size());
  QelObjWrite(o.data(), CP_KEYVAL, v.data(), uint32_t(v.size()));
  return o;
}

std::vector<uint8_t> RecordObj(const unsigned char *rec, uint32_t len) {
  std::vector<uint8_t> o(DDM_HDR + len);
  QelObjWrite(o.data(), CP_RECORD, rec, len);
  return o;
}

std::string AltIndexName(const std::string &file, size_t k) {
  return file + ".alt" + std::to_string(k);
}

// Takes the record of a reply group in f.buf into the record area, and its
// number when the group carries one.
void TakeRecord(CobFile &f, FCD3 *fcd) {
  const uint8_t *obj = f.buf.data();
  uint32_t total = QelObjLen(obj);
  const uint8_t *end = obj + total;
  if (QelObjCp(obj) == CP_RECAL) { end = obj + total; obj += DDM_HDR; }
  for (; obj + DDM_HDR <= end && QelObjLen(obj) >= DDM_HDR; obj = QelObjNext(obj)) {
    if (QelObjCp(obj) == CP_RECNBR) f.lastRecNbr = QelObjRead32(obj);
    if (QelObjCp(obj) == CP_RECORD) {
      uint32_t len = QelObjDataLen(obj);
      if (len > f.maxLen) len = f.maxLen;
      std::memcpy(fcd->recPtr, QelObjData(obj), len);
      if (len < f.maxLen && !f.variable) std::memset(fcd->recPtr + len, ' ', f.maxLen - len);
      Put4(fcd->curRecLen, len);
    }
  }
  f.haveRead = true;
  if (f.org == Org::Indexed) f.lastKey = KeyValue(f.keys[0], fcd->recPtr);
  if (f.org == Org::Relative) SetRelKey(fcd, f.lastRecNbr);
}

// Releases the records that handles other than `keep` hold.
void ReleaseOthers(CobFile &f, size_t keep) {
  for (size_t i = 0; i < f.handles.size(); ++i)
    if (i != keep && f.handles[i] != nullptr) {
      UnlImpLkParms p{f.handles[i]};
      Run(LDM_FC_UnlImpLk, &p);
    }
}

// ---- OPEN and CLOSE ------------------------------------------------------------

void CloseHandles(CobFile &f) {
  for (LDMHANDLE h : f.handles)
    if (h != nullptr) CloseFile(h);
  f.handles.clear();
  QelRunClearReplies();
}

Answer Create(CobFile &f) {
  CreateRecFileParms c{};
  c.FileName = f.name.c_str();
  // COBOL deletes no records of a sequential file: without the delete
  // capability a fixed-length one is kept as bare records, byte for byte
  // what other programs expect of such a file.
  c.CreateFlags = LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP | LDM_CRT_NOPRESIZE;
  if (f.org != Org::Sequential) c.CreateFlags |= LDM_CRT_DELCP;
  c.RecLen = f.maxLen;
  c.RecLenCls = f.variable ? CP_RECLENCL_VARIABLE : CP_RECLENCL_FIXED;
  std::vector<uint8_t> kd;
  if (f.org == Org::Indexed) {
    kd = KeyDef(f.keys[0]);
    c.pKeyDefBuf = kd.data();
    if (f.keys[0].duplicates) c.CreateFlags |= LDM_CRT_DUPKEYS;
  }
  c.InitFileSiz = 0;
  c.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
  c.DupFilOpt = CP_DUPFILOPT_FAIL;
  c.DftRecOpt = LDM_DFTRECOPT_NONE;
  c.FileClass = f.org == Org::Sequential ? CP_FILCLS_SEQUENTIAL
              : f.org == Org::Relative   ? CP_FILCLS_DIRECT
                                         : CP_FILCLS_KEYED;
  Answer a = Run(LDM_FC_CreateRecFile, &c);
  for (size_t k = 1; a.sev < SEV_ERROR && k < f.keys.size(); ++k) {
    std::string alt = AltIndexName(f.name, k);
    std::vector<uint8_t> akd = KeyDef(f.keys[k]);
    CreateAltIndexParms ca{alt.c_str(), f.name.c_str(),
                           f.keys[k].duplicates || f.keys[k].sparse ? uint32_t(LDM_CRT_DUPKEYS) : 0u, akd.data(),
                           CP_DUPFILOPT_FAIL, nullptr};
    a = Run(LDM_FC_CreateAltIndex, &ca);
  }
  return a;
}

Answer OpenHandles(CobFile &f, uint32_t intents, uint16_t share) {
  Answer a{};
  size_t n = f.org == Org::Indexed ? f.keys.size() : 1;
  for (size_t k = 0; k < n; ++k) {
    std::string name = k == 0 ? f.name : AltIndexName(f.name, k);
    LDMHANDLE h = nullptr;
    OpenRFParms op{name.c_str(), &h, CP_ACCMTH_1405, intents, share, nullptr};
    a = Run(LDM_FC_OpenRF, &op);
    if (a.sev >= SEV_ERROR || h == nullptr) {
      if (a.sev < SEV_ERROR) a.sev = SEV_ERROR;
      CloseHandles(f);
      return a;
    }
    f.handles.push_back(h);
  }
  return a;
}

// Empties an existing file in place: a sequential file is cut at its
// start, the records of the others are deleted one by one.
Answer Empty(CobFile &f) {
  Answer a = OpenHandles(f, f.org == Org::Sequential ? LDM_ACC_GET | LDM_ACC_MOD : LDM_ACC_GET | LDM_ACC_DEL | LDM_ACC_MOD,
                         LDM_SHARE_EXCLUSIVE);
  if (a.sev >= SEV_ERROR) return a;
  LDMHANDLE h = f.handles[0];
  if (f.org == Org::Sequential) {
    SetBOFParms b{h};
    Run(LDM_FC_SetBOF, &b);
    TruncFileParms t{h};
    a = Run(LDM_FC_TruncFile1, &t);
  } else {
    for (;;) {
      GetRecParms first{h, LDM_AF_UPDINT | LDM_AF_NODATA, f.buf.data(), uint32_t(f.buf.size())};
      Answer r = Run(f.org == Org::Indexed ? LDM_FC_SetKeyFr : LDM_FC_SetFrs, &first);
      if (r.sev >= SEV_WARNING) break;
      DelRecParms d{h, 0};
      a = Run(LDM_FC_DelRec, &d);
      if (a.sev >= SEV_ERROR) break;
    }
  }
  CloseHandles(f);
  return a;
}

// What an open leaves to other opens of the file.  Indexed files are
// shared, with record locks between their users; a sequential or relative
// file is shared as COBOL programs expect of one: read by any number of
// programs at once, or written by one alone.
uint16_t ShareOf(const CobFile &f, const FCD3 *fcd, uint8_t mode) {
  if (fcd->lockMode & FCD_LOCK_EXCL_LOCK) return LDM_SHARE_EXCLUSIVE;
  if (f.org == Org::Indexed) return LDM_SHARE_ALL;
  return mode == OPEN_INPUT ? LDM_SHARE_READ : LDM_SHARE_EXCLUSIVE;
}

void DoOpen(CobFile &f, FCD3 *fcd, uint8_t mode) {
  bool optional = (fcd->otherFlags & OTH_OPTIONAL) != 0;
  uint32_t intents = LDM_ACC_GET;
  if (mode != OPEN_INPUT) intents |= LDM_ACC_INS | LDM_ACC_MOD;
  if (mode != OPEN_INPUT && f.org != Org::Sequential) intents |= LDM_ACC_DEL;
  uint16_t share = ShareOf(f, fcd, mode);
  const char *extra = "00";
  if (mode == OPEN_OUTPUT) {
    Answer a = Create(f);
    if (a.sev >= SEV_ERROR && a.has(CP_RPY_1207)) {
      // The file exists: remove it (its alternate indexes first), or where
      // removing is refused, empty it in place.
      for (size_t k = 1; k < f.keys.size(); ++k) {
        std::string alt = AltIndexName(f.name, k);
        DelFilParms da{alt.c_str(), 0};
        Run(LDM_FC_DelFil, &da);
      }
      DelFilParms d{f.name.c_str(), 0};
      Answer del = Run(LDM_FC_DelFil, &d);
      a = del.sev < SEV_ERROR ? Create(f) : Empty(f);
    }
    if (a.sev >= SEV_ERROR) { SetStatus(fcd, StatusOf(a.sev, a.replies, C_OPEN | C_CREATE)); return; }
  }
  Answer a = OpenHandles(f, intents, share);
  if (a.sev >= SEV_ERROR && a.has(CP_RPY_120E)) {
    if (mode == OPEN_INPUT && optional) {
      f.missingOptional = true;
      a = Answer{};
      extra = "05";
    } else if ((mode == OPEN_IO || mode == OPEN_EXTEND) && optional) {
      Answer c = Create(f);
      if (c.sev >= SEV_ERROR) { SetStatus(fcd, StatusOf(c.sev, c.replies, C_OPEN | C_CREATE)); return; }
      a = OpenHandles(f, intents, share);
      extra = "05";
    }
  }
  if (a.sev >= SEV_ERROR) { SetStatus(fcd, StatusOf(a.sev, a.replies, C_OPEN)); return; }
  f.openMode = mode;
  fcd->openMode = mode;
  f.atStart = true;
  f.atEnd = f.pending = f.noPosition = f.haveRead = false;
  f.curKey = 0;
  if (mode == OPEN_EXTEND && !f.handles.empty()) {
    SetEOFParms e{f.handles[0]};
    Run(LDM_FC_SetEOF, &e);
  }
  SetStatus(fcd, extra);
}

// The object with code point cp in a reply group in buf (the group's own
// objects, or the objects of its RECAL); null if there is none.
const uint8_t *FindObj(const std::vector<uint8_t> &buf, uint16_t cp) {
  const uint8_t *obj = buf.data();
  uint32_t total = QelObjLen(obj);
  if (total < DDM_HDR || total > buf.size()) return nullptr;
  const uint8_t *end = obj + total;
  if (QelObjCp(obj) == CP_RECAL) obj += DDM_HDR;
  for (; obj + DDM_HDR <= end && QelObjLen(obj) >= DDM_HDR; obj = QelObjNext(obj))
    if (QelObjCp(obj) == cp) return obj;
  return nullptr;
}

// The key value of the record a positioning returned in f.buf: its KEYVAL,
// else the value of key k in its RECORD.
std::string KeyReached(const CobFile &f, size_t k = 0) {
  if (const uint8_t *kv = FindObj(f.buf, CP_KEYVAL))
    return std::string(reinterpret_cast<const char *>(QelObjData(kv)), QelObjDataLen(kv));
  if (const uint8_t *rec = FindObj(f.buf, CP_RECORD)) return KeyValue(f.keys[k], QelObjData(rec));
  return {};
}

Answer SetKeyTo(CobFile &f, size_t k, uint32_t flags, const std::string &v, uint16_t rel) {
  std::vector<uint8_t> kv = KeyValObj(v);
  SetKeyParms p{f.handles[k], flags | LDM_AF_KEYVAL, kv.data(), rel, f.buf.data(), uint32_t(f.buf.size())};
  return Run(LDM_FC_SetKey, &p);
}

// Moves the cursor of sparse key k off its suppressed records (they all
// have one key value) to the record after them, or before them.
Answer PassSuppressed(CobFile &f, size_t k, uint32_t flags, bool forward) {
  return SetKeyTo(f, k, flags, std::string(f.keys[k].length, f.keys[k].sparseChar),
                  forward ? CP_RELOPR_GT : CP_RELOPR_LT);
}

// ---- READ ------------------------------------------------------------------------

// Whether a READ with these options takes the record lock.
bool LockingRead(const CobFile &f, const FCD3 *fcd) {
  if (f.openMode != OPEN_IO) return false;
  uint32_t opt = Get4(reinterpret_cast<const unsigned char *>(fcd->opt));
  if (opt & COB_READ_NO_LOCK) return false;
  if (opt & (COB_READ_LOCK | COB_READ_KEPT_LOCK)) return true;
  return (fcd->lockMode & FCD_LOCK_AUTO_LOCK) != 0;
}

uint32_t ReadFlags(const CobFile &f, const FCD3 *fcd) {
  return LDM_AF_RECNBR | (LockingRead(f, fcd) ? uint32_t(LDM_AF_UPDINT) : 0u);
}

void ReadNext(CobFile &f, FCD3 *fcd, bool previous) {
  if (f.missingOptional) { SetStatus(fcd, f.atEnd ? "46" : "10"); f.atEnd = true; return; }
  if (f.atEnd || f.noPosition) { SetStatus(fcd, "46"); return; }
  size_t k = f.org == Org::Indexed ? f.curKey : 0;
  LDMHANDLE h = f.handles[k];
  ReleaseOthers(f, k);
  uint32_t flags = ReadFlags(f, fcd);
  Answer a;
  if (f.pending) {
    GetRecParms g{h, flags, f.buf.data(), uint32_t(f.buf.size())};
    a = Run(LDM_FC_GetRec, &g);
  } else if (f.atStart) {
    GetRecParms g{h, flags, f.buf.data(), uint32_t(f.buf.size())};
    int32_t fc = f.org == Org::Indexed ? (previous ? LDM_FC_SetKeyLs : LDM_FC_SetKeyFr)
                                       : (previous ? LDM_FC_SetLst : LDM_FC_SetFrs);
    a = Run(fc, &g);
  } else {
    uint32_t got = 0;
    SetNxtParms nx{h, flags, f.buf.data(), uint32_t(f.buf.size()), 1, &got};
    int32_t fc = f.org == Org::Indexed ? (previous ? LDM_FC_SetKeyPr : LDM_FC_SetKeyNx)
                                       : (previous ? LDM_FC_SetPrv : LDM_FC_SetNxt);
    a = Run(fc, &nx);
    if (a.sev < SEV_ERROR && got == 0) {
      if (a.sev == 0) a.sev = SEV_WARNING;
      a.replies.push_back({CP_RPY_120B, SEV_WARNING, {}});
    }
  }
  if (a.sev < SEV_ERROR && !a.has(CP_RPY_120B) && f.org == Org::Indexed && f.keys[k].sparse &&
      f.keys[k].Suppressed(KeyReached(f, k)))
    a = PassSuppressed(f, k, flags, !previous);
  const char *st = StatusOf(a.sev >= SEV_ERROR || a.has(CP_RPY_120B) ? std::max<uint32_t>(a.sev, 8) : a.sev,
                            a.replies, C_NEXT);
  if (std::strcmp(st, "00") != 0) {
    if (std::strcmp(st, "10") == 0) f.atEnd = true;
    else if (std::strcmp(st, "51") != 0) f.noPosition = true;
    f.haveRead = false;
    SetStatus(fcd, st);
    return;
  }
  f.pending = f.atStart = false;
  TakeRecord(f, fcd);
  if (f.org == Org::Indexed) { f.posNbr = f.lastRecNbr; f.posKey = KeyValue(f.keys[k], fcd->recPtr); }
  SetStatus(fcd, "00");
}

// READ by key (indexed: refKey names the key) or by relative key.
void ReadRandom(CobFile &f, FCD3 *fcd) {
  if (f.missingOptional) { SetStatus(fcd, "23"); return; }
  uint32_t flags = ReadFlags(f, fcd);
  Answer a;
  size_t k = 0;
  if (f.org == Org::Indexed) {
    k = Get2(fcd->refKey);
    if (k >= f.keys.size()) { SetStatus(fcd, "23"); return; }
    ReleaseOthers(f, k);
    std::string v = KeyValue(f.keys[k], fcd->recPtr);
    if (f.keys[k].Suppressed(v)) { SetStatus(fcd, "23"); f.noPosition = true; return; }
    std::vector<uint8_t> kv = KeyValObj(v);
    SetKeyParms p{f.handles[k], flags, kv.data(), CP_RELOPR_EQ, f.buf.data(), uint32_t(f.buf.size())};
    a = Run(LDM_FC_SetKey, &p);
  } else {
    uint32_t n = RelKey(fcd);
    if (n == 0) { SetStatus(fcd, "23"); f.noPosition = true; return; }
    // Positioning by number takes no record-number bit: the number is known.
    SetNbrParms p{f.handles[0], flags & ~uint32_t(LDM_AF_RECNBR), n, f.buf.data(), uint32_t(f.buf.size())};
    a = Run(LDM_FC_SetNbr, &p);
    f.lastRecNbr = n;
  }
  const char *st = StatusOf(a.sev, a.replies, C_RANDOM);
  if (std::strcmp(st, "00") != 0) {
    if (std::strcmp(st, "51") != 0) f.noPosition = true;
    f.haveRead = false;
    SetStatus(fcd, st);
    return;
  }
  f.curKey = k;
  f.pending = f.atStart = f.atEnd = f.noPosition = false;
  TakeRecord(f, fcd);
  if (f.org == Org::Indexed) { f.posNbr = f.lastRecNbr; f.posKey = KeyValue(f.keys[k], fcd->recPtr); }
  SetStatus(fcd, "00");
}

// ---- START -------------------------------------------------------------------------

void StartRelative(CobFile &f, FCD3 *fcd, uint16_t op) {
  LDMHANDLE h = f.handles[0];
  // The last active record bounds the search.
  GetRecParms last{h, LDM_AF_RECNBR | LDM_AF_NODATA, f.buf.data(), uint32_t(f.buf.size())};
  Answer a = Run(LDM_FC_SetLst, &last);
  uint32_t eof = 0;
  if (a.sev < SEV_ERROR) {
    const uint8_t *o = f.buf.data();
    if (QelObjCp(o) == CP_RECAL) o += DDM_HDR;
    if (QelObjCp(o) == CP_RECNBR) eof = QelObjRead32(o);
  }
  int64_t n = RelKey(fcd);
  int64_t from = n, to = n, step = 1;
  switch (op) {
    case OP_START_GT: from = n + 1; to = eof; break;
    case OP_START_GE: to = eof; break;
    case OP_START_LT: from = std::min<int64_t>(n - 1, eof); to = 1; step = -1; break;
    case OP_START_LE: from = std::min<int64_t>(n, eof); to = 1; step = -1; break;
    case OP_START_FI: from = 1; to = eof; break;
    case OP_START_LA: from = eof; to = 1; step = -1; break;
    default: break;
  }
  if (from < 1) from = 1;
  for (int64_t r = from; eof > 0 && (step > 0 ? r <= to : r >= to); r += step) {
    if (r < 1 || r > eof) break;
    SetNbrParms p{h, LDM_AF_NODATA, uint32_t(r), f.buf.data(), uint32_t(f.buf.size())};
    Answer s = Run(LDM_FC_SetNbr, &p);
    if (s.sev < SEV_ERROR) {
      f.pending = true;
      f.atStart = f.atEnd = f.noPosition = false;
      SetStatus(fcd, "00");
      return;
    }
    if (s.has(CP_RPY_124A)) { SetStatus(fcd, "51"); return; }
  }
  f.noPosition = true;
  SetStatus(fcd, "23");
}

// Positions the cursor of key k for START op with the leading `v.size()`
// bytes of a key value, as COBOL compares keys: a shorter value matches
// every key that starts with it.  The index compares a short value only
// with one key that starts with it, so the value is made whole: filled with
// the lowest byte where the first matching key is wanted, with the highest
// where the last is.  The index finds an equal key's last record for
// "greater or equal" and its first for "less or equal"; START wants the
// first record for = and >=, the last for <=, and gets them by asking for
// "equal" and "greater or equal" with a check of the key reached.  On a
// sparse key the suppressed records are passed over.
Answer Seek(CobFile &f, size_t k, uint16_t op, const std::string &v, uint32_t flags) {
  const CobKey &key = f.keys[k];
  std::string lo = v, hi = v;
  lo.resize(key.length, '\0');
  hi.resize(key.length, '\xFF');
  Answer a;
  bool forward = op == OP_START_EQ || op == OP_START_EQ_ANY || op == OP_START_GE || op == OP_START_GT;
  switch (op) {
    case OP_START_GT: a = SetKeyTo(f, k, flags, hi, CP_RELOPR_GT); break;
    case OP_START_LT: a = SetKeyTo(f, k, flags, lo, CP_RELOPR_LT); break;
    case OP_START_LE:
      a = SetKeyTo(f, k, flags, hi, CP_RELOPR_EQGT);
      if (a.sev >= SEV_ERROR || KeyReached(f) != hi) a = SetKeyTo(f, k, flags, hi, CP_RELOPR_LT);
      break;
    default:  // = and >=
      a = SetKeyTo(f, k, flags, lo, CP_RELOPR_EQ);
      if (a.sev >= SEV_ERROR && (op == OP_START_GE || v.size() < key.length))
        a = SetKeyTo(f, k, flags, lo, CP_RELOPR_GT);
      if (a.sev < SEV_ERROR && op != OP_START_GE && KeyReached(f).compare(0, v.size(), v) != 0) {
        a.sev = SEV_ERROR;
        a.replies = {{CP_RPY_1225, SEV_ERROR, {}}};
      }
      break;
  }
  if (a.sev < SEV_ERROR && key.Suppressed(KeyReached(f))) a = PassSuppressed(f, k, flags, forward);
  return a;
}

void Start(CobFile &f, FCD3 *fcd, uint16_t op) {
  if (f.missingOptional) { SetStatus(fcd, "23"); return; }
  f.haveRead = false;
  if (f.org == Org::Relative) { StartRelative(f, fcd, op); return; }
  if (f.org != Org::Indexed) { SetStatus(fcd, "30"); return; }
  size_t k = Get2(fcd->refKey);
  if (k >= f.keys.size()) { SetStatus(fcd, "23"); return; }
  ReleaseOthers(f, k);
  LDMHANDLE h = f.handles[k];
  Answer a;
  if (op == OP_START_FI || op == OP_START_LA) {
    GetRecParms g{h, LDM_AF_NODATA | LDM_AF_KEYVAL | LDM_AF_RECNBR, f.buf.data(), uint32_t(f.buf.size())};
    a = Run(op == OP_START_FI ? LDM_FC_SetKeyFr : LDM_FC_SetKeyLs, &g);
    if (a.sev < SEV_ERROR && f.keys[k].Suppressed(KeyReached(f)))
      a = PassSuppressed(f, k, LDM_AF_NODATA | LDM_AF_RECNBR, op == OP_START_FI);
  } else {
    uint32_t len = Get2(fcd->effKeyLen);
    if (len == 0 || len > f.keys[k].length) len = f.keys[k].length;
    a = Seek(f, k, op, KeyValue(f.keys[k], fcd->recPtr, len), LDM_AF_NODATA | LDM_AF_RECNBR);
  }
  const char *st = StatusOf(a.sev, a.replies, C_START);
  if (std::strcmp(st, "00") != 0) {
    if (std::strcmp(st, "51") != 0) f.noPosition = true;
    SetStatus(fcd, st);
    return;
  }
  f.curKey = k;
  f.pending = true;
  f.atStart = f.atEnd = f.noPosition = false;
  const uint8_t *nbr = FindObj(f.buf, CP_RECNBR);
  f.posNbr = nbr != nullptr ? QelObjRead32(nbr) : 0;
  f.posKey = KeyReached(f);
  SetStatus(fcd, "00");
}

// ---- WRITE, REWRITE, DELETE -----------------------------------------------------------

// The length of the record in the record area, checked against the file's
// limits: 0 when it lies outside them.
uint32_t RecordLength(const CobFile &f, const FCD3 *fcd) {
  uint32_t len = f.variable ? Get4(fcd->curRecLen) : f.maxLen;
  if (len < f.minLen || len > f.maxLen || len == 0) return 0;
  return len;
}

// Whether the duplicate-key warnings of a WRITE or REWRITE of record rec
// come from a key WITH DUPLICATES that the record shares with another
// (status 02).  The index of a sparse key takes its suppressed records with
// duplicates allowed: its warnings about them do not count.
bool SharesKey(const CobFile &f, const Answer &a, const unsigned char *rec) {
  for (const Reply &r : a.replies) {
    if (r.cp != CP_RPY_1208 && r.cp != CP_RPY_1209) continue;
    size_t k = r.cp == CP_RPY_1209 ? 0 : f.keys.size();
    for (size_t i = 1; i < f.keys.size() && k == f.keys.size(); ++i) {
      std::string alt = std::filesystem::path(AltIndexName(f.name, i)).filename().string();
      if (r.errFile.size() >= alt.size() && r.errFile.compare(r.errFile.size() - alt.size(), alt.size(), alt) == 0 &&
          (r.errFile.size() == alt.size() || r.errFile[r.errFile.size() - alt.size() - 1] == '/'))
        k = i;
    }
    if (k >= f.keys.size() || !f.keys[k].sparse) return true;
    if (f.keys[k].duplicates && !f.keys[k].Suppressed(KeyValue(f.keys[k], rec))) return true;
  }
  return false;
}

// Puts the cursor of the key of reference back on the record it stood on,
// after a lookup through that key's handle moved it.
void RestorePosition(CobFile &f) {
  if (f.posNbr == 0 || f.atStart || f.atEnd || f.noPosition) return;
  std::vector<uint8_t> kv = KeyValObj(f.posKey);
  SetKeyParms p{f.handles[f.curKey], LDM_AF_NODATA | LDM_AF_RECNBR, kv.data(), CP_RELOPR_EQ, f.buf.data(),
                uint32_t(f.buf.size())};
  Answer a = Run(LDM_FC_SetKey, &p);
  for (int guard = 0; a.sev < SEV_ERROR && guard < 100000; ++guard) {
    const uint8_t *nbr = FindObj(f.buf, CP_RECNBR);
    if (nbr == nullptr || QelObjRead32(nbr) == f.posNbr) return;
    SetNxtKeParms n{f.handles[f.curKey], LDM_AF_NODATA | LDM_AF_RECNBR, kv.data(), f.buf.data(), uint32_t(f.buf.size())};
    a = Run(LDM_FC_SetNxtKe, &n);
    if (a.has(CP_RPY_120B)) return;
  }
}

// A sparse key without duplicates: its index allows duplicates for the
// suppressed records, so the handler itself refuses a second record of any
// other value, looking the value up before a WRITE or REWRITE of record
// rec: "22" when another record has it, "51" when the record that has it is
// held by another open and a REWRITE cannot tell whether it is its own,
// else "00".  The records this open holds are released first, so that its
// own lock does not hide a record from the lookup.
const char *CheckSparseUnique(CobFile &f, const unsigned char *rec, bool rewrite) {
  bool released = false;
  for (size_t k = 1; k < f.keys.size(); ++k) {
    const CobKey &key = f.keys[k];
    if (!key.sparse || key.duplicates) continue;
    std::string v = KeyValue(key, rec);
    if (key.Suppressed(v)) continue;
    if (!released) { ReleaseOthers(f, f.handles.size()); released = true; }
    std::vector<uint8_t> kv = KeyValObj(v);
    SetKeyParms p{f.handles[k], 0, kv.data(), CP_RELOPR_EQ, f.buf.data(), uint32_t(f.buf.size())};
    Answer a = Run(LDM_FC_SetKey, &p);
    const char *st = "00";
    if (a.sev < SEV_ERROR) {
      // A REWRITE may keep the value of its own record (the same record key).
      if (!rewrite || KeyReached(f, 0) != KeyValue(f.keys[0], rec)) st = "22";
    } else if (a.has(CP_RPY_124A) || a.has(CP_RPY_120D)) {
      st = rewrite ? "51" : "22";
    }
    if (k == f.curKey) RestorePosition(f);
    if (std::strcmp(st, "00") != 0) return st;
  }
  return "00";
}

void Write(CobFile &f, FCD3 *fcd) {
  uint32_t len = RecordLength(f, fcd);
  if (len == 0) { SetStatus(fcd, "44"); return; }
  std::vector<uint8_t> rec = RecordObj(fcd->recPtr, len);
  LDMHANDLE h = f.handles[0];
  ReleaseOthers(f, f.handles.size());
  Answer a;
  if (f.org == Org::Indexed) {
    // Sequential access writes in ascending order of the record key.
    bool ordered = f.access == ACCESS_SEQ && f.openMode == OPEN_OUTPUT;
    std::string key = KeyValue(f.keys[0], fcd->recPtr);
    if (ordered && f.haveRead && key <= f.lastKey) { SetStatus(fcd, "21"); return; }
    if (const char *st = CheckSparseUnique(f, fcd->recPtr, false); std::strcmp(st, "00") != 0) {
      SetStatus(fcd, st);
      return;
    }
    uint32_t nbr = 0;
    InsRecKyParms p{h, 0, rec.data(), &nbr, 1};
    a = Run(LDM_FC_InsRecKy, &p);
    if (ordered && a.sev < SEV_ERROR) {
      f.lastKey = key;
      f.haveRead = true;
    }
    const char *st = StatusOf(a.sev, a.replies, C_WRITE);
    SetStatus(fcd, std::strcmp(st, "02") == 0 && !SharesKey(f, a, fcd->recPtr) ? "00" : st);
    return;
  } else if (f.org == Org::Relative && f.access != ACCESS_SEQ) {
    uint32_t n = RelKey(fcd);
    if (n == 0) { SetStatus(fcd, "24"); return; }
    InsRecNbParms p{h, 0, rec.data(), nullptr, 0, n, 1};
    a = Run(LDM_FC_InsRecNb, &p);
  } else {
    uint8_t fb[16] = {};
    InsRecEFParms p{h, LDM_AF_RECNBR, rec.data(), 1, fb, sizeof fb};
    a = Run(LDM_FC_InsRecEF, &p);
    // A relative file written in sequence tells the number each record took.
    const uint8_t *o = fb;
    if (QelObjCp(o) == CP_RECAL) o += DDM_HDR;
    if (f.org == Org::Relative && a.sev < SEV_ERROR && QelObjCp(o) == CP_RECNBR) SetRelKey(fcd, QelObjRead32(o));
  }
  SetStatus(fcd, StatusOf(a.sev, a.replies, C_WRITE));
}

// Takes the update intent on the record a REWRITE or DELETE acts on; with
// `data` its RECORD and number come back in f.buf.
Answer HoldTarget(CobFile &f, FCD3 *fcd, bool &refused, bool data = false) {
  refused = false;
  ReleaseOthers(f, 0);
  LDMHANDLE h = f.handles[0];
  uint32_t flags = LDM_AF_RECNBR | (data ? 0u : uint32_t(LDM_AF_NODATA));
  if (f.org == Org::Indexed) {
    std::string key = f.access == ACCESS_SEQ ? f.lastKey : KeyValue(f.keys[0], fcd->recPtr);
    std::vector<uint8_t> kv = KeyValObj(key);
    SetUpdKyParms p{h, flags, kv.data(), f.buf.data(), uint32_t(f.buf.size())};
    return Run(LDM_FC_SetUpdKy, &p);
  }
  uint32_t n = f.access == ACCESS_SEQ || f.org == Org::Sequential ? f.lastRecNbr : RelKey(fcd);
  if (n == 0) { refused = true; return Answer{}; }
  SetUpdNbParms p{h, flags & ~uint32_t(LDM_AF_RECNBR), n, f.buf.data(), uint32_t(f.buf.size())};
  return Run(LDM_FC_SetUpdNb, &p);
}

// Inserts record object rec of a keyed file; its record number comes back
// in nbr.
Answer InsertKeyed(CobFile &f, const std::vector<uint8_t> &rec, uint32_t &nbr) {
  InsRecKyParms p{f.handles[0], LDM_AF_RECNBR, rec.data(), &nbr, 1};
  return Run(LDM_FC_InsRecKy, &p);
}

// A REWRITE that changes the length of a record of a variable-length
// indexed file.  The data manager replaces a record only in its own length,
// so the held record (number nbr, object oldRec) is deleted and the new one
// inserted; when the new one is refused the old one is put back.  (A
// relative record keeps its number, and a record number of a variable-length
// file takes records of one length only: there the REWRITE answers 44.)  A cursor of the key of reference
// that stood on the record is moved to the new one when that key kept its
// value, so that a READ NEXT goes on after it (where the value changed, the
// cursor goes on from the old value, as after any REWRITE).
Answer Replace(CobFile &f, uint32_t nbr, const std::vector<uint8_t> &oldRec, const std::vector<uint8_t> &newRec) {
  DelRecParms d{f.handles[0], 0};
  Answer a = Run(LDM_FC_DelRec, &d);
  if (a.sev >= SEV_ERROR) return a;
  uint32_t now = nbr;
  a = InsertKeyed(f, newRec, now);
  if (a.sev >= SEV_ERROR) {
    uint32_t back = nbr;
    Answer put = InsertKeyed(f, oldRec, back);
    if (put.sev >= SEV_ERROR) return put;
    now = back;
  }
  if (f.posNbr == nbr &&
      KeyValue(f.keys[f.curKey], QelObjData(newRec.data())) == f.posKey) {
    f.posNbr = now;
    RestorePosition(f);
  }
  return a;
}

void Rewrite(CobFile &f, FCD3 *fcd) {
  bool sequential = f.access == ACCESS_SEQ || f.org == Org::Sequential;
  if (sequential && !f.haveRead) { SetStatus(fcd, "43"); return; }
  uint32_t len = RecordLength(f, fcd);
  if (len == 0) { SetStatus(fcd, "44"); return; }
  if (f.org == Org::Indexed && f.access == ACCESS_SEQ &&
      KeyValue(f.keys[0], fcd->recPtr) != f.lastKey) {
    SetStatus(fcd, "21");
    return;
  }
  if (f.org == Org::Indexed) {
    if (const char *st = CheckSparseUnique(f, fcd->recPtr, true); std::strcmp(st, "00") != 0) {
      SetStatus(fcd, st);
      return;
    }
  }
  bool refused = false;
  bool resizable = f.variable && f.org == Org::Indexed;
  Answer a = HoldTarget(f, fcd, refused, resizable);
  if (refused) { SetStatus(fcd, "23"); return; }
  if (a.sev >= SEV_ERROR) { SetStatus(fcd, StatusOf(a.sev, a.replies, C_REWRITE)); return; }
  std::vector<uint8_t> rec = RecordObj(fcd->recPtr, len);
  const uint8_t *old = resizable ? FindObj(f.buf, CP_RECORD) : nullptr;
  if (old != nullptr && QelObjDataLen(old) != len) {
    const uint8_t *nbr = FindObj(f.buf, CP_RECNBR);
    std::vector<uint8_t> oldRec(old, old + QelObjLen(old));
    a = Replace(f, nbr != nullptr ? QelObjRead32(nbr) : 0, oldRec, rec);
  } else {
    ModRecParms m{f.handles[0], 0, rec.data()};
    a = Run(LDM_FC_ModRec, &m);
  }
  if (a.sev >= SEV_ERROR) {
    UnlImpLkParms u{f.handles[0]};
    Run(LDM_FC_UnlImpLk, &u);
  }
  if (sequential) f.haveRead = false;
  const char *st = StatusOf(a.sev, a.replies, C_REWRITE);
  SetStatus(fcd, std::strcmp(st, "02") == 0 && !SharesKey(f, a, fcd->recPtr) ? "00" : st);
}

void Delete(CobFile &f, FCD3 *fcd) {
  if (f.org == Org::Sequential) { SetStatus(fcd, "30"); return; }
  if (f.access == ACCESS_SEQ && !f.haveRead) { SetStatus(fcd, "43"); return; }
  bool refused = false;
  Answer a = HoldTarget(f, fcd, refused);
  if (refused) { SetStatus(fcd, "23"); return; }
  if (a.sev >= SEV_ERROR) { SetStatus(fcd, StatusOf(a.sev, a.replies, C_DELETE)); return; }
  DelRecParms d{f.handles[0], 0};
  a = Run(LDM_FC_DelRec, &d);
  if (f.access == ACCESS_SEQ) f.haveRead = false;
  SetStatus(fcd, StatusOf(a.sev, a.replies, C_DELETE));
}

// ---- the handler ---------------------------------------------------------------------

// The value of DD_<name>, dd_<name> or <name> in the environment (a "." of
// the name read as "_"); null if none is set.  Names starting with "." or,
// like the whole ASSIGN name, with "-" or a digit are never looked up.
const char *FileEnv(std::string name, const std::string &given) {
  if (name.empty() || name[0] == '.') return nullptr;
  if (given[0] == '-' || (given[0] >= '0' && given[0] <= '9')) return nullptr;
  std::replace(name.begin(), name.end(), '.', '_');
  for (const char *prefix : {"DD_", "dd_", ""}) {
    const char *v = std::getenv((prefix + name).c_str());
    if (v != nullptr && *v != '\0') return v;
  }
  return nullptr;
}

// The file a program's ASSIGN name stands for, mapped as GnuCOBOL maps
// names for its own handler, unless the program was compiled without file
// name mapping: a bare name (a leading "$" dropped) is looked up in the
// environment; in a name with directories, the first element and every
// element starting with "$" are looked up, and a "$" element that is not
// set is left out (the last one stays as written).  A name that is not
// absolute then goes under COB_FILE_PATH when that is set.
std::string MapFileName(const std::string &given) {
  if (given.empty()) return given;
  cob_global *g = cob_get_global_ptr();
  if (g != nullptr && g->cob_current_module != nullptr && !g->cob_current_module->flag_filename_mapping)
    return given;
  std::string out;
  if (given.find('/') == std::string::npos) {
    const char *v = FileEnv(given[0] == '$' ? given.substr(1) : given, given);
    out = v != nullptr ? v : given;
  } else {
    size_t pos = 0;
    bool first = true;
    if (given[0] == '/') { out = "/"; pos = 1; first = false; }
    while (pos <= given.size()) {
      size_t end = given.find('/', pos);
      if (end == std::string::npos) end = given.size();
      std::string elem = given.substr(pos, end - pos);
      bool last = end == given.size();
      pos = end + 1;
      if (elem.empty()) continue;
      bool dollar = elem[0] == '$';
      const char *v = (dollar || first) ? FileEnv(dollar ? elem.substr(1) : elem, given) : nullptr;
      first = false;
      if (v != nullptr) elem = v;
      else if (dollar && !last) continue;
      if (!out.empty() && out.back() != '/') out += '/';
      out += elem;
    }
  }
  const char *filePath = std::getenv("COB_FILE_PATH");
  if (out[0] != '/' && filePath != nullptr && *filePath != '\0') out = std::string(filePath) + "/" + out;
  return out;
}

CobFile *StateOf(FCD3 *fcd) { return static_cast<CobFile *>(fcd->fileHandle); }

CobFile *NewState(FCD3 *fcd) {
  auto *f = new (std::nothrow) CobFile;
  if (f == nullptr) return nullptr;
  f->org = fcd->fileOrg == ORG_RELATIVE ? Org::Relative
         : fcd->fileOrg == ORG_INDEXED  ? Org::Indexed
                                        : Org::Sequential;
  f->name.assign(fcd->fnamePtr, Get2(fcd->fnameLen));
  while (!f->name.empty() && (f->name.back() == ' ' || f->name.back() == '\0')) f->name.pop_back();
  f->name = MapFileName(f->name);
  // Opens are told apart by name across the system's processes: a name
  // relative to one program's directory is made absolute, so that programs
  // in different directories never meet in one entry.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(f->name, ec);
  if (!ec && !f->name.empty()) f->name = abs.lexically_normal().string();
  f->access = fcd->accessFlags & 0x7F;
  f->lockMode = fcd->lockMode;
  f->minLen = Get4(fcd->minRecLen);
  f->maxLen = Get4(fcd->maxRecLen);
  // A file description without record limits has records of its record
  // area's size.
  if (f->maxLen == 0) f->maxLen = Get4(fcd->curRecLen);
  if (f->minLen == 0 && Get4(fcd->maxRecLen) == 0) f->minLen = f->maxLen;
  if (f->minLen == 0) f->minLen = 1;
  f->variable = f->minLen != f->maxLen;
  if (f->org == Org::Indexed) f->keys = KeysOf(fcd);
  f->buf.resize(f->maxLen + 4096);
  return f;
}

bool CanRead(const CobFile &f) { return f.openMode == OPEN_INPUT || f.openMode == OPEN_IO; }
bool CanWrite(const CobFile &f) {
  if (f.openMode == OPEN_OUTPUT || f.openMode == OPEN_EXTEND) return true;
  return f.openMode == OPEN_IO && f.org != Org::Sequential;
}

// DELETE FILE of a closed record file: it goes with its alternate indexes.
// A file open here cannot be deleted.
void DeleteFile(FCD3 *fcd) {
  CobFile *open = StateOf(fcd);
  if (open != nullptr && open->openMode != OPEN_NOT_OPEN) { SetStatus(fcd, "41"); return; }
  CobFile *f = NewState(fcd);
  if (f == nullptr) { SetStatus(fcd, "30"); return; }
  for (size_t k = 1; k < f->keys.size(); ++k) {
    std::string alt = AltIndexName(f->name, k);
    DelFilParms da{alt.c_str(), 0};
    Run(LDM_FC_DelFil, &da);
  }
  DelFilParms d{f->name.c_str(), 0};
  Answer a = Run(LDM_FC_DelFil, &d);
  SetStatus(fcd, StatusOf(a.sev, a.replies, C_OPEN));
  delete f;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int QELFH(unsigned char *opcode, FCD3 *fcd) {
  // LINE SEQUENTIAL files are text files, not record files: GnuCOBOL's own
  // handler keeps them.
  if (fcd->fileOrg == ORG_LINE_SEQ) return EXTFH(opcode, fcd);
  uint16_t op = uint16_t((opcode[0] << 8) | opcode[1]);
  if (op == OP_DELETE_FILE) { DeleteFile(fcd); return 0; }
  CobFile *f = StateOf(fcd);
  bool isOpen = f != nullptr && f->openMode != OPEN_NOT_OPEN;

  switch (op) {
    case OP_OPEN_INPUT: case OP_OPEN_OUTPUT: case OP_OPEN_IO: case OP_OPEN_EXTEND:
    case OP_OPEN_INPUT_NOREWIND: case OP_OPEN_OUTPUT_NOREWIND: {
      if (isOpen) { SetStatus(fcd, "41"); return 0; }
      if (f == nullptr) {
        f = NewState(fcd);
        if (f == nullptr) { SetStatus(fcd, "30"); return 0; }
        fcd->fileHandle = f;
      }
      if (f->org == Org::Indexed && f->keys.empty()) { SetStatus(fcd, "39"); return 0; }
      uint8_t mode = op == OP_OPEN_OUTPUT || op == OP_OPEN_OUTPUT_NOREWIND ? OPEN_OUTPUT
                   : op == OP_OPEN_IO                                      ? OPEN_IO
                   : op == OP_OPEN_EXTEND                                  ? OPEN_EXTEND
                                                                           : OPEN_INPUT;
      DoOpen(*f, fcd, mode);
      if (f->openMode == OPEN_NOT_OPEN) fcd->openMode = OPEN_NOT_OPEN;
      return 0;
    }
    case OP_CLOSE: case OP_CLOSE_LOCK: case OP_CLOSE_NO_REWIND: case OP_CLOSE_REEL:
    case OP_CLOSE_REMOVE: case OP_CLOSE_NOREWIND: {
      if (!isOpen) { SetStatus(fcd, "42"); return 0; }
      CloseHandles(*f);
      delete f;
      fcd->fileHandle = nullptr;
      fcd->openMode = OPEN_NOT_OPEN;
      SetStatus(fcd, "00");
      return 0;
    }
    default: break;
  }
  if (!isOpen) {
    if (op == OP_UNLOCK || op == OP_UNLOCK_REC) { SetStatus(fcd, "00"); return 0; }   // nothing held
    SetStatus(fcd, op == OP_WRITE ? "48" : op == OP_REWRITE || op == OP_DELETE ? "49" : "47");
    return 0;
  }
  switch (op) {
    case OP_READ_SEQ: case OP_READ_SEQ_NO_LOCK: case OP_READ_SEQ_LOCK: case OP_READ_SEQ_KEPT_LOCK:
    case OP_READ_PREV: case OP_READ_PREV_NO_LOCK: case OP_READ_PREV_LOCK: case OP_READ_PREV_KEPT_LOCK:
      if (!CanRead(*f)) { SetStatus(fcd, "47"); return 0; }
      ReadNext(*f, fcd, op == OP_READ_PREV || op == OP_READ_PREV_NO_LOCK ||
                            op == OP_READ_PREV_LOCK || op == OP_READ_PREV_KEPT_LOCK);
      return 0;
    case OP_READ_RAN: case OP_READ_RAN_NO_LOCK: case OP_READ_RAN_LOCK: case OP_READ_RAN_KEPT_LOCK:
    case OP_READ_DIR: case OP_READ_DIR_NO_LOCK: case OP_READ_DIR_LOCK: case OP_READ_DIR_KEPT_LOCK:
      if (!CanRead(*f)) { SetStatus(fcd, "47"); return 0; }
      if (f->org == Org::Sequential) ReadNext(*f, fcd, false);
      else ReadRandom(*f, fcd);
      return 0;
    case OP_START_EQ: case OP_START_EQ_ANY: case OP_START_GT: case OP_START_GE:
    case OP_START_LT: case OP_START_LE: case OP_START_FI: case OP_START_LA:
      if (!CanRead(*f)) { SetStatus(fcd, "47"); return 0; }
      Start(*f, fcd, op);
      return 0;
    case OP_WRITE: case OP_WRITE_BEFORE: case OP_WRITE_AFTER:
      if (!CanWrite(*f)) { SetStatus(fcd, "48"); return 0; }
      Write(*f, fcd);
      return 0;
    case OP_REWRITE:
      if (f->openMode != OPEN_IO) { SetStatus(fcd, "49"); return 0; }
      Rewrite(*f, fcd);
      return 0;
    case OP_DELETE:
      if (f->openMode != OPEN_IO) { SetStatus(fcd, "49"); return 0; }
      Delete(*f, fcd);
      return 0;
    case OP_UNLOCK: case OP_UNLOCK_REC:
      ReleaseOthers(*f, f->handles.size());
      SetStatus(fcd, "00");
      return 0;
    default:
      SetStatus(fcd, "9A");
      return 0;
  }
}
