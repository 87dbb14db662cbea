// ldmbench - the data manager's benchmark program.
//
//   ldmbench <group> [options]
//
// runs one group of measured phases (see bench.h) and prints a line per
// phase.  Exit status 0 when every phase ran, 1 when one failed, 2 for a
// usage error.
//
// A group's source file (bench_<group>.cpp) may be missing from a build
// while its module is still being written: its entry is declared weak here,
// so the program links without it and answers that group with the usage.
#include <cstdio>
#include <cstring>

#include "bench/bench.h"

[[gnu::weak]] int BenchIndex(int argc, char **argv);

namespace {

struct Group {
  const char *name;
  int (*run)(int argc, char **argv);
  const char *usage;
};

const Group kGroups[] = {
    {"recio", BenchRecio, "recio [--n N]   record writes and reads, N records of 100 bytes"},
    {"index", BenchIndex, "index [--n N] [--keylen L]   index inserts, searches and a walk"},
};

int usage() {
  std::fprintf(stderr, "usage: ldmbench <group> [options]\n");
  for (const Group &g : kGroups)
    if (g.run != nullptr) std::fprintf(stderr, "  ldmbench %s\n", g.usage);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  for (const Group &g : kGroups)
    if (g.run != nullptr && std::strcmp(argv[1], g.name) == 0) return g.run(argc - 2, argv + 2);
  return usage();
}
