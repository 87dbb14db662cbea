/*
 * plat_sem_test.h - test hooks of the mutex semaphores.  Only tests include
 * this header.
 */
#ifndef QEL_PLATFORM_PLAT_SEM_TEST_H
#define QEL_PLATFORM_PLAT_SEM_TEST_H

#include "platform/os2.h"

#include <cstdint>

// Lets the system's semaphore table hand out at most nSlots slots (0: all of
// them), for every process of the system, so a test can fill it.  Slots
// already taken beyond the limit stay in use.  Fails only when the table
// cannot be attached (the codes of DosCreateMutexSem's attach).
APIRET PlatSemTestLimitSlots(uint32_t nSlots);

#endif
