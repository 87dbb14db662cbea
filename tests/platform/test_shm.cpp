// Named shared memory: create, map by name in this and other processes,
// query, and removal by the system's last user.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/ldmtest.h"
#include "platform/platform.h"

namespace {

// The creates in these tests pass these flags. The access bits are needed: BadArguments expects
// PAG_COMMIT on its own to be refused.
constexpr ULONG kRW = PAG_READ | PAG_WRITE | PAG_COMMIT;

// Callers pass "mem." and the upper-cased tail of the shared name, so "\sharemem\x" is looked up
// as "mem.X". PlatShmName's result has to start with a slash, since it is appended straight to the
// directory.
std::string objectPath(const char *object) {
  char name[256];
  EXPECT_EQ(PlatShmName(name, sizeof name, object), NO_ERROR);
  return std::string("/dev/shm") + name;
}

// Asks the file system instead of the Dos calls, so it also sees an object whose users have all
// ended, which DosGetNamedSharedMem answers as not found.
bool objectExists(const char *object) {
  struct stat st {};
  return stat(objectPath(object).c_str(), &st) == 0;
}

class ShmTest : public LdmTest {};

TEST_F(ShmTest, CreateMapQueryFree) {
  void *p = nullptr, *q = nullptr;
  ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\Trace$Buf", 100, kRW), NO_ERROR);
  std::strcpy(static_cast<char *>(p), "shared text");
  // The name differs from the first only in case and must still collide with it.
  EXPECT_EQ(DosAllocSharedMem(&q, "\\sharemem\\TRACE$BUF", 100, kRW),
            static_cast<APIRET>(ERROR_ALREADY_EXISTS));
  // Mapped once per process: a get answers the same address.
  ASSERT_EQ(DosGetNamedSharedMem(&q, "\\sharemem\\trace$buf", PAG_READ | PAG_WRITE), NO_ERROR);
  EXPECT_EQ(q, p);

  struct stat st {};
  ASSERT_EQ(stat(objectPath("mem.TRACE$BUF").c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ULONG cb = 0, flags = 0;
  ASSERT_EQ(DosQueryMem(p, &cb, &flags), NO_ERROR);
  EXPECT_EQ(cb, static_cast<ULONG>(sysconf(_SC_PAGESIZE))) << "page-granular";
  EXPECT_EQ(flags, static_cast<ULONG>(PAG_READ | PAG_WRITE | PAG_COMMIT | PAG_SHARED | PAG_BASE));
  ASSERT_EQ(DosQueryMem(static_cast<char *>(p) + 10, &cb, &flags), NO_ERROR);
  // The size counts from the address asked about to the end of the memory: with 4096-byte pages,
  // offset 10 leaves 4086.
  EXPECT_EQ(cb, static_cast<ULONG>(sysconf(_SC_PAGESIZE)) - 10);
  EXPECT_EQ(flags & PAG_BASE, 0u);

  // The create and the get each count as a use, so it takes two frees to unmap p. The refused
  // create must not count, or the object would outlive the second free.
  ASSERT_EQ(DosFreeMem(p), NO_ERROR);  // one use left
  EXPECT_STREQ(static_cast<char *>(p), "shared text");
  ASSERT_EQ(DosFreeMem(p), NO_ERROR);
  EXPECT_FALSE(objectExists("mem.TRACE$BUF")) << "the last user removes it";
  // From here p serves only as a number; reading through it would fault.
  EXPECT_EQ(DosFreeMem(p), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
  EXPECT_EQ(DosGetNamedSharedMem(&q, "\\SHAREMEM\\TRACE$BUF", PAG_READ),
            static_cast<APIRET>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ShmTest, BadArguments) {
  void *p = nullptr;
  // Each row breaks one rule: zero size, no access bits, an unaccepted flag, a wrong prefix,
  // nothing after the prefix.
  struct Case { const char *name; ULONG cb, flags; APIRET rc; } cases[] = {
      {"\\SHAREMEM\\A", 0, kRW, ERROR_INVALID_PARAMETER},
      {"\\SHAREMEM\\A", 16, PAG_COMMIT, ERROR_INVALID_PARAMETER},
      {"\\SHAREMEM\\A", 16, kRW | 0x80000, ERROR_INVALID_PARAMETER},
      {"\\SHARE\\A", 16, kRW, ERROR_INVALID_NAME},
      {"\\SHAREMEM\\", 16, kRW, ERROR_INVALID_NAME},
  };
  for (const auto &c : cases) EXPECT_EQ(DosAllocSharedMem(&p, c.name, c.cb, c.flags), c.rc) << c.name;
  EXPECT_EQ(DosGetNamedSharedMem(&p, "\\SHAREMEM\\NONE", PAG_READ), static_cast<APIRET>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(DosGetNamedSharedMem(&p, "NONE", PAG_READ), static_cast<APIRET>(ERROR_INVALID_NAME));
  int local = 0;
  EXPECT_EQ(DosFreeMem(&local), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
}

TEST_F(ShmTest, UnnamedMemory) {
  void *p = nullptr;
  ASSERT_EQ(DosAllocSharedMem(&p, nullptr, 10000, kRW | OBJ_GETTABLE), NO_ERROR);
  // Touches the last requested byte, which with 4096-byte pages lies in the third page, so the
  // whole length must be mapped.
  static_cast<char *>(p)[9999] = 1;
  ULONG cb = 0, flags = 0;
  ASSERT_EQ(DosQueryMem(p, &cb, &flags), NO_ERROR);
  // At least, not equal, because sizes round up to whole pages: 10000 becomes 12288 with 4096-byte
  // pages.
  EXPECT_GE(cb, 10000u);
  EXPECT_TRUE(flags & PAG_SHARED);
  EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

// Memory that is not shared memory is answered from the process's map, so
// callers can check that a range is readable before they copy it.
TEST_F(ShmTest, QueryOfOtherMemory) {
  int local = 0;
  ULONG cb = 0, flags = 0;
  ASSERT_EQ(DosQueryMem(&local, &cb, &flags), NO_ERROR);
  EXPECT_EQ(flags & (PAG_READ | PAG_WRITE | PAG_COMMIT), static_cast<ULONG>(PAG_READ | PAG_WRITE | PAG_COMMIT));
  EXPECT_GE(cb, sizeof local);
  EXPECT_EQ(DosQueryMem(nullptr, &cb, &flags), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
  // The test counts on nothing being mapped at this address, 64 TiB up.
  EXPECT_EQ(DosQueryMem(reinterpret_cast<void *>(uintptr_t{1} << 46), &cb, &flags),
            static_cast<APIRET>(ERROR_INVALID_ADDRESS));
  ASSERT_EQ(PlatAreaAttach(), NO_ERROR);
  char *a = static_cast<char *>(PlatAreaAlloc(64));
  ASSERT_EQ(DosQueryMem(a, &cb, &flags), NO_ERROR);
  // The answer runs to the end of the whole area, not to the end of the 64 bytes allocated.
  EXPECT_EQ(cb, PLAT_AREA_ADDRESS + PLAT_AREA_SIZE - reinterpret_cast<uintptr_t>(a));
  EXPECT_TRUE(flags & PAG_SHARED);
}

TEST_F(ShmTest, MultiProcessSharedByName) {
  void *p = nullptr;
  ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\X", 64, kRW), NO_ERROR);
  EXPECT_EQ(LdmRun({LdmHelperPath("helper_shared"), "names", "\\SEM32\\NONE", "\\sharemem\\x"}), 4 * 10 + 0);
  // The child's free was not the last use: the object stays.
  EXPECT_TRUE(objectExists("mem.X"));
  // This process's use kept the object alive while the child ran; giving it up removes the object.
  ASSERT_EQ(DosFreeMem(p), NO_ERROR);
  EXPECT_FALSE(objectExists("mem.X"));
}

TEST_F(ShmTest, MultiProcessObjectOfEndedUsersIsGone) {
  // The creator ends without freeing: the name counts as free again.
  ASSERT_EQ(LdmRun({LdmHelperPath("helper_shared"), "shm-create", "\\SHAREMEM\\LEFT"}), 0);
  // Shows that the object is still there after the helper's exit, so the failing get below is not
  // simply due to a missing object.
  EXPECT_TRUE(objectExists("mem.LEFT"));
  void *p = nullptr;
  EXPECT_EQ(DosGetNamedSharedMem(&p, "\\SHAREMEM\\LEFT", PAG_READ), static_cast<APIRET>(ERROR_FILE_NOT_FOUND));
  // Leaves a new object behind, so the create below meets a leftover whatever the get did with the
  // first one.
  ASSERT_EQ(LdmRun({LdmHelperPath("helper_shared"), "shm-create", "\\SHAREMEM\\LEFT"}), 0);
  EXPECT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\LEFT", 64, kRW), NO_ERROR);
}

TEST_F(ShmTest, FaultsAreInjected) {
  void *p = nullptr;
  ULONG cb = 0, flags = 0;
  ASSERT_EQ(PlatFaultSet("DosGetNamedSharedMem", 1, ERROR_ACCESS_DENIED, 1), NO_ERROR);
  ASSERT_EQ(PlatFaultSet("DosQueryMem", 1, ERROR_INVALID_ADDRESS, 1), NO_ERROR);
  ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\F", 64, kRW), NO_ERROR);
  // The object exists, so only the injected fault can explain this code. The refused get must
  // leave p alone, as the queries below still use it.
  EXPECT_EQ(DosGetNamedSharedMem(&p, "\\SHAREMEM\\F", PAG_READ), static_cast<APIRET>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(DosQueryMem(p, &cb, &flags), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
  // The fault was armed for one call, so the same query now succeeds, which also shows that the
  // address was valid all along.
  EXPECT_EQ(DosQueryMem(p, &cb, &flags), NO_ERROR);
}

}  // namespace
