#include "steps/script_step.h"

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/directories.h"
#include "platform/files.h"
#include "platform/program_lookup.h"
#include "platform/temp_dir.h"
#include "process/runner.h"
#include "steps/ps_wrapper.h"
#include "steps/substitute.h"

namespace velmo::steps {
namespace {

constexpr unsigned kScriptFileMode = 0600;
constexpr unsigned kRunDirMode = 0700;

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string PowerShellProgram() {
  for (const char* name : {"pwsh", "powershell"}) {
    if (auto path = platform::FindProgram(name)) return *path;
  }
  return "powershell";
}

std::string Sha256Hex(std::string_view bytes) {
  auto digest = platform::Sha256(bytes);
  return digest ? platform::HexLower(*digest) : "";
}

Status RunScriptStep(run::RunState& run, run::StepState& step, const std::map<std::string, std::string>& vars,
                     const catalog::Step& catalog, const std::string& scratchDir, const DownloadOptions& downloadOptions) {
  if (catalog.ScriptURL.empty()) return Fail("script step missing scriptUrl");

  auto script = Download(catalog.ScriptURL, downloadOptions);
  if (!script) return Wrap("download " + catalog.ScriptURL, script.error());

  // The published digest is taken as it stands: only letter case may differ.
  // An empty one never matches.
  const std::string digest = Sha256Hex(*script);
  if (digest.empty() || !EqualIgnoringCase(digest, catalog.ScriptSha256)) {
    return Fail(fmt::format("integrity check failed: expected {}, got {}", catalog.ScriptSha256, digest));
  }
  run::AppendOutput(run, step, "[script SHA256 verified]");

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
  for (const auto& tmpl : catalog.ArgsTemplate) args.push_back(Substitute(tmpl, vars));
  if (isBash) return process::ExecStream(run, step, "bash", args);

  const std::string wrapperPath = platform::JoinPath(scratchDir, catalog.ID + "-wrapper.ps1");
  const std::string wrapper = BuildPowerShellWrapper(scriptPath, args, catalog.RequiresLogin);
  if (auto written = platform::WriteWholeFile(wrapperPath, wrapper, kScriptFileMode); !written) return written;
  return process::ExecStream(run, step, PowerShellProgram(), {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", wrapperPath});
}

}  // namespace velmo::steps
