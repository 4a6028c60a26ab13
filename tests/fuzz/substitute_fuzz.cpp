// Template substitution with values that may hold placeholders themselves:
// it always ends, within its size bound.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <algorithm>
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
  const std::string out = velmo::steps::Substitute(tmpl, vars);
  if (out.size() > std::max(tmpl.size(), velmo::steps::kMaxSubstitutedSize)) std::abort();
  return 0;
}
