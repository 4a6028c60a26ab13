#include "process/runner.h"

#include <system_error>
#include <thread>

#include "platform/process.h"
#include "platform/program_lookup.h"
#include "process/line_splitter.h"

namespace velmo::process {
namespace {

using platform::ChildProcess;

// Reads one stream to its end, handing each line to run::AppendOutput as soon as it
// is complete. A read failure ends the stream quietly: the step's outcome is
// the child's exit status.
void ReadLines(ChildProcess& child, ChildProcess::Stream stream, run::RunState& run, run::StepState& step) {
  LineSplitter splitter;
  const LineSplitter::Sink sink = [&](std::string_view line) { run::AppendOutput(run, step, line); };
  while (true) {
    const std::span<char> space = splitter.Space();
    const auto n = child.Read(stream, space.data(), space.size());
    if (!n || *n == 0) break;
    splitter.Commit(*n, sink);
  }
  splitter.Finish(sink);
}

}  // namespace

Status ExecStream(run::RunState& run, run::StepState& step, const std::string& program, const std::vector<std::string>& args) {
  auto path = platform::FindProgram(program);
  if (!path) return std::unexpected(path.error());
  auto child = platform::ChildProcess::Start({.program = *path, .args = args, .env = std::nullopt});
  if (!child) return std::unexpected(child.error());

  // Both streams are read at once, so that a child blocked on one full pipe
  // never waits for the other to be drained. Should a thread not start, its
  // stream is read here instead, after the other thread is on its way.
  const auto reader = [&](ChildProcess::Stream stream) { ReadLines(*child, stream, run, step); };
  std::thread readers[2];
  bool inline_[2] = {false, false};
  const ChildProcess::Stream streams[2] = {ChildProcess::Stream::Output, ChildProcess::Stream::Error};
  for (int i = 0; i < 2; ++i) {
    try {
      readers[i] = std::thread(reader, streams[i]);
    } catch (const std::system_error&) {
      inline_[i] = true;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (inline_[i]) reader(streams[i]);
  }
  for (auto& thread : readers) {
    if (thread.joinable()) thread.join();
  }

  auto exit = child->Wait();
  if (!exit) return std::unexpected(exit.error());
  if (!exit->Success()) return Fail(exit->Describe());
  return {};
}

}  // namespace velmo::process
