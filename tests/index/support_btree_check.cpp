// The index-file checker (see btree_check.h).  It reads the file with plain
// system calls and knows the format only from the layout tables, so that it
// checks the engine rather than sharing its code.
#include "index/btree_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace btcheck {
namespace {

// Block numbers turn into file offsets by this size: block 3 starts at byte 12288. Block 0 is the
// file header.
constexpr uint32_t kBlk = 4096;

// Built byte by byte, low byte first, so neither alignment nor the host's byte order matters: 01
// 02 00 00 gives 513. Widening before the shift keeps a high top byte out of signed arithmetic.
uint32_t g32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t g16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
bool allZero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// One check of one file. run loads the file and takes the sizes from the header, then walks the
// key tree, the inactive chain and the free chain. Each walk marks its blocks in seen, so that at
// the end a block in two structures or in none shows up.
struct Checker {
  std::vector<uint8_t> file;
  Result r;
  uint32_t L = 0, M = 0, m = 0, cap = 0;
  bool dups = false;
  std::set<uint32_t> seen;
  int leafDepth = -1;
  std::vector<uint32_t> leaves;

  const uint8_t *blk(uint32_t n) { return file.data() + size_t{n} * kBlk; }

  // Only the first failure is kept. The result is always false, so a check can return it directly
  // and unwind the walk.
  bool fail(const std::string &inv, uint32_t b, const std::string &what) {
    if (r.ok) {
      r.ok = false;
      r.error = inv + " block " + std::to_string(b) + ": " + what;
    }
    return false;
  }

  // Has to pass before a block's fields are used: it bounds the number, and because a second visit
  // fails, it also ends a chain that loops. Block 0 is refused as a link target.
  bool visit(uint32_t b, const char *inv) {
    if (b == 0 || b >= r.fileBlocks) return fail(inv, b, "block number outside the file");
    if (!seen.insert(b).second) return fail("U1", b, "reached twice");
    if (g32(blk(b)) != b) return fail("F2", b, "number field " + std::to_string(g32(blk(b))));
    return true;
  }

  // Record chain of a key held in key block kb.
  bool recordChain(uint32_t first, uint32_t kb, const uint8_t *key) {
    if (!dups) return fail("R1", kb, "duplicate chain without duplicates");
    // The first chain block points back to the key block that holds the key, later ones to the
    // chain block before them.
    uint32_t prev = kb;
    for (uint32_t b = first; b != 0;) {
      if (!visit(b, "R2")) return false;
      const uint8_t *p = blk(b);
      uint32_t n = g32(p + 4);
      ++r.recBlocks;
      if (p[28] != 2) return fail("R2", b, "type " + std::to_string(p[28]));
      // The count is bounded before it enters the sizes below, which are unsigned and would wrap.
      if (n < 1 || n > cap) return fail("R2", b, "count " + std::to_string(n));
      if (g32(p + 8) != 4064 - L - 4 * n) return fail("R2", b, "free bytes");
      if (g32(p + 16) != prev) return fail("R2", b, "previous " + std::to_string(g32(p + 16)));
      if (std::memcmp(p + 32, key, L) != 0) return fail("R2", b, "key copy");
      if (!allZero(p + 32 + L + 4 * n, kBlk - 32 - L - 4 * n)) return fail("R2", b, "tail");
      for (uint32_t j = 0; j < n; ++j) r.pairs.emplace_back(std::string(key, key + L), g32(p + 32 + L + 4 * j));
      uint32_t next = g32(p + 12);
      // Only the last block of a chain may be partly filled. With L = 4, cap is 1015, so a key
      // with 1021 records has one number in its key entry, 1015 in the first chain block and 5 in
      // the second.
      if (next != 0 && n != cap) return fail("R2", b, "not full but not last");
      prev = b;
      b = next;
    }
    return true;
  }

  // A subtree: keys strictly between lo and hi (null: unbounded).
  bool keyBlock(uint32_t b, int depth, const std::string *lo, const std::string *hi) {
    if (!visit(b, "K1")) return false;
    const uint8_t *p = blk(b);
    ++r.keyBlocks;
    uint32_t n = g32(p + 4);
    if (p[28] != 1) return fail("K1", b, "type " + std::to_string(p[28]));
    if (n < 1 || n > M) return fail("K1", b, "count " + std::to_string(n));
    // An entry is the key, its record number, the head of its duplicate chain and the child
    // pointer to its right. With L = 4, E is 16: key 1 is at 36, its record number at 40, its
    // chain at 44 and ptr(1) at 48, while ptr(0) stands before the entries at 32.
    uint32_t E = L + 12;
    if (g32(p + 8) != 4060 - n * E) return fail("K2", b, "free bytes " + std::to_string(g32(p + 8)));
    if (!allZero(p + 36 + n * E, kBlk - 36 - n * E)) return fail("K2", b, "bytes after the last pointer");
    auto ptr = [&](uint32_t i) { return g32(p + 32 + i * E); };
    auto key = [&](uint32_t i) { return std::string(p + 36 + (i - 1) * E, p + 36 + (i - 1) * E + L); };
    bool leaf = ptr(0) == 0;
    for (uint32_t i = 0; i <= n; ++i)
      if ((ptr(i) == 0) != leaf) return fail("K4", b, "mixed child pointers at " + std::to_string(i));
    for (uint32_t i = 1; i <= n; ++i) {
      std::string k = key(i);
      // Strict order, compared as unsigned bytes; equal keys belong in a duplicate chain, never in
      // two entries.
      if (i > 1 && !(key(i - 1) < k)) return fail("K3", b, "keys out of order at " + std::to_string(i));
      if ((lo != nullptr && !(*lo < k)) || (hi != nullptr && !(k < *hi)))
        return fail("K3", b, "key outside its parent's range at " + std::to_string(i));
    }
    if (leaf) {
      // The first leaf reached sets the depth that all later leaves must match.
      if (leafDepth < 0) leafDepth = depth;
      if (leafDepth != depth) return fail("K4", b, "leaf at another depth");
      leaves.push_back(b);
    } else {
      // K5: the children chained in order under this parent.
      for (uint32_t i = 0; i <= n; ++i) {
        // A pointer outside the file is read as block 0 so that the address stays inside the
        // buffer; the range test below then reports it.
        const uint8_t *c = blk(ptr(i) < r.fileBlocks ? ptr(i) : 0);
        // Sibling links stop at the parent's edge: its first child has no previous and its last no
        // next, even where a neighbouring parent has children.
        uint32_t wantPrev = i == 0 ? 0 : ptr(i - 1), wantNext = i == n ? 0 : ptr(i + 1);
        if (ptr(i) >= r.fileBlocks) return fail("K4", b, "child outside the file");
        if (g32(c + 16) != wantPrev || g32(c + 12) != wantNext)
          return fail("K5", ptr(i), "sibling links under parent " + std::to_string(b));
      }
    }
    // In-order walk: child i comes before key i + 1, so leaves and pairs are gathered in ascending
    // key order. An end child inherits the outer bound on its open side.
    for (uint32_t i = 0; i <= n; ++i) {
      std::string kl = i > 0 ? key(i) : std::string(), kh = i < n ? key(i + 1) : std::string();
      if (!leaf && !keyBlock(ptr(i), depth + 1, i > 0 ? &kl : lo, i < n ? &kh : hi)) return false;
      if (i < n) {
        const uint8_t *e = p + 36 + i * E;
        std::string k = key(i + 1);
        r.pairs.emplace_back(k, g32(e + L));
        uint32_t y = g32(e + L + 4);
        if (y != 0 && !recordChain(y, b, e)) return false;
      }
    }
    return true;
  }

  void run(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      fail("F1", 0, "cannot open " + path);
      return;
    }
    struct stat st {};
    ::fstat(fd, &st);
    file.resize(static_cast<size_t>(st.st_size));
    if (!file.empty() && ::pread(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
      fail("F1", 0, "short read");
    ::close(fd);
    if (!r.ok) return;
    // An empty file skips the read above and is refused here, before the header is touched.
    if (file.size() < kBlk || file.size() % kBlk != 0) {
      fail("F1", 0, "file size " + std::to_string(file.size()));
      return;
    }
    r.fileBlocks = static_cast<uint32_t>(file.size() / kBlk);
    const uint8_t *h = blk(0);
    L = g16(h + 54);
    r.keyLen = L;
    M = g32(h + 4);
    cap = g32(h + 8);
    m = g16(h + 52);
    dups = h[57] == 1;
    // The header's sizes must follow from the key length: L = 4 gives M = 253, cap = 1015 and m =
    // 169. The later offset arithmetic relies on these bounds.
    if (L < 1 || L > 255 || M != 4060 / (L + 12) || cap != (4064 - L) / 4 || m != (2 * M + 1) / 3 ||
        h[57] > 1) {
      fail("H1", 0, "derived sizes");
      return;
    }
    uint32_t root = g32(h), first = g32(h + 12), last = g32(h + 16);
    // An empty tree has all three zero; otherwise none may be.
    if ((root == 0) != (first == 0) || (root == 0) != (last == 0)) {
      fail("H2", 0, "root/first/last leaf");
      return;
    }
    if (root != 0) {
      if (root >= r.fileBlocks) {
        fail("K1", root, "root outside the file");
        return;
      }
      if (g32(blk(root) + 12) != 0 || g32(blk(root) + 16) != 0) {
        fail("K5", root, "root has siblings");
        return;
      }
      if (!keyBlock(root, 1, nullptr, nullptr)) return;
      // The root counts as depth 1, so a tree of a single leaf has depth 1.
      r.depth = static_cast<uint32_t>(leafDepth);
      if (leaves.front() != first || leaves.back() != last) {
        fail("K6", first, "first/last leaf do not match the tree");
        return;
      }
    }
    uint32_t prev = 0;
    for (uint32_t b = g32(h + 24); b != 0; b = g32(blk(b) + 12)) {
      if (!visit(b, "A1")) return;
      const uint8_t *p = blk(b);
      uint32_t n = g32(p + 4);
      ++r.inactBlocks;
      // The key area stays zero but is counted as free, unlike in a duplicate chain: with L = 4,
      // ten numbers leave 4024 free bytes here and 4020 there. The count is tested before the tail
      // length is computed from it.
      if (p[28] != 4 || n < 1 || n > cap || g32(p + 8) != 4064 - 4 * n || g32(p + 16) != prev ||
          !allZero(p + 32, L) || !allZero(p + 32 + L + 4 * n, kBlk - 32 - L - 4 * n)) {
        fail("A1", b, "inactive block");
        return;
      }
      for (uint32_t j = 0; j < n; ++j) r.inactive.push_back(g32(p + 32 + L + 4 * j));
      prev = b;
    }
    for (uint32_t b = g32(h + 20); b != 0; b = g32(blk(b) + 12)) {
      if (!visit(b, "E1")) return;
      const uint8_t *p = blk(b);
      ++r.freeBlocks;
      // The free chain is linked forward only, so the previous field must be zero.
      if (p[28] != 3 || g32(p + 4) != 0 || g32(p + 8) != 4064 || g32(p + 16) != 0 ||
          !allZero(p + 32, kBlk - 32)) {
        fail("E1", b, "free block");
        return;
      }
    }
    // The header block is never in seen, hence the minus one. In a file of 5 blocks with 1, 2 and
    // 4 reached, block 3 is listed as leaked.
    if (seen.size() != r.fileBlocks - 1) {
      for (uint32_t b = 1; b < r.fileBlocks; ++b)
        if (seen.count(b) == 0) r.leaked.push_back(b);
      fail("U1", r.leaked.front(), "not reached from the header (" + std::to_string(r.leaked.size()) +
                                       " blocks leaked)");
      return;
    }
    // Free blocks are not part of the header's in-use count.
    if (g32(h + 28) != r.keyBlocks + r.recBlocks + r.inactBlocks)
      fail("U1", 0, "blocks in use " + std::to_string(g32(h + 28)) + ", counted " +
                        std::to_string(r.keyBlocks + r.recBlocks + r.inactBlocks));
  }
};

}  // namespace

// Sees only what is on disk, so cached index blocks must be written first, as CheckIndexes does
// through FlushKEYCashe. After a failure the counts and pairs cover just the part walked so far.
Result CheckIndexFile(const std::string &path) {
  Checker c;
  c.run(path);
  return c.r;
}

}  // namespace btcheck
