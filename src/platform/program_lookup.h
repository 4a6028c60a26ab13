#pragma once

#include <string>

#include "common/error.h"

namespace velmo::platform {

// Finds the program to start for a name.
//  - A name holding a directory part is used as it is, when it names an
//    executable file.
//  - A bare name is looked up in the directories of PATH, in order; the first
//    executable regular file wins (on Windows, the first existing file that
//    is not a directory, trying the name as it is when its extension is one
//    of PATHEXT and then each extension of PATHEXT, compared without regard
//    to letter case). An unset or empty PATH has no directories.
//  - A match that comes from the current directory does not count: an empty
//    or "." entry of PATH, any other relative entry, and on Windows the
//    current directory that the system would search first. Such a match is
//    passed over; when no other directory has the program, the lookup fails
//    with
//    exec: "<name>": cannot run executable found relative to current directory
//  - Nothing found fails with
//    exec: "<name>": executable file not found in $PATH   (%PATH% on Windows)
// Reads PATH (and PATHEXT) afresh on every call.
[[nodiscard]] Result<std::string> FindProgram(const std::string& name);

}  // namespace velmo::platform
