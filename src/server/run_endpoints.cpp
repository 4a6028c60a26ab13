#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/paths.h"
#include "run/engine.h"
#include "run/run.h"
#include "run/status.h"
#include "server/json_reply.h"
#include "server/run_request.h"
#include "server/server.h"

namespace velmo::server {

void Server::HandleRun(const httplib::Request& req, httplib::Response& res) {
  auto request = ParseRunRequest(req.body);
  if (!request) {
    WriteError(res, 400, "bad request");
    return;
  }

  const auto connection = CurrentConnection();
  if (!connection) {
    WriteError(res, 409, "not connected");
    return;
  }
  const catalog::Feature* feature = nullptr;
  for (const auto& f : connection->catalog.features) {
    if (f.id == request->featureId) {
      feature = &f;
      break;
    }
  }
  if (feature == nullptr) {
    WriteError(res, 404, "unknown feature");
    return;
  }

  std::string id;
  {
    MutexLock lock(mu_);
    id = fmt::format("run-{}", ++runSeq_);
  }
  auto run = std::make_shared<run::Run>(id, *feature);
  run::RunInputs inputs{
      .variables = std::move(request->variables),
      .client = connection->client,
      .feature = *feature,
      .context = connection->catalog.context,
      // Each run keeps its script files apart from those of other runs.
      .scratchDir = platform::JoinPath(tmpDir_, id),
      .download = {},
  };

  // The run joins the table only once its thread is on its way, so that no
  // run stays "running" for ever behind a thread that never started.
  try {
    std::thread([run, inputs = std::move(inputs)] { run::RunFeature(*run, inputs); }).detach();
  } catch (const std::system_error& e) {
    WriteError(res, 500, fmt::format("start run: {}", e.what()));
    return;
  }
  {
    MutexLock lock(mu_);
    runs_[id] = run;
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
  WriteEncodedJson(res, 200, run::EncodeStatus(run->Snapshot()));
}

std::shared_ptr<run::Run> Server::FindRun(const std::string& id) const {
  MutexLock lock(mu_);
  const auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : it->second;
}

}  // namespace velmo::server
