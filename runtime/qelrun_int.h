// qelrun_int.h - seams between the runtime library's own modules.  Nothing
// outside runtime/ includes this header.
#pragma once

#include <cstdint>

#include "qelrun.h"

// The runtime's shared state: the first QELRUN_ROOT_SIZE bytes of the
// shared data area's root region.  The area is zeroed when it is created,
// and zero is a valid state of every field, so the first user only has to
// stamp the magic.  Every field is read and written atomically
// (std::atomic_ref), by any process of the system.
//
//   offset width field
//   0      4     magic kRunRootMagic
//   4      4     layout version kRunRootVersion
//   8      4     trace level mask (low 16 bits)
//   12     4     trace generation: odd while the trace tool runs
//   16     4     live pools in the system
//   20     4     live blocks in the system
struct RunRoot {
  uint32_t magic;
  uint32_t version;
  uint32_t traceMask;
  uint32_t traceGen;
  uint32_t nPools;
  uint32_t nBlocks;
};
static_assert(sizeof(RunRoot) <= QELRUN_ROOT_SIZE);

constexpr uint32_t kRunRootMagic = 0x4E555251;   // "QRUN"
constexpr uint32_t kRunRootVersion = 1;

// Attaches the shared data area on first use and checks (or stamps) the
// runtime's shared state.  Returns 0 and sets *ppRoot, or the code of the
// failed attach (ERROR_INVALID_DATA for a foreign root); *ppRoot is then null.
[[nodiscard]] uint32_t RunRootGet(RunRoot **ppRoot);
