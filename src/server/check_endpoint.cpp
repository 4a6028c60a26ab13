#include "preflight/checks.h"
#include "preflight/probes.h"
#include "server/json_reply.h"
#include "server/run_request.h"
#include "server/server.h"

namespace velmo::server {

// POST /local/check: what a run of the feature with these values would need,
// and what it would do, without running anything.
void Server::HandleCheck(const httplib::Request& req, httplib::Response& res) {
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
  const catalog::Feature* feature = FindFeature(connection->catalog, request->featureId);
  if (feature == nullptr) {
    WriteError(res, 404, "unknown feature");
    return;
  }
  const preflight::CheckInputs inputs{
      .feature = *feature,
      .variables = std::move(request->variables),
      .context = connection->catalog.context,
      .client = connection->client,
      .tempDir = tmpDir_,
      .download = {},
      .probeTimeout = preflight::kProbeTimeout,
      .freeSpace = {},
  };
  WriteJson(res, 200, preflight::CheckReply(inputs));
}

}  // namespace velmo::server
