#include "steps/script_step.h"

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "common/letter_case.h"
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

// Runs a verified bash script with arguments that never appear on a command
// line, where every local user could read them. bash starts as
//   bash -c <this> <script path> <argument file>
// and reads the arguments, each ended by a NUL byte, from the file (mode
// 0600 in the run's own directory), removes the file, makes them the
// positional parameters and sources the script: "$0", "$1", … and
// ${BASH_SOURCE[0]} read as when bash runs the script itself, and the bytes
// run are the file's, the ones whose digest was checked. The script path
// always holds a separator, so "." never searches PATH for it.
// rm runs inside a command substitution: once bash has waited for a command
// of its own it blocks and unblocks SIGCHLD around every later command, two
// system calls per `echo` of the script, which made a script that prints a
// million lines half again as slow. A substitution's child is not one of
// those.
constexpr std::string_view kBashPreamble =
    "mapfile -d '' -t VELMO_ARGS < \"$1\" || exit 126\n"
    ": \"$(rm -f -- \"$1\")\"\n"
    "set -- \"${VELMO_ARGS[@]}\"\n"
    "unset VELMO_ARGS\n"
    ". \"$0\"\n";

// The arguments as the preamble reads them: each ended by a NUL byte. An
// argument holding a NUL byte ends there, as it would on a command line.
std::string EncodeBashArguments(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    out.append(arg.c_str());
    out += '\0';
  }
  return out;
}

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

// Runs the program with every line of its output, from either stream, going
// to the step's output.
Status RunIntoOutput(const std::string& program, const std::vector<std::string>& args, StepOutput& output) {
  return process::RunProgram(
      program, args,
      [&output](process::Stream, std::string_view line, LinePiece piece) { output.AppendPiece(line, piece); },
      output.StopToken());
}

}  // namespace

Status RunScriptStep(const catalog::Step& step, const std::map<std::string, std::string>& vars,
                     const std::string& scratchDir, StepOutput& output, const DownloadOptions& downloadOptions) {
  if (step.scriptUrl.empty()) return Fail(ErrorKind::kInvalidStep, "script step missing scriptUrl");

  auto script = Download(step.scriptUrl, downloadOptions, output.StopToken());
  if (!script) return WrapAs(ErrorKind::kDownload, "download " + step.scriptUrl, script.error());

  // The published digest is taken as it stands: only letter case may differ.
  // An empty one never matches.
  const std::string digest = Sha256Hex(*script);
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
  if (auto made = platform::MakeDirs(scratchDir, kRunDirMode); !made) return FailAs(ErrorKind::kFile, made.error());
  const bool isBash = step.kind == "bash";
  const std::string scriptPath = platform::JoinPath(scratchDir, step.id + (isBash ? ".sh" : ".ps1"));
  if (auto written = platform::WriteWholeFile(scriptPath, *script, kScriptFileMode); !written) {
    return FailAs(ErrorKind::kFile, written.error());
  }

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
    return RunIntoOutput("bash", {"-c", std::string(kBashPreamble), scriptPath, argsPath}, output);
  }

  const std::string wrapperPath = platform::JoinPath(scratchDir, step.id + "-wrapper.ps1");
  const RemoveWhenDone removeWrapper(wrapperPath);
  const std::string wrapper = BuildPowerShellWrapper(scriptPath, args, step.requiresLogin);
  if (auto written = platform::WriteWholeFile(wrapperPath, wrapper, kScriptFileMode); !written) {
    return FailAs(ErrorKind::kFile, written.error());
  }
  return RunIntoOutput(PowerShellProgram(), {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", wrapperPath},
                       output);
}

}  // namespace velmo::steps
