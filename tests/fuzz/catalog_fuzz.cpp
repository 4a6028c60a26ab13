// The platform's catalog document: decoding must never crash, and a document
// the decoder accepts can always be compacted for the page.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/decode.h"
#include "common/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto catalog = velmo::catalog::DecodeCatalog(bytes);
  if (catalog && !velmo::CompactJson(bytes)) std::abort();
  return 0;
}
