// Test support for opening and closing: record files made by hand (their
// slots and ".DDM_" attributes, since nothing creates them through the
// library yet), opens and closes through LDMRouter, and a census of what an
// open leaves behind (AFEs, OFIs, index headers, descriptors, pool blocks).
//
//   RfShape s; s.fileClass = CP_FILCLS_KEYED; s.keyLen = 4; s.alts = {"a1", "a2"};
//   std::string path = MakeFile("cust", s);      // cust, cust.pix, a1, a2
//   LDMHANDLE h = nullptr;
//   EXPECT_EQ(Open(path, &h), 0);
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

#include "attributes/attributes.h"
#include "common/ldmreplies.h"
#include "common/ldmstarted.h"
#include "common/ldmtest.h"
#include "entry/entry.h"
#include "files/files.h"
#include "index/index.h"
#include "platform/os2.h"
#include "platform/os2ea.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"

struct RfShape {
  uint16_t fileClass = CP_FILCLS_DIRECT;
  uint16_t recLenCl = CP_RECLENCL_FIXED;
  uint32_t recLen = 20;
  uint32_t records = 3;
  bool get = true, ins = true, mod = true, del = true;
  std::vector<uint16_t> accMths = {CP_ACCMTH_1405, CP_ACCMTH_1407, CP_ACCMTH_1433, CP_ACCMTH_1435};
  uint16_t keyLen = 4;                // keyed files: the key is the record's first bytes
  std::vector<std::string> alts;      // alternate index files (names in the file's directory)
  bool withFilCls = true;
  bool withAccMthLs = true;
};

// What the system holds: a census taken before and after a step.
struct RfCensus {
  uint32_t afes = 0, ofis = 0, headers = 0, fds = 0, pools = 0, blocks = 0;
  bool operator==(const RfCensus &o) const {
    return afes == o.afes && ofis == o.ofis && headers == o.headers && fds == o.fds &&
           pools == o.pools && blocks == o.blocks;
  }
};
inline std::ostream &operator<<(std::ostream &os, const RfCensus &c) {
  return os << "{afes " << c.afes << ", ofis " << c.ofis << ", headers " << c.headers << ", fds "
            << c.fds << ", pools " << c.pools << ", blocks " << c.blocks << "}";
}

// An object list of attributes.
struct RfAttrs {
  std::vector<uint8_t> b{0, 0};
  RfAttrs &obj(const std::vector<uint8_t> &o) {
    b.insert(b.end(), o.begin(), o.end());
    QelPut16(b.data(), static_cast<uint16_t>(QelGet16(b.data()) + 1));
    return *this;
  }
  RfAttrs &raw(uint16_t cp, const void *data, size_t cb) {
    std::vector<uint8_t> o(DDM_HDR + cb);
    QelObjWrite(o.data(), cp, data, static_cast<uint32_t>(cb));
    return obj(o);
  }
  RfAttrs &num(uint16_t cp, uint32_t v) { return raw(cp, &v, 4); }
  RfAttrs &cp16(uint16_t cp, uint16_t v) { return raw(cp, &v, 2); }
  RfAttrs &boolean(uint16_t cp, bool v) {
    uint8_t x = v ? 0xF1 : 0xF0;
    return raw(cp, &x, 1);
  }
  RfAttrs &name(uint16_t cp, const std::string &n, uint32_t cbFixed = 0) {
    std::vector<uint8_t> o(n.size() + ATTR_NAME_EXTRA + cbFixed);
    o.resize(AttrNameObjWrite(o.data(), cp, n.c_str(), cbFixed));
    return obj(o);
  }
};
class OpenRfTest : public LdmStartedTest {
 protected:
  void TearDown() override {
    PlatFaultClearAll();
    for (LDMHANDLE h : open_) (void)CloseFile(h);
    LdmStartedTest::TearDown();
  }

  using Attrs = RfAttrs;


  // A key definition of one ascending field at offset 0.
  static std::vector<uint8_t> KeyDef(uint16_t keyLen, uint16_t order = CP_KEY_ASCENDING) {
    std::vector<uint8_t> kd(DDM_HDR + 16);
    QelObjSetHdr(kd.data(), static_cast<uint32_t>(kd.size()), CP_KEYDEF);
    QelPut32(kd.data() + 6, 16);
    QelPut16(kd.data() + 10, CP_KEYFLD);
    QelPut16(kd.data() + 12, order);
    QelPut16(kd.data() + 14, 0x0044);
    QelPut16(kd.data() + 16, keyLen);
    QelPut32(kd.data() + 18, 0);
    return kd;
  }

  static void WriteAttrs(const std::string &path, const Attrs &a) {
    HFILE h = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen(path.c_str(), &h, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
              NO_ERROR);
    EXPECT_EQ(SetAttributeByHandle(h, path.c_str(), a.b.data(), QELRUN_NEW_POOL), SEV_OK);
    EXPECT_EQ(DosClose(h), NO_ERROR);
  }

  // Writes an index file: the header of an empty index and its attributes.
  void MakeIndex(const std::string &name, uint16_t keyLen, const std::string &base, bool primary) {
    std::string path = Path(name);
    uint8_t hdr[kIndexHdrSize];
    BuildIndexHdr(hdr, keyLen, 1);
    LdmWriteFile(path, std::string(reinterpret_cast<char *>(hdr), sizeof hdr));
    Attrs a;
    if (primary) a.obj(KeyDef(keyLen)).boolean(CP_KEYDUPCP, true);   // as the base file's
    a.name(CP_VERSION, kDdmVersion);
    if (primary) {
      a.name(CP_BASEFILE, base, ATTR_BASEFILE_LEN);
    } else {
      a.name(CP_BASFILNM, base)
          .cp16(CP_FILCLS, CP_FILCLS_ALTINDEX)
          .raw(CP_ACCMTHLS, kAllMethods, sizeof kAllMethods)
          .boolean(CP_GETCP, true)
          .boolean(CP_INSCP, true)
          .boolean(CP_MODCP, true)
          .boolean(CP_DELCP, true);
      a.obj(KeyDef(keyLen));
    }
    WriteAttrs(path, a);
  }

  // Writes a record file of the shape (slots and attributes), with its index
  // files, and brings the family's dates in step.  Its path.
  std::string MakeFile(const std::string &name, const RfShape &s) {
    std::string path = Path(name);
    bool bare = s.fileClass == CP_FILCLS_SEQUENTIAL && s.recLenCl == CP_RECLENCL_FIXED && !s.del;
    std::string data;
    for (uint32_t n = 1; n <= s.records; ++n) {
      std::string rec(s.recLen, static_cast<char>('a' + n % 26));
      rec[0] = static_cast<char>(n >> 24);
      rec[1] = static_cast<char>(n >> 16);
      rec[2] = static_cast<char>(n >> 8);
      rec[3] = static_cast<char>(n);
      if (bare) {
        data += rec;
      } else {
        std::string slot(s.recLen + DDM_HDR, '\0');
        QelObjWrite(slot.data(), CP_RECORD, rec.data(), s.recLen);
        data += slot;
      }
    }
    LdmWriteFile(path, data);
    Attrs a;
    if (s.withAccMthLs) a.raw(CP_ACCMTHLS, s.accMths.data(), 2 * s.accMths.size());
    if (s.withFilCls) a.cp16(CP_FILCLS, s.fileClass);
    a.num(CP_RECLEN, s.recLen)
        .cp16(CP_RECLENCL, s.recLenCl)
        .boolean(CP_GETCP, s.get)
        .boolean(CP_INSCP, s.ins)
        .boolean(CP_MODCP, s.mod)
        .boolean(CP_DELCP, s.del)
        .num(CP_EOFNBR, s.records + 1)
        .num(CP_MINARNB, s.records != 0 ? 1 : 0)
        .num(CP_MAXARNB, s.records)
        .num(CP_PHYEOF, s.records + 1)
        .num(CP_MAXFILESIZE, 0xFFFFFFFFu)
        .name(CP_TITLE, "a title")
        .name(CP_VERSION, kDdmVersion);
    std::string base = GetName(path.c_str(), nullptr);
    if (s.fileClass == CP_FILCLS_KEYED) {
      a.name(CP_PRMINDEX, name + ".pix").obj(KeyDef(s.keyLen)).boolean(CP_KEYDUPCP, true);
      MakeIndex(name + ".pix", s.keyLen, base, true);
    }
    if (!s.alts.empty()) {
      std::vector<uint8_t> alt(DDM_HDR);
      for (const std::string &n : s.alts) {
        std::vector<uint8_t> o(n.size() + ATTR_NAME_EXTRA);
        AttrNameObjWrite(o.data(), CP_FILNAMOBJ, n.c_str(), 0);
        alt.insert(alt.end(), o.begin(), o.end());
        MakeIndex(n, s.keyLen, base, false);
      }
      QelObjSetHdr(alt.data(), static_cast<uint32_t>(alt.size()), CP_ALTINDLS);
      a.obj(alt);
    }
    WriteAttrs(path, a);
    EXPECT_EQ(FileSpec_DateTime_SyncToFS(path.c_str()), SEV_OK);
    QelRunClearReplies();
    return path;
  }

  // The open command; the handle is remembered and closed at the end of the
  // test unless the test closes it.
  uint16_t Open(const std::string &path, LDMHANDLE *ph, uint16_t accMth = CP_ACCMTH_1405,
                uint32_t accInt = LDM_ACC_GET | LDM_ACC_INS | LDM_ACC_MOD | LDM_ACC_DEL,
                uint16_t share = LDM_SHARE_ALL, EAOP2 *pEA = nullptr) {
    OpenRFParms p{path.c_str(), ph, accMth, accInt, share, pEA};
    uint16_t sev = static_cast<uint16_t>(LDMRouter(LDM_FC_OpenRF, &p));
    if (*ph != nullptr) open_.push_back(*ph);
    return sev;
  }
  uint16_t Close(LDMHANDLE h) {
    CloseRFParms p{h};
    uint16_t sev = static_cast<uint16_t>(LDMRouter(LDM_FC_CloseRF, &p));
    std::erase(open_, h);
    return sev;
  }

  static RfCensus Census() {
    RfCensus c;
    const LdmLinks *anchor = &pLdmShared->AFEAnchor.links;
    for (const LdmLinks *p = anchor->next; p != anchor; p = p->next) {
      ++c.afes;
      c.ofis += reinterpret_cast<const AFE *>(p)->openCount;
    }
    c.headers = IndexOpenHeaders();
    if (DIR *d = opendir("/proc/self/fd"); d != nullptr) {
      while (readdir(d) != nullptr) ++c.fds;
      closedir(d);
    }
    QelRunMemCounts(&c.pools, &c.blocks);
    return c;
  }

  static AFE *FindAFE(const std::string &path) {
    const LdmLinks *anchor = &pLdmShared->AFEAnchor.links;
    for (const LdmLinks *p = anchor->next; p != anchor; p = p->next) {
      auto *a = reinterpret_cast<AFE *>(const_cast<LdmLinks *>(p));
      if (path == a->pFileName) return a;
    }
    return nullptr;
  }

  static constexpr uint16_t kAllMethods[] = {CP_ACCMTH_1405, CP_ACCMTH_1406, CP_ACCMTH_1407,
                                             CP_ACCMTH_1432, CP_ACCMTH_1433, CP_ACCMTH_1434,
                                             CP_ACCMTH_1435};
  std::vector<LDMHANDLE> open_;
};
