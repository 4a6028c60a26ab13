#pragma once

// What the tests need to know about the system they run on, in one place.

#include <gtest/gtest.h>

#include <string>

namespace velmo::testing {

#ifdef _WIN32
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif

#ifdef VELMO_TEST_HELPER_DIR
// The full path of one of the Windows helper programs built with the suite
// (tests/windows/<name>.cpp).
inline std::string HelperProgram(const std::string& name) {
  return std::string(VELMO_TEST_HELPER_DIR) + "\\" + name + ".exe";
}
#endif

}  // namespace velmo::testing

// Skips the rest of a test on Windows, saying why (the test checks something
// that exists only on POSIX systems, or needs a POSIX tool).
#define VELMO_SKIP_ON_WINDOWS(why)                              \
  do {                                                          \
    if (::velmo::testing::kOnWindows) GTEST_SKIP() << "POSIX only: " << (why); \
  } while (0)
