// Full names: the one spelling of a file's name that the tables of open files
// are keyed by, so that "x", "./x", "dir/../x" and the absolute name, from
// whatever current directory, all name one file once.
//
// Most of it is lexical and costs nothing for an absolute name already in
// this form.  Only ".." needs the file system: folded by text it would step
// back over a symbolic link's name instead of out of the directory the link
// leads to, and so name another file.  The part up to the last ".." is
// therefore resolved (realpath) when it exists.  Symbolic links elsewhere in
// the name are kept: resolving every name would cost the open a file-system
// walk per file of its family.
#include "platform/platform.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plat_int.h"

namespace {

// The components of an absolute path, empty ones and "." left out.
std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// Appends the components to dirs, ".." dropping the last one (never past
// the root).
void fold(std::vector<std::string> *pDirs, const std::vector<std::string_view> &comps, size_t from) {
  for (size_t k = from; k < comps.size(); ++k) {
    if (comps[k] == "..") {
      if (!pDirs->empty()) pDirs->pop_back();
    } else {
      pDirs->emplace_back(comps[k]);
    }
  }
}

}  // namespace

extern "C" APIRET PlatFullName(const char *pszName, char *pszOut, ULONG cbOut) {
  APIRET rc;
  if (PlatFaultHit(PLAT_PlatFullName, &rc)) return rc;
  if (pszName == nullptr || pszOut == nullptr) return ERROR_INVALID_PARAMETER;
  if (*pszName == '\0') return ERROR_FILE_NOT_FOUND;

  std::string path;
  if (pszName[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
      return errno == ERANGE ? APIRET{ERROR_BUFFER_OVERFLOW} : PlatErrnoToRc(errno);
    path = cwd;
    path += '/';
  }
  path += pszName;
  const bool trailingSlash = path.size() > 1 && path.back() == '/';
  std::vector<std::string_view> comps = componentsOf(path);

  std::vector<std::string> dirs;
  size_t from = 0;
  size_t lastUp = comps.size();
  for (size_t k = comps.size(); k-- > 0;)
    if (comps[k] == "..") {
      lastUp = k;
      break;
    }
  if (lastUp < comps.size()) {
    std::string prefix;
    for (size_t k = 0; k <= lastUp; ++k) prefix.append("/").append(comps[k]);
    char real[PATH_MAX];
    if (realpath(prefix.c_str(), real) != nullptr) {
      fold(&dirs, componentsOf(real), 0);
      from = lastUp + 1;
    }
  }
  fold(&dirs, comps, from);

  std::string full;
  for (const std::string &d : dirs) full.append("/").append(d);
  if (full.empty()) full = "/";
  else if (trailingSlash) full += '/';
  if (full.size() + 1 > cbOut) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(pszOut, full.c_str(), full.size() + 1);
  return NO_ERROR;
}
