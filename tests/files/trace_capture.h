// Test support: switches tracing on in the test process with a trace buffer
// and trace mutex of its own, as the trace tool would make them, and reads
// back the entries written, oldest first.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "platform/os2.h"
#include "qelrun.h"
#include "trace/trace_ring.h"

struct TraceEntry {
  std::string component;   // blanks and NULs trimmed
  uint32_t entryNo;
  std::string label;
  std::vector<uint8_t> data;
};

class TraceCapture {
 public:
  // Makes the buffer and mutex and turns tracing on for the groups of `mask`.
  // Needs initdata() done (pLdmShared set).
  void Start(uint16_t mask, uint32_t cbBuffer = 256 * 1024) {
    ASSERT_NE(pLdmShared, nullptr);
    ASSERT_EQ(DosCreateMutexSem(kTrcSemName, &hmtx_, DC_SEM_SHARED, 0), 0u);
    void *pv = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&pv, kTrcMemName, cbBuffer, PAG_COMMIT | PAG_READ | PAG_WRITE), 0u);
    buf_ = static_cast<uint8_t *>(pv);
    TrcFormat(buf_, cbBuffer, 1);
    ASSERT_EQ(QelRunSetTraceLevelMask(mask), 0u);
    hsemTrace = hmtx_;
    pLdmShared->TrcAct = 1;
  }

  // The entries written so far, oldest first; only those of `component`
  // when it is given.
  std::vector<TraceEntry> Entries(const char *component = nullptr) const {
    std::vector<TraceEntry> out;
    for (uint32_t off = TrcOldest(buf_); off != 0; off = TecbNext(buf_ + off)) {
      const uint8_t *e = buf_ + off;
      TraceEntry t;
      const char *c = reinterpret_cast<const char *>(e + TECB_COMPONENT);
      t.component.assign(c, strnlen(c, kTrcComponentLen));
      while (!t.component.empty() && t.component.back() == ' ') t.component.pop_back();
      t.entryNo = TecbEntryNo(e);
      const char *l = reinterpret_cast<const char *>(e + TECB_LABEL);
      t.label.assign(l, strnlen(l, kTrcLabelLen));
      t.data.assign(e + TECB_HDR, e + TECB_HDR + TecbDataLen(e));
      if (component == nullptr || t.component == component) out.push_back(t);
      if (out.size() > 100000) break;
    }
    return out;
  }

  void Clear() { TrcEmpty(buf_); }

 private:
  HMTX hmtx_ = 0;
  uint8_t *buf_ = nullptr;
};
