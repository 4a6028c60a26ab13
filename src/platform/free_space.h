#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace velmo::platform {

// The bytes this user may still write on the file system that holds path.
// Fails with "free space of <path>: <cause>".
[[nodiscard]] Result<uint64_t> FreeSpace(const std::string& path);

}  // namespace velmo::platform
