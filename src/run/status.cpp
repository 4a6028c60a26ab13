#include "run/status.h"

#include <chrono>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace velmo::run {

std::string FormatTime(Clock::time_point at) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(at);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

namespace {

std::string Encode(const RunSnapshot& snapshot, const std::vector<size_t>* since) {
  nlohmann::json head;
  head["done"] = snapshot.done;
  head["featureId"] = snapshot.featureId;
  head["id"] = snapshot.id;
  head["results"] = snapshot.results;
  head["status"] = std::string(StatusName(snapshot.status));
  std::string out = EncodeJson(head);

  size_t outputs = 0;
  if (since == nullptr) {
    for (const auto& step : snapshot.steps) outputs += step.output.EncodedSize();
  }
  out.reserve(out.size() + outputs + snapshot.steps.size() * 192);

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
    if (since == nullptr) {
      step.output.AppendEncodedTo(out);
      out += '"';
    } else {
      const size_t from = i < since->size() ? (*since)[i] : 0;
      const size_t offset = step.output.AppendEncodedFrom(from, out);
      fmt::format_to(std::back_inserter(out), "\",\"outputOffset\":{},\"outputLength\":{}", offset,
                     step.output.RawSize());
      if (step.startedAt) fmt::format_to(std::back_inserter(out), ",\"startedAt\":\"{}\"", FormatTime(*step.startedAt));
      if (step.finishedAt) {
        fmt::format_to(std::back_inserter(out), ",\"finishedAt\":\"{}\"", FormatTime(*step.finishedAt));
      }
    }
    if (!step.error.empty()) {
      out += ",\"error\":";
      AppendJsonString(out, step.error);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

std::string EncodeStatus(const RunSnapshot& snapshot) { return Encode(snapshot, nullptr); }

std::string EncodeStatus(const RunSnapshot& snapshot, const std::vector<size_t>& since) {
  return Encode(snapshot, &since);
}

}  // namespace velmo::run
