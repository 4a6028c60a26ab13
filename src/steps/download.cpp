#include "steps/download.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/mutex.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace velmo::steps {
namespace {

constexpr unsigned kDownloadFileMode = 0600;

http::Exchange GetExchange(const std::string& url, const DownloadOptions& options, std::stop_token stop) {
  return http::Exchange{.method = "GET",
                        .url = url,
                        .body = std::nullopt,
                        .headers = {},
                        .timeout = options.timeout,
                        .bodyOnlyForStatus = 200,
                        .sink = nullptr,
                        .maxBodyBytes = std::nullopt,
                        .stop = std::move(stop)};
}

// The outcome of a GET that did not end with a whole 200 answer.
Error DownloadFailure(const std::string& url, const http::Outcome& outcome, const std::stop_token& stop) {
  if (!outcome.Completed()) {
    const ErrorKind kind = stop.stop_requested() ? ErrorKind::kCancelled : ErrorKind::kUnreachable;
    return Error{.message = fmt::format("GET \"{}\": {}", url, outcome.error), .kind = kind, .code = 0};
  }
  return Error{.message = fmt::format("HTTP {}", outcome.status), .kind = ErrorKind::kHttpStatus, .code = outcome.status};
}

// The body on its way to disk. Called on the transport's thread for each
// attempt and piece, and by the downloading thread when it is done with the
// file; the lock keeps the two apart, so the file is never written after it
// was given up (an abandoned wait leaves the attempt running).
class FileSink final : public http::BodySink {
 public:
  FileSink(std::string path, std::stop_token stop) : path_(std::move(path)), stop_(std::move(stop)) {}

  Status Begin() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (done_) return Fail(std::string(http::Transport::kAbandoned));
    (void)file_.Close();
    size_ = 0;
    auto file = platform::NewFile::Create(path_, kDownloadFileMode);
    if (!file) return Keep(file.error());
    file_ = std::move(*file);
    auto hasher = platform::Sha256Hasher::New();
    if (!hasher) return Keep(hasher.error());
    hasher_.emplace(std::move(*hasher));
    return {};
  }

  Status Take(std::string_view piece) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // A stop ends the transfer at its next piece instead of at its end.
    if (done_ || stop_.stop_requested() || !hasher_) return Fail(std::string(http::Transport::kAbandoned));
    if (auto written = file_.Write(piece); !written) return Keep(written.error());
    if (auto hashed = hasher_->Update(piece); !hashed) return Keep(hashed.error());
    size_ += piece.size();
    return {};
  }

  // The body is whole: the file closed and its digest.
  Result<DownloadedFile> Complete() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    done_ = true;
    if (!hasher_) return Fail(ErrorKind::kFile, "write " + path_ + ": nothing was received");
    if (auto closed = file_.Close(); !closed) return FailAs(ErrorKind::kFile, closed.error());
    auto digest = hasher_->Finish();
    if (!digest) return std::unexpected(digest.error());
    return DownloadedFile{.sha256 = platform::HexLower(*digest), .size = size_};
  }

  // Gives the file up: no more is written, and nothing is left at the path.
  void Discard() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    done_ = true;
    (void)file_.Close();
    (void)platform::RemoveFile(path_);
  }

  // The file system's failure that refused the body, if one did.
  std::optional<Error> FileError() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return fileError_;
  }

 private:
  std::unexpected<Error> Keep(const Error& error) REQUIRES(mu_) {
    fileError_ = error;
    return std::unexpected(error);
  }

  const std::string path_;
  const std::stop_token stop_;
  mutable Mutex mu_;
  bool done_ GUARDED_BY(mu_) = false;
  platform::NewFile file_ GUARDED_BY(mu_);
  std::optional<platform::Sha256Hasher> hasher_ GUARDED_BY(mu_);
  uint64_t size_ GUARDED_BY(mu_) = 0;
  std::optional<Error> fileError_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::string> Download(const std::string& url, const DownloadOptions& options, std::stop_token stop) {
  const std::shared_ptr<http::Transport> transport = options.transport ? options.transport : http::SystemTransport();
  http::Outcome outcome = transport->Perform(GetExchange(url, options, stop), options.retry);
  if (!outcome.Completed() || outcome.status != 200) return std::unexpected(DownloadFailure(url, outcome, stop));
  return std::move(outcome.body);
}

Result<DownloadedFile> DownloadToFile(const std::string& url, const std::string& path, const DownloadOptions& options,
                                      std::stop_token stop) {
  const std::shared_ptr<http::Transport> transport = options.transport ? options.transport : http::SystemTransport();
  auto sink = std::make_shared<FileSink>(path, stop);
  http::Exchange exchange = GetExchange(url, options, stop);
  exchange.sink = sink;
  const http::Outcome outcome = transport->Perform(std::move(exchange), options.retry);
  if (outcome.Completed() && outcome.status == 200) {
    auto file = sink->Complete();
    if (!file) sink->Discard();
    return file;
  }
  sink->Discard();
  if (stop.stop_requested()) return std::unexpected(DownloadFailure(url, outcome, stop));
  if (auto fileError = sink->FileError()) return FailAs(ErrorKind::kFile, *fileError);
  return std::unexpected(DownloadFailure(url, outcome, stop));
}

}  // namespace velmo::steps
