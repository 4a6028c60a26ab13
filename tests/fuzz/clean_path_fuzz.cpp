// Request path cleaning: the clean form is clean, absolute and stable.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/clean_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = velmo::server::CleanPath(path);
  if (clean.empty() || clean.front() != '/') std::abort();
  if (clean.find("//") != std::string::npos) std::abort();
  const std::string segments = clean + "/";
  if (segments.find("/./") != std::string::npos || segments.find("/../") != std::string::npos) std::abort();
  if (velmo::server::CleanPath(clean) != clean) std::abort();
  return 0;
}
