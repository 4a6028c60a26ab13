#include <memory>

#include <fmt/format.h>

#include "api/client.h"
#include "catalog/catalog.h"
#include "catalog/decode.h"
#include "common/json_text.h"
#include "common/trim.h"
#include "platform/crypto.h"
#include "server/connect_failure.h"
#include "server/connect_request.h"
#include "server/json_reply.h"
#include "server/server.h"

namespace velmo::server {
namespace {

// A connect refused at the platform: {"error", "platformStatus" (when the
// platform answered), "reason"}.
void WriteConnectFailure(httplib::Response& res, int status, const std::string& message,
                         const ConnectFailure& failure) {
  nlohmann::json reply{{"error", message}, {"reason", std::string(failure.reason)}};
  if (failure.platformStatus != 0) reply["platformStatus"] = failure.platformStatus;
  WriteJson(res, status, reply);
}

}  // namespace

void Server::HandleConnect(const httplib::Request& req, httplib::Response& res) {
  const auto input = ReadConnectRequest(req.body);
  if (!input) {
    WriteError(res, 400, "bad request");
    return;
  }
  const std::string base = NormalizeApiBase(input->apiBase);
  const std::string key(TrimSpace(input->apiKey));
  if (key.empty()) {
    WriteError(res, 400, "API key is required");
    return;
  }

  // The probe carries no organization id; no lock is held while it fetches.
  const auto probe = api::Client::New(base, key, "");
  auto body = probe->Get("setup/catalog");
  // A catalog past the client's ceiling was refused before the rest of it was
  // read; the platform answered, but not with a catalog the wizard takes.
  if (!body && body.error().kind == ErrorKind::kTooLarge) {
    WriteConnectFailure(res, 502, fmt::format("catalog too large: more than {} bytes", api::kMaxReplyBytes),
                        kCatalogTooLarge);
    return;
  }
  if (!body) {
    WriteConnectFailure(res, 401, "Could not connect / authenticate: " + body.error().message,
                        FetchFailure(body.error(), probe->UrlFor("setup/catalog")));
    return;
  }
  auto catalog = catalog::DecodeCatalog(*body);
  if (!catalog) {
    WriteConnectFailure(res, 502, "Unexpected catalog response: " + catalog.error().message, kNotACatalog);
    return;
  }
  // The decoder accepted the text, so compacting it cannot fail; checked all
  // the same before anything is kept.
  auto compact = CompactJson(*body);
  if (!compact) {
    WriteConnectFailure(res, 502, "Unexpected catalog response: " + compact.error().message, kNotACatalog);
    return;
  }

  const auto digest = platform::Sha256(*body);
  auto connection = std::make_shared<const Connection>(Connection{
      .client = api::Client::New(base, key, catalog->context.organizationId),
      .catalog = std::move(*catalog),
      .catalogText = std::move(*body),
      .catalogSha256 = digest ? platform::HexLower(*digest) : std::string(),
  });
  {
    MutexLock lock(mu_);
    connection_ = std::move(connection);
  }
  WriteEncodedJson(res, 200, "{\"catalog\":" + *compact + ",\"ok\":true}");
}

void Server::HandleCatalog(const httplib::Request&, httplib::Response& res) {
  const auto connection = CurrentConnection();
  if (!connection) {
    WriteError(res, 409, "not connected");
    return;
  }
  res.status = 200;
  res.set_content(connection->catalogText, "application/json");
}

std::shared_ptr<const Connection> Server::CurrentConnection() const {
  MutexLock lock(mu_);
  return connection_;
}

}  // namespace velmo::server
