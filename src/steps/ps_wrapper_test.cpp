#include "steps/ps_wrapper.h"

#include <gtest/gtest.h>

namespace velmo::steps {
namespace {

// The byte-order mark, the removal of the wrapper's own file (before any
// sign-in), the output encoding and the stop line.
constexpr const char* kStop =
    "\xEF\xBB\xBFRemove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue\n"
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n"
    "$ErrorActionPreference = 'Stop'\n";
constexpr const char* kGraph =
    "Write-Host '== Connecting to Microsoft Graph (device code) =='\n"
    "Connect-MgGraph -UseDeviceCode -NoWelcome -Scopes "
    "'Application.ReadWrite.All','Directory.ReadWrite.All','AppRoleAssignment.ReadWrite.All',"
    "'RoleManagement.ReadWrite.Directory'\n";
constexpr const char* kAz =
    "Write-Host '== Ensuring Azure CLI login =='\n"
    "$acct = az account show 2>$null; if (-not $acct) { az login --use-device-code | Out-Null }\n";
constexpr const char* kExo =
    "Write-Host '== Connecting to Exchange Online (device code) =='\n"
    "Connect-ExchangeOnline -Device -ShowBanner:$false\n";

// The wrapper text made of its parts.
std::string Text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out.append(part);
  return out;
}

TEST(PowerShellWrapperTest, WorkedExamples) {
  EXPECT_EQ(BuildPowerShellWrapper("D:\\T\\s\\p1.ps1", {"O'Brien", "North Wing"}, "graph"),
            Text({kStop, kGraph, "& 'D:\\T\\s\\p1.ps1' 'O''Brien' 'North Wing'\n"}));
  EXPECT_EQ(BuildPowerShellWrapper("D:\\T\\s\\p1.ps1", {}, "none"), Text({kStop, "& 'D:\\T\\s\\p1.ps1' \n"}));
}

TEST(PowerShellWrapperTest, LoginPreambleOnlyForExactValues) {
  struct Case {
    std::string requiresLogin;
    std::string preamble;
  };
  const Case cases[] = {
      {"az", kAz},    {"graph", kGraph}, {"exo", kExo}, {"", ""},     {"none", ""},   {"AZ", ""},
      {" az", ""},    {"graph ", ""},    {"Exo", ""},   {"az\n", ""}, {"azure", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildPowerShellWrapper("/s/x.ps1", {"a"}, c.requiresLogin), Text({kStop, c.preamble, "& '/s/x.ps1' 'a'\n"}))
        << "requiresLogin: [" << c.requiresLogin << "]";
  }
}

TEST(PowerShellWrapperTest, QuotesEverySingleQuoteCharacterAndNothingElse) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "''"},
      {"'", "''''"},
      {"plain", "'plain'"},
      {"O\u2019Brien", "'O\u2019\u2019Brien'"},
      {"\u2018a\u2019 \u201Ab\u201B", "'\u2018\u2018a\u2019\u2019 \u201A\u201Ab\u201B\u201B'"},
      // Neighbours of the typographic quotes are left alone.
      {"\u2017\u201C\u201D", "'\u2017\u201C\u201D'"},
      {"$env:PATH; Remove-Item x", "'$env:PATH; Remove-Item x'"},
      {"line\nbreak\r\n", "'line\nbreak\r\n'"},
      {"\"double\" `tick` $(sub)", "'\"double\" `tick` $(sub)'"},
      {"''", "''''''"},
      // A lone lead byte or a cut sequence is copied as it is.
      {"\xE2\x80", "'\xE2\x80'"},
      {"\xE2'", "'\xE2'''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotePowerShellLiteral(c.text), c.want) << "text: " << c.text;
    EXPECT_EQ(BuildPowerShellWrapper("p", {c.text}, ""), Text({kStop, "& 'p' ", c.want, "\n"})) << "text: " << c.text;
  }
}

TEST(PowerShellWrapperTest, CallLineQuotesPathAndJoinsArgumentsWithSingleBlanks) {
  EXPECT_EQ(BuildPowerShellWrapper("C:\\Users\\O'Neil\\AppData\\Local\\Temp\\s.ps1", {"", "t1", "", "-Force"}, ""),
            Text({kStop, "& 'C:\\Users\\O''Neil\\AppData\\Local\\Temp\\s.ps1' '' 't1' '' '-Force'\n"}));
}

}  // namespace
}  // namespace velmo::steps
