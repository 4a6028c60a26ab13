#include <algorithm>
#include <charconv>

#include "common/letter_case.h"
#include "platform/process.h"

namespace velmo::platform {
namespace {

std::string_view NameOf(std::string_view entry) {
  // Windows keeps entries such as "=C:=C:\\dir", whose name starts with "=".
  const size_t eq = entry.find('=', 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool SameName(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return EqualIgnoringCase(a, b);
#else
  return a == b;
#endif
}

}  // namespace

std::vector<std::string> EnvironmentWith(std::vector<std::string> env, const std::vector<std::string>& additions) {
  for (const std::string& addition : additions) {
    const std::string_view name = NameOf(addition);
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return SameName(NameOf(e), name); });
    if (same == env.end()) {
      env.push_back(addition);
    } else {
      *same = addition;
    }
  }
  return env;
}

std::string ExitStatus::Describe() const {
  if (signaled) return "killed by signal " + signalName + (coreDumped ? " (core dumped)" : "");
  if (code < 65536) return "exit status " + std::to_string(code);
  char hex[16];
  const auto end = std::to_chars(hex, hex + sizeof hex, code, 16).ptr;
  return "exit status 0x" + std::string(hex, end);
}

}  // namespace velmo::platform
