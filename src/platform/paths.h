#pragma once

#include <string>

namespace velmo::platform {

// The separator between path components ("/" on POSIX, "\" on Windows).
char PathSeparator();

// dir and name joined with the separator (no separator is doubled; on Windows
// "/" at the end of dir counts as one too).
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace velmo::platform
