#pragma once

#include <map>
#include <string>

#include "common/error.h"
#include "steps/download.h"
#include "steps/system_network_env.h"

namespace velmo::catalog {
struct Step;
}

namespace velmo::steps {

class StepOutput;

// Runs a "bash" or "powershell" catalog step:
//  1. fails with "script step missing scriptUrl" when the step has no URL;
//  2. downloads the script (failure: "download <url>: <cause>");
//  3. checks its SHA-256 digest against step.scriptSha256, ignoring letter
//     case and nothing else (failure: "integrity check failed: expected
//     <published>, got <computed>"), then appends "[script SHA256 verified]";
//  4. refuses a step id holding "/" or "\" (naming the id), creates scratchDir
//     (mode 0700) when missing and writes <id>.sh (kind exactly "bash") or
//     <id>.ps1 into it, mode 0600;
//  5. substitutes every argument template with vars, one argument each
//     (failure: "argsTemplate[<i>]: <substitution error>");
//  6. bash: writes the arguments to <id>.args (mode 0600, each ended by a
//     NUL byte) and runs bash with a fixed preamble that reads them, removes
//     the file and sources the script with them as "$1", "$2", … ("$0" is
//     the script's path), so no argument is ever on a command line;
//     PowerShell: writes <id>-wrapper.ps1 (BuildPowerShellWrapper, mode
//     0600; its first statement removes it) and runs PowerShellProgram()
//     -NoProfile -NonInteractive -ExecutionPolicy Bypass -File <wrapper>.
//     Both through process::RunProgram: the child's environment is the
//     wizard's with SystemNetworkVariables for network and the run's
//     directory added (on Windows the system's proxy and certificate bundle;
//     a bundle that cannot be made is said in the output, before the
//     child's lines, and the step runs without it); standard input is the null device,
//     every line the child prints, on either stream, goes to output as it
//     comes, in the order printed, and the child's outcome is the step's.
// The first failure ends the step and is returned, with its kind:
// kInvalidStep (1, 4), kDownload (2, code: the HTTP status when one came),
// kDigest (3), kFile (a directory or file not written), kTemplate (5), and
// the runner's kinds (kProgramStart, kExitStatus, kSignal). The argument file and the
// wrapper, which hold the arguments, are removed when the step ends, however
// it ended (a program that could not be started included); the script stays.
// scratchDir is the run's own directory (the scratch directory joined with
// the run id), so that runs in progress at once never share script files.
// Blocks until the child has ended; holds no lock itself.
[[nodiscard]] Status RunScriptStep(const catalog::Step& step, const std::map<std::string, std::string>& vars,
                                   const std::string& scratchDir, StepOutput& output,
                                   const DownloadOptions& downloadOptions = {},
                                   const SystemNetworkOptions& network = {});

}  // namespace velmo::steps
