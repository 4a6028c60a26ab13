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
  // Standard error goes to the pipe of standard output, so that the lines of
  // the two keep the order in which the child wrote them. The error stream
  // then reads as ended at once.
  bool mergeErrorIntoOutput = false;
};

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// env with each of the "NAME=value" entries of additions set: an entry of env
// with the same name (letter case aside on Windows, as the system compares
// them) is replaced, in its place; the others are appended in their order.
std::vector<std::string> EnvironmentWith(std::vector<std::string> env, const std::vector<std::string>& additions);

// The environment variable that marks every process of a child's tree (see
// ChildProcess): a list of tracking ids separated by blanks, one per tree the
// process belongs to, the innermost last.
inline constexpr const char* kTreeVariable = "VELMO_PROCESS_TREE";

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
// output and standard error on one pipe each (or together on one, see
// ProcessSpec). Started hidden, without a console window of its own on
// Windows. It inherits no handle of this process other than those three, so a
// child that outlives the wizard never holds its listening port or its files.
//
// The child and everything it starts form a tree that can be ended as a whole
// (EndTree), even the parts that left it on purpose:
//  - POSIX: the child starts a session of its own (so it has no controlling
//    terminal: a prompt on /dev/tty fails at once instead of stopping it), and
//    its environment carries a tracking id of its own, appended to
//    kTreeVariable, which its descendants inherit. The tree is the child, the
//    members of its process group, every process of this user whose
//    environment carries the id (found by scanning the user's processes:
//    /proc on Linux, the kernel's process table on macOS), and the
//    descendants of all those. A descendant that both clears its environment
//    and leaves the tree's group and ancestry is out of reach.
//  - Windows: the child is placed, before it runs, in a job object of its
//    own, which every process it starts joins.
// A tree is ended only when asked (EndTree, Kill, EndEveryTree), or on
// Windows when the wizard dies while the child still runs. A child that ends
// by itself leaves what it started running (a service, an installer).
class ChildProcess {
 public:
  [[nodiscard]] static Result<ChildProcess> Start(const ProcessSpec& spec);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes; does not wait for the child. On Windows, a child that
  // was never waited for is ended with its whole job.
  ~ChildProcess();

  enum class Stream { kOutput, kError };
  // Reads what is available of one stream, blocking until something is:
  // the number of bytes read, 0 at the end of the stream (at once for the
  // error stream of a child whose streams are merged). The two streams may
  // be read from two threads at once.
  [[nodiscard]] Result<size_t> Read(Stream stream, char* buffer, size_t size);

  // Waits until the child has ended, without taking its exit status: the
  // tree can still be ended through this object afterwards.
  [[nodiscard]] Status WaitUntilEnded();

  // Waits for the child to end and takes its exit status. Call once. From
  // then on the tree can no longer be ended through this object: what the
  // child left running stays.
  [[nodiscard]] Result<ExitStatus> Wait();

  // Ends the whole tree by force (tests and benchmarks).
  void Kill();

  // Asks the whole tree to end: on POSIX systems SIGTERM to every process of
  // it, or SIGKILL when force is set; on Windows every process of its job is
  // terminated at once, whatever force says. Safe to call while other threads
  // read the streams; not once Wait has returned.
  void EndTree(bool force);

  // Whether no process of the tree runs any more (the child may still wait
  // to be waited for). Not once Wait has returned.
  bool TreeEnded() const;

  int64_t Id() const { return pid_; }
  // The tracking id in the environment of the tree's processes (POSIX).
  const std::string& TrackingId() const { return trackingId_; }

 private:
  int64_t pid_ = -1;
  intptr_t out_ = -1;  // read ends: descriptors or HANDLEs
  intptr_t err_ = -1;
  intptr_t process_ = -1;  // Windows process handle; unused on POSIX
  [[maybe_unused]] intptr_t job_ = -1;  // Windows job object of the child and its descendants; unused on POSIX
  std::string trackingId_;
};

// Ends by force every tree whose child has been started and not yet waited
// for, in the whole process: for an urgent exit (a second Ctrl-C), when no
// time is left to end them one by one. Safe to call from any thread.
void EndEveryTree();

}  // namespace velmo::platform
