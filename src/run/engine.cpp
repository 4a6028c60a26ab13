#include "run/engine.h"

#include <fmt/format.h>

#include "api/client.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "steps/api_step.h"
#include "run/reporting.h"
#include "run/run.h"
#include "steps/script_step.h"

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

std::shared_ptr<RunState> NewRun(std::string id, const catalog::Feature& feature) {
  auto run = std::make_shared<RunState>();
  run->ID = std::move(id);
  run->FeatureID = feature.ID;
  run->Status = "running";
  run->Steps.reserve(feature.Steps.size());
  for (const auto& s : feature.Steps) {
    auto step = std::make_unique<StepState>();
    step->ID = s.ID;
    step->Label = s.Label;
    step->Kind = s.Kind;
    step->Status = "pending";
    run->Steps.push_back(std::move(step));
  }
  return run;
}

std::map<std::string, std::string> BuildVariables(const RunState& run, const RunInputs& inputs) {
  std::map<std::string, std::string> vars = inputs.variables;
  vars["organizationId"] = inputs.context.OrganizationID;
  vars["tenantId"] = inputs.context.TenantID;
  std::lock_guard lock(run.mu);
  for (const auto& [key, value] : run.Results) vars[key] = value;
  return vars;
}

void RunFeature(const std::shared_ptr<RunState>& runPtr, const RunInputs& inputs) {
  RunState& run = *runPtr;
  const std::string& featureId = inputs.feature.ID;
  for (size_t i = 0; i < inputs.feature.Steps.size(); ++i) {
    const catalog::Step& catStep = inputs.feature.Steps[i];
    StepState& step = *run.Steps[i];
    {
      std::lock_guard lock(run.mu);
      step.Status = "running";
    }
    ReportStep(inputs.client, featureId, step.ID, "started", "");

    Status outcome;
    if (catStep.Kind == "api") {
      outcome = steps::RunApiStep(run, step, BuildVariables(run, inputs), inputs.client, catStep);
    } else if (catStep.Kind == "bash" || catStep.Kind == "powershell") {
      outcome = steps::RunScriptStep(run, step, BuildVariables(run, inputs), catStep, inputs.scratchDir);
    } else if (catStep.Kind == "manual") {
      AppendOutput(run, step, kManualLine);
      if (!catStep.ManualInstructions.empty()) AppendOutput(run, step, catStep.ManualInstructions);
    } else {
      outcome = Fail(UnsupportedKindMessage(catStep.Kind));
    }

    {
      std::lock_guard lock(run.mu);
      if (outcome) {
        step.Status = "success";
      } else {
        step.Status = "failed";
        step.Err = outcome.error().message;
      }
    }
    if (outcome) {
      ReportStep(inputs.client, featureId, step.ID, "success", "");
      continue;
    }
    const std::string& message = outcome.error().message;
    AppendOutput(run, step, "ERROR: " + message);
    ReportStep(inputs.client, featureId, step.ID, "failed", message);
    if (catStep.Optional) continue;
    std::lock_guard lock(run.mu);
    run.Status = "failed";
    run.Done = true;
    return;
  }

  if (!inputs.feature.WritesBack.empty()) WriteBack(run, inputs.client, inputs.feature);
  std::lock_guard lock(run.mu);
  run.Status = "success";
  run.Done = true;
}

std::string Snapshot(const RunState& run) {
  struct StepCopy {
    std::string status;
    std::string outputJSON;
    std::string err;
  };
  bool done;
  std::string status;
  std::vector<StepCopy> steps;
  std::map<std::string, std::string> results;
  {
    std::lock_guard lock(run.mu);
    done = run.Done;
    status = run.Status;
    results = run.Results;
    steps.reserve(run.Steps.size());
    for (const auto& s : run.Steps) steps.push_back(StepCopy{s->Status, s->outputJSON, s->Err});
  }
  // Members in sorted order; each step's members in the order of its fields.
  // The output is already encoded; everything else is encoded here.
  nlohmann::json head;
  head["done"] = done;
  head["featureId"] = run.FeatureID;
  head["id"] = run.ID;
  head["results"] = results;
  head["status"] = std::move(status);
  std::string out = EncodeJson(head);
  out.pop_back();  // the closing brace; "steps" follows
  out += ",\"steps\":[";
  for (size_t i = 0; i < steps.size(); ++i) {
    const StepState& fixed = *run.Steps[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    AppendJsonString(out, fixed.ID);
    out += ",\"label\":";
    AppendJsonString(out, fixed.Label);
    out += ",\"kind\":";
    AppendJsonString(out, fixed.Kind);
    out += ",\"status\":";
    AppendJsonString(out, steps[i].status);
    out += ",\"output\":\"";
    out += steps[i].outputJSON;
    out += '"';
    if (!steps[i].err.empty()) {
      out += ",\"error\":";
      AppendJsonString(out, steps[i].err);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace velmo::run
