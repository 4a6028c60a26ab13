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

// Hands the lines of both reader threads to the caller's sink one at a time.
class SerialSink {
 public:
  explicit SerialSink(const LineSink& sink) : sink_(sink) {}

  void Deliver(Stream stream, std::string_view line, LinePiece piece) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    sink_(stream, line, piece);
  }

 private:
  Mutex mu_;
  const LineSink& sink_;  // called only with mu_ held
};

// Reads one stream to its end, handing each line over as soon as it is
// complete. A read failure ends the stream quietly: the outcome is the
// child's exit status.
void ReadLines(ChildProcess& child, ChildProcess::Stream from, Stream stream, SerialSink& sink) {
  LineSplitter splitter;
  const LineSplitter::Sink deliver = [&](std::string_view line, LinePiece piece) {
    sink.Deliver(stream, line, piece);
  };
  while (true) {
    const std::span<char> space = splitter.Space();
    const auto n = child.Read(from, space.data(), space.size());
    if (!n || *n == 0) break;
    splitter.Commit(*n, deliver);
  }
  splitter.Finish(deliver);
}

// Tells the waiting caller when both readers have ended, or a stop came.
class ReadersDone {
 public:
  void OneEnded() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    --running_;
    cv_.SignalAll();
  }
  void Stopped() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    stopped_ = true;
    cv_.SignalAll();
  }
  // Waits until both readers have ended (true) or a stop came first (false).
  bool WaitUntilEndedOrStopped() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (running_ > 0 && !stopped_) cv_.Wait();
    return running_ == 0;
  }
  // Waits at most timeout for both readers to end; whether they have.
  bool WaitFor(std::chrono::milliseconds timeout) EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (running_ > 0) {
      if (!cv_.WaitUntil(deadline)) break;
    }
    return running_ == 0;
  }

 private:
  Mutex mu_;
  CondVar cv_{mu_};
  int running_ GUARDED_BY(mu_) = 2;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace

Status RunProgram(const std::string& program, const std::vector<std::string>& args, const LineSink& sink,
                  std::stop_token stop) {
  auto path = platform::FindProgram(program);
  if (!path) return FailAs(ErrorKind::kProgramStart, path.error());
  auto child = platform::ChildProcess::Start({.program = *path, .args = args, .env = std::nullopt});
  if (!child) return FailAs(ErrorKind::kProgramStart, child.error());

  // Both streams are read at once, so that a child blocked on one full pipe
  // never waits for the other to be drained. Should a thread not start, its
  // stream is read here instead, after the other thread is on its way.
  SerialSink serial(sink);
  ReadersDone done;
  struct Reader {
    ChildProcess::Stream from;
    Stream stream;
    std::thread thread;
    bool readHere = false;
  };
  Reader readers[2] = {{ChildProcess::Stream::kOutput, Stream::kOutput, {}, false},
                       {ChildProcess::Stream::kError, Stream::kError, {}, false}};
  const auto readStream = [&child, &serial, &done](ChildProcess::Stream from, Stream stream) {
    ReadLines(*child, from, stream, serial);
    done.OneEnded();
  };
  for (Reader& r : readers) {
    try {
      r.thread = std::thread(readStream, r.from, r.stream);
    } catch (const std::system_error&) {
      r.readHere = true;
    }
  }
  {
    // A stop ends the tree politely at once; what has not ended kKillAfter
    // later is ended by force. The streams end when the last process holding
    // them is gone.
    std::stop_callback onStop(stop, [&child, &done] {
      child->EndTree(false);
      done.Stopped();
    });
    for (Reader& r : readers) {
      if (r.readHere) readStream(r.from, r.stream);
    }
    if (!done.WaitUntilEndedOrStopped()) {
      if (!done.WaitFor(kKillAfter)) child->EndTree(true);
    }
  }
  for (Reader& r : readers) {
    if (r.thread.joinable()) r.thread.join();
  }

  auto exit = child->Wait();
  if (!exit) return std::unexpected(exit.error());
  if (exit->signaled) return Fail(ErrorKind::kSignal, exit->Describe());
  if (!exit->Success()) return Fail(ErrorKind::kExitStatus, exit->Describe(), exit->code);
  return {};
}

}  // namespace velmo::process
