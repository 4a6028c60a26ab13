#pragma once

#include <functional>

#include "common/error.h"

namespace velmo::platform {

// Exit statuses of a program stopped by Ctrl-C, by a hang-up (its terminal
// closed) and by a request to terminate: 128 and the POSIX signal's number.
inline constexpr int kInterruptedStatus = 130;
inline constexpr int kHungUpStatus = 129;
inline constexpr int kTerminatedStatus = 143;

// What asked the program to stop.
struct Interrupt {
  int exitStatus = kInterruptedStatus;  // one of the statuses above
  const char* name = "";                // "SIGINT", "SIGHUP", "SIGTERM", "console closed", …
};

// From now on, Ctrl-C, hang-ups and requests to terminate no longer end the
// process by themselves. The first one calls onInterrupt, once, on a thread
// of the facility's; it should hand the interrupt over and return, and the
// program then cleans up and ends the process itself. A second one, of any
// kind, arriving before that calls beforeExit on the same thread and ends the
// process at once with the first one's status: beforeExit ends what must not
// outlive the process (the children's trees) and nothing more.
//
// POSIX: SIGINT gives kInterruptedStatus, SIGHUP kHungUpStatus, SIGTERM
// kTerminatedStatus. Windows: Ctrl-C and Ctrl-Break give kInterruptedStatus;
// closing the console window, logging off and shutting down give
// kTerminatedStatus, and the system allows a handler only a few seconds for
// those. Call once.
[[nodiscard]] Status WatchInterrupts(std::function<void(Interrupt)> onInterrupt, std::function<void()> beforeExit);

}  // namespace velmo::platform
