// Program lookup on Windows: PATH, PATHEXT in any letter case, the implicit
// current directory and NoDefaultCurrentDirectoryInExePath. Built into the
// suite on Windows only; runs under Wine in `make test-windows`.

#include <gtest/gtest.h>

#include <string>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/program_lookup.h"
#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"

namespace velmo {
namespace {

using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::ScopedWorkingDir;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The program found, in lower case (Windows paths ignore case), or the error.
std::string Found(const Result<std::string>& r) { return r ? Lower(*r) : "error: " + r.error().message; }

class WindowsProgramLookupTest : public ::testing::Test {
 protected:
  // bin1 empty, bin2 has tool.EXE, bin3 has a directory named tool.exe, cwd
  // (the working directory during the test) has tool.exe.
  void SetUp() override {
    for (const char* sub : {"bin1", "bin2", "bin3\\tool.exe", "cwd"}) {
      ASSERT_TRUE(platform::MakeDirs(platform::JoinPath(dir_.Path(), sub), 0700).has_value()) << sub;
    }
    ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(dir_.Path(), "bin2\\tool.EXE"), "", 0600).has_value());
    ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(dir_.Path(), "cwd\\tool.exe"), "", 0600).has_value());
    cwd_.emplace(platform::JoinPath(dir_.Path(), "cwd"));
  }
  void TearDown() override { cwd_.reset(); }

  std::string Dir(const char* sub) const { return platform::JoinPath(dir_.Path(), sub); }

  ScopedTempDir dir_;
  ScopedEnv path_{"PATH", std::nullopt};
  ScopedEnv pathext_{"PATHEXT", std::nullopt};
  ScopedEnv noDefault_{"NoDefaultCurrentDirectoryInExePath", std::nullopt};
  std::optional<ScopedWorkingDir> cwd_;
};

TEST_F(WindowsProgramLookupTest, PathPathextAndTheCurrentDirectory) {
  const std::string bin1 = Dir("bin1"), bin2 = Dir("bin2"), bin3 = Dir("bin3");
  const std::string inBin2 = Lower(bin2 + "\\tool.exe");
  const std::string notFound = "error: exec: \"tool\": executable file not found in %PATH%";
  const std::string relative = "error: exec: \"tool\": cannot run executable found relative to current directory";
  struct Case {
    std::string path, pathext, name, want;
  };
  const Case cases[] = {
      {bin1 + ";" + bin2, ".COM;.EXE", "tool", inBin2},
      {bin1 + ";" + bin2, ".com;.exe", "tool", inBin2},
      {bin1 + ";" + bin2, "COM;EXE", "tool", inBin2},
      {bin1 + ";" + bin2, ".COM;.EXE", "tool.exe", inBin2},
      {bin1 + ";" + bin2, ".COM;.EXE", "TOOL.Exe", inBin2},
      {bin3 + ";" + bin2, ".EXE", "tool", inBin2},
      {"\"" + bin2 + "\"", ".EXE", "tool", inBin2},
      {bin1, ".EXE", "tool", relative},  // only the current directory has it
      {bin1, ".BAT", "tool", notFound},
      {".;" + bin1, ".EXE", "tool", relative},
      {".;" + bin2, ".EXE", "tool", inBin2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::SetEnv("PATH", c.path).has_value());
    ASSERT_TRUE(platform::SetEnv("PATHEXT", c.pathext).has_value());
    EXPECT_EQ(Found(platform::FindProgram(c.name)), c.want)
        << "FindProgram(" << c.name << ") PATH=" << c.path << " PATHEXT=" << c.pathext;
  }
}

TEST_F(WindowsProgramLookupTest, NoImplicitCurrentDirectoryWhenTheSystemSaysSo) {
  ASSERT_TRUE(platform::SetEnv("NoDefaultCurrentDirectoryInExePath", "1").has_value());
  ASSERT_TRUE(platform::SetEnv("PATH", Dir("bin1")).has_value());
  ASSERT_TRUE(platform::SetEnv("PATHEXT", ".EXE").has_value());
  EXPECT_EQ(Found(platform::FindProgram("tool")), "error: exec: \"tool\": executable file not found in %PATH%");
}

}  // namespace
}  // namespace velmo
