#pragma once

#include <string>

#include "common/error.h"

namespace velmo::platform {

// Finds the program to start for a name.
//  - A name holding a directory part is used as it is, when it names an
//    executable file.
//  - A bare name is looked up in the directories of PATH, in order; the first
//    executable regular file wins (on Windows, trying each extension of
//    PATHEXT). A match that comes from the current directory (an empty or "."
//    entry of PATH) does not count: it fails with
//    exec: "<name>": cannot run executable found relative to current directory
//  - Nothing found fails with
//    exec: "<name>": executable file not found in $PATH   (%PATH% on Windows)
[[nodiscard]] Result<std::string> FindProgram(const std::string& name);

}  // namespace velmo::platform
