#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo::run {

// A key and value read from a result marker line.
struct ResultMarker {
  std::string key;
  std::string value;
};

// The result a line reports, when it is a result marker line: the first 16
// bytes are "##VELMO-RESULT##", then (trimmed) a key, the first "=", a value.
std::optional<ResultMarker> ParseResultMarker(std::string_view line);

}  // namespace velmo::run
