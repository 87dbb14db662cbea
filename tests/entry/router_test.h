/*
 * router_test.h - the router's test hooks: tests/entry/support_router.cpp,
 * linked into every test program of tests/entry/, puts workers into the
 * dispatch table's slots through LdmRouterTestSlot (entry/workers.h).
 */
#ifndef QEL_ENTRY_ROUTER_TEST_H
#define QEL_ENTRY_ROUTER_TEST_H

#include <cstdint>

#include "entry/workers.h"

// Puts `worker` into the slot of functionCode (0-50) in place of the table's
// own; null gives the slot back to the table.  Returns the worker put there
// before (null when none), or null for a code outside 0-50.
LdmWorker LdmRouterSetSlotForTest(int32_t functionCode, LdmWorker worker);

#endif
