// DDM objects, object lists and booleans at their boundaries, and the
// severity rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qelddm.h"

namespace {

// Pins down the byte layout that the DDM helpers write and read: a list opens with a two-byte
// count, and an object without data is six bytes long. The tests fill small buffers with the
// helpers themselves, then check where the next object starts, when an append is refused and how
// severities are compared.
TEST(Ddm, EmptyListReadsAsEmptyWithoutTouchingMore) {
  // Only the two count bytes exist: a reader must not look beyond them.
  std::vector<uint8_t> list(2, 0);
  EXPECT_EQ(QelListCount(list.data()), 0);
  EXPECT_EQ(QelListFind(list.data(), CP_FILCLS), nullptr);
}

TEST(Ddm, ObjectOfLengthSixIsValidAndTheNextFollowsIt) {
  uint8_t buf[2 + 6 + 8];
  QelPut16(buf, 2);
  uint32_t n = QelObjWrite(buf + 2, CP_RECAL, nullptr, 0);
  EXPECT_EQ(n, 6u);
  QelObjWrite16(buf + 2 + n, CP_FILCLS, CP_FILCLS_KEYED);
  const uint8_t *first = QelListFirst(buf);
  EXPECT_EQ(QelObjDataLen(first), 0u);
  const uint8_t *second = QelObjNext(first);
  // Two count bytes plus the six-byte first object put the second at offset 8.
  EXPECT_EQ(second, buf + 8);
  EXPECT_EQ(QelObjCp(second), CP_FILCLS);
  EXPECT_EQ(QelObjRead16(second), CP_FILCLS_KEYED);
  EXPECT_EQ(QelListFind(buf, CP_FILCLS), second);
}

TEST(Ddm, OnlyF1IsTrue) {
  for (int b = 0; b < 256; ++b) EXPECT_EQ(QelDdmBool(static_cast<uint8_t>(b)), b == 0xF1) << b;
}

TEST(Ddm, AppendFitsExactlyTenBytesButNotNine) {
  uint8_t obj[DDM_NUMOBJ_LEN];
  QelObjWrite32(obj, CP_RECNBR, 42);
  // The object needs ten bytes, six of header and four of number, so nine is the largest size that
  // must be refused.
  struct Case { uint32_t left; int fits; } cases[] = {{10, 1}, {9, 0}, {11, 1}, {0, 0}};
  for (const auto &c : cases) {
    uint8_t out[16] = {};
    uint8_t *cur = out;
    uint32_t left = c.left;
    EXPECT_EQ(QelObjAppend(&cur, &left, obj), c.fits) << c.left;
    if (c.fits) {
      EXPECT_EQ(cur, out + 10);
      EXPECT_EQ(left, c.left - 10);
      EXPECT_EQ(QelObjRead32(out), 42u);
    } else {
      // A refused append leaves the cursor, the space left and the output as they were, so the
      // caller can stop there with a valid buffer.
      EXPECT_EQ(cur, out);
      EXPECT_EQ(left, c.left);
      EXPECT_EQ(out[0], 0);
    }
  }
}

TEST(Ddm, NumbersAreLittleEndian) {
  uint8_t b[4];
  QelPut32(b, 0x11223344u);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(b[3], 0x11);
  EXPECT_EQ(QelGet32(b), 0x11223344u);
  QelPut16(b, 0xA1B2);
  EXPECT_EQ(b[0], 0xB2);
  EXPECT_EQ(QelGet16(b), 0xA1B2);
}

TEST(Ddm, SeverityRules) {
  EXPECT_EQ(QelSevOf(0xFFFF0004u), SEV_WARNING);   // upper bits carry nothing
  EXPECT_EQ(QelSevMax(SEV_WARNING, SEV_ERROR), SEV_ERROR);
  EXPECT_EQ(QelSevMax(SEV_SEVERE, SEV_ERROR), SEV_SEVERE);
  // Only the low 16 bits count: 0x10008 is compared as 8, and the result comes back without the
  // upper bits.
  EXPECT_EQ(QelSevMax(0x10008u, SEV_WARNING), SEV_ERROR);
}

TEST(Ddm, CodePointListAccess) {
  uint8_t list[2 + 3 * 2];
  QelPut16(list, 3);
  QelPut16(list + 2, CP_FILCLS);
  QelPut16(list + 4, CP_RECLEN);
  QelPut16(list + 6, CP_EOFNBR);
  EXPECT_EQ(QelCpListCount(list), 3);
  EXPECT_EQ(QelCpListAt(list, 0), CP_FILCLS);
  EXPECT_EQ(QelCpListAt(list, 2), CP_EOFNBR);
}

}  // namespace
