#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/posix_error.h"

namespace velmo::platform {

Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return std::unexpected(PosixError("free space of", path, errno));
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace velmo::platform
