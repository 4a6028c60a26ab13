#include "run/result_marker.h"

#include "common/trim.h"

namespace velmo::run {
namespace {
constexpr std::string_view kResultMarker = "##VELMO-RESULT##";
}

std::optional<ResultMarker> ParseResultMarker(std::string_view line) {
  if (!line.starts_with(kResultMarker)) return std::nullopt;
  const std::string_view rest = TrimSpace(line.substr(kResultMarker.size()));
  const size_t eq = rest.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  const std::string_view key = TrimSpace(rest.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return ResultMarker{std::string(key), std::string(TrimSpace(rest.substr(eq + 1)))};
}

}  // namespace velmo::run
