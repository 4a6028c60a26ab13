#pragma once

// A test that starts the real program with its own temporary directory.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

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

  ScopedTempDir tmp_;
};

// A whole file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velmo::testing
