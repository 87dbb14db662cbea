// The file services: open actions, transfers and the file pointer, move,
// delete and directories, the directory search, file information and the
// file-handle limit.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <ctime>
#include <vector>

#include "common/ldmtest.h"
#include "platform/platform.h"

namespace {

// A sharing mode has to be given with the access mode: OPEN_ACCESS_READWRITE alone is refused with
// ERROR_INVALID_PARAMETER, as the last case of the first test shows.
constexpr ULONG kRW = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;
constexpr ULONG kOpenOrCreate = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;

class FileTest : public LdmTest {
 protected:
  // Opens or creates with an initial size of 0. On failure it records the path and returns
  // whatever the handle holds, normally the 0 it started with, so the test goes on. Inside this
  // class the name hides the system's open.
  HFILE open(const std::string &path, ULONG mode = kRW, ULONG flags = kOpenOrCreate) {
    HFILE h = 0;
    ULONG action = 0;
    EXPECT_EQ(DosOpen(path.c_str(), &h, &action, 0, 0, flags, mode, nullptr), NO_ERROR) << path;
    return h;
  }
  // The answer -1 stands for a file that cannot be found, so tests also use it to check that a
  // file was not created or is gone.
  static off_t size(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
};

TEST_F(FileTest, OpenActionsAndInitialSize) {
  // Each case opens with an initial size of 100. The last field is the size expected afterwards:
  // 100 when the file was created or replaced, 5 when the old "hello" stays, and -1 when no file
  // may exist. The action is checked only for opens that succeed.
  struct Case {
    bool exists;
    ULONG flags, mode;
    APIRET rc;
    ULONG action;
    off_t size;
  } cases[] = {
      {false, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
       OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYREADWRITE | OPEN_FLAGS_WRITE_THROUGH |
           OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_NOINHERIT,
       NO_ERROR, FILE_CREATED, 100},
      {false, kOpenOrCreate, kRW, NO_ERROR, FILE_CREATED, 100},
      {true, kOpenOrCreate, kRW, NO_ERROR, FILE_EXISTED, 5},  // size ignored
      {true, OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, NO_ERROR,
       FILE_EXISTED, 5},
      {true, OPEN_ACTION_REPLACE_IF_EXISTS, kRW, NO_ERROR, FILE_TRUNCATED, 100},
      {true, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, kRW, ERROR_OPEN_FAILED, 0, 5},
      {false, OPEN_ACTION_OPEN_IF_EXISTS, kRW, ERROR_OPEN_FAILED, 0, -1},
      {false, 0, kRW, ERROR_INVALID_PARAMETER, 0, -1},
      {false, kOpenOrCreate, 3 | OPEN_SHARE_DENYNONE, ERROR_INVALID_ACCESS, 0, -1},
      {false, kOpenOrCreate, OPEN_ACCESS_READWRITE, ERROR_INVALID_PARAMETER, 0, -1},
  };
  int i = 0;
  for (const Case &c : cases) {
    // The number is advanced here, so the failure messages below count the cases from 1 while the
    // file names count from 0.
    std::string f = Path("f" + std::to_string(i++));
    if (c.exists) LdmWriteFile(f, "hello");
    HFILE h = 0;
    ULONG action = 0;
    EXPECT_EQ(DosOpen(f.c_str(), &h, &action, 100, 0, c.flags, c.mode, nullptr), c.rc) << i;
    // The size is checked before the return code ends the round, so a refused open is also shown
    // to have neither created nor truncated the file.
    EXPECT_EQ(size(f), c.size) << i;
    if (c.rc != NO_ERROR) continue;
    EXPECT_EQ(action, c.action) << i;
    if (c.action == FILE_TRUNCATED) {
      EXPECT_EQ(LdmReadFile(f), std::string(100, '\0'));
    }
    if (c.action == FILE_EXISTED) {
      EXPECT_EQ(LdmReadFile(f), "hello");
    }
    EXPECT_EQ(DosClose(h), NO_ERROR);
  }
}

// Full names: absolute, "." and repeated slashes dropped, ".." taken back
// against the directory as it is (through a symbolic link, the link's
// target's parent), other links kept as named.
TEST_F(FileTest, FullNames) {
  ASSERT_EQ(mkdir(Path("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Path("a/b").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("a/b").c_str(), Path("lnk").c_str()), 0);
  // The current directory belongs to the whole process. It is saved here and put back at the end,
  // so later tests do not start inside this test's directory.
  std::string was = std::filesystem::current_path();
  std::filesystem::current_path(Path("a"));
  // The directory is resolved first because relative names are completed from the real current
  // directory; a link in the path to the test directory would otherwise make the expected names
  // differ.
  const std::string d = std::filesystem::canonical(Dir());
  struct {
    std::string given, full;
  } cases[] = {
      {"x", d + "/a/x"},
      {"./x", d + "/a/x"},
      {"b/../x", d + "/a/x"},
      {"../a/./b//x", d + "/a/b/x"},
      {d + "//a/./x", d + "/a/x"},
      {d + "/lnk/x", d + "/lnk/x"},                 // a link kept as named
      {d + "/lnk/../x", d + "/a/x"},                // ".." leaves the link's target
      {d + "/gone/../x", d + "/x"},                 // a directory not there: folded by text
      {"b/", d + "/a/b/"},
      {"/../..", "/"},
      {"/", "/"},
  };
  char buf[4096];
  for (const auto &c : cases) {
    EXPECT_EQ(PlatFullName(c.given.c_str(), buf, sizeof buf), NO_ERROR) << c.given;
    EXPECT_EQ(std::string(buf), c.full) << c.given;
  }
  // The marker shows that a failed call leaves the buffer as it was; it is checked after the three
  // failures below.
  std::strcpy(buf, "kept");
  EXPECT_EQ(PlatFullName("", buf, sizeof buf), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(PlatFullName(nullptr, buf, sizeof buf), ERROR_INVALID_PARAMETER);
  // The full name is d plus "/a/x", 4 more characters, and its NUL needs one more byte. A room of
  // d.size() + 4 is therefore one short, and d.size() + 5 is just enough.
  EXPECT_EQ(PlatFullName("x", buf, static_cast<ULONG>(d.size() + 4)), ERROR_BUFFER_OVERFLOW);
  EXPECT_STREQ(buf, "kept");
  EXPECT_EQ(PlatFullName("x", buf, static_cast<ULONG>(d.size() + 5)), NO_ERROR);
  std::filesystem::current_path(was);
}

TEST_F(FileTest, OpenNameErrors) {
  mkdir(Path("d").c_str(), 0755);
  // A missing directory, a directory opened as a file, a single name over the usual 255-byte limit
  // and one over the path limit as well each have to map to their own code.
  struct Case { std::string name; APIRET rc; } cases[] = {
      {Path("nodir/f"), ERROR_PATH_NOT_FOUND},
      {Path("d"), ERROR_ACCESS_DENIED},
      {Path(std::string(300, 'n')), ERROR_FILENAME_EXCED_RANGE},
      {Path(std::string(5000, 'n')), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case &c : cases) {
    HFILE h = 0;
    ULONG action = 0;
    EXPECT_EQ(DosOpen(c.name.c_str(), &h, &action, 0, 0, kOpenOrCreate, kRW, nullptr), c.rc)
        << c.name.substr(0, 80);
  }
  EXPECT_EQ(DosClose(12345), ERROR_INVALID_HANDLE);
}

// Past 4 GiB: the large-file seek, size and positioned transfers reach the
// bytes there (a sparse file), and the 32-bit seek refuses a position it
// cannot report, leaving the pointer where it was.
TEST_F(FileTest, LargeFileServicesReachPastFourGiB) {
  constexpr LONGLONG k4G = LONGLONG{1} << 32;
  HFILE h = open(Path("big"));
  LONGLONG pos = 0;
  ULONG n = 0, pos32 = 0;
  ASSERT_EQ(DosSetFileSizeL(h, k4G + 10), NO_ERROR);
  // The end is k4G + 10, so two bytes back is k4G + 8. The same offset cut to 32 bits would be 8,
  // which is where "lo" is written below to catch wrapping.
  ASSERT_EQ(DosSetFilePtrL(h, -2, FILE_END, &pos), NO_ERROR);
  EXPECT_EQ(pos, k4G + 8);
  ASSERT_EQ(DosWrite(h, "hi", 2, &n), NO_ERROR);
  // This write starts beyond the current end and makes the file 2 * k4G + 4 bytes long. The gap
  // stays a hole, so the test takes up little disk space.
  ASSERT_EQ(PlatWriteAt(h, 2 * k4G + 1, "far", 3, &n), NO_ERROR);
  ASSERT_EQ(PlatWriteAt(h, 8, "lo", 2, &n), NO_ERROR);   // where k4G + 8 would wrap to
  char buf[4] = {};
  ASSERT_EQ(PlatReadAt(h, k4G + 8, buf, 2, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, n), "hi");
  ASSERT_EQ(DosSetFilePtrL(h, 2 * k4G + 1, FILE_BEGIN, &pos), NO_ERROR);
  ASSERT_EQ(DosRead(h, buf, 3, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, n), "far");
  // The read of 3 bytes at 2 * k4G + 1 left the pointer at 2 * k4G + 4, so moving back by that
  // amount lands exactly on 0.
  ASSERT_EQ(DosSetFilePtrL(h, -(2 * k4G + 4), FILE_CURRENT, &pos), NO_ERROR);
  EXPECT_EQ(pos, 0);

  ASSERT_EQ(DosSetFilePtr(h, 5, FILE_BEGIN, &pos32), NO_ERROR);
  // The end of file, 2 * k4G + 4, does not fit the ULONG result. Both the reported position and
  // the real pointer must stay at 5, which the 64-bit seek after it confirms.
  EXPECT_EQ(DosSetFilePtr(h, 0, FILE_END, &pos32), ERROR_SEEK);
  EXPECT_EQ(pos32, 5u);
  ASSERT_EQ(DosSetFilePtrL(h, 0, FILE_CURRENT, &pos), NO_ERROR);
  EXPECT_EQ(pos, 5);
  // 5 - 6 is below the start of the file and counts as a negative seek, while the next call adds
  // INT64_MAX to the end of file and overflows, which is ERROR_SEEK.
  EXPECT_EQ(DosSetFilePtrL(h, -6, FILE_CURRENT, &pos), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(DosSetFilePtrL(h, INT64_MAX, FILE_END, &pos), ERROR_SEEK);
  EXPECT_EQ(PlatReadAt(h, -1, buf, 1, &n), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(DosSetFileSizeL(h, -1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosClose(h), NO_ERROR);
}

TEST_F(FileTest, ReadWriteAndFilePointer) {
  std::string f = Path("f");
  HFILE h = open(f);
  ULONG n = 0, pos = 0;
  ASSERT_EQ(DosWrite(h, "0123456789", 10, &n), NO_ERROR);
  EXPECT_EQ(n, 10u);
  char buf[32] = {};
  EXPECT_EQ(DosRead(h, buf, 5, &n), NO_ERROR);  // at the end of file
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(DosSetFilePtr(h, 2, FILE_BEGIN, &pos), NO_ERROR);
  // From position 2 only 8 of the 32 bytes asked for exist. A short read is a success, with the
  // count in n, and leaves the pointer at 10.
  EXPECT_EQ(DosRead(h, buf, 32, &n), NO_ERROR);  // short read up to the end
  EXPECT_EQ(std::string(buf, n), "23456789");
  // The three seeks count from different bases: 10 - 3 = 7 from the pointer, then 10 - 4 = 6 from
  // the end, and 10 - 11 = -1 from the end, which is refused and leaves pos at 6.
  EXPECT_EQ(DosSetFilePtr(h, -3, FILE_CURRENT, &pos), NO_ERROR);
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(DosSetFilePtr(h, -4, FILE_END, &pos), NO_ERROR);
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(DosSetFilePtr(h, -11, FILE_END, &pos), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(DosSetFilePtr(h, 0, 7, &pos), ERROR_INVALID_FUNCTION);

  // A positioned transfer leaves the pointer where seek + transfer would.
  EXPECT_EQ(PlatWriteAt(h, 20, "ab", 2, &n), NO_ERROR);
  EXPECT_EQ(DosSetFilePtr(h, 0, FILE_CURRENT, &pos), NO_ERROR);
  EXPECT_EQ(pos, 22u);
  EXPECT_EQ(PlatReadAt(h, 8, buf, 4, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, n), std::string("89\0\0", 4));
  EXPECT_EQ(DosRead(h, buf, 3, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, n), std::string("\0\0\0", 3));

  EXPECT_EQ(DosSetFileSize(h, 4), NO_ERROR);
  EXPECT_EQ(LdmReadFile(f), "0123");
  EXPECT_EQ(DosResetBuffer(h), NO_ERROR);
  // The handle value 0xFFFF asks for all of the process's files to be flushed, so it succeeds
  // without being an open handle.
  EXPECT_EQ(DosResetBuffer(0xFFFF), NO_ERROR);
  EXPECT_EQ(DosClose(h), NO_ERROR);
  EXPECT_EQ(DosRead(h, buf, 1, &n), ERROR_INVALID_HANDLE);

  // Each handle checks its own access, though the descriptor is read-write.
  HFILE ro = open(f, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE);
  HFILE wo = open(f, OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYNONE);
  EXPECT_EQ(DosWrite(ro, "x", 1, &n), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosSetFileSize(ro, 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosRead(wo, buf, 1, &n), ERROR_ACCESS_DENIED);
  // The new handle has its own pointer, starting at 0, so this overwrites the first byte of
  // "0123", and the read-only handle then sees "x123".
  EXPECT_EQ(DosWrite(wo, "x", 1, &n), NO_ERROR);
  EXPECT_EQ(DosRead(ro, buf, 4, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, n), "x123");
  DosClose(ro);
  DosClose(wo);
}

// Reads come from the handle's map of the file: a write through another
// handle is seen at once, a file another handle grew is read past the map,
// and a file another handle cut short answers as the end of file (no fault)
// though the map still spans the old size.
TEST_F(FileTest, MappedReadsFollowOtherHandlesWritesAndSizes) {
  std::string f = Path("m");
  HFILE a = open(f), b = open(f);
  std::vector<char> big(3 << 20, 'x');
  ULONG n = 0;
  char buf[16] = {};
  // The file is first made small so that the read through handle a happens at 8192 bytes. The
  // growth to 3 MiB comes later, through handle b, without a being told.
  ASSERT_EQ(PlatWriteAt(b, 0, big.data(), 8192, &n), NO_ERROR);
  ASSERT_EQ(PlatReadAt(a, 100, buf, 4, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, n), "xxxx");
  ASSERT_EQ(PlatWriteAt(b, 100, "new!", 4, &n), NO_ERROR);
  ASSERT_EQ(PlatReadAt(a, 100, buf, 4, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, n), "new!");

  ASSERT_EQ(PlatWriteAt(b, 0, big.data(), static_cast<ULONG>(big.size()), &n), NO_ERROR);
  ASSERT_EQ(PlatWriteAt(b, big.size() - 4, "tail", 4, &n), NO_ERROR);
  // Eight bytes are asked for with only four left before the end, so the read is short. The next
  // read starts two bytes earlier and gets "xx" before "tail".
  ASSERT_EQ(PlatReadAt(a, big.size() - 4, buf, 8, &n), NO_ERROR);  // short at the end
  EXPECT_EQ(std::string(buf, n), "tail");
  ASSERT_EQ(PlatReadAt(a, big.size() - 6, buf, 6, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, n), "xxtail");

  ASSERT_EQ(DosSetFileSize(b, 4096), NO_ERROR);
  // 2 MiB was inside the file before the cut. Touching a mapped page beyond the end of a file
  // raises SIGBUS, so the read has to notice the new size and answer 0 bytes instead.
  EXPECT_EQ(PlatReadAt(a, 2 << 20, buf, 4, &n), NO_ERROR);
  EXPECT_EQ(n, 0u);
  // The end is now 4096, so two of the four bytes remain.
  EXPECT_EQ(PlatReadAt(a, 4094, buf, 4, &n), NO_ERROR);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(PlatWriteAt(b, 5000, "back", 4, &n), NO_ERROR);
  EXPECT_EQ(PlatReadAt(a, 5000, buf, 4, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, n), "back");
  EXPECT_EQ(DosClose(a), NO_ERROR);
  EXPECT_EQ(DosClose(b), NO_ERROR);
}

TEST_F(FileTest, MoveNeverReplaces) {
  std::string a = Path("a"), b = Path("b");
  LdmWriteFile(a, "AAA");
  LdmWriteFile(b, "BB");
  // The system's plain rename would replace b silently; here the move is refused and both files
  // must keep their contents.
  EXPECT_EQ(DosMove(a.c_str(), b.c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(LdmReadFile(a), "AAA");
  EXPECT_EQ(LdmReadFile(b), "BB");
  EXPECT_EQ(DosMove(a.c_str(), Path("c").c_str()), NO_ERROR);
  EXPECT_EQ(LdmReadFile(Path("c")), "AAA");
  EXPECT_EQ(size(a), -1);
  EXPECT_EQ(DosMove(a.c_str(), Path("d").c_str()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DosMove(Path("c").c_str(), Path("nodir/c").c_str()), ERROR_PATH_NOT_FOUND);
  // /dev/shm is another file system than the test directory, as a rule.
  struct stat s1{}, s2{};
  // The cross-device case runs only where /dev/shm exists and is on another device, since
  // otherwise the move would simply succeed. The process number in the target name keeps parallel
  // runs apart.
  if (stat("/dev/shm", &s2) == 0 && stat(Dir().c_str(), &s1) == 0 && s1.st_dev != s2.st_dev) {
    std::string other = "/dev/shm/ldm_h1_move_" + std::to_string(getpid());
    EXPECT_EQ(DosMove(Path("c").c_str(), other.c_str()), ERROR_NOT_SAME_DEVICE);
    EXPECT_EQ(LdmReadFile(Path("c")), "AAA");
  }
}

TEST_F(FileTest, DeleteAndCreateDir) {
  std::string d = Path("d");
  EXPECT_EQ(DosCreateDir(d.c_str(), nullptr), NO_ERROR);
  EXPECT_EQ(DosCreateDir(d.c_str(), nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosCreateDir(Path("no/d").c_str(), nullptr), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DosDelete(d.c_str()), ERROR_ACCESS_DENIED);
  LdmWriteFile(d + "/f", "x");
  EXPECT_EQ(DosDelete((d + "/f").c_str()), NO_ERROR);
  // A missing file and a missing directory on the way to it give different codes, which the next
  // line checks for the second kind.
  EXPECT_EQ(DosDelete((d + "/f").c_str()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DosDelete(Path("no/f").c_str()), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, FindFirst) {
  LdmWriteFile(Path("one.dat"), "12345");
  LdmWriteFile(Path("two.dat"), "1");
  LdmWriteFile(Path("three.idx"), "");
  mkdir(Path("sub.dat").c_str(), 0755);
  // The masks differ in 0x10, the bit that admits directories: "sub.dat" is found only with the
  // second one.
  constexpr ULONG kFiles = 0x27, kFilesAndDirs = 0x37;

  // One exact path, the way the record layer asks for a file's EA-set size.
  FILEFINDBUF4 fb{};
  // HDIR_CREATE asks for a new search handle, which the call stores in hdir. The count goes in as
  // the number of entries wanted and comes back as the number found.
  HDIR hdir = HDIR_CREATE;
  ULONG count = 1;
  ASSERT_EQ(DosFindFirst(Path("one.dat").c_str(), &hdir, kFiles, &fb, sizeof fb, &count,
                         FIL_QUERYEASIZE),
            NO_ERROR);
  EXPECT_NE(hdir, HDIR_CREATE);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(fb.cbFile, 5u);
  EXPECT_EQ(fb.cbList, 4u);
  EXPECT_EQ(fb.attrFile, 0u);
  EXPECT_EQ(std::string(fb.achName, fb.cchName), "one.dat");
  EXPECT_EQ(fb.oNextEntryOffset, 0u);
  EXPECT_EQ(DosFindClose(hdir), NO_ERROR);
  EXPECT_EQ(DosFindClose(hdir), ERROR_INVALID_HANDLE);

  // A search that matches nothing ends with ERROR_NO_MORE_FILES, even for one exact name, while a
  // missing directory is ERROR_PATH_NOT_FOUND. "t?o.*" finds two.dat but not three.idx, because
  // the question mark stands for one character.
  struct Case { std::string fileSpec; ULONG attr; APIRET rc; ULONG found; } cases[] = {
      {Path("sub.dat"), kFiles, ERROR_NO_MORE_FILES, 0},
      {Path("sub.dat"), kFilesAndDirs, NO_ERROR, 1},
      {Path("missing"), kFiles, ERROR_NO_MORE_FILES, 0},
      {Path("*.dat"), kFiles, NO_ERROR, 2},
      {Path("*.dat"), kFilesAndDirs, NO_ERROR, 3},
      {Path("t?o.*"), kFiles, NO_ERROR, 1},
      {Path("*"), kFiles, NO_ERROR, 3},
      {Path("nodir/*"), kFiles, ERROR_PATH_NOT_FOUND, 0},
  };
  for (const Case &c : cases) {
    std::vector<char> buf(4096);
    // The call overwrites both hdir and count, so they are set again for each case.
    hdir = HDIR_CREATE;
    count = 10;
    EXPECT_EQ(DosFindFirst(c.fileSpec.c_str(), &hdir, c.attr, buf.data(), 4096, &count, FIL_STANDARD),
              c.rc)
        << c.fileSpec;
    if (c.rc != NO_ERROR) continue;
    EXPECT_EQ(count, c.found) << c.fileSpec;
    // Walk the chain of FIL_STANDARD entries: the name sits at offset 28.
    ULONG off = 0, walked = 1;
    // Each entry starts with the distance to the next one, counted from its own start, and 0 marks
    // the last. Counting starts at 1 because a successful search has at least one entry. The
    // offset is copied out with memcpy since the buffer is only a char array.
    for (;;) {
      ULONG next;
      std::memcpy(&next, buf.data() + off, 4);
      if (next == 0) break;
      off += next;
      ++walked;
    }
    EXPECT_EQ(walked, c.found) << c.fileSpec;
    EXPECT_EQ(DosFindClose(hdir), NO_ERROR);
  }
  hdir = HDIR_CREATE;
  count = 1;
  // 20 bytes cannot hold one entry at this level. The call after it has enough room but asks for a
  // level that the search does not offer.
  EXPECT_EQ(DosFindFirst(Path("one.dat").c_str(), &hdir, kFiles, &fb, 20, &count, FIL_QUERYEASIZE),
            ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(DosFindFirst(Path("one.dat").c_str(), &hdir, kFiles, &fb, sizeof fb, &count, 3),
            ERROR_INVALID_LEVEL);
}

TEST_F(FileTest, FileStatus3RoundTripKeepsTimes) {
  std::string f = Path("f");
  LdmWriteFile(f, "abc");
  // An odd second with a fraction: finer than the 2-second dates can say.
  struct timespec ts[2] = {{1600000001, 250000000}, {1600000003, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);

  FILESTATUS3 fs{};
  ASSERT_EQ(DosQueryPathInfo(f.c_str(), FIL_STANDARD, &fs, sizeof fs), NO_ERROR);
  EXPECT_EQ(fs.cbFile, 3u);
  // Writing back dates that were just read must leave the file's times alone. The dates hold
  // 2-second steps without fractions, so setting them blindly would turn second 43 into 42 and
  // lose the nanoseconds.
  ASSERT_EQ(DosSetPathInfo(f.c_str(), FIL_STANDARD, &fs, sizeof fs, DSPI_WRTTHRU), NO_ERROR);
  struct stat st{};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, ts[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, ts[1].tv_nsec);
  EXPECT_EQ(st.st_atim.tv_sec, ts[0].tv_sec);

  // The dates read are the local time of the file's times.
  time_t mt = ts[1].tv_sec;
  struct tm lt{};
  localtime_r(&mt, &lt);
  // The date counts years from 1980 and struct tm from 1900, so for 2020 the fields are 40 and
  // 120. Seconds are halved rounding down: 43 is stored as 21.
  EXPECT_EQ(fs.fdateLastWrite.year + 1980, lt.tm_year + 1900);
  EXPECT_EQ(fs.fdateLastWrite.month, lt.tm_mon + 1);
  EXPECT_EQ(fs.fdateLastWrite.day, lt.tm_mday);
  EXPECT_EQ(fs.ftimeLastWrite.hours, lt.tm_hour);
  EXPECT_EQ(fs.ftimeLastWrite.minutes, lt.tm_min);
  EXPECT_EQ(fs.ftimeLastWrite.twosecs, lt.tm_sec / 2);

  // A new last-write date is set; zero access fields leave the access time.
  FILESTATUS3 set = fs;
  set.fdateLastWrite.year = 21;  // 2001-02-03 04:05:06 local
  set.fdateLastWrite.month = 2;
  set.fdateLastWrite.day = 3;
  set.ftimeLastWrite.hours = 4;
  set.ftimeLastWrite.minutes = 5;
  set.ftimeLastWrite.twosecs = 3;
  // An all-zero date and time mean that the field is not to be changed, so the access time must
  // still be the one set at the start.
  set.fdateLastAccess = FDATE{};
  set.ftimeLastAccess = FTIME{};
  HFILE h = open(f);
  ASSERT_EQ(DosSetFileInfo(h, FIL_STANDARD, &set, sizeof set), NO_ERROR);
  struct tm want{};
  // This is the same moment in struct tm's terms: 101 years after 1900, month 1 for February, and
  // twosecs 3 as second 6. With tm_isdst at -1, mktime works out daylight saving time itself.
  want.tm_year = 101, want.tm_mon = 1, want.tm_mday = 3, want.tm_hour = 4, want.tm_min = 5,
  want.tm_sec = 6, want.tm_isdst = -1;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, mktime(&want));
  EXPECT_EQ(st.st_atim.tv_sec, ts[0].tv_sec);
  FILESTATUS4 fs4{};
  ASSERT_EQ(DosQueryFileInfo(h, FIL_QUERYEASIZE, &fs4, sizeof fs4), NO_ERROR);
  EXPECT_EQ(std::memcmp(&fs4.fdateLastWrite, &set.fdateLastWrite, 2), 0);
  EXPECT_EQ(std::memcmp(&fs4.ftimeLastWrite, &set.ftimeLastWrite, 2), 0);
  EXPECT_EQ(fs4.cbList, 4u);

  // A buffer one byte too small is refused. The two calls after it use levels that are unknown for
  // a query and not allowed for a set.
  EXPECT_EQ(DosQueryFileInfo(h, FIL_STANDARD, &fs, sizeof fs - 1), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(DosQueryFileInfo(h, 9, &fs, sizeof fs), ERROR_INVALID_LEVEL);
  EXPECT_EQ(DosSetFileInfo(h, FIL_QUERYEASFROMLIST, &fs, sizeof fs), ERROR_INVALID_LEVEL);
  EXPECT_EQ(DosClose(h), NO_ERROR);
  EXPECT_EQ(DosQueryPathInfo(Path("none").c_str(), FIL_STANDARD, &fs, sizeof fs),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DosQueryPathInfo(Path("no/none").c_str(), FIL_STANDARD, &fs, sizeof fs),
            ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, HandleLimitRaisedAndTableGrows) {
  struct rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. At 64 the loop
  // below runs out long before its 200 rounds.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string f = Path("f");
  std::vector<HFILE> handles;
  APIRET rc = NO_ERROR;
  for (int i = 0; i < 200 && rc == NO_ERROR; ++i) {
    HFILE h = 0;
    ULONG action = 0;
    rc = DosOpen(f.c_str(), &h, &action, 0, 0, kOpenOrCreate, kRW, nullptr);
    if (rc == NO_ERROR) handles.push_back(h);
  }
  EXPECT_EQ(rc, ERROR_TOO_MANY_OPEN_FILES);
  LONG more = 20;
  ULONG cur = 0;
  EXPECT_EQ(DosSetRelMaxFH(&more, &cur), NO_ERROR);
  // The call adds 20 to the limit of 64 and reports the new total, 84. The open after it shows
  // that the new limit is really in force.
  EXPECT_EQ(cur, 84u);
  HFILE h = 0;
  ULONG action = 0;
  EXPECT_EQ(DosOpen(f.c_str(), &h, &action, 0, 0, kOpenOrCreate, kRW, nullptr), NO_ERROR);
  handles.push_back(h);
  for (HFILE x : handles) EXPECT_EQ(DosClose(x), NO_ERROR);
  // At the hard limit nothing more can be had.
  low.rlim_cur = saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(DosSetRelMaxFH(&more, &cur), ERROR_TOO_MANY_OPEN_FILES);
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(FileTest, InjectedFaultsFault) {
  std::string f = Path("f");
  // The fault is armed for one call. It has to strike before the file system is touched, so the
  // file does not exist after the failed open, and the second open succeeds.
  ASSERT_EQ(PlatFaultSet("DosOpen", 1, ERROR_DISK_FULL, 1), NO_ERROR);
  HFILE h = 0;
  ULONG action = 0, n = 0;
  EXPECT_EQ(DosOpen(f.c_str(), &h, &action, 0, 0, kOpenOrCreate, kRW, nullptr), ERROR_DISK_FULL);
  EXPECT_EQ(size(f), -1);
  ASSERT_EQ(DosOpen(f.c_str(), &h, &action, 0, 0, kOpenOrCreate, kRW, nullptr), NO_ERROR);
  // The fault begins at the second write and lasts for two calls. "a" passes, "b" and "c" fail,
  // and "d" passes again. PlatWriteAt counts as a DosWrite here, and since the failed calls write
  // nothing, the file ends up as "ad".
  ASSERT_EQ(PlatFaultSet("DosWrite", 2, ERROR_WRITE_FAULT, 2), NO_ERROR);
  EXPECT_EQ(DosWrite(h, "a", 1, &n), NO_ERROR);
  EXPECT_EQ(DosWrite(h, "b", 1, &n), ERROR_WRITE_FAULT);
  EXPECT_EQ(PlatWriteAt(h, 0, "c", 1, &n), ERROR_WRITE_FAULT);
  EXPECT_EQ(PlatWriteAt(h, 1, "d", 1, &n), NO_ERROR);
  EXPECT_EQ(LdmReadFile(f), "ad");
  EXPECT_EQ(DosClose(h), NO_ERROR);
}

}  // namespace
