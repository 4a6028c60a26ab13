#include "logger/logger.h"

#include <gtest/gtest.h>

#include "support/os.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/wizard_process.h"

namespace velmo::logger {
namespace {

using velmo::testing::kOnWindows;
using velmo::testing::ScopedTempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  const auto entries = platform::ListDir(dir);
  if (!entries) return names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

void Touch(const std::string& dir, const std::string& name) {
  ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(dir, name), "", 0644));
}

TEST(LoggerFormatTest, FileNameAndLine) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  const std::time_t when = std::mktime(&tm);
  EXPECT_EQ(LogFileName(when), "VELMO-Agent_20260102_030405.log");
  EXPECT_EQ(FormatLine(when, "INFO", "two\nlines <raw> %d"), "[2026-01-02 03:04:05] [INFO] two\nlines <raw> %d\n");
}

TEST(LoggerTest, NewCreatesMissingDirectoriesAndAppends) {
  ScopedTempDir tmp;
  const std::string dir = platform::JoinPath(tmp.Path(), "a/b");
  auto first = Logger::New(dir);
  ASSERT_TRUE(first) << first.error().message;
  (*first)->Info("first {}", 1);
  const std::string path = (*first)->Path();
  EXPECT_EQ(path.rfind(platform::JoinPath(dir, "VELMO-Agent_"), 0), 0u) << path;
  (*first)->Close();

  // A second log in the same second appends to the same file.
  auto second = Logger::New(dir);
  ASSERT_TRUE(second);
  if ((*second)->Path() == path) {
    (*second)->Info("second");
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("] [INFO] first 1\n"), std::string::npos);
    EXPECT_NE(text.find("] [INFO] second\n"), std::string::npos);
  }
  static const std::regex kLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] first 1\n)");
  EXPECT_TRUE(std::regex_search(ReadFile(path), kLine)) << ReadFile(path);
}

TEST(LoggerTest, WriteAfterCloseLeavesTheFileAlone) {
  ScopedTempDir tmp;
  auto lg = Logger::New(tmp.Path());
  ASSERT_TRUE(lg);
  (*lg)->Info("kept");
  (*lg)->Close();
  (*lg)->Info("dropped");
  (*lg)->Close();
  const std::string text = ReadFile((*lg)->Path());
  EXPECT_NE(text.find("kept"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(LoggerTest, NewFailsBelowARegularFile) {
  VELMO_SKIP_ON_WINDOWS("asserts the POSIX error text ENOTDIR; Windows reports a missing path instead");
  ScopedTempDir tmp;
  Touch(tmp.Path(), "file");
  auto lg = Logger::New(platform::JoinPath(tmp.Path(), "file/sub"));
  ASSERT_FALSE(lg);
  EXPECT_NE(lg.error().message.find("not a directory"), std::string::npos) << lg.error().message;
}

TEST(LoggerCleanupTest, KeepsTheTenNewest) {
  struct Case {
    int existing;  // matching files besides the new one
    size_t removed;
  };
  for (const Case c : {Case{9, 0}, Case{10, 1}, Case{24, 15}}) {
    ScopedTempDir tmp;
    std::vector<std::string> old;
    for (int i = 0; i < c.existing; ++i) {
      // Older stamps than any log made now.
      old.push_back(fmt::format("VELMO-Agent_2001{:04d}_000000.log", i + 1));
      Touch(tmp.Path(), old.back());
    }
    auto lg = Logger::New(tmp.Path());
    ASSERT_TRUE(lg);
    (*lg)->WaitForCleanup();
    const auto names = Names(tmp.Path());
    EXPECT_EQ(names.size(), old.size() + 1 - c.removed) << c.existing;
    for (size_t i = 0; i < old.size(); ++i) {
      const bool present = std::find(names.begin(), names.end(), old[i]) != names.end();
      EXPECT_EQ(present, i >= c.removed) << old[i];
    }
    const std::string current = (*lg)->Path().substr(tmp.Path().size() + 1);
    EXPECT_NE(std::find(names.begin(), names.end(), current), names.end());
  }
}

// Another user of the temporary directory may plant names that sort after
// any log made today: the file the wizard opened stays, and counts among the
// ten kept.
TEST(LoggerCleanupTest, NeverRemovesTheFileItOpened) {
  struct Case {
    int older;    // planted names that sort before the new log
    int later;    // planted names that sort after it
    int removed;  // of all planted names, in sorted order
  };
  for (const Case c : {Case{0, 10, 1}, Case{0, 9, 0}, Case{5, 10, 6}, Case{3, 25, 19}}) {
    SCOPED_TRACE(fmt::format("{} older, {} later", c.older, c.later));
    ScopedTempDir tmp;
    std::vector<std::string> planted;
    for (int i = 0; i < c.older; ++i) planted.push_back(fmt::format("VELMO-Agent_2001{:04d}_000000.log", i + 1));
    for (int i = 0; i < c.later; ++i) planted.push_back(fmt::format("VELMO-Agent_9999{:04d}_000000.log", i + 1));
    for (const auto& name : planted) Touch(tmp.Path(), name);
    auto lg = Logger::New(tmp.Path());
    ASSERT_TRUE(lg);
    (*lg)->WaitForCleanup();
    (*lg)->Info("still here");
    const auto names = Names(tmp.Path());
    const std::string current = (*lg)->Path().substr(tmp.Path().size() + 1);
    EXPECT_NE(std::find(names.begin(), names.end(), current), names.end()) << current;
    EXPECT_NE(ReadFile((*lg)->Path()).find("still here"), std::string::npos);
    EXPECT_EQ(names.size(), planted.size() + 1 - static_cast<size_t>(c.removed));
    for (size_t i = 0; i < planted.size(); ++i) {
      const bool present = std::find(names.begin(), names.end(), planted[i]) != names.end();
      EXPECT_EQ(present, i >= static_cast<size_t>(c.removed)) << planted[i];
    }
  }
}

// The wizard's file is known by what it is, not by its name: renamed to sort
// first it still stays, and a symbolic link to it, named like a log, is a
// file of its own that may go.
TEST(LoggerCleanupTest, ComparesFilesNotNames) {
  VELMO_SKIP_ON_WINDOWS("makes a symbolic link, which needs a privilege on Windows");
  ScopedTempDir tmp;
  const std::string opened = platform::JoinPath(tmp.Path(), "VELMO-Agent_20200101_000000.log");
  auto file = platform::AppendFile::Open(opened, 0644);
  ASSERT_TRUE(file);
  const auto identity = file->Identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(platform::IdentityOf(opened), identity);
  const std::string renamed = platform::JoinPath(tmp.Path(), "VELMO-Agent_.log");
  std::filesystem::rename(opened, renamed);
  EXPECT_EQ(platform::IdentityOf(renamed), identity);
  const std::string link = platform::JoinPath(tmp.Path(), "VELMO-Agent_0.log");
  std::filesystem::create_symlink("VELMO-Agent_.log", link);
  EXPECT_NE(platform::IdentityOf(link), identity);
  Touch(tmp.Path(), "other");
  EXPECT_NE(platform::IdentityOf(platform::JoinPath(tmp.Path(), "other")), identity);
  EXPECT_EQ(platform::IdentityOf(platform::JoinPath(tmp.Path(), "missing")), std::nullopt);

  for (int i = 0; i < 10; ++i) Touch(tmp.Path(), fmt::format("VELMO-Agent_9999{:04d}_000000.log", i + 1));
  // Sorted: the renamed file, the link, then the ten; nine besides the
  // wizard's own stay.
  Cleanup(tmp.Path(), identity);
  const auto names = Names(tmp.Path());
  EXPECT_NE(std::find(names.begin(), names.end(), "VELMO-Agent_.log"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "VELMO-Agent_0.log"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "VELMO-Agent_99990001_000000.log"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "VELMO-Agent_99990002_000000.log"), names.end());
  EXPECT_EQ(names.size(), 1u + 9u + 1u);  // the wizard's, nine planted, "other"
}

TEST(LoggerCleanupTest, OnlyExactMatchesCount) {
  ScopedTempDir tmp;
  // Eleven counted files: the bare prefix plus ".log" counts.
  Touch(tmp.Path(), "VELMO-Agent_.log");
  for (int i = 0; i < 10; ++i) Touch(tmp.Path(), fmt::format("VELMO-Agent_2002{:04d}_000000.log", i));
  // Never counted nor removed.
  std::vector<std::string> others = {"VELMO-Agent_19990101_000000.txt", "other.log"};
  // Names that differ only in letter case name one file on Windows.
  if (!kOnWindows) {
    others.insert(others.end(), {"velmo-agent_19990101_000000.log", "VELMO-AGENT_19990101_000000.log",
                                 "VELMO-Agent_19990101_000000.LOG"});
  }
  for (const auto& n : others) Touch(tmp.Path(), n);
  ASSERT_TRUE(platform::MakeDirs(platform::JoinPath(tmp.Path(), "VELMO-Agent_19990101_000000.log"), 0755));

  Cleanup(tmp.Path());
  const auto names = Names(tmp.Path());
  for (const auto& n : others) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_NE(std::find(names.begin(), names.end(), "VELMO-Agent_19990101_000000.log"), names.end());
  // "VELMO-Agent_.log" sorts first of the eleven ("." < digits) and goes.
  EXPECT_EQ(std::find(names.begin(), names.end(), "VELMO-Agent_.log"), names.end());
  EXPECT_EQ(names.size(), others.size() + 1 + 10);
}

}  // namespace
}  // namespace velmo::logger
