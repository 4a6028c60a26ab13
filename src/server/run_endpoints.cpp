#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/client.h"
#include "journal/journal.h"
#include "journal/run_recorder.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "run/engine.h"
#include "run/reporting.h"
#include "run/run.h"
#include "run/status.h"
#include "server/json_reply.h"
#include "server/run_request.h"
#include "server/server.h"

namespace velmo::server {
namespace {

// The byte counts of a since parameter, one per step: a count that is not a
// plain decimal number is 0, one too large for the type is the largest.
std::vector<size_t> ParseSince(std::string_view text) {
  std::vector<size_t> counts;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    const std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    size_t value = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (ec == std::errc::result_out_of_range && item.find_first_not_of("0123456789") == std::string_view::npos) {
      value = std::numeric_limits<size_t>::max();
    } else if (ec != std::errc() || end != item.data() + item.size()) {
      value = 0;
    }
    counts.push_back(value);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return counts;
}

// Writes a status reply as a JSON answer straight from its pieces, so that
// the output's blocks are never copied into one string. Small pieces (a
// step's fields, short outputs) are gathered into writes of up to 64 KiB: a
// socket write per piece would cost a system call each, and a run of small
// writes stalls on the client's delayed acknowledgements. (An answer of known
// length from a provider is also left uncompressed: compressing megabytes for
// a loopback client costs far more time than sending them.)
void WriteStatusReply(httplib::Response& res, run::EncodedReply reply) {
  auto shared = std::make_shared<const run::EncodedReply>(std::move(reply));
  res.status = 200;
  res.set_content_provider(shared->Size(), "application/json",
                           [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                             constexpr size_t kGather = 64 * 1024;
                             std::string gathered;
                             size_t left = length;
                             bool failed = false;
                             const auto flush = [&] {
                               if (!gathered.empty() && !sink.write(gathered.data(), gathered.size())) failed = true;
                               gathered.clear();
                               return !failed;
                             };
                             const bool complete = shared->WriteFrom(offset, [&](std::string_view bytes) {
                               bytes = bytes.substr(0, left);
                               left -= bytes.size();
                               if (gathered.size() + bytes.size() > kGather && !flush()) return false;
                               if (bytes.size() >= kGather) {
                                 if (!sink.write(bytes.data(), bytes.size())) failed = true;
                               } else {
                                 gathered.append(bytes);
                               }
                               return !failed && left > 0;
                             });
                             return flush() && (complete || left == 0);
                           });
}

}  // namespace

std::optional<Server::FeatureRequest> Server::ReadFeatureRequest(const httplib::Request& req,
                                                                httplib::Response& res) const {
  auto request = ParseRunRequest(req.body);
  if (!request) {
    WriteError(res, 400, "bad request");
    return std::nullopt;
  }
  auto connection = CurrentConnection();
  if (!connection) {
    WriteError(res, 409, "not connected");
    return std::nullopt;
  }
  const catalog::Feature* feature = FindFeature(connection->catalog, request->featureId);
  if (feature == nullptr) {
    WriteError(res, 404, "unknown feature");
    return std::nullopt;
  }
  return FeatureRequest{.request = std::move(*request), .connection = std::move(connection), .feature = feature};
}

void Server::HandleRun(const httplib::Request& req, httplib::Response& res) {
  auto asked = ReadFeatureRequest(req, res);
  if (!asked) return;
  RunRequest& request = asked->request;
  const std::shared_ptr<const Connection>& connection = asked->connection;
  const catalog::Feature* const feature = asked->feature;

  // A retry carries on from a failed run of the same feature.
  std::shared_ptr<run::Run> earlier;
  run::RunSnapshot earlierState;
  if (!request.resumeFrom.empty()) {
    earlier = FindRun(request.resumeFrom);
    if (!earlier) {
      WriteError(res, 404, "no such run");
      return;
    }
    earlierState = earlier->Snapshot();
    if (earlierState.featureId != feature->id) {
      WriteError(res, 409, fmt::format("run {} is of feature {}, not {}", earlierState.id, earlierState.featureId,
                                       feature->id));
      return;
    }
    if (!earlierState.done) {
      WriteError(res, 409, fmt::format("run {} has not ended yet", earlierState.id));
      return;
    }
    if (earlierState.status != run::RunStatus::kFailed) {
      WriteError(res, 409, fmt::format("run {} did not fail: it ended \"{}\"", earlierState.id,
                                       run::StatusName(earlierState.status)));
      return;
    }
  }

  std::string id;
  {
    MutexLock lock(mu_);
    id = fmt::format("run-{}", ++runSeq_);
  }
  // A retry masks the values the earlier run masked too: its results and
  // what the platform echoes may still hold them.
  std::vector<std::string> secrets = run::SecretValues(*feature, request.variables);
  if (earlier) secrets.insert(secrets.end(), earlier->Secrets().begin(), earlier->Secrets().end());
  auto run = std::make_shared<run::Run>(id, *feature, std::move(secrets));
  // An ended run changes no more, so its results belong with the snapshot.
  if (earlier) run->ResumeFrom(earlierState, earlier->Results());
  run::RunInputs inputs{
      .variables = std::move(request.variables),
      .client = connection->client,
      .feature = *feature,
      .context = connection->catalog.context,
      // Each run keeps its script files apart from those of other runs.
      .scratchDir = platform::JoinPath(tmpDir_, id),
      .download = {},
      // Steps' children are told the proxy the system would use for the
      // platform's address.
      .network = {.platformUrl = connection->client ? connection->client->Base() : "", .source = {}},
      .observer = nullptr,
  };
  // The run's records go to the audit journal as it runs.
  std::shared_ptr<journal::RunRecorder> recorder;
  if (journal_ != nullptr) {
    recorder = std::make_shared<journal::RunRecorder>(
        *journal_, journal::RunContext{.feature = *feature,
                                       .organizationId = connection->catalog.context.organizationId,
                                       .catalogSha256 = connection->catalogSha256,
                                       .variables = inputs.variables});
    inputs.observer = recorder.get();
  }

  // The run joins the table only once its thread is on its way, so that no
  // run stays "running" for ever behind a thread that never started.
  runTasks_.Add();
  try {
    std::thread([this, run, recorder, inputs = std::move(inputs)] {
      run::RunFeature(*run, inputs);
      runTasks_.Done();
    }).detach();
  } catch (const std::system_error& e) {
    runTasks_.Done();
    WriteError(res, 500, fmt::format("start run: {}", e.what()));
    return;
  }
  {
    MutexLock lock(mu_);
    runs_.push_back(run);
  }
  WriteJson(res, 200, nlohmann::json{{"runId", id}});
}

void Server::HandleRunStatus(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.has_param("id") ? req.get_param_value("id") : "";
  const auto run = FindRun(id);
  if (!run) {
    WriteError(res, 404, "no such run");
    return;
  }
  std::vector<size_t> since;
  if (req.has_param("since")) since = ParseSince(req.get_param_value("since"));
  WriteStatusReply(res, run::EncodeStatusReply(run->Snapshot(), req.has_param("since") ? &since : nullptr));
}

// The runs in the order they joined the table, the order they started in: the
// page takes a feature's last one for its latest.
void Server::HandleRuns(const httplib::Request&, httplib::Response& res) {
  std::vector<std::shared_ptr<run::Run>> runs;
  {
    MutexLock lock(mu_);
    runs = runs_;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : runs) {
    const run::RunSummary summary = r->Summary();
    nlohmann::json entry{{"cancelled", summary.cancelled},
                         {"done", summary.done},
                         {"featureId", summary.featureId},
                         {"id", summary.id},
                         {"startedAt", run::FormatTime(summary.startedAt)},
                         {"status", std::string(run::StatusName(summary.status))}};
    if (summary.finishedAt) entry["finishedAt"] = run::FormatTime(*summary.finishedAt);
    list.push_back(std::move(entry));
  }
  WriteJson(res, 200, nlohmann::json{{"runs", std::move(list)}});
}

// The lines of a step's output that hold a text: {"complete", "count",
// "lines"}, the lines numbered from 1 (see OutputView::Search). The output
// searched is the stored one, where secrets are already masked, so a secret
// is never found. Bounded: at most kSearchLines numbers from the line given
// by "from" on, and kSearchTime of looking.
void Server::HandleRunSearch(const httplib::Request& req, httplib::Response& res) {
  constexpr size_t kMaxQuery = 1024;
  constexpr size_t kSearchLines = 1000;
  constexpr std::chrono::seconds kSearchTime{2};
  const auto run = FindRun(req.has_param("id") ? req.get_param_value("id") : "");
  if (!run) {
    WriteError(res, 404, "no such run");
    return;
  }
  const std::string query = req.has_param("q") ? req.get_param_value("q") : "";
  if (query.empty()) {
    WriteError(res, 400, "q is required");
    return;
  }
  if (query.size() > kMaxQuery) {
    WriteError(res, 400, fmt::format("q is longer than {} bytes", kMaxQuery));
    return;
  }
  size_t from = 1;
  if (req.has_param("from")) {
    const std::string text = req.get_param_value("from");
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), from);
    if (ec != std::errc() || end != text.data() + text.size()) {
      WriteError(res, 400, "from must be a line number");
      return;
    }
  }
  const std::string stepId = req.has_param("step") ? req.get_param_value("step") : "";
  const run::RunSnapshot snapshot = run->Snapshot();
  const auto step = std::find_if(snapshot.steps.begin(), snapshot.steps.end(),
                                 [&](const run::RunSnapshot::Step& s) { return s.info.id == stepId; });
  if (step == snapshot.steps.end()) {
    WriteError(res, 404, "no such step");
    return;
  }
  const run::LineSearch found =
      step->output.Search(query, from, kSearchLines, std::chrono::steady_clock::now() + kSearchTime);
  WriteJson(res, 200, nlohmann::json{{"complete", found.complete}, {"count", found.count}, {"lines", found.lines}});
}

void Server::HandleRunCancel(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.has_param("id") ? req.get_param_value("id") : "";
  const auto run = FindRun(id);
  if (!run) {
    WriteError(res, 404, "no such run");
    return;
  }
  switch (run->Cancel()) {
    case run::Run::CancelOutcome::kCancelled:
      WriteJson(res, 200, nlohmann::json{{"ok", true}});
      return;
    case run::Run::CancelOutcome::kFinishing:
      // Its steps are over; the run ends with its real outcome.
      WriteError(res, 409, "run already finishing");
      return;
    case run::Run::CancelOutcome::kAlreadyEnded:
      WriteError(res, 409, "run already ended");
      return;
  }
}

// The run's records from the audit journal, as JSON Lines.
void Server::HandleRunJournal(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.has_param("id") ? req.get_param_value("id") : "";
  if (!FindRun(id)) {
    WriteError(res, 404, "no such run");
    return;
  }
  if (journal_ == nullptr) {
    WriteError(res, 404, "no journal");
    return;
  }
  auto text = platform::ReadWholeFile(journal_->Path());
  if (!text) {
    WriteError(res, 500, "read journal: " + text.error().message);
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(journal::RunRecords(*text, id), "application/x-ndjson; charset=utf-8");
}

int Server::StopRuns(std::chrono::milliseconds reportWait, std::chrono::milliseconds taskWait) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<run::Run>> runs;
  {
    MutexLock lock(mu_);
    runs = runs_;
  }
  int cancelled = 0;
  int finishing = 0;  // past their last step: they get the same time to end by themselves
  for (const auto& r : runs) {
    switch (r->Cancel()) {
      case run::Run::CancelOutcome::kCancelled: ++cancelled; break;
      case run::Run::CancelOutcome::kFinishing: ++finishing; break;
      case run::Run::CancelOutcome::kAlreadyEnded: break;
    }
  }
  if (cancelled == 0 && finishing == 0) return 0;
  run::WaitForReports(reportWait);
  runTasks_.WaitUntilNone(start + taskWait);
  return cancelled;
}

std::shared_ptr<run::Run> Server::FindRun(const std::string& id) const {
  MutexLock lock(mu_);
  // A session holds a handful of runs: a look along them is all it takes.
  const auto it = std::find_if(runs_.begin(), runs_.end(), [&id](const auto& r) { return r->Id() == id; });
  return it == runs_.end() ? nullptr : *it;
}

}  // namespace velmo::server
