// ldm: the command table, argument parsing, help and exit statuses.
//
//   ldm COMMAND [ARGS] [OPTIONS]     exit 0 ok, 1 usage, 2 failure, 3 problems found
#include <cstring>

#include "ldm.h"

namespace ldm {

// Turns a command line into a call of one command function. A table gives each command its help
// texts, the options that take a value, the flags and the function to run; help, option checks and
// dispatch all read it, so a new entry reaches all three. main finds the entry by the first word,
// sorts the rest into positional words and options in an Args, and passes that to the function,
// whose result becomes the exit status. gCommand has to be set before Usage runs, because its
// message prints the name.
const std::vector<Command> &Commands() {
  static const std::vector<Command> table = {
      {"create",
       "FILE --class seq|direct|keyed --reclen N [--variable] [--key OFF:LEN[:desc],...] [--dup] "
       "[--initial N] [--max N] [--defaults none|fill|inactive] [--count N]",
       "Creates a record file (a keyed file with its primary index).  --key gives the key\n"
       "fields of a keyed file (offset and length in the record, :desc for descending);\n"
       "--defaults with --count N makes N default records.",
       "ldm create cust.rf --class keyed --reclen 64 --key 0:8",
       {"--class", "--reclen", "--key", "--initial", "--max", "--defaults", "--count"},
       {"--variable", "--dup", "--delete"},
       CmdCreate},
      {"load", "FILE [INPUT] [--format dump|csv|fixed] [--fields OFF:LEN,...] [--quiet]",
       "Loads records.  A dump (the default format) creates FILE with every attribute,\n"
       "key and alternate index of the dump and loads its records; csv and fixed load\n"
       "into an existing FILE.  INPUT defaults to standard input.",
       "ldm load cust.rf cust.dump",
       {"--format", "--fields"},
       {"--quiet"},
       CmdLoad},
      {"dump", "FILE [OUTPUT] [--format dump|csv|fixed] [--fields OFF:LEN,...] [--limit N] [--quiet]",
       "Writes the file as a portable text dump (attributes, key definition, alternate\n"
       "indexes and every record, inactive ones marked), as csv (one record a line, the\n"
       "fields of --fields or the whole record) or as raw fixed-length records.",
       "ldm dump cust.rf cust.dump",
       {"--format", "--fields", "--limit"},
       {"--quiet"},
       CmdDump},
      {"get", "FILE (--key K | --number N) [--index ALT] [--hex]",
       "Prints one record, found by key (through the primary index or ALT) or by number.",
       "ldm get cust.rf --key 'C0000042'",
       {"--key", "--number", "--index"},
       {"--hex"},
       CmdGet},
      {"put", "FILE RECORD [--number N] [--hex]",
       "Inserts a record: by key into a keyed file, at number N, or at the end of file.",
       "ldm put cust.rf 'C0000042 Smith'",
       {"--number"},
       {"--hex"},
       CmdPut},
      {"delete", "FILE (--key K | --number N) [--index ALT] [--hex]",
       "Deletes one record, found by key or by number.",
       "ldm delete cust.rf --number 7",
       {"--key", "--number", "--index"},
       {"--hex"},
       CmdDelete},
      {"scan", "FILE [--from K] [--to K] [--reverse] [--index ALT] [--limit N] [--by-number] [--hex]",
       "Prints records in key order (keyed files; through ALT with --index) or in\n"
       "record-number order (other files, or --by-number), one per line: number, tab, record.",
       "ldm scan cust.rf --from 'C00001' --limit 10",
       {"--from", "--to", "--index", "--limit"},
       {"--reverse", "--hex", "--by-number"},
       CmdScan},
      {"stat", "FILE [--json]",
       "Shows the file's class, record length, record counts, extents, dates, key\n"
       "definition and for each index its levels, blocks, fill and inactive list.",
       "ldm stat cust.rf --json",
       {},
       {"--json"},
       CmdStat},
      {"verify", "FILE [--quiet]",
       "Checks every index of the family against the records and the index format.\n"
       "Lists the problems one per line; exit status 3 when there are any.",
       "ldm verify cust.rf",
       {},
       {"--quiet"},
       CmdVerify},
      {"repair", "FILE [--quiet]",
       "Rebuilds every index of a family from its records, then verifies.  The old\n"
       "family is kept as the dump FILE.bak.dump and each old index file as <index>.bak.",
       "ldm repair cust.rf",
       {},
       {"--quiet"},
       CmdRepair},
      {"index", "FILE --create ALT --key OFF:LEN[:desc],... [--dup]",
       "Creates the alternate index ALT (a name in FILE's directory) over FILE.",
       "ldm index cust.rf --create cust.byname --key 8:20 --dup",
       {"--create", "--key"},
       {"--dup"},
       CmdIndex},
      {"copy", "FILE NEWFILE [--quiet]", "Copies a family to a new file of the same kind.",
       "ldm copy cust.rf cust2.rf", {}, {"--quiet"}, CmdCopy},
      {"rename", "FILE NEWFILE", "Renames a family (the record file and its index files).",
       "ldm rename cust.rf clients.rf", {}, {}, CmdRename},
      {"remove", "FILE [--erase]", "Deletes a family; --erase overwrites it with zeros first.",
       "ldm remove cust.rf", {}, {"--erase"}, CmdRemove},
      {"clear", "FILE [--erase]", "Removes every record of a family, keeping the file.",
       "ldm clear cust.rf", {}, {"--erase"}, CmdClear},
      {"who", "[--json]",
       "Lists the opens of the current system (process, access method, intents, sharing,\n"
       "index files opened with it, file) and the records they hold locked.  A process\n"
       "marked (ended) ended without closing: the next open of the file gives its open back.",
       "ldm who --json", {}, {"--json"}, CmdWho},
  };
  // The table is a function-local static, built on the first call, so the references and entry
  // pointers that callers take from it stay valid after the return.
  return table;
}

// Returns the usage status after printing, so a caller can report and leave in one statement, as
// main does for a bad option and CmdVerify for a wrong number of words.
int Usage(const std::string &msg) {
  std::fprintf(stderr, "ldm %s: %s (see ldm %s --help)\n", gCommand, msg.c_str(), gCommand);
  return kUsage;
}

namespace {

// The caller picks the stream: standard output when help was asked for, standard error when the
// command is missing.
void mainHelp(FILE *out) {
  std::fprintf(out,
               "ldm - look at, load, dump, check and repair record files\n\n"
               "usage: ldm COMMAND [ARGS] [OPTIONS]    (ldm COMMAND --help for one command)\n\n");
  // Names are padded to eight columns; a longer one would still print whole but push its synopsis
  // out of line.
  for (auto &c : Commands()) std::fprintf(out, "  %-8s %s\n", c.name, c.synopsis);
  std::fprintf(out,
               "\nExit status: 0 ok, 1 usage error, 2 failure, 3 verify found problems.\n"
               "Errors go to standard error, one line each: the file, the reply's meaning,\n"
               "its code point and severity.  The system is LDM_SYSTEM's (default: your own).\n\n"
               "example: ldm create cust.rf --class keyed --reclen 64 --key 0:8\n");
}

void commandHelp(const Command &c) {
  std::printf("usage: ldm %s %s\n\n%s\n\nexample: %s\n", c.name, c.synopsis, c.help, c.example);
}

// Matches whole names, so an abbreviated option such as --form is not taken for --format.
bool contains(const std::vector<std::string> &v, const std::string &s) {
  for (auto &x : v)
    if (x == s) return true;
  return false;
}

}  // namespace

}  // namespace ldm

int main(int argc, char **argv) {
  using namespace ldm;
  if (argc < 2) {
    mainHelp(stderr);
    return kUsage;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    mainHelp(stdout);
    return kOk;
  }
  const Command *cmd = nullptr;
  // The loop runs on after a match, which is harmless while names in the table are unique; with a
  // duplicate, the later entry would win.
  for (auto &c : Commands())
    if (name == c.name) cmd = &c;
  if (cmd == nullptr) {
    std::fprintf(stderr, "ldm: unknown command '%s' (see ldm --help)\n", name.c_str());
    return kUsage;
  }
  gCommand = cmd->name;
  Args a;
  bool optsDone = false;
  for (int i = 2; i < argc; ++i) {
    std::string w = argv[i];
    // The length test comes first so that w[1] is not read in a shorter word. A single dash does
    // not make an option: "-" and "-5" are positional words.
    if (optsDone || w.size() < 2 || w[0] != '-' || w[1] != '-') {
      a.pos.push_back(w);
      continue;
    }
    if (w == "--") {
      // From here on words are positional even with leading dashes, so "ldm put cust.rf -- --abc"
      // inserts the record "--abc".
      optsDone = true;
      continue;
    }
    // Words are handled left to right, so a bad option before --help is reported instead, and
    // "--key --help" takes --help as the key.
    if (w == "--help") {
      commandHelp(*cmd);
      return kOk;
    }
    std::string val;
    bool hasVal = false;
    // Splits at the first '=', leaving later ones in the value: "--key=a=b" gives --key the value
    // "a=b".
    if (size_t eq = w.find('='); eq != std::string::npos) {
      val = w.substr(eq + 1);
      w = w.substr(0, eq);
      hasVal = true;
    }
    if (contains(cmd->valueOpts, w)) {
      // hasVal, not an empty val, decides: "--from=" passes an empty value and leaves the next
      // word alone.
      if (!hasVal) {
        if (i + 1 >= argc) return Usage("option " + w + " needs a value");
        // The next word is taken as it stands, even with leading dashes, and stepping i keeps it
        // from being parsed again.
        val = argv[++i];
      }
    } else if (contains(cmd->flagOpts, w)) {
      if (hasVal) return Usage("option " + w + " takes no value");
    } else {
      return Usage("unknown option " + w);
    }
    // The key keeps its dashes, a flag is stored with an empty value, and a repeated option
    // overwrites the earlier one.
    a.opt[w] = val;
  }
  gQuiet = a.has("--quiet");
  // The status is held in rc so that APITerm can run after the command without its own result
  // changing the exit status.
  int rc = cmd->run(a);
  (void)APITerm();
  return rc;
}
