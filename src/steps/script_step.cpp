#include "steps/script_step.h"

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "process/runner.h"
#include "steps/ps_wrapper.h"
#include "steps/sha256.h"
#include "steps/step_output.h"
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

// Runs the program with every line of its output, from either stream, going
// to the step's output.
Status RunIntoOutput(const std::string& program, const std::vector<std::string>& args, StepOutput& output) {
  return process::RunProgram(
      program, args, [&output](process::Stream, std::string_view line) { output.AppendLine(line); },
      output.StopToken());
}

}  // namespace

Status RunScriptStep(const catalog::Step& step, const std::map<std::string, std::string>& vars,
                     const std::string& scratchDir, StepOutput& output, const DownloadOptions& downloadOptions) {
  if (step.scriptUrl.empty()) return Fail("script step missing scriptUrl");

  auto script = Download(step.scriptUrl, downloadOptions, output.StopToken());
  if (!script) return Wrap("download " + step.scriptUrl, script.error());

  // The published digest is taken as it stands: only letter case may differ.
  // An empty one never matches.
  const std::string digest = Sha256Hex(*script);
  if (digest.empty() || !EqualIgnoringCase(digest, step.scriptSha256)) {
    return Fail(fmt::format("integrity check failed: expected {}, got {}", step.scriptSha256, digest));
  }
  output.AppendLine("[script SHA256 verified]");

  // The step's files must lie directly in the run's directory.
  if (step.id.find_first_of("/\\") != std::string::npos) {
    return Fail(fmt::format("step id \"{}\" holds a path separator; script files must lie directly in the "
                            "scratch directory",
                            step.id));
  }
  if (auto made = platform::MakeDirs(scratchDir, kRunDirMode); !made) return made;
  const bool isBash = step.kind == "bash";
  const std::string scriptPath = platform::JoinPath(scratchDir, step.id + (isBash ? ".sh" : ".ps1"));
  if (auto written = platform::WriteWholeFile(scriptPath, *script, kScriptFileMode); !written) return written;

  std::vector<std::string> args;
  args.reserve(step.argsTemplate.size() + 1);
  if (isBash) args.push_back(scriptPath);
  for (const auto& tmpl : step.argsTemplate) args.push_back(Substitute(tmpl, vars));
  if (isBash) return RunIntoOutput("bash", args, output);

  const std::string wrapperPath = platform::JoinPath(scratchDir, step.id + "-wrapper.ps1");
  const std::string wrapper = BuildPowerShellWrapper(scriptPath, args, step.requiresLogin);
  if (auto written = platform::WriteWholeFile(wrapperPath, wrapper, kScriptFileMode); !written) return written;
  return RunIntoOutput(PowerShellProgram(), {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", wrapperPath},
                       output);
}

}  // namespace velmo::steps
