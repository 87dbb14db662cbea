// Test support for keyed cursors and alternate indexes: keyed files made by
// the create command and opened by the open command, records put, changed
// and removed through an open the way the record commands keep the indexes
// in step (index call, slot write, extent numbers, index blocks written),
// and calls of the keyed cursor workers through the router.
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

  // Writes an object into slot n through the open, without touching the
  // record buffer the open's cursor keeps.
  static uint16_t writeSlot(OFI *r, const std::string &obj, uint32_t n) {
    std::vector<uint8_t> slot(r->pAFE->recLen + DDM_HDR, 0);
    std::memcpy(slot.data(), obj.data(), obj.size());
    uint8_t *keep = r->pRecordBuf;
    r->pRecordBuf = slot.data();
    uint8_t *pCur = r->ioArea;
    uint32_t cb = 0;
    uint16_t sev = FileIO_WriteParms_Set(r, n - 1, 0, &pCur, &cb);
    r->pRecordBuf = keep;
    if (sev == SEV_OK) sev = FileIO(r, cb, 0, 0, 0);
    return sev;
  }

  // Insertion at end of file as the insert commands do it; the number.
  static uint32_t Put(LDMHANDLE h, const std::string &data) {
    OFI *r = h->pBaseLink;
    std::string rec = Rec(data, r->pAFE->recLen);
    uint32_t n = 0;
    EXPECT_LE(InsertKEY(r, U8(rec), &n, 0, 0), SEV_WARNING);
    EXPECT_EQ(FlushKEYCashe(r), SEV_OK);
    EXPECT_EQ(writeSlot(r, rec, n), SEV_OK);
    AFE *a = r->pAFE;
    if (n >= a->eofNbr) a->eofNbr = n + 1;
    if (a->minArNb == 0 || n < a->minArNb) a->minArNb = n;
    if (n > a->maxArNb) a->maxArNb = n;
    QelRunClearReplies();
    return n;
  }

  // The record's present content, read through the open's own buffer.
  static std::string Slot(OFI *r, uint32_t n) {
    std::vector<uint8_t> slot(r->pAFE->recLen + DDM_HDR, 0);
    uint8_t *keep = r->pRecordBuf;
    r->pRecordBuf = slot.data();
    uint8_t *pCur = r->ioArea;
    uint32_t cb = 0;
    (void)FileIO_ReadParms_Set(r, n - 1, &pCur, &cb);
    EXPECT_EQ(FileIO(r, cb, 0, 0, 0), SEV_OK);
    r->pRecordBuf = keep;
    return std::string(reinterpret_cast<char *>(slot.data()), QelObjLen(slot.data()));
  }

  // Replacement of record n by the open (its keys move in every index).
  static void Change(LDMHANDLE h, uint32_t n, const std::string &data) {
    OFI *r = h->pBaseLink;
    std::string old = Slot(r, n), rec = Rec(data, r->pAFE->recLen);
    r->heldRecord = n;
    EXPECT_LE(ModifyKEY(r, U8(old), U8(rec), 0), SEV_WARNING);
    r->heldRecord = 0;
    EXPECT_EQ(FlushKEYCashe(r), SEV_OK);
    EXPECT_EQ(writeSlot(r, rec, n), SEV_OK);
    QelRunClearReplies();
  }

  // Deletion of record n by the open.
  static void Remove(LDMHANDLE h, uint32_t n) {
    OFI *r = h->pBaseLink;
    std::string old = Slot(r, n);
    std::vector<uint8_t> keep(r->pRecordBuf, r->pRecordBuf + r->pAFE->recLen + DDM_HDR);
    uint32_t keepNbr = r->curRecNbr;
    std::memcpy(r->pRecordBuf, old.data(), old.size());
    r->heldRecord = n;
    EXPECT_EQ(DeleteKEY(r), SEV_OK);
    r->heldRecord = 0;
    std::memcpy(r->pRecordBuf, keep.data(), keep.size());
    r->curRecNbr = keepNbr;
    EXPECT_EQ(FlushKEYCashe(r), SEV_OK);
    std::string ina(DDM_HDR + 4, '\0');
    RecioSetInactive(r->pAFE, reinterpret_cast<uint8_t *>(ina.data()));
    EXPECT_EQ(writeSlot(r, ina, n), SEV_OK);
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
