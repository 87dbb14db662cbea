// ldmbench - the data manager's benchmark program.
//
//   ldmbench <group> [options]
//
// runs one group of measured phases (see bench.h) and prints a line per
// phase.  Exit status 0 when every phase ran, 1 when one failed, 2 for a
// usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "entry/entry.h"
#include "platform/platform.h"
#include "qelddm.h"
#include "qelrun.h"

// Picks a benchmark group by the first command-line word, hands it the remaining arguments and
// returns its result as the exit status. The group table drives both the lookup in main and the
// usage text. BenchStart is called back from inside a group once its options have parsed, so a
// usage error there costs no start-up. It starts the data manager, then makes a scratch directory
// named after the process id, which the calling group must remove itself.
bool BenchStart(std::filesystem::path *pDir) {
  if (initdata() != 1) {
    std::fprintf(stderr, "ldmbench: the data manager did not start: %s\n",
                 LdmStartStepText(gLdmStartup.step));
    return false;
  }
  std::error_code ec;
  *pDir = std::filesystem::temp_directory_path(ec) /
          ("ldmbench." + std::to_string(PlatProcessId()));
  std::filesystem::create_directories(*pDir, ec);
  if (ec) {
    std::fprintf(stderr, "ldmbench: cannot make %s\n", pDir->c_str());
    return false;
  }
  return true;
}

namespace {

struct Group {
  // Matched exactly against argv[1]; the usage text repeats it because usage() prints only that
  // text after the program name.
  const char *name;
  int (*run)(int argc, char **argv);
  const char *usage;
};

const Group kGroups[] = {
    {"recio", BenchRecio, "recio [--n N]   record writes and reads, N records of 100 bytes"},
    {"index", BenchIndex, "index [--n N] [--keylen L]   index inserts, searches and a walk"},
    {"keys", BenchKeys, "keys [--n N]   index maintenance and keyed seeks, two indexes"},
    {"open", BenchOpen, "open [--n N] [--first M]   open+close of a keyed file with two alternate indexes"},
    {"scan", BenchScan, "scan [--n N]   next positioning, 1 and 1000 records per call"},
    {"keyed", BenchKeyed, "keyed [--n N]   keyed positioning and walks in key order, primary and alternate index"},
    {"records", BenchRecords, "records [--n N]   insert, read, modify and delete through the record commands"},
    {"copy", BenchCopy, "copy [--n N]   the copy command on a keyed file, beside cp"},
    {"load", BenchLoad, "load [--n N] [--buf B]   load N records of 100 bytes, plain and keyed"},
    {"unload", BenchUnload, "unload [--n N] [--buf B]   unload N records of 100 bytes, by number and by key"},
};

// After a failed group: the reply messages the data manager left in this
// thread's log, each with its name and meaning.
void printReplies() {
  // The call with no buffer only asks for the size; the second one fetches the replies, and a
  // differing size means nothing is printed.
  std::vector<uint8_t> buf(QelRunTakeReplies(nullptr, 0));
  if (buf.empty() || QelRunTakeReplies(buf.data(), static_cast<uint32_t>(buf.size())) != buf.size())
    return;
  for (size_t off = 0; off + DDM_HDR <= buf.size();) {
    const uint8_t *reply = buf.data() + off;
    uint32_t len = QelObjLen(reply);
    // A length below the header size would stall or misalign the walk, and one past the remaining
    // bytes would read outside the buffer.
    if (len < DDM_HDR || len > buf.size() - off) break;
    const char *pszName = nullptr;
    const char *pszText = nullptr;
    if (QelRunReplyInfo(QelObjCp(reply), &pszName, &pszText))
      std::fprintf(stderr, "ldmbench: reply 0x%04X %s: %s\n", QelObjCp(reply), pszName, pszText);
    else
      std::fprintf(stderr, "ldmbench: reply 0x%04X\n", QelObjCp(reply));
    off += len;
  }
}

int usage() {
  std::fprintf(stderr, "usage: ldmbench <group> [options]\n");
  for (const Group &g : kGroups)
    std::fprintf(stderr, "  ldmbench %s\n", g.usage);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  for (const Group &g : kGroups)
    if (std::strcmp(argv[1], g.name) == 0) {
      // Options start at index 0 for the group: "ldmbench scan --n 5" has argc 4, so the group
      // gets 2 arguments, "--n" and "5".
      int rc = g.run(argc - 2, argv + 2);
      if (rc != 0) printReplies();
      return rc;
    }
  return usage();
}
