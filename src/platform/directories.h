#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace velmo::platform {

// Creates the directory and every missing parent with the given permission
// mode (before the process umask). An existing directory is fine.
[[nodiscard]] Status MakeDirs(const std::string& path, unsigned mode);

// Creates a new directory in parent whose name is prefix followed by a random
// decimal number, retrying on a name that exists. Returns its full path.
// Fails with "mkdir <path>: <cause>" when the directory cannot be made.
[[nodiscard]] Result<std::string> MakeUniqueDir(const std::string& parent, const std::string& prefix,
                                                unsigned mode);

// Removes the path and everything below it. Failures are ignored; a path that
// does not exist is fine. Symbolic links are removed, never followed.
void RemoveTree(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDirectory = false;
};

// The entries of a directory, without "." and "..", in no particular order.
[[nodiscard]] Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Whether a directory exists at path.
bool IsDirectory(const std::string& path);

// The process's current working directory, as an absolute path.
[[nodiscard]] Result<std::string> WorkingDirectory();

// Changes the process's current working directory (for tests: it affects
// every thread of the process).
[[nodiscard]] Status SetWorkingDirectory(const std::string& path);

}  // namespace velmo::platform
