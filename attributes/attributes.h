/*
 * attributes.h - what the attributes subsystem offers the rest of the data
 * manager: the DDM attribute table, reading and writing a file's attributes
 * as extended attributes, the DDM date, the change-date check and the date
 * synchronisation of a file family, three small helpers (getFileInfo,
 * SearchForEA, GetName), and the one way a family name becomes a path
 * (AttrFamilyPath).
 *
 * Every DDM attribute of a file lives in one extended attribute (EA) named
 * after the attribute (".DDM_FILCLS"), whose value is the attribute's DDM
 * object byte for byte (length, code point, data; little-endian), with no
 * type word before it and flag byte 0.
 *
 * Attribute lists handed in and out are object lists (a 2-byte count, then
 * the objects packed); a request for attributes is a code-point list (a
 * 2-byte count, then the 2-byte code points).
 *
 * Memory.  Every operation takes its buffers from the pool the caller passes
 * (hPool) and frees them before it returns; with QELRUN_NEW_POOL it makes a
 * pool of its own and releases it before it returns.  Out of memory is
 * logged with LogOutofMemory and its severity (16) returned.
 *
 * Results are severity codes (0, 4, 8, 16) unless said otherwise; every
 * failure has built its reply through BldErrMsg or Err_Msg.  Everything runs
 * on the caller's thread inside the API mutex; nothing is cached.
 */
#ifndef QEL_ATTRIBUTES_ATTRIBUTES_H
#define QEL_ATTRIBUTES_ATTRIBUTES_H

#include <cstdint>

#include "entry/entry.h"
#include "platform/os2.h"
#include "qelddm.h"

// ---- qelattr: the attribute table --------------------------------------------

// One row of the attribute table.
struct DdmAttrRow {
  const char *name;   // the EA name (".DDM_" + the DDM abbreviation); "" ends the table
  uint16_t cp;        // the attribute's code point
  uint16_t maxSize;   // largest length of the attribute's object, header included
  uint32_t internal;  // 1: kept by the library only; a user query refuses it
  uint32_t settable;  // 1: the user may change it with the set-information commands
};
enum { DDM_ATTR_COUNT = 38 };
// The 38 rows in table order, then the terminating row (empty name, zeros).
extern const DdmAttrRow DdmAttrTable[DDM_ATTR_COUNT + 1];

// The code point of an EA name (exact, case-sensitive); 0 for a name not in
// the table.  *pInternal and *pSettable (either may be null) receive the
// row's flags, both 0 for an unknown name.
uint16_t GetCPFromName(const char *pszName, uint32_t *pInternal, uint32_t *pSettable);
// The EA name of a code point; "" (the terminating row's name) when unknown.
const char *GetNameFromCP(uint16_t cp);
// The largest object size of a code point; 0 when unknown.
uint16_t GetSizeFromCP(uint16_t cp);

// Object forms the table uses.
enum : uint16_t {
  CP_DDMDATE = 0x000F,   // a DDM date object
  CP_FILNAMOBJ = CP_FILNAM  // a file-name object inside ".DDM_ALTINDLS"
};
enum : uint32_t {
  ATTR_BOOL_LEN = 7,        // boolean attribute object
  ATTR_NUM_LEN = 10,        // 4-byte number attribute object
  ATTR_CP_LEN = 8,          // code-point attribute object
  ATTR_DATE_LEN = 26,       // date attribute object: header + 20-byte DDM date
  ATTR_BASEFILE_LEN = 267,  // ".DDM_BASEFILE" as written at create and close
  ATTR_NAME_EXTRA = 7       // a name object: name length + NUL + 6-byte header
};
// VERSION text of the files this library makes, and of files never verified.
inline constexpr char kDdmVersion[] = "01.02";
inline constexpr char kDdmVersionUnchecked[] = "01.00";

// Writes a name object (code point cp, data the NUL-terminated name) at pObj
// and returns its length: the name's length + 7, or cbFixed when that is
// larger (the bytes after the NUL are then zero).  cbFixed 0: no fixed size.
uint32_t AttrNameObjWrite(void *pObj, uint16_t cp, const char *pszName, uint32_t cbFixed);
// The NUL-terminated name held by a name object (".DDM_BASEFILE",
// ".DDM_BASFILNM", ".DDM_PRMINDEX", a file-name object, ".DDM_VERSION"), and
// its length without the NUL in *pcbName (may be null).  Null when the data
// holds no NUL.
const char *AttrObjName(const void *pObj, uint32_t *pcbName);

// ---- qelattr: reading and writing attributes ------------------------------------

// Reads the attributes listed in pCpList from the file named pszPath into the
// object list pObjList: count, then the objects present on the file in the
// order asked (absent ones skipped).  The list must have room for every
// object returned (size it with getFileInfo's estimate + 2, or from the
// attributes' largest sizes).  On failure the reply is built (Err_Msg with
// the path) and pObjList is untouched.
[[nodiscard]] uint16_t GetAttributeByName(const char *pszPath, const void *pCpList,
                                          void *pObjList, uint32_t hPool);
// The same through an open operating-system handle; a failure's reply names
// no file.
[[nodiscard]] uint16_t GetAttributeByHandle(HFILE hFile, const void *pCpList, void *pObjList,
                                            uint32_t hPool);
// As GetAttributeByHandle, bounded like GetAttributeByNameN.
[[nodiscard]] uint16_t GetAttributeByHandleN(HFILE hFile, const void *pCpList, void *pObjList,
                                             uint32_t cbObjList, uint32_t hPool);
// As GetAttributeByName, but never writes more than cbObjList bytes at
// pObjList: objects that do not fit fail the read with the buffer-overflow
// reply (0x1233) and leave the list untouched.
[[nodiscard]] uint16_t GetAttributeByNameN(const char *pszPath, const void *pCpList,
                                           void *pObjList, uint32_t cbObjList, uint32_t hPool);

// Writes every object of pObjList as the EA named after its code point; the
// file's other EAs stay as they are.  An object of length 6 or more is
// written whole (its low 16 length bits are the EA value's length).
// By name: runs the change-date check first (a severity above 4 stops it,
// nothing written; a warning of 4 stays in the result), writes, then
// synchronises the dates of the file's family.  A write failure's reply
// names the path.
[[nodiscard]] uint16_t SetAttributeByName(const char *pszPath, const void *pObjList, uint32_t hPool);
// By handle: no check and no date synchronisation; a failure's reply names
// pszFileName (which may be null).
[[nodiscard]] uint16_t SetAttributeByHandle(HFILE hFile, const char *pszFileName,
                                            const void *pObjList, uint32_t hPool);

// ---- qelattr: small helpers ------------------------------------------------------

// A packed file-system date followed by its packed time.
struct FDATETIME {
  FDATE date;
  FTIME time;
};
// Whether the file named exactly pszPath exists (no search pattern: "*" and
// "?" are name bytes; directories are not found), and, for each
// out-parameter that is not null: *pcbEA twice the size of its whole EA set
// (a safe size for an object list of its attributes, to which callers add 2
// for the count), its last-write and last-access date and time.  Not found:
// reply 0x120E (severity 8); another lookup failure: reply 0xF000 (severity
// 8, the return code as diagnostic).  On failure the outputs are unchanged.
[[nodiscard]] uint16_t getFileInfo(const char *pszPath, uint32_t *pcbEA, FDATETIME *pLastWrite,
                                   FDATETIME *pLastAccess);
// *ppCursor points at the first of `count` objects of an object list.
// Returns 1 and leaves *ppCursor at the first object with code point cp, or
// returns 0 with *ppCursor as it was.
int SearchForEA(const uint8_t **ppCursor, uint16_t cp, uint32_t count);
// The file name inside pszPath: after the last "/" found searching backwards
// from the second-to-last character (so a trailing "/" belongs to the name);
// the whole path when there is none.  *pcbDir (may be null) receives the
// length of the directory prefix, its final "/" included (0 when none).
const char *GetName(const char *pszPath, uint32_t *pcbDir);

// ---- qelattr: the names of a file family -------------------------------------------
//
// The members of a file family (a record file, its primary index, its
// alternate indexes) name each other in ".DDM_PRMINDEX", ".DDM_BASEFILE",
// ".DDM_BASFILNM" and the file-name objects of ".DDM_ALTINDLS", by bare file
// name, and a member's path is the directory prefix of the file at hand
// followed by that name.  The names come from EAs that anyone who may write
// the file can change, so every command that turns one into a path does it
// through AttrFamilyPath, and checks the family's names (AttrFamilyNamesCheck)
// before it touches any member: a name that would leave the directory is
// refused, never followed.

// Diagnostics of reply 0x125A (severity 8, naming the file whose attribute
// holds the name) for a family name that cannot be used.
enum : uint32_t {
  ATTR_DIAG_NAME_NO_NUL = 0,    // the name object holds no NUL-terminated name
  ATTR_DIAG_NAME_NOT_BARE = 3   // empty, ".", "..", or holding "/"
};

// True when the cbName bytes at pszName are a bare file name: not empty, no
// "/" and no NUL among them, and neither "." nor "..".
bool AttrFamilyNameOk(const char *pszName, uint32_t cbName);
// The file-name objects of a ".DDM_ALTINDLS" object: the first one, and the
// one after pName; null at the end, or where an entry does not lie whole
// inside the attribute (the walk stops there).
const uint8_t *AttrAltIndexFirst(const uint8_t *pAltIndLs);
const uint8_t *AttrAltIndexNext(const uint8_t *pAltIndLs, const uint8_t *pName);
// *ppszMember: a block of the pool (kind QELRUN_MEM_WORK) holding pszPath's
// directory prefix followed by the name that the name object pNameObj holds
// (".DDM_PRMINDEX", ".DDM_BASEFILE", ".DDM_BASFILNM" or a file-name object).
// A name that is not bare (or an object without one) is refused with reply
// 0x125A, severity 8, diagnostic ATTR_DIAG_NAME_*, naming pszPath; out of
// memory answers LogOutofMemory's severity.  On failure *ppszMember is null.
[[nodiscard]] uint16_t AttrFamilyPath(const char *pszPath, const void *pNameObj, uint32_t *phPool,
                                      char **ppszMember);
// Checks every family name in the object list pObjList, read from the file
// pszPath: ".DDM_PRMINDEX", ".DDM_BASEFILE", ".DDM_BASFILNM" and each
// file-name object of ".DDM_ALTINDLS".  0, or the refusal of the first bad
// name as AttrFamilyPath builds it.
[[nodiscard]] uint16_t AttrFamilyNamesCheck(const char *pszPath, const void *pObjList);

// ---- qeldate: the DDM date ------------------------------------------------------
//
//   DDM date (20 bytes)  offset width field
//                         0     4     length 20
//                         4     2     code point 0x000F
//                         6     4     year, ASCII digits
//                         10    2     month
//                         12    2     day
//                         14    2     hours
//                         16    2     minutes
//                         18    2     seconds
//
// Two dates are equal when their 14 digits are.  A date made from the file
// system's packed date and time has even seconds.
struct DdmDate {
  uint8_t b[DDM_DATE_LEN];
};
inline constexpr uint32_t kDdmDateDigits = uint32_t{DDM_DATE_LEN} - uint32_t{DDM_HDR};  // 14

// Writes exactly `width` digits of value in `base` into pBuf, least
// significant last, zero-padded, higher digits dropped; digit values above 9
// are capital letters from 'A'.  No NUL.
void NumberToDigits(uint32_t value, char *pBuf, uint32_t width, uint32_t base);
// The DDM date of a packed date and time: 0, or ERROR_INVALID_PARAMETER (87)
// for a month above 12, hours above 23, minutes above 59 or more than 29
// two-second units (a zero month or day is accepted); *pDate is untouched
// then.
[[nodiscard]] uint16_t FDateFTime_ConvertToDDMDate(FDATE fdate, FTIME ftime, DdmDate *pDate);
// 0 when the packed date and time equal the DDM date, -1 when they differ or
// cannot be converted.
int FDateFTime_CompareToDDMDate(FDATE fdate, FTIME ftime, DdmDate date);
// The DDM date of a system date record: 0, or 87 for a year above 9999,
// month above 12, day above 31, hours above 23, minutes or seconds above 59
// (*pDate untouched then).
[[nodiscard]] uint16_t DateConvert(const OSDATE *pOSDate, DdmDate *pDate);
// Writes an attribute object (code point cp) holding a DDM date at pObj;
// returns its length (26).
uint32_t AttrDateObjWrite(void *pObj, uint16_t cp, const DdmDate &date);
// The DDM date held by a date attribute object; false when its data is not
// a 20-byte date (*pDate untouched).
bool AttrDateObjRead(const void *pObj, DdmDate *pDate);

// ---- qeldate: change dates -----------------------------------------------------

// Compares a recorded change date with the file's last-write date: no
// version or version "01.00" is never checked (0); a getFileInfo failure
// (8) is returned; a difference builds reply 0x125A (severity 4, diagnostic
// 1, the path) and returns 4.
[[nodiscard]] uint16_t FilChgDt_Verify(const char *pszVersion, const char *pszPath, DdmDate chgDate);
// Reads the file's ".DDM_FILCHGDT" and ".DDM_VERSION" and, when both are
// there, runs FilChgDt_Verify on them; the highest severity met.
[[nodiscard]] uint16_t FileSpec_FilChgDt_Verify(const char *pszPath);

// Brings the date attributes of the whole family of pszPath (its base file,
// the base file's primary index, its alternate indexes) in step with the
// file system: each member's ".DDM_FILCHGDT" becomes its own last-write
// date, ".DDM_LSTACCDT" the current time, and every index file's
// ".DDM_BASCHGDT" the base file's last-write date.  No member's last-write
// or last-access time changes.  A member another process holds (sharing
// violation) is skipped silently.  The highest severity met.
[[nodiscard]] uint16_t FileSpec_DateTime_SyncToFS(const char *pszPath);
// The base file's part: writes its two date attributes and stores its
// last-write DDM date in *pBaseChgDt (also when the file was skipped for a
// sharing violation).  On failure *pBaseChgDt is untouched.
[[nodiscard]] uint16_t SyncBaseFileDates(const char *pszBasePath, DdmDate *pBaseChgDt);
// An index file's part: its own two date attributes and ".DDM_BASCHGDT".
[[nodiscard]] uint16_t SyncIndexFileDates(const char *pszIndexPath, DdmDate baseChgDt);

// ---- qeldos: query and set file information ----------------------------------
//
// The workers w_DDMQueryFileInfo (7), w_DDMQueryPathInfo (8),
// w_DDMSetFileInfo (20) and w_DDMSetPathInfo (33) are declared in
// entry/workers.h.

// 1 when the file is sequential with fixed-length records (".DDM_FILCLS"
// 0x143B or absent, ".DDM_RECLENCL" 0x142E or absent), read by name
// (byPath 1) or through the descriptor hFile; 0 otherwise and when the two
// attributes cannot be read.
int IsFixedSequentialFile(const char *pszPath, HFILE hFile, int byPath, uint32_t hPool);

// The level-1 query of the open pOfi into pEABuf, as w_DDMQueryFileInfo
// with a buffer size of sizeof(EAOP2) (the open's EA buffer).  Severity.
[[nodiscard]] uint16_t InfoQueryByHandle(OFI *pOfi, EAOP2 *pEABuf);

// ---- qelfile2: delete, rename, clear ------------------------------------------
//
// The workers w_DDMDelFil (5), w_DDMRnmFil (17) and w_DDMClrFil (1) are
// declared in entry/workers.h.  Both routines below work on an open of the
// family (files/files.h) and run inside the API mutex.

// Writes the base file's ".DDM_ALTINDLS" without the entry of the alternate
// index whose OFI is pAlt (through the base link's descriptor); *ppOld gets
// the object as it was, in the pool *phPool, for putting it back.
// 0x125A (8, naming the base file) when the base has no such attribute.
[[nodiscard]] uint16_t RemoveFromAltIndexList(OFI *pAlt, uint8_t **ppOld, uint32_t *phPool);
// Overwrites the record file's PHYEOF - 1 slots with zero bytes; a failed
// write is reported and the rest are still written.
[[nodiscard]] uint16_t WipeRecordSlots(OFI *pOfi);

#endif
