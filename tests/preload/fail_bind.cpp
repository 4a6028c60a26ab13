// Loaded into the program under test with LD_PRELOAD: every bind of a socket
// fails as it would when no loopback address can be had, so the start-up
// failure path can be seen from the outside.

#include <cerrno>

// The C library's name, so that it stands in for the real one.
extern "C" int bind(int, const void*, unsigned) {  // NOLINT(readability-identifier-naming)
  errno = EADDRNOTAVAIL;
  return -1;
}
