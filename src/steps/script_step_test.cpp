#include "steps/script_step.h"

#include <gtest/gtest.h>

#include "support/os.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "catalog/catalog.h"
#include "steps/download.h"
#include "http/fake_transport.h"
#include "support/scoped_temp_dir.h"
#include "steps/ps_wrapper.h"
#include "steps/sha256.h"
#include "steps/system_network_env.h"
#include "support/collected_output.h"
#include "support/fake_platform.h"
#include "support/scoped_env.h"
#include "support/wizard_process.h"

namespace velmo::steps {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string>;

constexpr const char* kVerified = "[script SHA256 verified]\n";

// Holds a handler of the fake platform until released (or 30 s have passed).
// Shared with the handlers, which the server may still run after the test
// body has ended.
class Gate {
 public:
  void Wait() {
    for (int i = 0; i < 3000 && !open_; ++i) std::this_thread::sleep_for(10ms);
  }
  void Open() { open_ = true; }

 private:
  std::atomic<bool> open_{false};
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (auto entries = platform::ListDir(dir)) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class DownloadTest : public ::testing::Test {
 protected:
  std::string Url(const std::string& path) const { return server_.Origin() + path; }

  // The error of a download that must fail.
  std::string ErrorOf(const std::string& url, DownloadOptions options = {}) {
    const auto got = Download(url, options);
    if (got) return "(succeeded with " + std::to_string(got->size()) + " bytes)";
    return got.error().message;
  }

  testing::FakePlatform server_;
};

// A script on its way to disk over the system's transport: an attempt that
// breaks off halfway leaves nothing behind, and the next attempt starts the
// file and its digest afresh.
TEST_F(DownloadTest, ToFileStartsAfreshWhenAnAttemptBreaksOffMidBody) {
  std::string body;
  for (int i = 0; i < 30000; ++i) body += "echo line " + std::to_string(i * 7919 % 100003) + "\n";
  ASSERT_GT(body.size(), 300u * 1024);
  testing::ScopedTempDir dir;
  const std::string path = platform::JoinPath(dir.Path(), "script.download");
  struct Case {
    int attempts;
    bool succeeds;
  };
  for (const Case c : {Case{1, false}, Case{2, true}}) {
    auto served = std::make_shared<std::atomic<int>>(0);
    server_.On("GET", "/flaky.sh", [body, served](const httplib::Request&, httplib::Response& res) {
      const bool breaks = served->fetch_add(1) == 0;
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body, breaks](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (breaks && offset >= body.size() / 2) return false;  // the connection drops
                                 const size_t n = std::min<size_t>(length, 16 * 1024);
                                 return sink.write(body.data() + offset, n);
                               });
    });
    DownloadOptions options;
    options.retry = http::RetryPolicy{.attempts = c.attempts, .pause = 10ms};
    const auto got = DownloadToFile(Url("/flaky.sh"), path, options);
    EXPECT_EQ(served->load(), c.attempts);
    if (!c.succeeds) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message.starts_with("GET \"" + Url("/flaky.sh") + "\": ")) << got.error().message;
      EXPECT_EQ(got.error().kind, ErrorKind::kUnreachable);
      EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->sha256, Sha256Hex(body));
    EXPECT_EQ(got->size, body.size());
    const auto written = platform::ReadWholeFile(path);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(*written == body) << written->size() << " bytes written";
  }
}

TEST_F(DownloadTest, ReturnsTheBodyOfA200WithoutPlatformHeaders) {
  const std::string body("#!/bin/bash\n\0binary\xff\r\n", 21);
  server_.Reply("GET", "/s.sh", 200, body, "application/octet-stream");
  const auto got = Download(Url("/s.sh"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, body);
  const auto requests = server_.RequestsTo("/s.sh");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  for (const char* header : {"X-Api-Key", "X-Organization-Id", "Authorization", "Content-Type", "Cookie"}) {
    EXPECT_FALSE(requests[0].HasHeader(header)) << header;
  }
}

TEST_F(DownloadTest, UndoesTransferCompression) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "Write-Output 'line " + std::to_string(i) + "'\n";
  server_.Reply("GET", "/big.ps1", 200, text, "text/plain");
  const auto got = Download(Url("/big.ps1"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, text);
  const auto requests = server_.RequestsTo("/big.ps1");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(DownloadTest, FollowsUpToTenRedirects) {
  // /hop/N redirects to /hop/N-1; /hop/0 is the script.
  for (int n = 1; n <= 11; ++n) {
    const int code = (n % 2 == 0) ? 302 : 307;
    server_.On("GET", "/hop/" + std::to_string(n), [n, code](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hop/" + std::to_string(n - 1), code);
    });
  }
  server_.Reply("GET", "/hop/0", 200, "echo arrived\n", "text/plain");

  const auto two = Download(Url("/hop/2"));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(*two, "echo arrived\n");
  ASSERT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(server_.Requests()[1].path, "/hop/1");

  EXPECT_TRUE(Download(Url("/hop/10")));
  const std::string eleven = ErrorOf(Url("/hop/11"));
  EXPECT_TRUE(eleven.starts_with("GET \"" + Url("/hop/11") + "\": ")) << eleven;
}

TEST_F(DownloadTest, AnyStatusBut200FailsWithoutReadingTheBody) {
  for (const int status : {204, 201, 206, 404, 500, 403}) {
    server_.Reply("GET", "/status", status, status == 204 ? "" : "not the script", "text/plain");
    EXPECT_EQ(ErrorOf(Url("/status")), "HTTP " + std::to_string(status));
  }
  // A redirect without a target is an answer like any other.
  server_.On("GET", "/nowhere", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  EXPECT_EQ(ErrorOf(Url("/nowhere")), "HTTP 302");

  // The body of a 404 that never finishes is not waited for.
  auto gate = std::make_shared<Gate>();
  server_.On("GET", "/stuck404", [gate](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_chunked_content_provider("text/plain", [gate](size_t, httplib::DataSink& sink) {
      gate->Wait();
      sink.done();
      return true;
    });
  });
  EXPECT_EQ(ErrorOf(Url("/stuck404"), {.timeout = 10s}), "HTTP 404");
  gate->Open();
}

TEST_F(DownloadTest, TimeLimitCoversHeadersAndBody) {
  auto gate = std::make_shared<Gate>();
  server_.On("GET", "/slow-body", [gate](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [gate](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("echo part", 9);
      gate->Wait();
      sink.done();
      return true;
    });
  });
  server_.On("GET", "/slow-headers", [gate](const httplib::Request&, httplib::Response& res) {
    gate->Wait();
    res.set_content("late", "text/plain");
  });
  for (const char* path : {"/slow-body", "/slow-headers"}) {
    const std::string error = ErrorOf(Url(path), {.timeout = 300ms});
    EXPECT_TRUE(error.starts_with("GET \"" + Url(path) + "\": ")) << error;
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  }
  gate->Open();
}

TEST_F(DownloadTest, TransportFailuresNameMethodAndUrl) {
  // Nothing listens on port 1.
  const std::string closed = "http://127.0.0.1:1/s.sh";
  server_.On("GET", "/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname", 302);
  });
  for (const std::string& url : {closed, std::string("file:///etc/hostname"), Url("/to-file"),
                                 std::string("not a url")}) {
    const std::string error = ErrorOf(url);
    EXPECT_TRUE(error.starts_with("GET \"" + url + "\": ")) << error;
  }
}

// Script steps against the fake platform, with a scratch directory per test.
class ScriptStepTest : public ::testing::Test {
 protected:
  struct Outcome {
    Status status;
    std::string output;
    std::map<std::string, std::string> results;
    std::string Error() const { return status ? "(success)" : status.error().message; }
  };

  // A step whose script the fake platform serves at /<id>.<kind>.
  catalog::Step Serve(const std::string& id, const std::string& kind, const std::string& script) {
    const std::string path = "/scripts/" + std::to_string(++served_) + "." + kind;
    server_.Reply("GET", path, 200, script, "text/plain");
    catalog::Step step;
    step.id = id;
    step.kind = kind;
    step.scriptUrl = server_.Origin() + path;
    step.scriptSha256 = Sha256Hex(script);
    return step;
  }

  Outcome Run(const catalog::Step& catalog, const Vars& vars = {}, const std::string& runId = "run-1",
              const SystemNetworkOptions& network = {}) {
    testing::CollectedOutput output;
    Outcome outcome{RunScriptStep(catalog, vars, RunDir(runId), output, {}, network), "", {}};
    outcome.output = output.Text();
    outcome.results = output.Results();
    return outcome;
  }

  std::string RunDir(const std::string& runId = "run-1") const { return platform::JoinPath(scratch_.Path(), runId); }
  std::string InRun(const std::string& name) const { return platform::JoinPath(RunDir(), name); }

  testing::FakePlatform server_;
  testing::ScopedTempDir scratch_;
  int served_ = 0;
};

TEST_F(ScriptStepTest, MissingUrlFailsBeforeAnyRequest) {
  catalog::Step step;
  step.id = "s1";
  step.kind = "bash";
  const Outcome got = Run(step);
  EXPECT_EQ(got.Error(), "script step missing scriptUrl");
  EXPECT_EQ(got.output, "");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ScriptStepTest, DigestIsComparedIgnoringLetterCaseOnly) {
  VELMO_SKIP_ON_WINDOWS("runs a bash script; there is no bash under Wine");
  const std::string script = "echo hi\n";
  const std::string digest = Sha256Hex(script);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string mixed = upper.substr(0, 32) + digest.substr(32);
  struct Case {
    std::string published;
    bool passes;
  };
  const Case cases[] = {
      {digest, true},
      {upper, true},
      {mixed, true},
      {" " + digest, false},
      {digest + " ", false},
      {digest + "\n", false},
      {"sha256:" + digest, false},
      {"", false},
      {digest.substr(0, 63), false},
      {Sha256Hex("echo other\n"), false},
  };
  for (const auto& c : cases) {
    catalog::Step step = Serve("s1", "bash", script);
    step.scriptSha256 = c.published;
    const Outcome got = Run(step);
    if (c.passes) {
      EXPECT_TRUE(got.status) << "[" << c.published << "]: " << got.Error();
      EXPECT_EQ(got.output, std::string(kVerified) + "hi\n") << c.published;
    } else {
      EXPECT_EQ(got.Error(), "integrity check failed: expected " + c.published + ", got " + digest);
      EXPECT_EQ(got.output, "") << "[" << c.published << "]";
      EXPECT_EQ(Names(scratch_.Path()), std::vector<std::string>{}) << "[" << c.published << "]";
    }
    platform::RemoveTree(RunDir());
  }
}

TEST_F(ScriptStepTest, BashStepWritesItsScriptAndPassesSubstitutedArguments) {
  VELMO_SKIP_ON_WINDOWS("runs a bash script; there is no bash under Wine");
  catalog::Step step = Serve("s1", "bash",
                           "printf '[%s]\\n' \"$0\" \"$@\"\n"
                           "stat -c '%a' \"$0\" \"$(dirname \"$0\")\"\n"
                           "echo '##VELMO-RESULT##appId = abc'\n"
                           "echo to-stderr >&2\n");
  step.argsTemplate = {"{{tenantId}}", "", "-Force", "{{ missing }}x"};
  step.requiresLogin = "az";  // not used by bash steps
  const Outcome got = Run(step, {{"tenantId", "t1"}});
  ASSERT_TRUE(got.status) << got.Error();
  // The two streams interleave in no fixed order; the error line comes once.
  std::string output = got.output;
  const size_t err = output.find("to-stderr\n");
  ASSERT_NE(err, std::string::npos) << output;
  output.erase(err, std::string_view("to-stderr\n").size());
  EXPECT_EQ(output, std::string(kVerified) + "[" + InRun("s1.sh") + "]\n[t1]\n[]\n[-Force]\n[x]\n600\n700\n" +
                        "##VELMO-RESULT##appId = abc\n");
  EXPECT_EQ(got.results, (std::map<std::string, std::string>{{"appId", "abc"}}));
  EXPECT_EQ(Names(RunDir()), std::vector<std::string>{"s1.sh"});
}

TEST_F(ScriptStepTest, ArgumentTemplatesThatNeverFinishFailTheStep) {
  VELMO_SKIP_ON_WINDOWS("runs a bash script; there is no bash under Wine");
  catalog::Step step = Serve("s1", "bash", "printf '%s\\n' \"${#1}\" \"$2\"\n");
  // A large value reaches the script whole (Linux takes up to 128 KiB per
  // argument).
  step.argsTemplate = {"{{big}}", "done"};
  const std::string big(100000, 'v');
  const Outcome passed = Run(step, {{"big", big}});
  ASSERT_TRUE(passed.status) << passed.Error();
  EXPECT_EQ(passed.output, std::string(kVerified) + "100000\ndone\n");

  // A value that holds its own placeholder is never passed on half-made.
  step.argsTemplate = {"ok", "{{loop}}"};
  const Outcome failed = Run(step, {{"loop", "x{{loop}}"}});
  EXPECT_EQ(failed.Error(), "argsTemplate[1]: template never finishes: stopped after 1000000 replacements");
  EXPECT_EQ(failed.output, kVerified);
}

TEST_F(ScriptStepTest, ResultMarkersOnEitherStreamBecomeResults) {
  VELMO_SKIP_ON_WINDOWS("runs a bash script; there is no bash under Wine");
  const Outcome got = Run(Serve("s1", "bash",
                                "echo '##VELMO-RESULT##fromErr=e1' >&2\n"
                                "echo '##VELMO-RESULT## fromOut = o1'\n"
                                "echo ' ##VELMO-RESULT##ignored=x'\n"));
  ASSERT_TRUE(got.status) << got.Error();
  EXPECT_EQ(got.results, (std::map<std::string, std::string>{{"fromErr", "e1"}, {"fromOut", "o1"}}));
  EXPECT_NE(got.output.find("##VELMO-RESULT##fromErr=e1\n"), std::string::npos);
  EXPECT_NE(got.output.find("##VELMO-RESULT## fromOut = o1\n"), std::string::npos);
}

TEST_F(ScriptStepTest, FailuresKeepTheOutputBeforeThem) {
  VELMO_SKIP_ON_WINDOWS("runs a bash script; there is no bash under Wine");
  const Outcome exit3 = Run(Serve("s1", "bash", "echo working\nexit 3\n"));
  EXPECT_EQ(exit3.Error(), "exit status 3");
  EXPECT_EQ(exit3.output, std::string(kVerified) + "working\n");

  for (const int status : {204, 404}) {
    server_.Reply("GET", "/gone", status, status == 204 ? "" : "missing", "text/plain");
    catalog::Step step = Serve("s2", "bash", "echo never\n");
    step.scriptUrl = server_.Origin() + "/gone";
    const Outcome got = Run(step);
    EXPECT_EQ(got.Error(), "download " + step.scriptUrl + ": HTTP " + std::to_string(status));
    EXPECT_EQ(got.output, "");
  }
}

TEST_F(ScriptStepTest, StepIdWithAPathSeparatorIsRefusedBeforeAnyFileIsWritten) {
  for (const char* id : {"..\\x", "a/b", "../s1", "/abs", "x\\"}) {
    for (const char* kind : {"bash", "powershell"}) {
      const Outcome got = Run(Serve(id, kind, "echo never\n"));
      EXPECT_EQ(got.Error(),
                std::string("step id \"") + id + "\" holds a path separator; script files must lie directly in the "
                                                 "scratch directory");
      EXPECT_EQ(got.output, kVerified) << id;
      EXPECT_EQ(Names(scratch_.Path()), std::vector<std::string>{}) << id << " " << kind;
    }
  }
}

// A step output whose stop a test requests, as a cancel of the run would.
class StoppableOutput final : public StepOutput {
 public:
  void AppendLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line).append("\n");
  }
  void SetResult(const std::string&, std::string) override {}
  std::stop_token StopToken() const override { return stop_.get_token(); }
  void RequestStop() { stop_.request_stop(); }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::stop_source stop_;
};

// Every way a script download can end badly leaves no file in the scratch
// directory: a digest that does not match, a body that breaks off, a cancel
// in the middle of a large body, a file that cannot be made. The script is
// written to disk as it arrives (it is there, under its download name, in
// the middle of the body), and a cancel ends the transfer at its next piece.
TEST_F(ScriptStepTest, DownloadsThatEndBadlyLeaveNoFile) {
  constexpr size_t kPiece = 64 * 1024;
  constexpr int kPieces = 128;  // 8 MiB
  const std::string url = "https://scripts.test/big.sh";
  const std::string piece(kPiece, '#');
  std::string whole;
  for (int i = 0; i < kPieces; ++i) whole += piece;
  const std::string wholeDigest = Sha256Hex(whole);
  enum class Fault { kDigest, kBreaks, kCancel, kUnwritable };
  struct Case {
    std::string name;
    Fault fault;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"digest mismatch", Fault::kDigest, ErrorKind::kDigest},
      {"body breaks off", Fault::kBreaks, ErrorKind::kDownload},
      // The step's error names its download, as every failed download does;
      // the run marks the step cancelled.
      {"cancelled mid-body", Fault::kCancel, ErrorKind::kDownload},
      {"download name taken by a directory", Fault::kUnwritable, ErrorKind::kFile},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<http::FakeTransport>();
    StoppableOutput output;
    const std::string downloadPath = InRun("script.download");
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto seenOnDisk = std::make_shared<std::atomic<bool>>(false);
    transport->OnStreamed("GET", url, [&, asked, seenOnDisk](const http::Request&) {
      return http::FakeTransport::StreamedAnswer{
          .status = 200,
          .declaredLength = std::nullopt,
          .nextPiece = [&, asked, seenOnDisk]() -> std::optional<std::string> {
            const int n = ++*asked;
            if (n == kPieces / 2) {
              const auto partial = platform::ReadWholeFile(downloadPath);
              *seenOnDisk = partial && !partial->empty();
              if (c.fault == Fault::kCancel) output.RequestStop();
            }
            if (n > kPieces || (c.fault == Fault::kBreaks && n > kPieces / 2)) return std::nullopt;
            return piece;
          },
          .error = c.fault == Fault::kBreaks ? "Connection reset by peer" : ""};
    });
    if (c.fault == Fault::kUnwritable) {
      ASSERT_TRUE(platform::MakeDirs(downloadPath, 0700));
    }
    catalog::Step step;
    step.id = "s1";
    step.kind = "bash";
    step.scriptUrl = url;
    step.scriptSha256 = c.fault == Fault::kDigest ? Sha256Hex("something else") : wholeDigest;
    const Status got = RunScriptStep(step, {}, RunDir(), output, DownloadOptions{.timeout = 30s, .transport = transport});
    ASSERT_TRUE(transport->WaitUntilIdle());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().message;
    switch (c.fault) {
      case Fault::kDigest:
        EXPECT_EQ(got.error().message, "integrity check failed: expected " + step.scriptSha256 + ", got " + wholeDigest);
        break;
      case Fault::kBreaks:
        EXPECT_EQ(got.error().message, "download " + url + ": GET \"" + url + "\": Connection reset by peer");
        break;
      case Fault::kCancel:
        EXPECT_EQ(got.error().message, "download " + url + ": GET \"" + url + "\": request abandoned");
        EXPECT_LE(asked->load(), kPieces / 2 + 1) << "the transfer went on after the cancel";
        break;
      case Fault::kUnwritable:
        EXPECT_TRUE(got.error().message.starts_with("open " + downloadPath + ": ")) << got.error().message;
        EXPECT_EQ(asked->load(), 0);
        break;
    }
    if (c.fault != Fault::kUnwritable) {
      EXPECT_TRUE(seenOnDisk->load()) << c.name << ": the script was not on disk while it arrived";
      EXPECT_EQ(Names(scratch_.Path()), std::vector<std::string>{}) << c.name;
    } else {
      EXPECT_EQ(Names(RunDir()), std::vector<std::string>{"script.download"}) << c.name;
      platform::RemoveTree(RunDir());
    }
    EXPECT_EQ(output.Text(), "") << c.name;
  }
}

TEST_F(ScriptStepTest, RunsKeepTheirScriptsApart) {
  VELMO_SKIP_ON_WINDOWS("runs a bash script; there is no bash under Wine");
  const catalog::Step one = Serve("s1", "bash", "sleep 0.3; echo one\n");
  const catalog::Step two = Serve("s1", "bash", "echo two\n");
  Outcome first, second;
  std::thread a([&] { first = Run(one, {}, "run-1"); });
  std::thread b([&] { second = Run(two, {}, "run-2"); });
  a.join();
  b.join();
  EXPECT_EQ(first.output, std::string(kVerified) + "one\n");
  EXPECT_EQ(second.output, std::string(kVerified) + "two\n");
  EXPECT_EQ(Names(scratch_.Path()), (std::vector<std::string>{"run-1", "run-2"}));
  EXPECT_EQ(Names(RunDir("run-2")), std::vector<std::string>{"s1.sh"});
}

TEST_F(ScriptStepTest, SystemProxyAndCertificatesReachTheChildUnlessTheOperatorSetThem) {
  VELMO_SKIP_ON_WINDOWS("runs a bash script; there is no bash under Wine (tests/windows cover the Windows child)");
  const catalog::Step step =
      Serve("s1", "bash",
            "for n in HTTPS_PROXY HTTP_PROXY NO_PROXY REQUESTS_CA_BUNDLE SSL_CERT_FILE NODE_EXTRA_CA_CERTS; do\n"
            "  echo \"$n=${!n-(unset)}\"\n"
            "done\n"
            "head -1 \"$SSL_CERT_FILE\" 2>/dev/null || true\n");
  // The system's answers as Windows would give them.
  const SystemNetworkOptions network{
      .platformUrl = "https://platform.example",
      .source = {.proxyFor = [](const std::string&) -> std::optional<platform::WinHttpProxy> {
                   return platform::WinHttpProxy{.proxy = "http=h.corp:8080;https=s.corp:8443", .bypass = "*.corp"};
                 },
                 .certificates = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"foo"}; }}};
  const std::string bundle = InRun(kCertificateBundleName);
  struct Case {
    std::string label;
    std::optional<std::string> operatorProxy;  // the wizard's own https_proxy
    std::optional<std::string> operatorCaFile;  // the wizard's own SSL_CERT_FILE
    std::optional<std::string> setting;         // VELMO_SETUP_SYSTEM_NETWORK
    std::string expected;
  };
  const Case cases[] = {
      {"system's", std::nullopt, std::nullopt, std::nullopt,
       "HTTPS_PROXY=http://s.corp:8443\nHTTP_PROXY=http://h.corp:8080\nNO_PROXY=.corp\nREQUESTS_CA_BUNDLE=" + bundle +
           "\nSSL_CERT_FILE=" + bundle + "\nNODE_EXTRA_CA_CERTS=" + bundle + "\n-----BEGIN CERTIFICATE-----\n"},
      {"operator's", "http://mine:3128", "/etc/mine.pem", "1",
       "HTTPS_PROXY=(unset)\nHTTP_PROXY=(unset)\nNO_PROXY=(unset)\nREQUESTS_CA_BUNDLE=" + bundle +
           "\nSSL_CERT_FILE=/etc/mine.pem\nNODE_EXTRA_CA_CERTS=" + bundle + "\n"},
      {"turned off", std::nullopt, std::nullopt, "0",
       "HTTPS_PROXY=(unset)\nHTTP_PROXY=(unset)\nNO_PROXY=(unset)\nREQUESTS_CA_BUNDLE=(unset)\n"
       "SSL_CERT_FILE=(unset)\nNODE_EXTRA_CA_CERTS=(unset)\n"},
  };
  for (const auto& c : cases) {
    const testing::ScopedEnv unsetUpper("HTTPS_PROXY", std::nullopt), unsetHttp("HTTP_PROXY", std::nullopt),
        unsetHttpLower("http_proxy", std::nullopt), unsetNo("NO_PROXY", std::nullopt),
        unsetNoLower("no_proxy", std::nullopt), unsetRequests("REQUESTS_CA_BUNDLE", std::nullopt),
        unsetNode("NODE_EXTRA_CA_CERTS", std::nullopt);
    const testing::ScopedEnv proxy("https_proxy", c.operatorProxy), caFile("SSL_CERT_FILE", c.operatorCaFile),
        setting(kSystemNetworkSetting, c.setting);
    const Outcome got = Run(step, {}, "run-1", network);
    ASSERT_TRUE(got.status) << c.label << ": " << got.Error();
    EXPECT_EQ(got.output, std::string(kVerified) + c.expected) << c.label;
    platform::RemoveTree(RunDir());
  }
}

TEST_F(ScriptStepTest, ChildrenOnThisSystemGetNoSystemNetworkVariables) {
  VELMO_SKIP_ON_WINDOWS("runs a bash script; there is no bash under Wine");
  // The system's own answers: outside Windows there is nothing to add, and
  // nothing is written beside the script.
  const testing::ScopedEnv unsetCa("SSL_CERT_FILE", std::nullopt), unsetProxy("HTTPS_PROXY", std::nullopt),
      unsetLower("https_proxy", std::nullopt);
  const Outcome got = Run(Serve("s1", "bash", "echo \"[${SSL_CERT_FILE-}${HTTPS_PROXY-}${https_proxy-}]\"\n"), {},
                          "run-1", {.platformUrl = server_.Origin(), .source = {}});
  ASSERT_TRUE(got.status) << got.Error();
  EXPECT_EQ(got.output, std::string(kVerified) + "[]\n");
  EXPECT_EQ(Names(RunDir()), std::vector<std::string>{"s1.sh"});
}

// PowerShell steps, with fake "pwsh" and "powershell" programs on PATH that
// report how they were called and what they were given.
class PowerShellStepTest : public ScriptStepTest {
 protected:
  void SetUp() override {
    VELMO_SKIP_ON_WINDOWS("its PowerShell stand-ins are bash scripts reporting POSIX file modes; on Windows "
                          "ScriptRunTest.PowerShellStepRunsTheWrapper and the smoke test run a PowerShell step");
    for (const char* dir : {"both", "ps", "none"}) ASSERT_TRUE(platform::MakeDirs(Bin(dir), 0755));
    const std::string fake =
        "#!/bin/bash\n"
        "echo \"program=${0##*/}\"\n"
        "printf 'arg=[%s]\\n' \"$@\"\n"
        "stat -c '%a' \"$6\" \"${6%-wrapper.ps1}.ps1\"\n"
        "cat \"$6\" \"${6%-wrapper.ps1}.ps1\"\n";
    for (const char* file : {"both/pwsh", "both/powershell", "ps/powershell"}) {
      ASSERT_TRUE(platform::WriteWholeFile(Bin(file), fake, 0755));
    }
  }

  std::string Bin(const std::string& name) const { return platform::JoinPath(bins_.Path(), name); }

  testing::ScopedTempDir bins_;
};

TEST_F(PowerShellStepTest, RunsTheWrapperWithTheChosenPowerShell) {
  testing::ScopedEnv path("PATH", Bin("ps") + ":" + Bin("both") + ":/usr/bin:/bin");
  const std::string script = "param($t, $e, $f)\nWrite-Output \"O'Brien\"\n";
  catalog::Step step = Serve("s2", "powershell", script);
  step.argsTemplate = {"{{tenantId}}", "", "-Force"};
  step.requiresLogin = "graph";
  const Outcome got = Run(step, {{"tenantId", "t1"}});
  ASSERT_TRUE(got.status) << got.Error();
  const std::string wrapper = BuildPowerShellWrapper(InRun("s2.ps1"), {"t1", "", "-Force"}, "graph");
  EXPECT_EQ(got.output, std::string(kVerified) + "program=pwsh\narg=[-NoProfile]\narg=[-NonInteractive]\n" +
                            "arg=[-ExecutionPolicy]\n" +
                            "arg=[Bypass]\narg=[-File]\narg=[" + InRun("s2-wrapper.ps1") + "]\n600\n600\n" + wrapper +
                            script);
  EXPECT_EQ(Names(RunDir()), std::vector<std::string>{"s2.ps1"});
}

TEST_F(PowerShellStepTest, PrefersPwshThenPowershellThenTheBareName) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {Bin("both"), Bin("both/pwsh")},
      {Bin("ps"), Bin("ps/powershell")},
      {Bin("ps") + ":" + Bin("both"), Bin("both/pwsh")},
      {Bin("none"), "powershell"},
      {Bin("both"), Bin("both/pwsh")},  // chosen afresh on every call
  };
  for (const auto& c : cases) {
    testing::ScopedEnv path("PATH", c.path);
    EXPECT_EQ(PowerShellProgram(), c.want) << "PATH=" << c.path;
  }
}

TEST_F(PowerShellStepTest, NoPowerShellFailsAtStartNamingIt) {
  testing::ScopedEnv path("PATH", Bin("none"));
  const Outcome got = Run(Serve("s3", "powershell", "Write-Output hi\n"));
  EXPECT_EQ(got.Error(), "exec: \"powershell\": executable file not found in $PATH");
  EXPECT_EQ(got.output, kVerified);
  EXPECT_EQ(Names(RunDir()), std::vector<std::string>{"s3.ps1"});
}

}  // namespace
}  // namespace velmo::steps
