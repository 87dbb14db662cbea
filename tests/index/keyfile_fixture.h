// Test support for key processing: a record file with its indexes opened by
// hand the way the open command chains them (the data file's OFI R, then one
// index OFI per index file by next in open, primary index first), plus the
// record commands' sequence around the index calls (InsertKEY, slot write,
// EOFNBR, FlushKEYCashe), so that tests drive the key layer as its callers do.
//
//   KeyFile &f = OpenKeyFile("kf", {CP_RECLENCL_FIXED, 40, {{{{0, 4}}, false},
//                                                          {{{4, 2, true}}, true}}});
//   uint32_t n = 0;
//   InsertRec(f, data, &n);  ModifyRec(f, n, newData);  DeleteRec(f, n);
//   EXPECT_EQ(idxcheck::CheckIndexes(f.r), "");
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "files/recio_fixture.h"
#include "index/index.h"
#include "index/index_check.h"
#include "index/index_int.h"

namespace keytest {

struct Field {
  uint32_t off = 0;
  uint16_t len = 1;
  bool desc = false;
};

// A key definition object with the given fields.
inline std::string KeyDef(const std::vector<Field> &fields) {
  std::string d(DDM_HDR + kKeyFieldSize * fields.size(), '\0');
  auto *p = reinterpret_cast<uint8_t *>(d.data());
  QelObjSetHdr(p, static_cast<uint32_t>(d.size()), CP_KEYDEF);
  for (size_t k = 0; k < fields.size(); ++k) {
    uint8_t *f = p + DDM_HDR + k * kKeyFieldSize;
    QelObjSetHdr(f, kKeyFieldSize, CP_KEYFLD);
    QelPut16(f + KEYFLD_ORDER, fields[k].desc ? CP_KEY_DESCENDING : CP_KEY_ASCENDING);
    QelPut16(f + KEYFLD_TYPE, CP_KEY_FIELDTYPE);
    QelPut16(f + KEYFLD_LEN, fields[k].len);
    QelPut32(f + KEYFLD_OFF, fields[k].off);
  }
  return d;
}

inline uint16_t KeyLen(const std::vector<Field> &fields) {
  uint16_t L = 0;
  for (const Field &f : fields) L = static_cast<uint16_t>(L + f.len);
  return L;
}

struct IndexShape {
  std::vector<Field> fields;
  bool dups = false;
};

struct KeyFileShape {
  uint16_t recLenCl = CP_RECLENCL_FIXED;
  uint32_t recLen = 64;
  std::vector<IndexShape> indexes;   // the first is the primary index when `keyed`
  bool keyed = true;                 // a keyed file (else a base file with alternate indexes)
};

struct IndexOpen {
  std::string path;
  AFE *a = nullptr;
  OFI *x = nullptr;
};

struct KeyFile {
  RecioOpen *base = nullptr;
  OFI *r = nullptr;   // the data file's OFI
  std::vector<IndexOpen> idx;
  OFI *X(size_t i) const { return idx[i].x; }
};

class KeyFileTest : public RecioTest {
 protected:
  void TearDown() override {
    PlatFaultClearAll();
    for (KeyFile &f : files_) CloseKeyFile(f);
    RecioTest::TearDown();
  }

  KeyFile &OpenKeyFile(const std::string &name, const KeyFileShape &shape) {
    files_.emplace_back();
    KeyFile &f = files_.back();
    RecioShape rs;
    rs.fileClass = shape.keyed ? CP_FILCLS_KEYED : CP_FILCLS_SEQUENTIAL;
    rs.recLenCl = shape.recLenCl;
    rs.recLen = shape.recLen;
    f.base = &Open(Path(name), rs);
    f.r = f.base->pOFI;
    AFE *ra = f.base->pAFE;
    ra->maxFileSize = 0xFFFFFFFFu;
    ra->flags = static_cast<uint16_t>(AFE_HAS_INDEXES | (shape.keyed ? 0 : AFE_BASEFILE_F));
    if (shape.keyed) {
      EXPECT_EQ(KeyDefLoad(ra, U8(KeyDef(shape.indexes[0].fields))), SEV_OK);
    }
    f.r->pKeyBuf = static_cast<uint8_t *>(GetMemory(&f.base->hPool, LDM_KEYBUF_LEN, QELRUN_MEM_SHARED));
    QelObjSetHdr(f.r->pKeyBuf, 0, CP_EOFNBR);
    OFI *prev = f.r;
    for (size_t i = 0; i < shape.indexes.size(); ++i) {
      const IndexShape &is = shape.indexes[i];
      IndexOpen io;
      io.path = Path(name + (i == 0 && shape.keyed ? ".pix" : ".aix" + std::to_string(i)));
      uint8_t hdr[kIndexHdrSize];
      BuildIndexHdr(hdr, KeyLen(is.fields), is.dups ? 1 : 0);
      LdmWriteFile(io.path, std::string(reinterpret_cast<char *>(hdr), sizeof hdr));
      uint8_t fCreate = 1;
      io.a = SearchAFE(io.path.c_str(), &fCreate, f.base->hPool);
      io.x = GetOFI(f.base->hPool);
      EXPECT_TRUE(io.a != nullptr && io.x != nullptr);
      io.a->fileClass = CP_FILCLS_ALTINDEX;
      io.a->flags = static_cast<uint16_t>((is.dups ? AFE_DUPKEYS : 0) |
                                          (i == 0 && shape.keyed ? AFE_HAS_BASEFILE : AFE_HAS_BASFILNM));
      EXPECT_EQ(KeyDefLoad(io.a, U8(KeyDef(is.fields))), SEV_OK);
      io.a->openCount += 1;
      LinkIn(&io.a->ofiList, &io.x->links);
      ULONG action = 0;
      EXPECT_EQ(DosOpen(io.path.c_str(), &io.x->hFile, &action, 0, FILE_NORMAL,
                        OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                        OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, nullptr),
                NO_ERROR);
      io.x->pAFE = io.a;
      io.x->cursorFlags = CUR_OPEN;
      io.x->shareMode = 1;
      io.x->accessIntents = CAP_GET | CAP_INS | CAP_MOD | CAP_DEL;
      io.x->pBaseLink = f.r;
      EXPECT_EQ(OpenIndexFile(io.x, io.path.c_str()), BT_OK);
      prev->pNextInOpen = io.x;
      prev = io.x;
      f.idx.push_back(io);
    }
    // The open positions through its first index (a keyed file's primary).
    if (!f.idx.empty()) f.r->pAccessPath = f.idx[0].x;
    return f;
  }

  static void CloseKeyFile(KeyFile &f) {
    for (IndexOpen &io : f.idx) {
      if (io.x == nullptr) continue;
      (void)CloseIndexFile(io.x);
      (void)DosClose(io.x->hFile);
      FreeOFI(io.x);
      io.a->openCount -= 1;
      FreeAFE(io.a);
      io.x = nullptr;
    }
    f.idx.clear();
  }

  // A record object of the given bytes.
  static std::string Rec(const std::string &data) {
    std::string o(DDM_HDR + data.size(), '\0');
    QelObjWrite(o.data(), CP_RECORD, data.data(), static_cast<uint32_t>(data.size()));
    return o;
  }
  static std::string Inactive(const AFE *a) {
    std::string o(DDM_HDR + 4, '\0');
    RecioSetInactive(a, reinterpret_cast<uint8_t *>(o.data()));
    return o;
  }

  // Insertion as the insert commands do it: InsertKEY (*pN 0: the key layer
  // chooses), the slot written, EOFNBR raised, the index blocks written.
  static uint16_t InsertRec(KeyFile &f, const std::string &data, uint32_t *pN) {
    std::string rec = Rec(data);
    uint16_t sev = InsertKEY(f.r, U8(rec), pN, 0, 0);
    if (sev > SEV_WARNING) return sev;
    uint16_t wsev = FlushKEYCashe(f.r);
    if (wsev == SEV_OK) wsev = writeSlot(f, rec, *pN);
    if (wsev != SEV_OK) {
      // The keys just entered go out again.
      f.r->heldRecord = *pN;
      std::memcpy(f.r->pRecordBuf, rec.data(), rec.size());
      (void)DeleteKEY(f.r);
      (void)FlushKEYCashe(f.r);
      return wsev;
    }
    return sev;
  }

  // Deletion: the record read and held, DeleteKEY, the inactive record written.
  static uint16_t DeleteRec(KeyFile &f, uint32_t n) {
    uint16_t sev = ReadRecord(f.r, n, 0);
    if (sev != SEV_OK) return sev;
    f.r->heldRecord = n;
    std::string old(reinterpret_cast<const char *>(f.r->pRecordBuf), QelObjLen(f.r->pRecordBuf));
    sev = DeleteKEY(f.r);
    if (sev != SEV_OK) return sev;
    sev = FlushKEYCashe(f.r);
    if (sev == SEV_OK) sev = writeSlot(f, Inactive(f.r->pAFE), n);
    if (sev != SEV_OK) {
      // The record stays: its keys go back in (and its number off the list).
      uint32_t back = n;
      (void)InsertKEY(f.r, U8(old), &back, 0, 0);
      (void)FlushKEYCashe(f.r);
    }
    return sev;
  }

  // Modification: the slot's present record read and held, ModifyKEY, write.
  static uint16_t ModifyRec(KeyFile &f, uint32_t n, const std::string &data, int keyUnchanged = 0) {
    uint16_t sev = ReadRecord(f.r, n, 0);
    if (sev != SEV_OK) return sev;
    f.r->heldRecord = n;
    std::string old(reinterpret_cast<const char *>(f.r->pRecordBuf), QelObjLen(f.r->pRecordBuf));
    std::string rec = Rec(data);
    sev = ModifyKEY(f.r, U8(old), U8(rec), keyUnchanged);
    if (sev > SEV_WARNING) return sev;
    uint16_t wsev = FlushKEYCashe(f.r);
    if (wsev == SEV_OK) wsev = writeSlot(f, rec, n);
    if (wsev != SEV_OK) {
      // The record keeps its old content: so do its keys.
      f.r->heldRecord = n;
      (void)ModifyKEY(f.r, U8(rec), U8(old), 0);
      (void)FlushKEYCashe(f.r);
      return wsev;
    }
    return sev;
  }

  static uint32_t Pinned(const KeyFile &f) {
    uint32_t n = 0;
    for (const IndexOpen &io : f.idx)
      for (BlockBuf *b = OfiHdr(io.x)->pMRU; b != nullptr; b = b->pOlder) n += b->pins != 0 ? 1 : 0;
    return n;
  }

  static const uint8_t *U8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

 private:
  static uint16_t writeSlot(KeyFile &f, const std::string &obj, uint32_t n) {
    OFI *r = f.r;
    uint32_t cb = r->pAFE->recLen + DDM_HDR;
    std::memset(r->pRecordBuf, 0, cb);
    std::memcpy(r->pRecordBuf, obj.data(), obj.size());
    uint16_t sev = WriteRecord(r, n);
    if (sev != SEV_OK) return sev;
    r->curRecNbr = n;
    if (n >= r->pAFE->eofNbr) r->pAFE->eofNbr = n + 1;
    return SEV_OK;
  }

  std::deque<KeyFile> files_;
};

}  // namespace keytest
