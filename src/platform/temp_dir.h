#pragma once

#include <string>

namespace velmo::platform {

// The directory the operating system reports for temporary files of the
// current user: on POSIX TMPDIR when it is set and not empty, else /tmp; on
// Windows what GetTempPath reports. The directory may not exist.
std::string TempDir();

}  // namespace velmo::platform
