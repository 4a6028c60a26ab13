#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::steps {

// How a bash step gets its arguments without putting them on a command line,
// where every local user could read them. bash starts as
//   bash -c <kBashPreamble> <script path> <argument file>
// and the preamble reads the arguments, each ended by a NUL byte, from the
// file (mode 0600 in the run's own directory), removes the file, makes them
// the positional parameters and sources the script: "$0", "$1", … and
// ${BASH_SOURCE[0]} read as when bash runs the script itself, and the bytes
// run are the file's, the ones whose digest was checked. The script path
// always holds a separator, so "." never searches PATH for it.
//
// The preamble uses only what bash 3.2 has (macOS's /bin/bash): `read -d ''`
// and `+=` on arrays, no mapfile. An argument file that cannot be read ends
// bash with status 126 before the script runs.
//
// rm runs inside a command substitution: once bash has waited for a command
// of its own it blocks and unblocks SIGCHLD around every later command, two
// system calls per `echo` of the script, which made a script that prints a
// million lines half again as slow. A substitution's child is not one of
// those.
inline constexpr std::string_view kBashPreamble =
    "VELMO_ARGS=()\n"
    "while IFS= read -r -d '' VELMO_ARG; do VELMO_ARGS+=(\"$VELMO_ARG\"); done < \"$1\" || exit 126\n"
    ": \"$(rm -f -- \"$1\")\"\n"
    "set -- \"${VELMO_ARGS[@]}\"\n"
    "unset VELMO_ARGS VELMO_ARG\n"
    ". \"$0\"\n";

// The arguments as the preamble reads them: each ended by a NUL byte. An
// argument holding a NUL byte ends there, as it would on a command line.
std::string EncodeBashArguments(const std::vector<std::string>& args);

}  // namespace velmo::steps
