// qelcobrt - the runtime side of QELFH: the calls through which a program
// compiled with -fcallfh hands its file statements to a file handler.
//
// GnuCOBOL 3.1.2's own versions of these calls (libcob's cob_extfh_open,
// cob_extfh_read, ...) leave part of the work undone: after CLOSE the file
// still counts as open, a READ sets neither the record's length (RECORD
// VARYING ... DEPENDING ON) nor the RELATIVE KEY, a RECORD KEY named over
// one field (KEY IS name = field) is described at offset 0, and DELETE FILE
// SORT USING/GIVING and UNLOCK never reach the handler.  libqelcob defines the
// same calls, and a program linked with libqelcob ahead of libcob
// (cobc -x -fcallfh=QELFH -Q -lqelcob ...) binds to these instead; linked
// after it, the program keeps libcob's.
//
// Each file keeps one file control description for its life (in the
// file's extfh_ptr, which the runtime leaves to file handlers); every
// statement fills it, calls the handler and carries the answer back into
// the program's file: status and exception, open state, record length,
// relative key.  LINE SEQUENTIAL files bound for QELFH (which keeps no text
// files) stay with the runtime's own statements, LINAGE and all; files of
// programs compiled for another handler go to libcob's own versions of the
// calls (found past libqelcob with dlsym), so that handlers which pass
// statements on to libcob's EXTFH keep working.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <dlfcn.h>    // libcob's own versions of the calls defined here

#include <libcob.h>   // cob_file, FCD3 and the runtime's calls; needs size_t first

extern "C" int QELFH(unsigned char *opcode, FCD3 *fcd);

namespace {

using CallFh = int (*)(unsigned char *, FCD3 *);

// libcob's own version of a call this file defines; null when libcob is
// not past libqelcob in the process (then the program never calls ours).
template <class Fn>
Fn Libcob(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void Failed(cob_file *f, cob_field *fnstatus, const char *st);

// Hands a statement for another handler to libcob's own call.
#define QELCOB_TO_LIBCOB(call, ...)                                   \
  do {                                                                \
    static const auto libcob = Libcob<decltype(&call)>(#call);        \
    if (libcob != nullptr) libcob(__VA_ARGS__);                       \
    else Failed(f, fnstatus, "30");                                   \
    return;                                                           \
  } while (false)

struct FileFcd {
  FCD3 fcd;
  std::vector<unsigned char> kdb;    // key definition block, components after it
  std::vector<char> name;            // the ASSIGN name, as the last statement saw it
  CallFh callfh = nullptr;
};

void Put2(unsigned char *f, unsigned v) { f[0] = uint8_t(v >> 8); f[1] = uint8_t(v); }
void Put4(unsigned char *f, uint32_t v) {
  f[0] = uint8_t(v >> 24); f[1] = uint8_t(v >> 16); f[2] = uint8_t(v >> 8); f[3] = uint8_t(v);
}
uint32_t Get4(const unsigned char *f) {
  return (uint32_t(f[0]) << 24) | (uint32_t(f[1]) << 16) | (uint32_t(f[2]) << 8) | f[3];
}

// The part of a key in the record: a key named over fields (split key, or
// one field under a name of its own) lies where its fields lie, not in the
// name's own storage.
struct Part {
  uint32_t pos, len;
};

std::vector<Part> KeyParts(const cob_file *f, const cob_file_key &k) {
  std::vector<Part> parts;
  const unsigned char *rec = f->record->data;
  for (int c = 0; c < k.count_components && c < COB_MAX_KEYCOMP; ++c) {
    const cob_field *comp = k.component[c];
    if (comp == nullptr || comp->data < rec || comp->data + comp->size > rec + f->record_max) break;
    parts.push_back({uint32_t(comp->data - rec), uint32_t(comp->size)});
  }
  if (parts.empty() && k.field != nullptr) parts.push_back({uint32_t(k.offset), uint32_t(k.field->size)});
  return parts;
}

void BuildKdb(cob_file *f, FileFcd &s) {
  size_t nkeys = std::min<size_t>(f->nkeys, MF_MAXKEYS);
  std::vector<std::vector<Part>> keys;
  size_t comps = 0;
  for (size_t k = 0; k < nkeys; ++k) {
    keys.push_back(KeyParts(f, f->keys[k]));
    comps += keys.back().size();
  }
  size_t head = offsetof(KDB, key) + sizeof(KDB_KEY) * nkeys;
  s.kdb.assign(head + sizeof(EXTKEY) * comps, 0);
  auto *kdb = reinterpret_cast<KDB *>(s.kdb.data());
  Put2(kdb->kdbLen, unsigned(s.kdb.size()));
  Put2(kdb->nkeys, unsigned(nkeys));
  size_t at = head;
  for (size_t k = 0; k < nkeys; ++k) {
    KDB_KEY &kk = kdb->key[k];
    Put2(kk.count, unsigned(keys[k].size()));
    Put2(kk.offset, unsigned(at));
    if (f->keys[k].tf_duplicates) kk.keyFlags |= KEY_DUPS;
    if (f->keys[k].tf_suppress) {
      kk.keyFlags |= KEY_SPARSE;
      kk.sparse = static_cast<unsigned char>(f->keys[k].char_suppress);
    }
    for (const Part &p : keys[k]) {
      auto *e = reinterpret_cast<EXTKEY *>(s.kdb.data() + at);
      Put4(e->pos, p.pos);
      Put4(e->len, p.len);
      at += sizeof(EXTKEY);
    }
  }
  s.fcd.kdbPtr = kdb;
}

// The file's description, made at its first statement.
FileFcd *FcdOf(CallFh callfh, cob_file *f) {
  auto *s = static_cast<FileFcd *>(f->extfh_ptr);
  if (s == nullptr) {
    s = new (std::nothrow) FileFcd{};
    if (s == nullptr) return nullptr;
    FCD3 &fcd = s->fcd;
    Put2(fcd.fcdLen, sizeof(FCD3));
    fcd.fcdVer = FCD_VER_64Bit;
    fcd.gcFlags = MF_CALLFH_GNUCOBOL;
    fcd.openMode = OPEN_NOT_OPEN;
    fcd.fileOrg = f->organization == COB_ORG_INDEXED    ? ORG_INDEXED
                : f->organization == COB_ORG_RELATIVE   ? ORG_RELATIVE
                : f->organization == COB_ORG_LINE_SEQUENTIAL ? ORG_LINE_SEQ
                                                          : ORG_SEQ;
    fcd.accessFlags = f->access_mode == COB_ACCESS_RANDOM  ? ACCESS_RANDOM
                    : f->access_mode == COB_ACCESS_DYNAMIC ? ACCESS_DYNAMIC
                                                           : ACCESS_SEQ;
    if (f->flag_select_features & COB_SELECT_EXTERNAL) fcd.otherFlags |= OTH_EXTERNAL;
    if (f->flag_optional) fcd.otherFlags |= OTH_OPTIONAL;
    if (f->flag_line_adv) fcd.otherFlags |= OTH_LINE_ADVANCE;
    fcd.recordMode = f->record_min != f->record_max ? REC_MODE_VARIABLE : REC_MODE_FIXED;
    if (f->lock_mode & (COB_LOCK_EXCLUSIVE | COB_LOCK_OPEN_EXCLUSIVE)) fcd.lockMode = FCD_LOCK_EXCL_LOCK;
    else if (f->lock_mode & COB_LOCK_MANUAL) fcd.lockMode = FCD_LOCK_MANU_LOCK;
    else if (f->lock_mode & COB_LOCK_AUTOMATIC) fcd.lockMode = FCD_LOCK_AUTO_LOCK;
    fcd.recPtr = f->record->data;
    Put4(fcd.minRecLen, uint32_t(f->record_min));
    Put4(fcd.maxRecLen, uint32_t(f->record_max));
    Put4(fcd.curRecLen, uint32_t(f->record->size));
    if (f->organization == COB_ORG_INDEXED) BuildKdb(f, *s);
    f->extfh_ptr = s;
  }
  s->callfh = callfh;
  // ASSIGN DYNAMIC names may change between statements: the name is taken
  // each time, its trailing spaces cut.
  const char *src = f->select_name;
  size_t len = src != nullptr ? std::strlen(src) : 0;
  if (f->assign != nullptr && f->assign->data != nullptr) {
    src = reinterpret_cast<const char *>(f->assign->data);
    len = f->assign->size;
  }
  while (len > 0 && (src[len - 1] == ' ' || src[len - 1] == '\0')) --len;
  s->name.assign(src, src + len);
  s->name.push_back('\0');
  s->fcd.fnamePtr = s->name.data();
  Put2(s->fcd.fnameLen, unsigned(len));
  return s;
}

// Whether the runtime keeps this file itself.
bool Native(CallFh callfh, const cob_file *f) {
  return callfh == QELFH && f->organization == COB_ORG_LINE_SEQUENTIAL;
}

constexpr int StatusException[10] = {
  0, COB_EC_I_O_AT_END, COB_EC_I_O_INVALID_KEY, COB_EC_I_O_PERMANENT_ERROR,
  COB_EC_I_O_LOGIC_ERROR, COB_EC_I_O_RECORD_OPERATION, COB_EC_I_O_FILE_SHARING,
  COB_EC_I_O, COB_EC_I_O, COB_EC_I_O_IMP};

// Calls the handler and gives the program its answer; true when the status
// is one of success (0x).
bool Call(FileFcd &s, cob_file *f, unsigned op, cob_field *fnstatus) {
  unsigned char opcode[2];
  Put2(opcode, op);
  f->flag_read_done = 0;
  s.callfh(opcode, &s.fcd);
  const unsigned char *st = s.fcd.fileStatus;
  cob_global *g = cob_get_global_ptr();
  g->cob_error_file = f;
  if (st[0] >= '0' && st[0] <= '9') cob_set_exception(StatusException[st[0] - '0']);
  else g->cob_exception_code = 0;
  if (f->file_status != nullptr) std::memcpy(f->file_status, st, 2);
  if (fnstatus != nullptr) std::memcpy(fnstatus->data, st, 2);
  return st[0] == '0';
}

void Failed(cob_file *f, cob_field *fnstatus, const char *st) {
  f->flag_read_done = 0;
  cob_global *g = cob_get_global_ptr();
  g->cob_error_file = f;
  cob_set_exception(StatusException[st[0] - '0']);
  if (f->file_status != nullptr) std::memcpy(f->file_status, st, 2);
  if (fnstatus != nullptr) std::memcpy(fnstatus->data, st, 2);
}

void SetRelKey(FCD3 &fcd, int n) {
  std::memset(fcd.relKey, 0, sizeof fcd.relKey);
  Put4(fcd.relKey + 4, uint32_t(n));
}

bool HasRelKey(const cob_file *f) {
  return f->organization == COB_ORG_RELATIVE && f->keys != nullptr && f->keys[0].field != nullptr;
}

// After a successful READ: the record's length and number as the handler
// gave them.
void TakeRecord(FileFcd &s, cob_file *f) {
  f->flag_read_done = 1;
  size_t len = Get4(s.fcd.curRecLen);
  if (len > f->record_max) len = f->record_max;
  if (len > 0) f->record->size = len;
  if (f->variable_record != nullptr) cob_set_int(f->variable_record, int(f->record->size));
  if (HasRelKey(f)) cob_set_int(f->keys[0].field, int(Get4(s.fcd.relKey + 4)));
}

// The record length of a WRITE or REWRITE: the DEPENDING ON item where the
// file has one, else the record's size.
void PutLength(FileFcd &s, cob_file *f, const cob_field *rec) {
  size_t len = rec->size;
  if (f->variable_record != nullptr) {
    int n = cob_get_int(f->variable_record);
    len = n < 0 ? 0 : std::min<size_t>(size_t(n), rec->size);
  }
  f->record->size = len;
  Put4(s.fcd.curRecLen, uint32_t(len));
  s.fcd.recPtr = rec->data;
}

void ExtOpen(CallFh callfh, cob_file *f, int mode, int sharing, cob_field *fnstatus) {
  if (callfh != QELFH) QELCOB_TO_LIBCOB(cob_extfh_open, callfh, f, mode, sharing, fnstatus);
  if (Native(callfh, f)) { cob_open(f, mode, sharing, fnstatus); return; }
  if (f->open_mode == COB_OPEN_LOCKED) { Failed(f, fnstatus, "38"); return; }
  if (f->assign == nullptr || f->assign->data == nullptr) { Failed(f, fnstatus, "31"); return; }
  FileFcd *s = FcdOf(callfh, f);
  if (s == nullptr) { Failed(f, fnstatus, "30"); return; }
  if (s->name.size() <= 1) { Failed(f, fnstatus, "31"); return; }   // an empty name
  f->last_open_mode = static_cast<unsigned char>(mode);
  unsigned op = mode == COB_OPEN_OUTPUT ? OP_OPEN_OUTPUT
              : mode == COB_OPEN_I_O    ? OP_OPEN_IO
              : mode == COB_OPEN_EXTEND ? OP_OPEN_EXTEND
                                        : OP_OPEN_INPUT;
  if (Call(*s, f, op, fnstatus)) f->open_mode = static_cast<unsigned char>(mode);
  f->flag_end_of_file = f->flag_begin_of_file = f->flag_read_done = 0;
}

void ExtClose(CallFh callfh, cob_file *f, cob_field *fnstatus, int opt, int remfil) {
  if (callfh != QELFH) QELCOB_TO_LIBCOB(cob_extfh_close, callfh, f, fnstatus, opt, remfil);
  if (Native(callfh, f)) { cob_close(f, fnstatus, opt, remfil); return; }
  FileFcd *s = FcdOf(callfh, f);
  if (s == nullptr) { Failed(f, fnstatus, "30"); return; }
  Put4(reinterpret_cast<unsigned char *>(s->fcd.opt), uint32_t(opt));
  unsigned op = opt == COB_CLOSE_LOCK          ? OP_CLOSE_LOCK
              : opt == COB_CLOSE_NO_REWIND     ? OP_CLOSE_NO_REWIND
              : opt == COB_CLOSE_UNIT_REMOVAL  ? OP_CLOSE_REMOVE
                                               : OP_CLOSE;
  if (Call(*s, f, op, fnstatus))
    f->open_mode = opt == COB_CLOSE_LOCK ? COB_OPEN_LOCKED : COB_OPEN_CLOSED;
}

void ExtReadNext(CallFh callfh, cob_file *f, cob_field *fnstatus, int opts) {
  if (callfh != QELFH) QELCOB_TO_LIBCOB(cob_extfh_read_next, callfh, f, fnstatus, opts);
  if (Native(callfh, f)) { cob_read_next(f, fnstatus, opts); return; }
  FileFcd *s = FcdOf(callfh, f);
  if (s == nullptr) { Failed(f, fnstatus, "30"); return; }
  Put4(reinterpret_cast<unsigned char *>(s->fcd.opt), uint32_t(opts));
  if (HasRelKey(f)) SetRelKey(s->fcd, cob_get_int(f->keys[0].field));
  if (Call(*s, f, (opts & COB_READ_PREVIOUS) ? OP_READ_PREV : OP_READ_SEQ, fnstatus)) TakeRecord(*s, f);
}

void ExtWrite(CallFh callfh, cob_file *f, cob_field *rec, int opt, cob_field *fnstatus, unsigned eop) {
  if (callfh != QELFH) QELCOB_TO_LIBCOB(cob_extfh_write, callfh, f, rec, opt, fnstatus, eop);
  if (Native(callfh, f)) { cob_write(f, rec, opt, fnstatus, eop); return; }
  FileFcd *s = FcdOf(callfh, f);
  if (s == nullptr) { Failed(f, fnstatus, "30"); return; }
  Put2(s->fcd.eop, eop);
  Put4(reinterpret_cast<unsigned char *>(s->fcd.opt), uint32_t(opt));
  PutLength(*s, f, rec);
  if (HasRelKey(f)) SetRelKey(s->fcd, cob_get_int(f->keys[0].field));
  // A sequential WRITE to a relative file tells the number it took.
  if (Call(*s, f, OP_WRITE, fnstatus) && HasRelKey(f) && f->access_mode == COB_ACCESS_SEQUENTIAL)
    cob_set_int(f->keys[0].field, int(Get4(s->fcd.relKey + 4)));
}

}  // namespace

// ---- the calls of the generated code -------------------------------------------

#define QELCOB_EXPORT extern "C" __attribute__((visibility("default")))

QELCOB_EXPORT void cob_extfh_open(CallFh callfh, cob_file *f, const int mode, const int sharing,
                                  cob_field *fnstatus) {
  ExtOpen(callfh, f, mode, sharing, fnstatus);
}

QELCOB_EXPORT void cob_extfh_close(CallFh callfh, cob_file *f, cob_field *fnstatus, const int opt,
                                   const int remfil) {
  ExtClose(callfh, f, fnstatus, opt, remfil);
}

QELCOB_EXPORT void cob_extfh_start(CallFh callfh, cob_file *f, const int cond, cob_field *key,
                                   cob_field *keysize, cob_field *fnstatus) {
  if (callfh != QELFH) QELCOB_TO_LIBCOB(cob_extfh_start, callfh, f, cond, key, keysize, fnstatus);
  if (Native(callfh, f)) { cob_start(f, cond, key, keysize, fnstatus); return; }
  FileFcd *s = FcdOf(callfh, f);
  if (s == nullptr) { Failed(f, fnstatus, "30"); return; }
  if (f->organization == COB_ORG_INDEXED) {
    int keylen = 0, partlen = 0;
    int k = cob_findkey(f, key, &keylen, &partlen);
    Put2(s->fcd.refKey, unsigned(k < 0 ? 0 : k));
    Put2(s->fcd.effKeyLen, unsigned(keysize != nullptr ? cob_get_int(keysize) : partlen));
  } else if (HasRelKey(f)) {
    SetRelKey(s->fcd, cob_get_int(f->keys[0].field));
  }
  unsigned op = cond == COB_EQ ? OP_START_EQ
              : cond == COB_GE ? OP_START_GE
              : cond == COB_LE ? OP_START_LE
              : cond == COB_GT ? OP_START_GT
              : cond == COB_LT ? OP_START_LT
              : cond == COB_FI ? OP_START_FI
              : cond == COB_LA ? OP_START_LA
                               : OP_START_EQ_ANY;
  Call(*s, f, op, fnstatus);
  f->flag_end_of_file = f->flag_begin_of_file = 0;
}

QELCOB_EXPORT void cob_extfh_read(CallFh callfh, cob_file *f, cob_field *key, cob_field *fnstatus,
                                  const int read_opts) {
  if (callfh != QELFH) QELCOB_TO_LIBCOB(cob_extfh_read, callfh, f, key, fnstatus, read_opts);
  if (Native(callfh, f)) { cob_read(f, key, fnstatus, read_opts); return; }
  FileFcd *s = FcdOf(callfh, f);
  if (s == nullptr) { Failed(f, fnstatus, "30"); return; }
  Put4(reinterpret_cast<unsigned char *>(s->fcd.opt), uint32_t(read_opts));
  unsigned op = (read_opts & COB_READ_PREVIOUS) ? OP_READ_PREV : OP_READ_SEQ;
  if (key == nullptr) {
    if (HasRelKey(f)) {
      SetRelKey(s->fcd, cob_get_int(f->keys[0].field));
      if (f->access_mode != COB_ACCESS_SEQUENTIAL) op = OP_READ_RAN;
    }
  } else if (f->organization == COB_ORG_INDEXED) {
    int keylen = 0, partlen = 0;
    int k = cob_findkey(f, key, &keylen, &partlen);
    Put2(s->fcd.refKey, unsigned(k < 0 ? 0 : k));
    Put2(s->fcd.effKeyLen, unsigned(keylen));
    op = OP_READ_RAN;
  } else if (f->organization == COB_ORG_RELATIVE) {
    SetRelKey(s->fcd, cob_get_int(key));
    op = OP_READ_RAN;
  }
  if (Call(*s, f, op, fnstatus)) TakeRecord(*s, f);
}

QELCOB_EXPORT void cob_extfh_read_next(CallFh callfh, cob_file *f, cob_field *fnstatus,
                                       const int read_opts) {
  ExtReadNext(callfh, f, fnstatus, read_opts);
}

QELCOB_EXPORT void cob_extfh_write(CallFh callfh, cob_file *f, cob_field *rec, const int opt,
                                   cob_field *fnstatus, const unsigned int check_eop) {
  ExtWrite(callfh, f, rec, opt, fnstatus, check_eop);
}

QELCOB_EXPORT void cob_extfh_rewrite(CallFh callfh, cob_file *f, cob_field *rec, const int opt,
                                     cob_field *fnstatus) {
  if (callfh != QELFH) QELCOB_TO_LIBCOB(cob_extfh_rewrite, callfh, f, rec, opt, fnstatus);
  if (Native(callfh, f)) { cob_rewrite(f, rec, opt, fnstatus); return; }
  FileFcd *s = FcdOf(callfh, f);
  if (s == nullptr) { Failed(f, fnstatus, "30"); return; }
  // The runtime's rule for sequential files: the record rewritten keeps
  // the length of the one read, and that is the whole record area.
  if (f->organization == COB_ORG_SEQUENTIAL && f->open_mode == COB_OPEN_I_O && f->flag_read_done &&
      (f->record->size != rec->size ||
       (f->variable_record != nullptr && size_t(cob_get_int(f->variable_record)) != f->record->size))) {
    Failed(f, fnstatus, "44");
    return;
  }
  Put4(reinterpret_cast<unsigned char *>(s->fcd.opt), uint32_t(opt));
  PutLength(*s, f, rec);
  if (HasRelKey(f)) SetRelKey(s->fcd, cob_get_int(f->keys[0].field));
  Call(*s, f, OP_REWRITE, fnstatus);
}

QELCOB_EXPORT void cob_extfh_delete(CallFh callfh, cob_file *f, cob_field *fnstatus) {
  if (callfh != QELFH) QELCOB_TO_LIBCOB(cob_extfh_delete, callfh, f, fnstatus);
  if (Native(callfh, f)) { cob_delete(f, fnstatus); return; }
  FileFcd *s = FcdOf(callfh, f);
  if (s == nullptr) { Failed(f, fnstatus, "30"); return; }
  if (HasRelKey(f)) SetRelKey(s->fcd, cob_get_int(f->keys[0].field));
  Call(*s, f, OP_DELETE, fnstatus);
}

// DELETE FILE: the runtime's own would remove a file of QELFH's as one of
// its own formats; the handler removes it as what it made of it.  A file
// no statement has reached yet counts as QELFH's, like every file of a
// program linked with libqelcob ahead of libcob.
QELCOB_EXPORT void cob_delete_file(cob_file *f, cob_field *fnstatus) {
  auto *known = static_cast<FileFcd *>(f->extfh_ptr);
  if ((known != nullptr && known->callfh != QELFH) || f->organization == COB_ORG_LINE_SEQUENTIAL ||
      f->organization == COB_ORG_SORT)
    QELCOB_TO_LIBCOB(cob_delete_file, f, fnstatus);
  if (f->open_mode == COB_OPEN_LOCKED) { Failed(f, fnstatus, "38"); return; }
  if (f->open_mode != COB_OPEN_CLOSED) { Failed(f, fnstatus, "41"); return; }
  FileFcd *s = FcdOf(QELFH, f);
  if (s == nullptr) { Failed(f, fnstatus, "30"); return; }
  Call(*s, f, OP_DELETE_FILE, fnstatus);
}

// UNLOCK: releases the records the file holds.
QELCOB_EXPORT void cob_unlock_file(cob_file *f, cob_field *fnstatus) {
  auto *known = static_cast<FileFcd *>(f->extfh_ptr);
  if (known == nullptr || known->callfh != QELFH || f->organization == COB_ORG_LINE_SEQUENTIAL)
    QELCOB_TO_LIBCOB(cob_unlock_file, f, fnstatus);
  Call(*known, f, OP_UNLOCK, fnstatus);
}

// SORT ... USING and GIVING read and write their files through the
// handler, like any other statement of the program.
namespace {

CallFh HandlerOf(const cob_file *f) {
  auto *s = static_cast<const FileFcd *>(f->extfh_ptr);
  return s != nullptr && s->callfh != nullptr ? s->callfh : QELFH;
}

// The record moved from one file's area to another's, space-filled.
void CopyRecord(cob_file *to, const cob_file *from) {
  size_t tosize = to->record->size, fromsize = from->record->size;
  std::memcpy(to->record->data, from->record->data, std::min(tosize, fromsize));
  if (tosize > fromsize) std::memset(to->record->data + fromsize, ' ', tosize - fromsize);
}

}  // namespace

QELCOB_EXPORT void cob_file_sort_using(cob_file *sort_file, cob_file *data_file) {
  CallFh callfh = HandlerOf(data_file);
  if (callfh != QELFH) {
    static const auto libcob = Libcob<decltype(&cob_file_sort_using)>("cob_file_sort_using");
    if (libcob != nullptr) libcob(sort_file, data_file);
    return;
  }
  ExtOpen(callfh, data_file, COB_OPEN_INPUT, 0, nullptr);
  for (;;) {
    ExtReadNext(callfh, data_file, nullptr, COB_READ_NEXT);
    if (data_file->file_status[0] != '0') break;
    CopyRecord(sort_file, data_file);
    cob_file_release(sort_file);
    if (sort_file->file_status[0] != '0') break;
  }
  ExtClose(callfh, data_file, nullptr, COB_CLOSE_NORMAL, 0);
}

QELCOB_EXPORT void cob_file_sort_giving(cob_file *sort_file, const size_t varcnt, ...) {
  std::vector<cob_file *> files(varcnt);
  va_list args;
  va_start(args, varcnt);
  for (size_t i = 0; i < varcnt; ++i) files[i] = va_arg(args, cob_file *);
  va_end(args);
  // A file of another handler takes libcob's own SORT GIVING (which takes
  // its files as arguments: one is passed on, several go through the
  // statements below, each to its handler).
  if (files.size() == 1 && HandlerOf(files[0]) != QELFH) {
    static const auto libcob = Libcob<decltype(&cob_file_sort_giving)>("cob_file_sort_giving");
    if (libcob != nullptr) libcob(sort_file, 1, files[0]);
    return;
  }
  for (cob_file *f : files) ExtOpen(HandlerOf(f), f, COB_OPEN_OUTPUT, 0, nullptr);
  for (;;) {
    // The sort's status tells the end (10) or a failure (30, with
    // SORT-RETURN set); the runtime sets both.
    cob_file_return(sort_file);
    if (sort_file->file_status[0] != '0') break;
    for (cob_file *f : files) {
      int opt = f->organization == COB_ORG_LINE_SEQUENTIAL ? COB_WRITE_BEFORE | COB_WRITE_LINES | 1 : 0;
      f->record->size = f->record_max;
      CopyRecord(f, sort_file);
      ExtWrite(HandlerOf(f), f, f->record, opt, nullptr, 0);
    }
  }
  for (cob_file *f : files) ExtClose(HandlerOf(f), f, nullptr, COB_CLOSE_NORMAL, 0);
}
