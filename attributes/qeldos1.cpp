/*
 * qeldos1 - forcing an open's buffers to the device (w_DDMForceBuffer,
 * function codes 41, 42 and 43) without closing it.
 *
 * Everything an open holds in memory goes to the disk: the records its
 * buffered inserts collected, the changed blocks of its index files, the
 * attributes the library keeps up to date (SetEA), and the operating
 * system's buffers of every file of the open (DosResetBuffer: the data and
 * the metadata, extended attributes included, reach the device).  Like a
 * close it releases the open's held record and hands the data file's
 * counters to the AFEs of its index files.  The open itself stays as it
 * was: its cursor does not move, and later buffered inserts go on from the
 * file's end of file.
 *
 * Runs inside the API mutex taken by the router.  The command does not
 * trace its parameters.
 */
#include <cstring>

#include "attributes/attributes.h"
#include "entry/entry.h"
#include "entry/workers.h"
#include "files/files.h"
#include "files/recio.h"
#include "index/index.h"
#include "platform/os2.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"

namespace {

// Diagnostic of reply 0xF212 for a missing parameter block.
constexpr uint32_t kDiagParms = 1;
// The access intents of an open that changes nothing: its attributes are
// not written back.
constexpr uint32_t kGetOnly = LDM_ACC_GET;

// Writes the records waiting in the insert buffer to their slots; the next
// buffered insert goes at the file's end of file.
uint16_t writeBuffered(OFI *pOfi) {
  uint8_t *pCur = pOfi->ioArea;
  uint32_t cb = 0;
  uint16_t sev = FileIO_WriteParms_Set(pOfi, pOfi->firstBuffered - 1, 0, &pCur, &cb);
  if (sev >= SEV_ERROR) return sev;
  sev = FileIO(pOfi, cb, 0, 0, pOfi->pAFE->eofNbr - 1);
  if (sev < SEV_ERROR) {
    pOfi->bufferedCount = 0;
    pOfi->firstBuffered = pOfi->pAFE->eofNbr;
  }
  return sev;
}

// Forces the operating system's buffers of the OFI's file to the device.
// 0, or reply 0xF000 (8) naming the file.
uint16_t resetBuffer(OFI *pOfi) {
  APIRET rc = DosResetBuffer(pOfi->hFile);
  if (rc == NO_ERROR) return SEV_OK;
  uint16_t res = SEV_ERROR;
  uint16_t sev = BldErrMsg(CP_OS_ERROR, SEV_ERROR, nullptr, rc, 0, 0, pOfi->pAFE->pFileName, &res);
  return QelSevMax(sev, res);
}

// The data file's counters handed to an index file's AFE, as at close.
void handCounters(const AFE *pData, AFE *pIndex) {
  pIndex->minArNb = pData->minArNb;
  pIndex->maxArNb = pData->maxArNb;
  pIndex->phyEof = pData->phyEof;
  pIndex->eofNbr = pData->eofNbr;
  pIndex->fileSize = pData->fileSize;
  std::memcpy(pIndex->basChgDt, pData->basChgDt, DDM_DATE_LEN);
}

}  // namespace

uint32_t w_DDMForceBuffer(void *pParms) {
  auto *p = static_cast<ForceBufferParms *>(pParms);
  uint16_t result = SEV_OK;
  if (p == nullptr) {
    uint16_t res = SEV_SEVERE;
    uint16_t rc = BldErrMsg(CP_RPY_F212, SEV_SEVERE, nullptr, kDiagParms, 0, 0, nullptr, &res);
    return QelSevMax(rc, res);
  }
  OFI *h = p->FileHandle;
  if (!FilesOfiOfProcess(h)) {
    uint16_t res = 0;
    uint16_t rc = Err_Msg(ERROR_INVALID_HANDLE, nullptr, nullptr, &res);
    return QelSevMax(rc, res);
  }

  // The data file's OFI: the handle's own for a base file, else its base link.
  OFI *pData = (h->pAFE->flags & AFE_BASEFILE_F) != 0 ? h : h->pBaseLink;
  AFE *pDataAFE = pData->pAFE;

  // Changed index blocks first, so that the reset below takes them to the
  // device.  A failed flush is reported; the records and attributes are
  // still forced.
  if ((pDataAFE->flags & AFE_HAS_INDEXES) != 0) result = QelSevMax(result, FlushKEYCashe(pData));

  for (OFI *pOfi = pData; pOfi != nullptr; pOfi = pOfi->pNextInOpen) {
    if (pOfi->bufferedInserts == 1 && pOfi->bufferedCount > 0) {
      uint16_t sevW = writeBuffered(pOfi);
      if (sevW >= SEV_ERROR) {
        (void)UnLockFile(pOfi, "DDMForceBuffer");
        return QelSevMax(result, sevW);
      }
    }
    if (uint16_t sevR = resetBuffer(pOfi); sevR != SEV_OK) return QelSevMax(result, sevR);
    if (pOfi->accessIntents != kGetOnly) {
      result = QelSevMax(result, SetEA(pOfi));
      // The attributes were written after SetEA's own reset: they reach the
      // device too, so that what is forced agrees with its attributes.
      if (uint16_t sevR = resetBuffer(pOfi); sevR != SEV_OK) return QelSevMax(result, sevR);
    }
    if (pOfi->heldRecord != 0) {
      UnlImpLkParms up{pOfi};
      result = QelSevMax(result, static_cast<uint16_t>(w_DDMUnlImpLk(&up) & 0xFFFFu));
    }
    if (OFI *pNext = pOfi->pNextInOpen; pNext != nullptr) handCounters(pDataAFE, pNext->pAFE);
  }
  return result;
}
