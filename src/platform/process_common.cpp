#include <fmt/format.h>

#include "platform/process.h"

namespace velmo::platform {

std::string ExitStatus::Describe() const {
  if (signaled) return "killed by signal " + signalName + (coreDumped ? " (core dumped)" : "");
  if (code < 65536) return fmt::format("exit status {}", code);
  return fmt::format("exit status 0x{:x}", code);
}

}  // namespace velmo::platform
