// qelload - unloading a whole record file into a stream of record objects,
// one caller's buffer-full per call, and loading such a stream into a record
// file, one batch per call: the workers w_DDMUldRecF (38), w_DDMUldRecNxt
// (39), w_DDMLodRecF (13) and w_DDMLodRecNxt (14), and the routines UnLoad,
// Load, unloadfile and loadfile that copy and convert drive as well.
//
// Both directions work on an open of their own, made by the first call and
// entered in the process's handle table like any open; the handle it gives
// out is what the following calls take, and the open is closed when the
// work is done, fails or the caller ends it.  An unload reads through an
// open that lets others only read (or nobody, for copy); a load writes
// through an exclusive open, so nothing else changes the file in between.
//
// The stream (objects back to back, each found by the previous one's length):
//
//   RECORD                    an active record, at the number after the last one
//   RECINA                    an inactive record, numbered the same way
//   RECAL { [RECCNT k] [RECNBR n] [KEYVAL] RECORD | RECINA }
//                             the record at n (or at end of file), k times
//
// State kept in the base OFI between calls: o_cursor (record-number order:
// the next record to unload; key order: the record last unloaded; EOFNBR + 1
// once the end is reached), the unload options (unloadFlags) and the kind of
// the open (unloadOrder: record-number or key order of an unload, or a load).
//
// Unloading reads the slots of record-number order in runs (one transfer of
// up to kWindowBytes into a block of the call), each slot looked at once;
// loading collects appended slots in a block of the call and writes them in
// one transfer per run.  A run read never covers the file's last slot nor a
// direct file's slots beyond its physical end (read one at a time); a run
// written that fails takes its records' keys out again and stores nothing.
#include <algorithm>
#include <cstring>

#include "entry/entry.h"
#include "entry/workers.h"
#include "files/files.h"
#include "files/recio.h"
#include "index/index.h"
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"
#include "records/records.h"
#include "trace/trace.h"

namespace {

constexpr char kComponent[] = "QELREC";
constexpr uint8_t kTraceType = 0x20;

// unloadFlags: the options of UldRecF, and one bit of our own.
enum : uint8_t {
  ULD_INCL_INACTIVE = 0x08,   // inactive records are written (runs of equal ones)
  ULD_SKIP_DAMAGED = 0x40,    // damaged slots are passed over with a warning
  ULD_KEY_PENDING = 0x01,     // key order: the index stands on a record not yet written
  LOD_MORE_BATCHES = 0x10     // a load: more batches follow this one
};
constexpr uint32_t kUldOptions = ULD_INCL_INACTIVE | ULD_SKIP_DAMAGED;
// unloadOrder: the kind of the open.
enum : uint8_t { ORD_RECNBR = 0x80, ORD_KEY = 0x40, ORD_LOAD = 0x20 };

// Diagnostics of 0xF212 and 0xF211, variables of 0x1252.
constexpr uint32_t kDiagRecordBuf = 1;
constexpr uint32_t kDiagNoRoom = 2;
constexpr uint32_t kDiagRecCount = 6;
constexpr uint32_t kDiagHandle = 8;
constexpr uint32_t kDiagFlags = 9;
constexpr uint32_t kVarUnloadOrder = 0x1162;
constexpr uint32_t kVarRecCount = CP_RECCNT;
// AccessFlags the continuing workers refuse.
constexpr uint32_t kRefusedUldNxt = 0xFFFFFFFD;
constexpr uint32_t kRefusedLodNxt = 0xFFFFFFFE;
// Object sizes of the stream.
constexpr uint32_t kNumObjLen = DDM_HDR + 4;                  // RECNBR, RECCNT
constexpr uint32_t kRecinaLen = DDM_HDR + 4;
constexpr uint32_t kRunLen = DDM_HDR + kNumObjLen + kRecinaLen;  // RECAL{RECCNT, RECINA}: 26
constexpr uint32_t kNumberedExtra = DDM_HDR + kNumObjLen;        // RECAL + RECNBR: 16
// Largest run of slots read or written in one transfer.
constexpr uint32_t kWindowBytes = 256 * 1024;
// Largest run of appended slots of a file with indexes, whose keys are
// entered sorted when the run is written.
constexpr uint32_t kKeyedRunBytes = 4 * 1024 * 1024;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
// Key-state word of a key OFI positioned by place: no high key limit.
constexpr uint32_t kKeyStateNoLimit = 6;

// ---- small helpers -------------------------------------------------------------

uint16_t rpy(OFI *pOfi, uint16_t cp, uint16_t sev, uint32_t variable, uint32_t reccnt,
             uint32_t recnbr, const char *pszName) {
  uint16_t res = SEV_OK;
  uint16_t rc = BldErrMsg(cp, sev, pOfi, variable, reccnt, recnbr, pszName, &res);
  return QelSevMax(rc, res);
}

bool hasIndex(const OFI *pBase) { return (pBase->pAFE->flags & AFE_HAS_INDEXES) != 0; }
bool isDirect(const OFI *pBase) { return pBase->pAFE->fileClass == CP_FILCLS_DIRECT; }

// The index whose order a key-order unload follows: the handle's, when the
// handle is an index OFI of the open (a keyed file's primary index, or the
// alternate index the file was opened through); null otherwise.
OFI *keyOrderIndex(OFI *pHandle) {
  OFI *pBase = pHandle->pBaseLink;
  if (pHandle == pBase || pHandle->pKeyCursor == nullptr) return nullptr;
  return pHandle;
}

// The OFI whose key cursor follows the record cursor (as positioning keeps it).
OFI *cursorKeyOfi(OFI *pHandle) {
  OFI *pBase = pHandle->pBaseLink;
  OFI *p = pBase->pAccessPath;
  if (p != nullptr && p != pBase) return p;
  return pHandle != pBase ? pHandle : pBase->pNextInOpen;
}

// Brings the key cursor in step with the record at o_cursor.
uint16_t syncKeyCursor(OFI *pHandle) {
  OFI *pBase = pHandle->pBaseLink;
  if (!hasIndex(pBase)) return SEV_OK;
  OFI *pKey = cursorKeyOfi(pHandle);
  if (pKey == nullptr || pKey->pKeyCursor == nullptr) return SEV_OK;
  if (pKey->pIndexWork != nullptr) QelPut32(pKey->pIndexWork, kKeyStateNoLimit);
  return SetKEYAtCursor(pKey);
}

// The open behind a handle of this process made by UldRecF (kind ORD_RECNBR
// or ORD_KEY) or LodRecF (ORD_LOAD); null for anything else, with the reply
// of an invalid handle built (its severity in *pSev).  Such a handle is never
// closed: it is not this command's.
OFI *workOpen(LDMHANDLE h, uint8_t kinds, uint16_t *pSev) {
  if (FilesOfiOfProcess(h) && (h->pBaseLink->unloadOrder & kinds) != 0) return h;
  uint16_t res = SEV_OK;
  uint16_t rc = Err_Msg(ERROR_INVALID_HANDLE, nullptr, nullptr, &res);
  *pSev = QelSevMax(rc, res);
  return nullptr;
}

// A block of the call's own pool; null (out of memory logged) when none.
uint8_t *takeBlock(uint32_t *phPool, uint32_t cb) {
  return static_cast<uint8_t *>(GetMemory(phPool, cb, QELRUN_MEM_WORK));
}
void dropPool(uint32_t hPool) {
  if (hPool != QELRUN_NEW_POOL) (void)FreeMemory(hPool, nullptr, QELRUN_MEM_WORK);
}

// ---- tracing ---------------------------------------------------------------------

void traceParm(uint32_t entryNo, const char *label, const void *pData, uint32_t cb) {
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label, cb, pData);
}
void traceAddr(uint32_t entryNo, const char *label, const void *p) {
  auto addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  traceParm(entryNo, label, &addr, sizeof addr);
}
void traceText(uint32_t entryNo, const char *label, const char *text) {
  traceParm(entryNo, label, text, text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0);
}

// ---- reading slots for an unload ---------------------------------------------------

// Slots read ahead in record-number order: records first .. first + count - 1.
struct ReadWindow {
  uint32_t hPool = QELRUN_NEW_POOL;
  uint8_t *pSlots = nullptr;
  uint32_t cbCap = 0;
  uint32_t first = 0;
  uint32_t count = 0;
  bool failed = false;   // a run could not be read: one slot at a time from here
};

// The last record a run may cover: below the file's last slot before EOFNBR
// and, in a direct file, below the physical end.
uint32_t windowLimit(const OFI *pBase) {
  const AFE *a = pBase->pAFE;
  uint32_t last = a->eofNbr - 1;
  if (isDirect(pBase) && a->phyEof - 1 < last) last = a->phyEof - 1;
  return last > 0 ? last - 1 : 0;
}

// Reads record n into the base OFI's record buffer, from the window when it
// holds it (refilling it from n when it can), else by itself.  Sets the
// current record number.  Severity (reply built).
uint16_t readForUnload(OFI *pBase, uint32_t n, ReadWindow *w, uint32_t cbBuf) {
  AFE *a = pBase->pAFE;
  const uint32_t S = RecioSlotSize(a);
  const bool bare = RecioBareSlots(a);
  if (w != nullptr && !w->failed && (n < w->first || n >= w->first + w->count)) {
    uint32_t last = windowLimit(pBase);
    if (n <= last && last - n >= 1) {
      if (w->pSlots == nullptr) {
        w->cbCap = kWindowBytes / S * S;
        if (w->cbCap < 2 * S) w->cbCap = 0;
        if (w->cbCap != 0) w->pSlots = takeBlock(&w->hPool, w->cbCap);
        if (w->pSlots == nullptr) w->failed = true;   // one by one: not an error
      }
      if (!w->failed) {
        // No more slots than the caller's buffer can take records of full
        // length (and a few): what one call reads beyond is read again by
        // the next.
        uint32_t cnt = w->cbCap / S;
        if (cnt > cbBuf / S + 8) cnt = cbBuf / S + 8;
        if (cnt > last - n + 1) cnt = last - n + 1;
        uint8_t *pCur = pBase->ioArea;
        uint32_t cbList = 0;
        IoAppendSeek(&pCur, &cbList, static_cast<int64_t>(uint64_t{n - 1} * S));
        IoAppendTransfer(&pCur, &cbList, IO_READ, w->pSlots, cnt * S);
        uint32_t done = 0;
        if (FileIO_Execute(pBase->hFile, pBase->ioArea, cbList, &done, nullptr) == NO_ERROR) {
          w->first = n;
          w->count = cnt;
        } else {
          w->failed = true;   // the slot read alone below reports what is wrong
          w->count = 0;
        }
      }
    }
  }
  if (w != nullptr && w->count != 0 && n >= w->first && n < w->first + w->count) {
    const uint8_t *pSlot = w->pSlots + uint64_t{n - w->first} * S;
    if (bare) {
      QelObjSetHdr(pBase->pRecordBuf, a->recLen + DDM_HDR, CP_RECORD);
      std::memcpy(pBase->pRecordBuf + DDM_HDR, pSlot, S);
    } else {
      std::memcpy(pBase->pRecordBuf, pSlot, S);
    }
    pBase->curRecNbr = n;
    return SEV_OK;
  }
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0;
  (void)FileIO_ReadParms_Set(pBase, n - 1, &pCur, &cbList);
  uint16_t sev = cbList != 0 ? FileIO(pBase, cbList, 0, 0, n) : uint16_t{SEV_OK};
  if (sev == SEV_OK) pBase->curRecNbr = n;
  return sev;
}

// The record buffer holds an object a slot may hold: RECORD or RECINA whose
// length lies within the slot.
bool slotObjectSound(const OFI *pBase) {
  const uint8_t *p = pBase->pRecordBuf;
  uint16_t cp = QelObjCp(p);
  uint32_t len = QelObjLen(p);
  uint32_t S = pBase->pAFE->recLen + DDM_HDR;
  if (cp == CP_RECORD) return len >= DDM_HDR + 1 && len <= S;
  if (cp == CP_RECINA) return len >= kRecinaLen && len <= S;
  return false;
}

}  // namespace

// ---- unloadfile --------------------------------------------------------------------

// One buffer-full.  pHandle is the unload's handle; the records go to pBuf
// (cbBuf bytes); *pRecCount receives their number, repetitions counted.
// o_cursor moves past what was written; EOFNBR + 1 once the end is reached.
[[nodiscard]] uint16_t unloadfile(OFI *pHandle, uint32_t cbBuf, uint8_t *pBuf, uint32_t *pRecCount) {
  OFI *pBase = pHandle->pBaseLink;
  AFE *a = pBase->pAFE;
  const uint32_t eof = a->eofNbr;
  const bool keyOrder = (pBase->unloadOrder & ORD_KEY) != 0;
  const bool inclInactive = (pBase->unloadFlags & ULD_INCL_INACTIVE) != 0;
  const bool skipDamaged = (pBase->unloadFlags & ULD_SKIP_DAMAGED) != 0;
  OFI *pKey = keyOrder ? keyOrderIndex(pHandle) : nullptr;
  uint8_t keyBuf[LDM_KEYBUF_LEN];

  int step = BT_NEXT;
  if (pBase->o_cursor == 0) {
    pBase->o_cursor = 1;
    step = BT_FIRST;
  }
  if ((pBase->unloadFlags & ULD_KEY_PENDING) != 0) step = BT_CURRENT;
  pBase->unloadFlags &= static_cast<uint8_t>(~ULD_KEY_PENDING);
  *pRecCount = 0;

  uint16_t sev = SEV_OK;
  uint8_t *pOut = pBuf;
  uint32_t B = cbBuf;
  uint32_t firstPassed = 0;   // first inactive record passed over since the last one written
  bool needsNumber = false;
  bool full = false;          // the buffer could not take the next record
  uint8_t *pRun = nullptr;    // the open run of inactive records: its RECAL
  bool end = false;
  ReadWindow win;

  for (;;) {
    uint32_t n = 0;
    if (!keyOrder) {
      n = pBase->o_cursor;
      if (n >= eof) {
        pBase->o_cursor = eof + 1;
        end = true;
        break;
      }
    } else {
      uint16_t st = KeyRetrieve(pKey, step, 1, keyBuf, &n);
      if (st != BT_OK && st != BT_DUPLICATE) {
        pBase->o_cursor = eof + 1;
        end = true;
        break;
      }
      step = BT_NEXT;
    }
    uint16_t sevR = readForUnload(pBase, n, keyOrder ? nullptr : &win, cbBuf);
    if (sevR != SEV_OK) {
      sev = QelSevMax(sev, sevR);
      break;
    }
    const uint8_t *pRec = pBase->pRecordBuf;
    bool counted = false;
    if (!slotObjectSound(pBase)) {
      if (!skipDamaged) {
        sev = QelSevMax(sev, rpy(pBase, CP_RPY_1249, SEV_ERROR, 0, 0, n, nullptr));
        break;
      }
      sev = QelSevMax(sev, rpy(pBase, CP_RPY_1249, SEV_WARNING, 0, 0, n, nullptr));
      // The next record written needs its number: the slot passed over
      // leaves a gap in the stream.
      pRun = nullptr;
      if (firstPassed == 0) firstPassed = n;
      needsNumber = !keyOrder;
    } else if (QelObjCp(pRec) == CP_RECORD) {
      uint32_t L = QelObjLen(pRec);
      pRun = nullptr;
      if (needsNumber && !keyOrder) {
        if (B < L + kNumberedExtra) {
          full = true;
          break;
        }
        QelObjSetHdr(pOut, L + kNumberedExtra, CP_RECAL);
        (void)QelObjWrite32(pOut + DDM_HDR, CP_RECNBR, n);
        std::memcpy(pOut + kNumberedExtra, pRec, L);
        pOut += L + kNumberedExtra;
        B -= L + kNumberedExtra;
      } else {
        if (B < L) {
          if (keyOrder) pBase->unloadFlags |= ULD_KEY_PENDING;
          full = true;
          break;
        }
        std::memcpy(pOut, pRec, L);
        pOut += L;
        B -= L;
      }
      needsNumber = false;
      firstPassed = 0;
      counted = true;
    } else if (inclInactive) {
      if (pRun != nullptr && std::memcmp(pRun + DDM_HDR + kNumObjLen, pRec, kRecinaLen) == 0) {
        QelPut32(pRun + DDM_HDR + DDM_HDR, QelGet32(pRun + DDM_HDR + DDM_HDR) + 1);
      } else {
        pRun = nullptr;
        if (B < kRunLen) {
          full = true;
          break;
        }
        QelObjSetHdr(pOut, kRunLen, CP_RECAL);
        (void)QelObjWrite32(pOut + DDM_HDR, CP_RECCNT, 1);
        std::memcpy(pOut + DDM_HDR + kNumObjLen, pRec, kRecinaLen);
        QelObjSetHdr(pOut + DDM_HDR + kNumObjLen, kRecinaLen, CP_RECINA);
        pRun = pOut;
        pOut += kRunLen;
        B -= kRunLen;
      }
      needsNumber = false;
      firstPassed = 0;
      counted = true;
    } else {
      if (firstPassed == 0) firstPassed = n;
      if (!keyOrder) needsNumber = true;
    }
    if (counted) *pRecCount += 1;
    pBase->cursorFlags &= static_cast<uint8_t>(~CUR_KEYPOS);
    pBase->o_cursor = keyOrder ? n : n + 1;
    if (!keyOrder && n + 1 >= eof) {
      pBase->o_cursor = eof + 1;
      end = true;
      break;
    }
  }
  if (win.hPool != QELRUN_NEW_POOL) dropPool(win.hPool);

  if (!end && firstPassed != 0 && !keyOrder) pBase->o_cursor = firstPassed;
  // A buffer that cannot take even the first record of a call (a record
  // that needs its RECNBR in a buffer of RECLEN + 6 bytes) would make every
  // later call return nothing: it is refused with the size it needs.
  if (full && *pRecCount == 0 && pOut == pBuf && sev <= SEV_WARNING) {
    uint32_t need = QelObjLen(pBase->pRecordBuf) + kNumberedExtra;
    sev = QelSevMax(sev, rpy(pBase, CP_RPY_F211, SEV_SEVERE, kDiagNoRoom, 0, 0, nullptr));
    if (cbBuf >= 4) QelPut32(pBuf, need);
  }
  if (!end && !keyOrder && hasIndex(pBase)) {
    uint16_t sevK = syncKeyCursor(pHandle);
    if (sevK > SEV_WARNING) sev = QelSevMax(sev, sevK);
  }
  if (pRun != nullptr && QelGet32(pRun + DDM_HDR + DDM_HDR) == 1)
    std::memmove(pRun, pRun + DDM_HDR + kNumObjLen, kRecinaLen);
  return sev;
}

// ---- UnLoad and the unload workers ---------------------------------------------

uint16_t UnLoad(const UldRecFParms *p, int exclusive) {
  const char *pszName = p->FileName;
  uint16_t sev = SEV_OK;
  if ((p->AccessFlags & ~kUldOptions) != 0)
    sev = QelSevMax(sev, rpy(nullptr, CP_RPY_F205, SEV_SEVERE, p->AccessFlags & ~kUldOptions, 0, 0, pszName));
  if (p->pRecCount == nullptr)
    sev = QelSevMax(sev, rpy(nullptr, CP_RPY_F212, SEV_SEVERE, kDiagRecCount, 0, 0, pszName));
  else
    *p->pRecCount = 0;
  if (p->pRecordBuf == nullptr)
    sev = QelSevMax(sev, rpy(nullptr, CP_RPY_F212, SEV_SEVERE, kDiagRecordBuf, 0, 0, pszName));
  if (p->pUnloadHandle == nullptr)
    sev = QelSevMax(sev, rpy(nullptr, CP_RPY_F212, SEV_SEVERE, kDiagHandle, 0, 0, pszName));
  if (p->pFlags == nullptr)
    sev = QelSevMax(sev, rpy(nullptr, CP_RPY_F212, SEV_SEVERE, kDiagFlags, 0, 0, pszName));
  else
    *p->pFlags = 0;
  if (p->UnloadOrder != CP_ULDORD_RECNBR && p->UnloadOrder != CP_ULDORD_KEY)
    sev = QelSevMax(sev, rpy(nullptr, CP_RPY_1252, SEV_ERROR, kVarUnloadOrder, 0, 0, pszName));
  if (sev != SEV_OK) return sev;

  LDMHANDLE h = nullptr;
  sev = OpenFile(pszName, CP_ACCMTH_1405, CAP_GET,
                 exclusive != 0 ? LDM_SHARE_EXCLUSIVE : LDM_SHARE_READ, nullptr, &h, 4);
  if (sev >= SEV_ERROR || h == nullptr) return sev;
  OFI *pBase = h->pBaseLink;
  AFE *a = pBase->pAFE;
  if (pBase->o_cursor == a->eofNbr - 1) {
    (void)CloseFile(h);
    return sev;
  }
  const uint32_t need = a->recLen + DDM_HDR;
  if (p->RecordBufLen < need) {
    sev = QelSevMax(sev, rpy(pBase, CP_RPY_F211, SEV_SEVERE, kDiagNoRoom, 0, 0, nullptr));
    if (p->RecordBufLen >= 4) QelPut32(p->pRecordBuf, need);
    (void)CloseFile(h);
    return sev;
  }
  OFI *pKey = p->UnloadOrder == CP_ULDORD_KEY ? keyOrderIndex(h) : nullptr;
  if (pKey != nullptr) {
    pBase->unloadOrder = ORD_KEY;
    pBase->unloadFlags = static_cast<uint8_t>(p->AccessFlags & ULD_SKIP_DAMAGED);
  } else {
    pBase->unloadOrder = ORD_RECNBR;
    pBase->unloadFlags = static_cast<uint8_t>(p->AccessFlags & kUldOptions);
  }
  sev = QelSevMax(sev, unloadfile(h, p->RecordBufLen, static_cast<uint8_t *>(p->pRecordBuf),
                                  p->pRecCount));
  if (sev <= SEV_WARNING && pBase->o_cursor != a->eofNbr + 1) {
    *p->pUnloadHandle = h;
    *p->pFlags |= LDM_ULD_MORE;
    return sev;
  }
  *p->pUnloadHandle = nullptr;
  (void)CloseFile(h);
  return sev;
}

uint32_t w_DDMUldRecF(void *pParms) {
  auto *p = static_cast<UldRecFParms *>(pParms);
  if (p == nullptr) return rpy(nullptr, CP_RPY_F212, SEV_SEVERE, 7, 0, 0, nullptr);
  if (QelTraceOn(TRC_PARMS)) {
    if (p->FileName == nullptr)
      traceText(1, "w_DDMUldRecF:FileName is NULL", nullptr);
    else
      traceText(1, "w_DDMUldRecF:FileName", p->FileName);
    traceAddr(2, "w_DDMUldRecF:&UnloadHandle", p->pUnloadHandle);
    traceParm(3, "w_DDMUldRecF:AccessFlags", &p->AccessFlags, sizeof p->AccessFlags);
    traceAddr(4, "w_DDMUldRecF:&Flags", p->pFlags);
    traceAddr(5, "w_DDMUldRecF:&RecordBuf", p->pRecordBuf);
    traceParm(6, "w_DDMUldRecF:RecordBufLen", &p->RecordBufLen, sizeof p->RecordBufLen);
    traceParm(7, "w_DDMUldRecF:UnloadOrder", &p->UnloadOrder, sizeof p->UnloadOrder);
    traceAddr(8, "w_DDMUldRecF:&RecCount", p->pRecCount);
  }
  if (p->FileName == nullptr) return rpy(nullptr, CP_RPY_F212, SEV_SEVERE, 7, 0, 0, nullptr);
  return UnLoad(p, 0);
}

uint32_t w_DDMUldRecNxt(void *pParms) {
  auto *p = static_cast<UldRecNxtParms *>(pParms);
  if (p == nullptr) return rpy(nullptr, CP_RPY_F212, SEV_SEVERE, 7, 0, 0, nullptr);
  if (QelTraceOn(TRC_PARMS)) {
    traceAddr(9, "w_DDMUldRecNxt:UnloadHandle", p->UnloadHandle);
    traceParm(10, "w_DDMUldRecNxt:AccessFlags", &p->AccessFlags, sizeof p->AccessFlags);
    traceAddr(11, "w_DDMUldRecNxt:&Flags", p->pFlags);
    traceAddr(12, "w_DDMUldRecNxt:&RecordBuf", p->pRecordBuf);
    traceParm(13, "w_DDMUldRecNxt:RecordBufLen", &p->RecordBufLen, sizeof p->RecordBufLen);
    traceAddr(14, "w_DDMUldRecNxt:&RecCount", p->pRecCount);
  }
  uint16_t sev = SEV_OK;
  OFI *h = workOpen(p->UnloadHandle, ORD_RECNBR | ORD_KEY, &sev);
  if (h == nullptr) return sev;
  OFI *pBase = h->pBaseLink;
  uint16_t res = SEV_OK;
  bool refused = false;
  if (AccessFlagsChk(h, p->AccessFlags, kRefusedUldNxt, &res) != SEV_OK || res != SEV_OK) refused = true;
  if (!refused && p->AccessFlags == LDM_ULD_END) {
    if (p->pRecCount != nullptr) *p->pRecCount = 0;
    if (p->pFlags != nullptr) *p->pFlags = 0;
    return CloseFile(h) & 0xFFFFu;
  }
  uint16_t r2 = SEV_OK;
  if (AddressChk(h, p->pRecCount, kDiagRecCount, &r2) != SEV_OK || r2 != SEV_OK) res = r2, refused = true;
  r2 = SEV_OK;
  if (AddressChk(h, p->pRecordBuf, kDiagRecordBuf, &r2) != SEV_OK || r2 != SEV_OK) res = r2, refused = true;
  r2 = SEV_OK;
  if (AddressChk(h, p->pFlags, kDiagFlags, &r2) != SEV_OK || r2 != SEV_OK) res = r2, refused = true;
  const uint32_t need = pBase->pAFE->recLen + DDM_HDR;
  if (p->RecordBufLen < need) {
    res = rpy(pBase, CP_RPY_F211, SEV_SEVERE, kDiagNoRoom, 0, 0, nullptr);
    if (p->pRecordBuf != nullptr && p->RecordBufLen >= 4) QelPut32(p->pRecordBuf, need);
    refused = true;
  }
  if (refused) {
    if (p->pFlags != nullptr) *p->pFlags = 0;
    uint16_t sevC = static_cast<uint16_t>(CloseFile(h) & 0xFFFFu);
    return QelSevMax(sevC, res);
  }
  sev = unloadfile(h, p->RecordBufLen, static_cast<uint8_t *>(p->pRecordBuf), p->pRecCount);
  *p->pFlags = 0;
  if (sev > SEV_WARNING || pBase->o_cursor == pBase->pAFE->eofNbr + 1)
    (void)CloseFile(h);
  else
    *p->pFlags |= LDM_ULD_MORE;
  return sev;
}

// ---- loading ------------------------------------------------------------------------

namespace {

// Appended slots waiting to be written in one transfer: records first ..
// first + count - 1, with the extent numbers and the count of records stored
// as they were before the first of them.
struct WriteRun {
  uint32_t hPool = QELRUN_NEW_POOL;
  uint8_t *pSlots = nullptr;
  uint32_t cbCap = 0;
  uint32_t first = 0;
  uint32_t count = 0;
  uint32_t eofBefore = 0, minBefore = 0, maxBefore = 0, storedBefore = 0;
};

// One batch's state.
struct LoadCtx {
  OFI *pBase;
  AFE *a;
  uint32_t S;
  bool bare;
  bool indexed;
  uint32_t recCount;     // records the batch holds
  uint32_t stored = 0;   // records stored by this batch
  WriteRun run;
  bool runCut = false;   // a run was stored only in part: the batch ends
};

// Takes the keys of a record out of every index again (its write failed):
// the record in the record buffer under its number, and, for a primary
// index, the number off the inactive list that the removal put it on.
void removeKeys(LoadCtx &c, uint32_t n, const uint8_t *pSlot) {
  OFI *pBase = c.pBase;
  if (c.bare) {
    QelObjSetHdr(pBase->pRecordBuf, c.a->recLen + DDM_HDR, CP_RECORD);
    std::memcpy(pBase->pRecordBuf + DDM_HDR, pSlot, c.a->recLen);
  } else {
    std::memcpy(pBase->pRecordBuf, pSlot, QelObjLen(pSlot) <= c.S ? QelObjLen(pSlot) : c.S);
  }
  uint32_t held = pBase->heldRecord;
  pBase->heldRecord = n;
  if (QelObjCp(pBase->pRecordBuf) == CP_RECORD) (void)DeleteKEY(pBase);
  pBase->heldRecord = held;
  OFI *pFirst = pBase->pNextInOpen;
  if (pFirst != nullptr && (pFirst->pAFE->flags & AFE_HAS_BASEFILE) != 0)
    (void)TreeDelete(pFirst, nullptr, n, 0);
  pBase->curRecNbr = 0;
}

// The record object of slot i of the run: the slot itself, or for bare
// slots the record rebuilt with its header in pScratch.
const uint8_t *runRecord(const LoadCtx &c, uint32_t i, uint8_t *pScratch) {
  const uint8_t *pSlot = c.run.pSlots + uint64_t{i} * c.S;
  if (!c.bare) return pSlot;
  QelObjSetHdr(pScratch, c.a->recLen + DDM_HDR, CP_RECORD);
  std::memcpy(pScratch + DDM_HDR, pSlot, c.a->recLen);
  return pScratch;
}

// The first index's key of a record in index form into pKey (L bytes), for
// ordering only: false for an inactive record or a key that does not lie in
// the record (InsertKEY then answers for it).
bool orderKey(const uint8_t *pKeyDef, const uint8_t *pRec, uint8_t *pKey, uint32_t L) {
  if (pKeyDef == nullptr || QelObjCp(pRec) != CP_RECORD) return false;
  const uint32_t cbData = QelObjLen(pRec) - DDM_HDR;
  uint32_t at = 0;
  for (uint32_t off = DDM_HDR; off + kKeyFieldSize <= QelObjLen(pKeyDef); off += kKeyFieldSize) {
    const uint8_t *f = pKeyDef + off;
    uint32_t len = QelGet16(f + KEYFLD_LEN), pos = QelGet32(f + KEYFLD_OFF);
    if (pos > cbData || len > cbData - pos || at + len > L) return false;
    std::memcpy(pKey + at, pRec + DDM_HDR + pos, len);
    if (QelGet16(f + KEYFLD_ORDER) == CP_KEY_DESCENDING)
      for (uint32_t i = 0; i < len; ++i) pKey[at + i] = static_cast<uint8_t>(~pKey[at + i]);
    at += len;
  }
  return at == L;
}

// Enters the keys of the run's records, in the order of the first index's
// keys (an index takes keys in order far faster than at random).  When a
// record's keys cannot go in, the run ends before it: the keys of the
// records after it that went in already are taken out again, and *pLimit
// (in: the run's count) is its place in the run.  Severity: the worst
// InsertKEY answered (warnings included).
uint16_t enterRunKeys(LoadCtx &c, uint32_t *pLimit) {
  WriteRun &r = c.run;
  OFI *pFirst = c.pBase->pNextInOpen;
  const uint32_t L = pFirst != nullptr ? IndexKeyLength(pFirst) : 0;
  uint32_t hPool = QELRUN_NEW_POOL;
  auto *pOrder = static_cast<uint32_t *>(GetMemory(&hPool, r.count * uint32_t{sizeof(uint32_t)}, QELRUN_MEM_WORK));
  auto *pKeys = static_cast<uint8_t *>(GetMemory(&hPool, r.count * (L + 1) + 1, QELRUN_MEM_WORK));
  auto *pScratch = static_cast<uint8_t *>(GetMemory(&hPool, c.a->recLen + DDM_HDR, QELRUN_MEM_WORK));
  auto *pIn = static_cast<uint8_t *>(GetMemory(&hPool, r.count, QELRUN_MEM_WORK));
  if (pOrder == nullptr || pKeys == nullptr || pScratch == nullptr || pIn == nullptr) {
    if (hPool != QELRUN_NEW_POOL) dropPool(hPool);
    return LogOutofMemory();
  }
  // Each key is preceded by a byte that puts records without a usable key
  // first (0) and the others after (1).
  const uint8_t *pKeyDef = pFirst != nullptr ? pFirst->pAFE->pKeyDef : nullptr;
  for (uint32_t i = 0; i < r.count; ++i) {
    pOrder[i] = i;
    pIn[i] = 0;
    uint8_t *k = pKeys + uint64_t{i} * (L + 1);
    bool ok = orderKey(pKeyDef, runRecord(c, i, pScratch), k + 1, L);
    k[0] = ok ? 1 : 0;
    if (!ok) std::memset(k + 1, 0, L);
  }
  std::sort(pOrder, pOrder + r.count, [&](uint32_t x, uint32_t y) {
    int d = std::memcmp(pKeys + uint64_t{x} * (L + 1), pKeys + uint64_t{y} * (L + 1), L + 1);
    return d != 0 ? d < 0 : x < y;
  });
  // The records' numbers are all at or beyond the end of file the run
  // started from: InsertKEY sees them as new records, not as slots to fill.
  const uint32_t eofNow = c.a->eofNbr;
  c.a->eofNbr = r.eofBefore;
  uint16_t sev = SEV_OK;
  uint32_t limit = *pLimit;
  for (uint32_t j = 0; j < r.count; ++j) {
    uint32_t i = pOrder[j];
    if (i >= limit) continue;
    uint32_t n = r.first + i;
    uint16_t s = InsertKEY(c.pBase, runRecord(c, i, pScratch), &n, r.storedBefore + i, 0);
    if (s <= SEV_WARNING) {
      pIn[i] = 1;
      sev = QelSevMax(sev, s);
      continue;
    }
    sev = QelSevMax(sev, s);
    limit = i;
    for (uint32_t x = limit + 1; x < r.count; ++x)
      if (pIn[x] != 0) {
        removeKeys(c, r.first + x, r.pSlots + uint64_t{x} * c.S);
        pIn[x] = 0;
      }
  }
  c.a->eofNbr = eofNow;
  *pLimit = limit;
  dropPool(hPool);
  return sev;
}

// Writes the waiting run, its keys entered first.  What is not stored (the
// records from one whose keys could not go in, or the whole run when its
// write fails) leaves no key behind, and the extent numbers and the count
// of records stored cover only what was.
uint16_t flushRun(LoadCtx &c) {
  WriteRun &r = c.run;
  if (r.count == 0) return SEV_OK;
  uint32_t limit = r.count;
  uint16_t sevK = c.indexed ? enterRunKeys(c, &limit) : uint16_t{SEV_OK};
  uint16_t sev = SEV_OK;
  if (limit != 0) {
    uint8_t *pCur = c.pBase->ioArea;
    uint32_t cbList = 0;
    IoAppendSeek(&pCur, &cbList, static_cast<int64_t>(uint64_t{r.first - 1} * c.S));
    IoAppendTransfer(&pCur, &cbList, IO_WRITE, r.pSlots, limit * c.S);
    sev = FileIO(c.pBase, cbList, 0, 0, 0);
  }
  if (sev == SEV_OK) {
    if (limit != 0 && c.a->phyEof < r.first + limit) c.a->phyEof = r.first + limit;
  } else {
    if (c.indexed)
      for (uint32_t i = 0; i < limit; ++i) removeKeys(c, r.first + i, r.pSlots + uint64_t{i} * c.S);
    limit = 0;
  }
  if (limit != r.count) {
    // The extent numbers again, from the records stored.
    c.a->eofNbr = r.eofBefore;
    c.a->minArNb = r.minBefore;
    c.a->maxArNb = r.maxBefore;
    for (uint32_t i = 0; i < limit; ++i) {
      const uint32_t n = r.first + i;
      const bool active = c.bare || QelObjCp(r.pSlots + uint64_t{i} * c.S) == CP_RECORD;
      if (active) {
        if (n >= c.a->eofNbr) c.a->eofNbr = n + 1;
        if (c.a->maxArNb < n) c.a->maxArNb = n;
        if (c.a->minArNb == 0 || c.a->minArNb > n) c.a->minArNb = n;
      } else if (c.a->fileClass != CP_FILCLS_DIRECT && n >= c.a->eofNbr) {
        c.a->eofNbr = n + 1;
      }
    }
    c.stored = r.storedBefore + limit;
    c.runCut = true;
  }
  r.count = 0;
  return QelSevMax(sevK, sev);
}

// Adds the slot of record n to the run (writing the run first when n does
// not follow it or it is full).
uint16_t appendSlot(LoadCtx &c, uint32_t n, const uint8_t *pRec) {
  WriteRun &r = c.run;
  if (r.pSlots == nullptr) {
    // A file with indexes takes longer runs: their keys go in sorted.
    const uint32_t cbWant = c.indexed ? kKeyedRunBytes : kWindowBytes;
    r.cbCap = cbWant / c.S * c.S;
    if (r.cbCap < c.S) r.cbCap = c.S;
    if (uint64_t{c.recCount} * c.S < r.cbCap) r.cbCap = c.recCount * c.S;
    r.pSlots = takeBlock(&r.hPool, r.cbCap);
    if (r.pSlots == nullptr) return LogOutofMemory();
  }
  uint16_t sev = SEV_OK;
  if (r.count != 0 && (n != r.first + r.count || (r.count + 1) * uint64_t{c.S} > r.cbCap)) {
    sev = flushRun(c);
    if (sev > SEV_WARNING) return sev;
  }
  if (r.count == 0) {
    r.first = n;
    r.eofBefore = c.a->eofNbr;
    r.minBefore = c.a->minArNb;
    r.maxBefore = c.a->maxArNb;
    r.storedBefore = c.stored;
  }
  uint8_t *pSlot = r.pSlots + uint64_t{r.count} * c.S;
  uint32_t len = QelObjLen(pRec);
  if (c.bare) {
    std::memcpy(pSlot, pRec + DDM_HDR, c.S);
  } else {
    std::memcpy(pSlot, pRec, len);
    std::memset(pSlot + len, 0, c.S - len);
  }
  r.count += 1;
  return sev;
}

// Writes record n over a slot inside the file (read and checked first).
uint16_t replaceSlot(LoadCtx &c, uint32_t n, const uint8_t *pRec) {
  OFI *pBase = c.pBase;
  const uint16_t sevRun = flushRun(c);
  if (sevRun > SEV_WARNING) return sevRun;
  uint16_t sev = SEV_OK;
  uint8_t *pCur = pBase->ioArea;
  uint32_t cbList = 0;
  (void)FileIO_ReadParms_Set(pBase, n - 1, &pCur, &cbList);
  if (cbList != 0) {
    sev = FileIO(pBase, cbList, 0, 0, n);
    if (sev != SEV_OK) return sev;
  }
  pBase->curRecNbr = n;
  sev = DamageRecordChk(pBase, SEV_SEVERE);
  if (sev != SEV_OK) return sev;
  const uint8_t *pOld = pBase->pRecordBuf;
  if (QelObjCp(pOld) == CP_RECORD)
    return rpy(pBase, CP_RPY_120A, SEV_SEVERE, 0, c.stored, n, nullptr);
  if (c.a->recLenCl == CP_RECLENCL_VARIABLE && IVLrcd_chk(pBase, pRec) != SEV_OK)
    return rpy(pBase, CP_RPY_1215, SEV_SEVERE, 0, c.stored, n, nullptr);
  uint32_t minLen = QelObjLen(pOld);
  if (c.indexed) {
    uint32_t nbr = n;
    sev = InsertKEY(pBase, pRec, &nbr, c.stored, 0);
    if (sev > SEV_WARNING) {
      (void)FlushKEYCashe(pBase);
      return sev;
    }
    // The slot was inactive: its number leaves the primary index's list.
    OFI *pFirst = pBase->pNextInOpen;
    if (QelObjCp(pRec) == CP_RECORD && pFirst != nullptr &&
        (pFirst->pAFE->flags & AFE_HAS_BASEFILE) != 0)
      (void)TreeDelete(pFirst, nullptr, n, 0);
  }
  std::memcpy(pBase->pRecordBuf, pRec, QelObjLen(pRec));
  pCur = pBase->ioArea;
  cbList = 0;
  uint16_t sevW = FileIO_WriteParms_Set(pBase, n - 1, minLen, &pCur, &cbList);
  if (sevW == SEV_OK) sevW = FileIO(pBase, cbList, 0, 0, n);
  if (sevW != SEV_OK) {
    if (c.indexed) removeKeys(c, n, pRec);
    return sevW;
  }
  return QelSevMax(sev, sevRun);
}

// Refuses an element of the stream: the waiting run is written first (the
// records before the element are stored, so the reply's reccnt is true);
// when that fails, its failure is the answer instead.
uint16_t refuseLoad(LoadCtx &c, uint16_t cp, uint16_t sev, uint32_t variable, uint32_t recnbr) {
  uint16_t sevF = flushRun(c);
  if (sevF > SEV_WARNING) return sevF;
  return QelSevMax(sevF, rpy(c.pBase, cp, sev, variable, c.stored, recnbr, nullptr));
}

// Validates a record object of the stream against the file (reccnt and
// recnbr of the replies: the records stored so far and the number it would
// get).
uint16_t checkRecordObject(LoadCtx &c, const uint8_t *pRec, uint32_t recnbr) {
  AFE *a = c.a;
  uint16_t cp = QelObjCp(pRec);
  uint32_t len = QelObjLen(pRec);
  if (cp != CP_RECORD && cp != CP_RECINA)
    return refuseLoad(c, CP_RPY_1253, SEV_SEVERE, cp, recnbr);
  if (cp == CP_RECINA && (a->capabilities & CAP_DEL) == 0)
    return refuseLoad(c, CP_RPY_1206, SEV_SEVERE, 0, recnbr);
  bool ok = len >= (cp == CP_RECORD ? DDM_HDR + 1 : kRecinaLen) && len <= a->recLen + DDM_HDR;
  if (ok && a->recLenCl == CP_RECLENCL_FIXED) {
    if (cp == CP_RECORD) ok = len == a->recLen + DDM_HDR;
    else ok = QelObjRead32(pRec) == RECINA_ANY_LENGTH || QelObjRead32(pRec) == a->recLen;
  } else if (ok && a->recLenCl == CP_RECLENCL_VARIABLE && cp == CP_RECINA) {
    ok = QelObjRead32(pRec) == RECINA_ANY_LENGTH || QelObjRead32(pRec) <= a->recLen;
  }
  if (!ok) return refuseLoad(c, CP_RPY_1215, SEV_SEVERE, 0, recnbr);
  return SEV_OK;
}

// Takes a RECAL apart: its repeat count, record number (0 when it has none)
// and record object.  A malformed group answers 0x1215 (its objects do not
// lie within it, or a number object of the wrong size).
uint16_t parseRecal(LoadCtx &c, const uint8_t *pElem, uint32_t k, uint32_t *pRepeat,
                    uint32_t *pNbr, const uint8_t **ppRec) {
  uint32_t len = QelObjLen(pElem);
  uint32_t off = DDM_HDR;
  *pRepeat = 1;
  *pNbr = 0;
  *ppRec = nullptr;
  auto bad = [&] { return refuseLoad(c, CP_RPY_1215, SEV_SEVERE, 0, k + 1); };
  auto objAt = [&](uint32_t at, uint32_t *pLen) {
    if (at + DDM_HDR > len) return false;
    *pLen = QelObjLen(pElem + at);
    return *pLen >= DDM_HDR && *pLen <= len - at;
  };
  uint32_t ol = 0;
  if (objAt(off, &ol) && QelObjCp(pElem + off) == CP_RECCNT) {
    if (ol != kNumObjLen) return bad();
    *pRepeat = QelObjRead32(pElem + off);
    off += ol;
  }
  if (objAt(off, &ol) && QelObjCp(pElem + off) == CP_RECNBR) {
    if (ol != kNumObjLen) return bad();
    *pNbr = QelObjRead32(pElem + off);
    if (*pNbr == 0) return refuseLoad(c, CP_RPY_1224, SEV_SEVERE, 0, 0);
    off += ol;
  }
  if (objAt(off, &ol) && QelObjCp(pElem + off) == CP_KEYVAL) off += ol;
  if (!objAt(off, &ol) || off + ol != len) return bad();
  *ppRec = pElem + off;
  return SEV_OK;
}

}  // namespace

// One batch: RecCount records of the stream at pStream into the base OFI's
// file, from its EOFNBR on unless the records carry numbers.
[[nodiscard]] uint16_t loadfile(OFI *pBase, const uint8_t *pStream, uint32_t recCount) {
  LoadCtx c{pBase, pBase->pAFE, RecioSlotSize(pBase->pAFE), RecioBareSlots(pBase->pAFE),
            hasIndex(pBase), recCount, 0, WriteRun{}, false};
  AFE *a = c.a;
  const bool direct = isDirect(pBase);
  const uint32_t maxNbr = a->maxFileSize;
  // A direct file's end of file does not count inactive records after its
  // last active one, so a batch continues where the previous batch of the
  // load stopped (o_cursor of a load's open: the number after the last record
  // stored) when that lies beyond the end of file.
  uint32_t k = a->eofNbr - 1;
  if (direct && pBase->o_cursor > a->eofNbr) k = pBase->o_cursor - 1;
  uint16_t sev = SEV_OK;
  bool failed = false;
  const uint8_t *p = pStream;

  while (c.stored < recCount && !failed) {
    const uint16_t cp = QelObjCp(p);
    const uint32_t len = QelObjLen(p);
    const uint32_t kBefore = k;
    uint32_t repeat = 1;
    const uint8_t *pRec = p;
    if (cp == CP_RECAL) {
      uint32_t nbr = 0;
      uint16_t sevP = parseRecal(c, p, k, &repeat, &nbr, &pRec);
      if (sevP != SEV_OK) {
        sev = QelSevMax(sev, sevP);
        break;
      }
      if (nbr != 0) {
        bool inRange = direct ? (maxNbr == kNoLimit || nbr <= maxNbr) : nbr < a->eofNbr;
        if (!inRange) {
          sev = QelSevMax(sev, refuseLoad(c, CP_RPY_1224, SEV_SEVERE, 0, nbr));
          break;
        }
        k = nbr - 1;
      } else {
        k = a->eofNbr - 1;
      }
    } else if (cp != CP_RECORD && cp != CP_RECINA) {
      sev = QelSevMax(sev, refuseLoad(c, CP_RPY_1253, SEV_SEVERE, cp, k + 1));
      break;
    }
    uint16_t sevV = checkRecordObject(c, pRec, k + 1);
    if (sevV != SEV_OK) {
      sev = QelSevMax(sev, sevV);
      break;
    }
    if (repeat == 0) {
      k = kBefore;
      p += len;
      continue;
    }
    if (direct && k + 1 > a->eofNbr && a->phyEof < k + 1) {
      uint16_t sevF = flushRun(c);
      if (sevF <= SEV_WARNING) sevF = QelSevMax(sevF, RECINA_bld(pBase, k + 1));
      if (sevF > SEV_WARNING) {
        sev = QelSevMax(sev, sevF);
        break;
      }
    }
    const bool active = QelObjCp(pRec) == CP_RECORD;
    for (uint32_t r = 0; r < repeat; ++r) {
      const uint32_t n = k + 1;
      if ((maxNbr != kNoLimit && n > maxNbr) || n == kNoLimit) {
        sev = QelSevMax(sev, refuseLoad(c, CP_RPY_120C, SEV_SEVERE, 0, n));
        failed = true;
        break;
      }
      uint16_t sevS = SEV_OK;
      if (n < a->eofNbr) {
        sevS = replaceSlot(c, n, pRec);
      } else {
        sevS = appendSlot(c, n, pRec);
      }
      sev = QelSevMax(sev, sevS);
      if (sevS > SEV_WARNING) {
        failed = true;
        break;
      }
      if (active) {
        if (n >= a->eofNbr) a->eofNbr = n + 1;
        if (a->maxArNb < n) a->maxArNb = n;
        if (a->minArNb == 0 || a->minArNb > n) a->minArNb = n;
      } else if (!direct && n >= a->eofNbr) {
        a->eofNbr = n + 1;
      }
      k += 1;
      c.stored += 1;
    }
    p += len;
  }
  uint16_t sevF = flushRun(c);
  sev = QelSevMax(sev, sevF);
  pBase->o_cursor = sev <= SEV_WARNING ? k + 1 : a->eofNbr;
  // The index blocks a batch changed are written when the load ends (or
  // fails); while more batches follow they stay in the index cache, shared
  // by the system, where the close of the load's open (or the give-back of
  // an open whose process died) writes them.  Writing them after every
  // batch would cost as much as building the index.
  if (c.indexed && (sev > SEV_WARNING || (pBase->unloadFlags & LOD_MORE_BATCHES) == 0)) {
    uint16_t sevK = FlushKEYCashe(pBase);
    sev = QelSevMax(sev, sevK);
  }
  if (c.run.hPool != QELRUN_NEW_POOL) dropPool(c.run.hPool);
  return sev;
}

// ---- Load and the load workers -------------------------------------------------------

uint16_t Load(const LodRecFParms *p, uint32_t option) {
  const char *pszName = p->FileName;
  if (QelTraceOn(TRC_PARMS)) {
    if (pszName == nullptr)
      traceText(20, "Load:FileName is NULL", nullptr);
    else
      traceText(20, "Load:FileName", pszName);
    traceAddr(21, "Load:&LoadHandle", p->pLoadHandle);
    traceParm(22, "Load:Flags", &p->Flags, sizeof p->Flags);
    traceAddr(23, "Load:&RecordBuf", p->pRecordBuf);
    traceParm(24, "Load:RecCount", &p->RecCount, sizeof p->RecCount);
  }
  if (pszName == nullptr) return rpy(nullptr, CP_RPY_F212, SEV_SEVERE, 7, 0, 0, nullptr);
  uint16_t sev = SEV_OK;
  if (p->pLoadHandle == nullptr)
    sev = QelSevMax(sev, rpy(nullptr, CP_RPY_F212, SEV_SEVERE, kDiagHandle, 0, 0, pszName));
  if (p->Flags > LDM_LOD_MORE)
    sev = QelSevMax(sev, rpy(nullptr, CP_RPY_F205, SEV_SEVERE, p->Flags & ~uint32_t{LDM_LOD_MORE}, 0, 0, pszName));
  if (p->RecCount == 0)
    sev = QelSevMax(sev, rpy(nullptr, CP_RPY_1252, SEV_ERROR, kVarRecCount, 0, 0, pszName));
  if (p->pRecordBuf == nullptr)
    sev = QelSevMax(sev, rpy(nullptr, CP_RPY_F212, SEV_SEVERE, kDiagRecordBuf, 0, 0, pszName));
  if ((p->Flags & LDM_LOD_MORE) != 0 && p->pLoadHandle == nullptr)
    sev = QelSevMax(sev, rpy(nullptr, CP_RPY_123C, SEV_ERROR, 0, 0, 0, pszName));
  if (sev != SEV_OK) return sev;

  LDMHANDLE h = nullptr;
  sev = OpenFile(pszName, CP_ACCMTH_1407, CAP_INS, LDM_SHARE_EXCLUSIVE, nullptr, &h,
                 (option & 0x02) != 0 ? 3 : 2);
  if (sev >= SEV_ERROR || h == nullptr) return sev;
  OFI *pBase = h->pBaseLink;
  pBase->unloadOrder = ORD_LOAD;
  pBase->o_cursor = 0;
  // Every record goes to its slot: an open that would collect inserts in
  // its record buffer (the copy's open flags allow it) does not here.
  pBase->bufferedInserts = 0;
  *p->pLoadHandle = (p->Flags & LDM_LOD_MORE) != 0 ? h : nullptr;
  pBase->unloadFlags = (p->Flags & LDM_LOD_MORE) != 0 ? uint8_t{LOD_MORE_BATCHES} : uint8_t{0};
  sev = QelSevMax(sev, loadfile(pBase, static_cast<const uint8_t *>(p->pRecordBuf), p->RecCount));
  if (sev >= SEV_ERROR) {
    (void)CloseFile(h);
    *p->pLoadHandle = nullptr;
    return sev;
  }
  if ((p->Flags & LDM_LOD_MORE) != 0) return sev;
  return QelSevMax(sev, static_cast<uint16_t>(CloseFile(h) & 0xFFFFu));
}

uint32_t w_DDMLodRecF(void *pParms) {
  auto *p = static_cast<LodRecFParms *>(pParms);
  if (p == nullptr) return rpy(nullptr, CP_RPY_F212, SEV_SEVERE, 7, 0, 0, nullptr);
  if (QelTraceOn(TRC_PARMS)) {
    traceText(15, "w_DDMLodRecF:FileName", p->FileName);
    traceAddr(16, "w_DDMLodRecF:&LoadHandle", p->pLoadHandle);
    traceParm(17, "w_DDMLodRecF:Flags", &p->Flags, sizeof p->Flags);
    traceAddr(18, "w_DDMLodRecF:&RecordBuf", p->pRecordBuf);
    traceParm(19, "w_DDMLodRecF:RecCount", &p->RecCount, sizeof p->RecCount);
  }
  return Load(p, 0);
}

uint32_t w_DDMLodRecNxt(void *pParms) {
  auto *p = static_cast<LodRecNxtParms *>(pParms);
  if (p == nullptr) return rpy(nullptr, CP_RPY_F212, SEV_SEVERE, 7, 0, 0, nullptr);
  if (QelTraceOn(TRC_PARMS)) {
    traceAddr(25, "w_DDMLodRecNxt:LoadHandle", p->LoadHandle);
    traceParm(26, "w_DDMLodRecNxt:Flags", &p->Flags, sizeof p->Flags);
    traceAddr(27, "w_DDMLodRecNxt:&RecordBuf", p->pRecordBuf);
    traceParm(28, "w_DDMLodRecNxt:RecCount", &p->RecCount, sizeof p->RecCount);
  }
  uint16_t sev = SEV_OK;
  OFI *h = workOpen(p->LoadHandle, ORD_LOAD, &sev);
  if (h == nullptr) return sev;
  uint16_t res = SEV_OK;
  bool refused = false;
  uint16_t r = SEV_OK;
  if (AccessFlagsChk(h, p->Flags, kRefusedLodNxt, &r) != SEV_OK || r != SEV_OK) res = r, refused = true;
  if (p->RecCount == 0) {
    res = rpy(h, CP_RPY_1252, SEV_ERROR, kVarRecCount, 0, 0, nullptr);
    refused = true;
  }
  r = SEV_OK;
  if (AddressChk(h, p->pRecordBuf, kDiagRecordBuf, &r) != SEV_OK || r != SEV_OK) res = r, refused = true;
  if (refused) {
    (void)CloseFile(h);
    return res;
  }
  h->pBaseLink->unloadFlags = (p->Flags & LDM_LOD_LAST) != 0 ? uint8_t{0} : uint8_t{LOD_MORE_BATCHES};
  sev = loadfile(h->pBaseLink, static_cast<const uint8_t *>(p->pRecordBuf), p->RecCount);
  if (sev != SEV_OK) {
    (void)CloseFile(h);
    return sev;
  }
  if ((p->Flags & LDM_LOD_LAST) != 0) return CloseFile(h) & 0xFFFFu;
  return SEV_OK;
}
