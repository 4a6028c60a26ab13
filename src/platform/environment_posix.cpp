#include "platform/environment.h"

#include <cerrno>
#include <cstdlib>

#include "platform/posix_error.h"

namespace velmo::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Status SetEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return std::unexpected(PosixError("setenv", name, errno));
  return {};
}

Status UnsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return std::unexpected(PosixError("unsetenv", name, errno));
  return {};
}

}  // namespace velmo::platform
