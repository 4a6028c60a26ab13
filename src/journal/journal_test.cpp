#include "journal/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "journal/verify.h"
#include "platform/directories.h"
#include "platform/files.h"
#include "support/os.h"
#include "support/scoped_temp_dir.h"

namespace velmo::journal {
namespace {

using velmo::testing::ScopedTempDir;

// A journal of a few records, read back whole.
std::string WriteSample(const std::string& dir, std::string* path = nullptr) {
  auto journal = Journal::Open(dir);
  EXPECT_TRUE(journal) << journal.error().message;
  if (!journal) return "";
  (*journal)->Append("run-start", Record{{"runId", "run-1"}, {"featureId", "f"}});
  (*journal)->Append("step-start", Record{{"runId", "run-1"}, {"step", 1}});
  (*journal)->Append("run-start", Record{{"runId", "run-2"}, {"featureId", "g"}});
  (*journal)->Append("step-end", Record{{"runId", "run-1"}, {"step", 1}, {"status", "success"}});
  (*journal)->Append("run-end", Record{{"runId", "run-1"}, {"status", "success"}});
  if (path != nullptr) *path = (*journal)->Path();
  auto text = platform::ReadWholeFile((*journal)->Path());
  EXPECT_TRUE(text);
  return text ? *text : "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

TEST(JournalTest, RecordsFormAChainFromTheJournalsId) {
  ScopedTempDir tmp;
  std::string path;
  const std::string text = WriteSample(tmp.Path(), &path);
  EXPECT_TRUE(std::regex_search(path, std::regex(R"(VELMO-Journal_\d{8}_\d{6}\.jsonl$)"))) << path;
  if (!velmo::testing::kOnWindows) {
    const auto permissions = std::filesystem::status(path).permissions();
    EXPECT_EQ(permissions & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 6u);
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first.at("type"), "journal-start");
  EXPECT_EQ(first.at("seq"), 1);
  EXPECT_EQ(first.at("prev"), first.at("journalId"));
  EXPECT_TRUE(std::regex_match(first.at("prev").get<std::string>(), std::regex("[0-9a-f]{32}")));
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto record = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(record.at("seq"), i + 1);
    EXPECT_EQ(record.at("prev"), LineHash(lines[i - 1])) << "line " << i + 1;
    EXPECT_TRUE(std::regex_match(record.at("at").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  }
  size_t records = 0;
  EXPECT_EQ(VerifyChain(text, &records), std::nullopt);
  EXPECT_EQ(records, 6u);

  // A second journal in the same second gets a name of its own and an id of
  // its own.
  std::string second;
  const std::string other = WriteSample(tmp.Path(), &second);
  EXPECT_NE(second, path);
  EXPECT_NE(nlohmann::json::parse(Lines(other)[0]).at("journalId"), first.at("journalId"));
  EXPECT_EQ(VerifyChain(other), std::nullopt);
}

TEST(JournalTest, TamperingBreaksTheChainWhereItShows) {
  ScopedTempDir tmp;
  const std::vector<std::string> lines = Lines(WriteSample(tmp.Path()));
  ASSERT_EQ(lines.size(), 6u);
  const auto edit = [&](size_t index, const std::string& from, const std::string& to) {
    std::vector<std::string> changed = lines;
    const size_t at = changed[index].find(from);
    EXPECT_NE(at, std::string::npos) << changed[index];
    if (at != std::string::npos) changed[index].replace(at, from.size(), to);
    return Join(changed);
  };
  const auto without = [&](size_t index) {
    std::vector<std::string> changed = lines;
    changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(index));
    return Join(changed);
  };
  const auto swapped = [&](size_t a, size_t b) {
    std::vector<std::string> changed = lines;
    std::swap(changed[a], changed[b]);
    return Join(changed);
  };
  const std::string text = Join(lines);
  const struct {
    std::string name;
    std::string text;
    size_t line;
    std::string reason;
  } cases[] = {
      {"an edited value", edit(4, "\"success\"", "\"failed!\""), 6, "\"prev\" does not match"},
      {"an edited first record", edit(0, "\"journal-start\"", "\"journal-start\",\"x\":1"), 2, "\"prev\" does not match"},
      {"a removed line", without(2), 3, "\"seq\" is not 3"},
      {"the first line removed", without(0), 1, "\"seq\" is not 1"},
      {"two lines swapped", swapped(2, 3), 3, "\"seq\" is not 3"},
      {"a line cut short", text.substr(0, text.size() - 5), 6, "no line feed"},
      {"a line that is not JSON", edit(4, "{", "x{"), 5, "not a JSON object"},
      {"a forged id", edit(0, "\"prev\":\"", "\"prev\":\"0"), 1, "journal's id"},
      {"a second start", text + lines[0], 7, "\"seq\" is not 7"},
      {"nothing at all", "", 1, "no records"},
  };
  for (const auto& c : cases) {
    size_t records = 99;
    const auto broken = VerifyChain(c.text, &records);
    ASSERT_TRUE(broken) << c.name;
    EXPECT_EQ(broken->line, c.line) << c.name << ": " << broken->reason;
    EXPECT_NE(broken->reason.find(c.reason), std::string::npos) << c.name << ": " << broken->reason;
    EXPECT_EQ(records, c.line - 1) << c.name;
  }
}

TEST(JournalTest, RunRecordsAreTheLinesOfThatRun) {
  ScopedTempDir tmp;
  const std::string text = WriteSample(tmp.Path());
  const auto lines = Lines(text);
  EXPECT_EQ(RunRecords(text, "run-1"), lines[1] + lines[2] + lines[4] + lines[5]);
  EXPECT_EQ(RunRecords(text, "run-2"), lines[3]);
  EXPECT_EQ(RunRecords(text, "run-"), "");
  // A record cut short by a crash is left out.
  EXPECT_EQ(RunRecords(text + "{\"runId\":\"run-2\"", "run-2"), lines[3]);
}

}  // namespace
}  // namespace velmo::journal
