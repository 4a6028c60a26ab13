#include "platform/identity.h"

#include <windows.h>

#include "common/utf16.h"

namespace velmo::platform {

std::string UserName() {
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!GetUserNameW(name, &size)) return "";
  return ToUtf8(name);
}

std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  return ToUtf8(name);
}

}  // namespace velmo::platform
