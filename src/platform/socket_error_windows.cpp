#include <winsock2.h>

#include "platform/socket_error.h"
#include "platform/windows_error.h"

namespace velmo::platform {

void ClearSocketError() { ::WSASetLastError(0); }

std::optional<std::string> LastSocketError() {
  const int err = ::WSAGetLastError();
  if (err == 0) return std::nullopt;
  return WindowsErrorText(static_cast<uint32_t>(err));
}

}  // namespace velmo::platform
