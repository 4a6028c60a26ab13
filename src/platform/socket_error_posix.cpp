#include "platform/socket_error.h"

#include <cerrno>
#include <cstring>

namespace velmo::platform {

void ClearSocketError() { errno = 0; }

std::optional<std::string> LastSocketError() {
  const int err = errno;
  if (err == 0) return std::nullopt;
  return std::string(std::strerror(err));
}

}  // namespace velmo::platform
