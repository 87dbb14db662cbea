// Test support for keyed cursors and alternate indexes: keyed files made by
// the create command and opened by the open command, records put, changed
// and removed through an open by the record commands, and calls of the
// keyed cursor workers through the router.
//
//   std::string path = CreateKeyed("k.rec", KeyDefOf({{0, 6}}), true);
//   LDMHANDLE h = nullptr;  ASSERT_EQ(Open(path, &h), 0);
//   uint32_t n = Put(h, "000010 payload");
//   Step s = SetKey(h, "000010", CP_RELOPR_EQ);     // s.nbr, s.sev
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "common/ldmreplies.h"
#include "files/files.h"
#include "files/openrf_fixture.h"
#include "index/index.h"
#include "qelldm.h"

namespace keyed {

struct Fld {
  uint32_t off;
  uint16_t len;
  bool desc = false;
};

// A key definition object of the fields.
inline std::vector<uint8_t> KeyDefOf(const std::vector<Fld> &fields) {
  std::vector<uint8_t> kd(DDM_HDR + 16 * fields.size());
  QelObjSetHdr(kd.data(), static_cast<uint32_t>(kd.size()), CP_KEYDEF);
  for (size_t i = 0; i < fields.size(); ++i) {
    uint8_t *f = kd.data() + DDM_HDR + 16 * i;
    QelObjSetHdr(f, 16, CP_KEYFLD);
    QelPut16(f + 6, fields[i].desc ? CP_KEY_DESCENDING : CP_KEY_ASCENDING);
    QelPut16(f + 8, CP_KEY_FIELDTYPE);
    QelPut16(f + 10, fields[i].len);
    QelPut32(f + 12, fields[i].off);
  }
  return kd;
}

// An object of code point cp holding the bytes.
inline std::vector<uint8_t> Obj(uint16_t cp, const std::string &data) {
  std::vector<uint8_t> o(DDM_HDR + data.size());
  QelObjWrite(o.data(), cp, data.data(), static_cast<uint32_t>(data.size()));
  return o;
}

// What one keyed positioning answered: severity, the record numbers its
// reply groups named (RECNBR asked for), the replies logged, the cursor.
struct Step {
  uint32_t sev = 0;
  std::vector<uint32_t> nbrs;
  std::vector<uint16_t> replies;
  uint32_t rtn = 0;
  uint32_t cursor = 0;
  uint32_t nbr() const { return nbrs.size() == 1 ? nbrs[0] : 0; }
};

class KeyedTest : public OpenRfTest {
 protected:
  static constexpr uint32_t kRecLen = 16;

  std::string CreateKeyed(const std::string &name, const std::vector<uint8_t> &keyDef, bool dups,
                          uint16_t fileClass = CP_FILCLS_KEYED) {
    std::string path = Path(name);
    CreateRecFileParms c{};
    c.FileName = path.c_str();
    c.CreateFlags = (dups && fileClass == CP_FILCLS_KEYED ? LDM_CRT_DUPKEYS : 0) | LDM_CRT_GETCP |
                    LDM_CRT_INSCP | LDM_CRT_MODCP | LDM_CRT_DELCP;
    c.RecLen = kRecLen;
    c.RecLenCls = CP_RECLENCL_FIXED;
    c.pKeyDefBuf = fileClass == CP_FILCLS_KEYED ? keyDef.data() : nullptr;
    c.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
    c.DupFilOpt = CP_DUPFILOPT_FAIL;
    c.DftRecOpt = LDM_DFTRECOPT_NONE;
    c.FileClass = fileClass;
    EXPECT_EQ(LDMRouter(LDM_FC_CreateRecFile, &c), 0u);
    QelRunClearReplies();
    return path;
  }

  static uint32_t CreateAlt(const std::string &base, const std::string &name,
                            const std::vector<uint8_t> &keyDef, bool dups,
                            uint16_t dupFilOpt = CP_DUPFILOPT_FAIL, uint32_t flags = 0) {
    CreateAltIndexParms a{name.c_str(), base.c_str(), flags | (dups ? uint32_t{LDM_CRT_DUPKEYS} : 0u),
                          keyDef.data(), dupFilOpt, nullptr};
    return LDMRouter(LDM_FC_CreateAltIndex, &a);
  }

  // The record object of a record's data (padded to the record length).
  static std::string Rec(std::string data, uint32_t recLen = kRecLen) {
    data.resize(recLen, '.');
    std::string o(DDM_HDR + recLen, '\0');
    QelObjWrite(o.data(), CP_RECORD, data.data(), recLen);
    return o;
  }
  static const uint8_t *U8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

  // Insertion at end of file by the insert command; the record's number.
  static uint32_t Put(LDMHANDLE h, const std::string &data) {
    std::string rec = Rec(data, h->pBaseLink->pAFE->recLen);
    std::vector<uint8_t> fb(64, 0);
    InsRecEFParms p{h, LDM_AF_RECNBR, rec.data(), 1, fb.data(), static_cast<uint32_t>(fb.size())};
    EXPECT_LE(LDMRouter(LDM_FC_InsRecEF, &p), 4u);
    QelRunClearReplies();
    return QelObjCp(fb.data()) == CP_RECNBR ? QelObjRead32(fb.data()) : 0;
  }

  // Replacement of record n by the open (update intent, then modify).
  static void Change(LDMHANDLE h, uint32_t n, const std::string &data) {
    std::string rec = Rec(data, h->pBaseLink->pAFE->recLen);
    std::vector<uint8_t> buf(1024, 0);
    SetUpdNbParms u{h, LDM_AF_NODATA, n, buf.data(), static_cast<uint32_t>(buf.size())};
    EXPECT_EQ(LDMRouter(LDM_FC_SetUpdNb, &u), 0u);
    ModRecParms m{h, 0, rec.data()};
    EXPECT_LE(LDMRouter(LDM_FC_ModRec, &m), 4u);
    QelRunClearReplies();
  }

  // Deletion of record n by the open.
  static void Remove(LDMHANDLE h, uint32_t n) {
    std::vector<uint8_t> buf(1024, 0);
    SetUpdNbParms u{h, LDM_AF_NODATA, n, buf.data(), static_cast<uint32_t>(buf.size())};
    EXPECT_EQ(LDMRouter(LDM_FC_SetUpdNb, &u), 0u);
    DelRecParms d{h, 0};
    EXPECT_EQ(LDMRouter(LDM_FC_DelRec, &d), 0u);
    QelRunClearReplies();
  }

  // ---- the workers -----------------------------------------------------------------

  static Step Finish(uint32_t sev, const std::vector<uint8_t> &buf, LDMHANDLE h, uint32_t rtn = 0) {
    Step s;
    s.sev = sev;
    s.rtn = rtn;
    collect(buf.data(), buf.data() + buf.size(), &s.nbrs);
    for (const LdmReply &r : LdmTakeReplies()) s.replies.push_back(r.cp);
    if (h != nullptr) s.cursor = h->pBaseLink->o_cursor;
    return s;
  }

  static Step SetKey(LDMHANDLE h, const std::string &key, uint16_t relOpr,
                     uint32_t flags = LDM_AF_RECNBR) {
    std::vector<uint8_t> kv = Obj(CP_KEYVAL, key), buf(1024, 0);
    SetKeyParms p{h, flags, kv.data(), relOpr, buf.data(), static_cast<uint32_t>(buf.size())};
    return Finish(LDMRouter(LDM_FC_SetKey, &p), buf, h);
  }
  static Step FirstLast(LDMHANDLE h, bool first, uint32_t flags = LDM_AF_RECNBR) {
    std::vector<uint8_t> buf(1024, 0);
    GetRecParms p{h, flags, buf.data(), static_cast<uint32_t>(buf.size())};
    return Finish(LDMRouter(first ? LDM_FC_SetKeyFr : LDM_FC_SetKeyLs, &p), buf, h);
  }
  static Step Walk(LDMHANDLE h, bool next, uint32_t count, uint32_t flags = LDM_AF_RECNBR) {
    std::vector<uint8_t> buf(64 * (count + 1) + 1024, 0);
    uint32_t rtn = 0;
    SetNxtParms p{h, flags, buf.data(), static_cast<uint32_t>(buf.size()), count, &rtn};
    uint32_t sev = LDMRouter(next ? LDM_FC_SetKeyNx : LDM_FC_SetKeyPr, &p);
    return Finish(sev, buf, h, rtn);
  }
  static Step NextEqual(LDMHANDLE h, const std::string &key, uint32_t flags = LDM_AF_RECNBR) {
    std::vector<uint8_t> kv = Obj(CP_KEYVAL, key), buf(1024, 0);
    SetNxtKeParms p{h, flags, kv.data(), buf.data(), static_cast<uint32_t>(buf.size())};
    return Finish(LDMRouter(LDM_FC_SetNxtKe, &p), buf, h);
  }
  static Step Limits(LDMHANDLE h, const std::string &low, const std::string &high) {
    std::vector<uint8_t> lo = Obj(CP_LOWKEYLIM, low), hi = Obj(CP_HIKEYLIM, high);
    SetKeyLmParms p{h, lo.data(), hi.data()};
    return Finish(LDMRouter(LDM_FC_SetKeyLm, &p), {}, h);
  }

 private:
  // The RECNBR numbers of the reply groups, a RECCNT of k counting k records.
  static void collect(const uint8_t *p, const uint8_t *pEnd, std::vector<uint32_t> *pOut) {
    while (p + DDM_HDR <= pEnd) {
      uint32_t len = QelObjLen(p);
      if (len < DDM_HDR || p + len > pEnd) break;
      if (QelObjCp(p) == CP_RECNBR) pOut->push_back(QelObjRead32(p));
      if (QelObjCp(p) == CP_RECAL) {
        uint32_t times = 1, first = 0;
        std::vector<uint32_t> inner;
        for (const uint8_t *q = p + DDM_HDR; q + DDM_HDR <= p + len; q += QelObjLen(q)) {
          if (QelObjLen(q) < DDM_HDR) break;
          if (QelObjCp(q) == CP_RECCNT) times = QelObjRead32(q);
          if (QelObjCp(q) == CP_RECNBR) first = QelObjRead32(q);
        }
        for (uint32_t i = 0; i < times && first != 0; ++i) pOut->push_back(first + i);
      }
      p += len;
    }
  }
};

}  // namespace keyed
