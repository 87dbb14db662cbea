/*
 * qelldmer - reply messages and the mapping of operating-system errors.
 *
 * Workers never format a reply.  They call BldErrMsg with the reply's code
 * point and the values it may need; BldErrMsg knows from the reply table
 * below which parameters each reply carries and in which order, drives the
 * runtime library's reply chain (Build_... calls ending in Build_svrcod and
 * LogRpyMsg), and merges the outcome into the caller's severity field.
 * Err_Msg turns an operating-system return code into its reply, from the
 * return-code table below.
 *
 * The file name a reply carries is that of the file the open works
 * through: from the OFI given, its base link (the open's data file), then
 * that OFI's access-path link (itself, or the alternate index the open was
 * made through), then that OFI's AFE.  Without an OFI the name is ptr.
 */
#include <cstring>
#include <span>

#include "entry/entry.h"
#include "platform/os2.h"
#include "qelddm.h"
#include "qelrun.h"
#include "trace/trace.h"

namespace {

constexpr char kComponent[] = "QELLDMER";
constexpr uint8_t kTraceType = 0x20;

// ---- the reply table -------------------------------------------------------------
//
// One step of a reply's chain: which Build_ call, fed with which value.
enum class Step : uint8_t {
  Diag0,        // Build_srvdgn(1, 0)
  DiagVar,      // Build_srvdgn(1, variable)
  RecNbr,       // Build_recnbr(recnbr)
  RecCnt,       // Build_reccnt(reccnt)
  RecCntVar,    // Build_reccnt(variable)
  FilNam,       // Build_filnam(resolved name)
  ErrFilNm,     // Build_errfilnm(ptr)
  NewFilNm,     // Build_newfilnm(resolved name)
  BasFilNm,     // Build_basfilnm(resolved name)
  KeyVal,       // Build_keyval(ptr): the key value, NUL-terminated, without its NUL
  DtaLckSt,     // Build_dtalckst(0xF1)
  CsrPosSt,     // Build_csrposst(0xF1)
  CodPntVar,    // Build_codpnt(variable, 16 bits)
  CodPntRecNbr, // Build_codpnt(recnbr, 16 bits)
  SynErrCdVar,  // Build_synerrcd(variable, one byte)
  AccMthClVar,  // Build_accmthcl(variable, 16 bits)
  KeyDefCdVar,  // Build_keydefcd(variable, one byte)
  PrcCnvCdVar,  // Build_prccnvcd(variable, one byte)
  MaxOpn0       // Build_maxopn(0)
};

using enum Step;

// The shapes replies share: the calls in order, before Build_svrcod.
constexpr Step kDiagName[] = {Diag0, FilNam};
constexpr Step kDiagNameStates[] = {Diag0, FilNam, DtaLckSt, CsrPosSt};
constexpr Step kNbrCntNameStates[] = {Diag0, RecNbr, RecCnt, FilNam, DtaLckSt, CsrPosSt};
constexpr Step kDupKeyErrName[] = {Diag0, RecNbr, RecCnt, FilNam, ErrFilNm, DtaLckSt, CsrPosSt};
constexpr Step kCntNbrStatesName[] = {Diag0, RecCnt, RecNbr, DtaLckSt, CsrPosSt, FilNam};
constexpr Step kCntName[] = {Diag0, RecCnt, FilNam};
constexpr Step kVarCntNameStates[] = {DiagVar, RecCnt, FilNam, DtaLckSt, CsrPosSt};
constexpr Step kVarCntName[] = {DiagVar, RecCnt, FilNam};
constexpr Step kVarNbrCntStatesName[] = {DiagVar, RecNbr, RecCnt, DtaLckSt, CsrPosSt, FilNam};
constexpr Step kVarName[] = {DiagVar, FilNam};
constexpr Step kVarCntPosLck[] = {DiagVar, RecCnt, CsrPosSt, DtaLckSt};
constexpr Step kStatesErrName[] = {Diag0, DtaLckSt, CsrPosSt, ErrFilNm, FilNam};
constexpr Step kKeyValue[] = {Diag0, RecNbr, RecCnt, KeyVal, FilNam, DtaLckSt, CsrPosSt};
constexpr Step kCodPnt[] = {Diag0, CodPntVar};
constexpr Step kCntCodPnt[] = {Diag0, RecCnt, CodPntVar};
constexpr Step kSyntax[] = {Diag0, CodPntRecNbr, RecCnt, SynErrCdVar};
constexpr Step kAccMth[] = {Diag0, AccMthClVar};
constexpr Step kKeyDef[] = {Diag0, KeyDefCdVar, FilNam};
constexpr Step kCntPrcCnv[] = {Diag0, RecCnt, PrcCnvCdVar};
constexpr Step kMaxOpn[] = {Diag0, MaxOpn0, FilNam};
constexpr Step kNewName[] = {Diag0, NewFilNm};
constexpr Step kBaseName[] = {Diag0, BasFilNm};
constexpr Step kCnt[] = {Diag0, RecCnt};
constexpr Step kCntCntVar[] = {Diag0, RecCnt, RecCntVar};
constexpr Step kDiag[] = {Diag0};
constexpr Step kVar[] = {DiagVar};
constexpr Step kNameOnly[] = {FilNam};

struct ReplyRow {
  uint16_t codepoint;
  std::span<const Step> steps;
};

// Every reply BldErrMsg builds.  0x125C (access intents refused) is built by
// the open itself and is not accepted here.
constexpr ReplyRow kReplies[] = {
    {0x1204, kDiagName}, {0x1207, kDiagName}, {0x120B, kDiagName},
    {0x120E, kDiagName}, {0x1212, kDiagName}, {0x122D, kDiagName},
    {0x123A, kDiagName}, {0x1258, kDiagName}, {0x125E, kDiagName},

    {0x1205, kDiagNameStates}, {0x1225, kDiagNameStates}, {0x123F, kDiagNameStates},
    {0x124E, kDiagNameStates}, {0x1260, kDiagNameStates}, {0x126F, kDiagNameStates},

    {0x1206, kNbrCntNameStates}, {0x1209, kNbrCntNameStates}, {0x120A, kNbrCntNameStates},
    {0x1215, kNbrCntNameStates}, {0x1224, kNbrCntNameStates}, {0x1249, kNbrCntNameStates},
    {0x124A, kNbrCntNameStates}, {0x124D, kNbrCntNameStates},

    {0x1208, kDupKeyErrName},
    {0x120C, kCntNbrStatesName},
    {0x120D, kVarCntName}, {0x121E, kCntName},
    {0x120F, kVarCntNameStates}, {0x1233, kVarCntNameStates}, {0x123C, kVarCntNameStates},
    {0x123B, kVarCntName},
    {0x125A, kVarNbrCntStatesName},
    {0x1259, kVarName},
    {0x1254, kVarCntPosLck},
    {0x1201, kStatesErrName},
    {0x1240, kKeyValue},
    {0x1250, kCodPnt}, {0x1251, kCodPnt},
    {0x1252, kCntCodPnt}, {0x1253, kCntCodPnt},
    {0x124C, kSyntax},
    {0x1230, kAccMth}, {0x1231, kAccMth},
    {0x123D, kKeyDef},
    {0x1245, kCntPrcCnv},
    {0x1244, kMaxOpn},
    {0x124F, kNewName},
    {0x1234, kBaseName},
    {0x1232, kCnt},

    {0x121C, kDiag}, {0x1237, kDiag}, {0x125F, kDiag}, {0x1266, kDiag}, {0xF210, kDiag},

    {0x1257, kVar}, {0xF205, kVar}, {0xF207, kVar}, {0xF211, kVar},
    {0xF212, kVar}, {0xF214, kVar}, {0xF217, kVar},

    {0xF216, kNameOnly},

    {0xF219, kVar},
    {0xF21A, kCntCntVar},
};

constexpr bool repliesUnique() {
  for (size_t i = 0; i < std::size(kReplies); ++i)
    for (size_t j = i + 1; j < std::size(kReplies); ++j)
      if (kReplies[i].codepoint == kReplies[j].codepoint) return false;
  return true;
}
static_assert(repliesUnique(), "a code point has one row");
static_assert(std::size(kReplies) == 64, "the replies BldErrMsg accepts");

const ReplyRow *findReply(uint16_t codepoint) {
  for (const ReplyRow &row : kReplies)
    if (row.codepoint == codepoint) return &row;
  return nullptr;
}

// ---- the return-code table ---------------------------------------------------------

// What Err_Msg gives BldErrMsg as `variable`.
enum class ErrVar : uint8_t {
  Zero,    // 0
  Handle,  // the operating-system file handle recorded in the OFI, 0 without one
  Code     // the return code itself, where it tells apart replies of one code point
};

struct ErrRow {
  uint16_t rc;       // operating-system return code
  uint16_t reply;    // reply code point
  bool passOfi;      // the OFI goes with the reply (its file's name); else FileName
  ErrVar variable;
  bool curRecord;    // recnbr = the open's current record number
};

constexpr ErrRow kErrors[] = {
    {ERROR_INVALID_FUNCTION, 0x1250, true, ErrVar::Handle, false},
    {ERROR_FILE_NOT_FOUND, 0x120E, false, ErrVar::Zero, false},
    {ERROR_PATH_NOT_FOUND, 0x120E, false, ErrVar::Zero, false},
    {ERROR_TOO_MANY_OPEN_FILES, 0x1244, false, ErrVar::Zero, false},
    {ERROR_ACCESS_DENIED, 0x123B, true, ErrVar::Zero, false},
    {ERROR_INVALID_HANDLE, 0x1257, true, ErrVar::Handle, false},
    {ERROR_DIRECT_ACCESS_HANDLE, 0x1257, true, ErrVar::Handle, false},
    {ERROR_INVALID_ACCESS, 0x1230, true, ErrVar::Handle, false},
    {ERROR_NOT_SAME_DEVICE, 0x124F, false, ErrVar::Zero, false},
    {ERROR_SHARING_VIOLATION, 0x120D, false, ErrVar::Zero, false},
    // In use by another system: the same reply, the code as its diagnostic.
    {ERROR_SHARING_OTHER_SYSTEM, 0x120D, false, ErrVar::Code, false},
    {ERROR_LOCK_VIOLATION, 0x124A, true, ErrVar::Zero, true},
    {ERROR_SHARING_BUFFER_EXCEEDED, 0x1233, true, ErrVar::Handle, false},
    {ERROR_BUFFER_OVERFLOW, 0x1233, true, ErrVar::Handle, false},
    {ERROR_INSUFFICIENT_BUFFER, 0x1233, true, ErrVar::Handle, false},
    {ERROR_INVALID_PARAMETER, 0x1251, true, ErrVar::Handle, false},
    {ERROR_DRIVE_LOCKED, 0x1237, false, ErrVar::Zero, false},
    {ERROR_BROKEN_PIPE, 0xF207, false, ErrVar::Zero, false},
    {ERROR_PIPE_BUSY, 0xF207, false, ErrVar::Zero, false},
    {ERROR_DISK_FULL, 0x120F, true, ErrVar::Zero, false},
    {ERROR_FILENAME_EXCED_RANGE, 0x1212, false, ErrVar::Zero, false},
};

// Any other return code, 0 included: unexpected system condition, diagnostic
// 2, built with severity 8 like every other row (the return code itself is
// no severity).
constexpr uint16_t kUnexpectedReply = 0x1254;
constexpr uint32_t kUnexpectedDiag = 2;

const ErrRow *findError(uint16_t rc) {
  for (const ErrRow &row : kErrors)
    if (row.rc == rc) return &row;
  return nullptr;
}

// ---- tracing -------------------------------------------------------------------------

bool tracing() { return QelTraceOn(TRC_REPLY); }

void traceData(uint32_t entryNo, const char *label, const void *p, uint32_t cb) {
  (void)HUVTrace(kComponent, entryNo, kTraceType, nullptr, label, cb, p);
}
void trace16(uint32_t entryNo, const char *label, uint16_t v) {
  traceData(entryNo, label, &v, sizeof v);
}
void trace32(uint32_t entryNo, const char *label, uint32_t v) {
  traceData(entryNo, label, &v, sizeof v);
}
// Addresses are traced as their low 32 bits.
void traceAddr(uint32_t entryNo, const char *label, const void *p) {
  trace32(entryNo, label, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}
// A text with its label, or the "is NULL" label without data.
void traceText(uint32_t entryNo, const char *label, const char *labelNull, const char *text) {
  if (text == nullptr)
    traceData(entryNo, labelNull, nullptr, 0);
  else
    traceData(entryNo, label, text, static_cast<uint32_t>(std::strlen(text)));
}

// ---- building --------------------------------------------------------------------------

// The name of the file the open works through; null when the chain is broken.
const char *ofiFileName(const OFI *pOfi) {
  const OFI *pBase = pOfi->pBaseLink != nullptr ? pOfi->pBaseLink : pOfi;
  const OFI *pPath = pBase->pAccessPath != nullptr ? pBase->pAccessPath : pBase;
  return pPath->pAFE != nullptr ? pPath->pAFE->pFileName : nullptr;
}

struct ReplyValues {
  uint32_t variable;
  uint32_t reccnt;
  uint32_t recnbr;
  const char *name;  // the resolved file name, may be null
  const char *ptr;   // the error file name or key value, may be null
};

void *buildStep(Step step, const ReplyValues &v, void *prev) {
  switch (step) {
    case Diag0:        return Build_srvdgn(1, 0, prev);
    case DiagVar:      return Build_srvdgn(1, v.variable, prev);
    case RecNbr:       return Build_recnbr(v.recnbr, prev);
    case RecCnt:       return Build_reccnt(v.reccnt, prev);
    case RecCntVar:    return Build_reccnt(v.variable, prev);
    case FilNam:       return Build_filnam(v.name, prev);
    case ErrFilNm:     return Build_errfilnm(v.ptr, prev);
    case NewFilNm:     return Build_newfilnm(v.name, prev);
    case BasFilNm:     return Build_basfilnm(v.name, prev);
    case KeyVal:
      return Build_keyval(v.ptr, v.ptr != nullptr ? static_cast<uint32_t>(std::strlen(v.ptr)) : 0,
                          prev);
    case DtaLckSt:     return Build_dtalckst(DDM_TRUE, prev);
    case CsrPosSt:     return Build_csrposst(DDM_TRUE, prev);
    case CodPntVar:    return Build_codpnt(static_cast<uint16_t>(v.variable), prev);
    case CodPntRecNbr: return Build_codpnt(static_cast<uint16_t>(v.recnbr), prev);
    case SynErrCdVar:  return Build_synerrcd(static_cast<uint8_t>(v.variable), prev);
    case AccMthClVar:  return Build_accmthcl(static_cast<uint16_t>(v.variable), prev);
    case KeyDefCdVar:  return Build_keydefcd(static_cast<uint8_t>(v.variable), prev);
    case PrcCnvCdVar:  return Build_prccnvcd(static_cast<uint8_t>(v.variable), prev);
    case MaxOpn0:      return Build_maxopn(0, prev);
  }
  return prev;
}

// Runs a row's chain and logs the reply; LogRpyMsg's result.
uint16_t buildReply(const ReplyRow &row, uint16_t svrcod, const ReplyValues &v) {
  void *chain = nullptr;
  for (Step step : row.steps) chain = buildStep(step, v, chain);
  chain = Build_svrcod(svrcod, chain);
  return LogRpyMsg(row.codepoint, chain);
}

}  // namespace

// ---- the reply builder -------------------------------------------------------------------

uint16_t BldErrMsg(uint16_t codepoint, uint16_t svrcod, OFI *pOfi, uint32_t variable,
                   uint32_t reccnt, uint32_t recnbr, const void *ptr, uint16_t *pResult) {
  const char *pszPtr = static_cast<const char *>(ptr);
  if (tracing()) {
    trace16(5, "BldErrMsg:codepoint", codepoint);
    trace16(6, "BldErrMsg:svrcod", svrcod);
    traceAddr(7, "BldErrMsg:Ofiptr", pOfi);
    trace32(8, "BldErrMsg:variable", variable);
    trace32(9, "BldErrMsg:reccnt", reccnt);
    trace32(10, "BldErrMsg:recnbr", recnbr);
    traceText(11, "BldErrMsg:ptr", "BldErrMsg:ptr is NULL", pszPtr);
  }

  const char *name = pOfi != nullptr ? ofiFileName(pOfi) : pszPtr;
  uint16_t rc;
  uint16_t sevInner = SEV_OK;   // the severity of the reply Err_Msg built
  if (codepoint == CP_OS_ERROR) {
    // An operating-system call failed with the return code in variable.  The
    // mapped reply's own severity (8) is kept in the merge below, so that a
    // caller passing a lower svrcod still reports the failure.
    rc = Err_Msg(static_cast<uint16_t>(variable), pOfi, name, &sevInner);
  } else if (const ReplyRow *row = findReply(codepoint); row != nullptr) {
    rc = buildReply(*row, svrcod, ReplyValues{variable, reccnt, recnbr, name, pszPtr});
  } else {
    if (tracing()) trace16(12, "BldErrMsg:Invalid codepoint:codepoint", codepoint);
    rc = SEV_SEVERE;
  }
  if (pResult != nullptr) *pResult = QelSevMax(QelSevMax(rc, svrcod), sevInner);
  return rc;
}

uint16_t Err_Msg(uint16_t rc, OFI *pOfi, const char *pFileName, uint16_t *pResult) {
  if (tracing()) {
    trace16(1, "Err_Msg:return code", rc);
    traceAddr(2, "Err_Msg:Ofiptr", pOfi);
    traceText(3, "Err_Msg:File Name", "Err_Msg:File Name is NULL", pFileName);
  }
  uint32_t handle = pOfi != nullptr ? pOfi->hFile : 0;

  const ErrRow *row = findError(rc);
  if (row == nullptr) {
    if (tracing()) trace16(4, "Err_Msg:Invalid return code:code", rc);
    return BldErrMsg(kUnexpectedReply, SEV_ERROR, pOfi, kUnexpectedDiag, 0, 0, pFileName, pResult);
  }
  uint32_t variable = row->variable == ErrVar::Handle ? handle
                      : row->variable == ErrVar::Code ? rc
                                                      : 0;
  uint32_t recnbr = 0;
  if (row->curRecord && pOfi != nullptr) {
    // The record the open holds in its record buffer, kept in the data file's OFI.
    const OFI *pBase = pOfi->pBaseLink != nullptr ? pOfi->pBaseLink : pOfi;
    recnbr = pBase->curRecNbr;
  }
  return BldErrMsg(row->reply, SEV_ERROR, row->passOfi ? pOfi : nullptr, variable, 0, recnbr,
                   pFileName, pResult);
}
