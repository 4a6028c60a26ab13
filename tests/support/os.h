#pragma once

// What the tests need to know about the system they run on, in one place.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/temp_dir.h"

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

// Puts a stand-in for PowerShell into dir under the name pwsh: on POSIX the
// given shell script, on Windows the pwsh_standin helper program, which
// reports its call the same way (tests/windows/README.md). False on failure.
inline bool InstallPwshStandIn(const std::string& dir, const std::string& posixScript) {
#ifdef VELMO_TEST_HELPER_DIR
  (void)posixScript;
  std::error_code error;
  std::filesystem::copy_file(HelperProgram("pwsh_standin"), platform::JoinPath(dir, "pwsh.exe"),
                             std::filesystem::copy_options::overwrite_existing, error);
  return !error;
#else
  return platform::WriteWholeFile(platform::JoinPath(dir, "pwsh"), posixScript, 0755).has_value();
#endif
}

// A PATH with dir first, then the system's programs.
inline std::string PathWithFirst(const std::string& dir) {
  if (kOnWindows) return dir + ";" + platform::GetEnv("PATH").value_or("C:\\windows\\system32");
  return dir + ":/usr/bin:/bin";
}

}  // namespace velmo::testing

// Skips the rest of a test on Windows, saying why (the test checks something
// that exists only on POSIX systems, or needs a POSIX tool).
#define VELMO_SKIP_ON_WINDOWS(why)                              \
  do {                                                          \
    if (::velmo::testing::kOnWindows) GTEST_SKIP() << "POSIX only: " << (why); \
  } while (0)
