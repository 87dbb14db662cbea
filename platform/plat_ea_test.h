/*
 * plat_ea_test.h - test hooks of the extended-attribute layer.  Only tests
 * include this header.
 */
#ifndef QEL_PLATFORM_PLAT_EA_TEST_H
#define QEL_PLATFORM_PLAT_EA_TEST_H

#include <string>

// While on, the layer behaves as on a file system without user extended
// attributes: every EA and file attribute goes to the fallback store, and
// xattrs already on a file are not seen.
void PlatEaTestForceFallback(bool on);

// The path of the fallback store of the file at `path`; false when such a
// file cannot have one.
bool PlatEaTestStorePath(const char *path, std::string *pStore);

#endif
