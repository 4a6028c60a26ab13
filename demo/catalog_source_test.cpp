/*
 * Runs PrepareCatalog on real files in a temporary folder and checks the resulting document,
 * script table and warnings. The fixture's Prepare wraps the given steps in a one-feature catalog,
 * writes it to catalogs/main.json and loads it, so script paths in the tests are relative to
 * catalogs/. Scripts have to be written before Prepare is called, because it reads them at once.
 */
#include "catalog_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

namespace velmo::demo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOrigin = "http://127.0.0.1:8787";

// A catalog folder of its own for each test.
class CatalogSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes running at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("velmo-demo-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& relative, const std::string& bytes) {
    const fs::path p = dir_ / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // a test loads them. Writing the same path again replaces the content.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // Writes the catalog with one feature of the given steps and prepares it.
  Result<PreparedCatalog> Prepare(const json& steps, const json& context = json::object()) {
    // nlohmann reads a braced list as an object only when each element is a pair starting with a
    // string. The extra braces after "features" therefore make an array holding one object.
    json doc = {{"context", context}, {"features", {{{"id", "f"}, {"steps", steps}}}}};
    Write("catalogs/main.json", doc.dump());
    return PrepareCatalog((dir_ / "catalogs" / "main.json").string(), kOrigin);
  }

  // Returns by value: the parsed document is a temporary, and a reference into it would dangle.
  static json Steps(const PreparedCatalog& c) { return json::parse(c.document)["features"][0]["steps"]; }

  fs::path dir_;
};

TEST_F(CatalogSourceTest, DigestIsTheKnownSha256) {
  // The other tests compute their expected digests with Sha256Hex itself, so these fixed values
  // are what ties them to real SHA-256.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(CatalogSourceTest, RelativeScriptsBecomeAddressesWithTheirDigests) {
  Write("catalogs/scripts/check.sh", "echo check\n");
  Write("shared/check.sh", "echo other check\n");   // same name, other file
  Write("catalogs/my script.ps1", "Write-Host hi\n");
  // Steps a and b spell the same file differently, c has the same file name in another folder, and
  // d needs encoding. Order matters: a claims "/scripts/check.sh" first, so c gets the "2-" name.
  auto c = Prepare({
      {{"id", "a"}, {"kind", "bash"}, {"scriptUrl", "scripts/check.sh"}},
      {{"id", "b"}, {"kind", "bash"}, {"scriptUrl", "./scripts/check.sh"}, {"scriptSha256", ""}},
      {{"id", "c"}, {"kind", "bash"}, {"scriptUrl", "../shared/check.sh"}},
      {{"id", "d"}, {"kind", "powershell"}, {"scriptUrl", "my script.ps1"}},
      {{"id", "e"}, {"kind", "bash"}, {"scriptUrl", "https://example.com/x.sh"}, {"scriptSha256", "ab"}},
      {{"id", "f"}, {"kind", "manual"}, {"manualInstructions", "scripts/check.sh"}},
  });
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->warnings.empty());
  const json steps = Steps(*c);

  struct Case {
    size_t step;
    std::string url;
    std::string urlPath;  // as the server looks it up
    std::string bytes;
  } cases[] = {
      {0, "http://127.0.0.1:8787/scripts/check.sh", "/scripts/check.sh", "echo check\n"},
      {1, "http://127.0.0.1:8787/scripts/check.sh", "/scripts/check.sh", "echo check\n"},
      {2, "http://127.0.0.1:8787/scripts/2-check.sh", "/scripts/2-check.sh", "echo other check\n"},
      {3, "http://127.0.0.1:8787/scripts/my%20script.ps1", "/scripts/my script.ps1", "Write-Host hi\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    EXPECT_EQ(steps[k.step]["scriptUrl"], k.url);
    EXPECT_EQ(steps[k.step]["scriptSha256"], Sha256Hex(k.bytes));
    // A fatal check, since at() on the next line would throw for a missing key.
    ASSERT_TRUE(c->scripts.contains(k.urlPath));
    EXPECT_EQ(c->scripts.at(k.urlPath).bytes, k.bytes);
  }
  // Four local steps but three files, as a and b share one entry.
  EXPECT_EQ(c->scripts.size(), 3u);
  // Web addresses and steps without scripts are left as written.
  EXPECT_EQ(steps[4]["scriptUrl"], "https://example.com/x.sh");
  EXPECT_EQ(steps[4]["scriptSha256"], "ab");
  EXPECT_FALSE(steps[5].contains("scriptUrl"));
  EXPECT_FALSE(steps[5].contains("scriptSha256"));
}

TEST_F(CatalogSourceTest, AnAuthorsDigestIsKeptAndAWrongOneIsPointedOut) {
  Write("catalogs/s.sh", "echo s\n");
  // Upper case differs from the computed digest as text but not in value, so it must survive
  // unchanged without causing a warning.
  std::string upper = Sha256Hex("echo s\n");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto c = Prepare({
      {{"id", "right"}, {"kind", "bash"}, {"scriptUrl", "s.sh"}, {"scriptSha256", upper}},
      {{"id", "wrong"}, {"kind", "bash"}, {"scriptUrl", "s.sh"}, {"scriptSha256", std::string(64, '0')}},
  });
  ASSERT_TRUE(c) << c.error().message;
  const json steps = Steps(*c);
  EXPECT_EQ(steps[0]["scriptSha256"], upper);
  EXPECT_EQ(steps[1]["scriptSha256"], std::string(64, '0'));
  // Exactly one warning shows that the upper-case digest was accepted; the checks after it show
  // that the warning names the step and gives the file's actual digest.
  ASSERT_EQ(c->warnings.size(), 1u);
  EXPECT_NE(c->warnings[0].find("step \"wrong\""), std::string::npos) << c->warnings[0];
  EXPECT_NE(c->warnings[0].find(Sha256Hex("echo s\n")), std::string::npos) << c->warnings[0];
}

TEST_F(CatalogSourceTest, ContextGetsTheDemoAddressesOnlyWhenItHasNone) {
  auto filled = Prepare(json::array(), {{"organizationId", "org-9"}});
  ASSERT_TRUE(filled) << filled.error().message;
  const json ctx = json::parse(filled->document)["context"];
  EXPECT_EQ(ctx["apiBase"], "http://127.0.0.1:8787/api");
  EXPECT_EQ(ctx["scriptBase"], "http://127.0.0.1:8787/scripts/");
  EXPECT_EQ(filled->organizationId, "org-9");
  // The feature counts although its steps array is empty.
  EXPECT_EQ(filled->featureCount, 1u);

  // Overwrites main.json from the first half; filled is unaffected because it holds its own copy
  // of the document.
  auto kept = Prepare(json::array(), {{"apiBase", "https://x/api"}, {"scriptBase", "https://x/s/"}});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(json::parse(kept->document)["context"]["apiBase"], "https://x/api");
  EXPECT_EQ(json::parse(kept->document)["context"]["scriptBase"], "https://x/s/");
}

TEST_F(CatalogSourceTest, FailuresNameWhatIsWrong) {
  auto missing = Prepare({{{"id", "s1"}, {"kind", "bash"}, {"scriptUrl", "nowhere/x.sh"}}});
  ASSERT_FALSE(missing);
  // The message must carry the feature and step, the path, and the system's own text for a missing
  // file, which comes from errno after the failed open.
  for (const char* part : {"feature \"f\" step \"s1\"", "nowhere/x.sh", "No such file"}) {
    EXPECT_NE(missing.error().message.find(part), std::string::npos) << missing.error().message;
  }

  Write("bad.json", "{\"features\": [");
  auto bad = PrepareCatalog((dir_ / "bad.json").string(), kOrigin);
  ASSERT_FALSE(bad);
  // Only the prefix is pinned, because the rest is the JSON library's wording.
  EXPECT_TRUE(bad.error().message.starts_with("parse " + (dir_ / "bad.json").string() + ": "))
      << bad.error().message;

  // Valid JSON, but not an object, so it gets past the parser and fails the check after it.
  Write("array.json", "[]");
  EXPECT_FALSE(PrepareCatalog((dir_ / "array.json").string(), kOrigin));
  EXPECT_FALSE(PrepareCatalog((dir_ / "absent.json").string(), kOrigin));
}

}  // namespace
}  // namespace velmo::demo
