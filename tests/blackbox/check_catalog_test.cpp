// `velmo-setup check-catalog` through the real program: what it prints, its
// exit status, catalogs from files and from the fake platform, and scripts
// fetched and compared with their digests.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/fake_platform.h"
#include "support/wizard_process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kUsage = "usage: velmo-setup check-catalog [--json] [--fetch] FILE|URL\n";

std::string Sha256Hex(std::string_view bytes) {
  auto digest = platform::Sha256(bytes);
  return digest ? platform::HexLower(*digest) : "";
}

std::string Describe(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "] ";
  return out;
}

class CheckCatalogCommandTest : public ::testing::Test {
 protected:
  // Writes a catalog file into the test's directory; its path.
  std::string Write(const std::string& name, std::string_view content) {
    const std::string path = platform::JoinPath(tmp_.Path(), name);
    EXPECT_TRUE(platform::WriteWholeFile(path, content, 0600)) << path;
    return path;
  }

  FinishedProgram Check(std::vector<std::string> args) {
    args.insert(args.begin(), "check-catalog");
    return RunToEnd({.tmpDir = tmp_.Path(), .args = std::move(args)}, 60s);
  }

  ScopedTempDir tmp_;
  FakePlatform platform_;
};

TEST_F(CheckCatalogCommandTest, PrintsEachFindingAndExitsByWhetherThereIsAnError) {
  const struct {
    const char* name;
    std::string file;  // the file's name; not only ASCII, so that Windows arguments and paths are tried
    std::string catalog;
    int status;
    std::string lines;  // before the summary
    std::string summary;
  } cases[] = {
      {"clean", "clean-\xC3\xA9t\xC3\xA9.json", R"({"features": [{"id": "f", "steps": [{"id": "m", "kind": "manual"}]}]})",
       0, "", "no problems found"},
      {"warnings only", "warned.json", R"({"features": [{"id": "f", "steps": [{"id": "m", "kind": "Manual"}]}]})", 0,
       "warning: features[0].steps[0].kind: unknown step kind \"Manual\": the step fails when its turn comes "
       "(did you mean \"manual\"?)\n",
       "0 errors, 1 warning"},
      {"errors", "broken.json",
       R"({"features": [{"id": "f", "steps": [{"id": "a", "kind": "api"}, {"id": "b", "kind": "bash", "optional": "no"}],
          "writesBack": ["siteId"]}]})",
       1,
       "error: features[0].steps[1].optional: expected boolean, got string\n"
       "error: features[0].steps[0].apiRoute: missing for an api step\n"
       "error: features[0].steps[1].scriptUrl: missing for a bash step\n"
       "error: features[0].steps[1].scriptSha256: missing for a bash step\n",
       "4 errors, 0 warnings"},
      {"not JSON", "text.json", "features:\n", 1, "error: invalid JSON at byte 2: invalid literal\n",
       "1 error, 0 warnings"},
      {"empty", "empty.json", "", 1, "error: invalid JSON at byte 1: unexpected end of input\n", "1 error, 0 warnings"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.file, c.catalog);
    const FinishedProgram ran = Check({path});
    EXPECT_EQ(ran.status, c.status) << c.name;
    EXPECT_EQ(ran.out, c.lines + path + ": " + c.summary + "\n") << c.name;
    EXPECT_EQ(ran.err, "") << c.name;
  }
}

TEST_F(CheckCatalogCommandTest, JsonPrintsOneDocumentWithEveryFinding) {
  const std::string path = Write("c.json", R"({"features": [{"id": "f", "variables": [{"key": "unused"}],
      "steps": [{"id": "a", "kind": "api", "apiBodyTemplate": {"x": "{{nobody}}"}}]}]})");
  const FinishedProgram ran = Check({"--json", path});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "");
  const json want = {
      {"source", path},
      {"errors", 1},
      {"warnings", 2},
      {"findings",
       {{{"path", "features[0].steps[0].apiRoute"}, {"severity", "error"}, {"message", "missing for an api step"}},
        {{"path", "features[0].steps[0].apiBodyTemplate.x"},
         {"severity", "warning"},
         {"message",
          "names \"nobody\", which no variable, context value or earlier step supplies: it becomes empty"}},
        {{"path", "features[0].variables[0].key"},
         {"severity", "warning"},
         {"message", "\"unused\" is named by no template"}}}},
  };
  const json got = json::parse(ran.out, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << ran.out;
  EXPECT_EQ(got, want) << ran.out;

  // A clean catalog gives an empty list, the options in either order.
  const std::string clean = Write("clean.json", R"({"features": [{"id": "f"}]})");
  const FinishedProgram none = Check({"--fetch", "--json", clean});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(json::parse(none.out, nullptr, false),
            (json{{"source", clean}, {"errors", 0}, {"warnings", 0}, {"findings", json::array()}}))
      << none.out;
}

TEST_F(CheckCatalogCommandTest, ACatalogThatCannotBeReadExitsWithTwo) {
  const std::string missing = platform::JoinPath(tmp_.Path(), "missing.json");
  const std::string url404 = platform_.Origin() + "/catalogs/none.json";
  // A port that nothing listens on: the fake platform's, once it is gone.
  std::string closedUrl;
  {
    FakePlatform gone;
    closedUrl = gone.Origin() + "/catalog.json";
  }
  const struct {
    std::string source;
    std::string errPrefix;  // the whole line when exact
    bool exact;
  } cases[] = {
      {missing, "check-catalog: read " + missing + ": ", false},
      {tmp_.Path(), "check-catalog: read " + tmp_.Path() + ": is a directory\n", true},
      {url404, "check-catalog: download " + url404 + ": HTTP 404\n", true},
      {closedUrl, "check-catalog: download " + closedUrl + ": GET \"" + closedUrl + "\": ", false},
  };
  for (const auto& c : cases) {
    const FinishedProgram ran = Check({c.source});
    EXPECT_EQ(ran.status, 2) << c.source;
    EXPECT_EQ(ran.out, "") << c.source;
    if (c.exact) {
      EXPECT_EQ(ran.err, c.errPrefix) << c.source;
    } else {
      EXPECT_EQ(ran.err.rfind(c.errPrefix, 0), 0u) << ran.err;
      EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
    }
  }
}

TEST_F(CheckCatalogCommandTest, WrongArgumentsAreAUsageError) {
  const std::string path = Write("c.json", "{}");
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{}, "name a catalog file or URL"},
      {{"--json", "--fetch"}, "name a catalog file or URL"},
      {{"--xml", path}, "unknown option --xml"},
      {{path, "--json"}, "unexpected --json after the catalog (options come before it)"},
      {{path, path}, "unexpected " + path + " after the catalog (options come before it)"},
  };
  for (const auto& c : cases) {
    const FinishedProgram ran = Check(c.args);
    EXPECT_EQ(ran.status, 2) << Describe(c.args);
    EXPECT_EQ(ran.err, "check-catalog: " + c.problem + "\n" + std::string(kUsage)) << Describe(c.args);
    EXPECT_EQ(ran.out, "") << Describe(c.args);
  }
  const FinishedProgram help = Check({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, kUsage);
}

TEST_F(CheckCatalogCommandTest, AUrlIsFetchedWithoutAKey) {
  platform_.Reply("GET", "/catalogs/c.json", 200,
                  R"({"features": [{"id": "f", "steps": [{"id": "a", "kind": "api"}]}]})");
  const std::string url = platform_.Origin() + "/catalogs/c.json";
  const FinishedProgram ran = Check({url});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_EQ(ran.out, "error: features[0].steps[0].apiRoute: missing for an api step\n" + url +
                         ": 1 error, 0 warnings\n");
  const auto requests = platform_.RequestsTo("/catalogs/c.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_FALSE(requests[0].HasHeader("X-Api-Key"));
  EXPECT_FALSE(requests[0].HasHeader("X-Organization-Id"));
}

TEST_F(CheckCatalogCommandTest, FetchComparesEachScriptWithItsDigest) {
  const std::string good = "echo good\n";
  const std::string changed = "echo changed after publishing\n";
  platform_.Reply("GET", "/scripts/good.sh", 200, good, "text/plain");
  platform_.Reply("GET", "/scripts/changed.sh", 200, changed, "text/plain");
  std::string upperGood = Sha256Hex(good);
  for (char& c : upperGood) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string o = platform_.Origin();
  const std::string path = Write("scripts.json", json{{"features", {{{"id", "f"}, {"steps", {
      {{"id", "a"}, {"kind", "bash"}, {"scriptUrl", o + "/scripts/good.sh"}, {"scriptSha256", upperGood}},
      {{"id", "b"}, {"kind", "bash"}, {"scriptUrl", o + "/scripts/changed.sh"}, {"scriptSha256", Sha256Hex(good)}},
      {{"id", "c"}, {"kind", "powershell"}, {"scriptUrl", o + "/scripts/gone.ps1"}, {"scriptSha256", Sha256Hex(good)}},
  }}}}}}.dump());

  // Without --fetch the digests are only read; nothing is downloaded.
  const FinishedProgram unfetched = Check({path});
  EXPECT_EQ(unfetched.status, 0) << unfetched.out;
  EXPECT_EQ(unfetched.out, path + ": no problems found\n");
  EXPECT_TRUE(platform_.Requests().empty());

  const FinishedProgram fetched = Check({"--fetch", path});
  EXPECT_EQ(fetched.status, 1);
  EXPECT_EQ(fetched.out, "error: features[0].steps[1].scriptSha256: does not match the script, whose SHA-256 is " +
                             Sha256Hex(changed) + "\n" +
                             "error: features[0].steps[2].scriptUrl: cannot be downloaded: HTTP 404\n" + path +
                             ": 2 errors, 0 warnings\n");
  EXPECT_EQ(fetched.err, "");
  const auto requests = platform_.Requests();
  EXPECT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_FALSE(r.HasHeader("X-Api-Key")) << r.path;
}

}  // namespace
}  // namespace velmo::testing
