#include <memory>
#include <mutex>

#include "api/client.h"
#include "common/json_text.h"
#include "common/trim.h"
#include "setup/catalog.h"
#include "setup/catalog_decode.h"
#include "setup/connect_request.h"
#include "setup/server.h"
#include "setup/write_json.h"

namespace velmo::setup {

void Server::handleConnect(const httplib::Request& req, httplib::Response& res) {
  const auto input = ReadConnectRequest(req.body);
  if (!input) {
    writeError(res, 400, "bad request");
    return;
  }
  const std::string base = NormalizeAPIBase(input->APIBase);
  const std::string key(TrimSpace(input->APIKey));
  if (key.empty()) {
    writeError(res, 400, "API key is required");
    return;
  }

  // The probe carries no organization id; no lock is held while it fetches.
  const auto probe = api::Client::New(base, key, "");
  auto body = probe->Get("setup/catalog");
  if (!body) {
    writeError(res, 401, "Could not connect / authenticate: " + body.error().message);
    return;
  }
  auto catalog = DecodeCatalog(*body);
  if (!catalog) {
    writeError(res, 502, "Unexpected catalog response: " + catalog.error().message);
    return;
  }
  // The decoder accepted the text, so compacting it cannot fail; checked all
  // the same before anything is kept.
  auto compact = CompactJSON(*body);
  if (!compact) {
    writeError(res, 502, "Unexpected catalog response: " + compact.error().message);
    return;
  }

  auto kept = api::Client::New(base, key, catalog->Context.OrganizationID);
  auto decoded = std::make_shared<const catalogResponse>(std::move(*catalog));
  {
    std::lock_guard lock(mu);
    apiBase = base;
    apiKey = key;
    client = std::move(kept);
    cat = std::move(decoded);
    catRaw = std::move(*body);
  }
  writeEncodedJSON(res, 200, "{\"catalog\":" + *compact + ",\"ok\":true}");
}

void Server::handleCatalog(const httplib::Request&, httplib::Response& res) {
  std::optional<std::string> raw;
  {
    std::lock_guard lock(mu);
    raw = catRaw;
  }
  if (!raw) {
    writeError(res, 409, "not connected");
    return;
  }
  res.status = 200;
  res.set_content(std::move(*raw), "application/json");
}

}  // namespace velmo::setup
