/*
 * ldmtrace - the trace tool: creates the trace buffer the data manager
 * writes its trace entries into, switches tracing on and off, sets the trace
 * level mask, and shows what the data manager did.
 *
 * The buffer ("\SHAREMEM\HUV$TRAC") and its mutex ("\SEM32\HUV$TRAC") exist
 * while some process holds them, so `create` starts a small keeper process
 * (this program run as "ldmtrace __keep") that holds both until `remove`
 * asks it to let go through the buffer's keeper word (or, when
 * LDMTRACE_KEEP_WHILE names a mutex, until nobody holds that mutex any more).
 * Every command that reads or changes the ring takes the trace mutex, as the
 * writers do.
 * Layout of the buffer: trace/trace_ring.h.
 *
 * Exit codes: 0 success, 1 usage error, 2 failure (message on stderr).
 */
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os2.h"
#include "platform/platform.h"
#include "qelrun.h"
#include "trace/trace_ring.h"

namespace {

enum { EXIT_OK = 0, EXIT_USAGE = 1, EXIT_FAIL = 2 };

constexpr uint32_t kDefaultSize = 64 * 1024;
constexpr uint32_t kMinSize = 1024;
constexpr uint32_t kMaxSize = 256u * 1024 * 1024;
constexpr auto kKeeperPoll = std::chrono::milliseconds(100);
constexpr auto kFollowPoll = std::chrono::milliseconds(250);
constexpr int kHandOverTries = 200;  // x 50 ms: how long create and remove wait for the keeper
// The keeper lets go when nobody holds the mutex this variable names.
constexpr char kKeepWhileEnv[] = "LDMTRACE_KEEP_WHILE";

const char kUsage[] =
    "usage: ldmtrace <command> [options]\n"
    "\n"
    "Shows what the local data manager does.  Every process of the data\n"
    "manager's system (LDM_SYSTEM) writes trace entries into one trace buffer\n"
    "while the buffer exists, its active flag is on, and the trace level mask\n"
    "has a bit of the trace point's group.  A process also needs its own trace\n"
    "switch: set TORVTRACELEVEL in its environment before it starts.\n"
    "\n"
    "commands:\n"
    "  create [--size BYTES]  create the trace buffer (default 64K; suffixes K, M;\n"
    "                         1K to 256M) and start tracing; a small keeper\n"
    "                         process holds the buffer until 'remove'\n"
    "  on | off               switch the buffer's active flag (off: writers stop\n"
    "                         and keep the entries already written)\n"
    "  mask <hex>             set the trace level mask; its groups:\n"
    "                           59 command parameters  40 replies and index work\n"
    "                           6A open-file structures  74 locks\n"
    "                         (7F traces everything, 0 nothing)\n"
    "  show [--follow]        print the entries, oldest first; --follow keeps\n"
    "                         printing new entries until the buffer is removed\n"
    "                         (or Ctrl-C)\n"
    "  clear                  empty the buffer\n"
    "  status                 the buffer's size, fill, flags and the mask\n"
    "  remove                 stop tracing and remove the buffer and its mutex\n"
    "  --help                 this text\n"
    "\n"
    "example session:\n"
    "  $ ldmtrace create --size 1M\n"
    "  $ ldmtrace mask 7F\n"
    "  $ TORVTRACELEVEL=1 ./my-ddm-program\n"
    "  $ ldmtrace show\n"
    "  $ ldmtrace clear\n"
    "  $ ldmtrace remove\n"
    "\n"
    "environment:\n"
    "  LDM_SYSTEM             the system to trace (default: your own)\n"
    "  LDMTRACE_KEEP_WHILE    a mutex name (\\SEM32\\...): the buffer is removed as\n"
    "                         soon as nobody holds that mutex (for test harnesses)\n"
    "\n"
    "exit codes: 0 success, 1 usage error, 2 failure (reason on stderr)\n";

int usage(const char *why) {
  if (why != nullptr) std::fprintf(stderr, "ldmtrace: %s\n\n", why);
  std::fputs(kUsage, stderr);
  return EXIT_USAGE;
}

int fail(const std::string &msg) {
  std::fprintf(stderr, "ldmtrace: %s\n", msg.c_str());
  return EXIT_FAIL;
}

std::string rcText(APIRET rc) { return "return code " + std::to_string(rc); }

// ---- the buffer ---------------------------------------------------------------------
struct TraceBuf {
  uint8_t *b = nullptr;  // mapped buffer
  uint32_t cb = 0;       // mapped bytes
  HMTX hmtx = 0;         // our handle of the trace mutex, 0 when not opened
};

void closeBuf(TraceBuf *t) {
  if (t->hmtx != 0) (void)DosCloseMutexSem(t->hmtx);
  if (t->b != nullptr) (void)DosFreeMem(t->b);
  *t = TraceBuf{};
}

// Maps the buffer and opens its mutex.  Answers 0 (t filled) or an exit
// code after printing why (t then empty).  quiet: no message when the
// buffer does not exist (ERROR_FILE_NOT_FOUND is then returned as is).
[[nodiscard]] int openBuf(TraceBuf *t, bool quiet = false) {
  *t = TraceBuf{};
  PVOID pv = nullptr;
  APIRET rc = DosGetNamedSharedMem(&pv, kTrcMemName, PAG_READ | PAG_WRITE);
  if (rc == ERROR_FILE_NOT_FOUND) {
    if (quiet) return ERROR_FILE_NOT_FOUND;
    return fail(std::string("no trace buffer in system '") + PlatSystemName() +
                "' (start one with 'ldmtrace create')");
  }
  if (rc != NO_ERROR) return fail("cannot map the trace buffer: " + rcText(rc));
  t->b = static_cast<uint8_t *>(pv);
  ULONG cb = 0, flags = 0;
  rc = DosQueryMem(pv, &cb, &flags);
  t->cb = cb;
  if (rc != NO_ERROR || cb < TRCB_AREA || !TrcHasStamp(t->b) || TrcEnd(t->b) > cb) {
    closeBuf(t);
    return fail("the shared memory named like the trace buffer is not one this tool made");
  }
  rc = DosOpenMutexSem(kTrcSemName, &t->hmtx);
  if (rc != NO_ERROR) {
    t->hmtx = 0;
    closeBuf(t);
    return fail("cannot open the trace mutex: " + rcText(rc));
  }
  return 0;
}

// Holds the trace mutex for a scope.  ok() is false when it could not be had.
struct MutexHeld {
  HMTX h;
  APIRET rc;
  explicit MutexHeld(HMTX hm) : h(hm), rc(DosRequestMutexSem(hm, kTrcWaitMs)) {
    // A writer that died holding the mutex may have left a half-written
    // entry; the ring is checked wherever it is read, so go on.
    if (rc == ERROR_SEM_OWNER_DIED) rc = NO_ERROR;
  }
  ~MutexHeld() {
    if (rc == NO_ERROR) (void)DosReleaseMutexSem(h);
  }
  bool ok() const { return rc == NO_ERROR; }
};

int mutexFail(APIRET rc) {
  if (rc == ERROR_TIMEOUT || rc == ERROR_SEM_TIMEOUT)
    return fail("the trace mutex stayed busy for 10 seconds; try again");
  return fail("cannot take the trace mutex: " + rcText(rc));
}

// ---- walking the ring ----------------------------------------------------------------
// The entries of a ring from the oldest to the newest, checked on the way:
// each must be an entry inside the area whose previous link names the one
// before.  damage says what stopped the walk early ("" when complete).
struct RingWalk {
  std::vector<uint32_t> entries;
  std::string damage;
  uint64_t cbUsed = 0;
};

RingWalk walkRing(const uint8_t *b) {
  RingWalk w;
  uint32_t end = TrcEnd(b);
  uint32_t p = TrcOldest(b), newest = TrcNewest(b), prev = 0;
  if (p == 0 || newest == 0) {
    if (p != newest) w.damage = "only one of oldest and newest is set";
    return w;
  }
  // Each entry takes at least a header, which bounds a walk in a damaged ring.
  const uint64_t maxEntries = (end - TRCB_AREA) / TECB_HDR + 1;
  while (p != 0) {
    if (!TrcEntryAt(b, end, p)) {
      w.damage = "no entry at offset " + std::to_string(p);
      return w;
    }
    if (TecbPrev(b + p) != prev) {
      w.damage = "entry at offset " + std::to_string(p) + " has a wrong previous link";
      return w;
    }
    if (w.entries.size() >= maxEntries) {
      w.damage = "the links loop";
      return w;
    }
    w.entries.push_back(p);
    w.cbUsed += TecbSize(b + p);
    if (p == newest) break;
    prev = p;
    p = TecbNext(b + p);
  }
  if (w.entries.empty() || w.entries.back() != newest)
    w.damage = "the links end before the newest entry";
  return w;
}

// A consistent copy of the buffer, taken under the trace mutex.
[[nodiscard]] int snapshot(const TraceBuf &t, std::vector<uint8_t> *pCopy) {
  MutexHeld held(t.hmtx);
  if (!held.ok()) return mutexFail(held.rc);
  pCopy->assign(t.b, t.b + TrcEnd(t.b));
  return 0;
}

// ---- formatting -------------------------------------------------------------------------
// One entry is one line: time, process and thread, component and entry
// number, label, and short data (numbers in hex and decimal, text in quotes,
// other bytes as hex and characters).  Longer data follows as a hex dump.
// A line with the date goes before the first entry of each day:
//
//        #  time         pid/tid    component     label                 data
//   -- 2024-06-11 --
//        1  14:51:53.51  8950/8950  QELLDMER #5   BldErrMsg:codepoint   0x1251 (4689)
//        2  14:51:53.52  8950/8950  QELLDMLK #1   Attempt to lock ...   "SearchAFE"

constexpr uint32_t kInlineBytes = 16;  // data up to this size stays on the entry's line
constexpr uint32_t kInlineText = 64;   // text up to this size stays on the entry's line

bool printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

std::string fixedText(const uint8_t *p, size_t cb) {
  std::string s;
  for (size_t i = 0; i < cb && p[i] != 0; ++i) {
    if (printable(p[i])) {
      s += static_cast<char>(p[i]);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
      s += hex;
    }
  }
  return s;
}

bool timeKnown(const uint8_t *e) {
  const uint8_t *t = e + TECB_TIME;
  for (uint32_t i = 0; i < kTrcTimeLen; ++i)
    if (t[i] != 0) return true;
  return false;
}

std::string entryDate(const uint8_t *e) {
  if (!timeKnown(e)) return "";
  const uint8_t *t = e + TECB_TIME;
  char s[16];
  std::snprintf(s, sizeof s, "%04u-%02u-%02u", TecbYear(e), t[5], t[4]);
  return s;
}

std::string entryClock(const uint8_t *e) {
  if (!timeKnown(e)) return "--:--:--.--";
  const uint8_t *t = e + TECB_TIME;
  char s[16];
  std::snprintf(s, sizeof s, "%02u:%02u:%02u.%02u", t[0], t[1], t[2], t[3]);
  return s;
}

// Date and time together, for the status summary.
std::string entryTime(const uint8_t *e) {
  if (!timeKnown(e)) return "unknown";
  return entryDate(e) + "  " + entryClock(e);
}

std::string hexBytes(const uint8_t *p, uint32_t cb) {
  std::string s;
  char hex[4];
  for (uint32_t i = 0; i < cb; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", p[i]);
    s += hex;
  }
  return s;
}

// The data as text when it is all printable characters (NULs at its end
// allowed); empty otherwise.
std::string asText(const uint8_t *p, uint32_t cb) {
  uint32_t n = cb;
  while (n > 0 && p[n - 1] == 0) --n;
  if (n == 0) return "";
  for (uint32_t i = 0; i < n; ++i)
    if (!printable(p[i])) return "";
  return "\"" + std::string(reinterpret_cast<const char *>(p), n) + "\"";
}

// Short data on the entry's line; empty when the data goes into a dump.
std::string inlineData(const uint8_t *p, uint32_t cb) {
  if (cb == 1 || cb == 2 || cb == 4) {
    // A number, little-endian as the data manager traces its values; four
    // printable characters (a short name) are shown as text beside it.
    uint32_t v = cb == 1 ? p[0] : cb == 2 ? QelGet16(p) : QelGet32(p);
    char num[40];
    if (v < 10) {
      std::snprintf(num, sizeof num, "%u", v);
    } else {
      std::snprintf(num, sizeof num, "0x%X (%u)", v, v);
    }
    bool text = cb > 1;
    for (uint32_t i = 0; i < cb; ++i) text = text && printable(p[i]);
    return text ? std::string(num) + "  " + asText(p, cb) : std::string(num);
  }
  if (cb <= kInlineText) {
    std::string text = asText(p, cb);
    if (!text.empty()) return text;
  }
  if (cb <= kInlineBytes) {
    std::string chars;
    for (uint32_t i = 0; i < cb; ++i) chars += printable(p[i]) ? static_cast<char>(p[i]) : '.';
    return hexBytes(p, cb) + "  |" + chars + "|";
  }
  return "";
}

void printHex(const uint8_t *p, uint32_t cb) {
  constexpr uint32_t kRow = 16;
  for (uint32_t off = 0; off < cb; off += kRow) {
    std::printf("         %04X  ", off);
    for (uint32_t i = 0; i < kRow; ++i) {
      if (off + i < cb) {
        std::printf("%02X ", p[off + i]);
      } else {
        std::printf("   ");
      }
      if (i == 7) std::printf(" ");
    }
    std::printf(" |");
    for (uint32_t i = 0; i < kRow && off + i < cb; ++i) {
      uint8_t c = p[off + i];
      std::putchar(printable(c) ? c : '.');
    }
    std::printf("|\n");
  }
}

// What printEntry keeps between entries.
struct ShowState {
  uint64_t seq = 0;        // entries shown so far
  std::string date;        // the date of the last entry shown
  size_t idWidth = 0;      // the process/thread column's width
  size_t labelWidth = 0;   // the label column's width
};

std::string entryIds(const uint8_t *e) {
  return std::to_string(TecbPid(e)) + "/" + std::to_string(TecbTid(e));
}

// The columns fit the widest process/thread pair and label of the entries
// about to be shown (they only grow while following).
void fitColumns(const uint8_t *b, const std::vector<uint32_t> &entries, size_t first,
                ShowState *st) {
  for (size_t i = first; i < entries.size(); ++i) {
    const uint8_t *e = b + entries[i];
    st->idWidth = std::max(st->idWidth, entryIds(e).size());
    st->labelWidth = std::max(st->labelWidth, fixedText(e + TECB_LABEL, kTrcLabelLen).size());
  }
}

std::string padded(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The column titles, before the first entry shown.
void printTitles(const ShowState &st) {
  std::string line = "     #  time         " + padded("pid/tid", st.idWidth) + "  " +
                     padded("component", 14) + padded("label", st.labelWidth) + "  data";
  std::printf("%s\n", line.c_str());
}

void printEntry(const uint8_t *b, uint32_t off, ShowState *st) {
  const uint8_t *e = b + off;
  if (st->seq == 0) printTitles(*st);
  std::string date = entryDate(e);
  if (!date.empty() && date != st->date) {
    std::printf("-- %s --\n", date.c_str());
    st->date = date;
  }
  char head[48];
  std::snprintf(head, sizeof head, "%6llu  %s  ", static_cast<unsigned long long>(++st->seq),
                entryClock(e).c_str());
  char no[16];
  std::snprintf(no, sizeof no, "#%u", TecbEntryNo(e));
  std::string line = head;
  line += padded(entryIds(e), st->idWidth) + "  ";
  line += padded(fixedText(e + TECB_COMPONENT, kTrcComponentLen), 8) + " " + padded(no, 5);
  std::string label = fixedText(e + TECB_LABEL, kTrcLabelLen);
  uint32_t cb = TecbDataLen(e);
  const uint8_t *data = e + TECB_HDR;
  std::string shortData = inlineData(data, cb);
  // A reply's code point is shown with its name and meaning.
  const char *pszName = nullptr;
  const char *pszText = nullptr;
  if (cb == 2 && label.ends_with(":codepoint") && QelRunReplyInfo(QelGet16(data), &pszName, &pszText))
    shortData += std::string("  ") + pszName + ": " + pszText;
  if (cb != 0) {
    line += padded(label, st->labelWidth) + "  ";
    line += shortData.empty() ? std::to_string(cb) + " bytes:" : shortData;
  } else {
    line += label;
  }
  std::string source = fixedText(e + TECB_SOURCE, kTrcSourceLen);
  if (source != "--------") line += "  [source " + source + "]";
  if (e[TECB_TYPE] != kTrcTypeLdm) {
    char type[16];
    std::snprintf(type, sizeof type, "  [type %02X]", e[TECB_TYPE]);
    line += type;
  }
  std::printf("%s\n", line.c_str());
  if (cb != 0 && shortData.empty()) printHex(data, cb);
}

// ---- commands -----------------------------------------------------------------------------
[[nodiscard]] bool parseSize(std::string_view s, uint32_t *pcb) {
  if (s.empty()) return false;
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kMaxSize) return false;
  }
  if (i == 0) return false;
  std::string_view suffix = s.substr(i);
  if (suffix == "K" || suffix == "k") {
    v *= 1024;
  } else if (suffix == "M" || suffix == "m") {
    v *= 1024 * 1024;
  } else if (!suffix.empty()) {
    return false;
  }
  if (v < kMinSize || v > kMaxSize) return false;
  *pcb = static_cast<uint32_t>(v);
  return true;
}

// Waits until the keeper word reads `want`; false after the hand-over time.
bool waitKeeper(const uint8_t *b, uint16_t want) {
  for (int i = 0; i < kHandOverTries; ++i) {
    if (TrcKeeper(b) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Starts the keeper in the background, detached from our output.
bool startKeeper() {
  char exe[4096];
  if (PlatSelfPath(exe, sizeof exe) != NO_ERROR) return false;
  char keep[] = "__keep";
  char *argv[] = {exe, keep, nullptr};
  return PlatStartDetached(exe, argv) == NO_ERROR;
}

int cmdCreate(int argc, char **argv) {
  uint32_t cb = kDefaultSize;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      if (!parseSize(argv[++i], &cb)) return usage("--size takes a size from 1K to 256M");
    } else if (a.rfind("--size=", 0) == 0) {
      if (!parseSize(a.substr(7), &cb)) return usage("--size takes a size from 1K to 256M");
    } else {
      return usage("create takes only --size BYTES");
    }
  }
  HMTX hmtx = 0;
  APIRET rc = DosCreateMutexSem(kTrcSemName, &hmtx, DC_SEM_SHARED, 0);
  // A process that has not yet noticed an earlier removal may still hold the
  // old mutex open: use it.
  if (rc == ERROR_DUPLICATE_NAME) rc = DosOpenMutexSem(kTrcSemName, &hmtx);
  if (rc != NO_ERROR) return fail("cannot create the trace mutex: " + rcText(rc));
  PVOID pv = nullptr;
  rc = DosAllocSharedMem(&pv, kTrcMemName, cb, PAG_READ | PAG_WRITE | PAG_COMMIT);
  if (rc != NO_ERROR) {
    (void)DosCloseMutexSem(hmtx);
    if (rc == ERROR_ALREADY_EXISTS)
      return fail("a trace buffer exists already (see 'ldmtrace status'; 'ldmtrace remove' ends it)");
    return fail("cannot create the trace buffer: " + rcText(rc));
  }
  TraceBuf t{static_cast<uint8_t *>(pv), cb, hmtx};
  {
    MutexHeld held(hmtx);
    if (!held.ok()) {
      closeBuf(&t);
      return mutexFail(held.rc);
    }
    TrcFormat(t.b, cb, 1);
    TrcSetKeeper(t.b, TRC_KEEPER_NONE);
  }
  if (!startKeeper() || !waitKeeper(t.b, TRC_KEEPER_HOLDS)) {
    // A keeper that starts after all must not take the buffer any more.
    {
      MutexHeld held(hmtx);
      TrcSetKeeper(t.b, TRC_KEEPER_STOP);
    }
    closeBuf(&t);
    return fail("the keeper process did not start; the trace buffer is gone again");
  }
  rc = QelRunSetTraceActive(1);
  closeBuf(&t);
  if (rc != NO_ERROR) return fail("cannot announce tracing to the data manager: " + rcText(rc));
  std::printf("trace buffer created in system '%s': %u bytes (%u for entries), tracing on\n",
              PlatSystemName(), cb, cb - TRCB_AREA);
  if (TraceLevelMask() == 0)
    std::printf("the trace level mask is 0, so nothing is traced yet: try 'ldmtrace mask 7F'\n");
  return EXIT_OK;
}

// The keeper's watch (LDMTRACE_KEEP_WHILE): true while the named mutex is
// held by another thread or process.  A free mutex, or one whose owner died,
// means the process that wanted the buffer has gone.
bool watchedAlive(HMTX hWatch) {
  APIRET rc = DosRequestMutexSem(hWatch, 0);
  if (rc == ERROR_TIMEOUT || rc == ERROR_SEM_TIMEOUT) return true;
  if (rc == NO_ERROR || rc == ERROR_SEM_OWNER_DIED) (void)DosReleaseMutexSem(hWatch);
  return false;
}

// The keeper: holds the buffer and the mutex until asked to let go.  It also
// stays attached to the system's shared data area, where the trace level mask
// and the news that tracing runs are kept: the area lasts while a process of
// the system uses it.  With LDMTRACE_KEEP_WHILE set to the name of a mutex
// (test harnesses and scripts do this) it also lets go, and stops tracing,
// as soon as nobody holds that mutex any more, so a keeper never outlives
// the run that made it even when that run ends without 'remove'.
int cmdKeep() {
#ifdef SIGHUP
  std::signal(SIGHUP, SIG_IGN);
#endif
  if (PlatAreaAttach() != NO_ERROR) return EXIT_FAIL;
  TraceBuf t;
  if (openBuf(&t) != 0) return EXIT_FAIL;
  HMTX hWatch = 0;
  const char *pszWatch = std::getenv(kKeepWhileEnv);
  bool watching = pszWatch != nullptr && pszWatch[0] != '\0';
  if (watching && DosOpenMutexSem(pszWatch, &hWatch) != NO_ERROR) hWatch = 0;
  // Only the keeper the buffer waits for takes it: not when another one
  // holds it, nor when 'create' has given up waiting.
  bool wanted = false;
  {
    MutexHeld held(t.hmtx);
    wanted = held.ok() && TrcKeeper(t.b) == TRC_KEEPER_NONE;
    if (wanted) TrcSetKeeper(t.b, TRC_KEEPER_HOLDS);
  }
  if (!wanted) {
    if (hWatch != 0) (void)DosCloseMutexSem(hWatch);
    closeBuf(&t);
    return EXIT_FAIL;
  }
  bool orphaned = false;
  while (TrcKeeper(t.b) != TRC_KEEPER_STOP) {
    if (watching && (hWatch == 0 || !watchedAlive(hWatch))) {
      orphaned = true;
      break;
    }
    std::this_thread::sleep_for(kKeeperPoll);
  }
  if (orphaned) {
    MutexHeld held(t.hmtx);
    TrcSetActive(t.b, 0);
  }
  TrcSetKeeper(t.b, TRC_KEEPER_NONE);
  if (orphaned) (void)QelRunSetTraceActive(0);
  if (hWatch != 0) (void)DosCloseMutexSem(hWatch);
  closeBuf(&t);
  return EXIT_OK;
}

// Opens the trace buffer into *pt and runs change(buffer) with the trace
// mutex held.  0 when done (the buffer stays open); else the exit status,
// with the buffer closed again.
template <typename Change>
int openAndChange(TraceBuf *pt, Change change) {
  if (int rc = openBuf(pt); rc != 0) return rc;
  MutexHeld held(pt->hmtx);
  if (!held.ok()) {
    closeBuf(pt);
    return mutexFail(held.rc);
  }
  change(pt->b);
  return 0;
}

int cmdRemove() {
  TraceBuf t;
  if (int rc = openAndChange(&t, [](uint8_t *b) {
        TrcSetActive(b, 0);
        TrcSetKeeper(b, TRC_KEEPER_STOP);
      });
      rc != 0)
    return rc;
  APIRET rc = QelRunSetTraceActive(0);
  bool keeperGone = waitKeeper(t.b, TRC_KEEPER_NONE);
  closeBuf(&t);
  // The buffer goes when its last holder lets go; a writer holds it only
  // for the moment of one entry.
  bool gone = false;
  for (int i = 0; i < kHandOverTries && !gone; ++i) {
    TraceBuf probe;
    if (openBuf(&probe, true) == ERROR_FILE_NOT_FOUND) {
      gone = true;
    } else {
      closeBuf(&probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (rc != NO_ERROR) return fail("cannot announce the end of tracing: " + rcText(rc));
  if (!keeperGone || !gone)
    return fail("tracing is off, but another process still holds the trace buffer");
  std::printf("trace buffer removed, tracing stopped\n");
  return EXIT_OK;
}

int cmdActive(uint16_t active) {
  TraceBuf t;
  if (int rc = openAndChange(&t, [active](uint8_t *b) { TrcSetActive(b, active); }); rc != 0)
    return rc;
  closeBuf(&t);
  std::printf("tracing %s\n", active != 0 ? "on" : "off");
  return EXIT_OK;
}

void printGroups(uint16_t mask) {
  struct Group {
    uint16_t bits;
    const char *name;
  };
  static constexpr Group kGroups[] = {{QELRUN_TRACE_PARMS, "command parameters"},
                                      {QELRUN_TRACE_REPLY, "replies and index work"},
                                      {QELRUN_TRACE_OPEN, "open-file structures"},
                                      {QELRUN_TRACE_LOCKS, "locks"}};
  const char *sep = "";
  std::printf("trace level mask   0x%04X (", mask);
  for (const Group &g : kGroups) {
    if ((mask & g.bits) == 0) continue;
    std::printf("%s%s", sep, g.name);
    sep = ", ";
  }
  std::printf("%s)\n", *sep == '\0' ? "nothing traced" : "");
}

int cmdMask(int argc, char **argv) {
  if (argc != 1) return usage("mask takes one hexadecimal number, such as 7F");
  std::string_view s = argv[0];
  if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) s.remove_prefix(2);
  if (s.empty() || s.size() > 4) return usage("the mask is a hexadecimal number from 0 to FFFF");
  uint16_t mask = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return usage("the mask is a hexadecimal number from 0 to FFFF");
    mask = static_cast<uint16_t>(mask * 16 + d);
  }
  APIRET rc = QelRunSetTraceLevelMask(mask);
  if (rc != NO_ERROR) return fail("cannot set the trace level mask: " + rcText(rc));
  printGroups(mask);
  TraceBuf t;
  if (openBuf(&t, true) == ERROR_FILE_NOT_FOUND) {
    std::printf("note: no trace buffer runs, so the mask lasts only while some process of\n"
                "system '%s' runs; 'ldmtrace create' keeps it\n", PlatSystemName());
  } else {
    closeBuf(&t);
  }
  return EXIT_OK;
}

int cmdClear() {
  TraceBuf t;
  if (int rc = openAndChange(&t, [](uint8_t *b) { TrcEmpty(b); }); rc != 0) return rc;
  closeBuf(&t);
  std::printf("trace buffer cleared\n");
  return EXIT_OK;
}

int cmdStatus() {
  printGroups(TraceLevelMask());
  TraceBuf t;
  int rc = openBuf(&t, true);
  if (rc == ERROR_FILE_NOT_FOUND) {
    std::printf("trace buffer       none in system '%s'\n", PlatSystemName());
    return EXIT_OK;
  }
  if (rc != 0) return rc;
  std::vector<uint8_t> copy;
  rc = snapshot(t, &copy);
  closeBuf(&t);
  if (rc != 0) return rc;
  const uint8_t *b = copy.data();
  uint32_t area = TrcEnd(b) - TRCB_AREA;
  RingWalk w = walkRing(b);
  std::printf("trace buffer       system '%s', %u bytes (%u for entries)\n", PlatSystemName(),
              TrcEnd(b), area);
  std::printf("tracing            %s\n", TrcActive(b) != 0 ? "on" : "off");
  uint16_t keeper = TrcKeeper(b);
  std::printf("keeper             %s\n", keeper == TRC_KEEPER_HOLDS  ? "running, holds the buffer"
                                        : keeper == TRC_KEEPER_STOP ? "asked to stop"
                                                                    : "none");
  std::printf("entries            %zu, %llu bytes (%llu%% of the area)\n", w.entries.size(),
              static_cast<unsigned long long>(w.cbUsed),
              static_cast<unsigned long long>(w.cbUsed * 100 / area));
  if (!w.entries.empty()) {
    std::printf("oldest             %s\n", entryTime(b + w.entries.front()).c_str());
    std::printf("newest             %s\n", entryTime(b + w.entries.back()).c_str());
  }
  std::printf("ring               %s\n", w.damage.empty() ? "consistent" : w.damage.c_str());
  return EXIT_OK;
}

// True when the entry at off of a and the entry at off of b are the same
// entry (same place, same header apart from the links).
bool sameEntry(const uint8_t *a, const uint8_t *b, uint32_t off) {
  return std::memcmp(a + off + TECB_TYPE, b + off + TECB_TYPE, TECB_HDR - TECB_TYPE) == 0;
}

int cmdShow(int argc, char **argv) {
  bool follow = false;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--follow") return usage("show takes only --follow");
    follow = true;
  }
  TraceBuf t;
  if (int rc = openBuf(&t); rc != 0) return rc;
  std::vector<uint8_t> copy, last;
  uint32_t lastOff = 0;  // the last entry shown, 0 when none
  ShowState st;
  for (;;) {
    if (int rc = snapshot(t, &copy); rc != 0) {
      closeBuf(&t);
      return rc;
    }
    // Followers let go of the buffer between looks, so 'remove' can end it.
    if (follow) closeBuf(&t);
    RingWalk w = walkRing(copy.data());
    size_t first = 0;
    if (lastOff != 0) {
      size_t i = 0;
      while (i < w.entries.size() && !(w.entries[i] == lastOff &&
                                       sameEntry(copy.data(), last.data(), lastOff)))
        ++i;
      if (i < w.entries.size()) {
        first = i + 1;
      } else if (!w.entries.empty()) {
        std::printf("-- the ring was cleared or overran: entries may be missing --\n");
      }
    }
    fitColumns(copy.data(), w.entries, first, &st);
    for (size_t i = first; i < w.entries.size(); ++i) printEntry(copy.data(), w.entries[i], &st);
    if (!w.entries.empty()) {
      lastOff = w.entries.back();
      last = copy;
    } else {
      lastOff = 0;
    }
    if (!w.damage.empty()) std::fprintf(stderr, "ldmtrace: the ring is damaged: %s\n", w.damage.c_str());
    if (!follow) {
      if (st.seq == 0) std::printf("(no entries)\n");
      closeBuf(&t);
      return w.damage.empty() ? EXIT_OK : EXIT_FAIL;
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(kFollowPoll);
    int rc = openBuf(&t, true);
    if (rc == ERROR_FILE_NOT_FOUND) {
      std::printf("-- trace buffer removed --\n");
      return EXIT_OK;
    }
    if (rc != 0) return rc;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage(nullptr);
  std::string_view cmd = argv[1];
  int nArgs = argc - 2;
  char **args = argv + 2;
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return EXIT_OK;
  }
  if (cmd == "create") return cmdCreate(nArgs, args);
  if (cmd == "show") return cmdShow(nArgs, args);
  if (cmd == "mask") return cmdMask(nArgs, args);
  if (cmd == "__keep" && nArgs == 0) return cmdKeep();
  if (nArgs != 0) return usage((std::string(cmd) + " takes no arguments").c_str());
  if (cmd == "on") return cmdActive(1);
  if (cmd == "off") return cmdActive(0);
  if (cmd == "clear") return cmdClear();
  if (cmd == "status") return cmdStatus();
  if (cmd == "remove") return cmdRemove();
  return usage((std::string("unknown command '") + std::string(cmd) + "'").c_str());
}
