// Template substitution with values that may hold placeholders themselves:
// it always ends, and a result it gives stays within the template and the
// bytes it may splice in; a template that never finishes is an error.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "steps/substitute.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::map<std::string, std::string> vars;
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < count; ++i) {
    std::string key = input.ConsumeRandomLengthString(16);
    vars[std::move(key)] = input.ConsumeRandomLengthString(64);
  }
  const std::string tmpl = input.ConsumeRemainingBytesAsString();
  const auto out = velmo::steps::Substitute(tmpl, vars);
  if (out && out->size() > tmpl.size() + velmo::steps::kMaxSplicedBytes) std::abort();
  if (!out && out.error().message.find("template never finishes") == std::string::npos) std::abort();
  return 0;
}
