#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "api/client.h"
#include "catalog/catalog.h"
#include "catalog/decode.h"
#include "common/json_text.h"
#include "common/trim.h"
#include "platform/crypto.h"
#include "server/connect_failure.h"
#include "server/connect_request.h"
#include "server/http_server.h"
#include "server/json_reply.h"
#include "server/server.h"

namespace velmo::server {
namespace {

// How often a connect waiting for the platform looks whether its client is
// still there.
constexpr std::chrono::milliseconds kClientCheck{50};

// GET of path on a thread of its own while this worker looks whether its
// client is still there; none once the client has left (the fetch is
// abandoned at once). Without a thread to spare, the fetch runs here.
std::optional<Result<std::string>> FetchWhileClientWaits(const api::Client& client, std::string_view path) {
  std::stop_source abandon;
  std::future<Result<std::string>> fetch;
  try {
    fetch = std::async(std::launch::async, [&client, path, stop = abandon.get_token()] { return client.Get(path, stop); });
  } catch (const std::system_error&) {
    return client.Get(path);
  }
  while (fetch.wait_for(kClientCheck) == std::future_status::timeout) {
    if (!abandon.stop_requested() && HttpServer::ClientGone()) abandon.request_stop();
  }
  auto body = fetch.get();
  if (abandon.stop_requested()) return std::nullopt;
  return body;
}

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
  // A client that closes its connection (the page's "Cancel", a closed tab)
  // abandons the fetch at once: nobody would read the answer, and a catalog
  // arriving after that must not become the connection.
  const auto probe = api::Client::New(base, key, "");
  auto fetched = FetchWhileClientWaits(*probe, "setup/catalog");
  if (!fetched) {
    WriteError(res, 409, "connect abandoned");
    return;
  }
  auto body = std::move(*fetched);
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
  // The client may have left while the catalog was being checked.
  if (HttpServer::ClientGone()) {
    WriteError(res, 409, "connect abandoned");
    return;
  }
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
