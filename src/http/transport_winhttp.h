#pragma once

// What the WinHTTP transport offers beyond transfer.h, for the Windows build
// of the script download.

#include <chrono>
#include <string>

#include "common/error.h"

namespace velmo::http {

// One GET of url on the transfer thread, without any header of the caller's
// and without retries; the whole exchange (connecting, redirects, headers and
// body) within timeout. Redirects are followed for 301, 302, 303, 307 and 308
// (at most 10, http and https only). Returns the body of a 200 answer; fails
// with "HTTP <code>" for any other status, the body unread, and with
// GET "<url>": <cause> when the transfer fails. Blocks; not to be called on
// the transfer thread.
[[nodiscard]] Result<std::string> PerformDownload(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace velmo::http
