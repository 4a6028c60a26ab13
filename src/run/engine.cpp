#include "run/engine.h"

#include <fmt/format.h>

#include "api/client.h"
#include "common/utf8.h"
#include "run/reporting.h"
#include "run/run.h"
#include "steps/api_step.h"
#include "steps/script_step.h"
#include "steps/step_output.h"

namespace velmo::run {
namespace {

constexpr std::string_view kManualLine = "[manual step \xE2\x80\x94 operator action required]";

// Go-style %q: a double-quoted string with escapes for quotes, backslashes,
// control and unprintable characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // An invalid byte is written as \xNN.
    const size_t n = ValidUtf8Length(s.substr(i));
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const uint32_t cp = DecodeUtf8(s.substr(i), n);
    // Characters that are not printable: C1 controls, separators other than
    // the space, format characters and non-characters commonly met.
    const bool unprintable = (cp >= 0x80 && cp <= 0x9F) || cp == 0xA0 || cp == 0xAD || cp == 0x2028 ||
                             cp == 0x2029 || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
                             (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF ||
                             cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
                             cp == 0x3000;
    if (unprintable) {
      out += cp <= 0xFFFF ? fmt::format("\\u{:04x}", cp) : fmt::format("\\U{:08x}", cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string UnsupportedKindMessage(const std::string& kind) { return "unsupported step kind " + Quote(kind); }

namespace {

// A step's output within its run.
class StepOutputOfRun final : public steps::StepOutput {
 public:
  StepOutputOfRun(Run& run, size_t step) : run_(run), step_(step) {}
  void AppendLine(std::string_view line) override { run_.AppendOutput(step_, line); }
  void AppendPiece(std::string_view line, LinePiece piece) override { run_.AppendOutput(step_, line, piece); }
  void SetResult(const std::string& key, std::string value) override { run_.SetResult(key, std::move(value)); }
  std::stop_token StopToken() const override { return run_.StopToken(); }

 private:
  Run& run_;
  const size_t step_;
};

}  // namespace

std::map<std::string, std::string> BuildVariables(const Run& run, const RunInputs& inputs) {
  std::map<std::string, std::string> vars = inputs.variables;
  vars["organizationId"] = inputs.context.organizationId;
  vars["tenantId"] = inputs.context.tenantId;
  for (auto& [key, value] : run.Results()) vars[key] = std::move(value);
  return vars;
}

void RunFeature(Run& run, const RunInputs& inputs) {
  const std::string& featureId = inputs.feature.id;
  // Messages leave the machine only with the run's secrets masked.
  const auto report = [&](size_t step, const std::string& status, std::string_view message) {
    ReportStep(inputs.client.get(), featureId, inputs.feature.steps[step].id, status, run.Mask(message));
  };
  // A cancel reports the step it ended at once, on the cancelling thread,
  // while a running step is still being wound down here. (Between two steps
  // it ends the next one, which is reported failed without having started.)
  std::stop_callback onCancel(run.StopToken(), [&] {
    if (const auto step = run.CancelledStep()) report(*step, "failed", kCancelledMessage);
  });

  for (size_t i = 0; i < inputs.feature.steps.size(); ++i) {
    const catalog::Step& step = inputs.feature.steps[i];
    // Done in an earlier run: not run again, not reported.
    if (run.Skipped(i)) continue;
    StepOutputOfRun output(run, i);
    // A cancel has ended the run, and this step, already.
    if (!run.StartStep(i)) return;
    report(i, "started", "");

    Status outcome;
    if (step.kind == "api") {
      outcome = steps::RunApiStep(step, BuildVariables(run, inputs), inputs.client.get(), output);
    } else if (step.kind == "bash" || step.kind == "powershell") {
      outcome = steps::RunScriptStep(step, BuildVariables(run, inputs), inputs.scratchDir, output, inputs.download);
    } else if (step.kind == "manual") {
      output.AppendLine(kManualLine);
      if (!step.manualInstructions.empty()) output.AppendLine(step.manualInstructions);
    } else {
      outcome = Fail(ErrorKind::kUnsupportedKind, UnsupportedKindMessage(step.kind));
    }

    // A cancel has ended the step, and the run, already.
    if (!run.FinishStep(i, outcome)) return;
    if (outcome) {
      report(i, "success", "");
      continue;
    }
    const std::string& message = outcome.error().message;
    output.AppendLine("ERROR: " + message);
    report(i, "failed", message);
    if (step.optional) continue;
    run.Finish(RunStatus::kFailed);
    return;
  }

  // Past the last step a cancel changes nothing: the write-back is made and
  // the run ends with its real outcome.
  if (!inputs.feature.writesBack.empty()) WriteBack(run, inputs.client.get(), inputs.feature);
  run.Finish(RunStatus::kSuccess);
}

}  // namespace velmo::run
