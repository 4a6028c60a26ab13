#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::steps {

// The UTF-8 byte-order mark that starts the wrapper.
inline constexpr const char* kPowerShellWrapperBom = "\xEF\xBB\xBF";

// The wrapper's first statement: it removes the wrapper's own file.
inline constexpr const char* kRemoveWrapperLine =
    "Remove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue\n";

// The text of the wrapper that runs a downloaded PowerShell script, to be
// written to its file as it is: the UTF-8 byte-order mark, then lines each
// ending in "\n":
//   Remove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue
//   [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
//   $ErrorActionPreference = 'Stop'
//   <two sign-in lines, when requiresLogin is exactly "az", "graph" or "exo">
//   & '<scriptPath>' '<arg1>' '<arg2>' …
// The path and every argument are single-quoted literals, so PowerShell
// evaluates nothing in them; every single-quote character that PowerShell
// recognises (the apostrophe and U+2018, U+2019, U+201A, U+201B) is doubled.
// With no arguments the call line ends with the blank after the path. A pure
// function; it cannot fail.
std::string BuildPowerShellWrapper(std::string_view scriptPath, const std::vector<std::string>& args,
                           std::string_view requiresLogin);

// The program that runs PowerShell scripts: the full path of "pwsh" when the
// program lookup finds it, else of "powershell", else the bare name
// "powershell" (whose start then fails with the lookup's error). Looked up
// afresh on every call.
std::string PowerShellProgram();

// text as a PowerShell single-quoted literal, quotes included.
std::string QuotePowerShellLiteral(std::string_view text);

}  // namespace velmo::steps
