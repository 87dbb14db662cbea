// Test support for the record commands: record files made by the create
// command (plus alternate indexes written by hand, since nothing creates
// them through the library yet), opens through LDMRouter, the record
// commands called through LDMRouter, a model of what the file must hold,
// and checks of the file against the model and of every index against the
// file (the key-processing checker).
//
//   RecFile f = MakeFile("f", Shape(CP_FILCLS_KEYED, 16));   // key: bytes 0-3
//   LDMHANDLE h = OpenH(f.path);
//   EXPECT_EQ(InsEF(h, {Rec("aaaa...")}).sev, 0u);
//   EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "");
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "files/openrf_fixture.h"
#include "index/index.h"
#include "index/index_check.h"

struct RecShape {
  uint16_t fileClass = CP_FILCLS_SEQUENTIAL;
  uint32_t recLen = 16;
  uint16_t recLenCl = CP_RECLENCL_FIXED;
  bool del = true;                 // delete capability (object slots in a sequential file)
  bool dupKeys = false;            // duplicates in a keyed file's primary index
  uint16_t keyLen = 4;             // keyed files: the key is the record's first bytes
  int32_t maxFileSize = -1;
  // Alternate indexes: (offset, length, duplicates allowed).
  struct Alt {
    uint32_t off;
    uint16_t len;
    bool dups;
  };
  std::vector<Alt> alts;
};

// A shape of the given class and record length, the rest as above.
inline RecShape Shape(uint16_t fileClass, uint32_t recLen) {
  RecShape s;
  s.fileClass = fileClass;
  s.recLen = recLen;
  return s;
}

// Whether an index change of the commands so far is still only in the cache:
// a flush now would change an index file.
inline bool LeftInCache(LDMHANDLE h) {
  std::vector<std::string> files;
  for (OFI *x = h->pBaseLink->pNextInOpen; x != nullptr; x = x->pNextInOpen)
    files.push_back(LdmReadFile(x->pAFE->pFileName));
  EXPECT_EQ(FlushKEYCashe(h->pBaseLink), 0u);
  size_t i = 0;
  bool changed = false;
  for (OFI *x = h->pBaseLink->pNextInOpen; x != nullptr; x = x->pNextInOpen)
    changed = changed || LdmReadFile(x->pAFE->pFileName) != files[i++];
  return changed;
}

struct RecFile {
  std::string path;
  RecShape shape;
};

// One record command's answer: its severity and the replies it logged.
struct RecAnswer {
  uint32_t sev = 0;
  std::vector<LdmReply> replies;
  bool has(uint16_t cp) const {
    for (const LdmReply &r : replies)
      if (r.cp == cp) return true;
    return false;
  }
  const LdmReply *first() const { return replies.empty() ? nullptr : &replies[0]; }
};

class RecTest : public OpenRfTest {
 protected:
  static constexpr uint32_t kAllInt = LDM_ACC_GET | LDM_ACC_INS | LDM_ACC_MOD | LDM_ACC_DEL;

  RecFile MakeFile(const std::string &name, const RecShape &s) {
    RecFile f{Path(name), s};
    std::vector<uint8_t> kd = KeyDef(s.keyLen);
    uint32_t flags = LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP | (s.del ? LDM_CRT_DELCP : 0) |
                     (s.dupKeys ? LDM_CRT_DUPKEYS : 0);
    CreateRecFileParms c{f.path.c_str(), flags, s.recLen, s.recLenCl,
                         s.fileClass == CP_FILCLS_KEYED ? kd.data() : nullptr, 0, s.maxFileSize,
                         CP_DUPFILOPT_FAIL, LDM_DFTRECOPT_NONE, 0, nullptr, s.fileClass, nullptr};
    EXPECT_EQ(LDMRouter(LDM_FC_CreateRecFile, &c), 0u) << Replies();
    if (!s.alts.empty()) {
      std::string base = GetName(f.path.c_str(), nullptr);
      std::vector<uint8_t> list(DDM_HDR);
      for (size_t i = 0; i < s.alts.size(); ++i) {
        std::string n = name + ".alt" + std::to_string(i);
        makeAlt(n, s.alts[i], base);
        std::vector<uint8_t> o(n.size() + ATTR_NAME_EXTRA);
        AttrNameObjWrite(o.data(), CP_FILNAMOBJ, n.c_str(), 0);
        list.insert(list.end(), o.begin(), o.end());
      }
      QelObjSetHdr(list.data(), static_cast<uint32_t>(list.size()), CP_ALTINDLS);
      Attrs a;
      a.obj(list);
      WriteAttrs(f.path, a);
      EXPECT_EQ(FileSpec_DateTime_SyncToFS(f.path.c_str()), SEV_OK);
    }
    QelRunClearReplies();
    return f;
  }

  LDMHANDLE OpenH(const RecFile &f, uint32_t intents = kAllInt, uint16_t share = LDM_SHARE_ALL) {
    LDMHANDLE h = nullptr;
    EXPECT_EQ(Open(f.path, &h, CP_ACCMTH_1405, intents, share), 0u) << Replies();
    return h;
  }

  // ---- records --------------------------------------------------------------------------
  // A RECORD object of the given data.
  static std::string Rec(const std::string &data) {
    std::string o(DDM_HDR + data.size(), '\0');
    QelObjWrite(o.data(), CP_RECORD, data.data(), static_cast<uint32_t>(data.size()));
    return o;
  }
  static std::string Ina(uint32_t room) {
    std::string o(DDM_HDR + 4, '\0');
    QelObjWrite32(o.data(), CP_RECINA, room);
    return o;
  }
  // Data of a fixed-length record: the key k (4 digits) then a fill byte.
  static std::string Data(uint32_t k, uint32_t len, char fill = '.') {
    char b[16];
    std::snprintf(b, sizeof b, "%04u", k % 10000);
    std::string s(b);
    s.resize(len, fill);
    return s;
  }
  static std::string Cat(const std::vector<std::string> &objs) {
    std::string s;
    for (const std::string &o : objs) s += o;
    return s;
  }

  // ---- the commands ---------------------------------------------------------------------
  static RecAnswer Done(uint32_t sev) { return RecAnswer{sev & 0xFFFF, LdmTakeReplies()}; }

  static RecAnswer InsEF(LDMHANDLE h, const std::vector<std::string> &objs, uint32_t flags = 0,
                         std::vector<uint8_t> *pFdbk = nullptr) {
    std::string buf = Cat(objs);
    InsRecEFParms p{h, flags, buf.data(), static_cast<uint32_t>(objs.size()),
                    pFdbk != nullptr ? pFdbk->data() : nullptr,
                    pFdbk != nullptr ? static_cast<uint32_t>(pFdbk->size()) : 0};
    return Done(LDMRouter(LDM_FC_InsRecEF, &p));
  }
  static RecAnswer InsNb(LDMHANDLE h, uint32_t nbr, const std::vector<std::string> &objs,
                         uint32_t flags = 0, std::vector<uint8_t> *pKey = nullptr) {
    std::string buf = Cat(objs);
    InsRecNbParms p{h, flags, buf.data(), pKey != nullptr ? pKey->data() : nullptr,
                    pKey != nullptr ? static_cast<uint32_t>(pKey->size()) : 0, nbr,
                    static_cast<uint32_t>(objs.size())};
    return Done(LDMRouter(LDM_FC_InsRecNb, &p));
  }
  static RecAnswer InsKy(LDMHANDLE h, const std::vector<std::string> &objs, uint32_t flags = 0,
                         uint32_t *pNbr = nullptr) {
    std::string buf = Cat(objs);
    InsRecKyParms p{h, flags, buf.data(), pNbr, static_cast<uint32_t>(objs.size())};
    return Done(LDMRouter(LDM_FC_InsRecKy, &p));
  }
  static RecAnswer Get(LDMHANDLE h, uint32_t flags, std::vector<uint8_t> *pBuf) {
    GetRecParms p{h, flags, pBuf != nullptr ? pBuf->data() : nullptr,
                  pBuf != nullptr ? static_cast<uint32_t>(pBuf->size()) : 0};
    return Done(LDMRouter(LDM_FC_GetRec, &p));
  }
  static RecAnswer UpdNb(LDMHANDLE h, uint32_t nbr, uint32_t flags = 0,
                         std::vector<uint8_t> *pBuf = nullptr) {
    std::vector<uint8_t> local(256);
    if (pBuf == nullptr) pBuf = &local;
    SetUpdNbParms p{h, flags, nbr, pBuf->data(), static_cast<uint32_t>(pBuf->size())};
    return Done(LDMRouter(LDM_FC_SetUpdNb, &p));
  }
  static RecAnswer UpdKy(LDMHANDLE h, const std::string &key, uint32_t flags = 0,
                         std::vector<uint8_t> *pBuf = nullptr) {
    std::vector<uint8_t> local(256);
    if (pBuf == nullptr) pBuf = &local;
    std::string kv(DDM_HDR + key.size(), '\0');
    QelObjWrite(kv.data(), CP_KEYVAL, key.data(), static_cast<uint32_t>(key.size()));
    SetUpdKyParms p{h, flags, kv.data(), pBuf->data(), static_cast<uint32_t>(pBuf->size())};
    return Done(LDMRouter(LDM_FC_SetUpdKy, &p));
  }
  static RecAnswer Mod(LDMHANDLE h, const std::string &obj, uint32_t flags = 0) {
    ModRecParms p{h, flags, obj.data()};
    return Done(LDMRouter(LDM_FC_ModRec, &p));
  }
  static RecAnswer Del(LDMHANDLE h, uint32_t flags = 0) {
    DelRecParms p{h, flags};
    return Done(LDMRouter(LDM_FC_DelRec, &p));
  }
  static RecAnswer Unlock(LDMHANDLE h) {
    UnlImpLkParms p{h};
    return Done(LDMRouter(LDM_FC_UnlImpLk, &p));
  }
  static RecAnswer Trunc(LDMHANDLE h, int32_t fc = LDM_FC_TruncFile1) {
    TruncFileParms p{h};
    return Done(LDMRouter(fc, &p));
  }
  static RecAnswer ByNbr(LDMHANDLE h, uint32_t nbr, uint32_t flags = 0) {
    std::vector<uint8_t> buf(256);
    SetNbrParms p{h, flags, nbr, buf.data(), static_cast<uint32_t>(buf.size())};
    return Done(LDMRouter(LDM_FC_SetNbr, &p));
  }
  static RecAnswer Bof(LDMHANDLE h) {
    SetBOFParms p{h};
    return Done(LDMRouter(LDM_FC_SetBOF, &p));
  }

  // The replies logged so far, as text (for failure messages).
  static std::string Replies() {
    std::string out;
    for (const LdmReply &r : LdmTakeReplies()) {
      char b[32];
      std::snprintf(b, sizeof b, " %04X/%u", r.cp, r.num(0x1149));
      out += b;
    }
    return out;
  }

  // ---- what the file holds ---------------------------------------------------------------
  struct Extents {
    uint32_t eof, phy, min, max;
    bool operator==(const Extents &o) const {
      return eof == o.eof && phy == o.phy && min == o.min && max == o.max;
    }
  };
  static Extents ExtentsOf(LDMHANDLE h) {
    const AFE *a = h->pBaseLink->pAFE;
    return {a->eofNbr, a->phyEof, a->minArNb, a->maxArNb};
  }
  off_t FileSize(const std::string &path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }

  // The model: record number -> data of each active record.
  using Model = std::map<uint32_t, std::string>;

  // Reads every slot 1 .. EOFNBR - 1 from disk (object slots) and compares
  // the active records with the model; then checks every index against the
  // file.  "" when all agree.
  std::string Check(LDMHANDLE h, const Model &m) {
    OFI *b = h->pBaseLink;
    const AFE *a = b->pAFE;
    const uint32_t s = RecioSlotSize(a);
    std::string disk = LdmReadFile(a->pFileName);
    Model seen;
    for (uint32_t n = 1; n < a->eofNbr; ++n) {
      uint64_t off = uint64_t{n - 1} * s;
      if (off >= disk.size()) break;
      const auto *p = reinterpret_cast<const uint8_t *>(disk.data() + off);
      if (RecioBareSlots(a)) {
        seen[n] = std::string(disk.data() + off, s);
      } else if (QelObjCp(p) == CP_RECORD) {
        seen[n] = std::string(disk.data() + off + DDM_HDR, QelObjLen(p) - DDM_HDR);
      }
    }
    if (seen != m) {
      std::string d = "file holds";
      for (auto &[n, v] : seen) d += " " + std::to_string(n) + ":" + v.substr(0, 4);
      d += "; model";
      for (auto &[n, v] : m) d += " " + std::to_string(n) + ":" + v.substr(0, 4);
      return d;
    }
    if ((a->flags & AFE_HAS_INDEXES) != 0) return idxcheck::CheckIndexes(b);
    return "";
  }

 private:
  void makeAlt(const std::string &name, const RecShape::Alt &alt, const std::string &base) {
    std::string path = Path(name);
    uint8_t hdr[kIndexHdrSize];
    BuildIndexHdr(hdr, alt.len, alt.dups ? 1 : 0);
    LdmWriteFile(path, std::string(reinterpret_cast<char *>(hdr), sizeof hdr));
    std::vector<uint8_t> kd = KeyDef(alt.len);
    QelPut32(kd.data() + 18, alt.off);
    Attrs a;
    a.name(CP_VERSION, kDdmVersion)
        .name(CP_BASFILNM, base)
        .cp16(CP_FILCLS, CP_FILCLS_ALTINDEX)
        .raw(CP_ACCMTHLS, kAllMethods, sizeof kAllMethods)
        .boolean(CP_GETCP, true)
        .boolean(CP_INSCP, true)
        .boolean(CP_MODCP, true)
        .boolean(CP_DELCP, true)
        .boolean(CP_KEYDUPCP, alt.dups);
    a.obj(kd);
    WriteAttrs(path, a);
  }
};
