// ldm - the command-line tool for record files.  Shared declarations of its
// sources: the command table entry, the reply reporting, the library calls
// the commands share (open, attributes, record walks) and the text forms of
// records and keys.
//
// ldm is a client of the library like any other program: it calls only
// LDMRouter, CloseFile and APITerm of qelldm.h and the reply log of
// qelrun.h.  verify, repair and stat also read index files with the index
// checker (btree_check.h), which knows the index file format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qelldm.h"
#include "qelrun.h"

namespace ldm {

// Exit statuses.
enum Exit : int { kOk = 0, kUsage = 1, kFail = 2, kProblems = 3 };

// ---- arguments ---------------------------------------------------------------------
// The words after the command: positional arguments and --options.  An
// option listed as taking a value takes the next word (or "--opt=value").
struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> opt;   // "--name" -> value ("" for flags)
  bool has(const std::string &o) const { return opt.count(o) != 0; }
  std::string get(const std::string &o, const std::string &dflt = "") const {
    auto it = opt.find(o);
    return it == opt.end() ? dflt : it->second;
  }
};

struct Command {
  const char *name;
  const char *synopsis;     // the usage line after "ldm NAME"
  const char *help;         // what it does, a few lines
  const char *example;      // one example command line
  std::vector<std::string> valueOpts;   // options that take a value
  std::vector<std::string> flagOpts;    // options without a value
  int (*run)(const Args &);
};

// Usage error of the running command: prints one line and returns kUsage.
int Usage(const std::string &msg);
// The running command's name (for messages).
extern const char *gCommand;
extern bool gQuiet;

// ---- replies and errors ----------------------------------------------------------
// One reply of the log: its code point and parameters (code point, data).
struct Reply {
  uint16_t cp = 0;
  uint16_t sev = 0;
  std::string file;                 // FILNAM / ERRFILNM when present
  std::vector<std::pair<uint16_t, std::string>> params;
};
std::vector<Reply> TakeReplies();

// Calls the library command and keeps its replies; the severity.
struct Call {
  uint16_t sev = 0;
  std::vector<Reply> replies;
  bool notAvailable = false;        // the function code has no command yet
  bool has(uint16_t cp) const;
};
Call Run(int32_t fc, void *pParms);
// Whether a function code has its command in this library (asked with an
// empty parameter block, which every command refuses as such).
bool Available(int32_t fc);

// Prints the error line of a failed call for `file` (the reply of the
// highest severity: the file it names, its meaning, code point and
// severity) and returns kFail.
int Fail(const std::string &file, const Call &c);
// Prints "ldm CMD: FILE: msg" and returns kFail.
int Error(const std::string &file, const std::string &msg);
// The "not available yet" answer for a command whose library command has
// not landed.
int NotAvailable(const std::string &file, const char *what);

// ---- files -----------------------------------------------------------------------
// A record file's attributes, read by name (queryable attributes only).
struct FileInfo {
  std::map<std::string, std::string> attrs;   // EA name -> DDM object bytes
  uint16_t fileClass = 0, recLenCls = 0;
  uint32_t recLen = 0, eofNbr = 1;
  std::string keyDef;                         // KEYDEF object, or empty
  bool dupKeys = false;
  std::vector<std::string> altIndexes;        // names without directory
  bool boolAttr(const char *name) const;
  uint32_t u32Attr(const char *name, uint32_t dflt = 0) const;
};
// The names of the attributes a query may ask for, in table order.
const std::vector<const char *> &QueryableAttributes();
// Reads the named attributes of a record file (every queryable one by
// default).
Call QueryInfo(const std::string &path, FileInfo *pInfo,
               const std::vector<const char *> &names = QueryableAttributes());
bool IsDateAttribute(const std::string &name);
// Writes settable attributes (name -> DDM object) by path.
Call SetInfo(const std::string &path, const std::map<std::string, std::string> &attrs);

// A directory part ("" or ending in "/") and a name part of a path.
std::string DirOf(const std::string &path);
std::string BaseOf(const std::string &path);
// The primary index file of a keyed file (found in its directory), or "".
std::string PrimaryIndexPath(const std::string &path);

// An open; closed by its destructor.
struct Open {
  LDMHANDLE h = nullptr;
  std::string path;
  Call open(const std::string &file, uint16_t accMth, uint32_t intents, uint16_t share);
  Call close();
  ~Open();
};

// Record groups as the cursor commands return them: one entry per record.
struct Rec {
  uint32_t nbr = 0;
  bool inactive = false;
  std::string data;     // the record's bytes (empty for an inactive one)
  std::string key;      // KEYVAL data when asked for
};
// Splits a reply buffer holding nRecords records (the count the cursor
// commands give: a group with RECCNT k counts k) into records.
bool ParseGroups(const uint8_t *p, uint32_t cb, uint32_t nRecords, std::vector<Rec> *pOut,
                 uint32_t *pLastNbr);

// Walks the records of an open in record-number order (SetBOF, SetNxt in
// batches) and calls fn for each; fn answers false to stop.  Inactive
// records are not returned by the cursor; they are the gaps.
// recLen sizes the batches (the file's record length).
Call WalkByNumber(LDMHANDLE h, uint32_t flags, uint32_t recLen,
                  const std::function<bool(const Rec &)> &fn);

// ---- key definitions ---------------------------------------------------------------
struct KeyField {
  uint32_t off = 0, len = 0;
  bool desc = false;
};
bool ParseKeyFields(const std::string &text, std::vector<KeyField> *pOut);
std::string KeyFieldsText(const std::vector<KeyField> &fields);
std::string BuildKeyDef(const std::vector<KeyField> &fields);
bool KeyDefFields(const std::string &keyDef, std::vector<KeyField> *pOut);
uint32_t KeyLength(const std::vector<KeyField> &fields);
// The key of a record in index form (descending fields complemented); ""
// when a field lies outside the record.
std::string IndexKey(const std::vector<KeyField> &fields, const std::string &rec);

// ---- text forms ----------------------------------------------------------------------
// Printable ASCII as is, "\\" for a backslash, \n \t \r, and \xHH for every
// other byte (so non-UTF-8 bytes survive).  Unescape reverses it; false on a
// malformed escape.
std::string Escape(const std::string &bytes);
bool Unescape(const std::string &text, std::string *pOut);
bool UnescapeInto(const char *p, size_t n, std::string *pOut);
std::string Hex(const std::string &bytes);
bool Unhex(const std::string &text, std::string *pOut);
// A record or key value from the command line: escaped text, or hex with --hex.
bool ValueArg(const Args &a, const std::string &text, std::string *pOut);

// ---- progress ----------------------------------------------------------------------
// A bar on standard error, drawn only when it is a terminal and not --quiet.
struct Progress {
  Progress(const char *label, uint64_t total);
  void step(uint64_t done);
  void finish();
  ~Progress();
  const char *label;
  uint64_t total, shown = ~0ull;
  bool on;
};
bool StderrIsTerminal();

// ---- the commands --------------------------------------------------------------------
const std::vector<Command> &Commands();
int CmdCreate(const Args &);
int CmdStat(const Args &);
int CmdGet(const Args &);
int CmdPut(const Args &);
int CmdDelete(const Args &);
int CmdScan(const Args &);
int CmdDump(const Args &);
int CmdLoad(const Args &);
int CmdIndex(const Args &);
int CmdCopy(const Args &);
int CmdRename(const Args &);
int CmdRemove(const Args &);
int CmdClear(const Args &);
int CmdVerify(const Args &);
int CmdRepair(const Args &);
int CmdWho(const Args &);

// ---- a family as data (dump, load, repair) -----------------------------------------
// What a dump's header says of the family: what the create, the alternate
// index creates and a set of the attributes give back.
struct FamilyImage {
  FileInfo fi;                                   // class, record length and class
  std::vector<KeyField> key;
  std::map<std::string, std::string> defining;   // attributes a create or set gives back
  struct Alt {
    std::string name;
    std::vector<KeyField> key;
    bool dup = false;
  };
  std::vector<Alt> alts;
};
// Whether load gives an attribute back (the others the library keeps itself).
bool IsDefining(const std::string &name);
// Creates FILE from a dump file (INPUT, "-" for standard input): the dump is
// read through and checked whole first (a bad one is refused before
// anything is made), then beforeCreate runs when given (a non-zero answer
// ends the load with it), then the file is created, its records loaded, its
// alternate indexes created and its settable attributes set.  *pSlots (when
// given) is the number of record slots of the dump.
int LoadDump(const std::string &file, const std::string &input, const std::function<int()> &beforeCreate,
             uint64_t *pSlots);
// The first and last steps of a load from a dump: the file with its
// attributes and key, and its alternate indexes and settable attributes.
int CreateFamilyFile(const std::string &file, const FamilyImage &d);
int FinishFamily(const std::string &file, const FamilyImage &d);

// Verification of a family: the problems found, one line each.  Shared by
// verify and repair.
int VerifyFamily(const std::string &path, std::vector<std::string> *pProblems, bool quiet);

}  // namespace ldm
