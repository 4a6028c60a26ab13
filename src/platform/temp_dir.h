#pragma once

#include <string>

namespace velmo::platform {

// The directory the operating system reports for temporary files of the
// current user: on POSIX TMPDIR when it is set and not empty, else /tmp; on
// Windows what GetTempPath reports. The directory may not exist.
std::string TempDir();

// The separator between path components ("/" on POSIX, "\" on Windows).
char PathSeparator();

// dir and name joined with the separator (no separator is doubled).
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace velmo::platform
