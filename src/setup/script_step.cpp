#include "setup/script_step.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "platform/crypto.h"
#include "platform/directories.h"
#include "platform/files.h"
#include "platform/program_lookup.h"
#include "platform/temp_dir.h"
#include "setup/process_runner.h"
#include "setup/ps_wrapper.h"
#include "setup/substitute.h"

namespace velmo::setup {
namespace {

constexpr long kMaxRedirects = 10;
constexpr unsigned kScriptFileMode = 0600;
constexpr unsigned kRunDirMode = 0700;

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

Result<std::string> download(const std::string& url, const DownloadOptions& options) {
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

std::string psExe() {
  for (const char* name : {"pwsh", "powershell"}) {
    if (auto path = platform::FindProgram(name)) return *path;
  }
  return "powershell";
}

std::string sha256Hex(std::string_view bytes) {
  auto digest = platform::Sha256(bytes);
  return digest ? platform::HexLower(*digest) : "";
}

Status runScriptStep(runState& run, stepState& step, const std::map<std::string, std::string>& vars,
                     const catalogStep& catalog, const std::string& scratchDir, const DownloadOptions& downloadOptions) {
  if (catalog.ScriptURL.empty()) return Fail("script step missing scriptUrl");

  auto script = download(catalog.ScriptURL, downloadOptions);
  if (!script) return Wrap("download " + catalog.ScriptURL, script.error());

  // The published digest is taken as it stands: only letter case may differ.
  // An empty one never matches.
  const std::string digest = sha256Hex(*script);
  if (digest.empty() || !EqualIgnoringCase(digest, catalog.ScriptSha256)) {
    return Fail(fmt::format("integrity check failed: expected {}, got {}", catalog.ScriptSha256, digest));
  }
  appendOutput(run, step, "[script SHA256 verified]");

  // The step's files must lie directly in the run's directory.
  if (catalog.ID.find_first_of("/\\") != std::string::npos) {
    return Fail(fmt::format("step id \"{}\" holds a path separator; script files must lie directly in the "
                            "scratch directory",
                            catalog.ID));
  }
  if (auto made = platform::MakeDirs(scratchDir, kRunDirMode); !made) return made;
  const bool isBash = catalog.Kind == "bash";
  const std::string scriptPath = platform::JoinPath(scratchDir, catalog.ID + (isBash ? ".sh" : ".ps1"));
  if (auto written = platform::WriteWholeFile(scriptPath, *script, kScriptFileMode); !written) return written;

  std::vector<std::string> args;
  args.reserve(catalog.ArgsTemplate.size() + 1);
  if (isBash) args.push_back(scriptPath);
  for (const auto& tmpl : catalog.ArgsTemplate) args.push_back(substitute(tmpl, vars));
  if (isBash) return execStream(run, step, "bash", args);

  const std::string wrapperPath = platform::JoinPath(scratchDir, catalog.ID + "-wrapper.ps1");
  const std::string wrapper = buildPSWrapper(scriptPath, args, catalog.RequiresLogin);
  if (auto written = platform::WriteWholeFile(wrapperPath, wrapper, kScriptFileMode); !written) return written;
  return execStream(run, step, psExe(), {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", wrapperPath});
}

}  // namespace velmo::setup
