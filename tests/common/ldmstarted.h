// A test whose process has started the data manager: the shared data area
// attached and the shared globals laid out (initdata), the reply log empty;
// faults armed by the test are cleared afterwards.
#pragma once

#include "common/ldmtest.h"
#include "entry/entry.h"
#include "platform/platform.h"
#include "qelrun.h"

class LdmStartedTest : public LdmTest {
 protected:
  void SetUp() override {
    LdmTest::SetUp();
    ASSERT_EQ(initdata(), 1u);
    QelRunClearReplies();
  }
  void TearDown() override {
    PlatFaultClearAll();
    LdmTest::TearDown();
  }
};
