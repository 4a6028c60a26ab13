#include "run/status.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "run/diagnosis.h"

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

void EncodedReply::AddText(std::string text) {
  if (text.empty()) return;
  // Texts that follow each other are kept as one piece.
  if (!pieces_.empty() && !pieces_.back().block) {
    pieces_.back().text += text;
  } else {
    starts_.push_back(size_);
    pieces_.push_back(Piece{.text = {}, .block = nullptr, .from = 0});
    pieces_.back().text = std::move(text);
  }
  size_ = starts_.back() + pieces_.back().text.size();
}

void EncodedReply::AddBlock(std::shared_ptr<const OutputBlock> block, size_t from) {
  if (from >= block->encoded.size()) return;
  starts_.push_back(size_);
  size_ += block->encoded.size() - from;
  pieces_.push_back(Piece{.text = {}, .block = std::move(block), .from = from});
}

size_t EncodedReply::PieceAt(size_t offset) const {
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  return it == starts_.begin() ? 0 : static_cast<size_t>(it - starts_.begin()) - 1;
}

std::string EncodedReply::Text() const {
  std::string out;
  out.reserve(size_);
  WriteFrom(0, [&out](std::string_view bytes) {
    out += bytes;
    return true;
  });
  return out;
}

namespace {

// A failed step's "diagnosis" member, when its failure is a known one.
void AppendDiagnosis(std::string& out, const RunSnapshot::Step& step) {
  const auto diagnosis = DiagnoseStep(step);
  if (!diagnosis) return;
  out += ",\"diagnosis\":{\"cause\":";
  AppendJsonString(out, diagnosis->cause);
  out += ",\"fix\":";
  AppendJsonString(out, diagnosis->fix);
  out += '}';
}

}  // namespace

EncodedReply EncodeStatusReply(const RunSnapshot& snapshot, const std::vector<size_t>* since) {
  nlohmann::json head;
  head["done"] = snapshot.done;
  head["featureId"] = snapshot.featureId;
  head["id"] = snapshot.id;
  head["results"] = snapshot.results;
  head["status"] = std::string(StatusName(snapshot.status));
  std::string out = EncodeJson(head);
  out.pop_back();  // the closing brace; "steps" follows
  out += ",\"steps\":[";

  EncodedReply reply;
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
    reply.AddText(std::move(out));
    out.clear();
    const auto& blocks = step.output.Blocks();
    const OutputView::Position at =
        step.output.Locate(since == nullptr || i >= since->size() ? 0 : (*since)[i]);
    for (size_t b = at.block; b < blocks.size(); ++b) reply.AddBlock(blocks[b], b == at.block ? at.encoded : 0);
    out += '"';
    if (since != nullptr) {
      fmt::format_to(std::back_inserter(out), ",\"outputOffset\":{},\"outputLength\":{}", at.rawOffset,
                     step.output.RawSize());
      if (step.startedAt) fmt::format_to(std::back_inserter(out), ",\"startedAt\":\"{}\"", FormatTime(*step.startedAt));
      if (step.finishedAt) {
        fmt::format_to(std::back_inserter(out), ",\"finishedAt\":\"{}\"", FormatTime(*step.finishedAt));
      }
    }
    if (!step.error.empty()) {
      out += ",\"error\":";
      AppendJsonString(out, step.error);
      if (since != nullptr) {
        out += ",\"errorKind\":";
        AppendJsonString(out, ErrorKindName(step.errorKind));
        if (step.errorCode != 0) fmt::format_to(std::back_inserter(out), ",\"errorCode\":{}", step.errorCode);
      }
    }
    if (since != nullptr) AppendDiagnosis(out, step);
    out += '}';
  }
  out += ']';
  if (since != nullptr) {
    out += ",\"writeBack\":";
    AppendJsonString(out, WriteBackName(snapshot.writeBack));
    if (snapshot.writeBack == WriteBackOutcome::kFailed) {
      const Error& error = snapshot.writeBackError;
      out += ",\"writeBackError\":";
      AppendJsonString(out, error.message);
      if (error.code != 0) fmt::format_to(std::back_inserter(out), ",\"writeBackErrorCode\":{}", error.code);
      out += ",\"writeBackErrorKind\":";
      AppendJsonString(out, ErrorKindName(error.kind));
    }
  }
  out += "}\n";
  reply.AddText(std::move(out));
  return reply;
}

namespace {

std::string Encode(const RunSnapshot& snapshot, const std::vector<size_t>* since) {
  std::string text = EncodeStatusReply(snapshot, since).Text();
  text.pop_back();  // the answer's line feed
  return text;
}

}  // namespace

std::string EncodeStatus(const RunSnapshot& snapshot) { return Encode(snapshot, nullptr); }

std::string EncodeStatus(const RunSnapshot& snapshot, const std::vector<size_t>& since) {
  return Encode(snapshot, &since);
}

}  // namespace velmo::run
