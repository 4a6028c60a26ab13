#include <charconv>

#include "platform/process.h"

namespace velmo::platform {

std::string ExitStatus::Describe() const {
  if (signaled) return "killed by signal " + signalName + (coreDumped ? " (core dumped)" : "");
  if (code < 65536) return "exit status " + std::to_string(code);
  char hex[16];
  const auto end = std::to_chars(hex, hex + sizeof hex, code, 16).ptr;
  return "exit status 0x" + std::string(hex, end);
}

}  // namespace velmo::platform
