#include <windows.h>

#include <utility>

#include "platform/interrupt.h"
#include "platform/windows_error.h"

namespace velmo::platform {
namespace {

// Set once before the handler is installed.
std::function<void(Interrupt)>* handlerTarget = nullptr;
std::function<void()>* beforeExitTarget = nullptr;
LONG interrupted = 0;
LONG firstStatus = kInterruptedStatus;

// Runs on a thread the system makes for each console event. The first event
// hands over and this thread then waits: returning would let the system end
// the process before the clean-up is done (the clean-up ends it instead). A
// later event ends the process at once, after beforeExit.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  Interrupt interrupt;
  switch (event) {
    case CTRL_C_EVENT: interrupt = {kInterruptedStatus, "Ctrl-C"}; break;
    case CTRL_BREAK_EVENT: interrupt = {kInterruptedStatus, "Ctrl-Break"}; break;
    case CTRL_CLOSE_EVENT: interrupt = {kTerminatedStatus, "console closed"}; break;
    case CTRL_LOGOFF_EVENT: interrupt = {kTerminatedStatus, "logoff"}; break;
    case CTRL_SHUTDOWN_EVENT: interrupt = {kTerminatedStatus, "shutdown"}; break;
    default: return FALSE;
  }
  if (::InterlockedExchange(&interrupted, 1) == 0) {
    ::InterlockedExchange(&firstStatus, interrupt.exitStatus);
    (*handlerTarget)(interrupt);
  } else {
    (*beforeExitTarget)();
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(::InterlockedCompareExchange(&firstStatus, 0, 0)));
  }
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

Status WatchInterrupts(std::function<void(Interrupt)> onInterrupt, std::function<void()> beforeExit) {
  handlerTarget = new std::function<void(Interrupt)>(std::move(onInterrupt));
  beforeExitTarget = new std::function<void()>(std::move(beforeExit));
  if (!::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE)) {
    return std::unexpected(WindowsError("SetConsoleCtrlHandler", "", ::GetLastError()));
  }
  return {};
}

}  // namespace velmo::platform
