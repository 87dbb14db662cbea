// Test support for the file-management commands (force buffer, convert,
// copy): record files made with the create command, records put into them
// the way the record commands do (keys entered with InsertKEY, slot
// written, end of file raised, index blocks flushed), read back slot by
// slot and by key, and single attributes read and written by name.
//
//   std::string p = Path("cust");
//   ASSERT_EQ(Create(p, CP_FILCLS_KEYED), 0u);
//   Put(p, {Rec(1), Rec(2)});
//   EXPECT_EQ(Records(p), (std::vector<std::string>{Rec(1), Rec(2)}));
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "attributes/attributes.h"
#include "common/ldmreplies.h"
#include "common/ldmstarted.h"
#include "entry/workers.h"
#include "files/files.h"
#include "files/recio.h"
#include "index/index.h"
#include "index/index_check.h"
#include "platform/os2.h"
#include "platform/os2ea.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"

// The marker Records() gives an inactive record.
inline const std::string kInactive = "<inactive>";

class FileMgmtTest : public LdmStartedTest {
 protected:
  struct Shape {
    uint16_t fileClass = CP_FILCLS_KEYED;
    uint32_t recLen = 16;
    uint16_t recLenCl = CP_RECLENCL_FIXED;
    uint32_t createFlags = LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP | LDM_CRT_DELCP;
    uint16_t keyLen = 7;   // keyed files: the key is the record's first keyLen bytes
    bool dupKeys = false;
  };

  void TearDown() override {
    for (LDMHANDLE h : opens_) (void)CloseFile(h);
    LdmStartedTest::TearDown();
  }

  static std::vector<uint8_t> KeyDef(uint32_t off, uint16_t len) {
    std::vector<uint8_t> kd(DDM_HDR + 16);
    QelObjSetHdr(kd.data(), static_cast<uint32_t>(kd.size()), CP_KEYDEF);
    uint8_t *e = kd.data() + DDM_HDR;
    QelObjSetHdr(e, 16, CP_KEYFLD);
    QelPut16(e + 6, CP_KEY_ASCENDING);
    QelPut16(e + 8, CP_KEY_FIELDTYPE);
    QelPut16(e + 10, len);
    QelPut32(e + 12, off);
    return kd;
  }

  // Creates a record file of the shape; the create's severity.
  uint32_t Create(const std::string &path, const Shape &s) {
    keyDef_ = KeyDef(0, s.keyLen);
    CreateRecFileParms p{};
    p.FileName = path.c_str();
    p.CreateFlags = s.createFlags | (s.dupKeys ? LDM_CRT_DUPKEYS : 0);
    p.RecLen = s.recLen;
    p.RecLenCls = s.recLenCl;
    p.pKeyDefBuf = s.fileClass == CP_FILCLS_KEYED ? keyDef_.data() : nullptr;
    p.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
    p.DupFilOpt = CP_DUPFILOPT_FAIL;
    p.DftRecOpt = LDM_DFTRECOPT_NONE;
    p.FileClass = s.fileClass;
    return LDMRouter(LDM_FC_CreateRecFile, &p);
  }
  uint32_t Create(const std::string &path, uint16_t fileClass) {
    Shape s;
    s.fileClass = fileClass;
    return Create(path, s);
  }

  // Opens through the open command; the handle is closed at tear-down
  // unless the test closes it (Close).
  uint32_t Open(const std::string &path, uint32_t intents, uint16_t share, LDMHANDLE *ph) {
    OpenRFParms p{path.c_str(), ph, CP_ACCMTH_1405, intents, share, nullptr};
    uint32_t sev = LDMRouter(LDM_FC_OpenRF, &p);
    if (*ph != nullptr) opens_.push_back(*ph);
    return sev;
  }
  uint32_t Close(LDMHANDLE h) {
    std::erase(opens_, h);
    return CloseFile(h);
  }

  // Puts records in at the end of the file (an entry equal to kInactive
  // puts an inactive record), as the insert commands do; every index of
  // the file gets the record's keys.
  void Put(const std::string &path, const std::vector<std::string> &recs) {
    LDMHANDLE h = nullptr;
    ASSERT_EQ(Open(path, LDM_ACC_GET | LDM_ACC_INS | LDM_ACC_MOD | LDM_ACC_DEL, LDM_SHARE_EXCLUSIVE,
                   &h),
              0u);
    OFI *f = h->pBaseLink;
    AFE *a = f->pAFE;
    for (const std::string &r : recs) {
      if (r == kInactive)
        RecioSetInactive(a, f->pRecordBuf);
      else
        QelObjWrite(f->pRecordBuf, CP_RECORD, r.data(), static_cast<uint32_t>(r.size()));
      uint32_t n = a->eofNbr;
      if ((a->flags & AFE_HAS_INDEXES) != 0) {
        // At the end of file (an inactive record onto the inactive list).
        std::vector<uint8_t> copy(f->pRecordBuf, f->pRecordBuf + QelObjLen(f->pRecordBuf));
        ASSERT_LE(InsertKEY(f, copy.data(), &n, 1, 0), SEV_WARNING);
        ASSERT_EQ(FlushKEYCashe(f), 0u);
      }
      uint8_t *pCur = f->ioArea;
      uint32_t cb = 0;
      (void)Lock_Unlock(f, n, &pCur, &cb, 1, 1);
      ASSERT_EQ(FileIO_WriteParms_Set(f, n - 1, 0, &pCur, &cb), 0u);
      (void)Lock_Unlock(f, n, &pCur, &cb, 1, 0);
      ASSERT_EQ(FileIO(f, cb, 0, 0, 0), 0u);
      if (n >= a->eofNbr) a->eofNbr = n + 1;
      if (r != kInactive) {
        if (a->minArNb == 0 || n < a->minArNb) a->minArNb = n;
        if (n > a->maxArNb) a->maxArNb = n;
      }
    }
    ASSERT_EQ(Close(h), 0u);
  }

  // Every record of the file in record-number order, read slot by slot
  // through an open for reading.
  std::vector<std::string> Records(const std::string &path) {
    std::vector<std::string> out;
    LDMHANDLE h = nullptr;
    EXPECT_EQ(Open(path, LDM_ACC_GET, LDM_SHARE_ALL, &h), 0u);
    if (h == nullptr) return {"<no open>"};
    OFI *f = h->pBaseLink;
    for (uint32_t n = 1; n < f->pAFE->eofNbr; ++n) {
      uint8_t *pCur = f->ioArea;
      uint32_t cb = 0;
      (void)FileIO_ReadParms_Set(f, n - 1, &pCur, &cb);
      EXPECT_EQ(FileIO(f, cb, 0, 0, 0), 0u);
      const uint8_t *o = f->pRecordBuf;
      if (f->bareSlots == 1)
        out.emplace_back(reinterpret_cast<const char *>(o + DDM_HDR), f->pAFE->recLen);
      else if (QelObjCp(o) == CP_RECORD)
        out.emplace_back(reinterpret_cast<const char *>(QelObjData(o)), QelObjDataLen(o));
      else
        out.push_back(kInactive);
    }
    EXPECT_EQ(Close(h), 0u);
    return out;
  }

  // The record found by key (the first keyLen bytes of want) through the
  // primary index, "" when the key is not found.
  std::string ByKey(const std::string &path, const std::string &key) {
    LDMHANDLE h = nullptr;
    EXPECT_EQ(Open(path, LDM_ACC_GET, LDM_SHARE_ALL, &h), 0u);
    if (h == nullptr) return "<no open>";
    OFI *f = h->pBaseLink;
    std::vector<uint8_t> kv(DDM_HDR + 256);
    QelObjWrite(kv.data(), CP_KEYVAL, key.data(), static_cast<uint32_t>(key.size()));
    uint32_t n = 0;
    std::string got;
    if (SetKEYValue(h, kv.data(), &n, 0x1447) <= SEV_WARNING && n != 0) {
      uint8_t *pCur = f->ioArea;
      uint32_t cb = 0;
      (void)FileIO_ReadParms_Set(f, n - 1, &pCur, &cb);
      EXPECT_EQ(FileIO(f, cb, 0, 0, 0), 0u);
      const uint8_t *o = f->pRecordBuf;
      if (QelObjCp(o) == CP_RECORD) got.assign(reinterpret_cast<const char *>(QelObjData(o)), QelObjDataLen(o));
    }
    QelRunClearReplies();
    EXPECT_EQ(Close(h), 0u);
    return got;
  }

  // The index checkers' verdict on every index of the file ("" when sound
  // and in step with the records), the first index's inactive list in
  // *pInactive when given.
  std::string CheckIndexes(const std::string &path, std::vector<uint32_t> *pInactive = nullptr) {
    LDMHANDLE h = nullptr;
    if (Open(path, LDM_ACC_GET, LDM_SHARE_ALL, &h) != 0u || h == nullptr) return "<no open>";
    std::string err = idxcheck::CheckIndexes(h->pBaseLink, pInactive);
    EXPECT_EQ(Close(h), 0u);
    return err;
  }

  // One attribute object of a file, empty when absent.
  static std::vector<uint8_t> Attr(const std::string &path, uint16_t cp) {
    uint8_t req[4];
    QelPut16(req, 1);
    QelPut16(req + 2, cp);
    std::vector<uint8_t> list(70000);
    if (GetAttributeByName(path.c_str(), req, list.data(), QELRUN_NEW_POOL) != SEV_OK ||
        QelListCount(list.data()) == 0) {
      QelRunClearReplies();
      return {};
    }
    const uint8_t *o = QelListFirst(list.data());
    return std::vector<uint8_t>(o, o + QelObjLen(o));
  }
  static uint32_t AttrNum(const std::string &path, uint16_t cp) {
    std::vector<uint8_t> a = Attr(path, cp);
    return a.size() >= DDM_HDR + 4 ? QelObjRead32(a.data()) : 0xDEADBEEFu;
  }
  static std::string AttrText(const std::string &path, uint16_t cp) {
    std::vector<uint8_t> a = Attr(path, cp);
    if (a.size() <= DDM_HDR) return "<none>";
    const char *name = AttrObjName(a.data(), nullptr);
    return name != nullptr ? name : "<no NUL>";
  }
  // Writes one attribute object by handle-less path, without the change-date
  // check (as an older version of the library left it).
  static void SetAttr(const std::string &path, const std::vector<uint8_t> &obj) {
    std::vector<uint8_t> list(2 + obj.size());
    QelPut16(list.data(), 1);
    std::memcpy(list.data() + 2, obj.data(), obj.size());
    HFILE hf = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
              0u);
    EXPECT_EQ(SetAttributeByHandle(hf, path.c_str(), list.data(), QELRUN_NEW_POOL), 0u);
    EXPECT_EQ(DosClose(hf), 0u);
  }
  // Removes one extended attribute (".DDM_MAXFILESIZE") of a file.
  static void DropAttr(const std::string &path, const char *name) {
    uint8_t list[128];
    Ea2Builder b;
    ASSERT_EQ(Ea2BuildStart(&b, list, sizeof list), 1);
    ASSERT_NE(Fea2Append(&b, 0, name, static_cast<BYTE>(std::strlen(name)), nullptr, 0), 0u);
    EAOP2 eaop{};
    eaop.fpFEA2List = reinterpret_cast<PFEA2LIST>(list);
    ASSERT_EQ(DosSetPathInfo(path.c_str(), FIL_QUERYEASIZE, &eaop, sizeof eaop, 0), 0u);
  }
  static std::vector<uint8_t> NumObj(uint16_t cp, uint32_t v) {
    std::vector<uint8_t> o(ATTR_NUM_LEN);
    QelObjWrite32(o.data(), cp, v);
    return o;
  }
  static std::vector<uint8_t> TextObj(uint16_t cp, const std::string &text) {
    std::vector<uint8_t> o(text.size() + ATTR_NAME_EXTRA);
    AttrNameObjWrite(o.data(), cp, text.c_str(), 0);
    return o;
  }

  // The reply code points and severities logged since the last call.
  static std::string Replies() {
    std::string out;
    for (const LdmReply &r : LdmTakeReplies()) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%04X/%u", out.empty() ? "" : " ", r.cp, r.num(0x1149));
      out += b;
    }
    return out;
  }

  // Every entry of a directory (hidden EA stores included), sorted.
  static std::set<std::string> Entries(const std::string &dir) {
    std::set<std::string> s;
    for (const auto &e : std::filesystem::directory_iterator(dir)) s.insert(e.path().filename());
    return s;
  }

  // Record data of length len: the key "kNNNNNN" (or another lead letter),
  // a blank, dots.
  static std::string Rec(uint32_t n, uint32_t len = 16, char lead = 'k') {
    char b[24];
    std::snprintf(b, sizeof b, "%c%06u ", lead, n % 1000000);
    std::string s(b);
    s.resize(len, '.');
    return s;
  }

  // The services a failure is injected into, each with a harmless call
  // that answers kFaultInjected while the fault is still armed: a loop over
  // the nth call of a service stops once the command made fewer calls.
  static constexpr APIRET kFaultInjected = ERROR_GEN_FAILURE;
  struct FaultService {
    const char *name;
    std::function<APIRET()> probe;
  };
  std::vector<FaultService> FaultServices() {
    static constexpr HFILE bad = 0xFFF0;
    nowhere_ = Path("no/such/place");
    const char *nowhere = nowhere_.c_str();
    return {
        {"DosMove", [=] { return DosMove(nowhere, nowhere); }},
        {"DosCreateDir", [=] { return DosCreateDir(nowhere, nullptr); }},
        {"DosDelete", [=] { return DosDelete(nowhere); }},
        {"DosOpen", [=] {
           HFILE h = 0;
           ULONG action = 0;
           return DosOpen(nowhere, &h, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                          OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr);
         }},
        {"DosClose", [] { return DosClose(bad); }},
        {"DosRead", [] {
           char b;
           ULONG n = 0;
           return DosRead(bad, &b, 1, &n);
         }},
        {"DosWrite", [] {
           char b = 0;
           ULONG n = 0;
           return DosWrite(bad, &b, 1, &n);
         }},
        {"DosSetFileSize", [] { return DosSetFileSize(bad, 0); }},
        {"DosResetBuffer", [] { return DosResetBuffer(bad); }},
        {"DosQueryPathInfo", [=] {
           FILESTATUS3 fs{};
           return DosQueryPathInfo(nowhere, FIL_STANDARD, &fs, sizeof fs);
         }},
        {"DosSetPathInfo", [=] {
           FILESTATUS3 fs{};
           return DosSetPathInfo(nowhere, FIL_STANDARD, &fs, sizeof fs, 0);
         }},
        {"DosQueryFileInfo", [] {
           FILESTATUS3 fs{};
           return DosQueryFileInfo(bad, FIL_STANDARD, &fs, sizeof fs);
         }},
        {"DosSetFileInfo", [] {
           FILESTATUS3 fs{};
           return DosSetFileInfo(bad, FIL_STANDARD, &fs, sizeof fs);
         }},
        {"GetMemory", [] {
           uint32_t hp = QELRUN_NEW_POOL;
           if (GetMemory(&hp, 16, QELRUN_MEM_WORK) == nullptr) return kFaultInjected;
           (void)FreeMemory(hp, nullptr, QELRUN_MEM_WORK);
           return APIRET{NO_ERROR};
         }},
    };
  }

  std::string nowhere_;
  std::vector<LDMHANDLE> opens_;
  std::vector<uint8_t> keyDef_;
};
