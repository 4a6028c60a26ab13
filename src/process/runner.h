#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "run/run.h"

namespace velmo::process {

// Runs a program as a hidden child process and streams its output into a step.
//
// The program is a bare name, looked up on PATH (platform::FindProgram), or a
// path. The child gets the null device as standard input, one pipe each for
// standard output and standard error, the wizard's environment and working
// directory, and no other handle of the wizard. Two reader threads, first for
// standard output and then for standard error, split each stream into lines
// (LineSplitter) and pass every line at once to run::AppendOutput, so result marker
// lines on either stream become run results while the child still runs. A line
// too long for the 1 MiB buffer arrives in pieces of at most 1 MiB; the stream
// is always read to its end.
//
// Returns only after both streams have ended (that is, after every process
// holding them, grandchildren included, has closed them) and then the child
// has exited. Success for exit status 0; otherwise the failure:
//  - the lookup's error when the program is not found (nothing is started),
//  - the operating system's error when the pipes or the child cannot be made,
//  - "exit status N" (N in hexadecimal, "0x…", from 65,536 up),
//  - "killed by signal SIGNAME" for a child ended by a signal (POSIX).
// Whatever the child printed is in the step's output before this returns.
// No time limit, no cancellation. Called on the run's thread; takes the run
// lock only inside run::AppendOutput.
[[nodiscard]] Status ExecStream(run::RunState& run, run::StepState& step, const std::string& program,
                                const std::vector<std::string>& args);

}  // namespace velmo::process
