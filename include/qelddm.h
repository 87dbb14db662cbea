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
  CP_KEYVAL = 0x1115, CP_RECAL = 0x1430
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

/* ---- reply message code points ---------------------------------------------- */
enum {
  CP_OS_ERROR = 0xF000,   /* internal: an operating-system call failed; variable = return code */
  CP_RPY_1201 = 0x1201,
  CP_RPY_1204 = 0x1204, CP_RPY_1205 = 0x1205, CP_RPY_1206 = 0x1206, CP_RPY_1207 = 0x1207,
  CP_RPY_1208 = 0x1208, CP_RPY_1209 = 0x1209, CP_RPY_120A = 0x120A, CP_RPY_120B = 0x120B,
  CP_RPY_120C = 0x120C, CP_RPY_120D = 0x120D, CP_RPY_120E = 0x120E, CP_RPY_120F = 0x120F,
  CP_RPY_1212 = 0x1212, CP_RPY_1215 = 0x1215, CP_RPY_121C = 0x121C, CP_RPY_121E = 0x121E,
  CP_RPY_1224 = 0x1224, CP_RPY_1225 = 0x1225, CP_RPY_122D = 0x122D, CP_RPY_1230 = 0x1230,
  CP_RPY_1231 = 0x1231, CP_RPY_1232 = 0x1232, CP_RPY_1233 = 0x1233, CP_RPY_1234 = 0x1234,
  CP_RPY_1237 = 0x1237, CP_RPY_123A = 0x123A, CP_RPY_123B = 0x123B, CP_RPY_123C = 0x123C,
  CP_RPY_123D = 0x123D, CP_RPY_123F = 0x123F, CP_RPY_1240 = 0x1240, CP_RPY_1244 = 0x1244,
  CP_RPY_1245 = 0x1245, CP_RPY_1249 = 0x1249, CP_RPY_124A = 0x124A, CP_RPY_124C = 0x124C,
  CP_RPY_124D = 0x124D, CP_RPY_124E = 0x124E, CP_RPY_124F = 0x124F, CP_RPY_1250 = 0x1250,
  CP_RPY_1251 = 0x1251, CP_RPY_1252 = 0x1252, CP_RPY_1253 = 0x1253, CP_RPY_1254 = 0x1254,
  CP_RPY_1257 = 0x1257, CP_RPY_1258 = 0x1258, CP_RPY_1259 = 0x1259, CP_RPY_125A = 0x125A,
  CP_RPY_125C = 0x125C, CP_RPY_125E = 0x125E, CP_RPY_125F = 0x125F, CP_RPY_1260 = 0x1260,
  CP_RPY_1266 = 0x1266, CP_RPY_126F = 0x126F,
  CP_RPY_F205 = 0xF205, CP_RPY_F207 = 0xF207, CP_RPY_F210 = 0xF210, CP_RPY_F211 = 0xF211,
  CP_RPY_F212 = 0xF212, CP_RPY_F214 = 0xF214, CP_RPY_F216 = 0xF216, CP_RPY_F217 = 0xF217
};

#ifdef __cplusplus
}
#endif
#endif
