// The output line splitter with small buffers and arbitrary chunking: no byte
// is lost or invented, and no piece is larger than the buffer.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "process/line_splitter.h"

namespace {

// The bytes the splitter should deliver, run together: every line without its
// line feed and the one carriage return before it.
std::string Expected(const std::string& stream) {
  std::string out;
  size_t start = 0;
  while (start < stream.size()) {
    size_t end = stream.find('\n', start);
    if (end == std::string::npos) end = stream.size();
    std::string line = stream.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += line;
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const size_t initial = input.ConsumeIntegralInRange<size_t>(1, 16);
  const size_t max = input.ConsumeIntegralInRange<size_t>(std::max<size_t>(initial, 2), 64);  // the splitter needs 2
  const size_t chunk = input.ConsumeIntegralInRange<size_t>(1, 80);
  const bool viaSpace = input.ConsumeBool();
  const std::string stream = input.ConsumeRemainingBytesAsString();

  velmo::process::LineSplitter splitter(initial, max);
  std::string delivered;  // every delivery, run together
  const velmo::process::LineSplitter::Sink sink = [&](std::string_view line, velmo::LinePiece) {
    if (line.size() > max) std::abort();
    delivered.append(line);
  };
  for (size_t i = 0; i < stream.size(); i += chunk) {
    const std::string_view part = std::string_view(stream).substr(i, chunk);
    // Either as much as the free space takes, or one byte per commit.
    size_t done = 0;
    while (done < part.size()) {
      const auto space = splitter.Space();
      if (space.empty()) std::abort();
      const size_t n = viaSpace ? std::min(space.size(), part.size() - done) : 1;
      std::copy_n(part.data() + done, n, space.data());
      splitter.Commit(n, sink);
      done += n;
    }
  }
  splitter.Finish(sink);
  // Cut lines arrive as several deliveries, so only the bytes are compared.
  if (delivered != Expected(stream)) std::abort();
  return 0;
}
