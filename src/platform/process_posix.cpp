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
#include <span>

#include "common/mutex.h"
#include "platform/crypto.h"
#include "platform/posix_error.h"
#include "platform/process_tree.h"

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
  // The child leads a session of its own, and so a process group of its own,
  // which whatever it starts joins. Without a controlling terminal, a prompt
  // on /dev/tty fails at once instead of stopping the child for good, and
  // neither Ctrl-C nor the terminal's hang-up reaches it past the wizard.
  if (::setsid() < 0) fail();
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

// The trees whose child has been started and not yet waited for, for
// EndEveryTree. The lock is held across fork and across the reaping of a
// child, so a tree is never signalled by a number that a reaped child's
// successor may have taken.
struct LiveTree {
  pid_t pid;
  std::string trackingId;
};

class LiveTrees {
 public:
  Mutex mu;
  std::vector<LiveTree> trees GUARDED_BY(mu);

  void Remove(pid_t pid) REQUIRES(mu) {
    std::erase_if(trees, [pid](const LiveTree& t) { return t.pid == pid; });
  }
};

LiveTrees& Live() {
  // Never destroyed: a tree may be ended from any thread until the process
  // is gone.
  static auto* live = new LiveTrees();
  return *live;
}

// Sends sig to every process of the tree of the child pid: the child, its
// group, and whatever a scan finds (see TreeMembers). A process that is
// stopped is woken, so that it can act on a polite request.
void SignalTree(pid_t pid, const std::string& trackingId, int sig) {
  ::kill(-pid, sig);
  ::kill(pid, sig);
  for (const int64_t member : TreeMembers(ScanProcesses(trackingId), pid, ::getpid())) {
    ::kill(static_cast<pid_t>(member), sig);
    if (sig == SIGTERM) ::kill(static_cast<pid_t>(member), SIGCONT);
  }
  if (sig == SIGTERM) ::kill(-pid, SIGCONT);
}

// A fresh tracking id: 16 hexadecimal digits.
Result<std::string> NewTrackingId() {
  uint8_t bytes[8];
  if (auto ok = RandomBytes(bytes); !ok) return std::unexpected(ok.error());
  return HexLower(bytes);
}

// The child's environment: the given one or this process's, with the
// tracking id appended to kTreeVariable.
std::vector<std::string> ChildEnvironment(const ProcessSpec& spec, const std::string& trackingId) {
  std::vector<std::string> env = spec.env ? *spec.env : CurrentEnvironment();
  const std::string_view name = kTreeVariable;
  std::string inherited;
  std::erase_if(env, [&](const std::string& entry) {
    if (entry.size() <= name.size() || !entry.starts_with(name) || entry[name.size()] != '=') return false;
    inherited = entry.substr(name.size() + 1);
    return true;
  });
  std::string entry(name);
  entry += '=';
  entry += AppendTrackingId(inherited, trackingId);
  env.push_back(std::move(entry));
  return env;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

Result<ChildProcess> ChildProcess::Start(const ProcessSpec& spec) {
  auto trackingId = NewTrackingId();
  if (!trackingId) return std::unexpected(Error{"fork/exec " + spec.program + ": " + trackingId.error().message});
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = ChildEnvironment(spec, *trackingId);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(PosixError("pipe", "", errno));
  int err[2] = {-1, -1};
  if (!spec.mergeErrorIntoOutput && ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(PosixError("pipe", "", e));
  }
  const auto closeAll = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    closeAll();
    return std::unexpected(PosixError("pipe", "", e));
  }

  const int maxFd = MaxDescriptor();
  LiveTrees& live = Live();
  pid_t pid = -1;
  int forkErr = 0;
  {
    MutexLock lock(live.mu);
    pid = ::fork();
    if (pid == 0) {
      ExecChild(out[1], spec.mergeErrorIntoOutput ? out[1] : err[1], report[1], maxFd, spec.program.c_str(),
                argv.data(), envp.data());
    }
    forkErr = errno;
    if (pid > 0) live.trees.push_back({pid, *trackingId});
  }
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  ::close(report[1]);
  if (pid < 0) {
    for (int fd : {out[0], err[0], report[0]}) {
      if (fd >= 0) ::close(fd);
    }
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
    MutexLock lock(live.mu);
    live.Remove(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    return std::unexpected(PosixError("fork/exec", spec.program, execErr));
  }

  ChildProcess child;
  child.pid_ = pid;
  child.out_ = out[0];
  child.err_ = err[0];
  child.trackingId_ = std::move(*trackingId);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      out_(other.out_),
      err_(other.err_),
      process_(other.process_),
      job_(other.job_),
      trackingId_(std::move(other.trackingId_)) {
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
    trackingId_ = std::move(other.trackingId_);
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
  if (fd < 0) return size_t{0};
  while (true) {
    const ssize_t n = ::read(static_cast<int>(fd), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(PosixError("read", "", errno));
  }
}

Status ChildProcess::WaitUntilEnded() {
  if (pid_ < 0) return Fail("wait: no child");
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(PosixError("wait", "", errno));
  }
  return {};
}

Result<ExitStatus> ChildProcess::Wait() {
  if (pid_ < 0) return Fail("wait: no child");
  // First until it has ended, without taking its status; then, with the
  // live trees locked, out of them and reaped.
  if (auto ended = WaitUntilEnded(); !ended) return std::unexpected(ended.error());
  int status = 0;
  {
    LiveTrees& live = Live();
    MutexLock lock(live.mu);
    live.Remove(static_cast<pid_t>(pid_));
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(PosixError("wait", "", errno));
    }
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

void ChildProcess::Kill() { EndTree(true); }

void ChildProcess::EndTree(bool force) {
  // The child, not yet waited for, keeps its number and its group's from
  // being reused.
  if (pid_ > 0) SignalTree(static_cast<pid_t>(pid_), trackingId_, force ? SIGKILL : SIGTERM);
}

bool ChildProcess::TreeEnded() const {
  if (pid_ <= 0) return true;
  return TreeMembers(ScanProcesses(trackingId_), pid_, ::getpid()).empty();
}

void EndEveryTree() {
  LiveTrees& live = Live();
  MutexLock lock(live.mu);
  for (const LiveTree& tree : live.trees) SignalTree(tree.pid, tree.trackingId, SIGKILL);
}

}  // namespace velmo::platform
