#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_error.h"

extern char** environ;

namespace velmo::platform {
namespace {

void CloseQuietly(intptr_t& fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = -1;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(int outWrite, int errWrite, int reportWrite, const char* path, char* const* argv,
                            char* const* envp) {
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(outWrite, STDOUT_FILENO) < 0 ||
      ::dup2(errWrite, STDERR_FILENO) < 0) {
    const int err = errno;
    [[maybe_unused]] auto n = ::write(reportWrite, &err, sizeof err);
    ::_exit(127);
  }
  // Nothing but the three standard streams (and the report pipe, which closes
  // on exec) may reach the child.
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) {
    if (fd != reportWrite) ::close(fd);
  }
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(path, argv, envp);
  const int err = errno;
  [[maybe_unused]] auto n = ::write(reportWrite, &err, sizeof err);
  ::_exit(127);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGILL: return "illegal instruction";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

Result<ChildProcess> ChildProcess::Start(const ProcessSpec& spec) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(PosixError("pipe", "", errno));
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(PosixError("pipe", "", e));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return std::unexpected(PosixError("pipe", "", e));
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    ExecChild(out[1], err[1], report[1], spec.program.c_str(), argv.data(), spec.env ? envp.data() : environ);
  }
  const int forkErr = errno;
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  if (pid < 0) {
    for (int fd : {out[0], err[0], report[0]}) ::close(fd);
    return std::unexpected(PosixError("fork/exec", spec.program, forkErr));
  }

  // The report pipe closes on a successful exec; otherwise it carries errno.
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(PosixError("fork/exec", spec.program, execErr));
  }

  ChildProcess child;
  child.pid_ = pid;
  child.out_ = out[0];
  child.err_ = err[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), out_(other.out_), err_(other.err_), process_(other.process_) {
  other.pid_ = -1;
  other.out_ = other.err_ = other.process_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    CloseQuietly(out_);
    CloseQuietly(err_);
    pid_ = other.pid_;
    out_ = other.out_;
    err_ = other.err_;
    process_ = other.process_;
    other.pid_ = -1;
    other.out_ = other.err_ = other.process_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  CloseQuietly(out_);
  CloseQuietly(err_);
}

Result<size_t> ChildProcess::Read(Stream stream, char* buffer, size_t size) {
  const intptr_t fd = stream == Stream::Output ? out_ : err_;
  if (fd < 0) return Fail("read: stream closed");
  while (true) {
    const ssize_t n = ::read(static_cast<int>(fd), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(PosixError("read", "", errno));
  }
}

Result<ExitStatus> ChildProcess::Wait() {
  if (pid_ < 0) return Fail("wait: no child");
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(PosixError("wait", "", errno));
  }
  pid_ = -1;
  ExitStatus result;
  if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
    result.signalName = SignalName(result.signal);
  } else {
    result.code = static_cast<uint32_t>(WEXITSTATUS(status));
  }
  return result;
}

void ChildProcess::Kill() {
  if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

}  // namespace velmo::platform
