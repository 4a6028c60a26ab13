#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo::server {

// What the page posts to /local/connect. The members are matched to these
// field names ignoring ASCII case ("apiBase", "APIKEY", …); others are ignored.
struct ConnectRequest {
  std::string apiBase;
  std::string apiKey;
};

// Reads the first JSON value of body as a connect request; text after it is
// ignored and null members count as absent (a bare null reads as an empty
// request). Every member that matches a field is examined, repeated names
// included; the last string counts. nullopt when body holds no complete JSON
// value, the value is not an object, or a matching member is neither a string
// nor null.
std::optional<ConnectRequest> ReadConnectRequest(std::string_view body);

// The API base to connect to: the given base trimmed of white space, or the
// program's default base (page::DefaultApiBase) when nothing is left; every
// trailing "/" removed; then "/api" appended unless it already ends in "/api"
// (letter case counts). So ".../api/" becomes ".../api" and ".../API"
// ".../API/api".
std::string NormalizeApiBase(std::string_view base);

}  // namespace velmo::server
