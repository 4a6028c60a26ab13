// The body the page posts to /local/run.

#include <cstdint>
#include <string_view>

#include "server/run_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velmo::server::ParseRunRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
