// Checks of the public interface include/qelldm.h: the parameter block of
// every function code, the handle the router reads first in the blocks of
// commands on an open, the layouts that commands share, and the bit sets.
// Included before platform/os2.h so that the header's own EAOP2 declaration
// has to agree with the full one.
#include "qelldm.h"
#include "platform/os2.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace {

// The parameter block of each function code.
template <int FC> struct ParmsOf;
#define LDM_PARMS(fc, type) \
  template <> struct ParmsOf<fc> { using T = type; }
LDM_PARMS(LDM_FC_CloseRF, CloseRFParms);
LDM_PARMS(LDM_FC_ClrFil, ClrFilParms);
LDM_PARMS(LDM_FC_CopyFile, CopyFileParms);
LDM_PARMS(LDM_FC_CreateAltIndex, CreateAltIndexParms);
LDM_PARMS(LDM_FC_CreateRecFile, CreateRecFileParms);
LDM_PARMS(LDM_FC_DelFil, DelFilParms);
LDM_PARMS(LDM_FC_DelRec, DelRecParms);
LDM_PARMS(LDM_FC_QueryFileInfo, QueryFileInfoParms);
LDM_PARMS(LDM_FC_QueryPathInfo, QueryPathInfoParms);
LDM_PARMS(LDM_FC_GetRec, GetRecParms);
LDM_PARMS(LDM_FC_InsRecEF, InsRecEFParms);
LDM_PARMS(LDM_FC_InsRecKy, InsRecKyParms);
LDM_PARMS(LDM_FC_InsRecNb, InsRecNbParms);
LDM_PARMS(LDM_FC_LodRecF, LodRecFParms);
LDM_PARMS(LDM_FC_LodRecNxt, LodRecNxtParms);
LDM_PARMS(LDM_FC_ModRec, ModRecParms);
LDM_PARMS(LDM_FC_OpenRF, OpenRFParms);
LDM_PARMS(LDM_FC_RnmFil, RnmFilParms);
LDM_PARMS(LDM_FC_SetBOF, SetBOFParms);
LDM_PARMS(LDM_FC_SetEOF, SetEOFParms);
LDM_PARMS(LDM_FC_SetFileInfo, SetFileInfoParms);
LDM_PARMS(LDM_FC_SetFrs, SetFrsParms);
LDM_PARMS(LDM_FC_SetKey, SetKeyParms);
LDM_PARMS(LDM_FC_SetKeyFr, SetKeyFrParms);
LDM_PARMS(LDM_FC_SetKeyLm, SetKeyLmParms);
LDM_PARMS(LDM_FC_SetKeyLs, SetKeyLsParms);
LDM_PARMS(LDM_FC_SetKeyNx, SetKeyNxParms);
LDM_PARMS(LDM_FC_SetKeyPr, SetKeyPrParms);
LDM_PARMS(LDM_FC_SetLst, SetLstParms);
LDM_PARMS(LDM_FC_SetMns, SetMnsParms);
LDM_PARMS(LDM_FC_SetNbr, SetNbrParms);
LDM_PARMS(LDM_FC_SetNxt, SetNxtParms);
LDM_PARMS(LDM_FC_SetNxtKe, SetNxtKeParms);
LDM_PARMS(LDM_FC_SetPathInfo, SetPathInfoParms);
LDM_PARMS(LDM_FC_SetPls, SetPlsParms);
LDM_PARMS(LDM_FC_SetPrv, SetPrvParms);
LDM_PARMS(LDM_FC_SetUpdKy, SetUpdKyParms);
LDM_PARMS(LDM_FC_SetUpdNb, SetUpdNbParms);
LDM_PARMS(LDM_FC_UldRecF, UldRecFParms);
LDM_PARMS(LDM_FC_UldRecNxt, UldRecNxtParms);
LDM_PARMS(LDM_FC_UnlImpLk, UnlImpLkParms);
LDM_PARMS(LDM_FC_ForceBuffer1, ForceBufferParms);
LDM_PARMS(LDM_FC_ForceBuffer2, ForceBufferParms);
LDM_PARMS(LDM_FC_ForceBuffer3, ForceBufferParms);
LDM_PARMS(LDM_FC_TruncFile1, TruncFileParms);
LDM_PARMS(LDM_FC_TruncFile2, TruncFileParms);
LDM_PARMS(LDM_FC_TruncFile3, TruncFileParms);
LDM_PARMS(LDM_FC_TruncFile4, TruncFileParms);
LDM_PARMS(LDM_FC_TruncFile5, TruncFileParms);
LDM_PARMS(LDM_FC_QueryOpens, QueryOpensParms);
LDM_PARMS(LDM_FC_Convert, ConvertParms);
#undef LDM_PARMS

// The router reads an LDMHANDLE at offset 0 of the blocks of these codes
// (the handle-class check, and every command on an open).
template <class P>
constexpr bool HandleAtStart() {
  if constexpr (requires { P::FileHandle; })
    return offsetof(P, FileHandle) == 0 && std::is_same_v<decltype(P::FileHandle), LDMHANDLE>;
  else if constexpr (requires { P::LoadHandle; })
    return offsetof(P, LoadHandle) == 0 && std::is_same_v<decltype(P::LoadHandle), LDMHANDLE>;
  else if constexpr (requires { P::UnloadHandle; })
    return offsetof(P, UnloadHandle) == 0 &&
           std::is_same_v<decltype(P::UnloadHandle), LDMHANDLE>;
  else
    return false;
}
template <int... FC>
constexpr bool HandleAtStartAll(std::integer_sequence<int, FC...>) {
  return (HandleAtStart<typename ParmsOf<FC>::T>() && ...);
}
static_assert(HandleAtStartAll(std::integer_sequence<int, 0, 6, 7, 9, 10, 11, 12, 14, 15, 18, 19,
                                                     20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                                                     31, 32, 34, 35, 36, 37, 39, 40, 41, 42, 43,
                                                     44, 45, 46, 47, 48>{}),
              "commands on an open start with the handle value");

// The commands that work by name start with the caller's path instead.
#define LDM_NAME_AT_START(P, F) \
  static_assert(offsetof(P, F) == 0 && std::is_same_v<decltype(P::F), const char *>, #P)
LDM_NAME_AT_START(ClrFilParms, FileName);
LDM_NAME_AT_START(CopyFileParms, FromFileName);
LDM_NAME_AT_START(CreateAltIndexParms, FileName);
LDM_NAME_AT_START(CreateRecFileParms, FileName);
LDM_NAME_AT_START(DelFilParms, FileName);
LDM_NAME_AT_START(QueryPathInfoParms, PathName);
LDM_NAME_AT_START(LodRecFParms, FileName);
LDM_NAME_AT_START(OpenRFParms, FileName);
LDM_NAME_AT_START(RnmFilParms, FileName);
LDM_NAME_AT_START(SetPathInfoParms, PathName);
LDM_NAME_AT_START(UldRecFParms, FileName);
LDM_NAME_AT_START(ConvertParms, FileName);
#undef LDM_NAME_AT_START

// Commands that share a layout share one struct, so a block built for one
// can be handed to the other's worker.
static_assert(std::is_same_v<SetBOFParms, CloseRFParms> &&
              std::is_same_v<SetEOFParms, CloseRFParms> &&
              std::is_same_v<UnlImpLkParms, CloseRFParms> &&
              std::is_same_v<ForceBufferParms, CloseRFParms> &&
              std::is_same_v<TruncFileParms, CloseRFParms>);
static_assert(std::is_same_v<ClrFilParms, DelFilParms>);
static_assert(std::is_same_v<SetPathInfoParms, QueryPathInfoParms>);
static_assert(std::is_same_v<SetFrsParms, GetRecParms> && std::is_same_v<SetLstParms, GetRecParms> &&
              std::is_same_v<SetKeyFrParms, GetRecParms> &&
              std::is_same_v<SetKeyLsParms, GetRecParms>);
static_assert(std::is_same_v<SetPrvParms, SetNxtParms> &&
              std::is_same_v<SetKeyNxParms, SetNxtParms> &&
              std::is_same_v<SetKeyPrParms, SetNxtParms>);
static_assert(std::is_same_v<SetPlsParms, SetMnsParms>);
static_assert(std::is_same_v<SetUpdNbParms, SetNbrParms>);
static_assert(std::is_same_v<SetNxtKeParms, SetUpdKyParms>);

// Types a worker relies on: out-parameters, the signed maximum size, the
// handles handed out, 16-bit code points.
static_assert(std::is_same_v<decltype(SetMnsParms::CsrDisp), uint32_t>);
static_assert(std::is_same_v<decltype(CreateRecFileParms::MaxFileSiz), int32_t> &&
              LDM_MAXFILESIZ_NOLIMIT == -1);
static_assert(std::is_same_v<decltype(SetFileInfoParms::pFileInfoBufSize), uint32_t *> &&
              std::is_same_v<decltype(QueryFileInfoParms::FileInfoBufSize), uint32_t>);
static_assert(std::is_same_v<decltype(SetNbrParms::RecordNumber), uint32_t>);
static_assert(std::is_same_v<decltype(SetNxtParms::pRecRtnCnt), uint32_t *>);
static_assert(std::is_same_v<decltype(InsRecKyParms::pRecordNumber), uint32_t *>);
static_assert(std::is_same_v<decltype(OpenRFParms::pFileHandle), LDMHANDLE *>);
static_assert(std::is_same_v<decltype(UldRecFParms::pUnloadHandle), LDMHANDLE *>);
static_assert(std::is_same_v<decltype(LodRecFParms::pLoadHandle), LDMHANDLE *>);
static_assert(std::is_same_v<decltype(OpenRFParms::AccessMethod), uint16_t> &&
              std::is_same_v<decltype(OpenRFParms::FileShare), uint16_t> &&
              std::is_same_v<decltype(SetKeyParms::RelOpr), uint16_t> &&
              std::is_same_v<decltype(UldRecFParms::UnloadOrder), uint16_t> &&
              std::is_same_v<decltype(CreateRecFileParms::FileClass), uint16_t>);
// The entries of the opens list: fixed sizes, multiples of 8 so that the lock
// entries after the open entries stay aligned.
static_assert(sizeof(LDMOpenEntry) == 288 && sizeof(LDMLockEntry) == 280);
// The information commands check their size against this (the header says 24).
static_assert(sizeof(EAOP2) == 24);
static_assert(std::is_same_v<decltype(QueryFileInfoParms::pFileInfoBuf), EAOP2 *> &&
              std::is_same_v<decltype(CreateRecFileParms::pEA2Buf), EAOP2 *>);

// Callers fill the blocks positionally: the fields are in the documented
// order (each field's offset above the one before).
constexpr bool Ascending(std::initializer_list<size_t> offsets) {
  size_t prev = 0;
  bool first = true;
  for (size_t off : offsets) {
    if (!first && off <= prev) return false;
    prev = off;
    first = false;
  }
  return true;
}
#define LDM_ORDER(P, ...) \
  static_assert([] { using T = P; return Ascending({__VA_ARGS__}); }(), #P " field order")
#define F(field) offsetof(T, field)
LDM_ORDER(DelFilParms, F(FileName), F(Flags));
LDM_ORDER(CopyFileParms, F(FromFileName), F(ToFileName), F(CopyFlags), F(pSubsetDefBuf),
          F(ToFileOld), F(ToFileNew));
LDM_ORDER(CreateAltIndexParms, F(FileName), F(BaseFileName), F(CreateFlags), F(pKeyDefBuf),
          F(DupFilOpt), F(pEA2Buf));
LDM_ORDER(CreateRecFileParms, F(FileName), F(CreateFlags), F(RecLen), F(RecLenCls), F(pKeyDefBuf),
          F(InitFileSiz), F(MaxFileSiz), F(DupFilOpt), F(DftRecOpt), F(RecCnt), F(pEA2Buf),
          F(FileClass), F(pDftRecBuf));
LDM_ORDER(DelRecParms, F(FileHandle), F(AccessFlags));
LDM_ORDER(QueryFileInfoParms, F(FileHandle), F(FileInfoLevel), F(pFileInfoBuf), F(FileInfoBufSize));
LDM_ORDER(SetFileInfoParms, F(FileHandle), F(FileInfoLevel), F(pFileInfoBuf), F(pFileInfoBufSize));
LDM_ORDER(QueryPathInfoParms, F(PathName), F(PathInfoLevel), F(PathInfoBuf), F(PathInfoBufSize));
LDM_ORDER(GetRecParms, F(FileHandle), F(AccessFlags), F(pRecordBuf), F(RecordBufLen));
LDM_ORDER(InsRecEFParms, F(FileHandle), F(AccessFlags), F(pRecordBuf), F(RecCount), F(pFdbkBuf),
          F(FdbkBufLen));
LDM_ORDER(InsRecKyParms, F(FileHandle), F(AccessFlags), F(pRecordBuf), F(pRecordNumber),
          F(RecCount));
LDM_ORDER(InsRecNbParms, F(FileHandle), F(AccessFlags), F(pRecordBuf), F(pKeyFdbk), F(KeyFdbkLen),
          F(RecordNumber), F(RecCount));
LDM_ORDER(LodRecFParms, F(FileName), F(pLoadHandle), F(Flags), F(pRecordBuf), F(RecCount));
LDM_ORDER(LodRecNxtParms, F(LoadHandle), F(Flags), F(pRecordBuf), F(RecCount));
LDM_ORDER(ModRecParms, F(FileHandle), F(AccessFlags), F(pRecordBuf));
LDM_ORDER(OpenRFParms, F(FileName), F(pFileHandle), F(AccessMethod), F(AccIntList), F(FileShare),
          F(pEABuf));
LDM_ORDER(RnmFilParms, F(FileName), F(NewFileName));
LDM_ORDER(SetKeyParms, F(FileHandle), F(AccessFlags), F(pKeyValBuf), F(RelOpr), F(pRecordBuf),
          F(RecordBufLen));
LDM_ORDER(SetKeyLmParms, F(FileHandle), F(pLowKeyLim), F(pHiKeyLim));
LDM_ORDER(SetNxtParms, F(FileHandle), F(AccessFlags), F(pRecordBuf), F(RecordBufLen), F(RecCount),
          F(pRecRtnCnt));
LDM_ORDER(SetMnsParms, F(FileHandle), F(AccessFlags), F(CsrDisp), F(pRecordBuf), F(RecordBufLen));
LDM_ORDER(SetNbrParms, F(FileHandle), F(AccessFlags), F(RecordNumber), F(pRecordBuf),
          F(RecordBufLen));
LDM_ORDER(SetUpdKyParms, F(FileHandle), F(AccessFlags), F(pKeyValBuf), F(pRecordBuf),
          F(RecordBufLen));
LDM_ORDER(UldRecFParms, F(FileName), F(pUnloadHandle), F(AccessFlags), F(pFlags), F(pRecordBuf),
          F(RecordBufLen), F(UnloadOrder), F(pRecCount));
LDM_ORDER(UldRecNxtParms, F(UnloadHandle), F(AccessFlags), F(pFlags), F(pRecordBuf),
          F(RecordBufLen), F(pRecCount));
LDM_ORDER(QueryOpensParms, F(pBuf), F(BufLen), F(pOpenCount), F(pLockCount));
#undef F
#undef LDM_ORDER

// The entry points (decltype does not need the library linked).
static_assert(std::is_same_v<decltype(LDMRouter), uint32_t(int32_t, void *)>);
static_assert(std::is_same_v<decltype(CloseFile), uint32_t(LDMHANDLE)>);
static_assert(std::is_same_v<decltype(APITerm), uint32_t()>);
static_assert(LDM_FC_COUNT == 51 && LDM_FC_Convert == 50 && LDM_FC_QueryOpens == 49);

// Bit sets: each named bit is one bit, no two names share one, and together
// they fill exactly the range the commands accept.
struct BitSet {
  const char *name;
  uint32_t bits[12];
  uint32_t all;
};
constexpr BitSet kBitSets[] = {
    {"AccessFlags",
     {LDM_AF_UPDINT, LDM_AF_RECNBR, LDM_AF_KEYVAL, LDM_AF_INAREPLY, LDM_AF_INCINA, LDM_AF_NODATA,
      LDM_AF_SKIPDMG, LDM_AF_HOLDCSR, LDM_AF_ALWINA, LDM_AF_KEYUNCHG, LDM_AF_CSRFOLLOW,
      LDM_AF_KEEPLOCK},
     0xFFF},
    {"AccIntList",
     {LDM_ACC_GET, LDM_ACC_INS, LDM_ACC_MOD, LDM_ACC_DEL, LDM_ACC_WRITETHRU, LDM_ACC_NOINHERIT,
      LDM_ACC_FAILONERR},
     0x7F},
    {"CreateFlags",
     {LDM_CRT_DUPKEYS, LDM_CRT_RTNCLS, LDM_CRT_DELCP, LDM_CRT_NOPRESIZE, LDM_CRT_GETCP,
      LDM_CRT_INSCP, LDM_CRT_MODCP, LDM_CRT_FILHDD, LDM_CRT_FILSYS, LDM_CRT_FILPRT},
     0x3FF},
};

TEST(QelldmHeader, BitSetsAreSingleDistinctBitsFillingTheirRange) {
  for (const BitSet &set : kBitSets) {
    uint32_t seen = 0;
    for (uint32_t bit : set.bits) {
      if (bit == 0) continue;   // unused tail of the row
      EXPECT_EQ(bit & (bit - 1), 0u) << set.name << " 0x" << std::hex << bit;
      EXPECT_EQ(seen & bit, 0u) << set.name << " 0x" << std::hex << bit << " twice";
      seen |= bit;
    }
    EXPECT_EQ(seen, set.all) << set.name;
  }
  // The access intents are the capability bits the open matches them against.
  EXPECT_EQ(LDM_ACC_GET, CAP_GET);
  EXPECT_EQ(LDM_ACC_INS, CAP_INS);
  EXPECT_EQ(LDM_ACC_MOD, CAP_MOD);
  EXPECT_EQ(LDM_ACC_DEL, CAP_DEL);
}

}  // namespace
