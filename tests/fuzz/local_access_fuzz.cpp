// The access checks' reading of request headers: Host, Origin, the fetch
// metadata, the token header and Cookie headers. Only the token header counts:
// a Cookie header that holds the token, anywhere and in any form, never does.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <httplib.h>

#include "server/local_access.h"

namespace {

const std::string kToken(64, 'a');
constexpr const char* kNames[] = {"Host", "Origin", "Sec-Fetch-Site", "Sec-Fetch-Mode", "X-Velmo-Token", "Cookie"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const velmo::server::LocalAccess access(kToken, 8080);
  httplib::Request req;
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count; ++i) {
    const char* name = kNames[input.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
    req.headers.emplace(name, input.ConsumeRandomLengthString(128));
  }
  // The library hands header values over as C strings: a NUL ends them.
  std::string cookie = input.ConsumeRemainingBytesAsString();
  cookie.resize(std::strlen(cookie.c_str()));
  req.headers.emplace("Cookie", cookie);

  (void)access.HostAllowed(req);
  (void)access.SameOrigin(req);
  const bool header = req.get_header_value("X-Velmo-Token") == kToken;
  if (access.HasToken(req) != header) std::abort();

  // The same cookies with the token added anywhere, as a cookie of any name,
  // still hold no token.
  const size_t cut = cookie.find(';') == std::string::npos ? cookie.size() : cookie.find(';');
  httplib::Request tossed;
  tossed.headers.emplace("Cookie", cookie.substr(0, cut) + "; velmo_token=" + kToken + ";" + cookie.substr(cut));
  tossed.headers.emplace("Cookie", "X-Velmo-Token=" + kToken);
  if (access.HasToken(tossed)) std::abort();
  return 0;
}
