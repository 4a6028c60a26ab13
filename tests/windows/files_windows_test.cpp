// The Windows implementations of directories, files and the environment.
// Built into the suite on Windows only; runs under Wine in `make test-windows`.

#include <gtest/gtest.h>

#include <string>

#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/temp_dir.h"
#include "support/scoped_temp_dir.h"

namespace velmo {
namespace {

using testing::ScopedTempDir;

TEST(WindowsFilesTest, DirectoriesFilesAndRemoval) {
  const std::string temp = platform::TempDir();
  EXPECT_TRUE(platform::IsDirectory(temp)) << "TempDir is a directory: " << temp;
  ScopedTempDir root;
  const std::string dir = root.Path();

  EXPECT_TRUE(platform::MakeDirs(platform::JoinPath(dir, "a\\b/c"), 0700).has_value()) << "MakeDirs nested";
  EXPECT_TRUE(platform::IsDirectory(platform::JoinPath(dir, "a\\b\\c"))) << "nested directory exists";
  EXPECT_TRUE(platform::WriteWholeFile(platform::JoinPath(dir, "a\\f\xc3\xa9.txt"), "x", 0600).has_value())
      << "WriteWholeFile";
  auto listed = platform::ListDir(platform::JoinPath(dir, "a"));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), 2u) << "ListDir sees two entries";
  bool sawFile = false;
  for (const auto& e : *listed) sawFile |= e.name == "f\xc3\xa9.txt" && !e.isDirectory;
  EXPECT_TRUE(sawFile) << "ListDir names the file in UTF-8";

  EXPECT_TRUE(platform::WriteWholeFile(platform::JoinPath(dir, "a\\ro.txt"), "r", 0400).has_value())
      << "read-only file";
  platform::RemoveTree(platform::JoinPath(dir, "a"));
  EXPECT_FALSE(platform::IsDirectory(platform::JoinPath(dir, "a")))
      << "RemoveTree removes read-only files and subdirectories";

  auto log = platform::AppendFile::Open(platform::JoinPath(dir, "log.txt"), 0600);
  ASSERT_TRUE(log) << "AppendFile::Open: " << log.error().message;
  log->Write("one\n");
  log->Write("two\n");
}

TEST(WindowsFilesTest, EnvironmentInUtf8) {
  ASSERT_TRUE(platform::SetEnv("VELMO_CHECK", "v\xc3\xa9").has_value()) << "setenv";
  EXPECT_EQ(platform::GetEnv("VELMO_CHECK").value_or("(unset)"), "v\xc3\xa9") << "GetEnv after SetEnv";
  EXPECT_TRUE(platform::UnsetEnv("VELMO_CHECK").has_value()) << "UnsetEnv";
  EXPECT_FALSE(platform::GetEnv("VELMO_CHECK").has_value()) << "GetEnv after UnsetEnv";
}

}  // namespace
}  // namespace velmo
