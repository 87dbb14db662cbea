// Querying and setting file information by path and by handle, through
// LDMRouter, on record files made by hand.
#include <sys/xattr.h>

#include <map>

#include "files/openrf_fixture.h"

namespace {

// A GEA2LIST of names.
std::vector<uint8_t> geaList(std::initializer_list<const char *> names) {
  // The scratch buffer has a fixed size and the append results are not looked at, so the names of
  // one call must fit in 1024 bytes. The final resize trims the vector to the bytes used.
  std::vector<uint8_t> v(1024);
  Ea2Builder b;
  Ea2BuildStart(&b, v.data(), static_cast<ULONG>(v.size()));
  // The length goes in as a BYTE, so a name may have at most 255 characters.
  for (const char *n : names) Gea2Append(&b, n, static_cast<BYTE>(std::strlen(n)));
  v.resize(b.cbUsed);
  return v;
}

// An FEA2LIST of (name, value) pairs.
std::vector<uint8_t> feaList(const std::vector<std::pair<std::string, std::vector<uint8_t>>> &eas) {
  std::vector<uint8_t> v(4096);
  Ea2Builder b;
  Ea2BuildStart(&b, v.data(), static_cast<ULONG>(v.size()));
  // A value's length is cut to a USHORT, and all pairs of one call must fit in the 4096 bytes
  // above.
  for (const auto &[n, val] : eas)
    Fea2Append(&b, 0, n.c_str(), static_cast<BYTE>(n.size()), val.data(), static_cast<USHORT>(val.size()));
  v.resize(b.cbUsed);
  return v;
}

std::vector<uint8_t> nameObj(uint16_t cp, const std::string &n) {
  // Sized exactly, name bytes plus the object's fixed overhead, so a test can compare a returned
  // value with the whole vector.
  std::vector<uint8_t> o(n.size() + ATTR_NAME_EXTRA);
  AttrNameObjWrite(o.data(), cp, n.c_str(), 0);
  return o;
}
std::vector<uint8_t> boolObj(uint16_t cp, bool v) {
  std::vector<uint8_t> o(ATTR_BOOL_LEN);
  // 0xF1 stands for true and 0xF0 for false in a boolean object, not 1 and 0.
  QelObjWrite8(o.data(), cp, v ? 0xF1 : 0xF0);
  return o;
}

// The entries of an FEA2LIST: name -> value.
std::map<std::string, std::vector<uint8_t>> entries(const uint8_t *list) {
  std::map<std::string, std::vector<uint8_t>> m;
  // Offset 0 ends the walk, so an empty list gives an empty map. Repeated names would fall into
  // one map entry, so the size checks in the tests count distinct names.
  for (ULONG off = Ea2First(list); off != 0; off = Ea2Next(list, off)) {
    EXPECT_TRUE(Fea2Valid(list, off));
    const uint8_t *e = list + off;
    m[Fea2Name(e)] = std::vector<uint8_t>(Fea2Value(e), Fea2Value(e) + Fea2CbValue(e));
  }
  return m;
}

// Requests go through LDMRouter with lists built by the helpers above. A test then compares the
// severity returned, the replies taken and the entries of the answer list.
class DosTest : public OpenRfTest {
 protected:
  // A query by path into an answer list of `room` bytes.
  uint16_t QueryPath(const std::string &path, const std::vector<uint8_t> &gea,
                     std::vector<uint8_t> *pAnswer, uint32_t room = 2048, uint32_t level = 1,
                     uint32_t cb = sizeof(EAOP2)) {
    // The list's length field needs four bytes even when a test announces less room, so the buffer
    // never gets smaller than that. The announced length stays `room`.
    pAnswer->assign(room < 4 ? 4 : room, 0);
    Ea2ListSetCb(pAnswer->data(), room);
    EAOP2 eaop{reinterpret_cast<PGEA2LIST>(const_cast<uint8_t *>(gea.data())),
               reinterpret_cast<PFEA2LIST>(pAnswer->data()), 0};
    QueryPathInfoParms p{path.c_str(), level, &eaop, cb};
    return static_cast<uint16_t>(LDMRouter(LDM_FC_QueryPathInfo, &p));
  }
  // The list is taken by value because the EAOP2 wants a pointer to writable bytes.
  uint16_t SetPath(const std::string &path, std::vector<uint8_t> fea) {
    EAOP2 eaop{nullptr, reinterpret_cast<PFEA2LIST>(fea.data()), 0};
    SetPathInfoParms p{path.c_str(), LDM_INFO_LEVEL, &eaop, sizeof eaop};
    return static_cast<uint16_t>(LDMRouter(LDM_FC_SetPathInfo, &p));
  }
  // The reply code points and their code-point parameters.
  static std::vector<std::pair<uint16_t, uint32_t>> Replies() {
    std::vector<std::pair<uint16_t, uint32_t>> v;
    for (const LdmReply &r : LdmTakeReplies()) {
      // The code-point parameter wins. A reply without one yields its diagnostic number instead,
      // so the second half of an expected pair is read according to the reply: {CP_RPY_F211, 4}
      // holds a diagnostic of 4.
      uint32_t x = r.find(QELRUN_CP_CODPNT) != nullptr ? r.num(QELRUN_CP_CODPNT) : r.num(QELRUN_CP_SRVDGN);
      v.emplace_back(r.cp, x);
    }
    return v;
  }
};

using Rp = std::vector<std::pair<uint16_t, uint32_t>>;

TEST_F(DosTest, QueryServesAllowedNamesAndAnswersInternalOnesEmpty) {
  std::string path = MakeFile("f", RfShape{});
  std::vector<uint8_t> ans;
  // One refused name raises the severity but does not stop the query, and the title is still
  // served.
  EXPECT_EQ(QueryPath(path, geaList({".DDM_TITLE", ".DDM_FILCHGDT", ".DDM_FILHDD"}), &ans), SEV_ERROR);
  EXPECT_EQ(Replies(), (Rp{{CP_RPY_1252, CP_FILCHGDT}}));
  auto m = entries(ans.data());
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[".DDM_TITLE"], nameObj(CP_TITLE, "a title"));
  EXPECT_TRUE(m[".DDM_FILCHGDT"].empty());
  // An absent attribute also comes back empty but causes no reply, so only the reply tells it from
  // a refused name.
  EXPECT_TRUE(m[".DDM_FILHDD"].empty()) << "absent on the file";
  // The answer is one list: the refused name's entry is linked after the rest.
  EXPECT_EQ(Ea2ListCb(ans.data()) <= ans.size(), true);
}

TEST_F(DosTest, QueryOfOnlyRefusedNames) {
  std::string path = MakeFile("f", RfShape{});
  std::vector<uint8_t> ans;
  EXPECT_EQ(QueryPath(path, geaList({".DDM_PHYEOF", ".ddm_title"}), &ans), SEV_ERROR);
  // Names are matched by case: ".ddm_title" is unknown, so its reply carries code point 0, while
  // the internal name is reported with its own.
  EXPECT_EQ(Replies(), (Rp{{CP_RPY_1252, CP_PHYEOF}, {CP_RPY_1252, 0}}));
  auto m = entries(ans.data());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m[".ddm_title"].empty());
}

TEST_F(DosTest, TooSmallAnswerTellsTheSizeNeeded) {
  std::string path = MakeFile("f", RfShape{});
  std::vector<uint8_t> gea = geaList({".DDM_TITLE", ".DDM_RECLEN", ".DDM_VERSION"});
  std::vector<uint8_t> ans;
  EXPECT_EQ(QueryPath(path, gea, &ans, 20), SEV_SEVERE);
  EXPECT_EQ(Replies(), (Rp{{CP_RPY_1252, CP_VERSION}, {CP_RPY_F211, 4}}));
  // On a too small answer the length field of the list comes back holding the size needed.
  uint32_t need = Ea2ListCb(ans.data());
  EXPECT_GT(need, 20u);
  // Exactly `need` bytes are enough, so the severity drops from SEV_SEVERE to the SEV_ERROR of the
  // refused name.
  EXPECT_EQ(QueryPath(path, gea, &ans, need), SEV_ERROR);   // .DDM_VERSION is internal
  EXPECT_EQ(Ea2ListCb(ans.data()), need);
  EXPECT_EQ(entries(ans.data()).size(), 3u);
}

TEST_F(DosTest, ParameterChecks) {
  std::string path = MakeFile("f", RfShape{});
  std::vector<uint8_t> gea = geaList({".DDM_TITLE"}), ans;
  struct {
    uint32_t level, cb;
    uint16_t sev, reply;
    uint32_t diag;
  } rows[] = {{2, sizeof(EAOP2), SEV_ERROR, CP_RPY_1252, 0},
              {1, 16, SEV_SEVERE, CP_RPY_F211, 5},
              {1, 12, SEV_SEVERE, CP_RPY_F211, 5}};
  for (const auto &r : rows) {
    EXPECT_EQ(QueryPath(path, gea, &ans, 2048, r.level, r.cb), r.sev);
    Rp got = Replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::pair<uint16_t, uint32_t>{r.reply, r.diag}));
  }
  // Missing pieces: path, buffer, FEA2LIST, a list shorter than its header.
  QueryPathInfoParms p{nullptr, 1, nullptr, sizeof(EAOP2)};
  EXPECT_EQ(LDMRouter(LDM_FC_QueryPathInfo, &p), SEV_SEVERE);
  // Both missing pieces are reported by one call; the first does not hide the second.
  EXPECT_EQ(Replies(), (Rp{{CP_RPY_F212, 7}, {CP_RPY_F212, 3}}));
  EAOP2 eaop{nullptr, nullptr, 0};
  p = {path.c_str(), 1, &eaop, sizeof eaop};
  EXPECT_EQ(LDMRouter(LDM_FC_QueryPathInfo, &p), SEV_SEVERE);
  EXPECT_EQ(Replies(), (Rp{{CP_RPY_F212, 5}}));
  // A little-endian length of 2, less than the four bytes of the length field itself. The
  // diagnostic is again 5, but the reply is CP_RPY_F211 for a bad length rather than CP_RPY_F212
  // for a null pointer.
  uint8_t tiny[4] = {2, 0, 0, 0};
  eaop.fpFEA2List = reinterpret_cast<PFEA2LIST>(tiny);
  EXPECT_EQ(LDMRouter(LDM_FC_QueryPathInfo, &p), SEV_SEVERE);
  EXPECT_EQ(Replies(), (Rp{{CP_RPY_F211, 5}}));
  // Not a record file.
  LdmWriteFile(Path("plain"), "x");
  EXPECT_EQ(QueryPath(Path("plain"), gea, &ans), SEV_ERROR);
  EXPECT_EQ(Replies()[0].first, CP_RPY_123B);
  // A handle that is no open of this process.
  EAOP2 e2{nullptr, reinterpret_cast<PFEA2LIST>(ans.data()), 0};
  // The handle is a readable, non-null address, so a null check alone would not catch it.
  QueryFileInfoParms q{reinterpret_cast<LDMHANDLE>(ans.data()), 1, &e2, sizeof e2};
  EXPECT_EQ(LDMRouter(LDM_FC_QueryFileInfo, &q), SEV_SEVERE);
  EXPECT_EQ(Replies()[0], (std::pair<uint16_t, uint32_t>{CP_RPY_F212, 8}));
}

TEST_F(DosTest, SetWritesSettableNamesOnlyAndKeepsTheDatesInStep) {
  std::string path = MakeFile("f", RfShape{});
  std::vector<uint8_t> rl(ATTR_NUM_LEN);
  QelObjWrite32(rl.data(), CP_RECLEN, 99);
  // Three cases in one list: a name that cannot be set, a good one, and a name whose object
  // carries another code point. The good one is written although its neighbours are refused.
  EXPECT_EQ(SetPath(path, feaList({{".DDM_RECLEN", rl},
                                    {".DDM_TITLE", nameObj(CP_TITLE, "new title")},
                                    {".DDM_GETCP", nameObj(CP_TITLE, "wrong object")}})),
            SEV_ERROR);
  EXPECT_EQ(Replies(), (Rp{{CP_RPY_1252, CP_RECLEN}, {CP_RPY_1252, CP_GETCP}}));
  std::vector<uint8_t> ans;
  EXPECT_EQ(QueryPath(path, geaList({".DDM_TITLE", ".DDM_RECLEN", ".DDM_GETCP"}), &ans), SEV_OK);
  auto m = entries(ans.data());
  EXPECT_EQ(m[".DDM_TITLE"], nameObj(CP_TITLE, "new title"));
  // Still the 20 the file was made with, not the 99 sent. The record length can be queried though
  // not set.
  EXPECT_EQ(QelObjRead32(m[".DDM_RECLEN"].data()), 20u);
  EXPECT_EQ(m[".DDM_GETCP"], boolObj(CP_GETCP, true));
  // The change date still matches the file: an open gives no warning.
  LDMHANDLE h = nullptr;
  EXPECT_EQ(Open(path, &h), SEV_OK);
  EXPECT_TRUE(LdmTakeReplies().empty());
}

TEST_F(DosTest, DeleteCapabilityOnlyWhereTheSlotFormAllowsIt) {
  RfShape seq;
  seq.fileClass = CP_FILCLS_SEQUENTIAL;
  seq.del = false;
  std::string s = MakeFile("s", seq), d = MakeFile("d", RfShape{});
  EXPECT_EQ(SetPath(s, feaList({{".DDM_DELCP", boolObj(CP_DELCP, true)}})), SEV_ERROR);
  EXPECT_EQ(Replies(), (Rp{{CP_RPY_1252, CP_DELCP}}));
  // Only switching the capability on was refused above; a file that has it may give it up.
  EXPECT_EQ(SetPath(d, feaList({{".DDM_DELCP", boolObj(CP_DELCP, false)}})), SEV_OK);
  std::vector<uint8_t> ans;
  EXPECT_EQ(QueryPath(d, geaList({".DDM_DELCP"}), &ans), SEV_OK);
  EXPECT_EQ(entries(ans.data())[".DDM_DELCP"], boolObj(CP_DELCP, false));
}

TEST_F(DosTest, ByHandleThroughAKeyedOpenReachesTheDataFile) {
  RfShape s;
  s.fileClass = CP_FILCLS_KEYED;
  std::string path = MakeFile("k", s);
  LDMHANDLE h = nullptr;
  ASSERT_EQ(Open(path, &h), SEV_OK);
  std::vector<uint8_t> fea = feaList({{".DDM_TITLE", nameObj(CP_TITLE, "by handle")}});
  EAOP2 eaop{nullptr, reinterpret_cast<PFEA2LIST>(fea.data()), 0};
  uint32_t cb = sizeof eaop;
  SetFileInfoParms sp{h, LDM_INFO_LEVEL, &eaop, &cb};
  EXPECT_EQ(LDMRouter(LDM_FC_SetFileInfo, &sp), 0u);
  // Setting by handle takes the buffer size through a pointer, unlike the query, so a null one is
  // a case of its own.
  sp.pFileInfoBufSize = nullptr;
  EXPECT_EQ(LDMRouter(LDM_FC_SetFileInfo, &sp), SEV_SEVERE);
  EXPECT_EQ(Replies(), (Rp{{CP_RPY_F212, 4}}));

  std::vector<uint8_t> gea = geaList({".DDM_TITLE"}), ans(512);
  // The caller announces the room in the list before the query; QueryPath does this for queries by
  // path.
  Ea2ListSetCb(ans.data(), 512);
  EAOP2 q{reinterpret_cast<PGEA2LIST>(gea.data()), reinterpret_cast<PFEA2LIST>(ans.data()), 0};
  QueryFileInfoParms qp{h, LDM_INFO_LEVEL, &q, sizeof q};
  EXPECT_EQ(LDMRouter(LDM_FC_QueryFileInfo, &qp), 0u);
  EXPECT_EQ(entries(ans.data())[".DDM_TITLE"], nameObj(CP_TITLE, "by handle"));
  EXPECT_EQ(Close(h), SEV_OK);
  // On the data file itself, not on its index.
  std::vector<uint8_t> byPath;
  // The query by handle could not prove this, since set and query might both have reached the
  // index.
  EXPECT_EQ(QueryPath(path, gea, &byPath), SEV_OK);
  EXPECT_EQ(entries(byPath.data())[".DDM_TITLE"], nameObj(CP_TITLE, "by handle"));
}

TEST_F(DosTest, IsFixedSequentialFile) {
  RfShape seq;
  seq.fileClass = CP_FILCLS_SEQUENTIAL;
  // Copied from `seq`, so the record length class is the only difference between the two files.
  RfShape var = seq;
  var.recLenCl = CP_RECLENCL_VARIABLE;
  EXPECT_EQ(IsFixedSequentialFile(MakeFile("s", seq).c_str(), 0, 1, QELRUN_NEW_POOL), 1);
  EXPECT_EQ(IsFixedSequentialFile(MakeFile("v", var).c_str(), 0, 1, QELRUN_NEW_POOL), 0);
  EXPECT_EQ(IsFixedSequentialFile(MakeFile("d", RfShape{}).c_str(), 0, 1, QELRUN_NEW_POOL), 0);
  LdmWriteFile(Path("bare"), "");
  EXPECT_EQ(IsFixedSequentialFile(Path("bare").c_str(), 0, 1, QELRUN_NEW_POOL), 1) << "both absent";
  // The result is a yes or no, not a severity: a missing file simply gives 0.
  EXPECT_EQ(IsFixedSequentialFile(Path("none").c_str(), 0, 1, QELRUN_NEW_POOL), 0);
  QelRunClearReplies();
}

}  // namespace
