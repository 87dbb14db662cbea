// Unload and load: round trips of whole files through the stream (every
// class, fixed and variable length, 0 / 1 / 100,000 records, buffers of one
// record and of 1 MiB), the stream's forms, bad input and what it leaves,
// handles of other commands, and loads and unloads that are never finished.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/openrf_fixture.h"
#include "index/index_check.h"
#include "records/cursor_fixture.h"

namespace {

using namespace std::string_literals;

// A stream of record objects, built element by element.
struct Stream {
  std::vector<uint8_t> b;
  uint32_t records = 0;
  Stream &record(const std::string &data) {
    size_t at = b.size();
    b.resize(at + DDM_HDR + data.size());
    QelObjWrite(b.data() + at, CP_RECORD, data.data(), static_cast<uint32_t>(data.size()));
    records += 1;
    return *this;
  }
  Stream &inactive(uint32_t number) {
    size_t at = b.size();
    b.resize(at + 10);
    (void)QelObjWrite32(b.data() + at, CP_RECINA, number);
    records += 1;
    return *this;
  }
  // RECAL { [RECCNT k] [RECNBR n] object }: k = 0 / n = 0 leave them out;
  // count is how many records the group stores.
  Stream &group(uint32_t k, uint32_t n, const std::vector<uint8_t> &obj, uint32_t count) {
    size_t at = b.size();
    uint32_t len = DDM_HDR + (k != 0 ? 10 : 0) + (n != 0 ? 10 : 0) + static_cast<uint32_t>(obj.size());
    b.resize(at + len);
    uint8_t *p = b.data() + at;
    QelObjSetHdr(p, len, CP_RECAL);
    p += DDM_HDR;
    if (k != 0) p += QelObjWrite32(p, CP_RECCNT, k);
    if (n != 0) p += QelObjWrite32(p, CP_RECNBR, n);
    std::memcpy(p, obj.data(), obj.size());
    records += count;
    return *this;
  }
  static std::vector<uint8_t> Rec(const std::string &data) {
    std::vector<uint8_t> o(DDM_HDR + data.size());
    QelObjWrite(o.data(), CP_RECORD, data.data(), static_cast<uint32_t>(data.size()));
    return o;
  }
  static std::vector<uint8_t> Ina(uint32_t number) {
    std::vector<uint8_t> o(10);
    (void)QelObjWrite32(o.data(), CP_RECINA, number);
    return o;
  }
};

// Record n of the test files: its number (big end first) then letters.
std::string RecData(uint32_t n, uint32_t len) {
  std::string s(len, static_cast<char>('a' + n % 26));
  for (uint32_t i = 0; i < 4 && i < len; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
  return s;
}

class LoadTest : public OpenRfTest {
 protected:
  // A new empty file made by the create command (a keyed file's key: its
  // first four bytes, duplicates allowed).
  std::string Empty(const std::string &name, uint16_t cls, uint16_t lenCl, uint32_t recLen,
                    bool del = true, bool dupKeys = true) {
    std::string path = Path(name);
    static const std::vector<uint8_t> kd = KeyDef(4);
    CreateRecFileParms p{};
    p.FileName = path.c_str();
    p.CreateFlags = LDM_CRT_GETCP | LDM_CRT_INSCP | LDM_CRT_MODCP | (del ? LDM_CRT_DELCP : 0);
    p.RecLen = recLen;
    p.RecLenCls = lenCl;
    p.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
    p.DupFilOpt = CP_DUPFILOPT_FAIL;
    p.DftRecOpt = LDM_DFTRECOPT_NONE;
    p.FileClass = cls;
    if (cls == CP_FILCLS_KEYED) {
      p.pKeyDefBuf = kd.data();
      if (dupKeys) p.CreateFlags |= LDM_CRT_DUPKEYS;
    }
    EXPECT_EQ(LDMRouter(LDM_FC_CreateRecFile, &p), 0u) << name;
    return path;
  }

  uint16_t LoadOnce(const std::string &path, const Stream &st) {
    LDMHANDLE h = reinterpret_cast<LDMHANDLE>(1);
    LodRecFParms p{path.c_str(), &h, 0, st.b.data(), st.records};
    uint16_t sev = static_cast<uint16_t>(LDMRouter(LDM_FC_LodRecF, &p));
    EXPECT_EQ(h, nullptr);
    return sev;
  }

  // Unloads the whole file into buffers of cbBuf bytes: each buffer's
  // stream with its record count.
  uint16_t UnloadAll(const std::string &path, uint32_t cbBuf, uint32_t flags, uint16_t order,
                     std::vector<std::pair<std::vector<uint8_t>, uint32_t>> *pOut) {
    std::vector<uint8_t> buf(cbBuf);
    LDMHANDLE h = nullptr;
    uint32_t more = 0, count = 0;
    UldRecFParms p{path.c_str(), &h, flags, &more, buf.data(), cbBuf, order, &count};
    uint16_t sev = static_cast<uint16_t>(LDMRouter(LDM_FC_UldRecF, &p));
    while (sev <= SEV_WARNING) {
      if (count != 0) pOut->emplace_back(std::vector<uint8_t>(buf.begin(), buf.end()), count);
      if (more == 0) break;
      UldRecNxtParms n{h, 0, &more, buf.data(), cbBuf, &count};
      sev = static_cast<uint16_t>(LDMRouter(LDM_FC_UldRecNxt, &n));
    }
    return sev;
  }

  // Loads the buffers as the batches of one load.
  uint16_t LoadAll(const std::string &path,
                   const std::vector<std::pair<std::vector<uint8_t>, uint32_t>> &batches) {
    if (batches.empty()) return 0;
    LDMHANDLE h = nullptr;
    uint32_t first = batches.size() > 1 ? LDM_LOD_MORE : 0;
    LodRecFParms p{path.c_str(), &h, first, batches[0].first.data(), batches[0].second};
    uint16_t sev = static_cast<uint16_t>(LDMRouter(LDM_FC_LodRecF, &p));
    for (size_t i = 1; i < batches.size() && sev == 0; ++i) {
      uint32_t last = i + 1 == batches.size() ? LDM_LOD_LAST : 0;
      LodRecNxtParms n{h, last, batches[i].first.data(), batches[i].second};
      sev = static_cast<uint16_t>(LDMRouter(LDM_FC_LodRecNxt, &n));
    }
    return sev;
  }

  static uint32_t Attr32(const std::string &path, uint16_t cp) {
    uint8_t cps[4];
    QelPut16(cps, 1);
    QelPut16(cps + 2, cp);
    uint8_t list[64] = {};
    if (GetAttributeByNameN(path.c_str(), cps, list, sizeof list, QELRUN_NEW_POOL) != 0) return 0;
    const uint8_t *o = QelListFind(list, cp);
    return o != nullptr ? QelObjRead32(o) : 0;
  }

  // The slots of records 1 .. EOFNBR - 1, as the file holds them.
  static std::string Slots(const std::string &path, uint32_t slot) {
    std::string d = LdmReadFile(path);
    d.resize(std::min<size_t>(d.size(), size_t{Attr32(path, CP_EOFNBR) - 1} * slot));
    return d;
  }

  // The index checker's verdict on the family of path.
  std::string CheckIndexes(const std::string &path) {
    LDMHANDLE h = nullptr;
    if (Open(path, &h, CP_ACCMTH_1405, LDM_ACC_GET) != 0 || h == nullptr) return "no open";
    std::string err = idxcheck::CheckIndexes(h->pBaseLink);
    (void)Close(h);
    return err;
  }

  static std::vector<uint8_t> Replies() {
    uint32_t need = QelRunTakeReplies(nullptr, 0);
    std::vector<uint8_t> r(need);
    if (need != 0) (void)QelRunTakeReplies(r.data(), need);
    return r;
  }
  static bool HasReply(const std::vector<uint8_t> &r, uint16_t cp) {
    for (size_t off = 0; off + DDM_HDR <= r.size();) {
      uint32_t len = QelObjLen(r.data() + off);
      if (len < DDM_HDR) break;
      if (QelObjCp(r.data() + off) == cp) return true;
      off += len;
    }
    return false;
  }
};

// ---- round trips ------------------------------------------------------------------

struct TripCase {
  uint16_t cls;
  uint16_t lenCl;
  uint32_t records;
  bool oneRecordBuffer;
};
void PrintTo(const TripCase &c, std::ostream *os) {
  *os << "class 0x" << std::hex << c.cls << " length class 0x" << c.lenCl << std::dec << ", "
      << c.records << " records" << (c.oneRecordBuffer ? ", one-record buffer" : "");
}

class LoadRoundTrip : public LoadTest, public ::testing::WithParamInterface<TripCase> {};

// A source file of n records, every seventh inactive (for a direct file a
// run of them, and a gap the load fills), loaded through the stream; then
// unloaded with its inactive records and loaded into a new file of the same
// attributes: the same slots byte for byte, the same end of file, indexes
// in step.
TEST_P(LoadRoundTrip, SameRecordsInSameNumbers) {
  const TripCase tc = GetParam();
  const uint32_t recLen = 40;
  const bool var = tc.lenCl == CP_RECLENCL_VARIABLE;
  std::string src = Empty("src", tc.cls, tc.lenCl, recLen);
  std::string dst = Empty("dst", tc.cls, tc.lenCl, recLen);
  Stream st;
  for (uint32_t n = 1; n <= tc.records; ++n) {
    if (n % 7 == 3 && n != tc.records) {
      st.inactive(var ? RECINA_ANY_LENGTH : recLen);
    } else if (tc.cls == CP_FILCLS_DIRECT && n % 1000 == 500) {
      st.group(0, n + 3, Stream::Rec(RecData(n + 3, recLen)), 1);   // slots n .. n + 2 left inactive
      n += 3;
    } else {
      st.record(RecData(n, var ? 4 + n % (recLen - 3) : recLen));
    }
  }
  if (tc.records != 0) {
    ASSERT_EQ(LoadOnce(src, st), 0u);
  }

  const uint32_t slot = recLen + DDM_HDR;
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> batches;
  ASSERT_LE(UnloadAll(src, tc.oneRecordBuffer ? slot : 1u << 20, LDM_AF_INAREPLY, CP_ULDORD_RECNBR,
                      &batches),
            SEV_WARNING);
  ASSERT_EQ(LoadAll(dst, batches), 0u);
  EXPECT_EQ(Attr32(dst, CP_EOFNBR), Attr32(src, CP_EOFNBR));
  std::string a = Slots(src, slot), b = Slots(dst, slot);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_TRUE(a == b) << "the slots differ";
  if (tc.cls == CP_FILCLS_KEYED) {
    EXPECT_EQ(CheckIndexes(src), "");
    EXPECT_EQ(CheckIndexes(dst), "");
  }
  EXPECT_EQ(Census().afes, 0u);
}

std::vector<TripCase> TripCases() {
  std::vector<TripCase> v;
  for (uint16_t cls : {CP_FILCLS_SEQUENTIAL, CP_FILCLS_DIRECT, CP_FILCLS_KEYED})
    for (uint16_t lenCl : {CP_RECLENCL_FIXED, CP_RECLENCL_VARIABLE})
      for (uint32_t n : {0u, 1u, 100000u})
        for (bool one : {false, true}) v.push_back({cls, lenCl, n, one});
  return v;
}
INSTANTIATE_TEST_SUITE_P(All, LoadRoundTrip, ::testing::ValuesIn(TripCases()),
                         [](const ::testing::TestParamInfo<TripCase> &i) {
                           const TripCase &c = i.param;
                           std::string s = c.cls == CP_FILCLS_SEQUENTIAL ? "Seq"
                                           : c.cls == CP_FILCLS_DIRECT   ? "Dir"
                                                                         : "Key";
                           s += c.lenCl == CP_RECLENCL_FIXED ? "Fix" : "Var";
                           return s + std::to_string(c.records) + (c.oneRecordBuffer ? "One" : "Big");
                         });

// Key order gives the active records of a keyed file in key order.
TEST_F(LoadTest, KeyOrderFollowsTheIndex) {
  std::string f = Empty("k", CP_FILCLS_KEYED, CP_RECLENCL_FIXED, 8);
  Stream st;
  st.record(RecData(30, 8)).inactive(8).record(RecData(10, 8)).record(RecData(20, 8));
  ASSERT_EQ(LoadOnce(f, st), 0u);
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> out;
  ASSERT_EQ(UnloadAll(f, 14, LDM_AF_INAREPLY, CP_ULDORD_KEY, &out), 0u);
  ASSERT_EQ(out.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(out[i].first.data() + DDM_HDR), 8),
              RecData(10 * (i + 1), 8));
}

// The stream's forms as a sequential file of records 1 to 5, record 3
// deleted, unloads them.
TEST_F(LoadTest, StreamForms) {
  std::string f = Empty("s", CP_FILCLS_SEQUENTIAL, CP_RECLENCL_FIXED, 8);
  Stream st;
  st.record(RecData(1, 8)).record(RecData(2, 8)).inactive(8).record(RecData(4, 8)).record(RecData(5, 8));
  ASSERT_EQ(LoadOnce(f, st), 0u);
  EXPECT_EQ(Attr32(f, CP_EOFNBR), 6u);
  struct Row {
    uint32_t flags;
    std::string groups;
    uint32_t count;
  } rows[] = {{0, "R:\0\0\0\x01 R:\0\0\0\x02 [N4 R:\0\0\0\x04] R:\0\0\0\x05"s, 4},
              {LDM_AF_INAREPLY, "R:\0\0\0\x01 R:\0\0\0\x02 [C1 I] R:\0\0\0\x04 R:\0\0\0\x05"s, 5}};
  for (const Row &r : rows) {
    std::vector<uint8_t> buf(4096, 0);
    LDMHANDLE h = nullptr;
    uint32_t more = 9, count = 0;
    UldRecFParms p{f.c_str(), &h, r.flags, &more, buf.data(), 4096, CP_ULDORD_RECNBR, &count};
    EXPECT_EQ(LDMRouter(LDM_FC_UldRecF, &p), 0u);
    EXPECT_EQ(count, r.count);
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(Groups(buf), r.groups) << r.flags;
  }
  // Loading RECAL{RECNBR 2} over the active record 2 is refused; over the
  // deleted record 3 it replaces it.
  Stream over;
  over.group(0, 2, Stream::Rec(RecData(9, 8)), 1);
  EXPECT_EQ(LoadOnce(f, over), SEV_SEVERE);
  EXPECT_TRUE(HasReply(Replies(), CP_RPY_120A));
  Stream fill;
  fill.group(0, 3, Stream::Rec(RecData(3, 8)), 1).record(RecData(4, 8));
  fill.records = 1;   // only the first: the second element would meet record 4
  EXPECT_EQ(LoadOnce(f, fill), 0u);
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> out;
  ASSERT_EQ(UnloadAll(f, 4096, 0, CP_ULDORD_RECNBR, &out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second, 5u);
}

// A direct file: a record, then three inactive ones under one RECCNT.
TEST_F(LoadTest, DirectRunsAndGaps) {
  std::string f = Empty("d", CP_FILCLS_DIRECT, CP_RECLENCL_FIXED, 8);
  Stream st;
  st.record(RecData(1, 8)).group(3, 0, Stream::Ina(8), 3);
  ASSERT_EQ(LoadOnce(f, st), 0u);
  EXPECT_EQ(Attr32(f, CP_EOFNBR), 2u);
  EXPECT_EQ(Attr32(f, CP_PHYEOF), 5u);
  Stream zero;
  zero.group(0, 0, Stream::Rec(RecData(7, 8)), 0);   // RECCNT 0 stores nothing
  std::vector<uint8_t> z(DDM_HDR + 10 + 14);
  QelObjSetHdr(z.data(), static_cast<uint32_t>(z.size()), CP_RECAL);
  (void)QelObjWrite32(z.data() + DDM_HDR, CP_RECCNT, 0);
  QelObjWrite(z.data() + DDM_HDR + 10, CP_RECORD, RecData(7, 8).data(), 8);
  Stream s2;
  s2.b = z;
  s2.record(RecData(2, 8));
  s2.records = 1;
  EXPECT_EQ(LoadOnce(f, s2), 0u);
  EXPECT_EQ(Attr32(f, CP_EOFNBR), 3u);
}

// A family made by the commands (a keyed file and an alternate index over
// its bytes 4-7) loaded, renamed into another directory, unloaded in the
// alternate's key order, cleared: every index in step at each step.
TEST_F(LoadTest, CommandMadeFamilyThroughLoadRenameClear) {
  std::string f = Empty("fam", CP_FILCLS_KEYED, CP_RECLENCL_FIXED, 8);
  std::vector<uint8_t> kd = KeyDef(4);
  QelPut32(kd.data() + DDM_HDR + 12, 4);   // the field at offset 4
  const std::string alt = Path("byalt");
  CreateAltIndexParms ca{alt.c_str(), f.c_str(), LDM_CRT_DUPKEYS, kd.data(), CP_DUPFILOPT_FAIL, nullptr};
  ASSERT_EQ(LDMRouter(LDM_FC_CreateAltIndex, &ca), 0u);
  Stream st;
  for (uint32_t n = 1; n <= 500; ++n) {
    std::string d = RecData(n, 8);
    d[4] = static_cast<char>(255 - n % 256);   // the alternate's order runs the other way
    if (n % 9 == 0) st.inactive(8); else st.record(d);
  }
  ASSERT_EQ(LoadOnce(f, st), 0u);
  EXPECT_EQ(CheckIndexes(f), "");
  ASSERT_EQ(DosCreateDir(Path("sub").c_str(), nullptr), NO_ERROR);
  const std::string moved = Path("sub/fam2");
  RnmFilParms r{f.c_str(), moved.c_str()};
  ASSERT_EQ(LDMRouter(LDM_FC_RnmFil, &r), 0u);
  EXPECT_EQ(CheckIndexes(moved), "");
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> out;
  ASSERT_EQ(UnloadAll(Path("sub/byalt"), 1u << 16, 0, CP_ULDORD_KEY, &out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second, 500u - 500u / 9);
  ClrFilParms c{moved.c_str(), 0};
  EXPECT_EQ(LDMRouter(LDM_FC_ClrFil, &c), 0u);
  EXPECT_EQ(CheckIndexes(moved), "");
  EXPECT_EQ(Attr32(moved, CP_EOFNBR), 1u);
  EXPECT_EQ(Census().afes, 0u);
}

// ---- bad input ------------------------------------------------------------------------

// Each bad element after two good records: reply and severity, and the
// target holds exactly the two.
TEST_F(LoadTest, BadInputKeepsWhatWasStored) {
  struct Row {
    const char *what;
    std::vector<uint8_t> elem;
    uint16_t reply;
    uint16_t sev;
    bool del;
  };
  std::vector<uint8_t> wrongCp = Stream::Rec(RecData(3, 8));
  QelPut16(wrongCp.data() + 4, 0x1234);
  std::vector<uint8_t> tooLong = Stream::Rec(RecData(3, 9));
  std::vector<uint8_t> pastGroup(DDM_HDR + 14);
  QelObjSetHdr(pastGroup.data(), static_cast<uint32_t>(pastGroup.size()), CP_RECAL);
  QelObjWrite(pastGroup.data() + DDM_HDR, CP_RECORD, RecData(3, 8).data(), 8);
  QelPut32(pastGroup.data() + DDM_HDR, 40);   // the record runs past its group
  std::vector<uint8_t> numberZero(DDM_HDR + 10 + 14);
  QelObjSetHdr(numberZero.data(), static_cast<uint32_t>(numberZero.size()), CP_RECAL);
  (void)QelObjWrite32(numberZero.data() + DDM_HDR, CP_RECNBR, 0);
  QelObjWrite(numberZero.data() + DDM_HDR + 10, CP_RECORD, RecData(3, 8).data(), 8);
  std::vector<uint8_t> inactive = Stream::Ina(8);
  const Row rows[] = {
      {"wrong code point", wrongCp, CP_RPY_1253, SEV_SEVERE, true},
      {"longer than the record length", tooLong, CP_RPY_1215, SEV_SEVERE, true},
      {"object past its group", pastGroup, CP_RPY_1215, SEV_SEVERE, true},
      {"record number 0", numberZero, CP_RPY_1224, SEV_SEVERE, true},
      {"inactive without delete capability", inactive, CP_RPY_1206, SEV_SEVERE, false},
  };
  int i = 0;
  for (const Row &r : rows) {
    for (uint16_t cls : {CP_FILCLS_SEQUENTIAL, CP_FILCLS_KEYED}) {
      std::string f = Empty("b" + std::to_string(i++), cls, CP_RECLENCL_FIXED, 8, r.del);
      Stream st;
      st.record(RecData(1, 8)).record(RecData(2, 8));
      st.b.insert(st.b.end(), r.elem.begin(), r.elem.end());
      st.records = 3;
      QelRunClearReplies();
      EXPECT_EQ(LoadOnce(f, st), r.sev) << r.what;
      EXPECT_TRUE(HasReply(Replies(), r.reply)) << r.what;
      EXPECT_EQ(Attr32(f, CP_EOFNBR), 3u) << r.what;
      std::vector<std::pair<std::vector<uint8_t>, uint32_t>> out;
      EXPECT_EQ(UnloadAll(f, 4096, 0, CP_ULDORD_RECNBR, &out), 0u);
      ASSERT_EQ(out.size(), 1u) << r.what;
      EXPECT_EQ(out[0].second, 2u) << r.what;
      if (cls == CP_FILCLS_KEYED) {
        EXPECT_EQ(CheckIndexes(f), "") << r.what;
      }
    }
  }
  EXPECT_EQ(Census().afes, 0u);
}

// Parameters refused by the first calls, and handles of another command or
// kind given to the continuing ones: the open behind such a handle stays.
TEST_F(LoadTest, RefusedParametersAndForeignHandles) {
  std::string f = Empty("p", CP_FILCLS_SEQUENTIAL, CP_RECLENCL_FIXED, 8);
  Stream st;
  st.record(RecData(1, 8)).record(RecData(2, 8));
  ASSERT_EQ(LoadOnce(f, st), 0u);
  LDMHANDLE h = nullptr;
  uint32_t more = 0, count = 0;
  std::vector<uint8_t> buf(64);
  UldRecFParms u{f.c_str(), &h, 0x4, &more, buf.data(), 64, 0x1111, &count};
  EXPECT_EQ(LDMRouter(LDM_FC_UldRecF, &u), SEV_SEVERE);
  std::vector<uint8_t> r = Replies();
  EXPECT_TRUE(HasReply(r, CP_RPY_F205));
  EXPECT_TRUE(HasReply(r, CP_RPY_1252));
  u = UldRecFParms{f.c_str(), &h, 0, &more, buf.data(), 10, CP_ULDORD_RECNBR, &count};
  EXPECT_EQ(LDMRouter(LDM_FC_UldRecF, &u), SEV_SEVERE);
  EXPECT_EQ(QelGet32(buf.data()), 14u);   // the buffer size needed
  LodRecFParms l{f.c_str(), &h, 2, st.b.data(), 0};
  EXPECT_EQ(LDMRouter(LDM_FC_LodRecF, &l), SEV_SEVERE);

  LDMHANDLE open = nullptr;
  ASSERT_EQ(Open(f, &open), 0u);
  LodRecNxtParms ln{open, 0, st.b.data(), 2};
  EXPECT_EQ(LDMRouter(LDM_FC_LodRecNxt, &ln), SEV_ERROR);
  UldRecNxtParms un{open, 0, &more, buf.data(), 64, &count};
  EXPECT_EQ(LDMRouter(LDM_FC_UldRecNxt, &un), SEV_ERROR);
  EXPECT_EQ(Close(open), 0u);

  // A continuing load given a bad flag closes its open.
  LDMHANDLE lh = nullptr;
  LodRecFParms lf{f.c_str(), &lh, LDM_LOD_MORE, st.b.data(), 2};
  ASSERT_EQ(LDMRouter(LDM_FC_LodRecF, &lf), 0u);
  ASSERT_NE(lh, nullptr);
  LodRecNxtParms bad{lh, 4, st.b.data(), 2};
  EXPECT_EQ(LDMRouter(LDM_FC_LodRecNxt, &bad), SEV_SEVERE);
  EXPECT_EQ(Census().afes, 0u);
  EXPECT_EQ(Attr32(f, CP_EOFNBR), 5u);
  // An unload ended early with AccessFlags 2.
  LDMHANDLE uh = nullptr;
  UldRecFParms u2{f.c_str(), &uh, 0, &more, buf.data(), 14, CP_ULDORD_RECNBR, &count};
  ASSERT_EQ(LDMRouter(LDM_FC_UldRecF, &u2), 0u);
  ASSERT_EQ(more, LDM_ULD_MORE);
  UldRecNxtParms endIt{uh, LDM_ULD_END, &more, buf.data(), 14, &count};
  EXPECT_EQ(LDMRouter(LDM_FC_UldRecNxt, &endIt), 0u);
  EXPECT_EQ(more, 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Census().afes, 0u);
}

// A key the index refuses (a duplicate where none are allowed) ends the
// batch at its record: the records before it are stored with their keys,
// none after it, whatever order their keys entered the index in.
TEST_F(LoadTest, RefusedKeyEndsTheBatchAtItsRecord) {
  std::string f = Empty("u", CP_FILCLS_KEYED, CP_RECLENCL_FIXED, 8, true, false);
  Stream st;
  // Keys 50, 40, 30, 20, then 40 again, then 10, 9, 8 (below the refused one).
  for (uint32_t k : {50u, 40u, 30u, 20u, 40u, 10u, 9u, 8u}) st.record(RecData(k, 8));
  QelRunClearReplies();
  EXPECT_EQ(LoadOnce(f, st), SEV_SEVERE);
  bool found = false;
  for (const LdmReply &r : LdmTakeReplies())
    if (r.cp == CP_RPY_1209) {
      found = true;
      EXPECT_EQ(r.num(CP_RECCNT), 4u);
      EXPECT_EQ(r.num(CP_RECNBR), 5u);
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(Attr32(f, CP_EOFNBR), 5u);
  EXPECT_EQ(CheckIndexes(f), "");
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> out;
  ASSERT_EQ(UnloadAll(f, 4096, 0, CP_ULDORD_KEY, &out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second, 4u);
}

// A failed write of a run of appended records stores none of them and
// leaves their keys out of the index.
TEST_F(LoadTest, FaultWriteStoresNothingOfTheRun) {
  std::string f = Empty("w", CP_FILCLS_KEYED, CP_RECLENCL_FIXED, 8);
  Stream st;
  for (uint32_t n = 1; n <= 50; ++n) st.record(RecData(n, 8));
  ASSERT_EQ(PlatFaultSet("DosWrite", 1, ERROR_WRITE_FAULT, 1), NO_ERROR);
  EXPECT_EQ(LoadOnce(f, st), SEV_ERROR);
  PlatFaultClearAll();
  EXPECT_EQ(Attr32(f, CP_EOFNBR), 1u);
  EXPECT_EQ(CheckIndexes(f), "");
}

// ---- work never finished --------------------------------------------------------------

// A process that ends with an unload or a load open (exit without APITerm,
// killed, or APITerm) blocks no later open of the file.
TEST_F(LoadTest, AbandonedWorkMultiProcess) {
  for (uint16_t cls : {CP_FILCLS_SEQUENTIAL, CP_FILCLS_KEYED}) {
    std::string f = Empty(cls == CP_FILCLS_KEYED ? "ak" : "as", cls, CP_RECLENCL_FIXED, 4);
    Stream st;
    st.record("wxyz").record("vxyz");
    ASSERT_EQ(LoadOnce(f, st), 0u);
    uint32_t eof = 3;
    for (const char *kind : {"unload", "load"}) {
      for (const char *how : {"exit", "kill", "term"}) {
        int rc = LdmRun({LdmHelperPath("helper_load"), kind, f, how});
        EXPECT_EQ(rc, std::string(how) == "kill" ? 128 + 9 : 0) << kind << " " << how;
        if (std::string(kind) == "load") eof += 1;   // the batch the helper loaded stays
        LDMHANDLE h = nullptr;
        EXPECT_EQ(Open(f, &h, CP_ACCMTH_1405, LDM_ACC_GET | LDM_ACC_INS, LDM_SHARE_EXCLUSIVE), 0u)
            << kind << " " << how;
        if (h != nullptr) {
          EXPECT_EQ(h->pBaseLink->pAFE->eofNbr, eof) << kind << " " << how;
          if (cls == CP_FILCLS_KEYED) {
            EXPECT_EQ(idxcheck::CheckIndexes(h->pBaseLink), "") << kind << " " << how;
          }
          EXPECT_EQ(Close(h), 0u);
        }
        EXPECT_EQ(Census().afes, 0u) << kind << " " << how;
      }
    }
  }
}

}  // namespace
