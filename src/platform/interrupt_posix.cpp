#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/interrupt.h"
#include "platform/posix_error.h"

namespace velmo::platform {
namespace {

// The write end of the pipe through which the handler hands a signal to the
// watching thread; set once before the handlers are installed.
int signalWrite = -1;

extern "C" void OnSignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(signalWrite, &byte, 1);
  errno = saved;
}

Interrupt InterruptFor(int sig) {
  switch (sig) {
    case SIGTERM: return {kTerminatedStatus, "SIGTERM"};
    case SIGHUP: return {kHungUpStatus, "SIGHUP"};
    default: return {kInterruptedStatus, "SIGINT"};
  }
}

}  // namespace

Status WatchInterrupts(std::function<void(Interrupt)> onInterrupt, std::function<void()> beforeExit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(PosixError("pipe", "", errno));
  signalWrite = fds[1];
  const int signalRead = fds[0];
  try {
    std::thread([signalRead, onInterrupt = std::move(onInterrupt), beforeExit = std::move(beforeExit)] {
      const auto next = [signalRead]() -> int {
        unsigned char sig = 0;
        ssize_t n;
        do {
          n = ::read(signalRead, &sig, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1 ? sig : -1;
      };
      const int first = next();
      if (first < 0) return;
      const Interrupt interrupt = InterruptFor(first);
      onInterrupt(interrupt);
      if (next() < 0) return;
      beforeExit();
      std::_Exit(interrupt.exitStatus);
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(std::string("watch interrupts: ") + e.what());
  }
  struct sigaction action{};
  action.sa_handler = &OnSignal;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    if (::sigaction(sig, &action, nullptr) != 0) return std::unexpected(PosixError("sigaction", "", errno));
  }
  return {};
}

}  // namespace velmo::platform
