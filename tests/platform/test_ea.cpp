// Extended attributes and file attributes of the platform layer: values
// round-trip byte for byte by path and by descriptor, in the file system's
// xattrs and in the fallback store, which moves and deletes carry along.
#include "common/ldmtest.h"
#include "platform/os2ea.h"
#include "platform/plat_ea_test.h"
#include "platform/plat_int.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::string;  // EA values as byte strings
using Ea = std::pair<std::string, Bytes>;

// An FEA2LIST holding the given EAs, in order.
std::vector<uint8_t> feaList(const std::vector<Ea> &eas) {
  // The buffer holds the list header plus one entry per EA, with each entry rounded up to a
  // multiple of 4 because the next entry starts at such an offset. Names must stay within 255
  // bytes and values within 65535, since their lengths are narrowed to BYTE and USHORT below.
  size_t room = EA2LIST_HDR;
  for (const auto &[name, value] : eas) room += Ea2Round4(Fea2Size(name.size(), value.size()));
  std::vector<uint8_t> buf(room);
  Ea2Builder b;
  // EXPECT is used here and not ASSERT, because GoogleTest's ASSERT macros return without a value
  // and so cannot stand in a function that returns one.
  EXPECT_TRUE(Ea2BuildStart(&b, buf.data(), static_cast<ULONG>(buf.size())));
  for (const auto &[name, value] : eas)
    EXPECT_NE(Fea2Append(&b, 0, name.data(), static_cast<BYTE>(name.size()), value.data(),
                         static_cast<USHORT>(value.size())),
              0u);
  return buf;
}

// A GEA2LIST asking for the given names in order. Each entry gets 260 bytes beyond its header,
// enough for the longest name a BYTE length can state (255) with a terminator and padding to 4. An
// empty name is appended like the others, so that a test can send one to the service.
std::vector<uint8_t> geaList(const std::vector<std::string> &names) {
  std::vector<uint8_t> buf(EA2LIST_HDR + names.size() * (GEA2_HDR + 260));
  Ea2Builder b;
  EXPECT_TRUE(Ea2BuildStart(&b, buf.data(), static_cast<ULONG>(buf.size())));
  for (const auto &n : names)
    EXPECT_NE(Gea2Append(&b, n.data(), static_cast<BYTE>(n.size())), 0u);
  return buf;
}

// The service that writes or reads through an EAOP2.
using EaCall = std::function<APIRET(EAOP2 *)>;

// Builds the list and hands it to the service chosen by the caller. The list lives in this frame,
// so the EAOP2 points to valid memory only until call returns. The name list is null because a set
// takes its names from the FEA2LIST.
APIRET setEasWith(const EaCall &call, const std::vector<Ea> &eas) {
  std::vector<uint8_t> fea = feaList(eas);
  EAOP2 op{nullptr, reinterpret_cast<PFEA2LIST>(fea.data()), 0};
  return call(&op);
}
// An fd of -1 selects access by path; otherwise both the path and the descriptor are passed on.
APIRET setEas(const std::string &path, int fd, const std::vector<Ea> &eas) {
  return setEasWith([&](EAOP2 *op) { return PlatEaSetList(path.c_str(), fd, op); }, eas);
}

// Reads the named EAs and checks the answer's layout: one entry per name in
// order, flags 0, offsets the rounded entry size, the last 0, cbList the
// end of the last entry.  Returns the values ("" for absent).
std::vector<Bytes> queryEasWith(const EaCall &call, const std::vector<std::string> &names,
                                APIRET *prc = nullptr, ULONG room = 0x40000) {
  // On success the result has one string per name, so callers may index it. On
  // ERROR_BUFFER_OVERFLOW it has a single string, the needed size in decimal, and on other errors
  // it is empty. Passing prc hands the return code to the caller; without it, an error fails the
  // test here.
  std::vector<uint8_t> gea = geaList(names);
  // The real buffer is at least 0x40000 bytes even when a test declares far less room, so a
  // service that overran the declared room would still write inside the vector. The 0xEE fill
  // keeps untouched bytes from passing for zero flags or a zero next offset.
  std::vector<uint8_t> fea(room > 0x40000 ? room : 0x40000, 0xEE);
  // On input cbList states the room available. On output the same field holds the length used or,
  // after an overflow, the length needed.
  Ea2ListSetCb(fea.data(), room);
  EAOP2 op{reinterpret_cast<PGEA2LIST>(gea.data()), reinterpret_cast<PFEA2LIST>(fea.data()), 0};
  APIRET rc = call(&op);
  if (prc != nullptr) *prc = rc;
  else EXPECT_EQ(rc, NO_ERROR);
  std::vector<Bytes> values;
  if (rc != NO_ERROR) {
    if (rc == ERROR_BUFFER_OVERFLOW) values.push_back(std::to_string(Ea2ListCb(fea.data())));
    return values;
  }
  size_t i = 0;
  // Starting at the header size makes the final check hold for a list without entries too, where
  // cbList would be just the header.
  ULONG end = EA2LIST_HDR;
  for (ULONG off = Ea2First(fea.data()); off != 0; off = Ea2Next(fea.data(), off), ++i) {
    const uint8_t *e = fea.data() + off;
    EXPECT_TRUE(Fea2Valid(fea.data(), off));
    EXPECT_EQ(Fea2Flags(e), 0);
    EXPECT_LT(i, names.size());
    // EXPECT_LT records a failure but does not stop the loop, so this break is what keeps names[i]
    // in range when the answer has too many entries.
    if (i >= names.size()) break;
    EXPECT_EQ(std::string(Fea2Name(e), Fea2CbName(e)), names[i]);
    // The offset to the next entry is the rounded size, while end uses the exact size. The padding
    // after the last entry is therefore not part of cbList.
    ULONG size = Fea2Size(Fea2CbName(e), Fea2CbValue(e));
    EXPECT_EQ(Fea2Next(e), i + 1 == names.size() ? 0u : Ea2Round4(size));
    end = off + size;
    // The value is copied by its stated length, so embedded NUL bytes survive into the string.
    values.emplace_back(reinterpret_cast<const char *>(Fea2Value(e)), Fea2CbValue(e));
  }
  EXPECT_EQ(values.size(), names.size());
  EXPECT_EQ(Ea2ListCb(fea.data()), end);
  return values;
}
std::vector<Bytes> queryEas(const std::string &path, int fd, const std::vector<std::string> &names,
                            APIRET *prc = nullptr, ULONG room = 0x40000) {
  return queryEasWith([&](EAOP2 *op) { return PlatEaQueryList(path.c_str(), fd, op); }, names, prc,
                      room);
}

// The size of the file's whole EA set as a list. A file without EAs gives 4, the bare list header.
ULONG setSize(const std::string &path, int fd = -1) {
  ULONG cb = 0;
  EXPECT_EQ(PlatEaSetSize(path.c_str(), fd, &cb), NO_ERROR);
  return cb;
}

// Bytes of every value 0..255, repeated to n, shifted by seed.
Bytes pattern(size_t n, int seed) {
  // The step of 7 shares no factor with 256, so 256 consecutive bytes take every value once, NUL
  // included. Seed 1 begins 1, 8, 15. Two seeds less than 256 apart differ at every position, so
  // values of equal length that were swapped between names cannot compare equal.
  Bytes v(n, '\0');
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return v;
}

// access follows symbolic links, so a link whose target is gone counts as not existing.
bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// Where the store for this path would be. The name can be asked for whether or not the file or its
// store exists, which lets tests check that a store is gone after a move or a delete.
std::string storeOf(const std::string &path) {
  std::string s;
  EXPECT_TRUE(PlatEaTestStorePath(path.c_str(), &s));
  return s;
}

// Number of "user." xattrs the file carries in the file system.
int userXattrs(const std::string &path) {
  char names[8192];
  ssize_t n = listxattr(path.c_str(), names, sizeof names);
  int count = 0;
  // listxattr returns the names as NUL-terminated strings laid end to end, so each step skips one
  // name and its NUL: "user.A" and "user.B" give n = 14 with starts at 0 and 7. A result of 0 or
  // -1 skips the loop and counts nothing.
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1)
    if (strncmp(names + i, "user.", 5) == 0) ++count;
  return count;
}

// The attribute table: every EA a record file may carry, with its largest size.
struct AttrRow { const char *name; size_t size; };
// The values add up to 69824 bytes, which fits the default query room of 0x40000 (262144). The
// largest, 64006, is still within the 65535 that a USHORT length can state.
constexpr AttrRow kAttributes[] = {
    {".DDM_ACCMTHLS", 20},   {".DDM_ALCINIEX", 7},    {".DDM_ALTINDLS", 266}, {".DDM_BASCHGDT", 26},
    {".DDM_BASFILNM", 266},  {".DDM_DELCP", 7},       {".DDM_DFTREC", 64006}, {".DDM_DTACLSNM", 22},
    {".DDM_EOFNBR", 10},     {".DDM_FILBYTCN", 10},   {".DDM_FILCHGDT", 26},  {".DDM_FILCLS", 8},
    {".DDM_FILCRTDT", 26},   {".DDM_FILHDD", 7},      {".DDM_FILINISZ", 10},  {".DDM_FILPRT", 7},
    {".DDM_FILSIZ", 10},     {".DDM_FILSYS", 7},      {".DDM_GETCP", 7},      {".DDM_INSCP", 7},
    {".DDM_KEYDEF", 4086},   {".DDM_KEYDUPCP", 7},    {".DDM_LSTACCDT", 26},  {".DDM_LSTARCDT", 26},
    {".DDM_MAXARNB", 10},    {".DDM_MGMCLSNM", 22},   {".DDM_MODCP", 7},      {".DDM_RECLEN", 10},
    {".DDM_RECLENCL", 8},    {".DDM_RTNCLS", 8},      {".DDM_STGCLSNM", 22},  {".DDM_TITLE", 261},
    {".DDM_MINARNB", 10},    {".DDM_VERSION", 12},    {".DDM_PRMINDEX", 267}, {".DDM_BASEFILE", 267},
    {".DDM_MAXFILESIZE", 10}, {".DDM_PHYEOF", 10},
};
// A row dropped or added by accident stops the build here instead of silently changing what the
// full-set test covers.
static_assert(std::size(kAttributes) == 38);

// ---- the same behaviour in the file system's xattrs and in the fallback
// store, by path and by descriptor ----------------------------------------
struct Mode { bool fallback; bool byHandle; };

// A mode's name, for the test's name and for GoogleTest's printing.
std::string ModeName(const Mode &m) {
  // The four modes give four different names, for example StoreByPath for {true, false}.
  // GoogleTest needs them unique and without spaces or punctuation.
  return std::string(m.fallback ? "Store" : "Xattr") + (m.byHandle ? "ByHandle" : "ByPath");
}
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as Mode.
void PrintTo(const Mode &m, std::ostream *os) { *os << ModeName(m); }

// Runs each test body four times over one small file, "rec". Tests pass path_ and fd_ together:
// fd_ stays -1 in the ByPath modes, which is the value that selects access by path.
class EaModes : public LdmTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    LdmTest::SetUp();
    // The switch belongs to no object and outlives the fixture, so TearDown has to turn it off
    // again or later tests in the same process would run against the store.
    PlatEaTestForceFallback(GetParam().fallback);
    path_ = Path("rec");
    LdmWriteFile(path_, "data");
    // The descriptor can only be opened once the file has been written, since O_RDWR without
    // O_CREAT does not create it.
    if (GetParam().byHandle) fd_ = open(path_.c_str(), O_RDWR);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    PlatEaTestForceFallback(false);
    LdmTest::TearDown();
  }
  std::string path_;
  int fd_ = -1;
};

TEST_P(EaModes, ValuesRoundTripByteForByte) {
  // The first value is given with its length because it contains NUL bytes, where a plain C string
  // would end. The first two names differ only in case, and the 256-byte value holds every byte
  // value.
  std::vector<Ea> eas = {
      {".DDM_FILCLS", Bytes("\x08\0\0\0\x10\x11\x23\x14", 8)},
      {".ddm_filcls", pattern(3, 1)},  // names are case-sensitive
      {"X", pattern(256, 2)},
      {".DDM_TITLE", pattern(261, 3)},
      {std::string(255, 'n'), pattern(40, 4)},  // longest name
  };
  ASSERT_EQ(setEas(path_, fd_, eas), NO_ERROR);
  // "absent" sits in the middle so that the answers must keep the order of the question: from
  // index 2 on, got[i] corresponds to eas[i - 1].
  std::vector<std::string> names = {".DDM_FILCLS", "absent", ".ddm_filcls", "X",
                                    ".DDM_TITLE", std::string(255, 'n')};
  std::vector<Bytes> got = queryEas(path_, fd_, names);
  ASSERT_EQ(got.size(), names.size());
  EXPECT_EQ(got[0], eas[0].second);
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], eas[1].second);
  EXPECT_EQ(got[3], eas[2].second);
  EXPECT_EQ(got[4], eas[3].second);
  EXPECT_EQ(got[5], eas[4].second);
  // The other access form sees the same.
  int fd2 = fd_ >= 0 ? -1 : open(path_.c_str(), O_RDONLY);
  // In the ByHandle modes fd2 is -1 and this reads by path; in the ByPath modes it reads through a
  // fresh read-only descriptor.
  EXPECT_EQ(queryEas(path_, fd2, {"X"})[0], eas[2].second);
  if (fd2 >= 0) close(fd2);

  // Rewriting changes one value and leaves the others.
  ASSERT_EQ(setEas(path_, fd_, {{"X", "new"}}), NO_ERROR);
  // "new" replaces a 256-byte value, so an exact match also shows that no tail of the longer value
  // is left behind.
  got = queryEas(path_, fd_, {"X", ".DDM_FILCLS"});
  EXPECT_EQ(got[0], "new");
  EXPECT_EQ(got[1], eas[0].second);
  // Only the forced store has a fixed place to check. In the Xattr modes a value may lie in either
  // place, depending on what the file system accepts.
  if (GetParam().fallback) {
    EXPECT_EQ(userXattrs(path_), 0);
  }
}

TEST_P(EaModes, ZeroLengthValueRemoves) {
  EXPECT_EQ(setSize(path_, fd_), 4u);
  // 5000 bytes is more than the roughly 4 KiB a file system may hold per file, so in the Xattr
  // modes the two EAs can end up in different places, and the removal below has to reach both.
  ASSERT_EQ(setEas(path_, fd_, {{".DDM_A", "aaaa"}, {".DDM_B", pattern(5000, 9)}}), NO_ERROR);
  EXPECT_GT(setSize(path_, fd_), 4u);
  // Removing a name that was never set is not an error, so .DDM_NEVER must not change the return
  // code.
  ASSERT_EQ(setEas(path_, fd_, {{".DDM_A", ""}, {".DDM_B", ""}, {".DDM_NEVER", ""}}), NO_ERROR);
  EXPECT_EQ(queryEas(path_, fd_, {".DDM_A", ".DDM_B"}), (std::vector<Bytes>{"", ""}));
  EXPECT_EQ(setSize(path_, fd_), 4u);
  // Removing the last stored EA removes the store file itself; an empty store is not left beside
  // the file.
  EXPECT_FALSE(exists(storeOf(path_)));
  EXPECT_EQ(userXattrs(path_), 0);
}

TEST_P(EaModes, FullAttributeSetAndItsSize) {
  std::vector<Ea> eas;
  ULONG expect = EA2LIST_HDR;
  int seed = 0;
  for (const auto &a : kAttributes) {
    // Each attribute gets its own seed, 1 to 38, so the many attributes of 7 or 10 bytes still
    // have different contents and a mix-up between names is noticed.
    eas.emplace_back(a.name, pattern(a.size, ++seed));
    // The set size rounds every entry, the last one included, unlike the cbList of a query answer,
    // which ends at the last entry's exact size.
    expect += Ea2Round4(Fea2Size(strlen(a.name), a.size));
  }
  ASSERT_EQ(setEas(path_, fd_, eas), NO_ERROR);
  std::vector<std::string> names;
  for (const auto &a : kAttributes) names.push_back(a.name);
  std::vector<Bytes> got = queryEas(path_, fd_, names);
  ASSERT_EQ(got.size(), eas.size());
  for (size_t i = 0; i < eas.size(); ++i) EXPECT_EQ(got[i], eas[i].second) << eas[i].first;
  EXPECT_EQ(setSize(path_, fd_), expect);
  // The layer's own attribute record is no EA and is not counted.
  ASSERT_EQ(PlatAttrSet(path_.c_str(), fd_, FILE_HIDDEN), NO_ERROR);
  EXPECT_EQ(setSize(path_, fd_), expect);
  // Asking for the layer's own name is answered like an absent EA, although setting an EA of that
  // name is refused with ERROR_INVALID_EA_NAME.
  EXPECT_EQ(queryEas(path_, fd_, {"ldm.attr"})[0], "");
}

TEST_P(EaModes, QueryTooSmallAnswersOverflowWithSizeNeeded) {
  ASSERT_EQ(setEas(path_, fd_, {{"A", pattern(100, 1)}, {"B", pattern(30, 2)}}), NO_ERROR);
  // The first entry counts rounded and the last one exact, matching the cbList that a successful
  // query returns.
  ULONG need = Ea2Round4(Fea2Size(1, 100)) + Fea2Size(1, 30) + EA2LIST_HDR;
  // The rooms are smaller than the list header, too small for the first entry, and one byte short
  // of the whole. The size reported must be the full need in all three, not just the size up to
  // the entry that failed to fit.
  for (ULONG room : {ULONG{2}, ULONG{20}, need - 1}) {
    APIRET rc = 0;
    std::vector<Bytes> r = queryEas(path_, fd_, {"A", "B"}, &rc, room);
    EXPECT_EQ(rc, ERROR_BUFFER_OVERFLOW) << room;
    EXPECT_EQ(r, std::vector<Bytes>{std::to_string(need)}) << room;
  }
  APIRET rc = 0;
  // Exactly the needed size is enough, so a caller can retry with the number the overflow gave it.
  EXPECT_EQ(queryEas(path_, fd_, {"A", "B"}, &rc, need).size(), 2u);
  EXPECT_EQ(rc, NO_ERROR);
}

TEST_P(EaModes, ClassicAttributesKeptApartFromEas) {
  // The starting value 99 shows that the call really stores 0 for a file without an attribute
  // record, rather than leaving the output alone.
  ULONG attr = 99;
  ASSERT_EQ(PlatAttrGet(path_.c_str(), fd_, &attr), NO_ERROR);
  EXPECT_EQ(attr, 0u);
  // FILE_DIRECTORY is passed in but must be dropped: the next read gives only the read-only and
  // system bits. That read goes by path in every mode, so in the ByHandle modes it also crosses
  // from one access form to the other.
  ASSERT_EQ(PlatAttrSet(path_.c_str(), fd_, FILE_READONLY | FILE_SYSTEM | FILE_DIRECTORY), NO_ERROR);
  ASSERT_EQ(PlatAttrGet(path_.c_str(), -1, &attr), NO_ERROR);
  EXPECT_EQ(attr, ULONG{FILE_READONLY | FILE_SYSTEM});
  EXPECT_EQ(setSize(path_, fd_), 4u);
  // Setting FILE_NORMAL removes the record altogether, so neither an xattr nor a store is left on
  // the file.
  ASSERT_EQ(PlatAttrSet(path_.c_str(), fd_, FILE_NORMAL), NO_ERROR);
  ASSERT_EQ(PlatAttrGet(path_.c_str(), fd_, &attr), NO_ERROR);
  EXPECT_EQ(attr, 0u);
  EXPECT_EQ(userXattrs(path_), 0);
  EXPECT_FALSE(exists(storeOf(path_)));
}

TEST_P(EaModes, MissingFileAnswersNotFound) {
  std::string none = Path("none");
  ULONG x = 0;
  APIRET rc = 0;
  // The return code is collected through rc because queryEasWith would otherwise expect success.
  // All calls here use -1, since a missing file has no descriptor.
  queryEas(none, -1, {"A"}, &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(setEas(none, -1, {{"A", "a"}}), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(PlatAttrGet(none.c_str(), -1, &x), ERROR_FILE_NOT_FOUND);
  // A refused set must not leave a store behind that a file created later under this name could
  // pick up.
  EXPECT_FALSE(exists(storeOf(none)));
}

INSTANTIATE_TEST_SUITE_P(Ea, EaModes,
                         ::testing::Values(Mode{false, false}, Mode{false, true}, Mode{true, false},
                                           Mode{true, true}),
                         [](const auto &info) { return ModeName(info.param); });

// ---- checks, and where values go ------------------------------------------
class EaTest : public LdmTest {
 protected:
  // TearDown runs even when an ASSERT ends a test early, so the forced fallback cannot leak into
  // the next test.
  void TearDown() override {
    PlatEaTestForceFallback(false);
    LdmTest::TearDown();
  }
};

TEST_F(EaTest, BadNamesAndListsChangeNothing) {
  std::string f = Path("f");
  LdmWriteFile(f, "");
  // Each list puts a valid "OK" before the bad name. If names were checked one at a time while
  // writing, "OK" would already be set when the bad one is reached; the query after each case
  // shows that it is not.
  struct Case { const char *what; std::vector<Ea> eas; APIRET rc; } cases[] = {
      {"empty name", {{"OK", "v"}, {"", "v"}}, ERROR_INVALID_EA_NAME},
      {"NUL in name", {{"OK", "v"}, {std::string("a\0b", 3), "v"}}, ERROR_INVALID_EA_NAME},
      {"layer's own name", {{"OK", "v"}, {"ldm.attr", "v"}}, ERROR_INVALID_EA_NAME},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(setEas(f, -1, c.eas), c.rc) << c.what;
    EXPECT_EQ(queryEas(f, -1, {"OK"})[0], "") << c.what;
  }
  // An entry that runs past cbList.
  std::vector<uint8_t> fea = feaList({{"OK", "v"}, {"B", "value"}});
  // One byte less in cbList makes the last entry, "B", end past the list, while "OK" before it
  // remains whole. The set must still be refused as a unit.
  Ea2ListSetCb(fea.data(), Ea2ListCb(fea.data()) - 1);
  EAOP2 op{nullptr, reinterpret_cast<PFEA2LIST>(fea.data()), 0};
  EXPECT_EQ(PlatEaSetList(f.c_str(), -1, &op), ERROR_EA_LIST_INCONSISTENT);
  EXPECT_EQ(queryEas(f, -1, {"OK"})[0], "");
  // An empty name asked for.
  APIRET rc = 0;
  queryEas(f, -1, {""}, &rc);
  EXPECT_EQ(rc, ERROR_INVALID_EA_NAME);
}

TEST_F(EaTest, ValueTooLargeForFileSystemGoesToStoreAndBack) {
  std::string f = Path("big");
  LdmWriteFile(f, "");
  Bytes big = pattern(64006, 5);
  // The small value is written first so that the name is already in the xattrs when the large one
  // arrives. Otherwise the check for a leftover xattr copy would have nothing to find.
  ASSERT_EQ(setEas(f, -1, {{".DDM_DFTREC", "small"}}), NO_ERROR);
  ASSERT_EQ(setEas(f, -1, {{".DDM_DFTREC", big}}), NO_ERROR);
  EXPECT_EQ(queryEas(f, -1, {".DDM_DFTREC"})[0], big);
  // One truth: when the store has it, the xattr copy is gone.
  if (exists(storeOf(f))) {
    // The double dot is the "user." prefix followed by a name that itself begins with a dot. A
    // size of 0 asks only for the value's length, and -1 with ENODATA means there is no such
    // xattr. A file system that takes 64006 bytes skips this check.
    EXPECT_EQ(getxattr(f.c_str(), "user..DDM_DFTREC", nullptr, 0), -1);
    EXPECT_EQ(errno, ENODATA);
  }
  // A value the file system can hold moves back into it.
  ASSERT_EQ(setEas(f, -1, {{".DDM_DFTREC", "small"}}), NO_ERROR);
  EXPECT_EQ(queryEas(f, -1, {".DDM_DFTREC"})[0], "small");
  EXPECT_FALSE(exists(storeOf(f)));
  // The result 5 is the length of "small", read straight from the file system and not through the
  // layer.
  EXPECT_EQ(getxattr(f.c_str(), "user..DDM_DFTREC", nullptr, 0), 5);
}

TEST_F(EaTest, XattrsWrittenBeforeStoreNotHidden) {
  // EAs written while the file system took them stay readable and counted
  // beside EAs that later went to the store.
  std::string f = Path("f");
  LdmWriteFile(f, "");
  ASSERT_EQ(setEas(f, -1, {{"A", "in xattr"}}), NO_ERROR);
  PlatEaTestForceFallback(true);
  ASSERT_EQ(setEas(f, -1, {{"B", "in store"}}), NO_ERROR);
  // With the switch off again the layer prefers xattrs, yet the query has to merge both places to
  // answer A and B.
  PlatEaTestForceFallback(false);
  EXPECT_EQ(queryEas(f, -1, {"A", "B"}), (std::vector<Bytes>{"in xattr", "in store"}));
  // Both values are 8 bytes long, so the two entries have the same size and one size is doubled.
  EXPECT_EQ(setSize(f), EA2LIST_HDR + Ea2Round4(Fea2Size(1, 8)) * 2);
}

TEST_F(EaTest, StoreFollowsMoveAndDelete) {
  PlatEaTestForceFallback(true);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  std::string a = Path("a"), b = Path("sub/b");
  LdmWriteFile(a, "");
  ASSERT_EQ(setEas(a, -1, {{".DDM_FILCLS", "cls"}}), NO_ERROR);
  ASSERT_TRUE(exists(storeOf(a)));
  // The file is renamed by plain rename and the layer is told afterwards, so PlatEaMoved is what
  // carries the store into the other directory. Deletion below follows the same order: unlink
  // first, then PlatEaDeleted.
  ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
  ASSERT_EQ(PlatEaMoved(a.c_str(), b.c_str()), NO_ERROR);
  EXPECT_FALSE(exists(storeOf(a)));
  EXPECT_EQ(queryEas(b, -1, {".DDM_FILCLS"})[0], "cls");
  ASSERT_EQ(unlink(b.c_str()), 0);
  ASSERT_EQ(PlatEaDeleted(b.c_str()), NO_ERROR);
  EXPECT_FALSE(exists(storeOf(b)));
  // Files without a store.
  EXPECT_EQ(PlatEaMoved(a.c_str(), b.c_str()), NO_ERROR);
  EXPECT_EQ(PlatEaDeleted(a.c_str()), NO_ERROR);
}

TEST_F(EaTest, StoresOfSimilarNamesAreDistinctAndHidden) {
  PlatEaTestForceFallback(true);
  // These names differ only by a leading dot or a ".tmp" suffix, the kind of change a hidden or
  // temporary store name might add. Each file stores its own name as the value, so two files
  // sharing a store would show the wrong one.
  std::vector<std::string> names = {"x", ".x", "x.tmp", "..x"};
  for (size_t i = 0; i < names.size(); ++i) {
    LdmWriteFile(Path(names[i]), "");
    ASSERT_EQ(setEas(Path(names[i]), -1, {{"N", names[i]}}), NO_ERROR) << names[i];
  }
  for (const auto &n : names) {
    EXPECT_EQ(queryEas(Path(n), -1, {"N"})[0], n);
    std::string s = storeOf(Path(n));
    EXPECT_NE(s, Path(n));
    // The store lies in the file's own directory, so the character after Dir() and the slash is
    // the first of the store's name.
    EXPECT_EQ(s.substr(Dir().size() + 1, 1), ".");  // hidden
    for (const auto &other : names) EXPECT_NE(s, Path(other));
  }
}

TEST_F(EaTest, StaleStoreOfRemovedFileIgnored) {
  PlatEaTestForceFallback(true);
  std::string f = Path("f");
  LdmWriteFile(f, "");
  ASSERT_EQ(setEas(f, -1, {{"A", "old file"}}), NO_ERROR);
  std::string store = storeOf(f);
  // The store is set aside before the file is removed and put back once a new file has the name.
  // The new file thus finds the store of its predecessor beside it.
  ASSERT_EQ(rename(store.c_str(), (store + ".keep").c_str()), 0);
  ASSERT_EQ(unlink(f.c_str()), 0);  // removed by other means than the layer's
  // The pause puts 10 ms between the two files, so that their times can differ even where the file
  // system gives the new file the same inode number.
  usleep(10000);
  LdmWriteFile(f, "");
  ASSERT_EQ(rename((store + ".keep").c_str(), store.c_str()), 0);
  EXPECT_EQ(queryEas(f, -1, {"A"})[0], "");
  EXPECT_EQ(setSize(f), 4u);
  // Writing to the new file must start a fresh set: merging into the stale store would bring A
  // back, which the last query rules out.
  ASSERT_EQ(setEas(f, -1, {{"B", "new file"}}), NO_ERROR);
  EXPECT_EQ(queryEas(f, -1, {"A", "B"}), (std::vector<Bytes>{"", "new file"}));
}

TEST_F(EaTest, CorruptStoreReported) {
  PlatEaTestForceFallback(true);
  std::string f = Path("f");
  LdmWriteFile(f, "");
  ASSERT_EQ(setEas(f, -1, {{"A", "value"}}), NO_ERROR);
  std::string store = storeOf(f), image = LdmReadFile(store);
  ASSERT_GT(image.size(), 40u);
  // Two bytes are cut from the end, as if the write had stopped short. A damaged store is reported
  // as an error, unlike a stale or linked one, which is answered as if there were no stored EAs.
  LdmWriteFile(store, image.substr(0, image.size() - 2));  // torn
  APIRET rc = 0;
  queryEas(f, -1, {"A"}, &rc);
  EXPECT_EQ(rc, ERROR_EA_FILE_CORRUPT);
  ULONG cb = 0;
  EXPECT_EQ(PlatEaSetSize(f.c_str(), -1, &cb), ERROR_EA_FILE_CORRUPT);
}

TEST_F(EaTest, ConcurrentWritersLoseNoStoredEaMultiProcess) {
  // Two processes and then two threads each set 60 EAs of 3000 bytes, one
  // call each, on one file: all but the first few go to the store (the file
  // system holds about 4 KiB per file), and every EA is there afterwards.
  std::string f = Path("f");
  LdmWriteFile(f, "");
  // The "go" file does not exist yet when the helpers are started; it is created only after both
  // are running, so that their writes overlap.
  int a = LdmSpawn({LdmHelperPath("helper_ea"), Path("go"), f, "a", "60", "3000"});
  int b = LdmSpawn({LdmHelperPath("helper_ea"), Path("go"), f, "b", "60", "3000"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  LdmWriteFile(Path("go"), "");
  EXPECT_EQ(LdmWait(a), 0);
  EXPECT_EQ(LdmWait(b), 0);

  // Each call sets a single EA, so the writers must read and rewrite the shared store many times
  // over. A writer stops at its first error and leaves it in its own APIRET, which the main thread
  // reads only after join.
  auto writer = [&](char prefix, APIRET *prc) {
    *prc = NO_ERROR;
    for (int i = 0; i < 60 && *prc == NO_ERROR; ++i)
      *prc = setEas(f, -1, {{prefix + std::to_string(i), Bytes(3000, static_cast<char>(i))}});
  };
  APIRET rcC = 0, rcD = 0;
  std::thread c(writer, 'c', &rcC), d(writer, 'd', &rcD);
  c.join();
  d.join();
  EXPECT_EQ(rcC, NO_ERROR);
  EXPECT_EQ(rcD, NO_ERROR);

  std::vector<std::string> names;
  for (char p : {'a', 'b', 'c', 'd'})
    for (int i = 0; i < 60; ++i) names.push_back(p + std::to_string(i));
  // 240 values of 3000 bytes are 720000 bytes, more than the default room of 262144, so the query
  // asks for 0x100000 (1048576).
  std::vector<Bytes> got = queryEas(f, -1, names, nullptr, 0x100000);
  ASSERT_EQ(got.size(), names.size());
  int missing = 0;
  // A value's fill byte is its number within its prefix. Index 125 is "c5", and 125 % 60 = 5.
  // Losses are counted so that a failure gives one number instead of up to 240 messages.
  for (size_t i = 0; i < names.size(); ++i)
    if (got[i] != Bytes(3000, static_cast<char>(i % 60))) ++missing;
  EXPECT_EQ(missing, 0);
}

TEST_F(EaTest, PlantedOrLinkedStoreIgnored) {
  // Another user's store, or a symbolic link where the store goes, is not
  // believed: the file answers as if it had no stored EAs.
  PlatEaTestForceFallback(true);
  std::string f = Path("f");
  LdmWriteFile(f, "");
  ASSERT_EQ(setEas(f, -1, {{"A", "mine"}}), NO_ERROR);
  // The store's very image, reached through a link.
  std::string store = storeOf(f), image = LdmReadFile(store);
  // The real store is moved away and a link to it put in its place, so the contents are right and
  // only the way to reach them differs.
  ASSERT_EQ(rename(store.c_str(), Path("elsewhere").c_str()), 0);
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), store.c_str()), 0);
  EXPECT_EQ(queryEas(f, -1, {"A"})[0], "");
  EXPECT_EQ(setSize(f), 4u);
  ASSERT_EQ(unlink(store.c_str()), 0);
  LdmWriteFile(store, image);  // a plain copy is the file's own again
  EXPECT_EQ(queryEas(f, -1, {"A"})[0], "mine");
  // Only the superuser can give a file to another user, so this part is skipped for others. The
  // group argument -1 leaves the group unchanged.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(store.c_str(), 4321, static_cast<gid_t>(-1)), 0);  // another user's
    EXPECT_EQ(queryEas(f, -1, {"A"})[0], "");
    EXPECT_EQ(setSize(f), 4u);
  }
}

TEST_F(EaTest, StoreIsWrittenForTheFileOwnerOrNotAtAll) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to act as two users";
  PlatEaTestForceFallback(true);
  // The superuser writing another user's file gives the store to that user.
  std::string f = Path("f");
  LdmWriteFile(f, "");
  ASSERT_EQ(chown(f.c_str(), 4321, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(setEas(f, -1, {{"A", "for the owner"}}), NO_ERROR);
  struct stat st {};
  // Ownership has to match because a store owned by someone other than the file's owner is ignored
  // on reading; one left owned by the superuser would lose the EA.
  ASSERT_EQ(stat(storeOf(f).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(queryEas(f, -1, {"A"})[0], "for the owner");
  // Another user who may write the file but cannot give a store away is
  // refused, rather than told the EA was kept in a store nobody reads.
  std::string g = Path("g");
  LdmWriteFile(g, "");
  // Both the file and its directory are opened to every user, so the refusal cannot come from
  // ordinary permissions but only from the store's ownership.
  ASSERT_EQ(chmod(g.c_str(), 0666), 0);
  ASSERT_EQ(chmod(Dir().c_str(), 0777), 0);
  LdmWriteFile(Path("go"), "");
  // One EA of 8000 bytes is more than the roughly 4 KiB the file system holds, so the helper,
  // running as user 4321, needs a store for it and must exit with 1.
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_ea"), Path("go"), g, "u", "1", "8000"},
                   {"HELPER_EA_UID=4321"}),
            1);
  EXPECT_FALSE(exists(storeOf(g)));
}

TEST_F(EaTest, MoveToANameTooLongForTheStoreRefusedBeforeAnythingMoves) {
  PlatEaTestForceFallback(true);
  std::string a = Path("a");
  LdmWriteFile(a, "");
  ASSERT_EQ(setEas(a, -1, {{".DDM_FILCLS", "cls"}}), NO_ERROR);
  // Both lengths are valid file names by themselves, but the store's name is longer than the
  // file's. Since 248 is accepted and 249 is not, the layer needs 7 more bytes within the usual
  // limit of 255.
  for (size_t cb : {249u, 255u}) {
    std::string b = Path(std::string(cb, 'n'));
    EXPECT_EQ(DosMove(a.c_str(), b.c_str()), ERROR_FILENAME_EXCED_RANGE) << cb;
    // The refusal has to come before the rename; otherwise the file would already have its new
    // name while its EAs stayed behind under the old one.
    EXPECT_TRUE(exists(a));
    EXPECT_FALSE(exists(b));
    EXPECT_EQ(queryEas(a, -1, {".DDM_FILCLS"})[0], "cls");
  }
  // 248 bytes leave room for the store's name; a file without stored EAs
  // takes any name.
  std::string c = Path(std::string(248, 'n'));
  ASSERT_EQ(DosMove(a.c_str(), c.c_str()), NO_ERROR);
  EXPECT_EQ(queryEas(c, -1, {".DDM_FILCLS"})[0], "cls");
  std::string plain = Path("plain"), d = Path(std::string(255, 'p'));
  LdmWriteFile(plain, "");
  EXPECT_EQ(DosMove(plain.c_str(), d.c_str()), NO_ERROR);
}

// ---- through the file services ---------------------------------------------
namespace services {

// The EA calls of the file services, run once with xattrs preferred (false) and once with the
// store forced (true). The helpers return an EaCall, so setEasWith and queryEasWith can drive
// paths and handles alike.
class EaServices : public LdmTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    LdmTest::SetUp();
    PlatEaTestForceFallback(GetParam());
  }
  void TearDown() override {
    PlatEaTestForceFallback(false);
    LdmTest::TearDown();
  }
  EaCall setByPath(const std::string &p) {
    // The path is captured by value because the returned call outlives the reference it was built
    // from. For a set, level FIL_QUERYEASIZE means that the EAs in the EAOP2 are written, despite
    // its name.
    return [p](EAOP2 *op) {
      return DosSetPathInfo(p.c_str(), FIL_QUERYEASIZE, op, sizeof *op, DSPI_WRTTHRU);
    };
  }
  EaCall queryByPath(const std::string &p) {
    return [p](EAOP2 *op) {
      return DosQueryPathInfo(p.c_str(), FIL_QUERYEASFROMLIST, op, sizeof *op);
    };
  }
  ULONG sizeByPath(const std::string &p) {
    FILESTATUS4 fs{};
    EXPECT_EQ(DosQueryPathInfo(p.c_str(), FIL_QUERYEASIZE, &fs, sizeof fs), NO_ERROR);
    return fs.cbList;
  }
};

TEST_P(EaServices, RoundTripByPathAndByHandle) {
  std::string f = Path("rec");
  Bytes big = pattern(64006, 3), cls = pattern(8, 4), title = pattern(261, 5);
  // Created with EAs.
  std::vector<uint8_t> fea = feaList({{".DDM_FILCLS", cls}});
  EAOP2 create{nullptr, reinterpret_cast<PFEA2LIST>(fea.data()), 0};
  HFILE hf = 0;
  ULONG action = 0;
  // The file does not exist yet, so this open both creates it and writes .DDM_FILCLS from the
  // EAOP2.
  ASSERT_EQ(DosOpen(f.c_str(), &hf, &action, 0, FILE_NORMAL,
                    OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS,
                    OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, &create),
            NO_ERROR);
  EaCall setByHandle = [hf](EAOP2 *op) {
    return DosSetFileInfo(hf, FIL_QUERYEASIZE, op, sizeof *op);
  };
  EaCall queryByHandle = [hf](EAOP2 *op) {
    return DosQueryFileInfo(hf, FIL_QUERYEASFROMLIST, op, sizeof *op);
  };
  // One EA is set through the open handle and the next by path while the handle is still open.
  // Both queries below must then see all three.
  ASSERT_EQ(setEasWith(setByHandle, {{".DDM_DFTREC", big}}), NO_ERROR);
  ASSERT_EQ(setEasWith(setByPath(f), {{".DDM_TITLE", title}}), NO_ERROR);
  std::vector<std::string> names = {".DDM_FILCLS", ".DDM_DFTREC", ".DDM_TITLE", ".DDM_NONE"};
  std::vector<Bytes> expect = {cls, big, title, ""};
  EXPECT_EQ(queryEasWith(queryByPath(f), names), expect);
  EXPECT_EQ(queryEasWith(queryByHandle, names), expect);
  // The numbers are name and value lengths: .DDM_FILCLS and .DDM_DFTREC have 11 characters and
  // .DDM_TITLE has 10.
  ULONG cb = EA2LIST_HDR + Ea2Round4(Fea2Size(11, 8)) + Ea2Round4(Fea2Size(11, 64006)) +
             Ea2Round4(Fea2Size(10, 261));
  EXPECT_EQ(sizeByPath(f), cb);
  FILESTATUS4 fs{};
  ASSERT_EQ(DosQueryFileInfo(hf, FIL_QUERYEASIZE, &fs, sizeof fs), NO_ERROR);
  EXPECT_EQ(fs.cbList, cb);
  EXPECT_EQ(DosClose(hf), NO_ERROR);

  // The file attributes travel apart from the EAs.
  FILESTATUS3 st{};
  ASSERT_EQ(DosQueryPathInfo(f.c_str(), FIL_STANDARD, &st, sizeof st), NO_ERROR);
  // The status is read first and only attrFile is changed, so the times written back are the ones
  // the file already has.
  st.attrFile = FILE_HIDDEN | FILE_ARCHIVED;
  ASSERT_EQ(DosSetPathInfo(f.c_str(), FIL_STANDARD, &st, sizeof st, DSPI_WRTTHRU), NO_ERROR);
  ASSERT_EQ(DosQueryPathInfo(f.c_str(), FIL_STANDARD, &st, sizeof st), NO_ERROR);
  EXPECT_EQ(st.attrFile, ULONG{FILE_HIDDEN | FILE_ARCHIVED});
  EXPECT_EQ(sizeByPath(f), cb);

  // A search of the file's own name finds the file alone, with its EA-set size.
  FILEFINDBUF4 found[4]{};
  HDIR hdir = HDIR_CREATE;
  ULONG count = 4;
  // The buffer and count allow four entries, so the count of 1 shows that nothing else, such as a
  // store beside the file, was returned. The file is hidden and archived by now, and the attribute
  // mask has to admit it.
  ASSERT_EQ(DosFindFirst(f.c_str(), &hdir, 0x27, found, sizeof found, &count, FIL_QUERYEASIZE),
            NO_ERROR);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::string(found[0].achName, found[0].cchName), "rec");
  EXPECT_EQ(found[0].cbList, cb);
  EXPECT_EQ(DosFindClose(hdir), NO_ERROR);
}

TEST_P(EaServices, MoveAndDeleteCarryEverything) {
  std::string a = Path("a"), b = Path("b");
  LdmWriteFile(a, "");
  Bytes big = pattern(64006, 7);
  // One value is far larger than many file systems take as an xattr and the other is tiny, so with
  // xattrs preferred the move may have to carry EAs from both places.
  ASSERT_EQ(setEasWith(setByPath(a), {{".DDM_DFTREC", big}, {".DDM_FILCLS", "c"}}), NO_ERROR);
  ASSERT_EQ(DosMove(a.c_str(), b.c_str()), NO_ERROR);
  EXPECT_EQ(queryEasWith(queryByPath(b), {".DDM_DFTREC", ".DDM_FILCLS"}),
            (std::vector<Bytes>{big, "c"}));
  EXPECT_FALSE(exists(storeOf(a)));
  ASSERT_EQ(DosDelete(b.c_str()), NO_ERROR);
  EXPECT_FALSE(exists(storeOf(b)));
  EXPECT_FALSE(exists(b));
}

TEST_P(EaServices, ReplacedFileKeepsOnlyTheEasOfTheOpen) {
  std::string f = Path("rec");
  LdmWriteFile(f, "old content");
  ASSERT_EQ(setEasWith(setByPath(f), {{".DDM_DFTREC", pattern(64006, 1)}, {".DDM_OLD", "o"}}),
            NO_ERROR);
  ASSERT_EQ(PlatAttrSet(f.c_str(), -1, FILE_HIDDEN), NO_ERROR);
  std::vector<uint8_t> fea = feaList({{".DDM_NEW", "n"}});
  EAOP2 op{nullptr, reinterpret_cast<PFEA2LIST>(fea.data()), 0};
  HFILE hf = 0;
  ULONG action = 0;
  // Replacing keeps the file's name but must drop the old EAs and the hidden attribute, leaving
  // just what this open supplies.
  ASSERT_EQ(DosOpen(f.c_str(), &hf, &action, 0, FILE_ARCHIVED, OPEN_ACTION_REPLACE_IF_EXISTS,
                    OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, &op),
            NO_ERROR);
  EXPECT_EQ(action, ULONG{FILE_TRUNCATED});
  EXPECT_EQ(DosClose(hf), NO_ERROR);
  EXPECT_EQ(queryEasWith(queryByPath(f), {".DDM_DFTREC", ".DDM_OLD", ".DDM_NEW"}),
            (std::vector<Bytes>{"", "", "n"}));
  EXPECT_EQ(sizeByPath(f), EA2LIST_HDR + Ea2Round4(Fea2Size(8, 1)));
  // With xattrs preferred, the one small new EA fits in the file system, so no store should
  // remain. With the store forced, that new EA is itself kept there, so the check does not apply.
  if (!GetParam()) {
    EXPECT_FALSE(exists(storeOf(f))) << "what the store held went with the old file";
  }
  FILESTATUS3 st{};
  ASSERT_EQ(DosQueryPathInfo(f.c_str(), FIL_STANDARD, &st, sizeof st), NO_ERROR);
  EXPECT_EQ(st.attrFile, ULONG{FILE_ARCHIVED});
  EXPECT_EQ(st.cbFile, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ea, EaServices, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Store" : "Xattr"); });

}  // namespace services

}  // namespace
