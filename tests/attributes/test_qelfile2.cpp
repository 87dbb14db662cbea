// Deleting, renaming and clearing file families: the members go, move or
// empty together; refusals leave everything as it was; a failure injected
// at any step of a delete or a rename leaves the family whole under its old
// names (or, past the first deletion, gone), with a reply naming the member.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <set>
#include <string>
#include <vector>

#include "files/openrf_fixture.h"
#include "index/index_check.h"

namespace {

class FamilyTest : public OpenRfTest {
 protected:
  // A keyed file "cust" (primary index "cust.pix") with two alternate
  // indexes a1, a2, three records.
  std::string KeyedFamily(const std::string &name = "cust", std::vector<std::string> alts = {"a1", "a2"}) {
    RfShape s;
    s.fileClass = CP_FILCLS_KEYED;
    s.alts = std::move(alts);
    return MakeFile(name, s);
  }

  std::set<std::string> Files(const std::string &dir = "") {
    std::set<std::string> out;
    std::string d = dir.empty() ? Path("") : dir;
    if (DIR *p = opendir(d.c_str()); p != nullptr) {
      while (dirent *e = readdir(p)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.insert(n);
      }
      closedir(p);
    }
    return out;
  }

  static std::string NameAttr(const std::string &path, uint16_t cp) {
    uint8_t cps[4];
    QelPut16(cps, 1);
    QelPut16(cps + 2, cp);
    std::vector<uint8_t> list(2048, 0);
    if (GetAttributeByNameN(path.c_str(), cps, list.data(), 2048, QELRUN_NEW_POOL) != 0) return "?";
    const uint8_t *o = QelListFind(list.data(), cp);
    if (o == nullptr) return "";
    if (cp != CP_ALTINDLS) return AttrObjName(o, nullptr);
    std::string all;
    for (const uint8_t *e = AttrAltIndexFirst(o); e != nullptr; e = AttrAltIndexNext(o, e))
      all += std::string(all.empty() ? "" : ",") + AttrObjName(e, nullptr);
    return all;
  }

  // The family of path opens (through its own name and through each
  // alternate index) and closes cleanly.
  void ExpectOpens(const std::string &path, const std::vector<std::string> &alts) {
    std::vector<std::string> names = {path};
    for (const std::string &a : alts) names.push_back(Path(a));
    for (const std::string &n : names) {
      LDMHANDLE h = nullptr;
      EXPECT_EQ(Open(n, &h), 0u) << n;
      if (h != nullptr) {
        EXPECT_EQ(Close(h), 0u) << n;
      }
    }
    QelRunClearReplies();
  }

  static uint16_t Del(const std::string &p, uint32_t flags = 0) {
    DelFilParms d{p.c_str(), flags};
    return static_cast<uint16_t>(LDMRouter(LDM_FC_DelFil, &d));
  }
  static uint16_t Clr(const std::string &p, uint32_t flags = 0) {
    ClrFilParms d{p.c_str(), flags};
    return static_cast<uint16_t>(LDMRouter(LDM_FC_ClrFil, &d));
  }
  static uint16_t Rnm(const std::string &p, const std::string &n) {
    RnmFilParms r{p.c_str(), n.c_str()};
    return static_cast<uint16_t>(LDMRouter(LDM_FC_RnmFil, &r));
  }
  static bool Replied(uint16_t cp, const std::string &name = "") {
    for (const LdmReply &r : LdmTakeReplies()) {
      if (r.cp != cp) continue;
      if (name.empty()) return true;
      for (const LdmReplyParam &p : r.params)
        if (std::string(p.data.begin(), p.data.end()).find(name) != std::string::npos) return true;
    }
    return false;
  }
};

// ---- delete ------------------------------------------------------------------------

TEST_F(FamilyTest, DeleteKeyedFileTakesItsIndexAlong) {
  for (uint32_t flags : {0u, uint32_t{LDM_FIL_ERASE}}) {
    RfShape s;
    s.fileClass = CP_FILCLS_KEYED;
    std::string f = MakeFile("k", s);
    EXPECT_EQ(Del(f, flags), 0u) << flags;
    EXPECT_EQ(Files(), std::set<std::string>{}) << flags;
  }
  EXPECT_EQ(Census().afes, 0u);
}

// A base file with alternate indexes is refused until they are deleted, each
// of which leaves the base's list.
TEST_F(FamilyTest, DeleteAlternatesThenBase) {
  std::string f = KeyedFamily();
  EXPECT_EQ(Del(f), SEV_ERROR);
  EXPECT_TRUE(Replied(CP_RPY_123C));
  // A deletion that fails puts the alternate back into its base's list.
  const std::set<std::string> before = Files();
  ASSERT_EQ(PlatFaultSet("DosDelete", 1, ERROR_SHARING_VIOLATION, 1), NO_ERROR);
  EXPECT_EQ(Del(Path("a1")), SEV_ERROR);
  PlatFaultClearAll();
  EXPECT_TRUE(Replied(CP_RPY_120D, "/a1"));
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(NameAttr(f, CP_ALTINDLS), "a1,a2");
  ExpectOpens(f, {"a1", "a2"});
  EXPECT_EQ(Del(Path("a1")), 0u);
  EXPECT_EQ(NameAttr(f, CP_ALTINDLS), "a2");
  ExpectOpens(f, {"a2"});
  EXPECT_EQ(Del(Path("a2"), LDM_FIL_ERASE), 0u);
  EXPECT_EQ(Del(f), 0u);
  EXPECT_EQ(Files(), std::set<std::string>{});
}

// Refusals: each leaves every file as it was.
TEST_F(FamilyTest, RefusalsChangeNothing) {
  std::string f = KeyedFamily("cust", {});
  RfShape s;
  std::string prot = MakeFile("prot", s);
  WriteAttrs(prot, Attrs().boolean(CP_FILPRT, true));
  const std::set<std::string> before = Files();
  struct Row {
    const char *what;
    uint16_t sev;
    uint16_t reply;
    std::function<uint16_t()> call;
  } rows[] = {
      {"delete primary index", SEV_ERROR, CP_RPY_123C, [&] { return Del(Path("cust.pix")); }},
      {"clear primary index", SEV_ERROR, CP_RPY_123C, [&] { return Clr(Path("cust.pix")); }},
      {"rename primary index", SEV_ERROR, CP_RPY_123C, [&] { return Rnm(Path("cust.pix"), Path("x")); }},
      {"delete protected", SEV_ERROR, CP_RPY_123C, [&] { return Del(prot); }},
      {"clear protected", SEV_ERROR, CP_RPY_123C, [&] { return Clr(prot); }},
      {"delete bad flags", SEV_SEVERE, CP_RPY_F205, [&] { return Del(f, 2); }},
      {"clear bad flags", SEV_SEVERE, CP_RPY_F205, [&] { return Clr(f, 2); }},
      {"delete no name", SEV_SEVERE, CP_RPY_F212, [&] { DelFilParms d{nullptr, 0}; return static_cast<uint16_t>(LDMRouter(LDM_FC_DelFil, &d)); }},
      {"rename same name", SEV_WARNING, CP_RPY_123A, [&] { return Rnm(f, f); }},
      {"rename empty name", SEV_ERROR, CP_RPY_124F, [&] { return Rnm(f, ""); }},
      {"rename onto a file", SEV_ERROR, CP_RPY_1207, [&] { return Rnm(f, prot); }},
      {"not a record file", SEV_ERROR, CP_RPY_123B, [&] { LdmWriteFile(Path("plain"), "x"); return Del(Path("plain")); }},
  };
  for (const Row &r : rows) {
    QelRunClearReplies();
    EXPECT_EQ(r.call(), r.sev) << r.what;
    EXPECT_TRUE(Replied(r.reply)) << r.what;
    std::set<std::string> now = Files();
    now.erase("plain");
    EXPECT_EQ(now, before) << r.what;
  }
  ExpectOpens(f, {});
  EXPECT_EQ(NameAttr(Path("cust.pix"), CP_BASEFILE), "cust");
}

// Any open of a member elsewhere refuses all three commands.
TEST_F(FamilyTest, RefusedWhileAMemberIsOpen) {
  std::string f = KeyedFamily();
  const std::set<std::string> before = Files();
  for (const std::string &held : {f, Path("a2")}) {
    LDMHANDLE h = nullptr;
    ASSERT_EQ(Open(held, &h, CP_ACCMTH_1405, LDM_ACC_GET), 0u);
    QelRunClearReplies();
    EXPECT_EQ(Del(Path("a1")), SEV_ERROR) << held;
    EXPECT_EQ(Rnm(f, Path("other")), SEV_ERROR) << held;
    EXPECT_EQ(Clr(f), SEV_ERROR) << held;
    EXPECT_TRUE(Replied(CP_RPY_120D)) << held;
    EXPECT_EQ(Close(h), 0u);
    EXPECT_EQ(Files(), before) << held;
  }
  EXPECT_EQ(NameAttr(f, CP_ALTINDLS), "a1,a2");
}

// The same while another process holds an alternate index open; once it
// let go, the delete goes through.
TEST_F(FamilyTest, RefusedWhileAnotherProcessHoldsAMemberMultiProcess) {
  std::string f = KeyedFamily();
  ASSERT_EQ(DosCreateDir(Path("sync").c_str(), nullptr), NO_ERROR);
  const std::set<std::string> before = Files();
  const std::string ready = Path("sync/ready"), release = Path("sync/release");
  int pid = LdmSpawn({LdmHelperPath("helper_open"), "hold", Path("a1"), "3", "1", ready, release});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(LdmReadFile(ready), "0");
  QelRunClearReplies();
  EXPECT_EQ(Del(Path("a2")), SEV_ERROR);
  EXPECT_EQ(Rnm(f, Path("other")), SEV_ERROR);
  EXPECT_EQ(Clr(f), SEV_ERROR);
  EXPECT_TRUE(Replied(CP_RPY_120D));
  EXPECT_EQ(Files(), before);
  LdmWriteFile(release, "");
  EXPECT_EQ(LdmWait(pid), 0);
  EXPECT_EQ(Del(Path("a2")), 0u);
}

// A failure at each move and at the first deletion puts every member back.
TEST_F(FamilyTest, DeleteFaultAtEachStep) {
  for (const char *svc : {"DosMove", "DosDelete"}) {
    for (ULONG nth = 1; nth <= 2; ++nth) {
      RfShape s;
      s.fileClass = CP_FILCLS_KEYED;
      std::string f = MakeFile("k", s);
      const std::set<std::string> before = Files();
      QelRunClearReplies();
      ASSERT_EQ(PlatFaultSet(svc, nth, ERROR_SHARING_VIOLATION, 1), NO_ERROR);
      uint16_t sev = Del(f);
      PlatFaultClearAll();
      EXPECT_EQ(sev, SEV_ERROR) << svc << nth;
      if (std::string(svc) == "DosDelete" && nth == 2) {
        // Past the first deletion the family is gone; the file left over is named.
        EXPECT_TRUE(Replied(CP_RPY_120D, ".ldmdel"));
        for (const std::string &n : Files()) EXPECT_EQ(n.rfind(".ldmdel", 0), 0u) << n;
        for (const std::string &n : Files()) (void)DosDelete(Path(n).c_str());
        continue;
      }
      EXPECT_TRUE(Replied(CP_RPY_120D, "/k")) << svc << nth;
      EXPECT_EQ(Files(), before) << svc << nth;
      ExpectOpens(f, {});
      EXPECT_EQ(Del(f), 0u);
      EXPECT_EQ(Files(), std::set<std::string>{});
    }
  }
}

// ---- rename ---------------------------------------------------------------------------

// A keyed base file renamed in its directory: its primary index takes the
// name the naming rule gives the new name, the alternates keep theirs, and
// every attribute that names the record file names it anew.
TEST_F(FamilyTest, RenameKeyedFamily) {
  std::string f = KeyedFamily();
  EXPECT_EQ(Rnm(f, Path("orders")), 0u);
  EXPECT_EQ(Files(), (std::set<std::string>{"orders", "@orders", "a1", "a2"}));
  EXPECT_EQ(NameAttr(Path("orders"), CP_PRMINDEX), "@orders");
  EXPECT_EQ(NameAttr(Path("@orders"), CP_BASEFILE), "orders");
  EXPECT_EQ(NameAttr(Path("a1"), CP_BASFILNM), "orders");
  EXPECT_EQ(NameAttr(Path("a2"), CP_BASFILNM), "orders");
  ExpectOpens(Path("orders"), {"a1", "a2"});

  // An alternate index renamed: the base's list follows.
  EXPECT_EQ(Rnm(Path("a1"), Path("byname")), 0u);
  EXPECT_EQ(NameAttr(Path("orders"), CP_ALTINDLS), "byname,a2");
  ExpectOpens(Path("orders"), {"byname", "a2"});
  // ... but not out of the base file's directory.
  ASSERT_EQ(DosCreateDir(Path("sub").c_str(), nullptr), NO_ERROR);
  EXPECT_EQ(Rnm(Path("a2"), Path("sub/a2")), SEV_ERROR);

  // The whole family into another directory.
  EXPECT_EQ(Rnm(Path("orders"), Path("sub/orders")), 0u);
  EXPECT_EQ(Files(), std::set<std::string>{"sub"});
  EXPECT_EQ(Files(Path("sub")), (std::set<std::string>{"orders", "@orders", "byname", "a2"}));
  LDMHANDLE h = nullptr;
  EXPECT_EQ(Open(Path("sub/orders"), &h), 0u);
  EXPECT_EQ(Close(h), 0u);
  EXPECT_EQ(Census().afes, 0u);
}

// A failure injected at each move and each attribute write of a rename:
// the family is whole again under its old names, the new names unused.
TEST_F(FamilyTest, RenameFaultAtEachStep) {
  std::string f = KeyedFamily();
  ASSERT_EQ(DosCreateDir(Path("sub").c_str(), nullptr), NO_ERROR);
  for (const char *svc : {"DosMove", "DosSetFileInfo"}) {
    // The primary index's name follows the record file's by the naming
    // rule, so it changes with each rename that passes.
    const std::set<std::string> before = Files();
    const std::string prm = NameAttr(f, CP_PRMINDEX);
    for (ULONG nth = 1;; ++nth) {
      ASSERT_LT(nth, 20u) << svc;
      QelRunClearReplies();
      ASSERT_EQ(PlatFaultSet(svc, nth, ERROR_WRITE_FAULT, 1), NO_ERROR);
      uint16_t sev = Rnm(f, Path("sub/orders"));
      PlatFaultClearAll();
      if (sev == 0) {
        // Every step passed: back again for the next service.
        ASSERT_EQ(Rnm(Path("sub/orders"), f), 0u);
        EXPECT_EQ(Files(), (std::set<std::string>{"cust", NameAttr(f, CP_PRMINDEX), "a1", "a2", "sub"}));
        EXPECT_EQ(Files(Path("sub")), std::set<std::string>{});
        ExpectOpens(f, {"a1", "a2"});
        break;
      }
      EXPECT_EQ(sev, SEV_ERROR) << svc << nth;
      EXPECT_FALSE(LdmTakeReplies().empty()) << svc << nth;
      EXPECT_EQ(Files(), before) << svc << nth;
      EXPECT_EQ(Files(Path("sub")), std::set<std::string>{}) << svc << nth;
      EXPECT_EQ(NameAttr(f, CP_PRMINDEX), prm) << svc << nth;
      EXPECT_EQ(NameAttr(Path(prm), CP_BASEFILE), "cust") << svc << nth;
      EXPECT_EQ(NameAttr(Path("a1"), CP_BASFILNM), "cust") << svc << nth;
      EXPECT_EQ(NameAttr(Path("a2"), CP_BASFILNM), "cust") << svc << nth;
      ExpectOpens(f, {"a1", "a2"});
    }
  }
}

// ---- clear ----------------------------------------------------------------------------

// A keyed file with records, made and filled through the commands, cleared:
// it opens with no records, its attributes kept, its index empty and sound.
TEST_F(FamilyTest, ClearLeavesAnEmptySoundFile) {
  for (uint32_t flags : {0u, uint32_t{LDM_FIL_ERASE}}) {
    std::string f = Path("c" + std::to_string(flags));
    std::vector<uint8_t> kd = KeyDef(4);
    CreateRecFileParms c{};
    c.FileName = f.c_str();
    c.CreateFlags = LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP | LDM_CRT_DELCP | LDM_CRT_DUPKEYS;
    c.RecLen = 12;
    c.RecLenCls = CP_RECLENCL_FIXED;
    c.pKeyDefBuf = kd.data();
    c.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
    c.DupFilOpt = CP_DUPFILOPT_FAIL;
    c.DftRecOpt = LDM_DFTRECOPT_NONE;
    c.FileClass = CP_FILCLS_KEYED;
    ASSERT_EQ(LDMRouter(LDM_FC_CreateRecFile, &c), 0u);
    std::vector<uint8_t> st;
    for (uint32_t n = 0; n < 3000; ++n) {
      std::vector<uint8_t> o(18);
      QelObjSetHdr(o.data(), 18, CP_RECORD);
      for (int i = 0; i < 12; ++i) o[6 + i] = static_cast<uint8_t>((n * 7919 + i) >> (i % 3 * 8));
      st.insert(st.end(), o.begin(), o.end());
    }
    LDMHANDLE lh = nullptr;
    LodRecFParms l{f.c_str(), &lh, 0, st.data(), 3000};
    ASSERT_EQ(LDMRouter(LDM_FC_LodRecF, &l), 0u);
    EXPECT_EQ(Clr(f, flags), 0u);
    EXPECT_EQ(LdmReadFile(f).size(), 0u);
    LDMHANDLE h = nullptr;
    ASSERT_EQ(Open(f, &h), 0u);
    EXPECT_EQ(h->pBaseLink->pAFE->eofNbr, 1u);
    EXPECT_EQ(h->pBaseLink->pAFE->recLen, 12u);
    EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "");
    EXPECT_EQ(Close(h), 0u);
    std::string pix = NameAttr(f, CP_PRMINDEX);
    EXPECT_EQ(LdmReadFile(Path(pix)).size(), kIndexHdrSize);
  }
}

// Clearing a direct file resets its extent numbers; clearing an alternate
// index empties it and leaves its base's records alone.
TEST_F(FamilyTest, ClearDirectFileAndAlternateIndex) {
  RfShape s;
  s.records = 5;
  s.alts = {"x1"};
  std::string f = MakeFile("d", s);
  std::string data = LdmReadFile(f);
  EXPECT_EQ(Clr(Path("x1")), 0u);
  EXPECT_EQ(LdmReadFile(f), data);
  EXPECT_EQ(LdmReadFile(Path("x1")).size(), kIndexHdrSize);
  WriteAttrs(f, Attrs().name(CP_ALTINDLS, ""));   // no alternates for the rest
  EXPECT_EQ(Clr(f), 0u);
  EXPECT_EQ(LdmReadFile(f).size(), 0u);
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(f, &h), 0u);
  EXPECT_EQ(h->pBaseLink->pAFE->eofNbr, 1u);
  EXPECT_EQ(h->pBaseLink->pAFE->phyEof, 1u);
  EXPECT_EQ(h->pBaseLink->pAFE->maxArNb, 0u);
  EXPECT_EQ(Close(h), 0u);
}

}  // namespace
