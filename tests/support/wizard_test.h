#pragma once

// A test that starts the real program with its own temporary directory.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/directories.h"
#include "platform/paths.h"
#include "support/wizard_process.h"

namespace velmo::testing {

class WizardTest : public ::testing::Test {
 protected:
  // Starts the program; options without a temporary directory get tmp_. A
  // start that never listened is a failure that shows the program's output.
  std::unique_ptr<WizardProcess> Start(WizardProcess::Options options = {}) {
    if (options.tmpDir.empty()) options.tmpDir = tmp_.Path();
    auto w = WizardProcess::Start(std::move(options));
    EXPECT_GT(w->Port(), 0) << "stdout: " << w->Stdout() << "\nstderr: " << w->Stderr();
    return w;
  }

  // Fails the test when w has taken a quit. A quit ends the wizard a fixed
  // delay after its answer, so a second wizard is started and quit now: once
  // it has ended, a quit that w took earlier would have stopped w too.
  void ExpectNoQuitTaken(WizardProcess& w) {
    auto reference = Start();
    ASSERT_GT(reference->Port(), 0);
    auto quit = reference->Http()->Post("/local/quit");
    ASSERT_TRUE(quit);
    ASSERT_EQ(quit->status, 200);
    ASSERT_EQ(reference->WaitExit(std::chrono::seconds(20)), 0);
    auto res = w.Http()->Get("/");
    EXPECT_TRUE(res && res->status == 200) << "the wizard stopped serving: it took a quit";
  }

  ScopedTempDir tmp_;
};

// The names in dir that start with prefix (the scratch directories of the
// wizards that ran in it, for one).
inline std::vector<std::string> EntriesStartingWith(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  if (auto entries = platform::ListDir(dir)) {
    for (const auto& e : *entries) {
      if (e.name.starts_with(prefix)) out.push_back(e.name);
    }
  }
  return out;
}

// A whole file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text of the wizard's log in dir (its "VELMO-Agent_" file); empty when
// there is none.
inline std::string WizardLog(const std::string& dir) {
  std::string log;
  for (const std::string& name : EntriesStartingWith(dir, "VELMO-Agent_")) {
    log = ReadFile(platform::JoinPath(dir, name));
  }
  return log;
}

// The records of an audit journal's text, in order; a line that is no JSON
// or lacks its line feed is a test failure.
inline std::vector<nlohmann::json> JournalRecords(const std::string& text) {
  std::vector<nlohmann::json> records;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "a record without its line feed";
    if (end == std::string::npos) break;
    records.push_back(nlohmann::json::parse(text.substr(start, end - start), nullptr, false));
    EXPECT_TRUE(records.back().is_object()) << text.substr(start, end - start);
    start = end + 1;
  }
  return records;
}

// Each record's "type".
inline std::vector<std::string> JournalTypes(const std::vector<nlohmann::json>& records) {
  std::vector<std::string> types;
  for (const auto& r : records) types.push_back(r.value("type", ""));
  return types;
}

// The text of the one audit journal in dir ("" when there is none); more
// than one is a test failure.
inline std::string OnlyJournal(const std::string& dir, std::string* path = nullptr) {
  const auto names = EntriesStartingWith(dir, "VELMO-Journal_");
  EXPECT_EQ(names.size(), 1u);
  if (names.empty()) return "";
  if (path != nullptr) *path = platform::JoinPath(dir, names.front());
  return ReadFile(platform::JoinPath(dir, names.front()));
}

}  // namespace velmo::testing
