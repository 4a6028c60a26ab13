// Loaded into the program under test with LD_PRELOAD: every bind of a socket
// fails as it would when no loopback address can be had, so the start-up
// failure path can be seen from the outside.

#include <cerrno>

extern "C" int bind(int, const void*, unsigned) {
  errno = EADDRNOTAVAIL;
  return -1;
}
