// The calling thread's reply log, split into replies and their parameters.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qelddm.h"
#include "qelrun.h"

// One parameter of a reply: its code point and its data.
struct LdmReplyParam {
  uint16_t cp = 0;
  std::vector<uint8_t> data;
  // The data as a little-endian number (up to 4 bytes).
  uint32_t num() const {
    uint32_t v = 0;
    for (size_t i = 0; i < data.size() && i < 4; ++i) v |= uint32_t{data[i]} << (8 * i);
    return v;
  }
  // The data bytes as they are (a name keeps its NUL).
  std::string text() const { return std::string(data.begin(), data.end()); }
};

// One reply: its code point and its parameters in the order they were built.
struct LdmReply {
  uint16_t cp = 0;
  std::vector<LdmReplyParam> params;
  const LdmReplyParam *find(uint16_t pcp) const {
    for (const LdmReplyParam &p : params)
      if (p.cp == pcp) return &p;
    return nullptr;
  }
  // The first parameter pcp as a number, 0 when absent.
  uint32_t num(uint16_t pcp) const {
    const LdmReplyParam *p = find(pcp);
    return p == nullptr ? 0 : p->num();
  }
  // The first parameter pcp as a name without its NUL, "<none>" when absent.
  std::string text(uint16_t pcp) const {
    const LdmReplyParam *p = find(pcp);
    if (p == nullptr || p->data.empty()) return "<none>";
    return std::string(p->data.begin(), p->data.end() - 1);
  }
};

// Splits a reply log (as QelRunTakeReplies writes it) into replies; a
// malformed log fails the test.
inline std::vector<LdmReply> LdmParseReplies(const uint8_t *buf, uint32_t cb) {
  std::vector<LdmReply> out;
  for (uint32_t off = 0; off + DDM_HDR <= cb;) {
    const uint8_t *obj = buf + off;
    uint32_t len = QelObjLen(obj);
    EXPECT_GE(len, uint32_t{DDM_HDR});
    EXPECT_LE(off + len, cb);
    if (len < DDM_HDR || off + len > cb) break;
    LdmReply r;
    r.cp = QelObjCp(obj);
    for (uint32_t p = DDM_HDR; p + DDM_HDR <= len;) {
      uint32_t plen = QelObjLen(obj + p);
      EXPECT_GE(plen, uint32_t{DDM_HDR});
      EXPECT_LE(p + plen, len);
      if (plen < DDM_HDR || p + plen > len) break;
      r.params.push_back({QelObjCp(obj + p), std::vector<uint8_t>(obj + p + DDM_HDR, obj + p + plen)});
      p += plen;
    }
    out.push_back(std::move(r));
    off += len;
  }
  return out;
}

// Takes the calling thread's whole reply log, oldest first.
inline std::vector<LdmReply> LdmTakeReplies() {
  uint32_t need = QelRunTakeReplies(nullptr, 0);
  std::vector<uint8_t> buf(need);
  if (need != 0) {
    EXPECT_EQ(QelRunTakeReplies(buf.data(), need), need);
  }
  return LdmParseReplies(buf.data(), need);
}
