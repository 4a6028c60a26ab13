#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "http/transport.h"

namespace velmo::steps {

// Settings of a script download; the defaults are the production ones. Tests
// shorten the time limit, hand in a fake transport or allow more attempts.
struct DownloadOptions {
  // For the whole exchange: connecting, redirects, headers and body.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::shared_ptr<http::Transport> transport;  // none: http::SystemTransport()
  // One attempt: a script download is not tried again.
  http::RetryPolicy retry{.attempts = 1, .pause = {}};
};

// Fetches url with one plain GET without any platform header, through the
// transport (redirects, proxies, certificates and transfer compression as it
// handles them). Returns the body of a 200 answer. Fails with "HTTP <code>"
// for any other status, 2xx included, without reading the body; with
// GET "<url>": <cause> when the transfer fails (time limit, too many
// redirects and a refused redirect from https to http included). Blocks; safe to call from any thread but the
// transport's own. A stop requested through stop abandons the download at
// once (GET "<url>": request abandoned). The error's kind: kHttpStatus (code:
// the status), kUnreachable, or kCancelled. Holds the whole body in memory:
// for catalogs and check-catalog; scripts go to disk with DownloadToFile.
[[nodiscard]] Result<std::string> Download(const std::string& url, const DownloadOptions& options = {},
                                           std::stop_token stop = {});

// A body on disk: its SHA-256 (lower-case hexadecimal) and length.
struct DownloadedFile {
  std::string sha256;
  uint64_t size = 0;
};

// Download's GET, with the body written to a file at path as it arrives and
// its SHA-256 computed on the way, so that memory does not grow with the
// body. The file is made new for each attempt (mode 0600, never through a
// link, platform::NewFile). On success it holds the whole body, closed; on
// any failure, and on a stop, no file is left at path (also when the
// transport is still writing: the file refuses more and is removed before
// this returns). Fails as Download does, and with the file system's error
// unchanged, of kind kFile, when the file cannot be made, written or closed.
[[nodiscard]] Result<DownloadedFile> DownloadToFile(const std::string& url, const std::string& path,
                                                    const DownloadOptions& options = {}, std::stop_token stop = {});

}  // namespace velmo::steps
