#include "platform/paths.h"

namespace velmo::platform {

char PathSeparator() { return '/'; }

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace velmo::platform
