#include "platform/program_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/posix_error.h"

namespace velmo::platform {
namespace {

// 0 when path is an executable regular file, else the errno that says why not.
int CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if ((st.st_mode & 0111) == 0) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

std::string Quoted(const std::string& name) { return "exec: \"" + name + "\""; }

}  // namespace

Result<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (const int err = CheckExecutable(name); err != 0) {
      return Fail(Quoted(name) + ": " + PosixError("stat", name, err).message);
    }
    return name;
  }
  // An unset or empty PATH has no entries at all.
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? env : "";
  bool foundRelative = false;
  for (size_t start = 0; !path.empty() && start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string dir(path.substr(start, end - start));
    start = end + 1;
    // An empty entry means the current directory, like "."; so does any
    // entry that is not absolute, relative to it. A program there must not
    // run just because of where the wizard was started: such a match is
    // passed over, and reported only when no other directory has the program.
    const bool relative = dir.empty() || dir[0] != '/';
    const std::string candidate = dir.empty() ? "./" + name : (dir.back() == '/' ? dir + name : dir + "/" + name);
    if (CheckExecutable(candidate) != 0) continue;
    if (!relative) return candidate;
    foundRelative = true;
  }
  if (foundRelative) return Fail(Quoted(name) + ": cannot run executable found relative to current directory");
  return Fail(Quoted(name) + ": executable file not found in $PATH");
}

}  // namespace velmo::platform
