// The attribute table, reading and writing attributes through real extended
// attributes by path and by handle, their failures and replies, and the
// small helpers getFileInfo, SearchForEA and GetName.
#include "attributes/attr_fixture.h"

namespace attrtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies out the i-th object of a list, header included, so that it can be compared with the raw
// bytes of an EA. The index is not checked: i must be below the number of objects in the list.
Bytes ObjBytes(const ObjList &l, size_t i) { return Objects(l.data())[i]; }

// ---- the table ---------------------------------------------------------------------

TEST(AttrTable, LookupsByNameCodePointAndSize) {
  // Both flags start at 9, which no lookup here is expected to give, so a call that leaves one of
  // them unwritten fails the test.
  uint32_t internal = 9, settable = 9;
  EXPECT_EQ(GetCPFromName(".DDM_TITLE", &internal, &settable), 0x0045);
  EXPECT_EQ(internal, 0u);
  EXPECT_EQ(settable, 1u);
  EXPECT_EQ(GetCPFromName(".DDM_PHYEOF", &internal, &settable), 0xFF06);
  EXPECT_EQ(internal, 1u);
  EXPECT_EQ(settable, 0u);
  // The match is exact: wrong case, an extra letter, the empty name and the bare prefix all give
  // 0. The flags are reset before each name because a failed lookup must still write 0 to both.
  for (const char *bad : {".ddm_title", ".DDM_TITLEX", "", ".DDM_"}) {
    internal = settable = 9;
    EXPECT_EQ(GetCPFromName(bad, &internal, &settable), 0) << bad;
    EXPECT_EQ(internal, 0u);
    EXPECT_EQ(settable, 0u);
  }
  EXPECT_STREQ(GetNameFromCP(0x1234), "");
  EXPECT_EQ(GetSizeFromCP(0x1234), 0);
  // The sizes are those of whole objects: 267 is also the object length that
  // BaseFileNameOccupiesItsFixedSize finds in the stored EA.
  EXPECT_EQ(GetSizeFromCP(CP_DFTREC), 64006);
  EXPECT_EQ(GetSizeFromCP(CP_BASEFILE), 267);
  // Every row is found again by its name.
  for (int i = 0; i < DDM_ATTR_COUNT; ++i) {
    // Going both ways for each row also keeps the table free of clashes: two rows sharing a code
    // point under different names, or a name under different code points, would fail here. Null is
    // accepted for either flag.
    const DdmAttrRow &r = DdmAttrTable[i];
    EXPECT_STREQ(GetNameFromCP(r.cp), r.name);
    EXPECT_EQ(GetCPFromName(r.name, nullptr, nullptr), r.cp);
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    EXPECT_EQ(std::string(r.name).rfind(".DDM_", 0), 0u) << r.name;
  }
}

// ---- reading and writing -------------------------------------------------------------

class AttrIo : public AttrFixture {};

TEST_F(AttrIo, RoundTripByHandleAndByPathThroughRealEas) {
  std::string f = NewFile("ORDERS");
  ObjList l;
  l.cpv(CP_FILCLS, CP_FILCLS_DIRECT).num(CP_RECLEN, 80).boolean(CP_DELCP, true)
      .name(CP_TITLE, "Orders of the year");
  WriteByHandle(f, l);
  EXPECT_TRUE(TakeReplies().empty());

  // Each EA holds the whole object, named after the attribute.
  Bytes filcls = ObjBytes(l, 0);
  EXPECT_EQ(RawEa(f, ".DDM_FILCLS"), std::string(filcls.begin(), filcls.end()));
  // A number is stored as a 6-byte header and a 4-byte value, hence 10.
  EXPECT_EQ(RawEa(f, ".DDM_RECLEN").size(), 10u);

  // Asked for in the order in which the objects were added to l, because the lists read back are
  // compared with l position by position.
  auto cps = CpList({CP_FILCLS, CP_RECLEN, CP_DELCP, CP_TITLE});
  // The 0xEE filling keeps bytes the call never wrote from looking like valid zeros.
  std::vector<uint8_t> byName(512, 0xEE), byHandle(512, 0xEE);
  EXPECT_EQ(GetAttributeByName(f.c_str(), cps.data(), byName.data(), QELRUN_NEW_POOL), SEV_OK);
  HFILE h = 0;
  ULONG action = 0;
  ASSERT_EQ(DosOpen(f.c_str(), &h, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                    OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr),
            NO_ERROR);
  EXPECT_EQ(GetAttributeByHandle(h, cps.data(), byHandle.data(), QELRUN_NEW_POOL), SEV_OK);
  EXPECT_EQ(DosClose(h), NO_ERROR);
  EXPECT_EQ(Objects(byName.data()), Objects(l.data()));
  EXPECT_EQ(Objects(byHandle.data()), Objects(l.data()));

  // A write by name changes one attribute and leaves the others, on a
  // caller's pool that stays usable afterwards.
  uint32_t hPool = QELRUN_NEW_POOL;
  // This allocation turns hPool into the handle of a pool the test owns. The two calls below
  // borrow it, and the free at the end must still succeed, which it could not be relied on to do
  // if either call had released the pool.
  ASSERT_NE(GetMemory(&hPool, 16, QELRUN_MEM_WORK), nullptr);
  ObjList l2;
  l2.num(CP_RECLEN, 120);
  EXPECT_EQ(SetAttributeByName(f.c_str(), l2.data(), hPool), SEV_OK);
  EXPECT_EQ(GetAttributeByName(f.c_str(), cps.data(), byName.data(), hPool), SEV_OK);
  auto got = Objects(byName.data());
  ASSERT_EQ(got.size(), 4u);
  // Positions follow cps: 1 is the record length, now 120 instead of 80, and 3 is the title, which
  // must be byte for byte what the first write stored.
  EXPECT_EQ(QelObjRead32(got[1].data()), 120u);
  EXPECT_EQ(got[3], ObjBytes(l, 3));
  EXPECT_EQ(FreeMemory(hPool, nullptr, QELRUN_MEM_WORK), 0u);
  EXPECT_TRUE(TakeReplies().empty());
}

TEST_F(AttrIo, AbsentAttributesAreSkippedInTheOrderAsked) {
  std::string f = NewFile("F");
  // Written as record length, then class. The second case asks for them the other way round, so
  // its result shows that the order comes from the request and not from the file; the first asks
  // for an absent title in between, which must leave no gap.
  WriteByHandle(f, ObjList().num(CP_RECLEN, 7).cpv(CP_FILCLS, CP_FILCLS_SEQUENTIAL));
  struct Case {
    std::vector<uint8_t> cps;
    std::vector<uint16_t> expect;
  } cases[] = {
      {CpList({CP_RECLEN, CP_TITLE, CP_FILCLS}), {CP_RECLEN, CP_FILCLS}},
      {CpList({CP_FILCLS, CP_RECLEN}), {CP_FILCLS, CP_RECLEN}},
      {CpList({CP_TITLE, CP_KEYDEF}), {}},
      {CpList({}), {}},
  };
  for (const Case &c : cases) {
    // An empty answer is still an answer: the call has to write a count of zero over the 0xEE
    // bytes, or the list would not read as empty.
    std::vector<uint8_t> list(256, 0xEE);
    EXPECT_EQ(GetAttributeByName(f.c_str(), c.cps.data(), list.data(), QELRUN_NEW_POOL), SEV_OK);
    std::vector<uint16_t> got;
    for (const auto &o : Objects(list.data())) got.push_back(QelObjCp(o.data()));
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(AttrIo, BaseFileNameOccupiesItsFixedSize) {
  std::string f = NewFile("ORDERS.PIX");
  // The third argument pads the base file name to a fixed length, while the primary index name
  // takes just what it needs: 6 bytes of header, 5 characters and a NUL make 12.
  WriteByHandle(f, ObjList().name(CP_BASEFILE, "ORDERS", ATTR_BASEFILE_LEN).name(CP_PRMINDEX, "X.PIX"));
  std::string raw = RawEa(f, ".DDM_BASEFILE");
  ASSERT_EQ(raw.size(), 267u);
  EXPECT_EQ(QelObjLen(raw.data()), 267u);
  EXPECT_EQ(RawEa(f, ".DDM_PRMINDEX").size(), std::strlen("X.PIX") + 7);

  auto cps = CpList({CP_BASEFILE});
  std::vector<uint8_t> list(400);
  ASSERT_EQ(GetAttributeByName(f.c_str(), cps.data(), list.data(), QELRUN_NEW_POOL), SEV_OK);
  uint32_t cbName = 0;
  // The padding must not show: the reported length is the 6 characters of ORDERS, not the space
  // reserved for the name.
  EXPECT_STREQ(AttrObjName(QelListFirst(list.data()), &cbName), "ORDERS");
  EXPECT_EQ(cbName, 6u);
}

TEST_F(AttrIo, AttributesLargerThanTheFirstBufferAreRead) {
  std::string f = NewFile("BIG");
  std::string rec(3000, 'r');
  std::string key(900, 'k');
  // The three objects come to 3006, 906 and 10 bytes, 3922 together, so a read has to cope with
  // far more than the small sets of the other tests.
  WriteByHandle(f, ObjList().raw(CP_DFTREC, rec).raw(CP_KEYDEF, key).num(CP_RECLEN, 3000));
  uint32_t cbEA = 0;
  ASSERT_EQ(getFileInfo(f.c_str(), &cbEA, nullptr, nullptr), SEV_OK);
  // The size from getFileInfo is the caller's means of dimensioning a list before a read; the 2
  // extra bytes are for the count in front of the objects.
  std::vector<uint8_t> list(cbEA + 2);
  auto cps = CpList({CP_RECLEN, CP_DFTREC, CP_KEYDEF});
  ASSERT_EQ(GetAttributeByName(f.c_str(), cps.data(), list.data(), QELRUN_NEW_POOL), SEV_OK);
  auto got = Objects(list.data());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].size(), 3006u);
  EXPECT_EQ(got[2].size(), 906u);
}

TEST_F(AttrIo, AValueThatIsNotAWholeObjectIsLeftOut) {
  std::string f = NewFile("F");
  uint8_t shortObj[10];
  // Starts as a well-formed 10-byte object; only its length field is then spoilt. The other bad
  // value, three bytes long, is too short even for the 6-byte header. Neither makes the call fail:
  // both are dropped and the count is 0.
  QelObjWrite32(shortObj, CP_RECLEN, 5);
  QelPut32(shortObj, 40);   // claims more than the EA holds
  SetRawEa(f, ".DDM_RECLEN", shortObj, sizeof shortObj);
  SetRawEa(f, ".DDM_FILCLS", "abc", 3);
  auto cps = CpList({CP_RECLEN, CP_FILCLS});
  std::vector<uint8_t> list(64, 0xEE);
  EXPECT_EQ(GetAttributeByName(f.c_str(), cps.data(), list.data(), QELRUN_NEW_POOL), SEV_OK);
  EXPECT_EQ(QelListCount(list.data()), 0);
}

// ---- failures ---------------------------------------------------------------------

TEST_F(AttrIo, ReadOfAMissingFileFailsAndLeavesTheListAlone) {
  std::string f = Path("nothere");
  auto cps = CpList({CP_FILCLS});
  std::vector<uint8_t> list(32, 0xEE);
  EXPECT_EQ(GetAttributeByName(f.c_str(), cps.data(), list.data(), QELRUN_NEW_POOL), SEV_ERROR);
  // On failure the caller's list keeps its old bytes, not even a zero count being written, so
  // callers must look at the severity before they read the list.
  EXPECT_EQ(list, std::vector<uint8_t>(32, 0xEE));
  auto r = TakeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cp, CP_RPY_120E);
  EXPECT_EQ(r[0].num(QELRUN_CP_SVRCOD), 8u);
  EXPECT_EQ(r[0].text(QELRUN_CP_FILNAM), f);

  // A write by name meets the missing file in its change-date check first.
  EXPECT_EQ(SetAttributeByName(f.c_str(), ObjList().num(CP_RECLEN, 1).data(), QELRUN_NEW_POOL),
            SEV_ERROR);
  r = TakeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cp, CP_RPY_120E);
}

// Operating-system failures of each operation, injected, and the reply that
// answers them: the code's reply, severity 8, the path (or the handle form's
// given name, or none for a read by handle).
TEST_F(AttrIo, ServiceFailuresAnswerTheirRepliesFault) {
  // File and handle are made before any fault is armed and are shared by all the cases, which
  // works because none of the failing calls may change the file.
  std::string f = NewFile("F");
  HFILE h = 0;
  ULONG action = 0;
  ASSERT_EQ(DosOpen(f.c_str(), &h, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                    OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
            NO_ERROR);
  enum Op { ReadName, ReadHandle, WriteName, WriteHandle, FileInfo };
  struct Case {
    Op op;
    const char *service;
    APIRET rc;
    uint16_t reply;
    const char *name;  // "" for the path, null for no name
  } cases[] = {
      {ReadName, "DosQueryPathInfo", ERROR_ACCESS_DENIED, CP_RPY_123B, ""},
      {ReadHandle, "DosQueryFileInfo", ERROR_SHARING_VIOLATION, CP_RPY_120D, nullptr},
      {WriteHandle, "DosSetFileInfo", ERROR_DISK_FULL, CP_RPY_120F, "given"},
      {WriteName, "DosSetPathInfo", ERROR_DISK_FULL, CP_RPY_120F, ""},
      {WriteName, "DosQueryPathInfo", ERROR_SHARING_VIOLATION, CP_RPY_120D, ""},  // the check's read
      {FileInfo, "DosQueryPathInfo", ERROR_ACCESS_DENIED, CP_RPY_123B, ""},
      {FileInfo, "DosQueryPathInfo", ERROR_GEN_FAILURE, CP_RPY_1254, ""},
  };
  auto cps = CpList({CP_FILCLS});
  ObjList l;
  l.num(CP_RECLEN, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.rc));
    // Each case expects exactly one reply, so anything left by the case before has to go first.
    QelRunClearReplies();
    ASSERT_EQ(PlatFaultSet(c.service, 1, c.rc, 1), NO_ERROR);
    // Made for every operation, including those that take no list, so that the check after the
    // switch needs no exceptions.
    std::vector<uint8_t> list(32, 0xEE);
    uint16_t sev = 0;
    switch (c.op) {
      case ReadName: sev = GetAttributeByName(f.c_str(), cps.data(), list.data(), QELRUN_NEW_POOL); break;
      case ReadHandle: sev = GetAttributeByHandle(h, cps.data(), list.data(), QELRUN_NEW_POOL); break;
      case WriteName: sev = SetAttributeByName(f.c_str(), l.data(), QELRUN_NEW_POOL); break;
      case WriteHandle: sev = SetAttributeByHandle(h, "given", l.data(), QELRUN_NEW_POOL); break;
      case FileInfo: sev = getFileInfo(f.c_str(), nullptr, nullptr, nullptr); break;
    }
    // Disarmed before the checks, so that a fault an operation never reached cannot strike a later
    // case or the DosClose at the end.
    PlatFaultClearAll();
    EXPECT_EQ(sev, SEV_ERROR);
    EXPECT_EQ(list, std::vector<uint8_t>(32, 0xEE));
    auto r = TakeReplies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cp, c.reply);
    EXPECT_EQ(r[0].num(QELRUN_CP_SVRCOD), 8u);
    if (c.reply != CP_RPY_1254) {  // the unexpected-condition reply carries no name
      // Resolves the three forms of the name column: null gives an empty text, "" gives the path
      // f, and anything else stands for itself, as "given" does for the write by handle.
      std::string want = c.name == nullptr ? "" : *c.name != '\0' ? c.name : f;
      EXPECT_EQ(r[0].text(QELRUN_CP_FILNAM), want);
    }
  }
  EXPECT_EQ(DosClose(h), NO_ERROR);
  // No EA was written by the failed writes.
  EXPECT_EQ(RawEa(f, ".DDM_RECLEN"), "");
}

TEST_F(AttrIo, OutOfMemoryIsLoggedAndAnswersSevereFault) {
  std::string f = NewFile("F");
  auto cps = CpList({CP_FILCLS});
  std::vector<uint8_t> list(32, 0xEE);
  // Unlike the single faults above, this one has 0 as its last argument: it must stay armed over
  // both calls below, each of which is to run out of memory.
  ASSERT_EQ(PlatFaultSet("GetMemory", 1, ERROR_NOT_ENOUGH_MEMORY, 0), NO_ERROR);
  EXPECT_EQ(GetAttributeByName(f.c_str(), cps.data(), list.data(), QELRUN_NEW_POOL), SEV_SEVERE);
  EXPECT_EQ(SetAttributeByHandle(0, "x", ObjList().num(CP_RECLEN, 1).data(), QELRUN_NEW_POOL),
            SEV_SEVERE);
  PlatFaultClearAll();
  EXPECT_EQ(list, std::vector<uint8_t>(32, 0xEE));
  auto r = TakeReplies();
  // One reply for each of the two calls.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].cp, QELRUN_RPY_NOMEM);
  EXPECT_EQ(r[0].num(QELRUN_CP_SVRCOD), 16u);
}

// ---- getFileInfo ------------------------------------------------------------------

TEST_F(AttrIo, FileInfoGivesTwiceTheEaSetSizeAndTheDates) {
  std::string f = NewFile("F");
  WriteByHandle(f, ObjList().num(CP_RECLEN, 80).name(CP_TITLE, "t"));
  // An even number of seconds, so it survives the two-second units of FTIME and the digits can be
  // compared exactly.
  SetMTime(f, 1000000000);
  FILESTATUS4 fs4{};
  ASSERT_EQ(DosQueryPathInfo(f.c_str(), FIL_QUERYEASIZE, &fs4, sizeof fs4), NO_ERROR);
  uint32_t cbEA = 0;
  FDATETIME lw{}, la{};
  ASSERT_EQ(getFileInfo(f.c_str(), &cbEA, &lw, &la), SEV_OK);
  EXPECT_EQ(cbEA, 2 * fs4.cbList);
  // The two values alone take 10 bytes for the number and 8 for the title (header 6, one
  // character, NUL). The bound is strict because the set holds more than its values.
  EXPECT_GT(cbEA, 2u * (10 + 8));
  DdmDate d{};
  ASSERT_EQ(FDateFTime_ConvertToDDMDate(lw.date, lw.time, &d), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(d.b) + DDM_HDR, 14), DigitsOf(1000000000));
  // Each output is optional; with all of them null the call merely tells whether the file can be
  // queried.
  EXPECT_EQ(getFileInfo(f.c_str(), nullptr, nullptr, nullptr), SEV_OK);
  EXPECT_TRUE(TakeReplies().empty());
}

TEST_F(AttrIo, FileInfoDoesNotFindDirectoriesOrMissingFiles) {
  // The first path does exist, but as a directory, and gets the same not-found reply as the
  // missing ones. The 77 shows that the size is not written on failure.
  for (const std::string &p : {Dir(), Path("missing"), Path("no/such/dir/file")}) {
    uint32_t cbEA = 77;
    EXPECT_EQ(getFileInfo(p.c_str(), &cbEA, nullptr, nullptr), SEV_ERROR) << p;
    EXPECT_EQ(cbEA, 77u);
    auto r = TakeReplies();
    ASSERT_EQ(r.size(), 1u) << p;
    EXPECT_EQ(r[0].cp, CP_RPY_120E) << p;
    EXPECT_EQ(r[0].text(QELRUN_CP_FILNAM), p);
  }
}

TEST_F(AttrIo, FileInfoLooksNamesUpExactlyNeverAsPatterns) {
  // A sibling whose name the pattern characters would match, with a much
  // larger EA set: its size must never be the answer for the other name.
  std::string sibling = NewFile("recA");
  WriteByHandle(sibling, ObjList().raw(CP_DFTREC, std::string(2000, 'd')));
  // Exists for the second loop: taken as patterns, re?1x and reA* would both find it. The lone ?
  // would find the file named * that the first loop creates.
  NewFile("reA1x");
  // The first two and the last would match recA as patterns; the others bring a space and bytes
  // outside ASCII. The literal is split because a hex escape takes in every hex digit that
  // follows, and the c after \xA9 is one.
  const char *names[] = {"rec*", "rec?", "rec A", "r\xC3\xA9" "c\xFF", "*"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    std::string f = NewFile(name);
    WriteByHandle(f, ObjList().num(CP_RECLEN, 80));
    FILESTATUS4 own{};
    ASSERT_EQ(DosQueryPathInfo(f.c_str(), FIL_QUERYEASIZE, &own, sizeof own), NO_ERROR);
    uint32_t cbEA = 0;
    ASSERT_EQ(getFileInfo(f.c_str(), &cbEA, nullptr, nullptr), SEV_OK);
    // An answer taken from recA would be unmistakable: its set holds a 2006-byte object, while the
    // file asked about holds one of 10 bytes.
    EXPECT_EQ(cbEA, 2 * own.cbList);
  }
  // Missing names that a pattern would find.
  for (const char *name : {"re?1x", "reA*", "?"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(getFileInfo(Path(name).c_str(), nullptr, nullptr, nullptr), SEV_ERROR);
    auto r = TakeReplies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cp, CP_RPY_120E);
  }
}

// ---- helpers ------------------------------------------------------------------------

TEST(AttrHelpers, SearchForEAFindsTheFirstMatchOrLeavesTheCursor) {
  ObjList l;
  // The record length appears twice, with different values, so that a search stopping at the wrong
  // one shows up as a moved cursor.
  l.num(CP_RECLEN, 1).cpv(CP_FILCLS, 2).num(CP_RECLEN, 3);
  const uint8_t *start = QelListFirst(l.data());
  const uint8_t *cur = start;
  EXPECT_EQ(SearchForEA(&cur, CP_FILCLS, 3), 1);
  // The first object is a 10-byte number, so the second begins 10 bytes on. A hit moves the cursor
  // to the object found; a hit on the first leaves it where it was.
  EXPECT_EQ(cur, start + 10);
  cur = start;
  EXPECT_EQ(SearchForEA(&cur, CP_RECLEN, 3), 1);
  EXPECT_EQ(cur, start);
  EXPECT_EQ(SearchForEA(&cur, CP_TITLE, 3), 0);
  EXPECT_EQ(cur, start);
  // Only `count` objects are looked at.
  EXPECT_EQ(SearchForEA(&cur, CP_FILCLS, 1), 0);
  // The class is the second object, so counts of 1 and 0 both end the search before it.
  EXPECT_EQ(SearchForEA(&cur, CP_FILCLS, 0), 0);
  EXPECT_EQ(cur, start);
}

TEST(AttrHelpers, GetNameSplitsAtTheLastSlash) {
  // cbDir counts the bytes up to and including the separating slash: "a/b/c" gives 4 and the name
  // c. A slash that ends the path does not separate, so "/data/" splits after its first slash into
  // 1 and "data/", and "/" is wholly a name with cbDir 0.
  struct Case {
    const char *path;
    const char *name;
    uint32_t cbDir;
  } cases[] = {
      {"/data/ORDERS", "ORDERS", 6}, {"ORDERS", "ORDERS", 0}, {"/data/", "data/", 1},
      {"a/b/c", "c", 4},             {"/", "/", 0},           {"", "", 0},
      {"/x", "x", 1},                {"dir//f", "f", 5},
  };
  for (const Case &c : cases) {
    // Several cases expect 0, so the variable starts at another value to prove that it is written.
    uint32_t cbDir = 99;
    EXPECT_STREQ(GetName(c.path, &cbDir), c.name) << c.path;
    EXPECT_EQ(cbDir, c.cbDir) << c.path;
    EXPECT_STREQ(GetName(c.path, nullptr), c.name);
  }
}

}  // namespace
}  // namespace attrtest
