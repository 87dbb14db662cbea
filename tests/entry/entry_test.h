// Test support of the entry tests: reading the reply log, a started library,
// and an open of a chosen file class built in the shared data area.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/ldmreplies.h"
#include "common/ldmtest.h"
#include "entry/entry.h"
#include "platform/platform.h"
#include "qelldm.h"
#include "qelrun.h"

// One reply of the log, with shortcuts for its common parameters.
struct TestReply : LdmReply {
  // The data of the first parameter with code point parmCp (empty when absent).
  std::vector<uint8_t> Parm(uint16_t parmCp) const {
    const LdmReplyParam *p = find(parmCp);
    return p == nullptr ? std::vector<uint8_t>{} : p->data;
  }
  uint32_t Diag() const {
    const LdmReplyParam *p = find(QELRUN_CP_SRVDGN);
    return p != nullptr && p->data.size() == 4 ? p->num() : 0xFFFFFFFFu;
  }
  uint16_t Codpnt() const {
    const LdmReplyParam *p = find(QELRUN_CP_CODPNT);
    return p != nullptr && p->data.size() == 2 ? static_cast<uint16_t>(p->num()) : 0;
  }
  uint16_t Svrcod() const {
    const LdmReplyParam *p = find(QELRUN_CP_SVRCOD);
    return p != nullptr && p->data.size() == 2 ? static_cast<uint16_t>(p->num()) : 0xFFFF;
  }
};

// Takes the calling thread's reply log, oldest first.
inline std::vector<TestReply> TakeReplies() {
  std::vector<TestReply> out;
  for (LdmReply &r : LdmTakeReplies()) out.push_back(TestReply{std::move(r)});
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
