#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/line_piece.h"

namespace velmo::process {

// Receives the child's output, one line at a time (see LineSplitter for what a
// line is), in the order the child wrote them, standard output and standard
// error alike, each marked where it stands in its line (a line too long for
// the buffer comes in pieces). The view is valid only during the call. Calls
// never overlap.
using LineSink = std::function<void(std::string_view line, LinePiece piece)>;

// Runs a program as a hidden child process and hands its output, line by
// line, to sink.
//
// The program is a bare name, looked up on PATH (platform::FindProgram), or a
// path. The child gets the null device as standard input, one pipe for both
// standard output and standard error (so its lines keep the order it wrote
// them in), this process's environment with the "NAME=value" entries of
// extraEnvironment set (platform::EnvironmentWith) and its tree's tracking id
// added (see platform::ChildProcess), this process's working directory, and no
// other handle of this process. The calling thread splits the pipe into lines and passes
// every line to sink as soon as it is complete, while the child still runs. A
// line too long for the 1 MiB buffer arrives in pieces of at most 1 MiB, each
// marked where it stands in its line (LineSplitter); the pipe is always read
// to its end.
//
// Returns only after the pipe has ended (that is, after every process
// holding it, grandchildren included, has closed it) and then the child has
// exited; by then every line has been handed over. Success for exit status 0;
// otherwise the failure:
//  - the lookup's error when the program is not found (nothing is started),
//  - the operating system's error when the pipe or the child cannot be made
//    (these two of kind ErrorKind::kProgramStart),
//  - "exit status N" (N in hexadecimal, "0x…", from 65,536 up), of kind
//    kExitStatus with N as its code,
//  - "killed by signal SIGNAME" for a child ended by a signal (POSIX), of
//    kind kSignal.
// No time limit. When the child ends by itself, nothing it started is ended:
// a service or an installer it launched keeps running. A stop requested
// through stop ends the child's whole tree, also what left it, double-forked
// or closed the pipe (platform::ChildProcess::EndTree), in the steps of
// kStopActions, whether or not the pipe is still open; the outcome is then
// whatever the child's end gives, after the last step is done. Blocks the
// calling thread; holds no lock of the caller's.
[[nodiscard]] Status RunProgram(const std::string& program, const std::vector<std::string>& args,
                                const LineSink& sink, std::stop_token stop = {},
                                const std::vector<std::string>& extraEnvironment = {});

// How long a stopped child's tree has to end after the polite request.
inline constexpr std::chrono::milliseconds kKillAfter{2000};

// One step of ending a tree: the request (a polite one, or by force), sent
// again to whatever of the tree appears meanwhile, until the tree has ended or
// the time is up.
struct StopAction {
  bool force;
  std::chrono::milliseconds atMost;
};

// SIGTERM (on Windows the job ends at once), then SIGKILL kKillAfter later to
// what is left; the forced request is repeated for a while to catch what was
// forked in between.
inline constexpr StopAction kStopActions[] = {
    {.force = false, .atMost = kKillAfter},
    {.force = true, .atMost = std::chrono::milliseconds(1000)},
};

// How often a stopping tree is looked at (and sent its request again).
inline constexpr std::chrono::milliseconds kStopPollPeriod{100};

}  // namespace velmo::process
