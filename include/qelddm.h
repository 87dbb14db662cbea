/*
 * qelddm.h - DDM objects, object lists, code points and severity codes.
 *
 * Every value exchanged with callers, kept in extended attributes or handed
 * to the reply builder is encoded as DDM objects:
 *
 *   DDM object           offset width field
 *                         0     4     length of the whole object, header included (>= 6)
 *                         4     2     code point
 *                         6     len-6 data
 *   object list           0     2     count, then that many objects packed back to back
 *   code-point list       0     2     count, then that many 2-byte code points
 *
 * Everything is little-endian.  Objects follow one another without padding.
 * Booleans are one byte, 0xF1 true, anything else false.
 *
 * The readers and writers are small inline functions over byte buffers;
 * nothing casts a structure onto a buffer.  Plain C (C11 and C++20).
 */
#ifndef QEL_INCLUDE_QELDDM_H
#define QEL_INCLUDE_QELDDM_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- severity codes ------------------------------------------------------ */
enum {
  SEV_OK      = 0,   /* success */
  SEV_WARNING = 4,   /* the work stands; a reply describes the condition */
  SEV_ERROR   = 8,   /* the command did not do its work */
  SEV_SEVERE  = 16   /* parameter or internal error */
};

/* ---- scalar encodings ------------------------------------------------------ */
static inline uint16_t QelGet16(const void *p) {
  const uint8_t *b = (const uint8_t *)p;
  return (uint16_t)(b[0] | (b[1] << 8));
}
static inline uint32_t QelGet32(const void *p) {
  const uint8_t *b = (const uint8_t *)p;
  return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}
static inline void QelPut16(void *p, uint16_t v) {
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)v;
  b[1] = (uint8_t)(v >> 8);
}
static inline void QelPut32(void *p, uint32_t v) {
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)v;
  b[1] = (uint8_t)(v >> 8);
  b[2] = (uint8_t)(v >> 16);
  b[3] = (uint8_t)(v >> 24);
}

enum { DDM_TRUE = 0xF1 };
static inline int QelDdmBool(uint8_t b) { return b == DDM_TRUE; }

/* ---- DDM objects --------------------------------------------------------- */
enum { DDM_HDR = 6 };                   /* length (4) + code point (2) */

static inline uint32_t QelObjLen(const void *obj) { return QelGet32(obj); }
static inline uint16_t QelObjCp(const void *obj) { return QelGet16((const uint8_t *)obj + 4); }
static inline const uint8_t *QelObjData(const void *obj) { return (const uint8_t *)obj + DDM_HDR; }
static inline uint8_t *QelObjDataW(void *obj) { return (uint8_t *)obj + DDM_HDR; }
static inline uint32_t QelObjDataLen(const void *obj) {
  uint32_t len = QelObjLen(obj);
  return len > DDM_HDR ? len - DDM_HDR : 0;
}
/* The object after `obj` in a packed sequence. */
static inline const uint8_t *QelObjNext(const void *obj) {
  return (const uint8_t *)obj + QelObjLen(obj);
}
/* Writes an object header; the caller writes the data. */
static inline void QelObjSetHdr(void *obj, uint32_t len, uint16_t cp) {
  QelPut32(obj, len);
  QelPut16((uint8_t *)obj + 4, cp);
}
/* Writes a whole object (header and cbData bytes of data); returns its length. */
static inline uint32_t QelObjWrite(void *obj, uint16_t cp, const void *data, uint32_t cbData) {
  QelObjSetHdr(obj, cbData + DDM_HDR, cp);
  if (cbData != 0) memcpy((uint8_t *)obj + DDM_HDR, data, cbData);
  return cbData + DDM_HDR;
}
/* Objects with a 4-byte number, a 2-byte code point or one byte as data. */
static inline uint32_t QelObjWrite32(void *obj, uint16_t cp, uint32_t v) {
  QelObjSetHdr(obj, DDM_HDR + 4, cp);
  QelPut32((uint8_t *)obj + DDM_HDR, v);
  return DDM_HDR + 4;
}
static inline uint32_t QelObjWrite16(void *obj, uint16_t cp, uint16_t v) {
  QelObjSetHdr(obj, DDM_HDR + 2, cp);
  QelPut16((uint8_t *)obj + DDM_HDR, v);
  return DDM_HDR + 2;
}
static inline uint32_t QelObjWrite8(void *obj, uint16_t cp, uint8_t v) {
  QelObjSetHdr(obj, DDM_HDR + 1, cp);
  ((uint8_t *)obj)[DDM_HDR] = v;
  return DDM_HDR + 1;
}
static inline uint32_t QelObjRead32(const void *obj) { return QelGet32(QelObjData(obj)); }
static inline uint16_t QelObjRead16(const void *obj) { return QelGet16(QelObjData(obj)); }

/* Appends an object to a caller's buffer: when cbLeft holds at least the
 * object's length, copies it to *ppCur, advances *ppCur, reduces *pcbLeft and
 * returns 1; otherwise writes nothing and returns 0 (the caller then builds
 * reply 0xF211 with severity 16 and diagnostic 2). */
static inline int QelObjAppend(uint8_t **ppCur, uint32_t *pcbLeft, const void *obj) {
  uint32_t len = QelObjLen(obj);
  if (*pcbLeft < len) return 0;
  memcpy(*ppCur, obj, len);
  *ppCur += len;
  *pcbLeft -= len;
  return 1;
}

/* ---- object lists and code-point lists ------------------------------------- */
static inline uint16_t QelListCount(const void *list) { return QelGet16(list); }
static inline const uint8_t *QelListFirst(const void *list) { return (const uint8_t *)list + 2; }
static inline uint16_t QelCpListCount(const void *list) { return QelGet16(list); }
static inline uint16_t QelCpListAt(const void *list, uint32_t i) {
  return QelGet16((const uint8_t *)list + 2 + 2 * i);
}
/* Finds the first object with code point cp in an object list; null if none. */
static inline const uint8_t *QelListFind(const void *list, uint16_t cp) {
  const uint8_t *obj = QelListFirst(list);
  for (uint16_t i = QelListCount(list); i > 0; --i, obj = QelObjNext(obj))
    if (QelObjCp(obj) == cp) return obj;
  return 0;
}

/* Combines two severities: the larger wins (unsigned 16-bit comparison). */
static inline uint16_t QelSevMax(uint32_t a, uint32_t b) {
  uint16_t x = (uint16_t)a, y = (uint16_t)b;
  return x > y ? x : y;
}
/* The severity a 32-bit result carries: its low 16 bits. */
static inline uint16_t QelSevOf(uint32_t result) { return (uint16_t)result; }

/* ---- attribute code points --------------------------------------------------- */
enum {
  CP_ACCMTHLS = 0x1402, CP_ALCINIEX = 0x1154, CP_ALTINDLS = 0x144E, CP_BASCHGDT = 0xFF07,
  CP_BASFILNM = 0x1103, CP_DELCP = 0x111B, CP_DFTREC = 0x142B, CP_DTACLSNM = 0x1121,
  CP_EOFNBR = 0x110B, CP_FILBYTCN = 0x1139, CP_FILCHGDT = 0x113A, CP_FILCLS = 0x1110,
  CP_FILCRTDT = 0x1108, CP_FILHDD = 0x1132, CP_FILINISZ = 0x113C, CP_FILPRT = 0x112A,
  CP_FILSIZ = 0x110F, CP_BASEFILE = 0xFF04, CP_MAXFILESIZE = 0xFF05, CP_FILSYS = 0x1133,
  CP_GETCP = 0x1191, CP_INSCP = 0x1192, CP_KEYDEF = 0x1114, CP_KEYDUPCP = 0x113D,
  CP_LSTACCDT = 0x1113, CP_LSTARCDT = 0x118A, CP_MAXARNB = 0x1159, CP_MGMCLSNM = 0x1140,
  CP_MODCP = 0x1166, CP_RECLEN = 0x111C, CP_RECLENCL = 0x1142, CP_RTNCLS = 0x1148,
  CP_STGCLSNM = 0x1141, CP_TITLE = 0x0045, CP_MINARNB = 0xFF01, CP_VERSION = 0xFF02,
  CP_PRMINDEX = 0xFF03, CP_PHYEOF = 0xFF06
};

/* Capability bits made from GETCP, INSCP, MODCP and DELCP. */
enum { CAP_GET = 1, CAP_INS = 2, CAP_MOD = 4, CAP_DEL = 8 };

/* ---- reply-data objects ------------------------------------------------------ */
enum {
  CP_RECORD = 0x144A, CP_RECINA = 0x142D, CP_RECNBR = 0x111D, CP_RECCNT = 0x111A,
  CP_KEYVAL = 0x1115, CP_RECAL = 0x1430, CP_FILNAM = 0x110E
};
enum { DDM_NUMOBJ_LEN = 10 };   /* RECNBR and RECCNT objects */

/* ---- value code points ------------------------------------------------------- */
enum {
  /* file classes */
  CP_FILCLS_DIRECT = 0x140C, CP_FILCLS_KEYED = 0x141E, CP_FILCLS_SEQUENTIAL = 0x143B,
  CP_FILCLS_ALTINDEX = 0x1423, CP_FILCLS_UNSUPPORTED = 0x1465,
  /* record length classes */
  CP_RECLENCL_FIXED = 0x142E, CP_RECLENCL_VARIABLE = 0x142F,
  /* access methods */
  CP_ACCMTH_1405 = 0x1405, CP_ACCMTH_1406 = 0x1406, CP_ACCMTH_1407 = 0x1407,
  CP_ACCMTH_1432 = 0x1432, CP_ACCMTH_1433 = 0x1433, CP_ACCMTH_1434 = 0x1434,
  CP_ACCMTH_1435 = 0x1435,
  /* relational operators of keyed positioning */
  CP_RELOPR_EQGT = 0x1445, CP_RELOPR_GT = 0x1446, CP_RELOPR_EQ = 0x1447,
  CP_RELOPR_EQLT = 0x144B, CP_RELOPR_LT = 0x144C,
  /* key definitions */
  CP_KEYFLD = 0x140F, CP_KEY_ASCENDING = 0x1420, CP_KEY_DESCENDING = 0x1421,
  CP_KEY_FIELDTYPE = 0x0044,
  /* key limits */
  CP_LOWKEYLIM = 0x1130, CP_HIKEYLIM = 0x112F,
  /* access intents (cpAccList) */
  CP_ACCINT_GET = 0x1416, CP_ACCINT_INS = 0x1417, CP_ACCINT_MOD = 0x1428, CP_ACCINT_DEL = 0x140B
};

/* ---- reply message code points ----------------------------------------------
 * Every reply code point, once, with its meaning.  QELDDM_REPLIES(X) calls
 * X(name, code point, text) for each; the enum below and the runtime's
 * QelRunReplyInfo (qelrun.h) are made from it, so a new reply code point is
 * one new line here.  CP_OS_ERROR is internal: BldErrMsg turns it into the
 * reply of the operating-system return code it carries. */
#define QELDDM_REPLIES(X) \
  X(CP_OS_ERROR, 0xF000, "an operating-system call failed (internal; the return code carried)") \
  X(CP_RPY_1201, 0x1201, "a key changed where it may not change (the other file's form)") \
  X(CP_RPY_1204, 0x1204, "an option not accepted for this file class") \
  X(CP_RPY_1205, 0x1205, "get record without a current record") \
  X(CP_RPY_1206, 0x1206, "an inactive-record object offered for insertion into a file without DELCP") \
  X(CP_RPY_1207, 0x1207, "the file to be created or the new name already exists") \
  X(CP_RPY_1208, 0x1208, "duplicate key in an index (the other file named)") \
  X(CP_RPY_1209, 0x1209, "duplicate key in an index (severity 4 where duplicates are accepted)") \
  X(CP_RPY_120A, 0x120A, "the record position to insert at holds an active record") \
  X(CP_RPY_120B, 0x120B, "warning: the cursor ran off the end (end of file)") \
  X(CP_RPY_120C, 0x120C, "a record number beyond the file's maximum") \
  X(CP_RPY_120D, 0x120D, "the file is in use (sharing violation; diagnostic 0xF020: by another system)") \
  X(CP_RPY_120E, 0x120E, "file or path not found") \
  X(CP_RPY_120F, 0x120F, "disk full") \
  X(CP_RPY_1212, 0x1212, "file name too long") \
  X(CP_RPY_1215, 0x1215, "a record object too short for the file's records") \
  X(CP_RPY_121C, 0x121C, "reply 0x121C (raised by no command)") \
  X(CP_RPY_121E, 0x121E, "reply 0x121E (raised by no command)") \
  X(CP_RPY_1224, 0x1224, "record number zero or beyond the end of file") \
  X(CP_RPY_1225, 0x1225, "no record to position to") \
  X(CP_RPY_122D, 0x122D, "a key value or key limit of the wrong length") \
  X(CP_RPY_1230, 0x1230, "the access method is not allowed for this file (the access method carried)") \
  X(CP_RPY_1231, 0x1231, "the access method is unknown (its code point carried)") \
  X(CP_RPY_1232, 0x1232, "reply 0x1232 (raised by no command)") \
  X(CP_RPY_1233, 0x1233, "a system buffer or sharing limit was exceeded") \
  X(CP_RPY_1234, 0x1234, "the alternate index's base file is missing or of a class that takes no alternate index") \
  X(CP_RPY_1237, 0x1237, "the drive is locked") \
  X(CP_RPY_123A, 0x123A, "warning: the file exists and was kept as it is") \
  X(CP_RPY_123B, 0x123B, "not authorised: access denied, or a file of class 0x1465") \
  X(CP_RPY_123C, 0x123C, "the command is not allowed for this open (access method, access intents, empty file)") \
  X(CP_RPY_123D, 0x123D, "a key definition that cannot be used (a reason code carried)") \
  X(CP_RPY_123F, 0x123F, "a key changed where it may not change") \
  X(CP_RPY_1240, 0x1240, "a key value that cannot be built or found (the key value carried)") \
  X(CP_RPY_1244, 0x1244, "too many open files") \
  X(CP_RPY_1245, 0x1245, "a conversion that cannot be done (a reason code carried)") \
  X(CP_RPY_1249, 0x1249, "a damaged record was met (severity 4 where damaged records are skipped)") \
  X(CP_RPY_124A, 0x124A, "a record lock conflict; the record number is the open's current record") \
  X(CP_RPY_124C, 0x124C, "a parameter of the create command with a syntax error (its code point and a reason code carried)") \
  X(CP_RPY_124D, 0x124D, "reply 0x124D (raised by no command)") \
  X(CP_RPY_124E, 0x124E, "update or delete without a current record") \
  X(CP_RPY_124F, 0x124F, "the new name is empty or not on the same device") \
  X(CP_RPY_1250, 0x1250, "function not supported by the file system") \
  X(CP_RPY_1251, 0x1251, "a parameter, object or option not supported (its code point carried)") \
  X(CP_RPY_1252, 0x1252, "a parameter value not supported (the parameter's code point carried)") \
  X(CP_RPY_1253, 0x1253, "an object of a kind not accepted in the buffer (its code point carried)") \
  X(CP_RPY_1254, 0x1254, "unexpected system condition") \
  X(CP_RPY_1257, 0x1257, "invalid file handle") \
  X(CP_RPY_1258, 0x1258, "reply 0x1258 (raised by no command)") \
  X(CP_RPY_1259, 0x1259, "warning: the record at the position is inactive") \
  X(CP_RPY_125A, 0x125A, "the file's attributes are missing, invalid or out of step with the file") \
  X(CP_RPY_125C, 0x125C, "requested access intents not granted (the refused intents carried)") \
  X(CP_RPY_125E, 0x125E, "reply 0x125E (raised by no command)") \
  X(CP_RPY_125F, 0x125F, "reply 0x125F (raised by no command)") \
  X(CP_RPY_1260, 0x1260, "the key changed since keyed positioning (the index file named)") \
  X(CP_RPY_1266, 0x1266, "no access intent requested") \
  X(CP_RPY_126F, 0x126F, "reply 0x126F (raised by no command)") \
  X(CP_RPY_F205, 0xF205, "flag bits not supported (the offending bits as diagnostic)") \
  X(CP_RPY_F207, 0xF207, "pipe broken or busy") \
  X(CP_RPY_F210, 0xF210, "reply 0xF210 (raised by no command)") \
  X(CP_RPY_F211, 0xF211, "a caller buffer or length too small (diagnostic numbers the buffer)") \
  X(CP_RPY_F212, 0xF212, "a required address parameter missing (diagnostic numbers the parameter)") \
  X(CP_RPY_F214, 0xF214, "reply 0xF214 (raised by no command)") \
  X(CP_RPY_F216, 0xF216, "a file could not be moved back to its place (its place named)") \
  X(CP_RPY_F217, 0xF217, "reply 0xF217 (raised by no command)") \
  X(CP_RPY_F219, 0xF219, "a process of the system ended holding a lock; the shared state was recovered (diagnostic: its process id)") \
  X(CP_RPY_F21A, 0xF21A, "warning: the list of opens and record locks did not fit the buffer and was not written (the counts carried: opens, then locks)")

enum {
#define QELDDM_REPLY_ENUM(name, cp, text) name = cp,
  QELDDM_REPLIES(QELDDM_REPLY_ENUM)
#undef QELDDM_REPLY_ENUM
};

#ifdef __cplusplus
}
#endif
#endif
