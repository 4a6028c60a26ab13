#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmo::entry {

// The subcommands of the program. Only the first argument is looked at: when
// it names a subcommand ("run", "check-catalog", "verify-journal", "help",
// "-h", "--help", "version", "--version"), that subcommand runs with the
// arguments after it and its exit status is returned. Otherwise (no
// arguments, or a first argument that names none) nothing happens and
// nullopt is returned: the wizard starts and its arguments are ignored.
// A subcommand writes to standard output and standard error with stdio; the
// caller flushes both before it ends the process.
std::optional<int> RunCommand(const std::vector<std::string>& args);

}  // namespace velmo::entry
