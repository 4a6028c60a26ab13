#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace velmo::platform {

// What to start. The program is a path as FindProgram returns it (or any
// path); arguments reach the child one by one, unchanged (on Windows through
// the standard argument quoting that the child's parser undoes).
struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  // "NAME=value" entries replacing the environment; none: the caller's own.
  std::optional<std::vector<std::string>> env;
};

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// How a child ended.
struct ExitStatus {
  bool signaled = false;    // POSIX only: ended by a signal
  uint32_t code = 0;        // the exit status when not signaled
  int signal = 0;           // the signal number when signaled
  std::string signalName;   // e.g. "SIGKILL"; the number for signals without a name
  bool coreDumped = false;  // POSIX only: the signal left a core dump

  bool Success() const { return !signaled && code == 0; }
  // "exit status N" (N in decimal below 65,536, else "0x" and lower-case
  // hexadecimal, as Windows statuses such as 0xc0000005 read), or
  // "killed by signal SIGKILL" for a child ended by a signal, with
  // " (core dumped)" added when it left a core dump.
  std::string Describe() const;
};

// A child process with standard input from the null device and standard
// output and standard error on one pipe each. Started hidden, without a
// console window of its own on Windows. It inherits no handle of this process
// other than those three, so a child that outlives the wizard never holds its
// listening port or its files. The child and everything it starts form a tree
// that can be ended as a whole (EndTree): on POSIX systems the child leads a
// process group of its own, which its descendants join; on Windows it is
// placed, before it runs, in a job object of its own.
class ChildProcess {
 public:
  [[nodiscard]] static Result<ChildProcess> Start(const ProcessSpec& spec);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes; does not wait for the child. On Windows, ends what still
  // runs of the child's job (see above).
  ~ChildProcess();

  enum class Stream { kOutput, kError };
  // Reads what is available of one stream, blocking until something is:
  // the number of bytes read, 0 at the end of the stream. The two streams may
  // be read from two threads at once.
  [[nodiscard]] Result<size_t> Read(Stream stream, char* buffer, size_t size);

  // Waits for the child to end. Call once.
  [[nodiscard]] Result<ExitStatus> Wait();

  // Ends the child forcefully (tests and benchmarks); on Windows together
  // with every process it started.
  void Kill();

  // Asks the child's whole tree to end: on POSIX systems SIGTERM to its
  // process group, or SIGKILL when force is set; on Windows every process of
  // its job is terminated at once, whatever force says. Safe to call while
  // other threads read the streams; not after Wait has returned.
  void EndTree(bool force);

  int64_t Id() const { return pid_; }

 private:
  int64_t pid_ = -1;
  intptr_t out_ = -1;  // read ends: descriptors or HANDLEs
  intptr_t err_ = -1;
  intptr_t process_ = -1;  // Windows process handle; unused on POSIX
  [[maybe_unused]] intptr_t job_ = -1;  // Windows job object of the child and its descendants; unused on POSIX
};

}  // namespace velmo::platform
