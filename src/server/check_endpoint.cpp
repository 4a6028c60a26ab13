#include "preflight/checks.h"
#include "preflight/probes.h"
#include "server/json_reply.h"
#include "server/server.h"

namespace velmo::server {

// POST /local/check: what a run of the feature with these values would need,
// and what it would do, without running anything.
void Server::HandleCheck(const httplib::Request& req, httplib::Response& res) {
  auto asked = ReadFeatureRequest(req, res);
  if (!asked) return;
  const preflight::CheckInputs inputs{
      .feature = *asked->feature,
      .variables = std::move(asked->request.variables),
      .context = asked->connection->catalog.context,
      .client = asked->connection->client,
      .tempDir = tmpDir_,
      .download = {},
      .probeTimeout = preflight::kProbeTimeout,
      .freeSpace = {},
  };
  WriteJson(res, 200, preflight::CheckReply(inputs));
}

}  // namespace velmo::server
