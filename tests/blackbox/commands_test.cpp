// The program's first argument: the subcommands it names, and everything else
// that leaves the wizard to start as without arguments.

#include <gtest/gtest.h>

#include <regex>

#include "support/wizard_process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

class CommandsTest : public ::testing::Test {
 protected:
  FinishedProgram Run(std::vector<std::string> args) {
    return RunToEnd({.tmpDir = tmp_.Path(), .args = std::move(args)}, 30s);
  }

  ScopedTempDir tmp_;
};

std::string Describe(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "] ";
  return out;
}

TEST_F(CommandsTest, HelpNamesEveryCommandWithItsExitStatus) {
  const FinishedProgram help = Run({"help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  // Each command on a line of its own, with its synopsis; those that can
  // fail give their exit statuses.
  for (const std::string line : {
           "\n  run --feature ID [--api-base URL] [--answers FILE.json] [--set KEY=VALUE ...] [--result FILE.json] "
           "[--json-lines]\n",
           "\n  check-catalog [--json] [--fetch] FILE|URL\n",
           "\n  verify-journal FILE\n",
           "\n  help, -h, --help\n",
           "\n  version, --version\n",
       }) {
    EXPECT_NE(help.out.find(line), std::string::npos) << "missing " << line << "in:\n" << help.out;
  }
  for (const std::string status : {
           "Exit status: 0 after \"Finish & close\", 1 when it cannot start or serve, 130 or 143\n",
           "        0 the run succeeded, 1 a step failed, 2 usage or input error, 3 the platform refused\n"
           "        the key or could not be reached, 4 no such feature, 130 or 143 interrupted\n",
           "        0 no errors (warnings allowed), 1 errors, 2 the catalog cannot be read or a usage error\n",
           "        0 the chain holds, 1 it breaks, 2 the file cannot be read or a usage error\n",
       }) {
    EXPECT_NE(help.out.find(status), std::string::npos) << "missing " << status << "in:\n" << help.out;
  }

  // The other names, and arguments after the name, change nothing.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--help"}, {"help", "run", "--json"}}) {
    const FinishedProgram other = Run(args);
    EXPECT_EQ(other.status, 0) << Describe(args);
    EXPECT_EQ(other.out, help.out) << Describe(args);
  }
}

TEST_F(CommandsTest, VersionPrintsTheBuildsVersion) {
  const FinishedProgram version = Run({"version"});
  ASSERT_EQ(version.status, 0) << version.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(version.out, m, std::regex(R"(velmo-setup (\d+\.\d+\.\d+)\n)"))) << version.out;
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(Run({"--version"}).out, version.out);
  EXPECT_EQ(Run({"help"}).out.rfind("VELMO Setup Wizard " + m[1].str() + "\n", 0), 0u);
}

TEST_F(CommandsTest, UsageErrorsSayWhatIsWrongAndExitWithTwo) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run"}, "velmo-setup run: --feature is required\nusage: velmo-setup run --feature ID "},
      {{"run", "--feature"}, "velmo-setup run: --feature needs a value\n"},
      {{"run", "--feature", "f"},
       "velmo-setup run: the API key is read from the environment variable VELMO_API_KEY, which is not set\n"},
      {{"verify-journal"}, "verify-journal: name one journal file\nusage: velmo-setup verify-journal FILE\n"},
      {{"verify-journal", "a", "b"}, "verify-journal: name one journal file\n"},
  };
  for (const auto& c : cases) {
    const FinishedProgram ran =
        RunToEnd({.tmpDir = tmp_.Path(), .env = {{"VELMO_API_KEY", ""}}, .args = c.args, .waitForBanner = false}, 30s);
    EXPECT_EQ(ran.status, 2) << Describe(c.args);
    EXPECT_EQ(ran.err.rfind(c.err, 0), 0u) << Describe(c.args) << ran.err;
    EXPECT_EQ(ran.out, "") << Describe(c.args);
  }
}

TEST_F(CommandsTest, AnyOtherFirstArgumentStartsTheWizard) {
  // Names in other letter case, near misses, a command name that is not
  // first, and an empty argument.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"Help"}, {"--Version"}, {"-help"}, {"check"}, {"--json", "check-catalog"}, {""}}) {
    auto w = WizardProcess::Start({.tmpDir = tmp_.Path(), .args = args});
    EXPECT_GT(w->Port(), 0) << Describe(args) << w->Stderr();
    EXPECT_EQ(w->Stderr(), "") << Describe(args);
  }
}

}  // namespace
}  // namespace velmo::testing
