// The router's test hooks: the workers tests put into slots.  This
// definition of LdmRouterTestSlot replaces the data manager's weak one in
// every test program of tests/entry/.
#include <array>
#include <atomic>

#include "entry/router_test.h"
#include "qelldm.h"

namespace {

// Workers put into slots by tests (null: the table's own).
std::array<std::atomic<LdmWorker>, LDM_FC_COUNT> gTestSlots{};

}  // namespace

LdmWorker LdmRouterTestSlot(int32_t functionCode) {
  return gTestSlots[functionCode].load(std::memory_order_acquire);
}

LdmWorker LdmRouterSetSlotForTest(int32_t functionCode, LdmWorker worker) {
  if (functionCode < 0 || functionCode >= LDM_FC_COUNT) return nullptr;
  return gTestSlots[functionCode].exchange(worker, std::memory_order_acq_rel);
}
