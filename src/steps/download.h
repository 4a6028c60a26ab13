#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace velmo::http {
class Transport;
}

namespace velmo::steps {

// Settings of a script download; the defaults are the production ones. Tests
// shorten the time limit or hand in a fake transport.
struct DownloadOptions {
  // For the whole exchange: connecting, redirects, headers and body.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::shared_ptr<http::Transport> transport;  // none: http::SystemTransport()
};

// Fetches url with one plain GET without any platform header, through the
// transport (redirects, proxies, certificates and transfer compression as it
// handles them). Returns the body of a 200 answer. Fails with "HTTP <code>"
// for any other status, 2xx included, without reading the body; with
// GET "<url>": <cause> when the transfer fails (time limit, too many
// redirects and a refused redirect from https to http included). Blocks; safe to call from any thread but the
// transport's own. A stop requested through stop abandons the download at
// once (GET "<url>": request abandoned). The error's kind: kHttpStatus (code:
// the status), kUnreachable, or kCancelled.
[[nodiscard]] Result<std::string> Download(const std::string& url, const DownloadOptions& options = {},
                                           std::stop_token stop = {});

}  // namespace velmo::steps
