#include "preflight/checks.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "api/client.h"
#include "common/trim.h"
#include "platform/files.h"
#include "platform/free_space.h"
#include "platform/paths.h"
#include "platform/program_lookup.h"
#include "preflight/probes.h"
#include "run/result_marker.h"
#include "run/run.h"
#include "run/secret_mask.h"
#include "steps/api_step.h"
#include "steps/ps_wrapper.h"
#include "steps/substitute.h"

namespace velmo::preflight {
namespace {

constexpr std::string_view kOk = "ok";
constexpr std::string_view kWarn = "warn";
constexpr std::string_view kFail = "fail";
// Room kept free beyond the scripts themselves.
constexpr uint64_t kSpaceMargin = uint64_t{16} << 20;
// The results an API step sets from its reply.
constexpr std::string_view kApiResults[] = {"key", "apiKey", "id", "webhookUrl"};

bool IsScript(const catalog::Step& step) { return step.kind == "bash" || step.kind == "powershell"; }

// The keys a template names ("{{ key }}", trimmed), in order, each once.
std::vector<std::string> NamedKeys(std::string_view text) {
  std::vector<std::string> keys;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    std::string key(TrimSpace(text.substr(open + 2, close - open - 2)));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    pos = close + 2;
  }
  return keys;
}

// What the steps before a step may have set by the time it runs.
struct EarlierResults {
  std::set<std::string> keys;
  bool anyScript = false;  // a script may set any key

  bool MayHave(const std::string& key) const { return anyScript || keys.contains(key); }
  void Add(const catalog::Step& step) {
    if (step.kind == "api") keys.insert(std::begin(kApiResults), std::end(kApiResults));
    if (IsScript(step)) anyScript = true;
    if (step.kind == "manual") {
      size_t start = 0;
      const std::string& text = step.manualInstructions;
      while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        if (auto marker = run::ParseResultMarker(text.substr(start, end == std::string::npos ? end : end - start))) {
          keys.insert(marker->key);
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
};

// The variables a step would see before the run starts: the operator's, the
// context's, and for each name its templates use that only an earlier step
// can supply, "<pending: name>".
struct StepVariables {
  std::map<std::string, std::string> values;
  std::vector<std::string> pending;  // supplied by an earlier step's result
  std::vector<std::string> missing;  // supplied by nothing: substituted empty
};

std::vector<std::string> TemplatesOf(const catalog::Step& step) {
  std::vector<std::string> templates;
  if (step.kind == "api") {
    templates.push_back(step.apiRoute);
    for (const auto& [name, text] : step.apiBodyTemplate) templates.push_back(text);
  }
  if (IsScript(step)) templates.insert(templates.end(), step.argsTemplate.begin(), step.argsTemplate.end());
  return templates;
}

StepVariables VariablesFor(const catalog::Step& step, const CheckInputs& inputs, const EarlierResults& earlier) {
  StepVariables out;
  out.values = inputs.variables;
  out.values["organizationId"] = inputs.context.organizationId;
  out.values["tenantId"] = inputs.context.tenantId;
  for (const std::string& text : TemplatesOf(step)) {
    for (const std::string& key : NamedKeys(text)) {
      if (out.values.contains(key) && !earlier.MayHave(key)) continue;
      if (earlier.MayHave(key)) {
        if (std::find(out.pending.begin(), out.pending.end(), key) == out.pending.end()) out.pending.push_back(key);
        out.values[key] = "<pending: " + key + ">";
      } else if (std::find(out.missing.begin(), out.missing.end(), key) == out.missing.end()) {
        out.missing.push_back(key);
      }
    }
  }
  return out;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The secrets of the run the check is for, as a run masks them.
run::SecretMask MaskFor(const CheckInputs& inputs) {
  std::vector<std::string> secrets = run::SecretValues(inputs.feature, inputs.variables);
  std::erase_if(secrets, [](const std::string& s) { return s.size() < run::SecretMask::kMinSize; });
  return run::SecretMask(secrets);
}

Check TemplateCheck(const catalog::Step& step, const StepVariables& vars) {
  Check check{.id = "template:" + step.id,
              .label = fmt::format("Step \"{}\": values", step.label),
              .status = std::string(kOk),
              .detail = "every value is filled in",
              .fix = "",
              .step = step.id,
              .fixCommand = ""};
  for (const std::string& text : TemplatesOf(step)) {
    if (auto substituted = steps::Substitute(text, vars.values); !substituted) {
      check.status = kFail;
      check.detail = substituted.error().message;
      check.fix = "Change the values that name each other in a loop.";
      return check;
    }
  }
  if (!vars.missing.empty()) {
    check.status = kWarn;
    check.detail = fmt::format("no value for {}: sent empty", Joined(vars.missing));
    check.fix = "Fill in the form, or ask the catalog's author which value the step expects.";
  } else if (!vars.pending.empty()) {
    check.detail = fmt::format("filled in during the run from an earlier step: {}", Joined(vars.pending));
  }
  return check;
}

struct ScriptFacts {
  uint64_t size = 0;
};

Check ScriptCheck(const catalog::Step& step, size_t index, const CheckInputs& inputs, ScriptFacts& facts) {
  Check check{.id = "script:" + step.id,
              .label = fmt::format("Step \"{}\": script", step.label),
              .status = std::string(kOk),
              .detail = "",
              .fix = "",
              .step = step.id,
              .fixCommand = ""};
  if (step.scriptUrl.empty()) {
    check.status = kFail;
    check.detail = "the step has no script address";
    check.fix = "Ask the catalog's author to fix the step.";
    return check;
  }
  // Streamed to a file of its own and hashed on the way, then removed: the
  // check keeps nothing of a script.
  const std::string path = platform::JoinPath(inputs.tempDir, fmt::format("check-{}.download", index));
  auto script = steps::DownloadToFile(step.scriptUrl, path, inputs.download);
  (void)platform::RemoveFile(path);
  if (!script) {
    check.status = kFail;
    check.detail = fmt::format("download {}: {}", step.scriptUrl, script.error().message);
    check.fix = "Check the network and proxy settings, or ask the platform's administrator whether the script is published.";
    return check;
  }
  facts.size = script->size;
  std::string published = step.scriptSha256;
  std::transform(published.begin(), published.end(), published.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (script->sha256 != published) {
    check.status = kFail;
    check.detail = fmt::format("{} bytes; SHA-256 {} does not match the published {}", script->size, script->sha256,
                               step.scriptSha256);
    check.fix = "Do not run it: ask the platform's administrator to publish the script and its digest again.";
    return check;
  }
  check.detail = fmt::format("{} bytes, SHA-256 matches", script->size);
  return check;
}

Check MachineCheck(std::string id, std::string label, const std::string& step) {
  return Check{.id = std::move(id),
               .label = std::move(label),
               .status = std::string(kOk),
               .detail = "",
               .fix = "",
               .step = step,
               .fixCommand = ""};
}

// The PowerShell that would run scripts, probed once.
struct PowerShellProbe {
  std::string program;
  Result<PowerShellFacts> facts = Fail("not probed");
};

PowerShellProbe ProbePowerShell(const CheckInputs& inputs) {
  PowerShellProbe probe;
  probe.program = steps::PowerShellProgram();
  auto lines = RunProbe(probe.program,
                        {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                         PowerShellProbeCommand()},
                        inputs.probeTimeout);
  if (!lines) {
    probe.facts = std::unexpected(lines.error());
  } else {
    probe.facts = ReadPowerShellFacts(*lines);
  }
  return probe;
}

void AddPowerShellChecks(const PowerShellProbe& probe, const std::string& step, std::vector<Check>& checks) {
  Check program = MachineCheck("program:powershell", "PowerShell", step);
  if (!probe.facts) {
    program.status = kFail;
    program.detail = fmt::format("{}: {}", probe.program, probe.facts.error().message);
    program.fix = "Install PowerShell 7 for your account, or ask your administrator for it.";
    program.fixCommand = "winget install --exact --id Microsoft.PowerShell --scope user";
    checks.push_back(std::move(program));
    return;
  }
  const PowerShellFacts& facts = *probe.facts;
  program.detail = fmt::format("{} {}", probe.program, facts.version.empty() ? "(version unknown)" : facts.version);
  checks.push_back(std::move(program));

  Check policy = MachineCheck("policy:powershell", "PowerShell execution policy", step);
  policy.detail = "scripts may run";
  for (const auto& [scope, value] : facts.policies) {
    if ((scope == "MachinePolicy" || scope == "UserPolicy") && (value == "AllSigned" || value == "Restricted")) {
      policy.status = kFail;
      policy.detail = fmt::format("{} is {}, set by group policy: unsigned scripts are refused", scope, value);
      policy.fix = fmt::format("Ask your administrator for an exception to the {} execution policy, or for a signed "
                               "script.",
                               scope);
      break;
    }
  }
  checks.push_back(std::move(policy));

  Check language = MachineCheck("language:powershell", "PowerShell language mode", step);
  language.detail = facts.languageMode.empty() ? "not reported" : facts.languageMode;
  if (facts.languageMode == "ConstrainedLanguage") {
    language.status = kFail;
    language.fix = "Ask your administrator to allow this script under the application control policy "
                   "(ConstrainedLanguage mode refuses what setup scripts do).";
  }
  checks.push_back(std::move(language));
}

void AddSignInCheck(const std::string& signIn, const PowerShellProbe* powershell, const std::string& step,
                    std::vector<Check>& checks) {
  Check check = MachineCheck("signin:" + signIn, fmt::format("Sign-in \"{}\"", signIn), step);
  if (signIn == "az") {
    if (auto az = platform::FindProgram("az")) {
      check.detail = "Azure CLI: " + *az;
    } else {
      check.status = kFail;
      check.detail = "the Azure CLI (az) is not on the path";
      check.fix = "Install the Azure CLI for your account.";
      check.fixCommand = "winget install --exact --id Microsoft.AzureCLI --scope user";
    }
    checks.push_back(std::move(check));
    return;
  }
  const std::string module(signIn == "graph" ? kGraphModule : kExchangeModule);
  if (powershell == nullptr || !powershell->facts) {
    check.status = kFail;
    check.detail = fmt::format("the {} module cannot be looked for: PowerShell did not answer", module);
    check.fix = "Mend the PowerShell check first.";
    checks.push_back(std::move(check));
    return;
  }
  const auto found = powershell->facts->modules.find(module);
  if (found == powershell->facts->modules.end()) {
    check.status = kFail;
    check.detail = fmt::format("the {} module is not installed", module);
    check.fix = "Install the module for your account.";
    check.fixCommand = fmt::format("Install-Module {} -Scope CurrentUser", module);
  } else {
    check.detail = fmt::format("{} {}", module, found->second);
  }
  checks.push_back(std::move(check));
}

}  // namespace

std::vector<Check> CheckFeature(const CheckInputs& inputs) {
  std::vector<Check> checks;
  EarlierResults earlier;
  uint64_t scriptBytes = 0;
  bool bashChecked = false;
  std::optional<PowerShellProbe> powershell;
  std::set<std::string> signInsChecked;
  for (size_t index = 0; index < inputs.feature.steps.size(); ++index) {
    const catalog::Step& step = inputs.feature.steps[index];
    const StepVariables vars = VariablesFor(step, inputs, earlier);
    if (step.kind == "api" || IsScript(step)) checks.push_back(TemplateCheck(step, vars));
    if (IsScript(step)) {
      ScriptFacts facts;
      checks.push_back(ScriptCheck(step, index, inputs, facts));
      scriptBytes += facts.size;
    }
    if (step.kind == "bash" && !bashChecked) {
      bashChecked = true;
      Check bash = MachineCheck("program:bash", "bash", step.id);
      auto lines = RunProbe("bash", {"--version"}, inputs.probeTimeout);
      if (!lines) {
        bash.status = kFail;
        bash.detail = lines.error().message;
        bash.fix = "Install bash (on Windows, Git for Windows brings it), or ask your administrator for it.";
      } else {
        const std::string version = BashVersion(*lines);
        bash.detail = "bash " + (version.empty() ? std::string("(version unknown)") : version);
      }
      checks.push_back(std::move(bash));
    }
    const bool needsPowerShell =
        step.kind == "powershell" || step.requiresLogin == "graph" || step.requiresLogin == "exo";
    if (needsPowerShell && !powershell) {
      powershell = ProbePowerShell(inputs);
      AddPowerShellChecks(*powershell, step.id, checks);
    }
    const std::string& signIn = step.requiresLogin;
    if ((signIn == "az" || signIn == "graph" || signIn == "exo") && !signInsChecked.contains(signIn)) {
      signInsChecked.insert(signIn);
      AddSignInCheck(signIn, powershell ? &*powershell : nullptr, step.id, checks);
    }
    earlier.Add(step);
  }

  if (scriptBytes > 0) {
    Check disk = MachineCheck("disk", "Free space for the scripts", "");
    const auto free = inputs.freeSpace ? inputs.freeSpace(inputs.tempDir) : platform::FreeSpace(inputs.tempDir);
    const uint64_t needed = scriptBytes + kSpaceMargin;
    if (!free) {
      disk.status = kWarn;
      disk.detail = free.error().message;
    } else if (*free < needed) {
      disk.status = kFail;
      disk.detail = fmt::format("{} bytes free in {}, {} needed", *free, inputs.tempDir, needed);
      disk.fix = "Free some space on that drive, or point TEMP (TMPDIR) to a drive with room.";
    } else {
      disk.detail = fmt::format("{} MiB free in {}", *free >> 20, inputs.tempDir);
    }
    checks.push_back(std::move(disk));
  }

  Check platform = MachineCheck("platform", "The platform", "");
  if (!inputs.client) {
    platform.status = kFail;
    platform.detail = "not connected";
  } else if (auto catalog = inputs.client->Get("setup/catalog"); !catalog) {
    platform.status = kFail;
    platform.detail = catalog.error().message;
    platform.fix = "Check the network and proxy settings and the API key, then connect again.";
  } else {
    platform.detail = "answers with the connected key: " + inputs.client->Base();
  }
  checks.push_back(std::move(platform));
  return checks;
}

nlohmann::json PlanFeature(const CheckInputs& inputs) {
  const run::SecretMask mask = MaskFor(inputs);
  const auto masked = [&mask](const std::string& text) { return mask.Apply(text); };
  nlohmann::json plan = nlohmann::json::array();
  EarlierResults earlier;
  for (const catalog::Step& step : inputs.feature.steps) {
    const StepVariables vars = VariablesFor(step, inputs, earlier);
    nlohmann::json item{{"step", step.id}, {"label", step.label}, {"kind", step.kind}};
    if (step.kind == "api") {
      auto route = steps::Substitute(step.apiRoute, vars.values);
      item["method"] = "POST";
      item["path"] = inputs.client ? inputs.client->TargetFor(route ? *route : step.apiRoute) : step.apiRoute;
      auto body = steps::BuildApiBody(step, vars.values);
      item["body"] = body ? nlohmann::json::parse(masked(body->dump()), nullptr, false) : nlohmann::json();
      if (!body) item["error"] = masked(body.error().message);
    } else if (IsScript(step)) {
      item["url"] = step.scriptUrl;
      item["sha256"] = step.scriptSha256;
      item["program"] = step.kind == "bash" ? "bash" : steps::PowerShellProgram();
      nlohmann::json args = nlohmann::json::array();
      for (const std::string& text : step.argsTemplate) {
        auto arg = steps::Substitute(text, vars.values);
        args.push_back(arg ? masked(*arg) : "");
      }
      item["arguments"] = std::move(args);
      item["signIn"] = step.requiresLogin;
    } else if (step.kind == "manual") {
      item["text"] = step.manualInstructions;
    }
    plan.push_back(std::move(item));
    earlier.Add(step);
  }
  plan.push_back(nlohmann::json{{"kind", "write-back"}, {"keys", inputs.feature.writesBack}});
  return plan;
}

nlohmann::json CheckReply(const CheckInputs& inputs) {
  nlohmann::json checks = nlohmann::json::array();
  for (const Check& c : CheckFeature(inputs)) {
    checks.push_back(nlohmann::json{{"id", c.id},
                                    {"label", c.label},
                                    {"status", c.status},
                                    {"detail", c.detail},
                                    {"fix", c.fix},
                                    {"step", c.step},
                                    {"fixCommand", c.fixCommand}});
  }
  return nlohmann::json{{"checks", std::move(checks)}, {"plan", PlanFeature(inputs)}};
}

}  // namespace velmo::preflight
