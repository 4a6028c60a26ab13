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
// request). nullopt when body holds no complete JSON value, the value is not
// an object, or a matching member is neither a string nor null.
std::optional<ConnectRequest> ReadConnectRequest(std::string_view body);

// The API base to connect to: the given base trimmed of white space, or the
// build's default base when nothing is left; a base that does not end in
// "/api" (letter case counts) loses every trailing "/" and gets "/api"
// appended. So ".../api/" becomes ".../api/api" and ".../API" ".../API/api".
std::string NormalizeApiBase(std::string_view base);

}  // namespace velmo::server
