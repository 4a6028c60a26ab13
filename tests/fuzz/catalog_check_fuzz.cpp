// The catalog checker on any document: it must never crash, and it must agree
// with the decoder: a document the decoder refuses always has an error, and
// one without any error always decodes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalog/check.h"
#include "catalog/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  velmo::catalog::CheckOptions options;
  // Scripts "fetched" without a network: some fail, the others have a digest.
  options.scriptDigest = [](const std::string& url) -> velmo::Result<std::string> {
    if (url.size() % 3 == 0) return velmo::Fail("HTTP 404");
    return std::string(64, url.size() % 2 == 0 ? 'a' : 'B');
  };
  bool anyError = false;
  for (const auto& finding : velmo::catalog::CheckCatalog(bytes, options)) {
    if (finding.message.empty()) std::abort();
    anyError = anyError || finding.severity == velmo::catalog::Severity::kError;
  }
  const bool decodes = velmo::catalog::DecodeCatalog(bytes).has_value();
  if (!decodes && !anyError) std::abort();
  return 0;
}
