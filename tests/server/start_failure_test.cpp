// The wizard's start-up failures, called in-process with a platform whose
// temporary directory or listening socket fails (the same on every system):
// the error, the scratch directory removed, and the log left without a line.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "platform/directories.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "entry/lifecycle.h"
#include "support/wizard_process.h"
#include "support/wizard_test.h"

namespace velmo::testing {
namespace {

// 192.0.2.0/24 is reserved for documentation: no machine has an address
// there, so binding one fails for real, with the system's own error.
constexpr const char* kUnassignable = "192.0.2.1";

// The system's calls with the temporary directory of the test, and one call
// made to fail for real.
class FailingEnv : public platform::EnvWrapper {
 public:
  enum class Fails { kMakeDir, kListen };
  FailingEnv(std::string tmp, Fails fails) : EnvWrapper(platform::Env::Default()), tmp_(std::move(tmp)), fails_(fails) {}

  std::string TempDir() override { return tmp_; }
  Result<platform::OwnedDir> MakeOwnedDir(const std::string& parent, const std::string& prefix,
                                          unsigned mode) override {
    // Below a file, where no directory can be made.
    if (fails_ == Fails::kMakeDir) return EnvWrapper::MakeOwnedDir(platform::JoinPath(parent, "file"), prefix, mode);
    return EnvWrapper::MakeOwnedDir(parent, prefix, mode);
  }
  Result<platform::Listener> ListenTcp(const std::string& host, int port, int backlog) override {
    asked.push_back(host + ":" + std::to_string(port));
    if (fails_ == Fails::kListen) return EnvWrapper::ListenTcp(kUnassignable, port, backlog);
    return EnvWrapper::ListenTcp(host, port, backlog);
  }

  std::vector<std::string> asked;  // host:port of every listen

 private:
  std::string tmp_;
  Fails fails_;
};

class StartFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(tmp_.Path(), "file"), "x", 0600));
    auto made = logger::Logger::New(tmp_.Path());
    ASSERT_TRUE(made) << made.error().message;
    lg_ = std::move(*made);
    lg_->WaitForCleanup();
  }

  // The log file's bytes once the logger is closed.
  std::string LogText() {
    lg_->Close();
    return ReadFile(lg_->Path());
  }

  ScopedTempDir tmp_;
  std::unique_ptr<logger::Logger> lg_;
};

TEST_F(StartFailureTest, ListenFailureIsReported) {
  const auto direct = platform::ListenTcp(kUnassignable, 0, 1);
  ASSERT_FALSE(direct) << "this machine has the documentation address " << kUnassignable;
  ASSERT_TRUE(direct.error().message.starts_with(std::string("listen tcp ") + kUnassignable + ":0: "))
      << direct.error().message;

  FailingEnv env(tmp_.Path(), FailingEnv::Fails::kListen);
  const Result<int> served = entry::RunWizard(lg_.get(), env);
  ASSERT_FALSE(served) << "served until " << *served;
  EXPECT_EQ(served.error().message, "listen: " + direct.error().message);
  EXPECT_EQ(env.asked, std::vector<std::string>{"127.0.0.1:0"});
  EXPECT_TRUE(EntriesStartingWith(tmp_.Path(), "velmo-setup-").empty()) << "scratch directory left behind";
  // The log was made before the failure, but holds no line.
  EXPECT_EQ(LogText(), "");
}

TEST_F(StartFailureTest, TemporaryDirectoryFailureIsReportedBeforeAnyListen) {
  FailingEnv env(tmp_.Path(), FailingEnv::Fails::kMakeDir);
  const Result<int> served = entry::RunWizard(lg_.get(), env);
  ASSERT_FALSE(served) << "served until " << *served;
  const std::string prefix = "create temp dir: mkdir " + platform::JoinPath(tmp_.Path(), "file");
  EXPECT_TRUE(served.error().message.starts_with(prefix)) << served.error().message;
  EXPECT_GT(served.error().message.size(), prefix.size());
  EXPECT_TRUE(env.asked.empty()) << "listened although the scratch directory could not be made";
  EXPECT_EQ(LogText(), "");
}

}  // namespace
}  // namespace velmo::testing
