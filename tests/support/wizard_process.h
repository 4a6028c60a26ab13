#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/process.h"
#include "support/scoped_temp_dir.h"
#include "support/test_programs.h"

namespace velmo::testing {

// The real velmo-setup program, started as a child with its output captured.
class WizardProcess {
 public:
  struct Options {
    std::string program = SetupProgram();   // the wizard program to start
    std::string tmpDir;                         // TMPDIR of the child
    std::map<std::string, std::string> env;     // more variables (overrides)
    std::vector<std::string> args;
    std::optional<std::string> wrapper;         // a program to run the wizard under (e.g. "unshare")
    std::vector<std::string> wrapperArgs;
    bool noBrowser = true;                      // sets VELMO_SETUP_NO_BROWSER=1
    bool waitForBanner = true;                  // false for a subcommand, which prints none
  };

  // Starts the program and waits for its banner. When the banner does not
  // appear (a start-up failure, a subcommand), port() is 0 and the process
  // has ended or will end by itself.
  static std::unique_ptr<WizardProcess> Start(Options options);
  ~WizardProcess();  // kills the child if it still runs

  int Port() const { return port_; }
  int64_t Pid() const { return child_.Id(); }
  const std::string& Token() const { return token_; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The address printed in the banner, token included.
  const std::string& OpenAddress() const { return openAddress_; }

  // An HTTP client for the wizard; with the token header unless withToken is false.
  std::unique_ptr<httplib::Client> Http(bool withToken = true) const;

  // Waits for the child to end (at most timeout) and returns its exit code,
  // or nullopt when it did not end in time (it is killed then).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

  // Waits until the standard output holds text; false on time-out.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

  // Everything the child wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  WizardProcess() = default;

  platform::ChildProcess child_;
  std::thread outReader_, errReader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outEnded_ = false, errEnded_ = false;
  bool exited_ = false;
  int exitCode_ = -1;
  int port_ = 0;
  std::string token_;
  std::string openAddress_;
};

// The program started with options and waited for until it ends by itself
// (a subcommand): its exit status (nullopt when it did not end within limit,
// and was killed) and everything it printed.
struct FinishedProgram {
  std::optional<int> status;
  std::string out;
  std::string err;
};
FinishedProgram RunToEnd(WizardProcess::Options options, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Connects the wizard to a platform as the page does; a failure names the
// reply's status and body.
::testing::AssertionResult ConnectWizard(httplib::Client& http, const std::string& apiBase, const std::string& apiKey);

// Polls /local/run/status for the run until its reply says done, and returns
// that reply's body; "" (after reporting a test failure) when the run has not
// ended within the time limit or the wizard stopped answering.
std::string WaitForRunEnd(httplib::Client& http, const std::string& runId,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace velmo::testing
