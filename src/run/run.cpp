#include "run/run.h"

#include "common/json_text.h"
#include "common/trim.h"

namespace velmo::run {

namespace {
constexpr std::string_view kResultMarker = "##VELMO-RESULT##";
}

std::optional<ResultMarker> ParseResultMarker(std::string_view entry) {
  if (!entry.starts_with(kResultMarker)) return std::nullopt;
  const std::string_view rest = TrimSpace(entry.substr(kResultMarker.size()));
  const size_t eq = rest.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  const std::string_view key = TrimSpace(rest.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return ResultMarker{std::string(key), std::string(TrimSpace(rest.substr(eq + 1)))};
}

void AppendOutput(RunState& run, StepState& step, std::string_view entry) {
  auto marker = ParseResultMarker(entry);
  std::string encoded;
  encoded.reserve(entry.size() + 2);
  AppendJsonStringContent(encoded, entry);
  encoded += "\\n";
  std::lock_guard lock(run.mu);
  step.Output.append(entry).append("\n");
  step.outputJSON += encoded;
  if (marker) run.Results[std::move(marker->key)] = std::move(marker->value);
}

}  // namespace velmo::run
