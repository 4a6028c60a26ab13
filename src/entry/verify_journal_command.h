#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmo::entry {

inline constexpr std::string_view kVerifyJournalSynopsis = "FILE";

// `velmo-setup verify-journal`: checks the chain of an audit journal and
// returns the exit status that the help text gives: the verdict on standard
// output, a file that cannot be read on standard error.
int VerifyJournalCommand(std::span<const std::string> args);

}  // namespace velmo::entry
