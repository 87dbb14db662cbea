// ldmbench - the phase groups the benchmark program runs.  Each takes the
// arguments after its name, prints one line per phase,
//   phase=<name> n=<N> ops_per_s=<number>
// and returns the program's exit status.
#ifndef QEL_BENCH_BENCH_H
#define QEL_BENCH_BENCH_H

#include <filesystem>

// ldmbench recio [--n N]: record writes and reads through the record layer,
// in record-number and random order, beside plain positioned transfers.
int BenchRecio(int argc, char **argv);

// ldmbench index [--n N] [--keylen L]: the index engine alone, inserts,
// searches and an ordered walk (bench_index.cpp).
int BenchIndex(int argc, char **argv);

// ldmbench keys [--n N]: index maintenance and keyed positioning through the
// key layer, a primary and one alternate index (bench_keys.cpp).
int BenchKeys(int argc, char **argv);

// ldmbench open [--n N] [--first M]: open+close pairs of a keyed file with
// two alternate indexes through the commands, first opens and opens of a
// file another open holds (bench_open.cpp).
int BenchOpen(int argc, char **argv);

// ldmbench scan [--n N]: next positioning over a file of N records, one and
// 1000 records per call, beside one plain read per 1000 slots
// (bench_scan.cpp).
int BenchScan(int argc, char **argv);

// ldmbench records [--n N]: the record commands through LDMRouter: insertion
// at end of file (1 and 1000 per call, with and without the insert buffer),
// by key, reading by number, modification and deletion (bench_records.cpp).
int BenchRecords(int argc, char **argv);

// ldmbench copy [--n N]: the copy command on a keyed file of N records,
// beside cp of its two files (bench_copy.cpp).
int BenchCopy(int argc, char **argv);

// ldmbench keyed [--n N]: keyed cursors through the commands, random
// positioning by an equal key and walks in key order of 1 and 1000 records
// per call, through the primary and an alternate index (bench_keyed.cpp).
int BenchKeyed(int argc, char **argv);

// ldmbench load / unload [--n N] [--buf B]: whole files of 100-byte records
// loaded and unloaded through the commands in buffers of B bytes, a keyed
// load beside the same keys entered into the index engine (bench_load.cpp).
int BenchLoad(int argc, char **argv);
int BenchUnload(int argc, char **argv);

// Starts the data manager in this process and makes a fresh scratch
// directory for a phase group's files; false (with a message on stderr) when
// either fails.
bool BenchStart(std::filesystem::path *pDir);

#endif
