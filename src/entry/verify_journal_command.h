#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmo::entry {

inline constexpr std::string_view kVerifyJournalSynopsis = "FILE";

// `velmo-setup verify-journal`: checks the chain of an audit journal and
// returns the exit status that the help text gives. Not part of this build
// yet: says so on standard error and returns 2.
int VerifyJournalCommand(std::span<const std::string> args);

}  // namespace velmo::entry
