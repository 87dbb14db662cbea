/*
 * router_test.h - test hooks of the router, built only into the static
 * archive the tests link (qelldm_int, LDM_TEST_HOOKS); never part of
 * libqelldm.so.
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
