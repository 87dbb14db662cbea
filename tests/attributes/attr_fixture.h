// Test support for the attribute layer: a fixture with the shared globals laid
// out, object-list builders, the file's raw extended attributes and times,
// and the reply log split into replies.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "attributes/attributes.h"
#include "common/ldmreplies.h"
#include "common/ldmstarted.h"
#include "common/ldmtest.h"
#include "entry/entry.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelrun.h"

namespace attrtest {

// The reply log, split into replies.
using Reply = LdmReply;
inline std::vector<Reply> TakeReplies() { return LdmTakeReplies(); }

// An object list built object by object.
struct ObjList {
  std::vector<uint8_t> bytes{0, 0};
  ObjList &add(const uint8_t *obj) {
    bytes.insert(bytes.end(), obj, obj + QelObjLen(obj));
    QelPut16(bytes.data(), static_cast<uint16_t>(QelGet16(bytes.data()) + 1));
    return *this;
  }
  ObjList &raw(uint16_t cp, const std::string &data) {
    std::vector<uint8_t> o(DDM_HDR + data.size());
    QelObjWrite(o.data(), cp, data.data(), static_cast<uint32_t>(data.size()));
    return add(o.data());
  }
  ObjList &num(uint16_t cp, uint32_t v) {
    uint8_t o[ATTR_NUM_LEN];
    QelObjWrite32(o, cp, v);
    return add(o);
  }
  ObjList &cpv(uint16_t cp, uint16_t v) {
    uint8_t o[ATTR_CP_LEN];
    QelObjWrite16(o, cp, v);
    return add(o);
  }
  ObjList &boolean(uint16_t cp, bool v) {
    uint8_t o[ATTR_BOOL_LEN];
    QelObjWrite8(o, cp, v ? 0xF1 : 0xF0);
    return add(o);
  }
  ObjList &name(uint16_t cp, const char *n, uint32_t cbFixed = 0) {
    std::vector<uint8_t> o(std::strlen(n) + ATTR_NAME_EXTRA + cbFixed);
    AttrNameObjWrite(o.data(), cp, n, cbFixed);
    return add(o.data());
  }
  const void *data() const { return bytes.data(); }
};

// A code-point list.
inline std::vector<uint8_t> CpList(std::initializer_list<uint16_t> cps) {
  std::vector<uint8_t> v(2 + 2 * cps.size());
  QelPut16(v.data(), static_cast<uint16_t>(cps.size()));
  size_t i = 2;
  for (uint16_t cp : cps) {
    QelPut16(v.data() + i, cp);
    i += 2;
  }
  return v;
}

// The objects of an object list, each as its bytes.
inline std::vector<std::vector<uint8_t>> Objects(const void *list) {
  std::vector<std::vector<uint8_t>> out;
  const uint8_t *p = QelListFirst(list);
  for (uint16_t i = 0; i < QelListCount(list); ++i, p = QelObjNext(p))
    out.emplace_back(p, p + QelObjLen(p));
  return out;
}

// The raw value of the EA `ea` of a file ("" when it has none).
inline std::string RawEa(const std::string &path, const char *ea) {
  std::string x = std::string("user.") + ea;
  char buf[70000];
  ssize_t n = getxattr(path.c_str(), x.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
inline void SetRawEa(const std::string &path, const char *ea, const void *value, size_t cb) {
  std::string x = std::string("user.") + ea;
  ASSERT_EQ(setxattr(path.c_str(), x.c_str(), value, cb, 0), 0) << std::strerror(errno);
}

inline struct timespec MTime(const std::string &path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mtim;
}
inline void SetMTime(const std::string &path, time_t sec, long nsec = 0) {
  struct timespec ts[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}
// The 14 digits a DDM date of this time holds (local time, seconds rounded
// down to even, as the file system's packed dates keep them).
inline std::string DigitsOf(time_t sec) {
  struct tm tm{};
  localtime_r(&sec, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2);
  return buf;
}
// The digits of a date attribute's raw EA value ("" when it is not one).
inline std::string DateEaDigits(const std::string &value) {
  if (value.size() != ATTR_DATE_LEN) return "";
  return value.substr(DDM_HDR + DDM_HDR, kDdmDateDigits);
}

class AttrFixture : public LdmStartedTest {
 protected:
  // A new empty file in the test directory; its path.
  std::string NewFile(const std::string &name) {
    std::string p = Path(name);
    LdmWriteFile(p, "");
    return p;
  }
  // Writes the list on the file through an open handle (no check, no sync).
  void WriteByHandle(const std::string &path, const ObjList &l) {
    HFILE h = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen(path.c_str(), &h, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
              NO_ERROR);
    EXPECT_EQ(SetAttributeByHandle(h, path.c_str(), l.data(), QELRUN_NEW_POOL), SEV_OK);
    EXPECT_EQ(DosClose(h), NO_ERROR);
  }
};

}  // namespace attrtest
