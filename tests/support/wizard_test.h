#pragma once

// A test that starts the real program with its own temporary directory.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace velmo::testing
