#include "support/wizard_process.h"

#include <cstdio>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/directories.h"
#include "platform/program_lookup.h"
#include "platform/temp_dir.h"
#include "support/os.h"

namespace velmo::testing {

namespace {

// Starts the child. Wine now and then fails a start with "internal error":
// its NtCreateUserProcess reports that when the new process ended during its
// own start-up, before it told Wine's server it was ready, which happens
// before any code of the program runs. Such a start is tried again, a few
// times, and each retry is said on standard error.
Result<platform::ChildProcess> StartChild(const platform::ProcessSpec& spec) {
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    auto child = platform::ChildProcess::Start(spec);
    if (child || !kOnWindows || !child.error().message.ends_with(": internal error") || attempt == kAttempts) {
      return child;
    }
    std::fprintf(stderr, "[wizard start] %s (attempt %d of %d); starting it again\n", child.error().message.c_str(),
                 attempt, kAttempts);
  }
}

}  // namespace

std::unique_ptr<WizardProcess> WizardProcess::Start(Options options) {
  std::unique_ptr<WizardProcess> w(new WizardProcess());
  std::map<std::string, std::string> env;
  for (const auto& entry : platform::CurrentEnvironment()) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env.erase("VELMO_SETUP_NO_BROWSER");
  // Built as a std::string: g++ 12 reports a false -Wrestrict for assigning the literal here.
  if (options.noBrowser) env.insert_or_assign("VELMO_SETUP_NO_BROWSER", std::string(1, '1'));
  // TMPDIR on POSIX; TMP, else TEMP, on Windows.
  if (!options.tmpDir.empty()) env["TMPDIR"] = env["TMP"] = env["TEMP"] = options.tmpDir;
  for (const auto& [k, v] : options.env) env[k] = v;

  platform::ProcessSpec spec;
  if (options.wrapper) {
    auto program = platform::FindProgram(*options.wrapper);
    if (!program) throw std::runtime_error(program.error().message);
    spec.program = *program;
    spec.args = options.wrapperArgs;
    spec.args.push_back(options.program);
  } else {
    spec.program = options.program;
  }
  for (const auto& a : options.args) spec.args.push_back(a);
  spec.env.emplace();
  for (const auto& [k, v] : env) spec.env->push_back(k + "=" + v);

  auto child = StartChild(spec);
  if (!child) throw std::runtime_error("cannot start the wizard: " + child.error().message);
  w->child_ = std::move(*child);

  auto reader = [raw = w.get()](platform::ChildProcess::Stream stream, std::string* sink, bool* ended) {
    char buffer[4096];
    while (true) {
      auto n = raw->child_.Read(stream, buffer, sizeof buffer);
      std::lock_guard lock(raw->mu_);
      if (!n || *n == 0) {
        *ended = true;
        raw->cv_.notify_all();
        return;
      }
      sink->append(buffer, *n);
      raw->cv_.notify_all();
    }
  };
  w->outReader_ = std::thread(reader, platform::ChildProcess::Stream::kOutput, &w->out_, &w->outEnded_);
  w->errReader_ = std::thread(reader, platform::ChildProcess::Stream::kError, &w->err_, &w->errEnded_);

  // The banner ends with the Ctrl-C line; wait for it or for the end of output.
  // (Lines end in CR LF when the wizard writes to a terminal.)
  static const std::regex kOpen(R"(Open: (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))\r?\n)");
  if (!options.waitForBanner) return w;
  std::unique_lock lock(w->mu_);
  w->cv_.wait_for(lock, std::chrono::seconds(20), [&] {
    return w->outEnded_ || w->out_.find("(Press Ctrl-C to quit.)") != std::string::npos;
  });
  std::smatch m;
  if (std::regex_search(w->out_, m, kOpen)) {
    w->openAddress_ = m[1];
    w->port_ = std::stoi(m[2]);
    w->token_ = m[3];
  }
  return w;
}

WizardProcess::~WizardProcess() {
  if (!exited_) {
    child_.Kill();
    (void)child_.Wait();
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

std::unique_ptr<httplib::Client> WizardProcess::Http(bool withToken) const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client->set_connection_timeout(5);
  client->set_read_timeout(30);
  if (withToken) client->set_default_headers({{"X-Velmo-Token", token_}});
  return client;
}

std::optional<int> WizardProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exited_) return exitCode_;
  // The output streams end when the program exits (nothing else holds them).
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return outEnded_ && errEnded_; })) {
      lock.unlock();
      child_.Kill();
      (void)child_.Wait();
      exited_ = true;
      return std::nullopt;
    }
  }
  auto status = child_.Wait();
  exited_ = true;
  exitCode_ = status && !status->signaled ? static_cast<int>(status->code) : -1;
  return exitCode_;
}

bool WizardProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || outEnded_; }) &&
         out_.find(text) != std::string::npos;
}

std::string WizardProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string WizardProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

FinishedProgram RunToEnd(WizardProcess::Options options, std::chrono::milliseconds limit) {
  auto w = WizardProcess::Start(std::move(options));
  FinishedProgram finished;
  finished.status = w->WaitExit(limit);
  finished.out = w->Stdout();
  finished.err = w->Stderr();
  return finished;
}

::testing::AssertionResult ConnectWizard(httplib::Client& http, const std::string& apiBase, const std::string& apiKey) {
  auto res = http.Post("/local/connect", nlohmann::json{{"apiBase", apiBase}, {"apiKey", apiKey}}.dump(),
                       "application/json");
  if (!res) return ::testing::AssertionFailure() << "no answer to connect";
  if (res->status != 200) return ::testing::AssertionFailure() << "connect: " << res->status << " " << res->body;
  return ::testing::AssertionSuccess();
}

std::string WaitForRunEnd(httplib::Client& http, const std::string& runId, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto res = http.Get("/local/run/status?id=" + runId);
    if (!res) {
      ADD_FAILURE() << "no answer to the status of " << runId;
      return "";
    }
    if (res->status == 200) {
      const auto reply = nlohmann::json::parse(res->body, nullptr, false);
      if (reply.is_object() && reply.value("done", false)) return res->body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "run " << runId << " did not end";
  return "";
}

}  // namespace velmo::testing
