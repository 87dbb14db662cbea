// DDM dates and their conversions, the change-date check, and the date
// synchronisation of a file family.
#include "attributes/attr_fixture.h"

namespace attrtest {
namespace {

// The digits follow the header without a closing NUL, so the length has to be given explicitly.
std::string Digits(const DdmDate &d) {
  return std::string(reinterpret_cast<const char *>(d.b) + DDM_HDR, kDdmDateDigits);
}

// The year counts from 1980: 44 is 2024, and 127, the most its seven bits hold, is 2107. Nothing
// is checked here; the cast and the bit field would silently cut a larger value, so callers must
// stay within the field widths.
FDATE MkDate(unsigned year80, unsigned month, unsigned day) {
  FDATE d{};
  d.year = static_cast<USHORT>(year80);
  d.month = static_cast<USHORT>(month);
  d.day = static_cast<USHORT>(day);
  return d;
}
// Seconds are held in units of two: 15 stands for 30 seconds and 29 for 58. Values such as 24
// hours or 30 units fit the bit fields though they are no valid time, which lets the tests build
// them.
FTIME MkTime(unsigned hours, unsigned minutes, unsigned twosecs) {
  FTIME t{};
  t.hours = static_cast<USHORT>(hours);
  t.minutes = static_cast<USHORT>(minutes);
  t.twosecs = static_cast<USHORT>(twosecs);
  return t;
}

// ---- conversions --------------------------------------------------------------------

TEST(DdmDate, PackedDatesConvertAtTheirBoundaries) {
  // Worked through for the upper limit: year 127 gives 2107 and 29 units give 58 seconds, hence
  // 21071231235958. The refused rows each break one limit, by a value that its bit field can still
  // hold.
  struct Case {
    FDATE d;
    FTIME t;
    const char *digits;  // null: refused with 87
  } cases[] = {
      {MkDate(0, 1, 1), MkTime(0, 0, 0), "19800101000000"},
      {MkDate(127, 12, 31), MkTime(23, 59, 29), "21071231235958"},
      {MkDate(20, 6, 15), MkTime(10, 15, 15), "20000615101530"},
      {MkDate(0, 0, 0), MkTime(0, 0, 0), "19800000000000"},  // zero month and day accepted
      {MkDate(0, 13, 1), MkTime(0, 0, 0), nullptr},
      {MkDate(0, 15, 31), MkTime(0, 0, 0), nullptr},
      {MkDate(0, 1, 1), MkTime(24, 0, 0), nullptr},
      {MkDate(0, 1, 1), MkTime(31, 0, 0), nullptr},
      {MkDate(0, 1, 1), MkTime(0, 60, 0), nullptr},
      {MkDate(0, 1, 1), MkTime(0, 0, 30), nullptr},
  };
  for (const Case &c : cases) {
    DdmDate d{};
    // Filled with x so that a refusal can be seen to leave the first byte as it was.
    std::memset(d.b, 'x', sizeof d.b);
    uint16_t rc = FDateFTime_ConvertToDDMDate(c.d, c.t, &d);
    if (c.digits == nullptr) {
      EXPECT_EQ(rc, ERROR_INVALID_PARAMETER);
      EXPECT_EQ(d.b[0], 'x');
      // A packed date that cannot be converted counts as different; the comparison has no separate
      // error result.
      EXPECT_EQ(FDateFTime_CompareToDDMDate(c.d, c.t, d), -1);
      continue;
    }
    ASSERT_EQ(rc, 0) << c.digits;
    // 6 bytes of header and 14 digits.
    EXPECT_EQ(QelObjLen(d.b), 20u);
    EXPECT_EQ(QelObjCp(d.b), 0x000F);
    EXPECT_EQ(Digits(d), c.digits);
    EXPECT_EQ(FDateFTime_CompareToDDMDate(c.d, c.t, d), 0);
  }
}

TEST(DdmDate, CompareFindsADifferenceInEachField) {
  FDATE fd = MkDate(44, 3, 9);
  FTIME ft = MkTime(10, 15, 15);
  DdmDate d{};
  ASSERT_EQ(FDateFTime_ConvertToDDMDate(fd, ft, &d), 0);
  ASSERT_EQ(Digits(d), "20240309101530");
  for (uint32_t i = 0; i < kDdmDateDigits; ++i) {
    DdmDate e = d;
    // Swaps one digit for a different one, 9 becoming 8 and anything else 9, so each round differs
    // from the file's date in exactly one position.
    e.b[DDM_HDR + i] = e.b[DDM_HDR + i] == '9' ? '8' : '9';
    EXPECT_EQ(FDateFTime_CompareToDDMDate(fd, ft, e), -1) << i;
  }
  // The header plays no part.
  DdmDate e = d;
  QelPut32(e.b, 0);
  EXPECT_EQ(FDateFTime_CompareToDDMDate(fd, ft, e), 0);
}

TEST(DdmDate, SystemDatesConvertAtTheirBoundaries) {
  // Here the seconds are whole, not in units of two, and the year is written in full, so the upper
  // limit is the last one of four digits. Zero month and day are accepted, as they are for packed
  // dates.
  struct Case {
    OSDATE o;
    const char *digits;
  } cases[] = {
      {{9999, 12, 31, 23, 59, 59}, "99991231235959"},
      {{0, 0, 0, 0, 0, 0}, "00000000000000"},
      {{2024, 2, 29, 0, 0, 1}, "20240229000001"},  // odd seconds stay
      {{10000, 1, 1, 0, 0, 0}, nullptr},
      {{2024, 13, 1, 0, 0, 0}, nullptr},
      {{2024, 1, 32, 0, 0, 0}, nullptr},
      {{2024, 1, 1, 24, 0, 0}, nullptr},
      {{2024, 1, 1, 0, 60, 0}, nullptr},
      {{2024, 1, 1, 0, 0, 60}, nullptr},
  };
  for (const Case &c : cases) {
    DdmDate d{};
    uint16_t rc = DateConvert(&c.o, &d);
    if (c.digits == nullptr) {
      EXPECT_EQ(rc, ERROR_INVALID_PARAMETER) << c.o.year << "-" << int{c.o.month};
      // The buffer started zeroed, so a length of 0 means that a refusal wrote no header.
      EXPECT_EQ(QelObjLen(d.b), 0u);
      continue;
    }
    ASSERT_EQ(rc, 0) << c.digits;
    EXPECT_EQ(QelObjLen(d.b), 20u);
    EXPECT_EQ(Digits(d), c.digits);
  }
}

TEST(DdmDate, NumberToDigitsPadsDropsAndUsesLetters) {
  // Exactly width characters are produced, with zeros in front when the number is short and the
  // high digits dropped when it is long: 12345 in two places leaves 45. Digits above 9 go on
  // through the letters, so 35 in base 36 is Z.
  struct Case {
    uint32_t value, width, base;
    const char *out;
  } cases[] = {
      {5, 3, 10, "005"}, {12345, 2, 10, "45"}, {0, 4, 10, "0000"},
      {255, 2, 16, "FF"}, {35, 1, 36, "Z"},    {4294967295u, 10, 10, "4294967295"},
  };
  for (const Case &c : cases) {
    char buf[16];
    // The # after the last digit must survive, since callers place digits inside larger fields
    // where a closing NUL would overwrite what follows.
    std::memset(buf, '#', sizeof buf);
    NumberToDigits(c.value, buf, c.width, c.base);
    EXPECT_EQ(std::string(buf, c.width), c.out);
    EXPECT_EQ(buf[c.width], '#');  // no NUL
  }
}

// ---- the change-date check ----------------------------------------------------------

class ChangeDate : public AttrFixture {
 protected:
  // A file of the given version whose change date the library has kept.
  std::string KeptFile(const char *version) {
    std::string f = NewFile("ORDERS");
    // Set before the attributes are written, because the write by name stores the last-write time
    // it finds as the file's change date. The new file has no version or kept date yet, so this
    // first write meets no check.
    SetMTime(f, 1500000000);
    ObjList l;
    l.name(CP_VERSION, version).num(CP_RECLEN, 10);
    // EXPECT and not ASSERT, which returns from the function without a value and so does not
    // compile in one that returns a string.
    EXPECT_EQ(SetAttributeByName(f.c_str(), l.data(), QELRUN_NEW_POOL), SEV_OK);
    EXPECT_EQ(DateEaDigits(RawEa(f, ".DDM_FILCHGDT")), DigitsOf(1500000000));
    EXPECT_TRUE(TakeReplies().empty());
    return f;
  }
  // Another program writes the file's last-write time.
  void Touch(const std::string &f) {
    // Run as a separate process, so the library has no part in the change and its kept date goes
    // stale. The seconds are even and therefore come back unchanged from the two-second units.
    ASSERT_EQ(LdmRun({"/usr/bin/touch", "-m", "-d", "2001-02-03 04:05:06", f}), 0);
  }
};

TEST_F(ChangeDate, WarnsOnceAfterAnotherProgramWroteTheFile) {
  std::string f = KeptFile(kDdmVersion);
  Touch(f);
  ObjList l;
  l.num(CP_RECLEN, 20);
  // The kept date is still that of KeptFile while the file now carries the touched time. The
  // difference only warns: severity 4 is returned, but the attributes are written all the same.
  EXPECT_EQ(SetAttributeByName(f.c_str(), l.data(), QELRUN_NEW_POOL), SEV_WARNING);
  auto r = TakeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cp, CP_RPY_125A);
  EXPECT_EQ(r[0].num(QELRUN_CP_SVRCOD), 4u);
  EXPECT_EQ(r[0].num(QELRUN_CP_SRVDGN), 1u);
  EXPECT_EQ(r[0].text(QELRUN_CP_FILNAM), f);
  // The write went ahead, and the new change date is the touched one.
  EXPECT_EQ(QelObjRead32(RawEa(f, ".DDM_RECLEN").data()), 20u);
  EXPECT_EQ(DateEaDigits(RawEa(f, ".DDM_FILCHGDT")), "20010203040506");

  // The write that warned also stored the touched time as the new change date, so the same call
  // now finds both dates equal. Without that refresh the warning would come back on each write.
  EXPECT_EQ(SetAttributeByName(f.c_str(), l.data(), QELRUN_NEW_POOL), SEV_OK);
  EXPECT_TRUE(TakeReplies().empty());
  EXPECT_EQ(FileSpec_FilChgDt_Verify(f.c_str()), SEV_OK);
}

TEST_F(ChangeDate, OldVersionAndMissingAttributesAreNeverChecked) {
  std::string f = KeptFile(kDdmVersionUnchecked);
  Touch(f);
  EXPECT_EQ(FileSpec_FilChgDt_Verify(f.c_str()), SEV_OK);
  EXPECT_TRUE(TakeReplies().empty());

  // No version, or no change date: no check.
  std::string g = NewFile("G");
  WriteByHandle(g, ObjList().num(CP_RECLEN, 1));
  EXPECT_EQ(FileSpec_FilChgDt_Verify(g.c_str()), SEV_OK);
  DdmDate zero{};
  // The version decides before the dates are looked at: null and "01.00" skip the check even
  // though the zeroed date matches no file, while "01.02" below makes it.
  EXPECT_EQ(FilChgDt_Verify(nullptr, g.c_str(), zero), SEV_OK);
  EXPECT_EQ(FilChgDt_Verify("01.00", g.c_str(), zero), SEV_OK);
  EXPECT_TRUE(TakeReplies().empty());
  // Checked, against a date that differs.
  EXPECT_EQ(FilChgDt_Verify("01.02", g.c_str(), zero), SEV_WARNING);
  EXPECT_EQ(TakeReplies().size(), 1u);
}

TEST_F(ChangeDate, CheckOfAMissingFileFails) {
  DdmDate zero{};
  std::string f = Path("gone");
  // The file's own date has to be read before anything can be compared, so a missing file is an
  // error of its own and not a mere difference.
  EXPECT_EQ(FilChgDt_Verify("01.02", f.c_str(), zero), SEV_ERROR);
  auto r = TakeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cp, CP_RPY_120E);
  EXPECT_EQ(r[0].text(QELRUN_CP_FILNAM), f);
}

// ---- date synchronisation of a family ------------------------------------------------

// A record file ORD with its primary index ORD.PIX and two alternate indexes
// A1 and A2, naming each other as the library does; every member has a last-
// write time of its own (odd seconds and nanoseconds included).
class FamilySync : public AttrFixture {
 protected:
  // The order is relied on: kTimes runs parallel to it, and index 0 is the base file, which the
  // checks treat differently from its indexes.
  const char *kMembers[4] = {"ORD", "ORD.PIX", "A1", "A2"};
  void SetUp() override {
    // Must come first, as the fixture's own setup is what NewFile and Path build on.
    AttrFixture::SetUp();
    ObjList alt;
    {
      std::vector<uint8_t> names;
      for (const char *n : {"A1", "A2"}) {
        // Large enough for these names: header 6, two characters and a NUL make 9 bytes. The
        // objects are put end to end to form the value of the one list attribute.
        uint8_t o[16];
        uint32_t len = AttrNameObjWrite(o, CP_FILNAMOBJ, n, 0);
        names.insert(names.end(), o, o + len);
      }
      alt.raw(CP_ALTINDLS, std::string(names.begin(), names.end()));
    }
    alt.name(CP_PRMINDEX, "ORD.PIX").name(CP_VERSION, kDdmVersion);
    WriteByHandle(NewFile("ORD"), alt);
    // The links back differ by kind: the primary index names its base in a fixed-size CP_BASEFILE,
    // the alternate indexes in CP_BASFILNM. The synchronisation has to follow either to reach the
    // base file from an index.
    WriteByHandle(NewFile("ORD.PIX"), ObjList().name(CP_BASEFILE, "ORD", ATTR_BASEFILE_LEN));
    WriteByHandle(NewFile("A1"), ObjList().name(CP_BASFILNM, "ORD"));
    WriteByHandle(NewFile("A2"), ObjList().name(CP_BASFILNM, "ORD"));
    // Left until all the members exist with their attributes, so that nothing done in the setup
    // can disturb the times.
    for (int i = 0; i < 4; ++i) SetMTime(Path(kMembers[i]), kTimes[i], 123456789);
  }
  // Odd on purpose of the check: a packed date holds only even seconds, so a time put back from
  // one would be a second off and be noticed.
  static constexpr time_t kTimes[4] = {1600000001, 1600003333, 1600007777, 1600011111};
};

TEST_F(FamilySync, AnyMemberSyncsTheWholeFamilyAndKeepsItsTimes) {
  for (const char *start : kMembers) {
    SCOPED_TRACE(start);
    // Clears what the previous starting member's run wrote, so each start has to bring about all
    // the dates by itself. The result is ignored because in the first round there is nothing to
    // remove.
    for (const char *m : kMembers)
      for (const char *ea : {".DDM_FILCHGDT", ".DDM_LSTACCDT", ".DDM_BASCHGDT"})
        (void)removexattr(Path(m).c_str(), (std::string("user.") + ea).c_str());
    std::vector<struct timespec> before;
    for (const char *m : kMembers) before.push_back(MTime(Path(m)));

    EXPECT_EQ(FileSpec_DateTime_SyncToFS(Path(start).c_str()), SEV_OK);
    EXPECT_TRUE(TakeReplies().empty());

    for (int i = 0; i < 4; ++i) {
      std::string p = Path(kMembers[i]);
      struct timespec after = MTime(p);
      EXPECT_EQ(after.tv_sec, before[i].tv_sec) << kMembers[i];
      // The nanoseconds are compared too: writing the dates must leave the last-write time whole,
      // not rounded to what a DDM date can express.
      EXPECT_EQ(after.tv_nsec, before[i].tv_nsec) << kMembers[i];
      EXPECT_EQ(DateEaDigits(RawEa(p, ".DDM_FILCHGDT")), DigitsOf(kTimes[i])) << kMembers[i];
      EXPECT_EQ(RawEa(p, ".DDM_LSTACCDT").size(), 26u) << kMembers[i];
      if (i == 0) {
        // The base file carries no base change date; each index does, and it is the base file's
        // time, not the index's own.
        EXPECT_EQ(RawEa(p, ".DDM_BASCHGDT"), "");
      } else {
        EXPECT_EQ(DateEaDigits(RawEa(p, ".DDM_BASCHGDT")), DigitsOf(kTimes[0])) << kMembers[i];
      }
    }
  }
}

TEST_F(FamilySync, ABaseFileHeldElsewhereIsSkippedAndItsIndexesStillSyncFault) {
  // The first EA write is the base file's: it meets a sharing violation.
  ASSERT_EQ(PlatFaultSet("DosSetPathInfo", 1, ERROR_SHARING_VIOLATION, 1), NO_ERROR);
  EXPECT_EQ(FileSpec_DateTime_SyncToFS(Path("A1").c_str()), SEV_OK);
  PlatFaultClearAll();
  EXPECT_TRUE(TakeReplies().empty());
  EXPECT_EQ(RawEa(Path("ORD"), ".DDM_FILCHGDT"), "");
  // The indexes still receive the base file's time although its own EA could not be written, so
  // that time cannot come from the stored attribute.
  for (const char *m : {"ORD.PIX", "A1", "A2"})
    EXPECT_EQ(DateEaDigits(RawEa(Path(m), ".DDM_BASCHGDT")), DigitsOf(kTimes[0])) << m;
}

TEST_F(FamilySync, AMissingMemberEndsTheSyncWithItsReply) {
  ASSERT_EQ(unlink(Path("A1").c_str()), 0);
  EXPECT_EQ(FileSpec_DateTime_SyncToFS(Path("ORD").c_str()), SEV_ERROR);
  auto r = TakeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cp, CP_RPY_120E);
  EXPECT_EQ(r[0].text(QELRUN_CP_FILNAM), Path("A1"));
  // A2 comes after the failure and is left alone.
  EXPECT_EQ(RawEa(Path("A2"), ".DDM_BASCHGDT"), "");
  // Members are handled in turn and a failure undoes nothing: the primary index, dealt with before
  // A1, keeps the date it was given.
  EXPECT_EQ(RawEa(Path("ORD.PIX"), ".DDM_BASCHGDT").size(), 26u);
}

TEST_F(FamilySync, AStatusFailureIsReportedWithThePathFault) {
  // The sync reads each member's status; the base file's read fails.
  ASSERT_EQ(PlatFaultSet("DosQueryPathInfo", 2, ERROR_ACCESS_DENIED, 1), NO_ERROR);
  uint16_t sev = FileSpec_DateTime_SyncToFS(Path("ORD").c_str());
  PlatFaultClearAll();
  EXPECT_EQ(sev, SEV_ERROR);
  auto r = TakeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cp, CP_RPY_123B);
  EXPECT_EQ(r[0].text(QELRUN_CP_FILNAM), Path("ORD"));
}

// ---- family names that would leave the directory --------------------------------------

TEST(FamilyName, OnlyBareFileNamesAreFamilyNames) {
  // Dots are harmless as part of a longer name; only a name that is exactly one or two dots is
  // refused, along with the empty name and any that contains a slash, even at its end.
  for (const char *ok : {"ORD", "ORD.PIX", ".x", "..x", "x..", "a b", "\xe4"})
    EXPECT_TRUE(AttrFamilyNameOk(ok, static_cast<uint32_t>(std::strlen(ok)))) << ok;
  for (const char *bad : {"", ".", "..", "/", "a/b", "../victim.txt", "/etc/passwd", "x/"})
    EXPECT_FALSE(AttrFamilyNameOk(bad, static_cast<uint32_t>(std::strlen(bad)))) << bad;
  // The length is passed as 3 because strlen would stop at the NUL and present the acceptable name
  // a.
  EXPECT_FALSE(AttrFamilyNameOk("a\0b", 3));
}

// A family in a directory of its own, one of whose names is made to point
// out of it (or at the directory itself): the synchronisation is refused
// with the damaged-attributes reply naming the file that holds the name, and
// no file, inside the family or out, gets a date written.
TEST_F(AttrFixture, FamilySyncRefusesANameThatLeavesTheDirectory) {
  struct Case {
    const char *holder;  // the member whose attribute is spoilt
    uint16_t cp;
    const char *name;    // for CP_ALTINDLS the second of the two entries
    const char *start;   // the member the synchronisation is run on
  } cases[] = {
      {"ORD.PIX", CP_BASEFILE, "../victim.txt", "ORD.PIX"},
      {"A1", CP_BASFILNM, "..", "A1"},
      {"ORD", CP_PRMINDEX, "../victim.txt", "ORD"},
      {"ORD", CP_PRMINDEX, ".", "A2"},          // met in the base file's list
      {"ORD", CP_ALTINDLS, "../victim.txt", "A1"},
      {"ORD", CP_ALTINDLS, "", "ORD"},
  };
  // Lies in the parent of the family directories made below, so "../victim.txt" leads to a file
  // that really exists and a refusal cannot be put down to a missing one.
  std::string victim = NewFile("victim.txt");
  SetMTime(victim, 1600000001);
  int iCase = 0;
  for (const Case &c : cases) {
    // A new directory for each case keeps one case's spoilt names and any dates away from the
    // next.
    std::string dir = "fam" + std::to_string(iCase++);
    SCOPED_TRACE(dir);
    ASSERT_EQ(mkdir(Path(dir).c_str(), 0700), 0);
    auto member = [&](const char *n) { return Path(dir + "/" + n); };
    auto altList = [](const char *second) {
      std::string names;
      for (const char *n : {"A1", second}) {
        uint8_t o[300];
        uint32_t len = AttrNameObjWrite(o, CP_FILNAMOBJ, n, 0);
        names.append(reinterpret_cast<char *>(o), len);
      }
      return names;
    };
    bool spoilt = false;
    // Hands back the good name unless both the holder and the attribute are those of the case, and
    // records that the swap took place.
    auto nameOf = [&](const char *holder, uint16_t cp, const char *good) {
      if (std::strcmp(holder, c.holder) != 0 || cp != c.cp) return good;
      spoilt = true;
      return c.name;
    };
    for (const char *n : {"ORD", "ORD.PIX", "A1", "A2"}) (void)NewFile(dir + "/" + n);
    WriteByHandle(member("ORD"), ObjList()
                                     .raw(CP_ALTINDLS, altList(nameOf("ORD", CP_ALTINDLS, "A2")))
                                     .name(CP_PRMINDEX, nameOf("ORD", CP_PRMINDEX, "ORD.PIX"))
                                     .name(CP_VERSION, kDdmVersion));
    WriteByHandle(member("ORD.PIX"),
                  ObjList().name(CP_BASEFILE, nameOf("ORD.PIX", CP_BASEFILE, "ORD"), ATTR_BASEFILE_LEN));
    WriteByHandle(member("A1"), ObjList().name(CP_BASFILNM, nameOf("A1", CP_BASFILNM, "ORD")));
    WriteByHandle(member("A2"), ObjList().name(CP_BASFILNM, "ORD"));
    // Guards the table: a row whose holder and attribute match no nameOf call would leave the
    // family intact and test nothing. A2's link is written without nameOf, so a row naming A2 as
    // holder stops here.
    ASSERT_TRUE(spoilt);

    EXPECT_EQ(FileSpec_DateTime_SyncToFS(member(c.start).c_str()), SEV_ERROR);
    auto r = TakeReplies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cp, CP_RPY_125A);
    EXPECT_EQ(r[0].num(QELRUN_CP_SVRCOD), 8u);
    EXPECT_EQ(r[0].num(QELRUN_CP_SRVDGN), ATTR_DIAG_NAME_NOT_BARE);
    // The reply names the file holding the bad name, not the one the run began with: the fourth
    // case starts at A2 and must report ORD.
    EXPECT_EQ(r[0].text(QELRUN_CP_FILNAM), member(c.holder));
    // Good members are included because the names have to be checked before the first date is
    // written; a bad second entry in the index list must still leave ORD and A1 without dates. The
    // directory is there because it is what "." would lead to.
    for (const std::string &f : {member("ORD"), member("ORD.PIX"), member("A1"), member("A2"),
                                 victim, Path(dir)}) {
      EXPECT_EQ(RawEa(f, ".DDM_FILCHGDT"), "") << f;
      EXPECT_EQ(RawEa(f, ".DDM_LSTACCDT"), "") << f;
    }
    EXPECT_EQ(MTime(victim).tv_sec, 1600000001);
  }
}

}  // namespace
}  // namespace attrtest
