#include "process/runner.h"

#include <system_error>
#include <thread>

#include "common/mutex.h"
#include "platform/process.h"
#include "platform/program_lookup.h"
#include "process/line_splitter.h"

namespace velmo::process {
namespace {

using platform::ChildProcess;

// Reads the child's one stream to its end, handing each line over as soon as
// it is complete. A read failure ends the stream quietly: the outcome is the
// child's exit status.
void ReadLines(ChildProcess& child, const LineSink& sink) {
  LineSplitter splitter;
  const LineSplitter::Sink deliver = [&sink](std::string_view line, LinePiece piece) { sink(line, piece); };
  while (true) {
    const std::span<char> space = splitter.Space();
    const auto n = child.Read(ChildProcess::Stream::kOutput, space.data(), space.size());
    if (!n || *n == 0) break;
    splitter.Commit(*n, deliver);
  }
  splitter.Finish(deliver);
}

// Between the caller, the stop callback and the stopper thread: whether a
// stop came, and whether the child is done with (pipe ended, child exited).
class StopState {
 public:
  void Stop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    stopped_ = true;
    cv_.SignalAll();
  }
  void Finish() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    finished_ = true;
    cv_.SignalAll();
  }
  // Waits for a stop (true) or the end of the child without one (false).
  bool WaitForStop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!stopped_ && !finished_) cv_.Wait();
    return stopped_;
  }
  // Sleeps until the deadline; the end of the child, when it comes
  // meanwhile, cuts it short, since the tree may have ended with it.
  void Pause(std::chrono::steady_clock::time_point until) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const bool wasFinished = finished_;
    while (finished_ == wasFinished) {
      if (!cv_.WaitUntil(until)) return;
    }
  }

 private:
  Mutex mu_;
  CondVar cv_{mu_};
  bool stopped_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
};

// Ends the tree in the steps of kStopActions.
void EndTreeInSteps(ChildProcess& child, StopState& state) {
  for (const StopAction& action : kStopActions) {
    const auto deadline = std::chrono::steady_clock::now() + action.atMost;
    while (true) {
      child.EndTree(action.force);
      if (child.TreeEnded()) return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      state.Pause(std::min(deadline, now + kStopPollPeriod));
    }
  }
}

}  // namespace

Status RunProgram(const std::string& program, const std::vector<std::string>& args, const LineSink& sink,
                  std::stop_token stop, const std::vector<std::string>& extraEnvironment) {
  auto path = platform::FindProgram(program);
  if (!path) return FailAs(ErrorKind::kProgramStart, path.error());
  auto child = platform::ChildProcess::Start(
      {.program = *path,
       .args = args,
       .env = extraEnvironment.empty()
                  ? std::nullopt
                  : std::optional(platform::EnvironmentWith(platform::CurrentEnvironment(), extraEnvironment)),
       .mergeErrorIntoOutput = true});
  if (!child) return FailAs(ErrorKind::kProgramStart, child.error());

  // A stop is carried out on a thread of its own, so that the pipe is read
  // on meanwhile and the tree is ended even after the pipe has closed. When
  // no thread can be had, the stop callback ends the tree by force at once.
  StopState state;
  std::thread stopper;
  try {
    stopper = std::thread([&child, &state] {
      if (state.WaitForStop()) EndTreeInSteps(*child, state);
    });
  } catch (const std::system_error&) {
  }
  const bool hasStopper = stopper.joinable();
  {
    std::stop_callback onStop(stop, [&child, &state, hasStopper] {
      state.Stop();
      if (!hasStopper) child->EndTree(true);
    });
    ReadLines(*child, sink);
    // The child may outlive its pipe; a stop still reaches it until it ends.
    (void)child->WaitUntilEnded();
    state.Finish();
    if (stopper.joinable()) stopper.join();
  }

  auto exit = child->Wait();
  if (!exit) return std::unexpected(exit.error());
  if (exit->signaled) return Fail(ErrorKind::kSignal, exit->Describe());
  if (!exit->Success()) return Fail(ErrorKind::kExitStatus, exit->Describe(), exit->code);
  return {};
}

}  // namespace velmo::process
