#pragma once

#include <map>
#include <string>

#include "common/error.h"
#include "steps/download.h"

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
//  5. substitutes every argument template with vars, one argument each;
//  6. runs bash <script> <args…>, or writes <id>-wrapper.ps1
//     (BuildPowerShellWrapper) and runs PowerShellProgram() -NoProfile
//     -ExecutionPolicy Bypass -File <wrapper>, through process::RunProgram;
//     every line the child prints, on either stream, goes to output as it
//     comes, and the child's outcome is the step's.
// The first failure ends the step and is returned; files written stay.
// scratchDir is the run's own directory (the scratch directory joined with
// the run id), so that runs in progress at once never share script files.
// Blocks until the child has ended; holds no lock itself.
[[nodiscard]] Status RunScriptStep(const catalog::Step& step, const std::map<std::string, std::string>& vars,
                                   const std::string& scratchDir, StepOutput& output,
                                   const DownloadOptions& downloadOptions = {});

}  // namespace velmo::steps
