// ldm: load - a dump (the default format, see ldm_dump.cpp), csv or raw
// fixed-length records into a file.
//
// A load reads its input twice.  The first pass checks all of it and counts
// the records, so that bad input is refused before anything is created or
// loaded (a large input file is checked in parts, on threads of their own).
// The second packs the records straight into the batch that goes to the
// load commands (13/14), on a thread of its own, so that the next batch is
// packed while the library loads the last one.  Both passes read the input
// by blocks and parse each line in place, so the memory a load uses does
// not grow with its input: an input file is read again from where its
// records begin, and only an input that cannot be read twice (a pipe) is
// held whole in memory.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "ldm.h"

namespace ldm {
namespace {

// A block of memory that is not cleared when it is made or grows (the
// bytes are written before they are read): untouched pages cost nothing.
struct Buffer {
  std::unique_ptr<char[]> p;
  size_t cb = 0;
  char *data() const { return p.get(); }
  size_t size() const { return cb; }
  // At least n bytes, the first `keep` of them kept.
  void ensure(size_t n, size_t keep) {
    if (n <= cb) return;
    std::unique_ptr<char[]> bigger(new char[n]);
    if (keep != 0) std::memcpy(bigger.get(), p.get(), keep);
    p = std::move(bigger);
    cb = n;
  }
};

// ---- the input ------------------------------------------------------------------------
// An input file read by blocks of kBlock bytes (a longer line grows the
// buffer), or an input held whole.  line() gives the next line without its
// newline, in place: valid until the next call.
constexpr size_t kBlock = size_t{1} << 20;

struct Input {
  std::FILE *f = nullptr;     // null: the input is `mem`
  bool own = false;           // f was opened here
  std::string mem;
  Buffer buf;
  const char *p = nullptr, *end = nullptr;   // the unread part of the block or of mem
  uint64_t base = 0;          // offset in the input of buf[0]
  bool eof = false, failed = false;

  Input() = default;
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;
  ~Input() {
    if (own) std::fclose(f);
  }

  // "-" is standard input: read by blocks when it is a file, else whole.
  bool open(const std::string &path) {
    if (path == "-") {
      f = stdin;
    } else {
      f = std::fopen(path.c_str(), "rb");
      if (f == nullptr) return false;
      own = true;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);   // blocks go straight into buf
    long at = std::ftell(f);
    if (at >= 0 && std::fseek(f, 0, SEEK_END) == 0 && std::fseek(f, at, SEEK_SET) == 0) {
      base = static_cast<uint64_t>(at);
      buf.ensure(kBlock, 0);
      p = end = buf.data();
      return true;
    }
    // Not seekable: read whole, once.
    std::clearerr(f);
    mem.resize(kBlock);
    size_t got = 0;
    for (;;) {
      if (got == mem.size()) mem.resize(mem.size() * 2);
      size_t n = std::fread(mem.data() + got, 1, mem.size() - got, f);
      if (n == 0) break;
      got += n;
    }
    if (std::ferror(f)) return false;
    mem.resize(got);
    if (own) std::fclose(f);
    f = nullptr;
    own = false;
    p = mem.data();
    end = p + mem.size();
    return true;
  }

  // The offset in the input of the next unread byte.
  uint64_t tell() const {
    return f ? base + static_cast<uint64_t>(p - buf.data()) : static_cast<uint64_t>(p - mem.data());
  }

  // The bytes from the next unread one to the end of the input; only
  // before the first read of a pass.
  bool remaining(uint64_t *pn) {
    if (f == nullptr) {
      *pn = static_cast<uint64_t>(end - p);
      return true;
    }
    if (std::fseek(f, 0, SEEK_END) != 0) return false;
    long size = std::ftell(f);
    if (size < 0 || static_cast<uint64_t>(size) < base || !seek(base)) return false;
    *pn = static_cast<uint64_t>(size) - base;
    return true;
  }

  // Back to offset `at` for another pass.
  bool seek(uint64_t at) {
    eof = false;
    if (f == nullptr) {
      p = mem.data() + std::min<uint64_t>(at, mem.size());
      return true;
    }
    if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0) return !(failed = true);
    base = at;
    p = end = buf.data();
    return true;
  }

  // Reads behind the keep bytes at the front of the buffer.
  bool fill(size_t keep) {
    size_t n = std::fread(buf.data() + keep, 1, buf.size() - keep, f);
    p = buf.data();
    end = p + keep + n;
    if (n == 0) {
      eof = true;
      if (std::ferror(f)) failed = true;
      return false;
    }
    return true;
  }

  bool line(const char **pp, size_t *pn) {
    for (;;) {
      if (const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
        *pp = p;
        *pn = static_cast<size_t>(nl - p);
        p = nl + 1;
        return true;
      }
      if (!more()) break;
    }
    if (p == end) return false;
    *pp = p;                     // the last line, without a newline
    *pn = static_cast<size_t>(end - p);
    p = end;
    return true;
  }

  // At least n more bytes unread, or false (the end came first).
  bool need(size_t n) {
    while (static_cast<size_t>(end - p) < n)
      if (!more()) return false;
    return true;
  }

  // Moves what is unread to the front of the buffer (a larger buffer when
  // it fills more than half of it) and reads behind it.
  bool more() {
    if (f == nullptr || eof) return false;
    size_t keep = static_cast<size_t>(end - p);
    base += static_cast<uint64_t>(p - buf.data());
    if (keep * 2 > buf.size()) {
      Buffer bigger;
      bigger.ensure(buf.size() * 2, 0);
      std::memcpy(bigger.data(), p, keep);
      buf = std::move(bigger);
    } else if (keep != 0) {
      std::memmove(buf.data(), p, keep);
    }
    return fill(keep);
  }
};

// ---- the load -------------------------------------------------------------------------
// Sends batches of record objects to FILE: through the load commands when
// the library has them (the load's handle kept across batches), else by
// insertion at end of file on one exclusive open.
struct Loader {
  std::string file;
  bool byLoad = true;
  LDMHANDLE h = nullptr;
  Open ins;
  Progress bar;
  uint64_t done = 0;
  uint32_t reopened = 0;   // batches after which the load's open ended
  int rc = kOk;
  Loader(const std::string &f, uint64_t total)
      : file(f), byLoad(Available(LDM_FC_LodRecF)), bar("load", total) {}
  bool send(const char *batch, uint32_t n, bool last) {
    Call c;
    if (!byLoad) {
      if (ins.h == nullptr) {
        c = ins.open(file, CP_ACCMTH_1405, LDM_ACC_INS, LDM_SHARE_EXCLUSIVE);
        if (c.sev >= SEV_ERROR) return (rc = Fail(file, c)) == kOk;
      }
      InsRecEFParms p{ins.h, 0, batch, n, nullptr, 0};
      c = Run(LDM_FC_InsRecEF, &p);
      if (c.sev < SEV_ERROR && last) c = ins.close();
    } else if (h == nullptr) {
      LodRecFParms p{file.c_str(), &h, last ? 0u : uint32_t(LDM_LOD_MORE), batch, n};
      c = Run(LDM_FC_LodRecF, &p);
      if (last) h = nullptr;
      else if (c.sev != SEV_OK) ++reopened;
    } else {
      LodRecNxtParms p{h, last ? uint32_t(LDM_LOD_LAST) : 0u, batch, n};
      c = Run(LDM_FC_LodRecNxt, &p);
      // A following batch that warns (a duplicate key an index accepts,
      // say) ends the load's open; the next batch starts a new load, which
      // goes on at the end of file.
      if (c.sev != SEV_OK && !last) ++reopened;
      if (c.sev != SEV_OK || last) h = nullptr;
    }
    if (c.sev >= SEV_ERROR) {
      rc = Fail(file, c);
      return false;
    }
    bar.step(done += n);
    if (last) bar.finish();
    return true;
  }
};

// Full batches on their way from the thread that packs them to the one
// that loads them, and the emptied buffers on their way back (kBuffers in
// all): the next batch is packed while the library loads the last one.
// Only the loading thread calls the library.
struct Handoff {
  struct Full {
    Buffer b;
    uint32_t n = 0;
    bool last = false;
  };
  static constexpr size_t kBuffers = 4;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Full> full;
  std::vector<Buffer> spare;
  size_t made = 1;            // buffers in use (the packer starts with one)
  bool stop = false;          // the load failed: no more batches are wanted
  bool packed = false;        // the packer has ended
  uint32_t reopened = 0;      // Loader::reopened, as the loading thread last saw it

  // The packer's side: hands over *pB holding n objects and takes an empty
  // buffer in its place (waiting while every buffer is in use); false once
  // the load has failed.  *pReopened is Loader::reopened.
  bool pass(Buffer *pB, uint32_t n, bool last, uint32_t *pReopened) {
    std::unique_lock<std::mutex> lk(m);
    if (stop) return false;
    full.push_back({std::move(*pB), n, last});
    cv.notify_all();
    if (last) return true;
    cv.wait(lk, [&] { return stop || !spare.empty() || made < kBuffers; });
    if (stop) return false;
    if (!spare.empty()) {
      *pB = std::move(spare.back());
      spare.pop_back();
    } else {
      ++made;
      *pB = Buffer();
    }
    *pReopened = reopened;
    return true;
  }
  void ended() {
    std::lock_guard<std::mutex> lk(m);
    packed = true;
    cv.notify_all();
  }
  // The loading side: every batch to the loader until the packer has ended
  // or a batch failed.
  void drain(Loader *pLd) {
    for (;;) {
      Full f;
      {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return !full.empty() || packed; });
        if (full.empty()) return;
        f = std::move(full.front());
        full.pop_front();
      }
      bool ok = pLd->send(f.b.data(), f.n, f.last);
      std::lock_guard<std::mutex> lk(m);
      reopened = pLd->reopened;
      spare.push_back(std::move(f.b));
      if (!ok) stop = true;
      cv.notify_all();
      if (!ok) return;
    }
  }
};

// The batch being packed: record objects written in place, handed over
// when the next one does not fit.  Batches are 4 MiB (fewer hand-overs and
// calls than at 1 MiB, and still few pages to touch); after a batch that
// ended the load's open (each new open of the family costs) they grow to
// twice the size, up to 64 MiB.
struct Batch {
  Handoff *to = nullptr;      // null: a checking pass, nothing is kept
  Buffer b;
  size_t used = 0, cap = kFirst;
  uint32_t n = 0;
  uint64_t total = 0;         // objects added
  static constexpr size_t kFirst = size_t{4} << 20, kMost = size_t{64} << 20;

  bool keeps() const { return to != nullptr; }
  // Room for an object of up to cb data bytes; its data go at the pointer
  // returned (null when the load has failed).
  char *room(uint32_t cb) {
    if (to == nullptr) {
      b.ensure(DDM_HDR + size_t{cb}, 0);
      return b.data() + DDM_HDR;
    }
    if (n != 0 && used + DDM_HDR + cb > cap) {
      uint32_t reopened = 0;
      if (!to->pass(&b, n, false, &reopened)) return nullptr;
      used = 0;
      n = 0;
      if (reopened != 0 && cap < kMost) cap *= 2;
    }
    b.ensure(std::max(cap, used + DDM_HDR + cb), used);
    return b.data() + used + DDM_HDR;
  }
  // The object whose cb data bytes were written at room()'s pointer.
  void put(uint16_t cp, uint32_t cb) {
    ++total;
    if (to == nullptr) return;
    QelObjSetHdr(b.data() + used, DDM_HDR + cb, cp);
    used += DDM_HDR + cb;
    ++n;
  }
  bool add(uint16_t cp, const char *data, uint32_t cb) {
    char *at = room(cb);
    if (at == nullptr) return false;
    std::memcpy(at, data, cb);
    put(cp, cb);
    return true;
  }
  // Hands over what is left as the last batch.
  bool finish() {
    uint32_t reopened = 0;
    return to == nullptr || n == 0 || to->pass(&b, n, true, &reopened);
  }
};

// The second pass: `pack` fills a batch on a thread of its own while this
// one loads the batches into FILE; kOk, or the failure reported.  An error
// of the input now (it changed since it was checked) is reported with src.
int packAndLoad(const std::string &file, const std::string &src, uint64_t total,
                const std::function<std::string(Batch *)> &pack) {
  Loader ld(file, total);
  Handoff h;
  std::string err;
  std::thread packer([&] {
    Batch out;
    out.to = &h;
    err = pack(&out);
    if (err.empty()) (void)out.finish();
    h.ended();
  });
  h.drain(&ld);
  if (ld.rc != kOk) {
    {
      std::lock_guard<std::mutex> lk(h.m);
      h.stop = true;
      h.cv.notify_all();
    }
    packer.join();
    return ld.rc;
  }
  packer.join();
  if (!err.empty()) return Error(src, err + " (the input changed while it was loaded)");
  return kOk;
}

bool addInactive(Batch *pOut, const FileInfo &fi) {
  uint8_t n[4];
  QelPut32(n, fi.recLenCls == CP_RECLENCL_VARIABLE ? 0xFFFFFFFFu : fi.recLen);
  return pOut->add(CP_RECINA, reinterpret_cast<const char *>(n), 4);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escaped record text (the dump's form, see Escape) into its bytes at dst,
// which has room for n; the length, or -1 for a malformed escape.  The runs
// between escapes are copied whole.
long unescapeTo(const char *s, size_t n, char *dst) {
  char *o = dst;
  for (size_t i = 0; i < n;) {
    const char *bs = static_cast<const char *>(std::memchr(s + i, '\\', n - i));
    size_t run = bs ? static_cast<size_t>(bs - (s + i)) : n - i;
    std::memcpy(o, s + i, run);
    o += run;
    i += run;
    if (bs == nullptr) break;
    if (++i >= n) return -1;
    switch (s[i++]) {
      case '\\': *o++ = '\\'; break;
      case 'n': *o++ = '\n'; break;
      case 't': *o++ = '\t'; break;
      case 'r': *o++ = '\r'; break;
      case 'x': {
        int hi = i < n ? hexDigit(s[i]) : -1;
        int lo = i + 1 < n ? hexDigit(s[i + 1]) : -1;
        if (hi < 0 || lo < 0) return -1;
        *o++ = static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return -1;
    }
  }
  return o - dst;
}

// A part of a large input checked on a thread of its own: the lines that
// begin in [from, to).  A part is clean when nothing in it needs the lines
// before it to be judged; its record numbers (a dump's) or its count are
// then joined to its neighbours'.
struct Part {
  uint64_t from = 0, to = 0;
  bool clean = false;
  uint64_t lines = 0;         // lines read
  uint32_t first = 0, last = 0;   // a dump's first and last record number, 0 for none
  bool sawEnd = false;        // a dump's "end" line
  Batch check;
};
constexpr char kNotClean[] = "-";

// ---- dumps ----------------------------------------------------------------------------
// Where a dump's records begin, and how many it announces.
struct DumpHead {
  FamilyImage img;
  uint32_t expect = 0;
  uint64_t recordsAt = 0;     // offset of the line after "records N"
  size_t lineNo = 0;          // the number of that "records" line
};

std::string lineError(size_t no, const std::string &why) {
  return "line " + std::to_string(no) + ": " + why;
}

// The header lines, up to and with "records N"; "" or what is wrong.
std::string readHead(Input &in, DumpHead *pHead) {
  FamilyImage *d = &pHead->img;
  size_t &no = pHead->lineNo;
  const char *b = nullptr;
  size_t n = 0;
  auto bad = [&](const std::string &why) { return lineError(no, why); };
  if (!in.line(&b, &n)) return bad("not an ldm dump");
  ++no;
  if (std::string_view(b, n) != "ldm-dump 1") return bad("not an ldm dump");
  while (in.line(&b, &n)) {
    ++no;
    if (n == 0 || b[0] == '#') continue;
    std::string line(b, n);
    size_t sp = line.find(' ');
    std::string word = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (word == "class") {
      if (rest == "seq") d->fi.fileClass = CP_FILCLS_SEQUENTIAL;
      else if (rest == "direct") d->fi.fileClass = CP_FILCLS_DIRECT;
      else if (rest == "keyed") d->fi.fileClass = CP_FILCLS_KEYED;
      else return bad("unknown class");
    } else if (word == "reclen") {
      if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string::npos)
        return bad("bad record length");
      d->fi.recLen = static_cast<uint32_t>(std::stoul(rest));
      if (d->fi.recLen == 0 || d->fi.recLen > 64000) return bad("bad record length");
    } else if (word == "reclencl") {
      if (rest == "fixed") d->fi.recLenCls = CP_RECLENCL_FIXED;
      else if (rest == "variable") d->fi.recLenCls = CP_RECLENCL_VARIABLE;
      else return bad("bad record length class");
    } else if (word == "key") {
      if (!ParseKeyFields(rest, &d->key)) return bad("bad key");
    } else if (word == "attr") {
      std::istringstream ls(rest);
      std::string name, cpHex, dataHex, data;
      ls >> name >> cpHex >> dataHex;
      std::string cpb;
      if (!IsDefining(name) || !Unhex(cpHex, &cpb) || cpb.size() != 2 || !Unhex(dataHex, &data))
        return bad("bad attribute");
      std::string obj(DDM_HDR + data.size(), '\0');
      QelObjWrite(obj.data(), static_cast<uint16_t>((uint8_t(cpb[0]) << 8) | uint8_t(cpb[1])),
                  data.data(), static_cast<uint32_t>(data.size()));
      d->defining[name] = obj;
    } else if (word == "altindex") {
      std::istringstream ls(rest);
      FamilyImage::Alt alt;
      std::string k, dup;
      ls >> alt.name >> k >> dup;
      if (alt.name.empty() || alt.name.find('/') != std::string::npos || !ParseKeyFields(k, &alt.key) ||
          (dup != "dup" && dup != "nodup"))
        return bad("bad alternate index");
      alt.dup = dup == "dup";
      d->alts.push_back(alt);
    } else if (word == "records") {
      if (rest.empty() || rest.size() > 10 || rest.find_first_not_of("0123456789") != std::string::npos)
        return bad("bad record count");
      pHead->expect = static_cast<uint32_t>(std::stoull(rest));
      if (d->fi.fileClass == 0 || d->fi.recLen == 0 || d->fi.recLenCls == 0)
        return bad("class, reclen and reclencl must come before the records");
      if ((d->fi.fileClass == CP_FILCLS_KEYED) != !d->key.empty())
        return bad("a keyed file needs its key, and only it");
      pHead->recordsAt = in.tell();
      return "";
    } else {
      return bad("unknown line '" + word + "'");
    }
  }
  return in.failed ? "cannot be read" : bad("dump cut short (no end line)");
}

// The record lines after the header, through "end" and to the end of the
// input, into pOut (only counted when it is a checking pass); "" or what is
// wrong.  With pPart, only the part's lines, their first record number
// taken as it comes: "" when the part is clean, else kNotClean (or the
// fault, which a check in order finds again).
std::string readRecords(Input &in, const DumpHead &head, Batch *pOut, Part *pPart = nullptr) {
  const FileInfo &fi = head.img.fi;
  const bool fixedLen = fi.recLenCls != CP_RECLENCL_VARIABLE;
  size_t no = head.lineNo;
  uint32_t next = 1;
  bool numbered = pPart == nullptr, ended = false;
  const char *b = nullptr;
  size_t n = 0;
  auto bad = [&](const std::string &why) { return lineError(no, why); };
  while ((pPart == nullptr || in.tell() < pPart->to) && in.line(&b, &n)) {
    ++no;
    if (ended) return bad("text after end");
    if (n == 0 || b[0] == '#') continue;
    if (n >= 2 && (b[0] == 'r' || b[0] == 'i') && b[1] == ' ') {
      // "r N TEXT" or "i N".
      size_t i = 2;
      uint64_t v = 0;
      while (i < n && i < 13 && b[i] >= '0' && b[i] <= '9') v = v * 10 + uint64_t(b[i++] - '0');
      if (!numbered) {
        if (v == 0 || v > head.expect) return kNotClean;
        next = pPart->first = static_cast<uint32_t>(v);
        numbered = true;
      }
      if (i == 2 || i - 2 > 10 || v != next || (i < n && b[i] != ' '))
        return bad("record number out of order");
      if (next > head.expect) return bad("more records than announced");
      if (b[0] == 'r') {
        if (i >= n) return bad("malformed record text");
        const char *t = b + i + 1;
        size_t cb = n - i - 1;
        long len;
        char *at = nullptr;
        if (std::memchr(t, '\\', cb) == nullptr) {
          // No escape: the text is the record.
          len = static_cast<long>(cb);
          if (len <= long{fi.recLen} && (!fixedLen || len == long{fi.recLen})) {
            if ((at = pOut->room(static_cast<uint32_t>(cb))) == nullptr) return "";
            if (pOut->keeps()) std::memcpy(at, t, cb);
          }
        } else {
          if ((at = pOut->room(static_cast<uint32_t>(cb))) == nullptr) return "";
          len = unescapeTo(t, cb, at);
          if (len < 0) return bad("malformed record text");
        }
        if (len > long{fi.recLen} || (fixedLen && len != long{fi.recLen}))
          return bad("record length " + std::to_string(len) + " does not fit the file");
        pOut->put(CP_RECORD, static_cast<uint32_t>(len));
      } else {
        if (i != n) return bad("expected a record line");
        if (!addInactive(pOut, fi)) return "";
      }
      ++next;
      continue;
    }
    size_t sp = std::string_view(b, n).find(' ');
    if (std::string_view(b, std::min(n, sp)) == "end") {
      if (!numbered) return kNotClean;
      if (next - 1 != head.expect)
        return bad("dump cut short: " + std::to_string(next - 1) + " of " + std::to_string(head.expect) +
                   " records");
      ended = true;
      continue;
    }
    return bad("expected a record line");
  }
  if (in.failed) return "cannot be read";
  if (pPart != nullptr) {
    pPart->lines = no - head.lineNo;
    pPart->last = numbered ? next - 1 : 0;
    pPart->sawEnd = ended;
    pPart->clean = true;
    return "";
  }
  if (!ended) return bad("dump cut short (no end line)");
  return "";
}

// ---- csv and fixed ----------------------------------------------------------------------
enum class CsvSplit { kOk, kMore, kBad };

// Splits one csv record (one line, or lines joined by '\n' inside a quoted
// field) into fields: a quoted field may hold commas and newlines, "" is a
// quote inside it; kMore when a quote is still open at the end; kBad for
// text after a closing quote.  The strings of pOut are reused.
CsvSplit csvSplit(const char *t, size_t n, std::vector<std::string> *pOut) {
  size_t i = 0, k = 0;
  bool bad = false;
  for (;;) {
    if (pOut->size() <= k) pOut->emplace_back();
    std::string &f = (*pOut)[k++];
    f.clear();
    if (i < n && t[i] == '"') {
      for (++i;; ++i) {
        if (i >= n) return CsvSplit::kMore;
        if (t[i] == '"') {
          if (i + 1 < n && t[i + 1] == '"') { f += '"'; ++i; continue; }
          ++i;
          break;
        }
        f += t[i];
      }
      if (i < n && t[i] != ',' && t[i] != '\r') bad = true;
    }
    const char *c = static_cast<const char *>(std::memchr(t + i, ',', n - i));
    size_t e = c ? static_cast<size_t>(c - t) : n, stop = e;
    if (stop > i && t[stop - 1] == '\r') --stop;
    f.append(t + i, stop - i);
    i = e;
    if (i < n) { ++i; continue; }
    break;
  }
  pOut->resize(k);
  return bad ? CsvSplit::kBad : CsvSplit::kOk;
}

// The records of a csv input into pOut; "" or what is wrong with the input.
// A line without quotes (the common case) is cut in place; one with quotes
// goes through csvSplit.  With pPart, only the records that begin in the
// part: "" when it is clean, else kNotClean or the fault; a record of more
// than one line makes a part unclean, as it might run into the next part.
std::string readCsv(Input &in, const FileInfo &fi, const std::vector<KeyField> &fields, Batch *pOut,
                    Part *pPart = nullptr) {
  const bool fixedLen = fi.recLenCls != CP_RECLENCL_VARIABLE;
  std::vector<std::string> cols;
  std::vector<std::string_view> views;
  std::string joined;
  size_t no = 0;
  const char *b = nullptr;
  size_t n = 0;
  while ((pPart == nullptr || in.tell() < pPart->to) && in.line(&b, &n)) {
    ++no;
    auto bad = [&](const std::string &why) { return lineError(no, why); };
    views.clear();
    if (std::memchr(b, '"', n) == nullptr) {
      for (size_t i = 0;;) {
        const char *c = static_cast<const char *>(std::memchr(b + i, ',', n - i));
        size_t e = c ? static_cast<size_t>(c - b) : n, stop = e;
        if (stop > i && b[stop - 1] == '\r') --stop;
        views.emplace_back(b + i, stop - i);
        if (c == nullptr) break;
        i = e + 1;
      }
    } else {
      joined.assign(b, n);
      CsvSplit s;
      while ((s = csvSplit(joined.data(), joined.size(), &cols)) == CsvSplit::kMore) {
        if (pPart != nullptr) return kNotClean;
        if (!in.line(&b, &n)) break;
        joined += '\n';
        joined.append(b, n);
      }
      if (s != CsvSplit::kOk) return in.failed ? "cannot be read" : bad("malformed csv");
      for (auto &c : cols) views.emplace_back(c);
    }
    char *at = nullptr;
    uint32_t len = 0;
    if (fields.empty()) {
      if (views.size() != 1) return bad("one field expected (or give --fields)");
      if (views[0].size() > fi.recLen) return bad("record longer than " + std::to_string(fi.recLen));
      len = static_cast<uint32_t>(views[0].size());
      if ((at = pOut->room(fi.recLen)) == nullptr) return "";
      if (pOut->keeps()) {
        std::memcpy(at, views[0].data(), len);
        if (fixedLen) std::memset(at + len, ' ', fi.recLen - len);
      }
    } else {
      if (views.size() != fields.size()) return bad(std::to_string(fields.size()) + " fields expected");
      for (size_t i = 0; i < fields.size(); ++i)
        if (views[i].size() > fields[i].len || fields[i].off + fields[i].len > fi.recLen)
          return bad("field " + std::to_string(i + 1) + " does not fit");
      if ((at = pOut->room(fi.recLen)) == nullptr) return "";
      len = fi.recLen;
      if (pOut->keeps()) {
        std::memset(at, ' ', fi.recLen);
        for (size_t i = 0; i < fields.size(); ++i) std::memcpy(at + fields[i].off, views[i].data(), views[i].size());
        if (!fixedLen)
          while (len > 0 && at[len - 1] == ' ') --len;
      }
    }
    pOut->put(CP_RECORD, fixedLen ? fi.recLen : len);
  }
  if (in.failed) return "cannot be read";
  if (pPart != nullptr) pPart->clean = true;
  return "";
}

// The records of a raw fixed-length input into pOut; "" or what is wrong.
std::string readFixed(Input &in, const FileInfo &fi, Batch *pOut) {
  while (in.need(fi.recLen)) {
    if (!pOut->add(CP_RECORD, in.p, fi.recLen)) return "";
    in.p += fi.recLen;
  }
  if (in.failed) return "cannot be read";
  if (in.p != in.end)
    return "ends in a part record (" + std::to_string(in.end - in.p) + " of " + std::to_string(fi.recLen) +
           " bytes)";
  return "";
}


// The checking pass over parts of a large input file (from `from` to its
// end) on several threads, `check` reading one part; true with *pTotal,
// the objects, when every part is clean and they join up (a dump's record
// numbers run on from part to part, its "end" comes last).  false leaves
// the check to a pass in order, which also finds the first fault.
bool checkInParts(const std::string &path, uint64_t from, bool dump,
                  const std::function<std::string(Input &, Part *)> &check, uint64_t *pTotal) {
  constexpr uint64_t kPartLeast = uint64_t{1} << 20;
  const unsigned nParts = std::min(4u, std::thread::hardware_concurrency());
  uint64_t cb = 0;
  {
    Input probe;
    if (path == "-" || nParts < 2 || !probe.open(path) || probe.f == nullptr || !probe.seek(from) ||
        !probe.remaining(&cb) || cb < kPartLeast * nParts)
      return false;
  }
  std::vector<Part> parts(nParts);
  for (unsigned k = 0; k < nParts; ++k) {
    parts[k].from = from + cb * k / nParts;
    parts[k].to = k + 1 == nParts ? ~uint64_t{0} : from + cb * (k + 1) / nParts;
  }
  std::vector<std::thread> threads;
  for (Part &part : parts)
    threads.emplace_back([&check, &path, &part, from] {
      Input in;
      const char *b = nullptr;
      size_t n = 0;
      // A part begins with the first line that begins in it.
      if (!in.open(path) || !in.seek(part.from == from ? from : part.from - 1)) return;
      if (part.from != from && !in.line(&b, &n)) return;
      if (!check(in, &part).empty()) part.clean = false;
    });
  for (std::thread &t : threads) t.join();
  uint64_t total = 0;
  uint32_t next = 1;
  bool ended = false;
  for (const Part &part : parts) {
    if (!part.clean || (ended && part.lines != 0)) return false;
    total += part.check.total;
    if (part.first != 0) {
      if (part.first != next) return false;
      next = part.last + 1;
    }
    ended = ended || part.sawEnd;
  }
  if (dump && !ended) return false;
  *pTotal = total;
  return true;
}

}  // namespace

// ---- a family from its image ------------------------------------------------------

int CreateFamilyFile(const std::string &file, const FamilyImage &d) {
  CreateRecFileParms p{};
  p.FileName = file.c_str();
  p.FileClass = d.fi.fileClass;
  p.RecLen = d.fi.recLen;
  p.RecLenCls = d.fi.recLenCls;
  auto flag = [&](const char *n) {
    auto it = d.defining.find(n);
    return it != d.defining.end() && it->second.size() > DDM_HDR &&
           uint8_t(it->second[DDM_HDR]) == DDM_TRUE;
  };
  if (flag(".DDM_GETCP")) p.CreateFlags |= LDM_CRT_GETCP;
  if (flag(".DDM_INSCP")) p.CreateFlags |= LDM_CRT_INSCP;
  if (flag(".DDM_MODCP")) p.CreateFlags |= LDM_CRT_MODCP;
  if (flag(".DDM_DELCP")) p.CreateFlags |= LDM_CRT_DELCP;
  if (flag(".DDM_FILHDD")) p.CreateFlags |= LDM_CRT_FILHDD;
  if (flag(".DDM_FILSYS")) p.CreateFlags |= LDM_CRT_FILSYS;
  if (flag(".DDM_FILPRT")) p.CreateFlags |= LDM_CRT_FILPRT;
  if (flag(".DDM_KEYDUPCP")) p.CreateFlags |= LDM_CRT_DUPKEYS;
  if (auto it = d.defining.find(".DDM_RTNCLS");
      it != d.defining.end() && it->second.size() >= DDM_HDR + 2 &&
      QelGet16(it->second.data() + DDM_HDR) == CP_RTNCLS_143E)
    p.CreateFlags |= LDM_CRT_RTNCLS;
  std::string keyDef = BuildKeyDef(d.key);
  if (!d.key.empty()) p.pKeyDefBuf = keyDef.data();
  if (auto it = d.defining.find(".DDM_FILINISZ"); it != d.defining.end() && it->second.size() >= 10)
    p.InitFileSiz = QelGet32(it->second.data() + DDM_HDR);
  p.MaxFileSiz = LDM_MAXFILESIZ_NOLIMIT;
  p.DupFilOpt = CP_DUPFILOPT_FAIL;
  p.DftRecOpt = LDM_DFTRECOPT_NONE;
  if (auto it = d.defining.find(".DDM_DFTREC"); it != d.defining.end()) {
    const std::string &o = it->second;
    if (o.size() == DDM_HDR) p.DftRecOpt = CP_DFTRECOPT_INACTIVE;
    else if (o.size() == DDM_HDR + 1 && o[DDM_HDR] == 0x21) p.DftRecOpt = CP_DFTRECOPT_FILL;
    else { p.DftRecOpt = CP_DFTRECOPT_BUF; p.pDftRecBuf = o.data(); }
  }
  Call c = Run(LDM_FC_CreateRecFile, &p);
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  return kOk;
}

int FinishFamily(const std::string &file, const FamilyImage &d) {
  Call c;
  for (auto &alt : d.alts) {
    std::string ak = BuildKeyDef(alt.key);
    CreateAltIndexParms ap{alt.name.c_str(), file.c_str(), alt.dup ? uint32_t(LDM_CRT_DUPKEYS) : 0u,
                           ak.data(), CP_DUPFILOPT_FAIL, nullptr};
    c = Run(LDM_FC_CreateAltIndex, &ap);
    if (c.sev >= SEV_ERROR) return Fail(file, c);
  }
  std::map<std::string, std::string> set;
  for (const char *n : {".DDM_TITLE", ".DDM_MGMCLSNM", ".DDM_STGCLSNM"})
    if (auto it = d.defining.find(n); it != d.defining.end()) set[n] = it->second;
  if (!set.empty()) {
    c = SetInfo(file, set);
    if (c.sev >= SEV_ERROR) return Fail(file, c);
  }
  return kOk;
}

// ---- load ------------------------------------------------------------------------------

int LoadDump(const std::string &file, const std::string &input, const std::function<int()> &beforeCreate,
             uint64_t *pSlots) {
  const std::string src = input == "-" ? "standard input" : input;
  Input in;
  if (!in.open(input)) return Error(src, "cannot be read");
  DumpHead head;
  Batch check;
  std::string err = readHead(in, &head);
  if (err.empty() && !checkInParts(input, head.recordsAt, true,
                                   [&](Input &part, Part *p) { return readRecords(part, head, &p->check, p); },
                                   &check.total))
    err = readRecords(in, head, &check);
  if (!err.empty()) return Error(src, err);
  if (pSlots != nullptr) *pSlots = check.total;
  if (beforeCreate)
    if (int rc = beforeCreate()) return rc;
  if (int rc = CreateFamilyFile(file, head.img)) return rc;
  if (!in.seek(head.recordsAt)) return Error(src, "cannot be read");
  if (int rc = packAndLoad(file, src, check.total, [&](Batch *pOut) { return readRecords(in, head, pOut); }))
    return rc;
  return FinishFamily(file, head.img);
}

int CmdLoad(const Args &a) {
  if (a.pos.empty() || a.pos.size() > 2) return Usage("FILE [INPUT] expected");
  const std::string &file = a.pos[0];
  std::string fmt = a.get("--format", "dump");
  if (fmt != "dump" && fmt != "csv" && fmt != "fixed") return Usage("--format must be dump, csv or fixed");
  std::vector<KeyField> fields;
  if (std::string m = a.get("--fields"); !m.empty() && !ParseKeyFields(m, &fields))
    return Usage("bad --fields map");
  const std::string input = a.pos.size() == 2 ? a.pos[1] : "-";
  const std::string src = input == "-" ? "standard input" : input;
  if (!Available(LDM_FC_LodRecF) && !Available(LDM_FC_InsRecEF)) return NotAvailable(file, "load");
  if (fmt == "dump") return LoadDump(file, input, nullptr, nullptr);
  // csv and fixed: records into an existing file.
  Input in;
  if (!in.open(input)) return Error(src, "cannot be read");
  FileInfo fi;
  Call c = QueryInfo(file, &fi, {".DDM_FILCLS", ".DDM_RECLEN", ".DDM_RECLENCL"});
  if (c.sev >= SEV_ERROR) return Fail(file, c);
  if (fi.recLen == 0) return Error(file, "has no record length");
  // A fixed-length input is checked by its size alone; csv is read through.
  const uint64_t start = in.tell();
  Batch check;
  if (fmt == "fixed") {
    uint64_t cb = 0;
    if (!in.remaining(&cb)) return Error(src, "cannot be read");
    if (cb % fi.recLen != 0)
      return Error(src, "ends in a part record (" + std::to_string(cb % fi.recLen) + " of " +
                            std::to_string(fi.recLen) + " bytes)");
    check.total = cb / fi.recLen;
  } else if (!checkInParts(input, start, false,
                           [&](Input &part, Part *p) { return readCsv(part, fi, fields, &p->check, p); },
                           &check.total)) {
    if (std::string err = readCsv(in, fi, fields, &check); !err.empty()) return Error(src, err);
  }
  if (!in.seek(start)) return Error(src, "cannot be read");
  return packAndLoad(file, src, check.total, [&](Batch *pOut) {
    return fmt == "csv" ? readCsv(in, fi, fields, pOut) : readFixed(in, fi, pOut);
  });
}

}  // namespace ldm
