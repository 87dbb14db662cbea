// A checker for index files, for tests: reads an index file from disk and
// verifies every invariant of its format, returning its contents in tree
// order.  Call it after FlushKEYCashe (or the last close), when the file
// holds everything the cache held.
//
// Invariants (the message of a violation names the number and the block):
//   H1  key length 1..255; max keys, min keys and max record numbers as
//       derived from it; duplicates flag 0 or 1
//   H2  root, first leaf and last leaf are all 0 or all non-zero
//   F1  the file is a whole number of 4096-byte blocks, at least one
//   F2  every block's number field is its own number
//   K1  a key block has type 1 and 1..max keys keys (the root too)
//   K2  free bytes 4060 - n * (L + 12); the bytes after the last pointer are zero
//   K3  keys ascend strictly within a block and lie between the parent's
//       separators around the block
//   K4  a leaf's pointers are all 0, an interior block's all non-zero;
//       every leaf lies at the same depth
//   K5  the children of one parent are chained by next/previous in order;
//       the first child's previous and the last child's next are 0
//   K6  first leaf is the leftmost leaf, last leaf the rightmost
//   R1  a duplicate chain exists only when duplicates are allowed
//   R2  a record block has type 2, the key's copy, 1..max records records,
//       free bytes 4064 - L - 4n, zero tail; the first block's previous
//       names the key block, later ones the block before; the chain ends
//       with next 0; every block but the last is full
//   A1  inactive blocks: type 4, previous links back (0 at the head),
//       1..max records numbers, free bytes 4064 - 4n, key area and tail zero
//   E1  empty-chain blocks: type 3, count 0, free bytes 4064, previous 0,
//       data zero
//   U1  every tree block is reached exactly once (tree, inactive list or
//       empty chain); blocks in use = key + record + inactive blocks.  The
//       blocks reached from nowhere are listed (leaked) when all else holds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace btcheck {

struct Result {
  bool ok = true;
  std::string error;                                       // first violation
  std::vector<std::pair<std::string, uint32_t>> pairs;     // (key, record) in tree order
  std::vector<uint32_t> inactive;                          // inactive list in order
  std::vector<uint32_t> leaked;    // with U1: every block reached from nowhere (the rest sound)
  uint32_t keyLen = 0, depth = 0, keyBlocks = 0, recBlocks = 0, inactBlocks = 0, freeBlocks = 0;
  uint32_t fileBlocks = 0;
};

Result CheckIndexFile(const std::string &path);

}  // namespace btcheck
