#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace velmo::server {

// Why a connect failed at the platform: the typed part of the 401 and 502
// answers of /local/connect, which the page words without reading "error".
// reason is one of
//   "bad-address"     the API base is no http or https URL
//   "unreachable"     no whole answer came (connection, name lookup, TLS,
//                     time limit)
//   "refused-key"     the platform answered 401 or 403
//   "not-found"       the platform answered 404
//   "platform-error"  the platform answered 500 to 599
//   "http-status"     the platform answered another status outside 2xx
//   "not-a-catalog"   the answer is not a catalog document (a 502 answer)
//   "too-large"       the catalog is longer than api::kMaxReplyBytes (a 502
//                     answer: "catalog too large: more than 33554432 bytes")
// platformStatus is the status the platform answered with, or 0.
struct ConnectFailure {
  std::string_view reason;
  int64_t platformStatus = 0;
};

// The failure of a catalog fetch from url.
ConnectFailure FetchFailure(const Error& error, std::string_view url);

// The failure of a catalog document the decoder refused.
inline constexpr ConnectFailure kNotACatalog{.reason = "not-a-catalog", .platformStatus = 0};

// The failure of a catalog refused for its length.
inline constexpr ConnectFailure kCatalogTooLarge{.reason = "too-large", .platformStatus = 0};

}  // namespace velmo::server
