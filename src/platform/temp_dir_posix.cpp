#include "platform/temp_dir.h"

#include <cstdlib>

namespace velmo::platform {

std::string TempDir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] != '\0') return env;
  return "/tmp";
}

}  // namespace velmo::platform
