#include "run/diagnosis.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "common/trim.h"

namespace velmo::run {
namespace {

using Family = DiagnosisRule::Family;
using Names = DiagnosisRule::Names;

// The fix for scripts that an execution policy refuses. The wizard starts
// PowerShell with -ExecutionPolicy Bypass, which only Group Policy overrides.
constexpr std::string_view kPolicyFix =
    "Ask your administrator to set the Group Policy “Turn on Script Execution” (Administrative Templates > Windows "
    "Components > Windows PowerShell) to “Allow local scripts and remote signed scripts” for this computer or user: it "
    "overrides the -ExecutionPolicy Bypass the wizard starts PowerShell with.";
constexpr std::string_view kSignedPolicyFix =
    "The wizard's PowerShell steps are not signed. Ask your administrator to set the Group Policy “Turn on Script "
    "Execution” (Administrative Templates > Windows Components > Windows PowerShell) to “Allow local scripts and remote "
    "signed scripts” for this computer or user: it overrides the -ExecutionPolicy Bypass the wizard starts PowerShell "
    "with.";
constexpr std::string_view kTlsFix =
    "Give the steps your proxy and your organization's root certificate as described in the proxy and certificate "
    "settings in the README, then run the setup again.";
constexpr std::string_view kSignInLogs =
    "Ask an administrator to look up this sign-in in the Microsoft Entra sign-in logs (Conditional Access tab) to see "
    "which policy applied and what it requires.";

// Texts by which the output shows a device-code sign-in.
const std::vector<std::string_view> kDeviceCodeSignIn = {"devicelogin", "enter the code", "device code",
                                                         "use-device-code"};

const std::vector<DiagnosisRule> kRules = {
    // PowerShell's execution policy. Its error records read "File ... cannot be
    // loaded because running scripts is disabled on this system" or "... is not
    // digitally signed", then "+ CategoryInfo : SecurityError: (:) [],
    // PSSecurityException" (the only part that is not translated).
    {.id = "execution-policy-not-signed",
     .family = Family::kExecutionPolicy,
     .anyOf = {"is not digitally signed"},
     .cause = "PowerShell refused to run the step's script: it is not digitally signed, and the execution policy allows "
              "only signed scripts{scope}.",
     .fix = kSignedPolicyFix,
     .names = Names::kPolicyScope},
    {.id = "execution-policy-disabled",
     .family = Family::kExecutionPolicy,
     .anyOf = {"running scripts is disabled on this system", "execution of scripts is disabled on this system"},
     .cause = "PowerShell refused to run the step's script: running scripts is disabled by the execution policy{scope}.",
     .fix = kPolicyFix,
     .names = Names::kPolicyScope},
    {.id = "execution-policy",
     .family = Family::kExecutionPolicy,
     .anyOf = {"PSSecurityException"},
     .cause = "PowerShell's execution policy refused to run the step's script{scope}.",
     .fix = kPolicyFix,
     .names = Names::kPolicyScope},

    // Constrained Language mode, imposed by AppLocker or Windows Defender
    // Application Control: "Cannot invoke method. Method invocation is
    // supported only on core types in this language mode." and its kin, whose
    // error ids end in "...ConstrainedLanguage".
    {.id = "constrained-language",
     .family = Family::kLanguageMode,
     .anyOf = {"in this language mode", "ConstrainedLanguage"},
     .cause = "PowerShell runs the step in Constrained Language mode, which an application control policy (AppLocker "
              "or Windows Defender Application Control) imposes on this computer, and the script uses what that mode "
              "forbids.",
     .fix = "Ask your administrator to allow the wizard's scripts under the application control policy, or run the setup "
            "on a workstation that the policy does not lock down."},

    // A module that Import-Module or a "#Requires -Modules" line cannot find.
    {.id = "module-missing",
     .family = Family::kModuleMissing,
     .anyOf = {"was not loaded because no valid module file was found", "statements of the script are missing"},
     .cause = "The step needs the PowerShell module {name}, which is not installed for your user.",
     .fix = "Install it from a PowerShell window with Install-Module {name} -Scope CurrentUser, then run the setup again.",
     .names = Names::kModule},
    {.id = "module-missing-unnamed",
     .family = Family::kModuleMissing,
     .anyOf = {"was not loaded because no valid module file was found", "statements of the script are missing",
               "Modules_ModuleNotFound", "ScriptRequiresMissingModules"},
     .cause = "The step needs a PowerShell module that is not installed for your user.",
     .fix = "Install the module that the step's output names from a PowerShell window with Install-Module <module name> "
            "-Scope CurrentUser, then run the setup again."},

    // A command that is not there: PowerShell's "The term 'X' is not
    // recognized as a name of a cmdlet..." (CommandNotFoundException), bash's
    // "X: command not found", cmd's "'X' is not recognized as an internal or
    // external command", and the wizard's own start error for a program that
    // is not on PATH.
    {.id = "command-missing",
     .family = Family::kCommandMissing,
     .anyOf = {"is not recognized as the name of a cmdlet", "is not recognized as a name of a cmdlet",
               "is not recognized as an internal or external command", "CommandNotFoundException",
               "command not found", "executable file not found"},
     .cause = "The step runs “{name}”, which is not installed on this computer or not on the wizard's PATH.",
     .fix = "{install}",
     .names = Names::kCommand},
    {.id = "command-missing-unnamed",
     .family = Family::kCommandMissing,
     .anyOf = {"is not recognized as the name of a cmdlet", "is not recognized as a name of a cmdlet",
               "is not recognized as an internal or external command", "CommandNotFoundException",
               "command not found", "executable file not found"},
     .cause = "The step runs a command that is not installed on this computer or not on the wizard's PATH.",
     .fix = "Install what the step's output names (a PowerShell module with Install-Module <module name> -Scope "
            "CurrentUser), then close the wizard and start it again so that its steps see the new PATH."},

    // TLS: certificates that cannot be verified (curl and the wizard's own
    // transfers, Python and so the Azure CLI, Node, .NET) and channels that
    // cannot be set up (.NET).
    {.id = "tls-certificate",
     .family = Family::kTls,
     .anyOf = {"SSL certificate problem", "certificate verify failed", "Certificate verification failed",
               "unable to get local issuer certificate", "self signed certificate in certificate chain",
               "self-signed certificate in certificate chain", "SELF_SIGNED_CERT_IN_CHAIN",
               "UNABLE_TO_VERIFY_LEAF_SIGNATURE", "Could not establish trust relationship for the SSL/TLS secure channel",
               "The remote certificate is invalid", "no alternative certificate subject name matches"},
     .cause = "A secure connection failed because the server's certificate could not be verified: usually a proxy that "
              "inspects HTTPS traffic with a root certificate that the step's tools do not trust.",
     .fix = kTlsFix},
    {.id = "tls-channel",
     .family = Family::kTls,
     .anyOf = {"Could not create SSL/TLS secure channel", "The SSL connection could not be established"},
     .cause = "A secure connection could not be set up: usually a proxy that inspects HTTPS traffic, or a TLS version "
              "that the server or the proxy refuses.",
     .fix = kTlsFix},

    // A proxy that wants credentials: "407 Proxy Authentication Required"
    // (.NET, Python, Node), curl's "Received HTTP code 407 from proxy after
    // CONNECT", and the wizard's own download error "HTTP 407".
    {.id = "proxy-auth",
     .family = Family::kProxyAuth,
     .anyOf = {"Proxy Authentication Required", "HTTP code 407", "HTTP 407", "status code '407'"},
     .cause = "The proxy between this computer and the internet asked for credentials (HTTP 407) that the step's tools "
              "did not give.",
     .fix = "Set up the proxy for the steps as described in the proxy and certificate settings in the README, or ask "
            "for the platform's and Microsoft's sign-in addresses to be let through the proxy without authentication."},

    // Microsoft Entra sign-ins (AADSTS codes of the identity platform's error
    // code reference).
    {.id = "aadsts53003-device-code",
     .family = Family::kConditionalAccess,
     .anyOf = {"AADSTS53003"},
     .cause = "Microsoft Entra Conditional Access blocked the device-code sign-in (AADSTS53003): a policy blocks device "
              "code flow, or this sign-in does not meet its conditions.",
     .fix = "Ask an administrator to open this sign-in in the Microsoft Entra sign-in logs (Conditional Access tab): a "
            "policy with the “Authentication flows” condition that blocks device code flow needs an exclusion for your "
            "account, or the setup must run where device code flow is allowed.",
     .alsoOneOf = kDeviceCodeSignIn},
    {.id = "aadsts53003",
     .family = Family::kConditionalAccess,
     .anyOf = {"AADSTS53003"},
     .cause = "Microsoft Entra Conditional Access blocked the sign-in (AADSTS53003): the access policy does not allow "
              "token issuance.",
     .fix = kSignInLogs},
    {.id = "aadsts530032",
     .family = Family::kConditionalAccess,
     .anyOf = {"AADSTS530032"},
     .cause = "A security policy of your tenant blocked the sign-in (AADSTS530032).",
     .fix = "Ask an administrator to check the security policies of the tenant in Microsoft Entra ID and whether this "
            "sign-in meets them."},
    {.id = "aadsts53000",
     .family = Family::kConditionalAccess,
     .anyOf = {"AADSTS53000"},
     .cause = "Conditional Access requires a compliant device for this sign-in, and the device is not compliant "
              "(AADSTS53000).",
     .fix = "Complete the sign-in on a device that your organization manages and marks compliant (for example with "
            "Intune). " "Ask an administrator to look up this sign-in in the Microsoft Entra sign-in logs if the device "
            "should qualify."},
    {.id = "aadsts53001",
     .family = Family::kConditionalAccess,
     .anyOf = {"AADSTS53001"},
     .cause = "Conditional Access requires a domain-joined device for this sign-in, and the device is not domain joined "
              "(AADSTS53001).",
     .fix = "Complete the sign-in on a domain-joined device, or ask an administrator which Conditional Access policy "
            "applies (Microsoft Entra sign-in logs)."},

    {.id = "aadsts70019",
     .family = Family::kCodeExpired,
     .anyOf = {"AADSTS70019"},
     .cause = "The sign-in code expired before the sign-in was completed (AADSTS70019).",
     .fix = "Run the setup again and enter the new code at https://microsoft.com/devicelogin within 15 minutes of its "
            "appearance."},
    {.id = "aadsts70020",
     .family = Family::kCodeExpired,
     .anyOf = {"AADSTS70020"},
     .cause = "The sign-in code expired before the sign-in was completed (AADSTS70020).",
     .fix = "Run the setup again and enter the new code at https://microsoft.com/devicelogin within 15 minutes of its "
            "appearance."},
    {.id = "expired-token",
     .family = Family::kCodeExpired,
     .anyOf = {"expired_token"},
     .cause = "The sign-in code expired before the sign-in was completed.",
     .fix = "Run the setup again and enter the new code at https://microsoft.com/devicelogin within 15 minutes of its "
            "appearance."},

    {.id = "aadsts65001",
     .family = Family::kConsent,
     .anyOf = {"AADSTS65001"},
     .cause = "Neither you nor an administrator has consented to the permissions that the sign-in asks for "
              "(AADSTS65001).",
     .fix = "Ask an administrator to grant admin consent to the application for your organization (Microsoft Entra "
            "admin center, Enterprise applications, Permissions), or sign in as one who may, then run the setup "
            "again."},
    {.id = "aadsts90094",
     .family = Family::kConsent,
     .anyOf = {"AADSTS90094"},
     .cause = "The permissions that the sign-in asks for need an administrator's consent (AADSTS90094).",
     .fix = "Ask an administrator to grant admin consent to the application for your organization (Microsoft Entra "
            "admin center, Enterprise applications, Permissions), or sign in as one who may, then run the setup "
            "again."},
    {.id = "aadsts65004",
     .family = Family::kConsent,
     .anyOf = {"AADSTS65004"},
     .cause = "Consent to the permissions was declined during the sign-in (AADSTS65004).",
     .fix = "Run the setup again and accept the permissions that the sign-in asks for, or ask an administrator to "
            "grant consent for your organization."},

    {.id = "aadsts50076",
     .family = Family::kMfa,
     .anyOf = {"AADSTS50076"},
     .cause = "The sign-in needs multifactor authentication, which was not done (AADSTS50076).",
     .fix = "Run the setup again and complete the multifactor prompt in the browser where you enter the device code."},
    {.id = "aadsts50079",
     .family = Family::kMfa,
     .anyOf = {"AADSTS50079"},
     .cause = "Your account must register for multifactor authentication before it can sign in (AADSTS50079).",
     .fix = "Register your security info at https://mysignins.microsoft.com/security-info, then run the setup again."},
    {.id = "aadsts50074",
     .family = Family::kMfa,
     .anyOf = {"AADSTS50074"},
     .cause = "Strong authentication is required, and the multifactor challenge was not passed (AADSTS50074).",
     .fix = "Run the setup again and complete the multifactor prompt in the browser where you enter the device code."},

    {.id = "aadsts50034",
     .family = Family::kUserNotFound,
     .anyOf = {"AADSTS50034"},
     .cause = "The account you signed in with does not exist in the tenant (AADSTS50034).",
     .fix = "Sign in with an account of your organization's tenant (check the user name), or ask an administrator to "
            "add your account to it."},
    {.id = "aadsts50020",
     .family = Family::kUserNotFound,
     .anyOf = {"AADSTS50020"},
     .cause = "The account you signed in with comes from another tenant or identity provider and is not a user of this "
              "tenant (AADSTS50020).",
     .fix = "Sign in with an account of your organization's tenant, or ask an administrator to invite your account as "
            "a guest."},

    {.id = "aadsts700016",
     .family = Family::kAppNotFound,
     .anyOf = {"AADSTS700016"},
     .cause = "The application that the step signs in with was not found in your tenant (AADSTS700016).",
     .fix = "Check that the step signs in to your organization's tenant, or ask an administrator to add the application "
            "to the tenant or consent to it (Microsoft Entra admin center, Enterprise applications)."},
};

// ---- The text looked at ----

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (!IsSpace(c)) out += Lower(c);
  }
  return out;
}

// Every text of the table (and the Group Policy scope names), folded, found
// in one pass over a folded text with an Aho-Corasick automaton: the cost is
// linear in the text, whatever it holds and however many rows there are.
class TextIndex {
 public:
  TextIndex() {
    for (const auto& rule : kRules) {
      for (const auto text : rule.anyOf) Add(text);
      for (const auto text : rule.alsoOneOf) Add(text);
    }
    for (const auto scope : {"MachinePolicy", "UserPolicy"}) Add(scope);
    Build();
  }

  // The id of a text the index holds, or -1.
  int IdOf(std::string_view text) const {
    const auto it = ids_.find(Fold(text));
    return it == ids_.end() ? -1 : it->second;
  }

  // For each text id, where its last occurrence in the folded text starts, or
  // npos. A text that ends in a digit counts only where no digit follows it
  // directly (gapBefore[i]: white space was removed before folded[i]).
  std::vector<size_t> LastPositions(std::string_view folded, const std::vector<bool>& gapBefore) const {
    std::vector<size_t> last(texts_.size(), std::string::npos);
    size_t state = 0;
    for (size_t i = 0; i < folded.size(); ++i) {
      state = next_[state * classes_ + class_[static_cast<unsigned char>(folded[i])]];
      for (const int id : found_[state]) {
        const std::string& text = texts_[static_cast<size_t>(id)];
        const size_t end = i + 1;
        if (IsDigit(text.back()) && end < folded.size() && IsDigit(folded[end]) && !gapBefore[end]) continue;
        last[static_cast<size_t>(id)] = end - text.size();
      }
    }
    return last;
  }

 private:
  void Add(std::string_view text) {
    std::string folded = Fold(text);
    if (folded.empty() || ids_.contains(folded)) return;
    ids_.emplace(folded, static_cast<int>(texts_.size()));
    texts_.push_back(std::move(folded));
  }

  void Build() {
    // Bytes that no text holds share class 0.
    for (const auto& text : texts_) {
      for (const char c : text) {
        auto& cls = class_[static_cast<unsigned char>(c)];
        if (cls == 0) cls = classes_++;
      }
    }
    constexpr size_t kNone = SIZE_MAX;
    next_.assign(classes_, kNone);
    found_.emplace_back();
    for (size_t id = 0; id < texts_.size(); ++id) {
      size_t node = 0;
      for (const char c : texts_[id]) {
        size_t& to = next_[node * classes_ + class_[static_cast<unsigned char>(c)]];
        if (to == kNone) {
          to = found_.size();
          found_.emplace_back();
          next_.resize(next_.size() + classes_, kNone);
        }
        node = next_[node * classes_ + class_[static_cast<unsigned char>(c)]];
      }
      found_[node].push_back(static_cast<int>(id));
    }
    // Breadth first: each node's fallback (the longest proper suffix that is
    // a node), the texts found there too, and every missing move completed.
    std::vector<size_t> fallback(found_.size(), 0);
    std::vector<size_t> queue;
    for (size_t cls = 0; cls < classes_; ++cls) {
      if (next_[cls] == kNone) {
        next_[cls] = 0;
      } else {
        queue.push_back(next_[cls]);
      }
    }
    for (size_t q = 0; q < queue.size(); ++q) {
      const size_t node = queue[q];
      const auto& inherited = found_[fallback[node]];
      found_[node].insert(found_[node].end(), inherited.begin(), inherited.end());
      for (size_t cls = 0; cls < classes_; ++cls) {
        size_t& to = next_[node * classes_ + cls];
        const size_t viaFallback = next_[fallback[node] * classes_ + cls];
        if (to == kNone) {
          to = viaFallback;
        } else {
          fallback[to] = viaFallback;
          queue.push_back(to);
        }
      }
    }
  }

  std::vector<std::string> texts_;
  std::unordered_map<std::string, int> ids_;
  std::array<size_t, 256> class_{};
  size_t classes_ = 1;
  std::vector<size_t> next_;              // node * classes_ + class: the next node
  std::vector<std::vector<int>> found_;   // per node: the texts that end there
};

const TextIndex& Index() {
  static const TextIndex kIndex;
  return kIndex;
}

// The lines of the output and the error, and where each text of the table
// comes last in them once they are folded into one text without white space
// or capitals.
class Evidence {
 public:
  Evidence(std::string_view error, const std::vector<std::string>& lastLines) {
    for (const auto& line : lastLines) lines_.push_back(line);
    size_t start = 0;
    while (start <= error.size()) {
      const size_t feed = error.find('\n', start);
      const size_t end = feed == std::string_view::npos ? error.size() : feed;
      lines_.push_back(error.substr(start, end - start));
      if (feed == std::string_view::npos) break;
      start = feed + 1;
    }
    size_t size = 0;
    for (const auto line : lines_) size += line.size();
    std::string folded;
    folded.reserve(size);
    std::vector<bool> gapBefore;
    gapBefore.reserve(size + 1);
    for (const auto line : lines_) {
      bool gap = true;  // a line break comes before each line
      for (const char c : line) {
        if (IsSpace(c)) {
          gap = true;
          continue;
        }
        folded += Lower(c);
        gapBefore.push_back(gap);
        gap = false;
      }
    }
    gapBefore.push_back(true);  // the end
    last_ = Index().LastPositions(folded, gapBefore);
  }

  const std::vector<std::string_view>& Lines() const { return lines_; }

  // Where a text of the table comes last in the folded text, or npos.
  size_t LastOf(std::string_view text) const {
    const int id = Index().IdOf(text);
    return id < 0 ? std::string::npos : last_[static_cast<size_t>(id)];
  }

  // The last occurrence of any of the texts, or npos.
  size_t LastOfAny(const std::vector<std::string_view>& texts) const {
    size_t last = std::string::npos;
    for (const auto text : texts) {
      const size_t at = LastOf(text);
      if (at != std::string::npos && (last == std::string::npos || at > last)) last = at;
    }
    return last;
  }

 private:
  std::vector<std::string_view> lines_;
  std::vector<size_t> last_;  // per text id of the index
};

// ---- Names in the output ----

size_t FindIgnoringCase(std::string_view text, std::string_view part, size_t from = 0) {
  if (part.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + part.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t j = 0; j < part.size() && same; ++j) same = Lower(text[i + j]) == Lower(part[j]);
    if (same) return i;
  }
  return std::string_view::npos;
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && FindIgnoringCase(text.substr(text.size() - end.size()), end) == 0;
}

// A name fit to be shown and put into a command: letters, digits, ".", "_"
// and "-" only, at most 100 of them.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '.' || c == '_' || c == '-';
  });
}

// The text between `before` and the next `after` in the line, when both are
// there.
std::optional<std::string_view> Between(std::string_view line, std::string_view before, std::string_view after) {
  const size_t at = FindIgnoringCase(line, before);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + before.size();
  const size_t end = line.find(after, start);
  if (end == std::string_view::npos) return std::nullopt;
  return line.substr(start, end - start);
}

std::optional<std::string_view> CommandNamedIn(std::string_view line) {
  // PowerShell: "The term 'X' is not recognized as ..."
  if (auto name = Between(line, "The term '", "'")) return name;
  // PowerShell's error record in any language: "ObjectNotFound: (X:String) [], CommandNotFoundException".
  if (FindIgnoringCase(line, "CommandNotFoundException") != std::string_view::npos) {
    if (auto name = Between(line, "ObjectNotFound: (", ":String)")) return name;
  }
  // cmd: "'X' is not recognized as an internal or external command".
  const std::string_view trimmed = TrimSpace(line);
  if (trimmed.starts_with('\'')) {
    const size_t close = trimmed.find("' is not recognized", 1);
    if (close != std::string_view::npos) return trimmed.substr(1, close - 1);
  }
  // bash: "s.sh: line 3: X: command not found".
  if (EndsWithIgnoringCase(trimmed, ": command not found")) {
    std::string_view before = trimmed.substr(0, trimmed.size() - std::string_view(": command not found").size());
    const size_t colon = before.rfind(": ");
    if (colon != std::string_view::npos) before.remove_prefix(colon + 2);
    return TrimSpace(before);
  }
  // The wizard's own start error: exec: "X": executable file not found in ...
  if (FindIgnoringCase(line, "executable file not found") != std::string_view::npos) {
    if (auto name = Between(line, "exec: \"", "\"")) return name;
  }
  return std::nullopt;
}

// The command the latest line that names a missing command names, if plain.
std::optional<std::string> MissingCommand(const Evidence& evidence) {
  const auto& lines = evidence.Lines();
  for (size_t i = lines.size(); i-- > 0;) {
    if (auto name = CommandNamedIn(lines[i])) return IsPlainName(*name) ? std::optional<std::string>(*name) : std::nullopt;
  }
  return std::nullopt;
}

// The modules the latest line that names missing modules names, joined by
// ", ", if all are plain.
std::optional<std::string> MissingModules(const Evidence& evidence) {
  const auto& lines = evidence.Lines();
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string_view line = lines[i];
    // Import-Module: "The specified module 'X' was not loaded because ..."
    if (auto name = Between(line, "The specified module '", "'")) {
      return IsPlainName(*name) ? std::optional<std::string>(*name) : std::nullopt;
    }
    // #Requires: "... statements of the script are missing: X, Y."
    constexpr std::string_view kMissing = "statements of the script are missing:";
    const size_t at = FindIgnoringCase(line, kMissing);
    if (at == std::string_view::npos) continue;
    std::string_view rest = TrimSpace(line.substr(at + kMissing.size()));
    if (rest.ends_with('.')) rest.remove_suffix(1);
    std::string names;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view name = TrimSpace(rest.substr(0, comma));
      if (!IsPlainName(name)) return std::nullopt;
      if (!names.empty()) names += ", ";
      names += name;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return names.empty() ? std::nullopt : std::optional<std::string>(names);
  }
  return std::nullopt;
}

// Execution-policy scopes in the order of their precedence.
constexpr std::array<std::string_view, 5> kScopes = {"MachinePolicy", "UserPolicy", "Process", "CurrentUser",
                                                      "LocalMachine"};

std::string ScopeWords(std::string_view scope) {
  if (scope == "MachinePolicy") return " (set by Group Policy for this computer, scope MachinePolicy)";
  if (scope == "UserPolicy") return " (set by Group Policy for your user, scope UserPolicy)";
  return " (set in the scope " + std::string(scope) + ")";
}

// The scope whose execution policy is in force, as the output names it: from
// the table of "Get-ExecutionPolicy -List" (the first scope in precedence
// order whose policy is defined and refuses scripts), else the first Group
// Policy scope the output mentions. "" when it names none.
std::string PolicyScope(const Evidence& evidence) {
  std::array<std::string_view, kScopes.size()> policies{};
  for (const auto line : evidence.Lines()) {
    const std::string_view trimmed = TrimSpace(line);
    const size_t blank = trimmed.find_first_of(" \t");
    if (blank == std::string_view::npos) continue;
    const std::string_view scope = trimmed.substr(0, blank);
    const std::string_view policy = TrimSpace(trimmed.substr(blank));
    if (policy.empty() || policy.find_first_of(" \t") != std::string_view::npos) continue;
    for (size_t i = 0; i < kScopes.size(); ++i) {
      if (FindIgnoringCase(scope, kScopes[i]) == 0 && scope.size() == kScopes[i].size()) policies[i] = policy;
    }
  }
  for (size_t i = 0; i < kScopes.size(); ++i) {
    const std::string_view policy = policies[i];
    if (policy.empty() || FindIgnoringCase(policy, "Undefined") == 0) continue;
    // A scope that lets everything run is not what refused the script.
    if (FindIgnoringCase(policy, "Bypass") == 0 || FindIgnoringCase(policy, "Unrestricted") == 0) break;
    return ScopeWords(kScopes[i]);
  }
  for (const auto scope : {kScopes[0], kScopes[1]}) {
    if (evidence.LastOf(scope) != std::string::npos) return ScopeWords(scope);
  }
  return "";
}

// How to get a missing command, by its name.
std::string InstallCommand(std::string_view name) {
  const std::string folded = Fold(name);
  std::string_view plain = folded;
  for (const std::string_view ext : {".exe", ".cmd", ".bat"}) {
    if (plain.ends_with(ext)) plain.remove_suffix(ext.size());
  }
  constexpr std::string_view kRestart = ", then close the wizard and start it again so that its steps see the new PATH.";
  if (plain == "az") {
    return "Install the Azure CLI (winget install --exact --id Microsoft.AzureCLI, or see "
           "https://learn.microsoft.com/cli/azure/install-azure-cli-windows)" +
           std::string(kRestart);
  }
  if (plain == "pwsh" || plain == "powershell") {
    return "Install PowerShell (winget install --id Microsoft.PowerShell --source winget)" + std::string(kRestart);
  }
  // Cmdlets by the noun's prefix: Connect-MgGraph, Get-EXOMailbox, Connect-AzAccount.
  const size_t dash = plain.find('-');
  const std::string_view noun = dash == std::string_view::npos ? std::string_view() : plain.substr(dash + 1);
  const auto module = [](std::string_view title, std::string_view id) {
    return "Install the " + std::string(title) + " from a PowerShell window with Install-Module " + std::string(id) +
           " -Scope CurrentUser, then run the setup again.";
  };
  if (noun.starts_with("mg")) return module("Microsoft Graph PowerShell module", "Microsoft.Graph");
  if (noun.starts_with("exo") || noun.find("exchangeonline") != std::string_view::npos) {
    return module("Exchange Online PowerShell module", "ExchangeOnlineManagement");
  }
  if (noun.starts_with("az") && !noun.starts_with("azure")) return module("Azure PowerShell module", "Az");
  return "Install “{name}” (a program, or the PowerShell module that provides it with Install-Module <module name> "
         "-Scope CurrentUser)" +
         std::string(kRestart);
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The row's diagnosis when it matches the evidence in full.
std::optional<Diagnosis> Apply(const DiagnosisRule& rule, const Evidence& evidence) {
  if (!rule.alsoOneOf.empty() && evidence.LastOfAny(rule.alsoOneOf) == std::string::npos) return std::nullopt;
  std::string name;
  std::string install;
  std::string scope;
  switch (rule.names) {
    case Names::kNothing: break;
    case Names::kCommand: {
      auto command = MissingCommand(evidence);
      if (!command) return std::nullopt;
      name = std::move(*command);
      install = InstallCommand(name);
      break;
    }
    case Names::kModule: {
      auto modules = MissingModules(evidence);
      if (!modules) return std::nullopt;
      name = std::move(*modules);
      break;
    }
    case Names::kPolicyScope: scope = PolicyScope(evidence); break;
  }
  Diagnosis diagnosis{.cause = std::string(rule.cause), .fix = std::string(rule.fix), .rule = rule.id};
  for (std::string* text : {&diagnosis.cause, &diagnosis.fix}) {
    ReplaceAll(*text, "{install}", install);
    ReplaceAll(*text, "{scope}", scope);
    ReplaceAll(*text, "{name}", name);
  }
  return diagnosis;
}

}  // namespace

const std::vector<DiagnosisRule>& DiagnosisRules() { return kRules; }

std::optional<Diagnosis> Diagnose(std::string_view error, const std::vector<std::string>& lastLines) {
  const Evidence evidence(error, lastLines);
  // Per family: where its texts come last, and the first of its rows that matches.
  struct Found {
    Family family;
    size_t at;
    std::optional<Diagnosis> diagnosis;
  };
  std::vector<Found> found;
  for (const auto& rule : kRules) {
    const size_t at = evidence.LastOfAny(rule.anyOf);
    if (at == std::string::npos) continue;
    auto it = std::find_if(found.begin(), found.end(), [&](const Found& f) { return f.family == rule.family; });
    if (it == found.end()) it = found.insert(found.end(), Found{.family = rule.family, .at = at, .diagnosis = {}});
    it->at = std::max(it->at, at);
    if (!it->diagnosis) it->diagnosis = Apply(rule, evidence);
  }
  const Found* best = nullptr;
  for (const auto& f : found) {
    if (f.diagnosis && (best == nullptr || f.at > best->at)) best = &f;
  }
  return best == nullptr ? std::nullopt : best->diagnosis;
}

std::optional<Diagnosis> DiagnoseStep(const RunSnapshot::Step& step) {
  if (step.status != StepStatus::kFailed || step.error == kCancelledMessage) return std::nullopt;
  return Diagnose(step.error, step.output.LastLines(kDiagnosisLines, kDiagnosisLineSize));
}

}  // namespace velmo::run
