// Test support for the index engine: a fixture that makes index files and
// opens them the way the open command does (an AFE per file, an OFI per open
// with its own pool, a record-file OFI in front whose next-in-open is the
// index OFI, so that FlushKEYCashe reaches it), plus small helpers.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/ldmstarted.h"
#include "common/ldmtest.h"
#include "entry/entry.h"
#include "index/index.h"
#include "index/index_int.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelofi.h"
#include "qelrun.h"

namespace idxtest {

// One open of an index file.
struct Open {
  std::string path;
  uint32_t hPool = QELRUN_NEW_POOL;
  OFI *x = nullptr;   // the index OFI
  OFI *r = nullptr;   // the record-file OFI in front of it
};

class IndexTest : public LdmStartedTest {
 protected:
  // The settings start-up read (the environment's); tests that change them
  // get them back afterwards.
  void SetUp() override {
    LdmStartedTest::SetUp();
    settings_ = IndexGetSettings();
  }
  void TearDown() override {
    PlatFaultClearAll();
    for (auto &o : opens_)
      if (o->x != nullptr) Close(*o);
    IndexSetSettings(settings_);
    LdmStartedTest::TearDown();
  }
  IndexSettings settings_{};

  // Writes a new index file (the 4096-byte header) and returns its path.
  std::string Create(const std::string &name, uint16_t keyLen, bool dups) {
    std::string path = Path(name);
    uint8_t hdr[kIndexHdrSize];
    BuildIndexHdr(hdr, keyLen, dups ? 1 : 0);
    LdmWriteFile(path, std::string(reinterpret_cast<char *>(hdr), sizeof hdr));
    return path;
  }

  // Opens an index file: DosOpen with the given sharing, then OpenIndexFile.
  Open &OpenIndex(const std::string &path, ULONG share = OPEN_SHARE_DENYREADWRITE,
                  uint32_t intents = 0x0F) {
    opens_.push_back(std::make_unique<Open>());
    Open &o = *opens_.back();
    o.path = path;
    AFE *a = afeFor(path);
    o.x = static_cast<OFI *>(GetMemory(&o.hPool, sizeof(OFI), QELRUN_MEM_SHARED));
    o.r = static_cast<OFI *>(GetMemory(&o.hPool, sizeof(OFI), QELRUN_MEM_SHARED));
    EXPECT_NE(o.x, nullptr);
    EXPECT_NE(o.r, nullptr);
    for (OFI *f : {o.x, o.r}) {
      std::memset(f, 0, sizeof *f);
      f->links.prev = f->links.next = &f->links;
      f->pAFE = a;
      f->hPool = o.hPool;
      f->shareMode = 1;
      f->accessIntents = intents;
      f->cursorFlags = CUR_OPEN;
    }
    o.x->pBaseLink = o.r;
    o.r->pBaseLink = o.r;
    o.r->pAccessPath = o.x;
    o.r->pNextInOpen = o.x;
    ULONG action = 0;
    ULONG access = OPEN_ACCESS_READWRITE;
    EXPECT_EQ(DosOpen(path.c_str(), &o.x->hFile, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, access | share, nullptr),
              NO_ERROR);
    ++a->openCount;
    EXPECT_EQ(OpenIndexFile(o.x, path.c_str()), BT_OK);
    return o;
  }

  // CloseIndexFile, then the handle and the open's pool; the AFE goes with
  // the file's last open.  Returns CloseIndexFile's status.
  uint16_t Close(Open &o) {
    uint16_t rc = CloseIndexFile(o.x);
    (void)DosClose(o.x->hFile);
    AFE *a = o.x->pAFE;
    o.x = o.r = nullptr;
    (void)FreeMemory(o.hPool, nullptr, 0);
    if (--a->openCount == 0) {
      uint32_t hPool = a->hPool;
      afes_.erase(o.path);
      (void)FreeMemory(hPool, nullptr, 0);
    }
    return rc;
  }

  // Closes and opens again (a fresh header and cache when it was the last open).
  Open &Reopen(Open &o) {
    std::string path = o.path;
    EXPECT_EQ(Close(o), BT_OK);
    return OpenIndex(path);
  }

  static uint16_t Flush(Open &o) { return FlushKEYCashe(o.r); }
  static IndexHdr *Hdr(Open &o) { return OfiHdr(o.x); }
  static uint32_t HdrField(Open &o, uint32_t off) { return HdrGet(Hdr(o), off); }
  static off_t FileSize(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
  // Buffers of the open's cache that are still pinned (must be 0 between operations).
  static uint32_t PinnedBuffers(Open &o) {
    uint32_t n = 0;
    for (BlockBuf *b = Hdr(o)->pMRU; b != nullptr; b = b->pOlder) n += b->pins != 0 ? 1 : 0;
    return n;
  }

 private:
  AFE *afeFor(const std::string &path) {
    auto it = afes_.find(path);
    if (it != afes_.end()) return it->second;
    uint32_t hPool = QELRUN_NEW_POOL;
    auto *a = static_cast<AFE *>(GetMemory(&hPool, sizeof(AFE), QELRUN_MEM_SHARED));
    std::memset(a, 0, sizeof *a);
    a->links.prev = a->links.next = &a->links;
    a->ofiList.prev = a->ofiList.next = &a->ofiList;
    a->hPool = hPool;
    a->pFileName = static_cast<char *>(GetMemory(&hPool, LDM_NAME_BLOCK, QELRUN_MEM_WORK));
    std::snprintf(a->pFileName, LDM_NAME_BLOCK, "%s", path.c_str());
    a->fileClass = 0x141E;   // keyed
    a->recLenCl = 0x142E;
    afes_[path] = a;
    return a;
  }

  std::map<std::string, AFE *> afes_;
  std::vector<std::unique_ptr<Open>> opens_;
};

// A key of length L from a number (big-endian, so number order is key order;
// the rest of the key is filled from the number too).
inline std::string KeyOf(uint32_t v, uint32_t L) {
  std::string k(L, '\0');
  for (uint32_t i = 0; i < L; ++i) {
    uint32_t shift = i < 4 ? 8 * (3 - i) : 0;
    k[i] = static_cast<char>(i < 4 ? (v >> shift) & 0xFF : (v * 31 + i) & 0xFF);
  }
  if (L < 4) {
    // Short keys: the low bytes of the number decide.
    for (uint32_t i = 0; i < L; ++i) k[i] = static_cast<char>((v >> (8 * (L - 1 - i))) & 0xFF);
  }
  return k;
}

inline const uint8_t *U8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

}  // namespace idxtest
