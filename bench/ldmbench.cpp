// ldmbench - the data manager's benchmark program.
//
//   ldmbench <group> [options]
//
// runs one group of measured phases (see bench.h) and prints a line per
// phase.  Exit status 0 when every phase ran, 1 when one failed, 2 for a
// usage error.
#include <cstdio>
#include <cstring>

#include "bench/bench.h"

namespace {

struct Group {
  const char *name;
  int (*run)(int argc, char **argv);
  const char *usage;
};

constexpr Group kGroups[] = {
    {"recio", BenchRecio, "recio [--n N]   record writes and reads, N records of 100 bytes"},
};

int usage() {
  std::fprintf(stderr, "usage: ldmbench <group> [options]\n");
  for (const Group &g : kGroups) std::fprintf(stderr, "  ldmbench %s\n", g.usage);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  for (const Group &g : kGroups)
    if (std::strcmp(argv[1], g.name) == 0) return g.run(argc - 2, argv + 2);
  return usage();
}
