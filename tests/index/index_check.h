// A checker for tests that holds every index of a record file against the
// file's records:
//
//   std::string error = idxcheck::CheckIndexes(pBase);   // "" when in step
//
// pBase is the base OFI of an open (its data file's OFI) whose index OFIs
// follow it by next in open, as the open command chains them.  The checker
// writes the index caches out (FlushKEYCashe), reads the data file and each
// index file from disk, and holds, for every index X of the chain:
//   I1  the index file is sound (every invariant of btree_check.h);
//   I2  every active record n below EOFNBR has its key (built with X's key
//       definition, in index form) in X exactly once under n;
//   I3  X holds no other (key, record number) pair.
// The first violation is returned, naming the index file, the record
// number and the invariant.  pInactive, when given, receives the first
// index's inactive list in order.
// (support_index_check.cpp, linked into every test program of tests/index/;
// a test program of another folder links it as its own support source.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qelofi.h"

namespace idxcheck {

std::string CheckIndexes(OFI *pBase, std::vector<uint32_t> *pInactive = nullptr);

}  // namespace idxcheck
