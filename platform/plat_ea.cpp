// Extended attributes and file attributes (placeholder until the EA store lands).
#include "platform/plat_int.h"

APIRET PlatEaQueryList(const char *, int, EAOP2 *) { return ERROR_EAS_NOT_SUPPORTED; }
APIRET PlatEaSetList(const char *, int, const EAOP2 *) { return ERROR_EAS_NOT_SUPPORTED; }
APIRET PlatEaSetSize(const char *, int, ULONG *pcbList) { *pcbList = 4; return NO_ERROR; }
APIRET PlatEaMoved(const char *, const char *) { return NO_ERROR; }
APIRET PlatEaDeleted(const char *) { return NO_ERROR; }
APIRET PlatAttrGet(const char *, int, ULONG *pattr) { *pattr = 0; return NO_ERROR; }
APIRET PlatAttrSet(const char *, int, ULONG) { return NO_ERROR; }
