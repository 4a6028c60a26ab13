#include <thread>

#include <fmt/format.h>

#include "platform/temp_dir.h"
#include "run/engine.h"
#include "server/run_request.h"
#include "run/run.h"
#include "server/server.h"
#include "server/json_reply.h"

namespace velmo::server {

void Server::HandleRun(const httplib::Request& req, httplib::Response& res) {
  auto request = ParseRunRequest(req.body);
  if (!request) {
    WriteError(res, 400, "bad request");
    return;
  }

  std::shared_ptr<run::RunState> run;
  run::RunInputs inputs;
  {
    std::lock_guard lock(mu);
    if (!cat) {
      WriteError(res, 409, "not connected");
      return;
    }
    const catalog::Feature* feature = nullptr;
    for (const auto& f : cat->Features) {
      if (f.ID == request->featureId) {
        feature = &f;
        break;
      }
    }
    if (feature == nullptr) {
      WriteError(res, 404, "unknown feature");
      return;
    }
    ++runSeq;
    run = run::NewRun(fmt::format("run-{}", runSeq), *feature);
    runs[run->ID] = run;
    inputs.client = client;
    inputs.feature = *feature;
    inputs.context = cat->context;
  }
  inputs.variables = std::move(request->variables);
  // Each run keeps its script files apart from those of other runs.
  inputs.scratchDir = platform::JoinPath(tmpDir, run->ID);

  std::thread([run, inputs = std::move(inputs)] { run::RunFeature(run, inputs); }).detach();
  WriteJson(res, 200, nlohmann::json{{"runId", run->ID}});
}

void Server::HandleRunStatus(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.has_param("id") ? req.get_param_value("id") : "";
  std::shared_ptr<run::RunState> run;
  {
    std::lock_guard lock(mu);
    if (auto it = runs.find(id); it != runs.end()) run = it->second;
  }
  if (!run) {
    WriteError(res, 404, "no such run");
    return;
  }
  WriteEncodedJson(res, 200, run::Snapshot(*run));
}

}  // namespace velmo::server
