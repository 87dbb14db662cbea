// Child process for the sharing-mode and record-lock tests.
//
//   helper_share OUTFILE OP...
//
// Runs the operations in order on one handle and appends the return code of
// each (one decimal number a line) to OUTFILE, flushed at once, so a test can
// read what a child that it later kills has done.  Operations:
//   open:PATH:ACCESS:SHARE   DosOpen, open if it exists (ACCESS 0/1/2, SHARE e.g. 0x40)
//   lock:OFF:LEN             DosSetFileLocks lock
//   unlock:OFF:LEN           DosSetFileLocks unlock
//   read:OFF:LEN             PlatReadAt
//   write:OFF:LEN            PlatWriteAt of LEN bytes 'c'
//   close                    DosClose of the handle
//   ready:PATH               creates PATH (no code written)
//   waitfor:PATH             waits until PATH exists (no code written)
//   wait                     sleeps until killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

ULONG num(const std::string &s) { return static_cast<ULONG>(std::strtoul(s.c_str(), nullptr, 0)); }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  HFILE hf = 0;
  std::vector<char> buf;
  for (int a = 2; a < argc; ++a) {
    std::vector<std::string> op = split(argv[a]);
    APIRET rc = 0;
    const std::string &k = op[0];
    if (k == "open" && op.size() == 4) {
      ULONG action = 0;
      rc = DosOpen(op[1].c_str(), &hf, &action, 0, 0,
                   OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, num(op[2]) | num(op[3]),
                   nullptr);
    } else if ((k == "lock" || k == "unlock") && op.size() == 3) {
      FILELOCK fl{static_cast<LONG>(num(op[1])), static_cast<LONG>(num(op[2]))};
      rc = k == "lock" ? DosSetFileLocks(hf, nullptr, &fl, 0, 0)
                       : DosSetFileLocks(hf, &fl, nullptr, 0, 0);
    } else if ((k == "read" || k == "write") && op.size() == 3) {
      ULONG n = 0;
      buf.assign(num(op[2]), 'c');
      rc = k == "read" ? PlatReadAt(hf, num(op[1]), buf.data(), num(op[2]), &n)
                       : PlatWriteAt(hf, num(op[1]), buf.data(), num(op[2]), &n);
    } else if (k == "close" && op.size() == 1) {
      rc = DosClose(hf);
    } else if (k == "waitfor" && op.size() == 2) {
      while (access(op[1].c_str(), F_OK) != 0) usleep(2000);
      continue;
    } else if (k == "ready" && op.size() == 2) {
      FILE *f = std::fopen(op[1].c_str(), "w");
      if (f != nullptr) std::fclose(f);
      continue;
    } else if (k == "wait") {
      for (;;) pause();
    } else {
      return 3;
    }
    FILE *out = std::fopen(argv[1], "a");
    if (out == nullptr) return 4;
    std::fprintf(out, "%u\n", static_cast<unsigned>(rc));
    std::fclose(out);
  }
  return 0;
}
