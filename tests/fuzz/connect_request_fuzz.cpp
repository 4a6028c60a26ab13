// The body the page posts to /local/connect, and the API base made from it.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/connect_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto request = velmo::server::ReadConnectRequest(body)) {
    const std::string base = velmo::server::NormalizeApiBase(request->apiBase);
    if (!base.ends_with("/api")) std::abort();
  }
  return 0;
}
