#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "common/mutex.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/windows_error.h"

namespace velmo::platform {
namespace {

constexpr intptr_t kNone = -1;

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }
intptr_t AsValue(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

void CloseQuietly(intptr_t& handle) {
  if (handle != kNone && handle != 0) ::CloseHandle(AsHandle(handle));
  handle = kNone;
}

// A handle closed when it goes out of scope, unless released.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE Get() const { return h_; }
  HANDLE* Out() { return &h_; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// "NAME=value\0…\0\0" in UTF-16, as CreateProcessW takes it.
std::wstring EnvironmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const auto& entry : entries) {
    block += ToWide(entry);
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A pipe whose read end stays with this process and whose write end the child
// inherits.
Status MakePipe(ScopedHandle& readEnd, ScopedHandle& writeEnd) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(readEnd.Out(), writeEnd.Out(), &inheritable, 0)) {
    return std::unexpected(WindowsError("pipe", "", ::GetLastError()));
  }
  if (!::SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0)) {
    return std::unexpected(WindowsError("pipe", "", ::GetLastError()));
  }
  return {};
}

// Sets or clears the limit that ends every process of the job when its last
// handle closes.
bool SetKillOnClose(HANDLE job, bool kill) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
  return ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != FALSE;
}

// A job object that ends every process in it when its last handle closes:
// while the child runs, a wizard that dies takes the step's tree with it.
// Not inheritable, so only this process holds it.
Result<HANDLE> MakeKillOnCloseJob(const std::string& program) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return std::unexpected(WindowsError("fork/exec", program, ::GetLastError()));
  if (!SetKillOnClose(job, true)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(job);
    return std::unexpected(WindowsError("fork/exec", program, err));
  }
  return job;
}

// The jobs of the children started and not yet waited for, for
// EndEveryTree. A job leaves the list, under the lock, before its handle is
// closed.
class LiveJobs {
 public:
  Mutex mu;
  std::vector<HANDLE> jobs GUARDED_BY(mu);

  void Add(HANDLE job) EXCLUDES(mu) {
    MutexLock lock(mu);
    jobs.push_back(job);
  }
  void Remove(HANDLE job) EXCLUDES(mu) {
    MutexLock lock(mu);
    std::erase(jobs, job);
  }
};

LiveJobs& Live() {
  // Never destroyed: a tree may be ended from any thread until the process
  // is gone.
  static auto* live = new LiveJobs();
  return *live;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    entries.push_back(ToUtf8(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

Result<ChildProcess> ChildProcess::Start(const ProcessSpec& spec) {
  auto madeJob = MakeKillOnCloseJob(spec.program);
  if (!madeJob) return std::unexpected(madeJob.error());
  ScopedHandle job(*madeJob);
  ScopedHandle outRead, outWrite, errRead, errWrite;
  if (auto made = MakePipe(outRead, outWrite); !made) return std::unexpected(made.error());
  if (!spec.mergeErrorIntoOutput) {
    if (auto made = MakePipe(errRead, errWrite); !made) return std::unexpected(made.error());
  }
  const HANDLE errorTarget = spec.mergeErrorIntoOutput ? outWrite.Get() : errWrite.Get();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ScopedHandle null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (null.Get() == INVALID_HANDLE_VALUE) return std::unexpected(WindowsError("open", "NUL", ::GetLastError()));

  // The child inherits these three handles and nothing else, whatever other
  // handles of this process are inheritable at this moment (other children's
  // pipes being made on other threads included).
  HANDLE inherited[3] = {null.Get(), outWrite.Get(), errorTarget};
  const size_t inheritedCount = spec.mergeErrorIntoOutput ? 2 : 3;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributeStorage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return std::unexpected(WindowsError("fork/exec", spec.program, ::GetLastError()));
  }
  struct AttributeListCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListCleanup() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(WindowsError("fork/exec", spec.program, ::GetLastError()));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  // No window: hidden when the program makes one, and no console at all for a
  // console program (CREATE_NO_WINDOW below).
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = null.Get();
  startup.StartupInfo.hStdOutput = outWrite.Get();
  startup.StartupInfo.hStdError = errorTarget;
  startup.lpAttributeList = attributes;

  const std::wstring application = ToWide(spec.program);
  std::wstring commandLine = ToWide(BuildWindowsCommandLine(spec.program, spec.args));
  std::wstring environment;
  if (spec.env) environment = EnvironmentBlock(*spec.env);
  PROCESS_INFORMATION info{};
  // Started suspended, so that it is in the job before it can start anything:
  // nothing it starts escapes the job, which ends the tree as a whole.
  const DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                        spec.env ? environment.data() : nullptr, nullptr, &startup.StartupInfo, &info)) {
    return std::unexpected(WindowsError("fork/exec", spec.program, ::GetLastError()));
  }
  if (!::AssignProcessToJobObject(job.Get(), info.hProcess) || ::ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    const DWORD err = ::GetLastError();
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return std::unexpected(WindowsError("fork/exec", spec.program, err));
  }
  ::CloseHandle(info.hThread);
  // The child holds its own copies of the write ends now; ours are closed
  // (by the scoped handles) so that the streams end when the child's do.
  ChildProcess child;
  child.pid_ = info.dwProcessId;
  child.process_ = AsValue(info.hProcess);
  child.out_ = AsValue(outRead.Release());
  child.err_ = spec.mergeErrorIntoOutput ? kNone : AsValue(errRead.Release());
  child.job_ = AsValue(job.Release());
  Live().Add(AsHandle(child.job_));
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
  other.out_ = other.err_ = other.process_ = other.job_ = kNone;
}

namespace {

// Closes the job's handle. A job whose child was never waited for is still
// set to end its processes: they end with it.
void CloseJob(intptr_t& job) {
  if (job == kNone) return;
  Live().Remove(AsHandle(job));
  CloseQuietly(job);
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    CloseQuietly(out_);
    CloseQuietly(err_);
    CloseQuietly(process_);
    CloseJob(job_);
    pid_ = other.pid_;
    out_ = other.out_;
    err_ = other.err_;
    process_ = other.process_;
    job_ = other.job_;
    trackingId_ = std::move(other.trackingId_);
    other.pid_ = -1;
    other.out_ = other.err_ = other.process_ = other.job_ = kNone;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  CloseQuietly(out_);
  CloseQuietly(err_);
  CloseQuietly(process_);
  // The last handle of the job: when the child was never waited for, what
  // still runs in it ends now.
  CloseJob(job_);
}

Result<size_t> ChildProcess::Read(Stream stream, char* buffer, size_t size) {
  const intptr_t handle = stream == Stream::kOutput ? out_ : err_;
  if (handle == kNone) return size_t{0};
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(AsHandle(handle), buffer, chunk, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      // Every writer has closed the pipe: the end of the stream.
      if (err == ERROR_BROKEN_PIPE) return size_t{0};
      return std::unexpected(WindowsError("read", "", err));
    }
    // A zero-byte write reads as zero bytes without the end of the stream.
    if (n > 0 || chunk == 0) return static_cast<size_t>(n);
  }
}

Status ChildProcess::WaitUntilEnded() {
  if (process_ == kNone) return Fail("wait: no child");
  if (::WaitForSingleObject(AsHandle(process_), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(WindowsError("wait", "", ::GetLastError()));
  }
  return {};
}

Result<ExitStatus> ChildProcess::Wait() {
  if (auto ended = WaitUntilEnded(); !ended) return std::unexpected(ended.error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(AsHandle(process_), &code)) {
    return std::unexpected(WindowsError("wait", "", ::GetLastError()));
  }
  CloseQuietly(process_);
  pid_ = -1;
  // The child has ended by itself or been stopped: what it left running in
  // its job (an installer it launched) is no longer ended with the job.
  if (job_ != kNone) {
    SetKillOnClose(AsHandle(job_), false);
    CloseJob(job_);
  }
  ExitStatus result;
  result.code = code;
  return result;
}

void ChildProcess::Kill() { EndTree(true); }

void ChildProcess::EndTree(bool) {
  // Windows has no polite request a hidden console program would see, so the
  // job ends at once.
  if (job_ != kNone) ::TerminateJobObject(AsHandle(job_), 1);
}

bool ChildProcess::TreeEnded() const {
  if (job_ == kNone) return true;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!::QueryInformationJobObject(AsHandle(job_), JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr)) {
    return false;
  }
  return accounting.ActiveProcesses == 0;
}

void EndEveryTree() {
  LiveJobs& live = Live();
  MutexLock lock(live.mu);
  for (HANDLE job : live.jobs) ::TerminateJobObject(job, 1);
}

}  // namespace velmo::platform
