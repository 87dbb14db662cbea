// Reply messages: BldErrMsg's reply table, the merged severity, the file name
// a reply carries, and Err_Msg's mapping of operating-system return codes.
// Replies are read back from the runtime library's reply log.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/ldmreplies.h"
#include "common/ldmstarted.h"
#include "common/ldmtest.h"
#include "entry/entry.h"
#include "files/trace_capture.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelofi.h"
#include "qelrun.h"
#include "trace/trace.h"

namespace {

using Param = LdmReplyParam;
using Reply = LdmReply;
// Calls BldErrMsg and Err_Msg and checks what they leave behind: the return value, the severity
// stored through the result pointer, the parameters of the logged reply and the trace entries. In
// the reply tests a case makes one call and then empties the log with TakeReplies; a reply left
// there would be counted against the next case. Expected data is put together byte by byte with
// Le, Bytes and Named, and the file names come from AltIndexOpen or from OFIs linked by hand.
std::vector<Reply> TakeReplies() { return LdmTakeReplies(); }

// File names in replies carry their terminating null as data, so the expected text must be one
// byte longer than the C string.
std::string Named(const char *s) { return std::string(s) + '\0'; }

// Adds nothing to the started fixture, but relies on it for an empty log: the tests demand an
// exact number of replies.
class RepliesTest : public LdmStartedTest {
 protected:
};

// An open made through an alternate index: the handle is the index's OFI,
// its base link the data file's OFI, whose access-path link names the index.
struct AltIndexOpen {
  // The links set in the constructor point into this same object. A copy would still refer to the
  // original's members, so use it in place and keep it alive during the call.
  AFE dataAfe{}, altAfe{};
  OFI data{}, alt{};
  char dataName[16] = "data.file";
  char altName[16] = "alt.idx";
  AltIndexOpen() {
    dataAfe.pFileName = dataName;
    altAfe.pFileName = altName;
    data.pAFE = &dataAfe;
    data.pBaseLink = &data;
    data.pAccessPath = &alt;
    alt.pAFE = &altAfe;
    alt.pBaseLink = &data;
    alt.pAccessPath = &alt;
  }
};

// ---- the reply table --------------------------------------------------------------

// The parameters each reply carries, in order, as short words:
//   diag0/diagv  SRVDGN 0 / variable      nbr, cnt  RECNBR, RECCNT
//   cntv  RECCNT of variable
//   name, new, bas  FILNAM, NEWFILNM, BASFILNM of the open's file name
//   err  ERRFILNM of ptr       key  KEYVAL of ptr's bytes
//   lck, pos  DTALCKST, CSRPOSST 0xF1
//   cpv, cpn  CODPNT of variable / recnbr     acc  ACCMTHCL of variable
//   syn, kdf, prc  one-byte reasons of variable     maxopn  MAXOPN 0
struct TableRow {
  // Replies that share one parameter list; each is built and checked separately.
  std::vector<uint16_t> cps;
  // Words separated by spaces, which ExpectedParam turns into a code point and its data.
  const char *params;
};

// The order of the words is the order required in the reply. SVRCOD is not listed, because the
// test appends it to every row. A new reply also changes the total checked at the end of that
// test.
const TableRow kTable[] = {
    {{0x1204, 0x1207, 0x120B, 0x120E, 0x1212, 0x122D, 0x123A, 0x1258, 0x125E}, "diag0 name"},
    {{0x1205, 0x1225, 0x123F, 0x124E, 0x1260, 0x126F}, "diag0 name lck pos"},
    {{0x1206, 0x1209, 0x120A, 0x1215, 0x1224, 0x1249, 0x124A, 0x124D}, "diag0 nbr cnt name lck pos"},
    {{0x1208}, "diag0 nbr cnt name err lck pos"},
    {{0x120C}, "diag0 cnt nbr lck pos name"},
    {{0x121E}, "diag0 cnt name"},
    {{0x120D}, "diagv cnt name"},
    {{0x120F, 0x1233, 0x123C}, "diagv cnt name lck pos"},
    {{0x123B}, "diagv cnt name"},
    {{0x125A}, "diagv nbr cnt lck pos name"},
    {{0x1259}, "diagv name"},
    {{0x1254}, "diagv cnt pos lck"},
    {{0x1201}, "diag0 lck pos err name"},
    {{0x1240}, "diag0 nbr cnt key name lck pos"},
    {{0x1250, 0x1251}, "diag0 cpv"},
    {{0x1252, 0x1253}, "diag0 cnt cpv"},
    {{0x124C}, "diag0 cpn cnt syn"},
    {{0x1230, 0x1231}, "diag0 acc"},
    {{0x123D}, "diag0 kdf name"},
    {{0x1245}, "diag0 cnt prc"},
    {{0x1244}, "diag0 maxopn name"},
    {{0x124F}, "diag0 new"},
    {{0x1234}, "diag0 bas"},
    {{0x1232}, "diag0 cnt"},
    {{0x121C, 0x1237, 0x125F, 0x1266, 0xF210}, "diag0"},
    {{0x1257, 0xF205, 0xF207, 0xF211, 0xF212, 0xF214, 0xF217}, "diagv"},
    {{0xF216}, "name"},
    {{0xF21A}, "diag0 cnt cntv"},
};

// The four bytes all differ, so a wrong width or byte order shows up: as four bytes the value is
// C7 A5 02 01, as two C7 A5, as one C7.
constexpr uint32_t kVariable = 0x0102A5C7;   // 16-bit forms 0xA5C7, one byte 0xC7
constexpr uint32_t kRecCnt = 0x00000311;
constexpr uint32_t kRecNbr = 0x00221234;     // as a code point 0x1234
constexpr char kPtr[] = "err.name";

struct Expected {
  uint16_t cp;
  std::vector<uint8_t> data;
};

// Gives the low `width` bytes of v, lowest first: Le(0x00221234, 2) is 34 12. The width must not
// exceed 4, or the shift would reach the size of the type.
std::vector<uint8_t> Le(uint32_t v, int width) {
  std::vector<uint8_t> b;
  for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
// Adds no terminating null. That is the difference between "key", whose data is the 8 bytes of
// kPtr, and "err", which goes through Named and has 9.
std::vector<uint8_t> Bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Looks the word up in a map built on the first call. The three file name words are handled apart
// from it, since their data depends on the `name` argument, which a static map would freeze at its
// first value.
Expected ExpectedParam(const std::string &word, const std::string &name) {
  static const std::map<std::string, Expected> words = {
      {"diag0", {QELRUN_CP_SRVDGN, Le(0, 4)}},
      {"diagv", {QELRUN_CP_SRVDGN, Le(kVariable, 4)}},
      {"nbr", {QELRUN_CP_RECNBR, Le(kRecNbr, 4)}},
      {"cnt", {QELRUN_CP_RECCNT, Le(kRecCnt, 4)}},
      {"cntv", {QELRUN_CP_RECCNT, Le(kVariable, 4)}},
      {"err", {QELRUN_CP_ERRFILNM, Bytes(Named(kPtr))}},
      {"key", {QELRUN_CP_KEYVAL, Bytes(kPtr)}},
      {"lck", {QELRUN_CP_DTALCKST, {DDM_TRUE}}},
      {"pos", {QELRUN_CP_CSRPOSST, {DDM_TRUE}}},
      {"cpv", {QELRUN_CP_CODPNT, Le(kVariable, 2)}},
      {"cpn", {QELRUN_CP_CODPNT, Le(kRecNbr, 2)}},
      {"acc", {QELRUN_CP_ACCMTHCL, Le(kVariable, 2)}},
      {"syn", {QELRUN_CP_SYNERRCD, Le(kVariable, 1)}},
      {"kdf", {QELRUN_CP_KEYDEFCD, Le(kVariable, 1)}},
      {"prc", {QELRUN_CP_PRCCNVCD, Le(kVariable, 1)}},
      {"maxopn", {QELRUN_CP_MAXOPN, Le(0, 4)}},
  };
  if (word == "name") return {QELRUN_CP_FILNAM, Bytes(Named(name.c_str()))};
  if (word == "new") return {QELRUN_CP_NEWFILNM, Bytes(Named(name.c_str()))};
  if (word == "bas") return {QELRUN_CP_BASFILNM, Bytes(Named(name.c_str()))};
  auto it = words.find(word);
  // This check does not leave the function, so the return below must itself avoid reading past the
  // end of the map. A misspelt word fails the test and yields an empty expectation.
  EXPECT_NE(it, words.end()) << word;
  return it == words.end() ? Expected{} : it->second;
}

TEST_F(RepliesTest, EveryRowBuildsItsParametersInOrder) {
  AltIndexOpen open;
  size_t nRows = 0;
  for (const TableRow &row : kTable) {
    std::vector<Expected> want;
    std::istringstream words(row.params);
    // The expected name is found by following the links from the handle: open.alt leads to its
    // base link open.data, whose access path is open.alt again, and that one's AFE names alt.idx.
    for (std::string w; words >> w;) want.push_back(ExpectedParam(w, "alt.idx"));
    // The severity closes the parameter list of every reply.
    want.push_back({QELRUN_CP_SVRCOD, Le(SEV_ERROR, 2)});

    for (uint16_t cp : row.cps) {
      SCOPED_TRACE(testing::Message() << "reply 0x" << std::hex << cp);
      uint16_t result = 0;
      // Both an open and kPtr are passed. The name words expect the open's file, so kPtr may
      // appear only in the rows with "err" or "key".
      EXPECT_EQ(BldErrMsg(cp, SEV_ERROR, &open.alt, kVariable, kRecCnt, kRecNbr, kPtr, &result), 0);
      EXPECT_EQ(result, SEV_ERROR);
      std::vector<Reply> got = TakeReplies();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].cp, cp);
      // Has to be fatal: the loop indexes the reply's parameters by the expected count.
      ASSERT_EQ(got[0].params.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[0].params[i].cp, want[i].cp) << "parameter " << i;
        EXPECT_EQ(got[0].params[i].data, want[i].data) << "parameter " << i;
      }
      ++nRows;
    }
  }
  // Counts code points, not table rows, so an entry dropped from the table by accident is noticed.
  EXPECT_EQ(nRows, 63u);
}

// An unknown code point overrides the caller's severity: SEV_WARNING goes in, and SEV_SEVERE comes
// back both as return value and in the result field.
TEST_F(RepliesTest, UnknownCodePointsAnswer16WithoutReply) {
  const uint16_t unknown[] = {0x1202, 0x125C, 0x1200, 0x1203, 0x1270, 0x1238, 0x1239,
                              0xF204, 0xF206, 0xF215, 0xF218, 0x0000, 0xFFFF};
  for (uint16_t cp : unknown) {
    SCOPED_TRACE(testing::Message() << "code point 0x" << std::hex << cp);
    uint16_t result = 0;
    EXPECT_EQ(BldErrMsg(cp, SEV_WARNING, nullptr, 0, 0, 0, nullptr, &result), SEV_SEVERE);
    EXPECT_EQ(result, SEV_SEVERE);
    // With a null buffer the call only reports the size it would need, and 0 means that the log is
    // empty.
    EXPECT_EQ(QelRunTakeReplies(nullptr, 0), 0u);
  }
}

// ---- the merged severity ------------------------------------------------------------

TEST_F(RepliesTest, ResultFieldIsTheLargerOfLoggingAndSvrcod) {
  struct Case {
    uint16_t svrcod;
    APIRET logFault;   // LogRpyMsg's answer, 0 = logged
    // rc is what BldErrMsg returns, the outcome of logging alone; field is what it stores through
    // the result pointer, where the caller's severity is merged in.
    uint16_t rc, field;
  };
  // The larger value wins whichever side it comes from: svrcod 16 with log fault 8 stores 16,
  // while svrcod 0 with log fault 8 stores 8. Both return 8.
  const Case cases[] = {
      {SEV_WARNING, 0, 0, SEV_WARNING},
      {SEV_OK, 0, 0, SEV_OK},
      {SEV_SEVERE, 8, 8, SEV_SEVERE},
      {SEV_OK, 8, 8, SEV_ERROR},
      {SEV_ERROR, 16, 16, SEV_SEVERE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "svrcod " << c.svrcod << " log fault " << c.logFault);
    if (c.logFault != 0) {
      ASSERT_EQ(PlatFaultSet("LogRpyMsg", 1, c.logFault, 1), 0u);
    }
    // Matches none of the expected severities, so a call that never stores its result is caught.
    uint16_t result = 0xEEEE;
    EXPECT_EQ(BldErrMsg(CP_RPY_120B, c.svrcod, nullptr, 0, 0, 0, "f", &result), c.rc);
    EXPECT_EQ(result, c.field);
    std::vector<Reply> got = TakeReplies();
    // When logging fails the log stays empty, which is why the severity parameter is looked at
    // only if a reply was found.
    EXPECT_EQ(got.size(), c.logFault == 0 ? 1u : 0u);
    if (!got.empty()) {
      const Param *sev = got[0].find(QELRUN_CP_SVRCOD);
      ASSERT_NE(sev, nullptr);
      EXPECT_EQ(sev->num(), c.svrcod);
    }
  }
}

// ---- the file name ------------------------------------------------------------------

TEST_F(RepliesTest, FileNameComesThroughBaseAndAccessPathLinks) {
  AltIndexOpen open;
  // A keyed file: the handle is the primary index's OFI, the data file's
  // access path is the data file itself.
  AFE prmAfe{};
  char prmName[] = "prm.idx";
  prmAfe.pFileName = prmName;
  OFI prm{};
  prm.pAFE = &prmAfe;
  prm.pAccessPath = &prm;
  // The copy still has the AFE of data.file, but its access path still points to the alternate
  // index. Without the next line the keyed case would give alt.idx.
  OFI keyedData = open.data;
  keyedData.pAccessPath = &keyedData;
  prm.pBaseLink = &keyedData;

  struct Case {
    const char *what;
    OFI *pOfi;
    const char *ptr;
    // Includes the terminating null, so a null name is one zero byte and not an empty string.
    std::string name;   // FILNAM's data
  };
  // The first case passes a ptr as well, to show that the open's name takes precedence. With
  // neither open nor ptr the reply still has its FILNAM parameter.
  const Case cases[] = {
      {"alternate-index handle", &open.alt, "ignored", Named("alt.idx")},
      {"data file of an alternate-index open", &open.data, nullptr, Named("alt.idx")},
      {"primary-index handle of a keyed open", &prm, nullptr, Named("data.file")},
      {"no open: ptr", nullptr, "given.name", Named("given.name")},
      {"no open, no ptr: null name", nullptr, nullptr, std::string(1, '\0')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t result = 0;
    EXPECT_EQ(BldErrMsg(CP_RPY_120E, SEV_ERROR, c.pOfi, 0, 0, 0, c.ptr, &result), 0);
    std::vector<Reply> got = TakeReplies();
    ASSERT_EQ(got.size(), 1u);
    const Param *name = got[0].find(QELRUN_CP_FILNAM);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), c.name);
  }
}

// ---- operating-system return codes ----------------------------------------------------

TEST_F(RepliesTest, OsErrorCodePointGoesThroughErrMsg) {
  uint16_t result = 0;
  // For CP_OS_ERROR the variable argument is the operating-system return code, and the reply's own
  // code point is chosen from it: ERROR_FILE_NOT_FOUND becomes 0x120E.
  EXPECT_EQ(BldErrMsg(CP_OS_ERROR, SEV_SEVERE, nullptr, ERROR_FILE_NOT_FOUND, 0, 0, "missing.dat",
                      &result),
            0);
  EXPECT_EQ(result, SEV_SEVERE);   // Err_Msg stored 8, then svrcod 16 was merged in
  std::vector<Reply> got = TakeReplies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cp, CP_RPY_120E);
  ASSERT_NE(got[0].find(QELRUN_CP_FILNAM), nullptr);
  EXPECT_EQ(got[0].find(QELRUN_CP_FILNAM)->text(), Named("missing.dat"));
  // The logged reply keeps the severity 8 set by Err_Msg; the caller's 16 raises only the result
  // field.
  EXPECT_EQ(got[0].find(QELRUN_CP_SVRCOD)->num(), SEV_ERROR);

  // With an open, the name is the open's file.
  AltIndexOpen open;
  // result still holds 16 from the first call. Finding 8 afterwards shows that it is overwritten
  // and not merged with its old content.
  EXPECT_EQ(BldErrMsg(CP_OS_ERROR, SEV_OK, &open.alt, ERROR_DISK_FULL, 0, 0, nullptr, &result), 0);
  EXPECT_EQ(result, SEV_ERROR);
  got = TakeReplies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cp, CP_RPY_120F);
  EXPECT_EQ(got[0].find(QELRUN_CP_FILNAM)->text(), Named("alt.idx"));
}

TEST_F(RepliesTest, ErrMsgMapsEveryReturnCode) {
  AltIndexOpen open;
  // Different numbers show where a value was taken from: 77 can only be the handle passed in,
  // while 55 would mean that the base link's handle was used by mistake.
  open.alt.hFile = 77;
  open.data.hFile = 55;
  // Set on the data file's OFI only, so the 12 expected for a lock violation proves that the
  // record number is read through the base link.
  open.data.curRecNbr = 12;
  // Differs from the open's name, so each case tells whether the reply names the file given by the
  // caller or the one behind the open.
  const char *given = "given.name";

  // What to look for in the reply: one parameter and its value.
  struct Case {
    uint16_t rc;
    uint16_t reply;
    // A case checks one parameter. A return code with two parameters worth checking is listed
    // twice, as ERROR_SHARING_VIOLATION is for its name and its diagnostic.
    uint16_t paramCp;
    uint32_t num;         // for numeric parameters
    // Null selects the numeric comparison with num.
    const char *name;     // for name parameters
  };
  const Case cases[] = {
      {ERROR_INVALID_FUNCTION, 0x1250, QELRUN_CP_CODPNT, 77, nullptr},
      {ERROR_FILE_NOT_FOUND, 0x120E, QELRUN_CP_FILNAM, 0, "given.name"},
      {ERROR_PATH_NOT_FOUND, 0x120E, QELRUN_CP_FILNAM, 0, "given.name"},
      {ERROR_TOO_MANY_OPEN_FILES, 0x1244, QELRUN_CP_FILNAM, 0, "given.name"},
      {ERROR_ACCESS_DENIED, 0x123B, QELRUN_CP_FILNAM, 0, "alt.idx"},
      {ERROR_INVALID_HANDLE, 0x1257, QELRUN_CP_SRVDGN, 77, nullptr},
      {ERROR_DIRECT_ACCESS_HANDLE, 0x1257, QELRUN_CP_SRVDGN, 77, nullptr},
      {ERROR_INVALID_ACCESS, 0x1230, QELRUN_CP_ACCMTHCL, 77, nullptr},
      {ERROR_NOT_SAME_DEVICE, 0x124F, QELRUN_CP_NEWFILNM, 0, "given.name"},
      {ERROR_SHARING_VIOLATION, 0x120D, QELRUN_CP_FILNAM, 0, "given.name"},
      {ERROR_SHARING_VIOLATION, 0x120D, QELRUN_CP_SRVDGN, 0, nullptr},
      // In use by another system: the same reply, told apart by its diagnostic.
      {ERROR_SHARING_OTHER_SYSTEM, 0x120D, QELRUN_CP_FILNAM, 0, "given.name"},
      {ERROR_SHARING_OTHER_SYSTEM, 0x120D, QELRUN_CP_SRVDGN, ERROR_SHARING_OTHER_SYSTEM, nullptr},
      {ERROR_LOCK_VIOLATION, 0x124A, QELRUN_CP_RECNBR, 12, nullptr},
      {ERROR_SHARING_BUFFER_EXCEEDED, 0x1233, QELRUN_CP_SRVDGN, 77, nullptr},
      {ERROR_BUFFER_OVERFLOW, 0x1233, QELRUN_CP_SRVDGN, 77, nullptr},
      {ERROR_INSUFFICIENT_BUFFER, 0x1233, QELRUN_CP_FILNAM, 0, "alt.idx"},
      {ERROR_INVALID_PARAMETER, 0x1251, QELRUN_CP_CODPNT, 77, nullptr},
      {ERROR_DRIVE_LOCKED, 0x1237, QELRUN_CP_SRVDGN, 0, nullptr},
      {ERROR_BROKEN_PIPE, 0xF207, QELRUN_CP_SRVDGN, 0, nullptr},
      {ERROR_PIPE_BUSY, 0xF207, QELRUN_CP_SRVDGN, 0, nullptr},
      {ERROR_DISK_FULL, 0x120F, QELRUN_CP_FILNAM, 0, "alt.idx"},
      {ERROR_FILENAME_EXCED_RANGE, 0x1212, QELRUN_CP_FILNAM, 0, "given.name"},
      // Anything else, 0 included: unexpected system condition, diagnostic 2.
      {0, 0x1254, QELRUN_CP_SRVDGN, 2, nullptr},
      {ERROR_NOT_ENOUGH_MEMORY, 0x1254, QELRUN_CP_SRVDGN, 2, nullptr},
      {ERROR_SEM_OWNER_DIED, 0x1254, QELRUN_CP_SRVDGN, 2, nullptr},
      {0xFFFF, 0x1254, QELRUN_CP_SRVDGN, 2, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "return code " << c.rc);
    uint16_t result = 0;
    EXPECT_EQ(Err_Msg(c.rc, &open.alt, given, &result), 0);
    // The severity does not depend on the return code: even 0 is reported as an error.
    EXPECT_EQ(result, SEV_ERROR);
    std::vector<Reply> got = TakeReplies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cp, c.reply);
    EXPECT_EQ(got[0].find(QELRUN_CP_SVRCOD)->num(), SEV_ERROR);
    const Param *p = got[0].find(c.paramCp);
    ASSERT_NE(p, nullptr);
    if (c.name != nullptr) {
      EXPECT_EQ(p->text(), Named(c.name));
    } else {
      EXPECT_EQ(p->num(), c.num);
    }
  }
}

// Without an open there is no current record to read, so the number falls back to 0 and the name
// comes from the argument.
TEST_F(RepliesTest, LockViolationWithoutOpenCarriesRecordZero) {
  uint16_t result = 0;
  EXPECT_EQ(Err_Msg(ERROR_LOCK_VIOLATION, nullptr, "f.dat", &result), 0);
  EXPECT_EQ(result, SEV_ERROR);
  std::vector<Reply> got = TakeReplies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cp, CP_RPY_124A);
  EXPECT_EQ(got[0].find(QELRUN_CP_RECNBR)->num(), 0u);
  EXPECT_EQ(got[0].find(QELRUN_CP_FILNAM)->text(), Named("f.dat"));
}

// ---- tracing ---------------------------------------------------------------------------

std::vector<uint8_t> AddrBytes(const void *p) {
  // The trace holds the low 32 bits of an address, so the expected value is cut the same way on a
  // 64-bit system. A null pointer gives four zero bytes.
  return Le(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), 4);
}

// Compares number, label and data; the first field of an entry is left out. The fatal size check
// ends only this helper, and the calling test goes on.
void ExpectEntries(const std::vector<TraceEntry> &got, const std::vector<TraceEntry> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "entry " << i << " " << want[i].label);
    EXPECT_EQ(got[i].entryNo, want[i].entryNo);
    EXPECT_EQ(got[i].label, want[i].label);
    EXPECT_EQ(got[i].data, want[i].data);
  }
}

// Lists entries 5 to 11, which BldErrMsg writes on entry, in order. Record count and number are
// fixed at 0, so a test using this must pass 0 for both. The text of ptr is expected without its
// terminating null, and a null ptr changes the label of entry 11 and leaves it without data.
std::vector<TraceEntry> BldErrMsgEntries(uint16_t cp, uint16_t svrcod, const void *pOfi,
                                         uint32_t variable, const char *ptr) {
  std::vector<TraceEntry> v = {
      {"", 5, "BldErrMsg:codepoint", Le(cp, 2)},
      {"", 6, "BldErrMsg:svrcod", Le(svrcod, 2)},
      {"", 7, "BldErrMsg:Ofiptr", AddrBytes(pOfi)},
      {"", 8, "BldErrMsg:variable", Le(variable, 4)},
      {"", 9, "BldErrMsg:reccnt", Le(0, 4)},
      {"", 10, "BldErrMsg:recnbr", Le(0, 4)},
  };
  if (ptr != nullptr)
    v.push_back({"", 11, "BldErrMsg:ptr", Bytes(ptr)});
  else
    v.push_back({"", 11, "BldErrMsg:ptr is NULL", {}});
  return v;
}

TEST_F(RepliesTest, TracesItsParametersWhenTracingIsOn) {
  TraceCapture trace;
  trace.Start(TRC_REPLY);
  AltIndexOpen open;
  uint16_t result = 0;

  EXPECT_EQ(BldErrMsg(CP_RPY_120E, SEV_ERROR, &open.alt, 5, 0, 0, "f.dat", &result), 0);
  ExpectEntries(trace.Entries("QELLDMER"), BldErrMsgEntries(0x120E, 8, &open.alt, 5, "f.dat"));

  // Entries add up over calls, so the capture is emptied before each call to be compared.
  trace.Clear();
  EXPECT_EQ(BldErrMsg(0x1202, SEV_OK, nullptr, 0, 0, 0, nullptr, &result), SEV_SEVERE);
  std::vector<TraceEntry> want = BldErrMsgEntries(0x1202, 0, nullptr, 0, nullptr);
  // The parameters are traced before the code point is looked up, so an unknown one gives the
  // seven usual entries and then number 12.
  want.push_back({"", 12, "BldErrMsg:Invalid codepoint:codepoint", Le(0x1202, 2)});
  ExpectEntries(trace.Entries("QELLDMER"), want);

  // An unlisted return code: Err_Msg's entries, then those of the 0x1254 reply.
  trace.Clear();
  EXPECT_EQ(Err_Msg(999, nullptr, nullptr, &result), 0);
  want = {{"", 1, "Err_Msg:return code", Le(999, 2)},
          {"", 2, "Err_Msg:Ofiptr", Le(0, 4)},
          {"", 3, "Err_Msg:File Name is NULL", {}},
          {"", 4, "Err_Msg:Invalid return code:code", Le(999, 2)}};
  // Err_Msg reports through BldErrMsg, so entries 5 to 11 follow its own 1 to 4. They show what it
  // passes on for an unlisted code: reply 0x1254, severity 8 and diagnostic 2.
  for (const TraceEntry &e : BldErrMsgEntries(0x1254, 8, nullptr, 2, nullptr)) want.push_back(e);
  ExpectEntries(trace.Entries("QELLDMER"), want);
  QelRunClearReplies();

  // Another group only: nothing from the reply builder.
  trace.Clear();
  ASSERT_EQ(QelRunSetTraceLevelMask(0x01), 0u);
  // The reply is built and logged as usual; the trace mask affects only the entries.
  EXPECT_EQ(BldErrMsg(CP_RPY_120E, SEV_ERROR, nullptr, 0, 0, 0, "f.dat", &result), 0);
  EXPECT_TRUE(trace.Entries("QELLDMER").empty());
}

}  // namespace
