// Test support for the cursor commands: record files written through the
// record layer on hand-made opens (files/recio_fixture.h), calls of the
// workers, and a readable form of the reply groups they return.
//
//   Groups(buf)  ->  "R:r001 R:r002 [C3 R:r003]"
//
// R:<first four data bytes> a RECORD, I an inactive record (RECINA), N<n> a
// RECNBR, C<n> a RECCNT, K a KEYVAL, [...] a RECAL; groups are separated by
// blanks.  The buffer is read up to the first object of length 0 (tests
// clear their buffers first).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/ldmreplies.h"
#include "entry/workers.h"
#include "files/recio_fixture.h"
#include "qelldm.h"

// The data of record n of the test files: "r" and three digits, then dots.
inline std::string CursorRecData(uint32_t n, uint32_t len) {
  std::string s = "r" + std::string(n < 100 ? (n < 10 ? "00" : "0") : "") + std::to_string(n % 1000);
  s.resize(len, '.');
  return s;
}

inline std::string CursorDescribe(const uint8_t *p, const uint8_t *pEnd) {
  std::string out;
  while (p + DDM_HDR <= pEnd) {
    uint32_t len = QelObjLen(p);
    if (len < DDM_HDR || p + len > pEnd) break;
    if (!out.empty() && out.back() != '[') out += ' ';
    switch (QelObjCp(p)) {
      case CP_RECORD: out += "R:" + std::string(reinterpret_cast<const char *>(p + DDM_HDR), std::min<uint32_t>(4, len - DDM_HDR)); break;
      case CP_RECINA: out += "I"; break;
      case CP_RECNBR: out += "N" + std::to_string(QelObjRead32(p)); break;
      case CP_RECCNT: out += "C" + std::to_string(QelObjRead32(p)); break;
      case CP_KEYVAL: out += "K"; break;
      case CP_RECAL: out += "[" + CursorDescribe(p + DDM_HDR, p + len) + "]"; break;
      default: out += "?"; break;
    }
    p += len;
  }
  return out;
}

inline std::string Groups(const std::vector<uint8_t> &buf) {
  return CursorDescribe(buf.data(), buf.data() + buf.size());
}

class CursorTest : public RecioTest {
 protected:
  // A file of `n` records written slot by slot; the extent numbers set as
  // the record commands keep them.
  OFI *FileWithRecords(const RecioShape &shape, uint32_t n, const std::string &name = "c.rec") {
    OFI *f = Open(Path(name), shape).pOFI;
    for (uint32_t i = 1; i <= n; ++i) {
      SetRecord(f, CursorRecData(i, shape.recLen));
      EXPECT_EQ(WriteRecord(f, i), 0);
    }
    f->pAFE->eofNbr = n + 1;
    f->pAFE->minArNb = n != 0 ? 1 : 0;
    f->pAFE->maxArNb = n;
    f->pAFE->maxFileSize = 0xFFFFFFFFu;
    f->curRecNbr = 0;
    return f;
  }
  // Writes record n as inactive (object slots only).
  static void MakeInactive(OFI *f, uint32_t n) {
    RecioSetInactive(f->pAFE, f->pRecordBuf);
    EXPECT_EQ(WriteRecord(f, n), 0);
  }
  // Writes record n with a code point that is neither RECORD nor RECINA.
  static void MakeDamaged(OFI *f, uint32_t n) {
    QelObjSetHdr(f->pRecordBuf, f->pAFE->recLen + DDM_HDR, 0x1234);
    EXPECT_EQ(WriteRecord(f, n), 0);
  }
  // Writes record n with the given data.
  static void Rewrite(OFI *f, uint32_t n, const std::string &data) {
    SetRecord(f, data);
    EXPECT_EQ(WriteRecord(f, n), 0);
  }

  // One call of next (or previous) with a cleared buffer of cb bytes.
  struct Multi {
    uint32_t sev = 0;
    uint32_t rtn = 0;
    std::vector<uint8_t> buf;
    std::string groups;
  };
  static Multi Next(OFI *h, uint32_t flags, uint32_t count, uint32_t cb = 64 * 1024,
                    bool previous = false) {
    Multi m;
    m.buf.assign(cb, 0);
    SetNxtParms p{h, flags, cb != 0 ? m.buf.data() : nullptr, cb, count, &m.rtn};
    m.sev = previous ? w_DDMSetPrv(&p) : w_DDMSetNxt(&p);
    m.groups = Groups(m.buf);
    return m;
  }
  static Multi Prev(OFI *h, uint32_t flags, uint32_t count, uint32_t cb = 64 * 1024) {
    return Next(h, flags, count, cb, true);
  }

  struct Single {
    uint32_t sev = 0;
    std::vector<uint8_t> buf;
    std::string groups;
  };
  static Single Nbr(OFI *h, uint32_t flags, uint32_t nbr, uint32_t cb = 1024) {
    Single s;
    s.buf.assign(cb, 0);
    SetNbrParms p{h, flags, nbr, s.buf.data(), cb};
    s.sev = w_DDMSetNbr(&p);
    s.groups = Groups(s.buf);
    return s;
  }
  static Single Disp(OFI *h, uint32_t flags, uint32_t disp, bool minus, uint32_t cb = 1024) {
    Single s;
    s.buf.assign(cb, 0);
    SetMnsParms p{h, flags, disp, s.buf.data(), cb};
    s.sev = minus ? w_DDMSetMns(&p) : w_DDMSetPls(&p);
    s.groups = Groups(s.buf);
    return s;
  }
  static Single FirstLast(OFI *h, uint32_t flags, bool first, uint32_t cb = 1024) {
    Single s;
    s.buf.assign(cb, 0);
    SetFrsParms p{h, flags, s.buf.data(), cb};
    s.sev = first ? w_DDMSetFrs(&p) : w_DDMSetLst(&p);
    s.groups = Groups(s.buf);
    return s;
  }
  static uint32_t Bof(OFI *h) {
    SetBOFParms p{h};
    return w_DDMSetBOF(&p);
  }
  static uint32_t Eof(OFI *h) {
    SetEOFParms p{h};
    return w_DDMSetEOF(&p);
  }

  // The reply code points logged since the last call, with severities.
  static std::string Replies() {
    std::string out;
    for (const LdmReply &r : LdmTakeReplies()) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%04X/%u", out.empty() ? "" : " ", r.cp, r.num(0x1149));
      out += b;
    }
    return out;
  }
};
