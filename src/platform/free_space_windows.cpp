#include "platform/free_space.h"

#include <windows.h>

#include "common/utf16.h"
#include "platform/windows_error.h"

namespace velmo::platform {

Result<uint64_t> FreeSpace(const std::string& path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(ToWide(path).c_str(), &available, nullptr, nullptr)) {
    return std::unexpected(WindowsError("free space of", path, GetLastError()));
  }
  return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace velmo::platform
