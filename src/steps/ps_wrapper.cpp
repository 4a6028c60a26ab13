#include "steps/ps_wrapper.h"

#include "platform/program_lookup.h"

namespace velmo::steps {
namespace {

// Sign-in lines per requiresLogin value: a heading the operator sees in the
// output, then a device-code sign-in, whose prompt shows in the output too.
struct LoginPreamble {
  std::string_view name;
  std::string_view heading;
  std::string_view signIn;
};

constexpr LoginPreamble kLoginPreambles[] = {
    {"az", "Write-Host '== Ensuring Azure CLI login =='",
     "$acct = az account show 2>$null; if (-not $acct) { az login --use-device-code | Out-Null }"},
    {"graph", "Write-Host '== Connecting to Microsoft Graph (device code) =='",
     "Connect-MgGraph -UseDeviceCode -NoWelcome -Scopes "
     "'Application.ReadWrite.All','Directory.ReadWrite.All','AppRoleAssignment.ReadWrite.All',"
     "'RoleManagement.ReadWrite.Directory'"},
    {"exo", "Write-Host '== Connecting to Exchange Online (device code) =='",
     "Connect-ExchangeOnline -Device -ShowBanner:$false"},
};

// Length of the single-quote character at the start of s (the apostrophe or
// U+2018 to U+201B in UTF-8), or 0.
size_t SingleQuoteAt(std::string_view s) {
  if (!s.empty() && s[0] == '\'') return 1;
  if (s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' && s[2] >= '\x98' && s[2] <= '\x9B') return 3;
  return 0;
}

}  // namespace

std::string PowerShellProgram() {
  for (const char* name : {"pwsh", "powershell"}) {
    if (auto path = platform::FindProgram(name)) return *path;
  }
  return "powershell";
}

std::string QuotePowerShellLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  while (!text.empty()) {
    size_t n = SingleQuoteAt(text);
    if (n > 0) {
      out.append(text.substr(0, n)).append(text.substr(0, n));
    } else {
      n = 1;
      out += text[0];
    }
    text.remove_prefix(n);
  }
  out += '\'';
  return out;
}

std::string BuildPowerShellWrapper(std::string_view scriptPath, const std::vector<std::string>& args,
                           std::string_view requiresLogin) {
  // Windows PowerShell 5.1 reads a script without a byte-order mark in the
  // ANSI code page, which would garble every non-ASCII character of the
  // arguments; and it writes to a pipe in the OEM code page unless told
  // otherwise. The encoding line comes before the stop line, so that a host
  // that refuses it still runs the script.
  std::string out = kPowerShellWrapperBom;
  // The wrapper holds the arguments, secrets among them: it goes before
  // anything else runs, so that no password stays on disk once PowerShell
  // has read it, whatever happens to the wizard afterwards.
  out += kRemoveWrapperLine;
  out += "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n";
  out += "$ErrorActionPreference = 'Stop'\n";
  for (const auto& preamble : kLoginPreambles) {
    if (requiresLogin == preamble.name) {
      out.append(preamble.heading).append("\n").append(preamble.signIn).append("\n");
      break;
    }
  }
  out.append("& ").append(QuotePowerShellLiteral(scriptPath)).append(" ");
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += QuotePowerShellLiteral(args[i]);
  }
  out += '\n';
  return out;
}

}  // namespace velmo::steps
