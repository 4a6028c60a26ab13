// The wizard's defences seen from outside: who may use its endpoints.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <ctime>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/temp_dir.h"
#include "support/os.h"
#include "support/wizard_process.h"
#include "support/wizard_test.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

using SecurityTest = WizardTest;

// The log file names the wizard may choose when started within the next
// seconds (its name carries the local time of the start, to the second): ten,
// so that the pruning of old logs, which keeps the ten newest, removes none.
std::vector<std::string> UpcomingLogNames() {
  std::vector<std::string> names;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 1; t <= now + 8; ++t) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char name[64];
    std::strftime(name, sizeof name, "VELMO-Agent_%Y%m%d_%H%M%S.log", &local);
    names.push_back(name);
  }
  return names;
}

// What a fetch of the page sends along with the cookie.
httplib::Headers PageFetch(const std::string& cookie) {
  return {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}};
}

TEST_F(SecurityTest, AnyTokenCookieOfTheRequestCounts) {
  auto w = Start();
  ASSERT_GT(w->Port(), 0);
  auto anonymous = w->Http(false);
  const std::string token = "velmo_token=" + w->Token();
  std::string wrong = w->Token();
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  // Another page on 127.0.0.1 can set a cookie of the same name with a more
  // specific path, which the browser then sends first.
  struct Case {
    std::vector<std::string> cookieHeaders;
    bool allowed;
  };
  const Case cases[] = {
      {{"velmo_token=junk; " + token}, true},
      {{"velmo_token=junk; other=1; velmo_token=\"" + w->Token() + "\""}, true},
      {{"velmo_token=junk", token}, true},
      {{"velmo_token=" + wrong + "; velmo_token=junk"}, false},
      {{"velmo_token=junk", "velmo_token="}, false},
      {{"xvelmo_token=" + w->Token()}, false},
  };
  for (const auto& c : cases) {
    httplib::Headers headers = PageFetch("");
    headers.erase("Cookie");
    for (const auto& cookie : c.cookieHeaders) headers.emplace("Cookie", cookie);
    auto res = anonymous->Get("/local/catalog", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status != 403, c.allowed) << c.cookieHeaders[0] << " -> " << res->status << " " << res->body;
  }
}

TEST_F(SecurityTest, TheCookieAloneOpensTheEndpointsOnlyToThePagesOwnFetches) {
  auto w = Start();
  ASSERT_GT(w->Port(), 0);
  auto anonymous = w->Http(false);
  const std::string cookie = "velmo_token=" + w->Token();
  const std::string refused = "{\"error\":\"forbidden: only the wizard's page may call its endpoints\"}\n";
  struct Case {
    std::string name;
    httplib::Headers headers;
    bool allowed;
  };
  const Case cases[] = {
      {"typed address", {{"Cookie", cookie}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, false},
      {"no fetch metadata", {{"Cookie", cookie}}, false},
      {"site none, no mode", {{"Cookie", cookie}, {"Sec-Fetch-Site", "none"}}, false},
      {"link in the page", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}},
       false},
      {"page fetch", PageFetch(cookie), true},
      {"page fetch, same-origin mode",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "same-origin"}}, true},
      // The header is what the console and scripts use; it needs no metadata.
      {"header, navigation", {{"X-Velmo-Token", w->Token()}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}},
       true},
      {"header only", {{"X-Velmo-Token", w->Token()}}, true},
  };
  for (const auto& c : cases) {
    auto res = anonymous->Get("/local/catalog", c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status != 403, c.allowed) << c.name << " -> " << res->status << " " << res->body;
    if (!c.allowed) {
      EXPECT_EQ(res->body, refused) << c.name;
    }
  }
  // A navigation to the quit address does not end the wizard.
  for (const auto& c : cases) {
    if (c.allowed) continue;
    auto res = anonymous->Get("/local/quit", c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 403) << c.name;
  }
  ExpectNoQuitTaken(*w);  // a navigation must not quit the wizard
}

// Another user of a shared temporary directory plants names the log may take.
TEST_F(SecurityTest, TheLogNeverWritesThroughPlantedNames) {
#ifdef _WIN32
  VELMO_SKIP_ON_WINDOWS("plants symbolic and hard links, a FIFO and another user's file with POSIX calls");
#else
  const std::string victim = platform::JoinPath(tmp_.Path(), "victim.txt");
  const std::string hardVictim = platform::JoinPath(tmp_.Path(), "hard-victim.txt");
  ASSERT_TRUE(platform::WriteWholeFile(victim, "precious\n", 0644));
  ASSERT_TRUE(platform::WriteWholeFile(hardVictim, "precious\n", 0644));
  struct Plant {
    std::string what;
    std::string dir;
  };
  const Plant plants[] = {{"symbolic link", "symlink"}, {"dangling link", "dangling"}, {"hard link", "hardlink"},
                          {"FIFO", "fifo"}, {"directory", "directory"}, {"another user's file", "foreign"}};
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.what);
    const std::string dir = platform::JoinPath(tmp_.Path(), plant.dir);
    ASSERT_TRUE(platform::MakeDirs(dir, 0755));
    const auto names = UpcomingLogNames();
    for (const auto& name : names) {
      const std::string path = platform::JoinPath(dir, name);
      if (plant.dir == "symlink") {
        ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
      } else if (plant.dir == "dangling") {
        ASSERT_EQ(::symlink((victim + ".new").c_str(), path.c_str()), 0);
      } else if (plant.dir == "hardlink") {
        ASSERT_EQ(::link(hardVictim.c_str(), path.c_str()), 0);
      } else if (plant.dir == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
      } else if (plant.dir == "directory") {
        ASSERT_TRUE(platform::MakeDirs(path, 0755));
      } else {
        ASSERT_TRUE(platform::WriteWholeFile(path, "theirs\n", 0666));
        if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
    }
    // The wizard starts and serves, without a log.
    auto w = Start({.tmpDir = dir});
    ASSERT_GT(w->Port(), 0);
    auto res = w->Http()->Get("/local/catalog");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(w->Stdout().find("listening on"), std::string::npos) << w->Stdout();
    w.reset();
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_EQ(ReadFile(hardVictim), "precious\n");
    struct stat st {};
    EXPECT_NE(::stat((victim + ".new").c_str(), &st), 0) << "the dangling link was followed";
    if (plant.dir == "foreign") {
      for (const auto& name : names) {
        EXPECT_EQ(ReadFile(platform::JoinPath(dir, name)), "theirs\n");
      }
    }
  }
#endif
}

TEST_F(SecurityTest, TheLogAppendsToTheOperatorsOwnFileOfTheSameSecond) {
  const auto names = UpcomingLogNames();
  for (const auto& name : names) {
    ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(tmp_.Path(), name), "earlier start\n", 0644));
  }
  auto w = Start();
  ASSERT_GT(w->Port(), 0);
  ASSERT_TRUE(w->WaitForOutput("listening on", 5s));
  int appended = 0;
  for (const auto& name : names) {
    const std::string log = ReadFile(platform::JoinPath(tmp_.Path(), name));
    ASSERT_TRUE(log.starts_with("earlier start\n")) << log;
    if (log != "earlier start\n") {
      ++appended;
      EXPECT_NE(log.find("] [INFO] setup wizard listening on http://127.0.0.1:"), std::string::npos) << log;
    }
  }
  EXPECT_EQ(appended, 1);
}

}  // namespace
}  // namespace velmo::testing
