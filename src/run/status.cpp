#include "run/status.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace velmo::run {

std::string EncodeStatus(const RunSnapshot& snapshot) {
  nlohmann::json head;
  head["done"] = snapshot.done;
  head["featureId"] = snapshot.featureId;
  head["id"] = snapshot.id;
  head["results"] = snapshot.results;
  head["status"] = std::string(StatusName(snapshot.status));
  std::string out = EncodeJson(head);

  size_t outputs = 0;
  for (const auto& step : snapshot.steps) outputs += step.output.EncodedSize();
  out.reserve(out.size() + outputs + snapshot.steps.size() * 128);

  out.pop_back();  // the closing brace; "steps" follows
  out += ",\"steps\":[";
  for (size_t i = 0; i < snapshot.steps.size(); ++i) {
    const RunSnapshot::Step& step = snapshot.steps[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    AppendJsonString(out, step.info.id);
    out += ",\"label\":";
    AppendJsonString(out, step.info.label);
    out += ",\"kind\":";
    AppendJsonString(out, step.info.kind);
    out += ",\"status\":";
    AppendJsonString(out, StatusName(step.status));
    out += ",\"output\":\"";
    step.output.AppendEncodedTo(out);
    out += '"';
    if (!step.error.empty()) {
      out += ",\"error\":";
      AppendJsonString(out, step.error);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace velmo::run
