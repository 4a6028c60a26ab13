#include "preflight/probes.h"

#include <atomic>
#include <regex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "process/runner.h"

namespace velmo::preflight {
namespace {

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) | static_cast<uint8_t>(bytes[i + 2]);
    for (const int shift : {18, 12, 6, 0}) out += kDigits[(n >> shift) & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) n |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The probe's script; plain ASCII, so its UTF-16LE form is each byte and a
// zero.
constexpr std::string_view kPowerShellProbe =
    "$ErrorActionPreference = 'SilentlyContinue'\n"
    "'version=' + $PSVersionTable.PSVersion.ToString()\n"
    "'language=' + $ExecutionContext.SessionState.LanguageMode\n"
    "foreach ($p in Get-ExecutionPolicy -List) { 'policy=' + $p.Scope + '=' + $p.ExecutionPolicy }\n"
    "foreach ($n in 'Microsoft.Graph.Authentication', 'ExchangeOnlineManagement') {\n"
    "  $m = Get-Module -ListAvailable -Name $n | Sort-Object Version -Descending | Select-Object -First 1\n"
    "  if ($m) { 'module=' + $n + '=' + $m.Version.ToString() }\n"
    "}\n";

}  // namespace

Result<std::vector<std::string>> RunProbe(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  std::stop_source stop;
  std::atomic<bool> timedOut{false};
  Status outcome;
  {
    std::jthread timer([&stop, &timedOut, timeout](std::stop_token finished) {
      const auto end = std::chrono::steady_clock::now() + timeout;
      while (!finished.stop_requested() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (finished.stop_requested()) return;
      timedOut = true;
      stop.request_stop();
    });
    outcome = process::RunProgram(
        program, args, [&lines](std::string_view line, LinePiece) { lines.emplace_back(line); }, stop.get_token());
  }
  if (timedOut) {
    if (timeout.count() % 1000 != 0) return Fail(fmt::format("did not answer within {} ms", timeout.count()));
    return Fail(fmt::format("did not answer within {} s", timeout.count() / 1000));
  }
  if (!outcome) return std::unexpected(outcome.error());
  return lines;
}

std::string BashVersion(const std::vector<std::string>& lines) {
  static const std::regex kVersion(R"(version ([0-9]+(\.[0-9]+)*))");
  std::smatch m;
  if (!lines.empty() && std::regex_search(lines.front(), m, kVersion)) return m[1];
  return "";
}

std::string PowerShellProbeCommand() {
  std::string wide;
  for (const char c : kPowerShellProbe) {
    wide += c;
    wide += '\0';
  }
  return Base64(wide);
}

PowerShellFacts ReadPowerShellFacts(const std::vector<std::string>& lines) {
  PowerShellFacts facts;
  for (std::string line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string word = line.substr(0, eq);
    const std::string rest = line.substr(eq + 1);
    const size_t second = rest.find('=');
    if (word == "version") facts.version = rest;
    if (word == "language") facts.languageMode = rest;
    if (word == "policy" && second != std::string::npos) {
      facts.policies.emplace_back(rest.substr(0, second), rest.substr(second + 1));
    }
    if (word == "module" && second != std::string::npos) facts.modules[rest.substr(0, second)] = rest.substr(second + 1);
  }
  return facts;
}

}  // namespace velmo::preflight
