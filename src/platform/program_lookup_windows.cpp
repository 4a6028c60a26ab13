#include <windows.h>

#include <optional>
#include <vector>

#include "common/letter_case.h"
#include "platform/environment.h"
#include "platform/program_lookup.h"
#include "platform/paths.h"
#include "platform/windows_error.h"

namespace velmo::platform {
namespace {

std::string Quoted(const std::string& name) { return "exec: \"" + name + "\""; }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The extensions of PATHEXT in lower case, each with its leading dot; the
// system's usual ones when PATHEXT is unset or empty.
std::vector<std::string> Extensions() {
  std::vector<std::string> extensions;
  const std::string pathext = Lower(GetEnv("PATHEXT").value_or(""));
  size_t start = 0;
  while (start <= pathext.size()) {
    size_t end = pathext.find(';', start);
    if (end == std::string::npos) end = pathext.size();
    std::string extension = pathext.substr(start, end - start);
    start = end + 1;
    if (extension.empty()) continue;
    if (extension[0] != '.') extension.insert(0, ".");
    extensions.push_back(extension);
  }
  if (extensions.empty()) extensions = {".com", ".exe", ".bat", ".cmd"};
  return extensions;
}

bool IsFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(ToWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Whether the last component of path ends in one of the extensions, compared
// without regard to letter case.
bool HasExtension(const std::string& path, const std::vector<std::string>& extensions) {
  size_t component = path.size();
  while (component > 0 && !IsSeparator(path[component - 1])) --component;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < component) return false;
  const std::string extension = Lower(path.substr(dot));
  for (const auto& e : extensions) {
    if (extension == e) return true;
  }
  return false;
}

// The file that running base would start: base itself when its extension is
// one of PATHEXT, else base with the first extension of PATHEXT that exists.
std::optional<std::string> FindExecutable(const std::string& base, const std::vector<std::string>& extensions) {
  if (HasExtension(base, extensions) && IsFile(base)) return base;
  for (const auto& extension : extensions) {
    if (IsFile(base + extension)) return base + extension;
  }
  return std::nullopt;
}

// "C:\dir", "C:/dir" and "\\server\share\dir" are absolute; "dir", ".",
// "C:dir" (relative to a drive's current directory) and "\dir" (relative to
// the current drive) are not.
bool IsAbsolute(const std::string& path) {
  if (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2])) return true;
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

// PATH's entries split at ";", with double quotes around (parts of) an entry
// removed, as the system reads them.
std::vector<std::string> PathEntries(const std::string& path) {
  std::vector<std::string> entries;
  if (path.empty()) return entries;
  std::string entry;
  bool quoted = false;
  for (const char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(entry);
      entry.clear();
    } else {
      entry += c;
    }
  }
  entries.push_back(entry);
  return entries;
}

}  // namespace

Result<std::string> FindProgram(const std::string& name) {
  const std::vector<std::string> extensions = Extensions();
  if (name.find_first_of(":\\/") != std::string::npos) {
    if (auto found = FindExecutable(name, extensions)) return *found;
    return Fail(Quoted(name) + ": file does not exist");
  }
  // Windows itself would look in the current directory before PATH (unless
  // NoDefaultCurrentDirectoryInExePath is set). A program there, like one
  // found through a relative PATH entry, must not run just because of where
  // the wizard was started: it is passed over, and reported only when no
  // directory of PATH has the program.
  bool foundRelative = false;
  if (!GetEnv("NoDefaultCurrentDirectoryInExePath")) {
    foundRelative = FindExecutable(".\\" + name, extensions).has_value();
  }
  for (const auto& dir : PathEntries(GetEnv("PATH").value_or(""))) {
    const auto found = FindExecutable(dir.empty() ? name : JoinPath(dir, name), extensions);
    if (!found) continue;
    if (IsAbsolute(dir)) return *found;
    foundRelative = true;
  }
  if (foundRelative) return Fail(Quoted(name) + ": cannot run executable found relative to current directory");
  return Fail(Quoted(name) + ": executable file not found in %PATH%");
}

}  // namespace velmo::platform
