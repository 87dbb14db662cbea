/* Compiles the public headers as C11; run, it only reports success.
 * qelldm.h comes first so that its own declaration of EAOP2 is seen before
 * the full one of platform/os2.h. */
#include "qelldm.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelrun.h"

#include <stddef.h>

/* The handle is the first field wherever the router reads it. */
_Static_assert(offsetof(CloseRFParms, FileHandle) == 0, "handle first");
_Static_assert(offsetof(SetKeyParms, FileHandle) == 0, "handle first");
_Static_assert(offsetof(LodRecNxtParms, LoadHandle) == 0, "handle first");
_Static_assert(LDM_FC_Convert == 50 && LDM_FC_COUNT == 51, "function codes");
/* The entry points' C types (not evaluated, so nothing needs linking). */
_Static_assert(_Generic(&LDMRouter, uint32_t (*)(int32_t, void *): 1, default: 0), "LDMRouter");
_Static_assert(_Generic(&CloseFile, uint32_t (*)(LDMHANDLE): 1, default: 0), "CloseFile");
_Static_assert(_Generic(&APITerm, uint32_t (*)(void): 1, default: 0), "APITerm");

int main(void) {
  EAOP2 op = {0, 0, 0};
  LDMHANDLE h = 0;
  uint32_t n = 0;
  OpenRFParms open = {"f.rf", &h, CP_ACCMTH_1405, LDM_ACC_GET | LDM_ACC_INS,
                      LDM_SHARE_ALL, &op};
  CreateRecFileParms crt = {"f.rf", LDM_CRT_GETCP | LDM_CRT_INSCP, 100,
                            CP_RECLENCL_FIXED, 0, 0, LDM_MAXFILESIZ_NOLIMIT,
                            CP_DUPFILOPT_FAIL, LDM_DFTRECOPT_NONE, 0, 0,
                            CP_FILCLS_SEQUENTIAL, 0};
  SetNxtParms nxt = {h, LDM_AF_RECNBR | LDM_AF_HOLDCSR, 0, 0, 1, &n};
  SetPrvParms prv = nxt;   /* a shared layout is one type */
  QueryPathInfoParms qp = {"f.rf", LDM_INFO_LEVEL, &op, (uint32_t)sizeof(EAOP2)};
  UldRecFParms uld = {"f.rf", &h, LDM_AF_INAREPLY, &n, 0, 0, CP_ULDORD_RECNBR, &n};
  (void)open; (void)crt; (void)prv; (void)qp; (void)uld;
  return 0;
}
