#pragma once

namespace velmo::platform {

// Makes standard output and standard error carry exactly the bytes the
// program writes: on Windows the C runtime would otherwise turn every "\n"
// into "\r\n", leaving a stray carriage return at the end of the address line
// that a reader of the banner takes along. Call once at start, before any
// output. Nothing to do on POSIX.
void UseBinaryConsoleOutput();

}  // namespace velmo::platform
