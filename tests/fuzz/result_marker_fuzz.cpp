// Result marker lines in a script's output: a marker is recognised only by
// its prefix, and the key it yields is never empty.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "run/result_marker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto marker = velmo::run::ParseResultMarker(line);
  if (marker && !line.starts_with("##VELMO-RESULT##")) std::abort();
  if (marker && marker->key.empty()) std::abort();
  return 0;
}
