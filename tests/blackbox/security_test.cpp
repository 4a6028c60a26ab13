// The wizard's defences seen from outside: who may use its endpoints.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <ctime>
#include <thread>

#include <fmt/format.h>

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

// Cookies are shared by every server on 127.0.0.1, whatever its port, so a
// cookie never opens the endpoints, not even in the form of the page's own
// fetches; only the token header does.
TEST_F(SecurityTest, ACookieIsNeverACredential) {
  auto w = Start();
  ASSERT_GT(w->Port(), 0);
  auto anonymous = w->Http(false);
  const std::string refused = "{\"error\":\"forbidden: open the address printed in the wizard's console\"}\n";
  const httplib::Headers pageFetch = {
      {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}};
  struct Case {
    std::string name;
    std::vector<std::string> cookies;
    bool withHeader;
    bool allowed;
  };
  const Case cases[] = {
      {"the old cookie", {"velmo_token=" + w->Token()}, false, false},
      {"among others", {"a=1; velmo_token=" + w->Token() + "; b=2"}, false, false},
      {"quoted", {"velmo_token=\"" + w->Token() + "\""}, false, false},
      {"named like the header", {"X-Velmo-Token=" + w->Token()}, false, false},
      {"the bare token", {w->Token()}, false, false},
      {"two headers", {"velmo_token=junk", "velmo_token=" + w->Token()}, false, false},
      {"header and a stray cookie", {"velmo_token=junk"}, true, true},
      {"header alone", {}, true, true},
  };
  for (const auto& c : cases) {
    httplib::Headers headers = pageFetch;
    for (const auto& cookie : c.cookies) headers.emplace("Cookie", cookie);
    if (c.withHeader) headers.emplace("X-Velmo-Token", w->Token());
    auto res = anonymous->Get("/local/catalog", headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status != 403, c.allowed) << c.name << " -> " << res->status << " " << res->body;
    if (!c.allowed) {
      EXPECT_EQ(res->body, refused) << c.name;
      // Nor does the cookie quit the wizard: only the quit handler, which
      // answers 200, ever stops it.
      auto quit = anonymous->Get("/local/quit", headers);
      ASSERT_TRUE(quit) << c.name;
      EXPECT_EQ(quit->status, 403) << c.name;
    }
    EXPECT_FALSE(res->has_header("Set-Cookie")) << c.name;
  }
  // The header is what the page, the console and scripts use; a navigation
  // can never carry it, so no fetch metadata is asked for.
  auto res = anonymous->Get("/local/catalog", {{"X-Velmo-Token", w->Token()}, {"Sec-Fetch-Site", "none"},
                                               {"Sec-Fetch-Mode", "navigate"}});
  ASSERT_TRUE(res);
  EXPECT_NE(res->status, 403) << res->body;
  ExpectNoQuitTaken(*w);  // a refused quit must not quit the wizard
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

// Ten planted log names that sort after any log made today: the pruning
// keeps ten, and the wizard's own log is one of them.
TEST_F(SecurityTest, PlantedLaterLogNamesNeverPruneTheWizardsOwnLog) {
  std::vector<std::string> planted;
  for (int i = 0; i < 10; ++i) {
    planted.push_back(fmt::format("VELMO-Agent_9999{:04d}_000000.log", i + 1));
    ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(tmp_.Path(), planted.back()), "planted\n", 0644));
  }
  auto w = Start();
  ASSERT_GT(w->Port(), 0);
  ASSERT_TRUE(w->WaitForOutput("listening on", 5s));
  // The pruning has run once eleven logs are down to ten.
  std::vector<std::string> logs;
  for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    logs.clear();
    const auto entries = platform::ListDir(tmp_.Path());
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
      if (e.name.starts_with("VELMO-Agent_")) logs.push_back(e.name);
    }
    if (logs.size() <= 10) break;
    std::this_thread::sleep_for(20ms);
  }
  std::sort(logs.begin(), logs.end());
  ASSERT_EQ(logs.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(logs.begin() + 1, logs.end()),
            std::vector<std::string>(planted.begin() + 1, planted.end()));
  EXPECT_NE(ReadFile(platform::JoinPath(tmp_.Path(), logs[0])).find("] [INFO] setup wizard listening on "),
            std::string::npos)
      << logs[0];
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
