// Stand-ins until the load/unload and delete workers are merged in; each is
// overridden by the real definition.
#include "entry/entry.h"
#include "entry/workers.h"
#include "records/records.h"
__attribute__((weak)) uint16_t UnLoad(const UldRecFParms *, int) { return 16; }
__attribute__((weak)) uint16_t Load(const LodRecFParms *, uint32_t) { return 16; }
__attribute__((weak)) uint32_t w_DDMUldRecNxt(void *) { return 16; }
__attribute__((weak)) uint32_t w_DDMLodRecNxt(void *) { return 16; }
__attribute__((weak)) uint32_t w_DDMDelFil(void *) { return 16; }
