#include "steps/script_step.h"

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "common/letter_case.h"
#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "process/runner.h"
#include "steps/bash_arguments.h"
#include "steps/ps_wrapper.h"
#include "steps/step_output.h"
#include "steps/substitute.h"
#include "steps/system_network_env.h"

namespace velmo::steps {
namespace {

constexpr unsigned kScriptFileMode = 0600;
constexpr unsigned kRunDirMode = 0700;
// Where a script is written while it downloads, in the run's directory.
constexpr std::string_view kDownloadFileName = "script.download";

// Removes path when the scope ends: files that hold a step's arguments go as
// soon as the step is over, however it ended.
class RemoveWhenDone {
 public:
  explicit RemoveWhenDone(std::string path) : path_(std::move(path)) {}
  ~RemoveWhenDone() { (void)platform::RemoveFile(path_); }
  RemoveWhenDone(const RemoveWhenDone&) = delete;
  RemoveWhenDone& operator=(const RemoveWhenDone&) = delete;

 private:
  std::string path_;
};

// Removes the run's directory when the scope ends, if this step made it and
// did not keep the script: a step that fails before its script has its name
// leaves the scratch directory as it found it.
class RemoveDirUnlessKept {
 public:
  RemoveDirUnlessKept(std::string path, bool made) : path_(std::move(path)), made_(made) {}
  ~RemoveDirUnlessKept() {
    if (made_ && !kept_) platform::RemoveTree(path_);
  }
  RemoveDirUnlessKept(const RemoveDirUnlessKept&) = delete;
  RemoveDirUnlessKept& operator=(const RemoveDirUnlessKept&) = delete;
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool made_;
  bool kept_ = false;
};

// Runs the program with every line of its output, from either stream, going
// to the step's output in the order the program wrote them.
Status RunIntoOutput(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment, StepOutput& output) {
  return process::RunProgram(
      program, args, [&output](std::string_view line, LinePiece piece) { output.AppendPiece(line, piece); },
      output.StopToken(), environment);
}

// The system's proxy and certificates for the child, as "NAME=value"
// entries. A bundle that cannot be made costs the step its certificate
// variables, not its run: the output says why.
std::vector<std::string> ChildNetworkEnvironment(const SystemNetworkOptions& network, const std::string& runDir,
                                                 StepOutput& output) {
  const ChildNetworkVariables found = SystemNetworkVariables(network, runDir, platform::CurrentEnvironment());
  if (found.bundleError) output.AppendLine("[system certificates not passed on: " + found.bundleError->message + "]");
  std::vector<std::string> entries;
  for (const EnvVariable& variable : found.variables) entries.push_back(variable.name + "=" + variable.value);
  return entries;
}

}  // namespace

Status RunScriptStep(const catalog::Step& step, const std::map<std::string, std::string>& vars,
                     const std::string& scratchDir, StepOutput& output, const DownloadOptions& downloadOptions,
                     const SystemNetworkOptions& network) {
  if (step.scriptUrl.empty()) return Fail(ErrorKind::kInvalidStep, "script step missing scriptUrl");

  // The script goes to disk as it arrives, under a name of its own, and
  // takes the step's name only once its digest matched: a mismatch, a failed
  // download or a cancel leaves no file behind.
  const bool dirWasThere = platform::IsDirectory(scratchDir);
  if (auto made = platform::MakeDirs(scratchDir, kRunDirMode); !made) return FailAs(ErrorKind::kFile, made.error());
  RemoveDirUnlessKept removeDir(scratchDir, !dirWasThere);
  const std::string downloadPath = platform::JoinPath(scratchDir, std::string(kDownloadFileName));
  auto script = DownloadToFile(step.scriptUrl, downloadPath, downloadOptions, output.StopToken());
  if (!script) {
    if (script.error().kind == ErrorKind::kFile) return std::unexpected(script.error());
    return WrapAs(ErrorKind::kDownload, "download " + step.scriptUrl, script.error());
  }
  RemoveWhenDone removeDownload(downloadPath);

  // The published digest is taken as it stands: only letter case may differ.
  // An empty one never matches.
  const std::string& digest = script->sha256;
  if (digest.empty() || !EqualIgnoringCase(digest, step.scriptSha256)) {
    return Fail(ErrorKind::kDigest, fmt::format("integrity check failed: expected {}, got {}", step.scriptSha256, digest));
  }
  output.AppendLine("[script SHA256 verified]");

  // The step's files must lie directly in the run's directory.
  if (step.id.find_first_of("/\\") != std::string::npos) {
    return Fail(ErrorKind::kInvalidStep,
                fmt::format("step id \"{}\" holds a path separator; script files must lie directly in the "
                            "scratch directory",
                            step.id));
  }
  const bool isBash = step.kind == "bash";
  const std::string scriptPath = platform::JoinPath(scratchDir, step.id + (isBash ? ".sh" : ".ps1"));
  if (auto renamed = platform::RenameFile(downloadPath, scriptPath); !renamed) {
    return FailAs(ErrorKind::kFile, renamed.error());
  }
  removeDir.Keep();

  std::vector<std::string> args;
  args.reserve(step.argsTemplate.size());
  for (size_t i = 0; i < step.argsTemplate.size(); ++i) {
    auto arg = Substitute(step.argsTemplate[i], vars);
    if (!arg) return Wrap(fmt::format("argsTemplate[{}]", i), arg.error());
    args.push_back(std::move(*arg));
  }

  if (isBash) {
    const std::string argsPath = platform::JoinPath(scratchDir, step.id + ".args");
    const RemoveWhenDone removeArgs(argsPath);
    if (auto written = platform::WriteWholeFile(argsPath, EncodeBashArguments(args), kScriptFileMode); !written) {
      return FailAs(ErrorKind::kFile, written.error());
    }
    return RunIntoOutput("bash", {"-c", std::string(kBashPreamble), scriptPath, argsPath},
                         ChildNetworkEnvironment(network, scratchDir, output), output);
  }

  const std::string wrapperPath = platform::JoinPath(scratchDir, step.id + "-wrapper.ps1");
  const RemoveWhenDone removeWrapper(wrapperPath);
  const std::string wrapper = BuildPowerShellWrapper(scriptPath, args, step.requiresLogin);
  if (auto written = platform::WriteWholeFile(wrapperPath, wrapper, kScriptFileMode); !written) {
    return FailAs(ErrorKind::kFile, written.error());
  }
  // -NonInteractive: a prompt (Read-Host, Get-Credential, a confirmation,
  // Install-Module's questions) fails at once instead of waiting for an
  // answer nobody can give.
  return RunIntoOutput(PowerShellProgram(),
                       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", wrapperPath},
                       ChildNetworkEnvironment(network, scratchDir, output), output);
}

}  // namespace velmo::steps
