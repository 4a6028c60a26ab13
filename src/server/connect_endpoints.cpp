#include <memory>
#include <mutex>

#include "api/client.h"
#include "common/json_text.h"
#include "common/trim.h"
#include "catalog/catalog.h"
#include "catalog/decode.h"
#include "server/connect_request.h"
#include "server/server.h"
#include "server/json_reply.h"

namespace velmo::server {

void Server::HandleConnect(const httplib::Request& req, httplib::Response& res) {
  const auto input = ReadConnectRequest(req.body);
  if (!input) {
    WriteError(res, 400, "bad request");
    return;
  }
  const std::string base = NormalizeApiBase(input->APIBase);
  const std::string key(TrimSpace(input->APIKey));
  if (key.empty()) {
    WriteError(res, 400, "API key is required");
    return;
  }

  // The probe carries no organization id; no lock is held while it fetches.
  const auto probe = api::Client::New(base, key, "");
  auto body = probe->Get("setup/catalog");
  if (!body) {
    WriteError(res, 401, "Could not connect / authenticate: " + body.error().message);
    return;
  }
  auto catalog = catalog::DecodeCatalog(*body);
  if (!catalog) {
    WriteError(res, 502, "Unexpected catalog response: " + catalog.error().message);
    return;
  }
  // The decoder accepted the text, so compacting it cannot fail; checked all
  // the same before anything is kept.
  auto compact = CompactJson(*body);
  if (!compact) {
    WriteError(res, 502, "Unexpected catalog response: " + compact.error().message);
    return;
  }

  auto kept = api::Client::New(base, key, catalog->context.OrganizationID);
  auto decoded = std::make_shared<const catalog::Catalog>(std::move(*catalog));
  {
    std::lock_guard lock(mu);
    apiBase = base;
    apiKey = key;
    client = std::move(kept);
    cat = std::move(decoded);
    catRaw = std::move(*body);
  }
  WriteEncodedJson(res, 200, "{\"catalog\":" + *compact + ",\"ok\":true}");
}

void Server::HandleCatalog(const httplib::Request&, httplib::Response& res) {
  std::optional<std::string> raw;
  {
    std::lock_guard lock(mu);
    raw = catRaw;
  }
  if (!raw) {
    WriteError(res, 409, "not connected");
    return;
  }
  res.status = 200;
  res.set_content(std::move(*raw), "application/json");
}

}  // namespace velmo::server
