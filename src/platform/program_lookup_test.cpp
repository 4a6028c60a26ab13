#include "platform/program_lookup.h"

#include <gtest/gtest.h>

#include "support/os.h"

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/scoped_env.h"
#include "support/wizard_process.h"

namespace velmo::platform {
namespace {

constexpr const char* kNotFound = "exec: \"prog\": executable file not found in $PATH";
constexpr const char* kRelative = "exec: \"prog\": cannot run executable found relative to current directory";

// Directories under a temporary root:
//   a/prog, b/prog   executable
//   noexec/prog      not executable
//   isdir/prog       a directory
//   empty/           nothing
//   cwd/prog, cwd/sub/prog   executable, reached only through the working directory
class ProgramLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_SKIP_ON_WINDOWS("POSIX lookup (execute bits, ':' between PATH entries); the Windows lookup with PATHEXT "
                          "is tested in tests/windows/program_lookup_windows_test.cpp");
    for (const char* dir : {"a", "b", "noexec", "isdir/prog", "empty", "cwd/sub"}) {
      ASSERT_TRUE(MakeDirs(At(dir), 0755));
    }
    for (const char* file : {"a/prog", "b/prog", "cwd/prog", "cwd/sub/prog"}) {
      ASSERT_TRUE(WriteWholeFile(At(file), "#!/bin/sh\n", 0755));
    }
    ASSERT_TRUE(WriteWholeFile(At("noexec/prog"), "#!/bin/sh\n", 0644));
  }

  std::string At(const std::string& relative) const { return JoinPath(root_.Path(), relative); }

  // "{x}" in a PATH pattern stands for the directory x under the root.
  std::string Expand(std::string pattern) const {
    for (size_t open; (open = pattern.find('{')) != std::string::npos;) {
      const size_t close = pattern.find('}', open);
      pattern.replace(open, close - open + 1, At(pattern.substr(open + 1, close - open - 1)));
    }
    return pattern;
  }

  testing::ScopedTempDir root_;
};

TEST_F(ProgramLookupTest, SearchesPathInOrderAndSkipsWhatCannotRun) {
  struct Case {
    std::optional<std::string> path;  // nullopt: PATH unset
    std::string want;                 // a path pattern, or an error message
    bool fails;
  };
  const Case cases[] = {
      {"{a}:{b}", "{a}/prog", false},
      {"{b}:{a}", "{b}/prog", false},
      {"{a}/:{b}", "{a}/prog", false},
      {"{noexec}:{b}", "{b}/prog", false},
      {"{isdir}:{b}", "{b}/prog", false},
      {"{empty}::{b}", "{b}/prog", false},
      {"{noexec}:{isdir}:{empty}", kNotFound, true},
      {"", kNotFound, true},
      {std::nullopt, kNotFound, true},
      // The working directory is {cwd}, which has prog: an empty, "." or
      // other relative entry finds it there, and that match does not count.
      {".", kRelative, true},
      {":{empty}", kRelative, true},
      {"{empty}:", kRelative, true},
      {"./", kRelative, true},
      {"sub", kRelative, true},
      {".:{b}", "{b}/prog", false},
      {"sub:{noexec}:{a}", "{a}/prog", false},
      {"nosuchdir", kNotFound, true},
  };
  testing::ScopedWorkingDir cwd(At("cwd"));
  for (const auto& c : cases) {
    const std::optional<std::string> path = c.path ? std::optional(Expand(*c.path)) : std::nullopt;
    testing::ScopedEnv env("PATH", path);
    const auto found = FindProgram("prog");
    const std::string label = "PATH=" + path.value_or("(unset)");
    if (c.fails) {
      ASSERT_FALSE(found) << label << " found " << *found;
      EXPECT_EQ(found.error().message, c.want) << label;
    } else {
      ASSERT_TRUE(found) << label << ": " << found.error().message;
      EXPECT_EQ(*found, Expand(c.want)) << label;
    }
  }
}

TEST_F(ProgramLookupTest, RelativeErrorOnlyWhenTheFileIsThere) {
  testing::ScopedWorkingDir cwd(At("empty"));
  testing::ScopedEnv env("PATH", ".:" + At("noexec"));
  const auto found = FindProgram("prog");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, kNotFound);
}

TEST_F(ProgramLookupTest, NotFoundNamesTheProgram) {
  testing::ScopedEnv env("PATH", At("a"));
  const auto found = FindProgram("velmo no such");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "exec: \"velmo no such\": executable file not found in $PATH");
}

TEST_F(ProgramLookupTest, NamesWithADirectoryAreTakenAsTheyAre) {
  testing::ScopedEnv env("PATH", At("b"));
  ASSERT_TRUE(FindProgram(At("a/prog")));
  EXPECT_EQ(*FindProgram(At("a/prog")), At("a/prog"));
  {
    testing::ScopedWorkingDir cwd(At("cwd"));
    EXPECT_EQ(FindProgram("./prog").value_or("failed"), "./prog");
    EXPECT_EQ(FindProgram("sub/prog").value_or("failed"), "sub/prog");
  }
  for (const char* bad : {"noexec/prog", "isdir/prog", "empty/prog"}) {
    const auto found = FindProgram(At(bad));
    ASSERT_FALSE(found) << bad;
    EXPECT_TRUE(found.error().message.starts_with("exec: \"" + At(bad) + "\": ")) << found.error().message;
  }
}

}  // namespace
}  // namespace velmo::platform
