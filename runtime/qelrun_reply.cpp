// qelrun_reply.cpp - the reply chain and the per-thread reply log.
//
// The data manager describes every failure with a reply message, built by a
// chain of Build_ calls and ended by LogRpyMsg.  The reply under
// construction and the log of finished replies both live in storage of the
// calling thread, so building a reply needs no lock and no shared memory.
//
// The reply under construction holds only its parameters, each already a
// DDM object (length, code point, data).  LogRpyMsg puts the reply's own
// object header (length, reply code point) in front and appends the whole
// object to the log.  The log is a byte sequence of such objects, oldest
// first, bounded by QELRUN_REPLY_LOG_MAX: to make room for a new reply the
// oldest are dropped, since a caller that never collects replies must not
// see its commands fail for it.
//
// The chain value handed from call to call is the address of the thread's
// builder.  A chain starts with null; a value from another thread (or any
// other non-null value) spoils the reply, which LogRpyMsg then refuses.
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "qelddm.h"
#include "qelrun.h"

namespace {

// A growable byte buffer of the thread, never larger than QELRUN_REPLY_LOG_MAX.
struct Bytes {
  uint8_t *p = nullptr;
  uint32_t cb = 0;
  uint32_t cap = 0;
};

struct ThreadReplies {
  Bytes build;           // parameters of the reply under construction
  bool spoiled = false;  // the reply under construction cannot be logged
  Bytes log;             // finished replies, oldest first
  // Left empty rather than dangling: a reply logged while the thread's
  // storage is being torn down (an exit handler) then starts from nothing.
  ~ThreadReplies() {
    std::free(build.p);
    std::free(log.p);
    build = Bytes{};
    log = Bytes{};
  }
};

thread_local ThreadReplies tReplies;

// Makes room for cbMore further bytes; false when that would pass the bound
// or memory ran out (the buffer is then unchanged).
[[nodiscard]] bool reserve(Bytes &b, uint32_t cbMore) {
  uint64_t need = static_cast<uint64_t>(b.cb) + cbMore;
  if (need > QELRUN_REPLY_LOG_MAX) return false;
  if (need <= b.cap) return true;
  uint32_t cap = b.cap == 0 ? 512 : b.cap;
  while (cap < need) cap *= 2;
  if (cap > QELRUN_REPLY_LOG_MAX) cap = QELRUN_REPLY_LOG_MAX;
  auto *p = static_cast<uint8_t *>(std::realloc(b.p, cap));
  if (p == nullptr) return false;
  b.p = p;
  b.cap = cap;
  return true;
}

void resetChain() {
  tReplies.build.cb = 0;
  tReplies.spoiled = false;
}

// Continues (or, for null, starts) the thread's chain; returns the chain value.
void *chainFrom(void *prev) {
  if (prev == nullptr) {
    resetChain();
  } else if (prev != &tReplies) {
    tReplies.spoiled = true;
  }
  return &tReplies;
}

// Appends one parameter object to the reply under construction.
void *addParm(void *prev, uint16_t cp, const void *pData, uint32_t cbData) {
  void *chain = chainFrom(prev);
  // The finished reply's own header must fit the log too.
  if (tReplies.spoiled || cbData > QELRUN_REPLY_LOG_MAX ||
      !reserve(tReplies.build, DDM_HDR + DDM_HDR + cbData)) {
    tReplies.spoiled = true;
    return chain;
  }
  Bytes &b = tReplies.build;
  b.cb += QelObjWrite(b.p + b.cb, cp, pData, cbData);
  return chain;
}

void *addName(void *prev, uint16_t cp, const char *name) {
  static const char kEmpty[1] = {'\0'};
  if (name == nullptr) name = kEmpty;
  return addParm(prev, cp, name, static_cast<uint32_t>(std::strlen(name)) + 1);
}

void *add32(void *prev, uint16_t cp, uint32_t v) {
  uint8_t data[4];
  QelPut32(data, v);
  return addParm(prev, cp, data, sizeof data);
}

void *add16(void *prev, uint16_t cp, uint16_t v) {
  uint8_t data[2];
  QelPut16(data, v);
  return addParm(prev, cp, data, sizeof data);
}

void *add8(void *prev, uint16_t cp, uint8_t v) { return addParm(prev, cp, &v, 1); }

// Drops the oldest replies until cbMore bytes fit in the log's bound.
void dropOldest(Bytes &log, uint32_t cbMore) {
  uint32_t off = 0;
  while (off < log.cb && log.cb - off + cbMore > QELRUN_REPLY_LOG_MAX) off += QelObjLen(log.p + off);
  if (off == 0) return;
  if (off > log.cb) off = log.cb;
  std::memmove(log.p, log.p + off, log.cb - off);
  log.cb -= off;
}

}  // namespace

// ---- builders -----------------------------------------------------------------

extern "C" void *Build_srvdgn(uint32_t one, uint32_t diag, void *prev) {
  (void)one;   // the interface passes 1; the diagnostic is what the reply carries
  return add32(prev, QELRUN_CP_SRVDGN, diag);
}
extern "C" void *Build_reccnt(uint32_t reccnt, void *prev) { return add32(prev, QELRUN_CP_RECCNT, reccnt); }
extern "C" void *Build_recnbr(uint32_t recnbr, void *prev) { return add32(prev, QELRUN_CP_RECNBR, recnbr); }
extern "C" void *Build_maxopn(uint32_t maxopn, void *prev) { return add32(prev, QELRUN_CP_MAXOPN, maxopn); }

extern "C" void *Build_filnam(const char *name, void *prev) { return addName(prev, QELRUN_CP_FILNAM, name); }
extern "C" void *Build_errfilnm(const char *name, void *prev) { return addName(prev, QELRUN_CP_ERRFILNM, name); }
extern "C" void *Build_newfilnm(const char *name, void *prev) { return addName(prev, QELRUN_CP_NEWFILNM, name); }
extern "C" void *Build_basfilnm(const char *name, void *prev) { return addName(prev, QELRUN_CP_BASFILNM, name); }
extern "C" void *Build_basmgmnm(const char *name, void *prev) { return addName(prev, QELRUN_CP_BASMGMNM, name); }
extern "C" void *Build_basstgnm(const char *name, void *prev) { return addName(prev, QELRUN_CP_BASSTGNM, name); }
extern "C" void *Build_mgmclsnm(const char *name, void *prev) { return addName(prev, QELRUN_CP_MGMCLSNM, name); }
extern "C" void *Build_stgclsnm(const char *name, void *prev) { return addName(prev, QELRUN_CP_STGCLSNM, name); }

extern "C" void *Build_keyval(const void *pKey, uint32_t cbKey, void *prev) {
  return addParm(prev, QELRUN_CP_KEYVAL, pKey, pKey == nullptr ? 0 : cbKey);
}

extern "C" void *Build_codpnt(uint16_t cp, void *prev) { return add16(prev, QELRUN_CP_CODPNT, cp); }
extern "C" void *Build_accmthcl(uint16_t cp, void *prev) { return add16(prev, QELRUN_CP_ACCMTHCL, cp); }

extern "C" void *Build_keydefcd(uint8_t reason, void *prev) { return add8(prev, QELRUN_CP_KEYDEFCD, reason); }
extern "C" void *Build_prccnvcd(uint8_t reason, void *prev) { return add8(prev, QELRUN_CP_PRCCNVCD, reason); }
extern "C" void *Build_synerrcd(uint8_t reason, void *prev) { return add8(prev, QELRUN_CP_SYNERRCD, reason); }
extern "C" void *Build_dtalckst(uint8_t state, void *prev) { return add8(prev, QELRUN_CP_DTALCKST, state); }
extern "C" void *Build_csrposst(uint8_t state, void *prev) { return add8(prev, QELRUN_CP_CSRPOSST, state); }

extern "C" void *Build_accintls(uint16_t count, const uint16_t *pCps, void *prev) {
  constexpr uint16_t kMaxIntents = 4;
  if (count > kMaxIntents) count = kMaxIntents;
  uint8_t data[2 + 2 * kMaxIntents];
  QelPut16(data, count);
  for (uint16_t i = 0; i < count; ++i) QelPut16(data + 2 + 2 * i, pCps == nullptr ? 0 : pCps[i]);
  return addParm(prev, QELRUN_CP_ACCINTLS, data, 2u + 2u * count);
}

extern "C" void *Build_svrcod(uint16_t sev, void *prev) { return add16(prev, QELRUN_CP_SVRCOD, sev); }

// ---- logging ----------------------------------------------------------------------

extern "C" uint16_t LogRpyMsg(uint16_t codepoint, void *prev) {
  APIRET rc = NO_ERROR;
  if (PlatFaultHit(PLAT_LogRpyMsg, &rc)) {
    resetChain();
    return static_cast<uint16_t>(rc) != 0 ? static_cast<uint16_t>(rc) : uint16_t{SEV_SEVERE};
  }
  (void)chainFrom(prev);   // null: a reply without parameters
  Bytes &b = tReplies.build;
  Bytes &log = tReplies.log;
  uint32_t cbReply = DDM_HDR + b.cb;
  if (tReplies.spoiled || cbReply > QELRUN_REPLY_LOG_MAX) {
    resetChain();
    return SEV_SEVERE;
  }
  dropOldest(log, cbReply);
  if (!reserve(log, cbReply)) {
    resetChain();
    return SEV_SEVERE;
  }
  QelObjSetHdr(log.p + log.cb, cbReply, codepoint);
  if (b.cb != 0) std::memcpy(log.p + log.cb + DDM_HDR, b.p, b.cb);
  log.cb += cbReply;
  resetChain();
  return SEV_OK;
}

// ---- the log ------------------------------------------------------------------------

extern "C" uint32_t QelRunTakeReplies(void *pBuf, uint32_t cbBuf) {
  Bytes &log = tReplies.log;
  uint32_t need = log.cb;
  if (need == 0) return 0;
  if (need > cbBuf || pBuf == nullptr) return need;
  std::memcpy(pBuf, log.p, need);
  log.cb = 0;
  return need;
}

extern "C" void QelRunClearReplies(void) { tReplies.log.cb = 0; }

// ---- names and meanings of the reply code points -------------------------------

namespace {

struct ReplyInfo {
  uint16_t cp;
  const char *name;
  const char *text;
};

// Made from the one list of reply code points (qelddm.h), in its order.
constexpr ReplyInfo kReplyInfo[] = {
#define QEL_REPLY_INFO(name, cp, text) {cp, #name, text},
    QELDDM_REPLIES(QEL_REPLY_INFO)
#undef QEL_REPLY_INFO
};

}  // namespace

int QelRunReplyInfo(uint16_t cp, const char **ppszName, const char **ppszText) {
  const ReplyInfo *pFound = nullptr;
  for (const ReplyInfo &r : kReplyInfo)
    if (r.cp == cp && r.cp != CP_OS_ERROR) pFound = &r;
  if (ppszName != nullptr) *ppszName = pFound != nullptr ? pFound->name : nullptr;
  if (ppszText != nullptr) *ppszText = pFound != nullptr ? pFound->text : nullptr;
  return pFound != nullptr ? 1 : 0;
}
