// Test support of the entry tests: reading the reply log, a started library,
// and an open of a chosen file class built in the shared data area.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/ldmtest.h"
#include "entry/entry.h"
#include "platform/platform.h"
#include "qelldm.h"
#include "qelrun.h"

// One reply of the log: its code point and its parameter objects.
struct TestReply {
  uint16_t cp = 0;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> parms;

  // The data of the first parameter with code point cp (empty when absent).
  std::vector<uint8_t> Parm(uint16_t parmCp) const {
    for (const auto &p : parms)
      if (p.first == parmCp) return p.second;
    return {};
  }
  uint32_t Diag() const {
    std::vector<uint8_t> d = Parm(QELRUN_CP_SRVDGN);
    return d.size() == 4 ? QelGet32(d.data()) : 0xFFFFFFFFu;
  }
  uint16_t Codpnt() const {
    std::vector<uint8_t> d = Parm(QELRUN_CP_CODPNT);
    return d.size() == 2 ? QelGet16(d.data()) : 0;
  }
  uint16_t Svrcod() const {
    std::vector<uint8_t> d = Parm(QELRUN_CP_SVRCOD);
    return d.size() == 2 ? QelGet16(d.data()) : 0xFFFF;
  }
};

// Takes the calling thread's reply log, oldest first.
inline std::vector<TestReply> TakeReplies() {
  std::vector<TestReply> out;
  uint32_t need = QelRunTakeReplies(nullptr, 0);
  if (need == 0) return out;
  std::vector<uint8_t> buf(need);
  if (QelRunTakeReplies(buf.data(), need) != need) return out;
  for (uint32_t off = 0; off + 6 <= need;) {
    uint32_t len = QelGet32(&buf[off]);
    if (len < 6 || off + len > need) break;
    TestReply r;
    r.cp = QelGet16(&buf[off + 4]);
    for (uint32_t p = off + 6; p + 6 <= off + len;) {
      uint32_t plen = QelGet32(&buf[p]);
      if (plen < 6 || p + plen > off + len) break;
      r.parms.emplace_back(QelGet16(&buf[p + 4]),
                           std::vector<uint8_t>(buf.begin() + p + 6, buf.begin() + p + plen));
      p += plen;
    }
    out.push_back(std::move(r));
    off += len;
  }
  return out;
}

// A test whose process has started the library.
class EntryTest : public LdmTest {
 protected:
  void SetUp() override {
    LdmTest::SetUp();
    ASSERT_EQ(initdata(), 1u) << LdmStartStepText(gLdmStartup.step) << " rc " << gLdmStartup.rc;
    QelRunClearReplies();
  }
};

// An open of one file, built by hand in the shared data area: the OFI is its
// own base link and access path, and its AFE has the given class and name.
struct TestOpen {
  AFE *pAFE = nullptr;
  OFI *pOFI = nullptr;

  static TestOpen Make(uint16_t fileClass, const char *name) {
    TestOpen t;
    t.pAFE = static_cast<AFE *>(PlatAreaAlloc(sizeof(AFE)));
    t.pOFI = static_cast<OFI *>(PlatAreaAlloc(sizeof(OFI)));
    char *pName = static_cast<char *>(PlatAreaAlloc(LDM_NAME_BLOCK));
    std::memset(t.pAFE, 0, sizeof(AFE));
    std::memset(t.pOFI, 0, sizeof(OFI));
    std::memset(pName, 0, LDM_NAME_BLOCK);
    std::strncpy(pName, name, LDM_NAME_BLOCK - 1);
    t.pAFE->fileClass = fileClass;
    t.pAFE->pFileName = pName;
    t.pOFI->pAFE = t.pAFE;
    t.pOFI->pBaseLink = t.pOFI;
    t.pOFI->pAccessPath = t.pOFI;
    return t;
  }
};

// A parameter block whose first field is the handle (room for any block).
struct TestBlock {
  LDMHANDLE hFile;
  uint8_t rest[256];
};
inline TestBlock BlockOf(LDMHANDLE h) {
  TestBlock b{};
  b.hFile = h;
  return b;
}
