#pragma once

#include <functional>

#include "common/error.h"

namespace velmo::platform {

// Exit statuses of a program stopped by Ctrl-C and by a request to terminate.
inline constexpr int kInterruptedStatus = 130;
inline constexpr int kTerminatedStatus = 143;

// What asked the program to stop.
struct Interrupt {
  int exitStatus = kInterruptedStatus;  // kInterruptedStatus or kTerminatedStatus
  const char* name = "";                // "SIGINT", "SIGTERM", "console closed", …
};

// From now on, Ctrl-C and requests to terminate no longer end the process by
// themselves: the first one calls onInterrupt, once, on a thread of the
// facility's, which may take its time to clean up and then ends the process
// itself. POSIX: SIGINT gives kInterruptedStatus, SIGTERM kTerminatedStatus;
// a second signal of the same kind ends the process at once, as it would
// have without this. Windows: Ctrl-C and Ctrl-Break give kInterruptedStatus;
// closing the console window, logging off and shutting down give
// kTerminatedStatus, and the system allows a handler only a few seconds for
// those. Call once.
[[nodiscard]] Status WatchInterrupts(std::function<void(Interrupt)> onInterrupt);

}  // namespace velmo::platform
