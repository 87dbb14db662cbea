// qeldos1 - forcing an open's buffers to disk without closing it: the
// records waiting in an insert buffer, the changed index blocks, the
// operating system's file buffers and the attributes the library keeps up
// to date (extent numbers, sizes, dates), for the data file and each index
// file of the open.  The open's held record is released, and the data
// file's counters are handed to its index files' AFEs, as a close does.
#include "entry/entry.h"
#include "entry/workers.h"
#include "files/files.h"
#include "files/recio.h"
#include "index/index.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelldm.h"

#include <cstring>

namespace {

constexpr char kProc[] = "DDMForceBuffer";

uint16_t reply(uint16_t cp, uint16_t sev, OFI *pOfi, uint32_t variable, const void *ptr) {
  uint16_t res = 0;
  uint16_t rc = BldErrMsg(cp, sev, pOfi, variable, 0, 0, ptr, &res);
  return QelSevMax(rc, res);
}

}  // namespace

uint32_t w_DDMForceBuffer(void *pParms) {
  auto *p = static_cast<ForceBufferParms *>(pParms);
  if (p == nullptr) return reply(CP_RPY_F212, SEV_SEVERE, nullptr, 1, nullptr);
  LDMHANDLE h = p->FileHandle;
  if (h == nullptr || PlatAreaContains(h) == 0 || !FilesOfiOfProcess(h)) {
    uint16_t res = 0;
    uint16_t rc = Err_Msg(ERROR_INVALID_HANDLE, nullptr, nullptr, &res);
    return QelSevMax(rc, res);
  }
  OFI *pData = (h->pAFE->flags & AFE_BASEFILE_F) != 0 ? h : h->pBaseLink;
  uint16_t sev = SEV_OK;
  if ((pData->pAFE->flags & AFE_HAS_INDEXES) != 0) (void)FlushKEYCashe(pData);
  for (OFI *o = pData; o != nullptr; o = o->pNextInOpen) {
    if (o->bufferedInserts == 1 && o->bufferedCount > 0) {
      uint8_t *pCur = o->ioArea;
      uint32_t cbList = 0;
      uint16_t s = FileIO_WriteParms_Set(o, o->firstBuffered - 1, 0, &pCur, &cbList);
      if (s == SEV_OK) s = FileIO(o, cbList, 0, 0, o->pAFE->eofNbr - 1);
      if (s != SEV_OK) {
        (void)UnLockFile(o, kProc);
        return QelSevMax(sev, s);
      }
      o->bufferedCount = 0;
      o->firstBuffered = o->pAFE->eofNbr;
    }
    if (APIRET rc = DosResetBuffer(o->hFile); rc != NO_ERROR)
      return QelSevMax(sev, reply(CP_OS_ERROR, SEV_ERROR, o, rc, o->pAFE->pFileName));
    if (o->accessIntents != CAP_GET) sev = QelSevMax(sev, SetEA(o));
    if (o->heldRecord != 0) {
      UnlImpLkParms u{o};
      sev = QelSevMax(sev, w_DDMUnlImpLk(&u));
    }
    if (OFI *pNext = o->pNextInOpen; pNext != nullptr) {
      const AFE *a = pData->pAFE;
      AFE *b = pNext->pAFE;
      b->minArNb = a->minArNb;
      b->maxArNb = a->maxArNb;
      b->phyEof = a->phyEof;
      b->eofNbr = a->eofNbr;
      b->fileSize = a->fileSize;
      std::memcpy(b->basChgDt, a->basChgDt, DDM_DATE_LEN);
    }
  }
  return sev;
}
