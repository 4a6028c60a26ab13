#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace velmo::preflight {

// How long a probe of a program may take before it is ended.
inline constexpr std::chrono::seconds kProbeTimeout{15};

// Runs a program hidden, with the null device as standard input, and returns
// the lines it printed (both streams). A probe that has not ended within
// timeout is ended with its whole tree and fails with "did not answer within
// <n> s"; one that cannot start or ends with another status than 0 fails with
// the runner's error.
[[nodiscard]] Result<std::vector<std::string>> RunProbe(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        std::chrono::milliseconds timeout);

// The version in `bash --version`'s first line ("5.2.15"), or "".
std::string BashVersion(const std::vector<std::string>& lines);

// What a PowerShell probe reports.
struct PowerShellFacts {
  std::string version;
  std::string languageMode;
  std::vector<std::pair<std::string, std::string>> policies;  // scope, policy, in the order listed
  std::map<std::string, std::string> modules;                 // name, newest version installed
};

// The probe's fixed script, as PowerShell's -EncodedCommand takes it (base64
// of UTF-16LE). It prints "version=", "language=", "policy=<scope>=<policy>"
// and "module=<name>=<version>" lines; nothing of the operator's or the
// platform's reaches it.
std::string PowerShellProbeCommand();

// Reads the probe's lines; lines of any other form are ignored.
PowerShellFacts ReadPowerShellFacts(const std::vector<std::string>& lines);

// The modules the device-code sign-ins need, by sign-in.
inline constexpr std::string_view kGraphModule = "Microsoft.Graph.Authentication";
inline constexpr std::string_view kExchangeModule = "ExchangeOnlineManagement";

}  // namespace velmo::preflight
