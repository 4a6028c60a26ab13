#include "preflight/checks.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "http/fake_transport.h"
#include "platform/paths.h"
#include "steps/sha256.h"
#include "support/os.h"
#include "support/pwsh_probe_answer.h"
#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"

namespace velmo::preflight {
namespace {

using namespace std::chrono_literals;

// A check of one PowerShell step against a fake platform, with PATH holding
// first a PowerShell stand-in that answers the probe with the given lines (or
// never answers).
class CheckFeatureTest : public ::testing::Test {
 protected:
  std::vector<Check> CheckWith(const std::optional<std::string>& answer, std::chrono::milliseconds probeTimeout,
                               std::function<Result<uint64_t>(const std::string&)> space) {
    EXPECT_TRUE(testing::InstallPwshProbeAnswer(bin_.Path(), answer));
    testing::ScopedEnv path("PATH", testing::PathWithFirst(bin_.Path()));
    transport_->Reply("GET", "https://platform.test/api/setup/catalog", 200, "{}");
    transport_->Reply("GET", "https://scripts.test/p.ps1", 200, "Write-Output 1\n");
    catalog::Feature feature{.id = "f", .name = "F", .variables = {}, .steps = {}, .writesBack = {}};
    feature.steps.push_back(catalog::Step{.id = "p1",
                                          .label = "P",
                                          .kind = "powershell",
                                          .scriptUrl = "https://scripts.test/p.ps1",
                                          .scriptSha256 = steps::Sha256Hex("Write-Output 1\n")});
    const CheckInputs inputs{
        .feature = feature,
        .variables = {},
        .context = {},
        .client = api::Client::New("https://platform.test/api", "k", "",
                                   api::Options{.retryPause = 1ms, .timeout = 5s, .attempts = 1, .transport = transport_}),
        .tempDir = bin_.Path(),
        .download = {.timeout = 5s, .transport = transport_},
        .probeTimeout = probeTimeout,
        .freeSpace = std::move(space),
    };
    return CheckFeature(inputs);
  }

  static const Check* Find(const std::vector<Check>& checks, const std::string& id) {
    for (const auto& c : checks) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  testing::ScopedTempDir bin_;
  std::shared_ptr<http::FakeTransport> transport_ = std::make_shared<http::FakeTransport>();
};

TEST_F(CheckFeatureTest, APowerShellThatNeverAnswersIsEndedAndSaidSo) {
  const auto start = std::chrono::steady_clock::now();
  const auto checks = CheckWith(std::nullopt, 500ms, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const Check* program = Find(checks, "program:powershell");
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->status, "fail");
  EXPECT_NE(program->detail.find("did not answer within 500 ms"), std::string::npos) << program->detail;
}

TEST_F(CheckFeatureTest, TooLittleRoomForTheScriptsFails) {
  const auto checks = CheckWith("version=7.4.1\n", 15s, [](const std::string&) -> Result<uint64_t> {
    return uint64_t{1000};
  });
  const Check* disk = Find(checks, "disk");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->status, "fail");
  EXPECT_NE(disk->detail.find("1000 bytes free in "), std::string::npos) << disk->detail;
  EXPECT_NE(disk->fix, "");
  EXPECT_EQ(Find(checks, "program:powershell")->status, "ok");
}

}  // namespace
}  // namespace velmo::preflight
