#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The highest descriptor number this process may hold, learned before fork.
int MaxDescriptor() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0) {
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1;
  }
  return 65535;
}

// Closes every descriptor from first on, except keep. Async-signal-safe.
void CloseDescriptorsFrom(int first, int keep, int maxFd) {
#if defined(__linux__) && defined(SYS_close_range)
  // One system call where the kernel has it (Linux 5.9 and later).
  bool closed = true;
  if (keep > first && ::syscall(SYS_close_range, first, keep - 1, 0) != 0) closed = false;
  if (closed && ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) return;
#endif
  for (int fd = first; fd <= maxFd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// In the child: sends errno to the parent through the report pipe and ends.
[[noreturn]] void ReportAndExit(int reportWrite) {
  const int err = errno;
  [[maybe_unused]] auto n = ::write(reportWrite, &err, sizeof err);
  ::_exit(127);
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(int outWrite, int errWrite, int reportWrite, int maxFd, const char* path,
                            char* const* argv, char* const* envp) {
  // The report pipe first leaves the standard stream numbers, if it is there.
  if (reportWrite <= STDERR_FILENO) {
    if (const int moved = ::fcntl(reportWrite, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); moved >= 0) reportWrite = moved;
  }
  const auto fail = [&reportWrite] { ReportAndExit(reportWrite); };
  // The sources of the three standard streams are first moved above 2, so
  // that no dup2 below overwrites another's source (when this process was
  // started with a standard stream closed, a pipe may have landed there).
  int sources[3] = {::open("/dev/null", O_RDONLY | O_CLOEXEC), outWrite, errWrite};
  for (int& fd : sources) {
    if (fd < 0) fail();
    if (fd <= STDERR_FILENO && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0) fail();
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(sources[target], target) < 0) fail();
  }
  // Nothing but the three standard streams may reach the child: descriptors
  // that other threads opened without close-on-exec, or opened while this
  // fork happened, are closed here. The report pipe closes on exec.
  CloseDescriptorsFrom(STDERR_FILENO + 1, reportWrite, maxFd);
  // The child leads a process group of its own, which whatever it starts
  // joins, so that the whole tree can be signalled at once.
  if (::setpgid(0, 0) != 0) fail();
  // Signal handling starts afresh: no blocked signals, broken pipes kill.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(path, argv, envp);
  ReportAndExit(reportWrite);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGSYS: return "SIGSYS";
    default: return std::to_string(sig);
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

  const int maxFd = MaxDescriptor();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ExecChild(out[1], err[1], report[1], maxFd, spec.program.c_str(), argv.data(),
              spec.env ? envp.data() : environ);
  }
  const int forkErr = errno;
  // Also made here, so that the group exists before anyone signals it,
  // whichever of parent and child runs first.
  if (pid > 0) ::setpgid(pid, pid);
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
    : pid_(other.pid_), out_(other.out_), err_(other.err_), process_(other.process_), job_(other.job_) {
  other.pid_ = -1;
  other.out_ = other.err_ = other.process_ = other.job_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    CloseQuietly(out_);
    CloseQuietly(err_);
    pid_ = other.pid_;
    out_ = other.out_;
    err_ = other.err_;
    process_ = other.process_;
    job_ = other.job_;
    other.pid_ = -1;
    other.out_ = other.err_ = other.process_ = other.job_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  CloseQuietly(out_);
  CloseQuietly(err_);
}

Result<size_t> ChildProcess::Read(Stream stream, char* buffer, size_t size) {
  const intptr_t fd = stream == Stream::kOutput ? out_ : err_;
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
    result.coreDumped = WCOREDUMP(status);
  } else {
    result.code = static_cast<uint32_t>(WEXITSTATUS(status));
  }
  return result;
}

void ChildProcess::Kill() {
  if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

void ChildProcess::EndTree(bool force) {
  // The group lives as long as any member does, and the child, not yet
  // waited for, keeps its number from being reused.
  if (pid_ > 0) ::kill(-static_cast<pid_t>(pid_), force ? SIGKILL : SIGTERM);
}

}  // namespace velmo::platform
