// Starts the real program and checks its start, console, log file, routes,
// access checks and shutdown from the outside.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sys/stat.h>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/program_lookup.h"
#include "platform/paths.h"
#include "platform/temp_dir.h"
#include "support/os.h"
#include "support/wizard_process.h"
#include "support/wizard_test.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

using LifecycleTest = WizardTest;

TEST_F(LifecycleTest, StartsPrintsBannerLogsAndQuitsCleanly) {
  auto w = Start({.args = {"--ignored", "arguments"}});
  ASSERT_GT(w->Port(), 0);
  ASSERT_TRUE(w->WaitForOutput("listening on", 5s));

  // Console: the banner, then the log line echoed.
  const std::string expectedStart = "\nVELMO Setup Wizard is running.\n  Open: " + w->OpenAddress() +
                                    "\n\n(Press Ctrl-C to quit.)\n\n";
  const std::string out = w->Stdout();
  ASSERT_EQ(out.substr(0, expectedStart.size()), expectedStart);

  // The log: one file, one line, the bare address (never the token).
  const auto logs = EntriesStartingWith(tmp_.Path(), "VELMO-Agent_");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(logs[0], std::regex(R"(VELMO-Agent_\d{8}_\d{6}\.log)"))) << logs[0];
  const std::string log = ReadFile(platform::JoinPath(tmp_.Path(), logs[0]));
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] setup wizard listening on )" +
                        std::string("http://127\\.0\\.0\\.1:") + std::to_string(w->Port()) + "\n");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
  EXPECT_EQ(out.substr(expectedStart.size()), log);
  EXPECT_EQ(log.find(w->Token()), std::string::npos);

  // The scratch directory, for the owner only.
  const auto scratch = EntriesStartingWith(tmp_.Path(), "velmo-setup-");
  ASSERT_EQ(scratch.size(), 1u);
  EXPECT_TRUE(std::regex_match(scratch[0], std::regex(R"(velmo-setup-\d+)"))) << scratch[0];
  if (!kOnWindows) {  // Windows has no permission bits: the directory is private by its place
    struct stat st {};
    ASSERT_EQ(::stat(platform::JoinPath(tmp_.Path(), scratch[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // A GET of quit quits just as the page's POST does.
  auto res = w->Http()->Get("/local/quit");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(w->WaitExit(5s), 0);
  EXPECT_TRUE(EntriesStartingWith(tmp_.Path(), "velmo-setup-").empty());
  EXPECT_EQ(w->Stderr(), "");
}

TEST_F(LifecycleTest, QuitEndsTheProcessWhileTheBrowserHoldsConnections) {
  auto w = Start();
  ASSERT_GT(w->Port(), 0);
  // An idle keep-alive connection, as a browser keeps one.
  auto idle = w->Http();
  idle->set_keep_alive(true);
  ASSERT_TRUE(idle->Get("/"));
  const auto start = std::chrono::steady_clock::now();
  auto quit = w->Http();
  quit->set_keep_alive(true);
  ASSERT_TRUE(quit->Post("/local/quit"));
  EXPECT_EQ(w->WaitExit(4s), 0);
  // Well before the HTTP library's 5-second keep-alive limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(LifecycleTest, TwoInstancesGetTheirOwnPortAndScratchDirectory) {
  auto a = Start();
  auto b = Start();
  ASSERT_GT(a->Port(), 0);
  ASSERT_GT(b->Port(), 0);
  EXPECT_NE(a->Port(), b->Port());
  EXPECT_NE(a->Token(), b->Token());
  EXPECT_EQ(EntriesStartingWith(tmp_.Path(), "velmo-setup-").size(), 2u);
}

TEST_F(LifecycleTest, MissingTemporaryDirectoryIsCreated) {
  const std::string dir = platform::JoinPath(tmp_.Path(), "not/yet/there");
  auto w = Start({.tmpDir = dir});
  ASSERT_GT(w->Port(), 0);
  EXPECT_EQ(EntriesStartingWith(dir, "VELMO-Agent_").size(), 1u);
  EXPECT_EQ(EntriesStartingWith(dir, "velmo-setup-").size(), 1u);
}

TEST_F(LifecycleTest, TemporaryDirectoryBelowAFileFails) {
  VELMO_SKIP_ON_WINDOWS("asserts the POSIX error text ENOTDIR; Windows reports a missing path instead");
  ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(tmp_.Path(), "file"), "x", 0644));
  auto w = WizardProcess::Start({.tmpDir = platform::JoinPath(tmp_.Path(), "file/sub")});
  EXPECT_EQ(w->WaitExit(5s), 1);
  EXPECT_EQ(w->Port(), 0);
  const std::string err = w->Stderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("VELMO Setup Wizard failed: create temp dir: mkdir .*/file/sub/"
                                               "velmo-setup-\\d+: not a directory\n")))
      << err;
  // No log was made, so nothing was echoed.
  EXPECT_EQ(w->Stdout(), "");
}

TEST_F(LifecycleTest, RoutesAndNotFound) {
  auto w = Start();
  ASSERT_GT(w->Port(), 0);
  auto http = w->Http();

  for (const std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/";
    auto res = http->send(req);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 200) << method;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << method;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_NE(res->body.find("<title>VELMO Setup Wizard</title>"), std::string::npos);
  }

  for (const std::string path : {"/index.html", "/local", "/local/run/", "/local/runs/", "/local/run/cancel/", "/x/local/run", "/favicon.ico"}) {
    for (const std::string method : {"GET", "POST"}) {
      httplib::Request req;
      req.method = method;
      req.path = path;
      auto res = http->send(req);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 404) << method << " " << path;
      EXPECT_EQ(res->body, "404 page not found\n") << path;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << path;
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    }
  }

  // The exact /local routes answer JSON of their own, whatever the method, and
  // are never cached.
  for (const std::string path :
       {"/local/connect", "/local/catalog", "/local/run", "/local/run/status", "/local/runs", "/local/run/cancel"}) {
    for (const std::string method : {"GET", "POST", "DELETE"}) {
      httplib::Request req;
      req.method = method;
      req.path = path;
      auto res = http->send(req);
      ASSERT_TRUE(res) << path;
      EXPECT_NE(res->status, 404 * (res->body == "404 page not found\n")) << method << " " << path;
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << method << " " << path;
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << path;
    }
  }
  // /local/run/status is not taken by /local/run, nor the other way round.
  auto status = http->Get("/local/run/status?id=run-1");
  auto run = http->Post("/local/run", "{}", "application/json");
  ASSERT_TRUE(status && run);
  EXPECT_NE(status->body, run->body);
}

TEST_F(LifecycleTest, UncleanPathsRedirectToTheirCleanForm) {
  auto w = Start();
  ASSERT_GT(w->Port(), 0);
  auto http = w->Http();
  struct Case {
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"//local/quit", "/local/quit"},
      {"/local//run?id=run-1", "/local/run?id=run-1"},
      {"/a/./b?x=1&y=2", "/a/b?x=1&y=2"},
      {"/local/../local/run/status?id=7", "/local/run/status?id=7"},
      {"/local/run/..", "/local"},
      {"/..", "/"},
      {"/a/b/../", "/a/"},
      {"/local/%2e%2e/x", "/x"},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "POST"}) {
      httplib::Request req;
      req.method = method;
      req.path = c.target;
      auto res = http->send(req);
      ASSERT_TRUE(res) << c.target;
      EXPECT_EQ(res->status, 301) << method << " " << c.target;
      EXPECT_EQ(res->get_header_value("Location"), c.location) << c.target;
    }
  }
  // The redirect is not a quit: the program still runs.
  auto res = http->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(LifecycleTest, LocalEndpointsRequireTheToken) {
  auto w = Start();
  ASSERT_GT(w->Port(), 0);
  const std::string forbidden =
      "{\"error\":\"forbidden: open the address printed in the wizard's console\"}\n";

  auto anonymous = w->Http(false);
  for (const std::string path : {"/local/connect", "/local/catalog", "/local/run", "/local/run/status", "/local/quit"}) {
    auto res = anonymous->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_EQ(res->body, forbidden) << path;
  }
  // A wrong token is no token.
  std::string wrong = w->Token();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  auto res = anonymous->Get("/local/quit", {{"X-Velmo-Token", wrong}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  // The page itself needs no token: the console's address, a wrong token and
  // none all get the same page, which takes the token from its address. No
  // cookie is set, and the browser keeps no copy of the token address.
  const auto page = anonymous->Get("/");
  ASSERT_TRUE(page);
  for (const std::string& target :
       std::vector<std::string>{"/", "/?token=" + w->Token(), "/?token=" + wrong, "/?x=1&token=" + w->Token()}) {
    res = anonymous->Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 200) << target;
    EXPECT_EQ(res->body, page->body) << target;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << target;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << target;
    EXPECT_EQ(res->body.find(w->Token()), std::string::npos) << target;
  }
  ExpectNoQuitTaken(*w);  // a refused quit must not quit
}

TEST_F(LifecycleTest, ForeignHostsAndCrossSiteRequestsAreRefused) {
  auto w = Start();
  ASSERT_GT(w->Port(), 0);
  auto http = w->Http();
  const std::string port = std::to_string(w->Port());

  struct Case {
    std::string path;
    httplib::Headers headers;
    bool allowed;
  };
  const Case cases[] = {
      {"/", {{"Host", "evil.example:" + port}}, false},
      {"/", {{"Host", "127.0.0.1"}}, false},
      {"/", {{"Host", "localhost:" + port}}, true},
      {"/local/catalog", {{"Host", "attacker.test:" + port}}, false},
      {"/local/catalog", {{"Origin", "http://evil.example"}}, false},
      {"/local/catalog", {{"Origin", "http://127.0.0.1:" + port}}, true},
      {"/local/catalog", {{"Origin", "http://localhost:" + port}}, true},
      {"/local/catalog", {{"Origin", "null"}}, false},
      {"/local/catalog", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"/local/catalog", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"/local/catalog", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"/local/catalog", {{"Sec-Fetch-Site", "none"}}, true},
      {"/local/quit", {{"Sec-Fetch-Site", "cross-site"}}, false},
  };
  for (const auto& c : cases) {
    auto res = http->Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status == 403, !c.allowed) << c.path << " " << c.headers.begin()->first << ": "
                                              << c.headers.begin()->second << " -> " << res->status;
  }
  // None of the refused requests quit the program.
  ExpectNoQuitTaken(*w);
}

TEST_F(LifecycleTest, BrowserOpensARedirectFileNotTheTokenAddress) {
  VELMO_SKIP_ON_WINDOWS("stands in for xdg-open with a /bin/sh script; Windows opens the file with rundll32");
  // A stand-in opener on PATH that records what it was asked to open.
  const std::string bin = platform::JoinPath(tmp_.Path(), "bin");
  ASSERT_TRUE(platform::MakeDirs(bin, 0755));
  const std::string record = platform::JoinPath(tmp_.Path(), "opened.txt");
  const std::string opener = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + ".tmp\ncp \"$1\" " + record +
                             ".page\nmv " + record + ".tmp " + record + "\n";
  for (const std::string name : {"xdg-open", "open"}) {
    ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(bin, name), opener, 0755));
  }
  const std::string path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

  {
    auto w = Start({.env = {{"PATH", path}}, .noBrowser = false});
    ASSERT_GT(w->Port(), 0);
    std::string opened;
    for (int i = 0; i < 100 && opened.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      opened = ReadFile(record);
    }
    ASSERT_FALSE(opened.empty()) << "the opener was not started";
    EXPECT_EQ(opened.find(w->Token()), std::string::npos) << "the token reached a command line: " << opened;
    const std::string file = opened.substr(0, opened.find('\n'));
    EXPECT_TRUE(file.starts_with(tmp_.Path() + "/velmo-setup-")) << file;
    EXPECT_NE(ReadFile(record + ".page").find(w->OpenAddress()), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ASSERT_TRUE(platform::RemoveFile(record));
  {
    // Any non-empty value, "0" included, keeps the browser closed.
    const auto earlier = EntriesStartingWith(tmp_.Path(), "velmo-setup-");
    auto w = Start({.env = {{"PATH", path}, {"VELMO_SETUP_NO_BROWSER", "0"}}, .noBrowser = false});
    ASSERT_GT(w->Port(), 0);
    // The wizard decides before it serves, and writes the file the opener is
    // given (in the scratch directory, see above) before it starts the
    // opener: once it answers, an empty scratch directory means no opener.
    ASSERT_TRUE(w->Http()->Get("/"));
    auto scratch = EntriesStartingWith(tmp_.Path(), "velmo-setup-");
    std::erase_if(scratch, [&](const std::string& name) { return std::ranges::count(earlier, name) > 0; });
    ASSERT_EQ(scratch.size(), 1u);
    auto written = platform::ListDir(platform::JoinPath(tmp_.Path(), scratch[0]));
    ASSERT_TRUE(written);
    // Only the owner's mark, which every scratch directory holds.
    std::erase_if(*written, [](const platform::DirEntry& e) { return e.name == ".velmo-owner"; });
    EXPECT_TRUE(written->empty()) << "the file for the browser was written: " << written->front().name;
    EXPECT_EQ(ReadFile(record), "");
    EXPECT_NE(w->Stdout().find(w->OpenAddress()), std::string::npos);
  }
}

}  // namespace
}  // namespace velmo::testing
