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

// The stream a line came from.
enum class Stream { kOutput, kError };

// Receives the child's output, one line at a time (see LineSplitter for what a
// line is). The view is valid only during the call. Calls never overlap: the
// runner makes them one at a time, although the two streams are read on two
// threads, so each stream's lines arrive in their order while lines of the two
// streams may interleave in any order.
using LineSink = std::function<void(Stream stream, std::string_view line, LinePiece piece)>;

// Runs a program as a hidden child process and hands its output, line by
// line, to sink.
//
// The program is a bare name, looked up on PATH (platform::FindProgram), or a
// path. The child gets the null device as standard input, one pipe each for
// standard output and standard error, this process's environment and working
// directory, and no other handle of this process. Two reader threads, one per
// stream, split each stream into lines and pass every line to sink as soon as
// it is complete, while the child still runs. A line too long for the 1 MiB
// buffer arrives in pieces of at most 1 MiB, each marked where it stands in
// its line (LineSplitter); the streams are always read to their end.
//
// Returns only after both streams have ended (that is, after every process
// holding them, grandchildren included, has closed them) and then the child
// has exited; by then every line has been handed over. Success for exit
// status 0; otherwise the failure:
//  - the lookup's error when the program is not found (nothing is started),
//  - the operating system's error when the pipes or the child cannot be made
//    (these two of kind ErrorKind::kProgramStart),
//  - "exit status N" (N in hexadecimal, "0x…", from 65,536 up), of kind
//    kExitStatus with N as its code,
//  - "killed by signal SIGNAME" for a child ended by a signal (POSIX), of
//    kind kSignal.
// No time limit. A stop requested through stop ends the child's whole tree
// (platform::ChildProcess::EndTree): politely at once, and by force when it
// has not ended kKillAfter later; the outcome is then whatever the child's
// end gives. Blocks the calling thread; holds no lock of the caller's.
[[nodiscard]] Status RunProgram(const std::string& program, const std::vector<std::string>& args,
                                const LineSink& sink, std::stop_token stop = {});

// How long a stopped child's tree has to end after the polite request.
inline constexpr std::chrono::milliseconds kKillAfter{2000};

}  // namespace velmo::process
