// Child process for the extended-attribute tests.
//
//   helper_ea GO PATH PREFIX N SIZE
//
// Waits until the file GO exists, then sets N EAs named PREFIX0 .. PREFIX<N-1>
// on PATH by path (DosSetPathInfo), one call each, SIZE bytes each: what the
// file system has no room for goes to the fallback store.  Exits 0 when
// every call answered NO_ERROR, 1 otherwise, 2 on bad arguments.  With
// HELPER_EA_UID set, the helper first becomes that user.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os2ea.h"

int main(int argc, char **argv) {
  if (argc != 6) return 2;
  const std::string go = argv[1], path = argv[2], prefix = argv[3];
  const int n = std::atoi(argv[4]);
  const size_t size = static_cast<size_t>(std::atoi(argv[5]));
  if (const char *uid = std::getenv("HELPER_EA_UID")) {
    if (setgid(static_cast<gid_t>(std::atoi(uid))) != 0 || setuid(static_cast<uid_t>(std::atoi(uid))) != 0)
      return 2;
  }
  while (access(go.c_str(), F_OK) != 0) usleep(1000);
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    std::string name = prefix + std::to_string(i);
    std::vector<uint8_t> value(size, static_cast<uint8_t>(i));
    std::vector<uint8_t> buf(EA2LIST_HDR + Ea2Round4(Fea2Size(name.size(), size)));
    Ea2Builder b;
    if (!Ea2BuildStart(&b, buf.data(), static_cast<ULONG>(buf.size())) ||
        Fea2Append(&b, 0, name.data(), static_cast<BYTE>(name.size()), value.data(),
                   static_cast<USHORT>(size)) == 0)
      return 2;
    EAOP2 op{nullptr, reinterpret_cast<PFEA2LIST>(buf.data()), 0};
    if (DosSetPathInfo(path.c_str(), FIL_QUERYEASIZE, &op, sizeof op, 0) != NO_ERROR) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
