// Script downloads over libcurl: a client of its own for every download.

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "steps/script_step.h"

namespace velmo::steps {
namespace {

constexpr long kMaxRedirects = 10;

void InitCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What the callbacks of one download learn.
struct Transfer {
  std::string body;
  long status = 0;          // status of the answer whose headers are arriving
  bool hasLocation = false;  // that answer names a redirect target
  long refused = 0;          // a final status other than 200: stopped at its headers
};

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Called once per header line of every answer, redirects included. At the end
// of a final answer's headers, a status other than 200 stops the transfer
// before any of its body is read.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found", "HTTP/2 200"
    t.status = 0;
    t.hasLocation = false;
    size_t i = line.find(' ');
    while (i != std::string_view::npos && ++i < line.size() && line[i] >= '0' && line[i] <= '9') {
      t.status = t.status * 10 + (line[i] - '0');
    }
    return n;
  }
  if (line.size() >= 9 && EqualIgnoringCase(line.substr(0, 9), "location:")) {
    t.hasLocation = true;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    const bool informational = t.status >= 100 && t.status < 200;
    if (informational || t.status == 200 || (IsFollowedRedirect(t.status) && t.hasLocation)) return n;
    t.refused = t.status;
    return 0;  // ends the transfer
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.status != 200) return 0;
  t.body.append(data, size * count);
  return size * count;
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

Result<std::string> Download(const std::string& url, const DownloadOptions& options) {
  InitCurlOnce();
  // A client of its own for every download, sharing nothing with the
  // platform client: no API key, no organization header, no cookies.
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return Fail(fmt::format("GET \"{}\": cannot create an HTTP client", url));
  Transfer transfer;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Every encoding libcurl can undo is offered and undone, so the digest is
  // taken over the script itself.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Proxies come from the environment (http_proxy, https_proxy, no_proxy…),
  // which libcurl reads when no proxy is set here; a proxy's own CONNECT
  // answer is kept out of the header callback.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode code = curl_easy_perform(c);
  if (transfer.refused != 0) return Fail(fmt::format("HTTP {}", transfer.refused));
  if (code != CURLE_OK) {
    return Fail(fmt::format("GET \"{}\": {}", url, errorText[0] != '\0' ? errorText : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Fail(fmt::format("HTTP {}", status));
  return std::move(transfer.body);
}

}  // namespace velmo::steps
