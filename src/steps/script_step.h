#pragma once

#include <chrono>
#include <map>
#include <string>

#include "common/error.h"
#include "catalog/catalog.h"
#include "run/run.h"

namespace velmo::steps {

// Transfer settings of a script download; the defaults are the production
// ones. Tests shorten the time limit.
struct DownloadOptions {
  // For the whole exchange: connecting, redirects, headers and body.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// Fetches url with a fresh HTTP client: a plain GET without any platform
// header, following at most ten redirects (http and https only), using the
// environment's proxy settings, verifying certificates against the system's
// roots and undoing any transfer compression. Returns the body of a 200
// answer. Fails with "HTTP <code>" for any other status, 2xx included, without
// reading the body; with GET "<url>": <cause> when the transfer fails (time
// limit and too many redirects included). Safe to call from any thread.
[[nodiscard]] Result<std::string> Download(const std::string& url, const DownloadOptions& options = {});

// The program that runs PowerShell scripts: the full path of "pwsh" when the
// program lookup finds it, else of "powershell", else the bare name
// "powershell" (whose start then fails with the lookup's error). Looked up
// afresh on every call.
std::string PowerShellProgram();

// The lower-case hexadecimal SHA-256 digest of bytes.
std::string Sha256Hex(std::string_view bytes);

// Runs a "bash" or "powershell" catalog step:
//  1. fails with "script step missing scriptUrl" when the step has no URL;
//  2. downloads the script (failure: "download <url>: <cause>");
//  3. checks its SHA-256 digest against step.ScriptSha256, ignoring letter
//     case and nothing else (failure: "integrity check failed: expected
//     <published>, got <computed>"), then appends "[script SHA256 verified]";
//  4. refuses a step id holding "/" or "\" (naming the id), creates scratchDir
//     (mode 0700) when missing and writes <id>.sh (kind exactly "bash") or
//     <id>.ps1 into it, mode 0600;
//  5. substitutes every argument template with vars, one argument each;
//  6. runs bash <script> <args…>, or writes <id>-wrapper.ps1 (BuildPowerShellWrapper)
//     and runs PowerShellProgram() -NoProfile -ExecutionPolicy Bypass -File <wrapper>,
//     through process::ExecStream, whose outcome is the step's.
// The first failure ends the step and is returned; files written stay.
// scratchDir is the run's own directory (the scratch directory joined with
// the run id), so that runs in progress at once never share script files.
// Runs on the run's thread and blocks until the child has ended; holds no
// lock itself.
[[nodiscard]] Status RunScriptStep(run::RunState& run, run::StepState& step, const std::map<std::string, std::string>& vars,
                                   const catalog::Step& catalog, const std::string& scratchDir,
                                   const DownloadOptions& downloadOptions = {});

}  // namespace velmo::steps
