// Support shared by the fuzz targets: a process-wide start-up (a system and
// a temporary directory of the fuzz process's own, the data manager
// started), a reader of the fuzz input and a writer of the same layout for
// the seeds, a file family made through the library's own commands, the
// caller buffers built from the input, and the checks that every run leaves
// the shared area as it found it.
//
// A target calls FuzzStart() from LLVMFuzzerInitialize.  With
// LDM_FUZZ_SEEDS=<dir> in the environment, FuzzStart() returns true and the
// target writes its seed inputs to <dir> and ends (its "seed mode").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qelldm.h"

// ---- start-up --------------------------------------------------------------------
// Gives the process a system (LDM_SYSTEM "fz.<target>.<pid>.<nanoseconds>")
// and a temporary directory ("ldmfuzz.<pid>.*" on /dev/shm when there is
// one), both removed when the process ends (also after a sanitizer report,
// else by the next fuzz process), and starts the data manager.  Aborts when the start
// fails.  Returns the seed directory in seed mode, else "".
std::string FuzzStart(const char *target);
// The process's temporary directory and a path inside it.
const std::string &FuzzDir();
std::string FuzzPath(const std::string &name);

// ---- input --------------------------------------------------------------------------
// Reads the input front to back; past its end every read gives zeros.
struct FuzzIn {
  const uint8_t *p;
  size_t n;
  size_t off = 0;
  bool more() const { return off < n; }
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  // A count of bytes (u16), then that many bytes (fewer when the input ends).
  std::vector<uint8_t> bytes();
  // The rest of the input.
  std::vector<uint8_t> rest();
};
// Writes what FuzzIn reads, for the seeds.
struct FuzzOut {
  std::vector<uint8_t> b;
  FuzzOut &u8(uint8_t v);
  FuzzOut &u16(uint16_t v);
  FuzzOut &u32(uint32_t v);
  FuzzOut &bytes(const std::vector<uint8_t> &v);
  FuzzOut &raw(const std::vector<uint8_t> &v);
};
void FuzzWriteSeed(const std::string &dir, const std::string &name, const std::vector<uint8_t> &b);

// ---- DDM objects for the seeds ------------------------------------------------------
std::vector<uint8_t> FuzzObj(uint16_t cp, const std::vector<uint8_t> &data);
std::vector<uint8_t> FuzzU32Obj(uint16_t cp, uint32_t v);
std::vector<uint8_t> FuzzCat(std::initializer_list<std::vector<uint8_t>> parts);
// A key definition of one ascending field (length len at offset off).
std::vector<uint8_t> FuzzKeyDef(uint32_t off, uint16_t len);

// ---- caller memory -----------------------------------------------------------------
// A caller's buffer: exactly the bytes asked for, on the heap, so that the
// sanitizer sees every access outside it.
struct FuzzBuf {
  std::vector<uint8_t> v;
  void *get() { return v.empty() ? nullptr : v.data(); }
};
// A caller's objects: the bytes as given, then zeros so that every object the
// walk of `count` top-level objects reaches lies inside the buffer as its
// length says (a caller cannot hand a buffer shorter than its objects: the
// library has no length to check them against).  Lengths above
// kFuzzMaxObject (twice the longest record a file can have, past every
// 16-bit length) are cut to it, so that one input does bounded work.
constexpr uint32_t kFuzzMaxObject = 128 * 1024;
void FuzzCallerObjects(std::vector<uint8_t> &b, uint32_t count);

// ---- the file family -----------------------------------------------------------------
// Record files made by the create command: a sequential file "seq.rf" (fixed,
// 16 bytes, records "r001..."), a direct file "dir.rf" (fixed, 24), a
// variable-length sequential "var.rf" (up to 40) and a keyed file "key.rf"
// (fixed, 20, key bytes 0-3, duplicates allowed) with its index, each with
// record numbers up to 4096 and five records made at its creation.  Aborts
// when the library refuses to make them.  FuzzFamilyPaths lists the record
// files.
void FuzzMakeFamily();
const std::vector<std::string> &FuzzFamilyPaths();
// Keeps a copy of every file of the directory (bytes, extended attributes,
// mode and dates), once the family is made and closed.
void FuzzSnapshotFamily();
// Puts the directory back as the snapshot holds it: files a run made are
// removed, and every file of the family is written again in place.  Cheap
// enough to run after every input, so that each input starts from the same
// files.
void FuzzRestoreFamily();

// ---- the shared area ------------------------------------------------------------------
// Closes every handle the process's handle table holds (the opens a run left).
void FuzzCloseAll();
// Whether hFile is a handle the process holds open now.
bool FuzzHandleOpen(LDMHANDLE hFile);
// The pools and blocks of the shared area, and the index headers loaded.
struct FuzzCensus {
  uint32_t pools = 0, blocks = 0, headers = 0;
  bool operator==(const FuzzCensus &) const = default;
};
FuzzCensus FuzzTakeCensus();
// Aborts (a finding) when the census differs from `before`, naming `what`.
void FuzzExpectCensus(const FuzzCensus &before, const char *what);
