#pragma once

// Internal to the POSIX implementation files of the platform layer.

#include <cstring>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmo::platform {

// "operation path: cause" for an errno value, the cause in lower case as the
// other messages of the program are.
inline Error PosixError(std::string_view operation, std::string_view path, int errnum) {
  std::string cause = std::strerror(errnum);
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z' && !(cause.size() > 1 && cause[1] >= 'A' && cause[1] <= 'Z')) {
    cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  }
  std::string message(operation);
  if (!path.empty()) message.append(" ").append(path);
  message.append(": ").append(cause);
  return Error{std::move(message)};
}

}  // namespace velmo::platform
