#include "entry/run_command.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "catalog/decode.h"
#include "entry/form_values.h"
#include "entry/run_console.h"
#include "journal/journal.h"
#include "journal/run_recorder.h"
#include "page/program_settings.h"
#include "platform/crypto.h"
#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/owned_dir.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "run/engine.h"
#include "run/reporting.h"
#include "run/run.h"
#include "run/status.h"
#include "server/connect_request.h"
#include "server/server.h"

namespace velmo::entry {
namespace {

constexpr int kSucceededExit = 0;
constexpr int kStepFailedExit = 1;
constexpr int kUsageExit = 2;
constexpr int kPlatformExit = 3;
constexpr int kNoFeatureExit = 4;

constexpr const char* kApiKeyVariable = "VELMO_API_KEY";
constexpr std::string_view kFromEnvironment = "@env:";
// How long step reports get to leave once the run is over.
constexpr std::chrono::seconds kReportWait{10};

struct Options {
  std::string featureId;
  std::string apiBase;
  std::string answersFile;
  std::string resultFile;
  bool jsonLines = false;
  std::vector<std::pair<std::string, std::string>> sets;  // KEY, VALUE as given
};

int UsageError(std::string_view problem) {
  fmt::print(stderr, "velmo-setup run: {}\nusage: velmo-setup run {}\n", problem, kRunSynopsis);
  return kUsageExit;
}

// The options, or the problem with them.
Result<Options> ParseOptions(std::span<const std::string> args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json-lines") {
      options.jsonLines = true;
      continue;
    }
    std::string* target = nullptr;
    if (arg == "--feature") target = &options.featureId;
    if (arg == "--api-base") target = &options.apiBase;
    if (arg == "--answers") target = &options.answersFile;
    if (arg == "--result") target = &options.resultFile;
    if (target == nullptr && arg != "--set") return Fail(fmt::format("unknown argument \"{}\"", arg));
    if (i + 1 >= args.size()) return Fail(fmt::format("{} needs a value", arg));
    const std::string& value = args[++i];
    if (target != nullptr) {
      *target = value;
      continue;
    }
    const size_t equals = value.find('=');
    if (equals == std::string::npos || equals == 0) return Fail(fmt::format("--set \"{}\": expected KEY=VALUE", value));
    options.sets.emplace_back(value.substr(0, equals), value.substr(equals + 1));
  }
  if (options.featureId.empty()) return Fail("--feature is required");
  return options;
}

// The operator's values: the answers file, then each --set in turn. A value
// "@env:NAME" is read from the environment, and NAME is then removed from it
// so that no step's program inherits the secret.
Result<std::map<std::string, std::string>> GivenValues(const Options& options) {
  std::map<std::string, std::string> given;
  if (!options.answersFile.empty()) {
    auto text = platform::ReadWholeFile(options.answersFile);
    if (!text) return Wrap("--answers", text.error());
    const auto answers = nlohmann::json::parse(*text, nullptr, false);
    if (!answers.is_object()) return Fail(fmt::format("--answers {}: not a JSON object", options.answersFile));
    for (const auto& [key, value] : answers.items()) {
      if (!value.is_string()) {
        return Fail(fmt::format("--answers {}: the value of \"{}\" is not a string", options.answersFile, key));
      }
      given[key] = value.get<std::string>();
    }
  }
  for (const auto& [key, value] : options.sets) {
    if (!value.starts_with(kFromEnvironment)) {
      given[key] = value;
      continue;
    }
    const std::string name = value.substr(kFromEnvironment.size());
    const auto fromEnv = name.empty() ? std::nullopt : platform::GetEnv(name);
    if (!fromEnv) return Fail(fmt::format("--set {}: the environment variable \"{}\" is not set", key, name));
    given[key] = *fromEnv;
    (void)platform::UnsetEnv(name);
  }
  return given;
}

// The feature's and the context's members as the platform sent them, for
// what only the page's form reads (options, dependsOn).
struct RawCatalog {
  nlohmann::json feature;
  nlohmann::json context;
};

RawCatalog FindRaw(const std::string& text, const std::string& featureId) {
  RawCatalog raw;
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return raw;
  if (const auto context = document.find("context"); context != document.end()) raw.context = *context;
  const auto features = document.find("features");
  if (features == document.end() || !features->is_array()) return raw;
  for (const auto& feature : *features) {
    const auto id = feature.is_object() ? feature.find("id") : feature.end();
    if (feature.is_object() && id != feature.end() && *id == featureId) {
      raw.feature = feature;
      break;
    }
  }
  return raw;
}

// What the interrupt watcher tells the main thread.
struct InterruptState {
  std::atomic<int> exitStatus{0};  // 0 until an interrupt
  std::atomic<run::Run*> run{nullptr};
};

}  // namespace

int RunFeatureCommand(std::span<const std::string> args) {
  // The key leaves the environment first, before any thread or child starts.
  const std::optional<std::string> apiKey = platform::GetEnv(kApiKeyVariable);
  (void)platform::UnsetEnv(kApiKeyVariable);

  auto options = ParseOptions(args);
  if (!options) return UsageError(options.error().message);
  if (!apiKey || apiKey->empty()) {
    return UsageError(fmt::format("the API key is read from the environment variable {}, which is not set",
                                  kApiKeyVariable));
  }
  auto given = GivenValues(*options);
  if (!given) return UsageError(given.error().message);

  // The platform and its catalog.
  const std::string base =
      server::NormalizeApiBase(options->apiBase.empty() ? page::DefaultApiBase() : options->apiBase);
  const auto probe = api::Client::New(base, *apiKey, "");
  auto catalogText = probe->Get("setup/catalog");
  if (!catalogText) {
    fmt::print(stderr, "velmo-setup run: could not connect / authenticate: {}\n", catalogText.error().message);
    return kPlatformExit;
  }
  auto catalog = catalog::DecodeCatalog(*catalogText);
  if (!catalog) {
    fmt::print(stderr, "velmo-setup run: unexpected catalog response: {}\n", catalog.error().message);
    return kPlatformExit;
  }
  const catalog::Feature* feature = server::FindFeature(*catalog, options->featureId);
  if (feature == nullptr) {
    fmt::print(stderr, "velmo-setup run: the catalog has no feature \"{}\"\n", options->featureId);
    return kNoFeatureExit;
  }
  const RawCatalog raw = FindRaw(*catalogText, feature->id);
  FormValues values = ResolveFormValues(raw.feature, raw.context, page::SubscriptionId(), *given);
  if (!values.missing.empty()) {
    std::string names;
    for (const auto& name : values.missing) names += (names.empty() ? "" : ", ") + name;
    return UsageError("required variables without a value: " + names);
  }

  // The run's scratch directory, as the wizard makes its own.
  const std::string tempDir = platform::TempDir();
  (void)platform::RemoveAbandonedDirs(tempDir, "velmo-setup-");
  auto scratch = platform::OwnedDir::Make(tempDir, "velmo-setup-", 0700);
  if (!scratch) {
    fmt::print(stderr, "velmo-setup run: create temp dir: {}\n", scratch.error().message);
    return kUsageExit;
  }
  std::unique_ptr<journal::Journal> journal;
  if (auto opened = journal::Journal::Open(tempDir)) {
    journal = std::move(*opened);
  } else {
    fmt::print(stderr, "velmo-setup run: audit journal not kept: {}\n", opened.error().message);
  }

  const std::string runId = "run-1";
  // Never destroyed: the interrupt watcher may still be cancelling it as the
  // program ends.
  auto* run = new run::Run(runId, *feature, run::SecretValues(*feature, values.variables));
  const auto client = api::Client::New(base, *apiKey, catalog->context.organizationId);
  RunConsole console(*feature, options->jsonLines);
  std::optional<journal::RunRecorder> recorder;
  std::vector<run::RunObserver*> observers{&console};
  if (journal) {
    const auto digest = platform::Sha256(*catalogText);
    recorder.emplace(*journal, journal::RunContext{.feature = *feature,
                                                   .organizationId = catalog->context.organizationId,
                                                   .catalogSha256 = digest ? platform::HexLower(*digest) : "",
                                                   .variables = values.variables});
    observers.push_back(&*recorder);
  }
  run::RunObserverList observer(std::move(observers));
  const run::RunInputs inputs{
      .variables = values.variables,
      .client = client,
      .feature = *feature,
      .context = catalog->context,
      .scratchDir = platform::JoinPath(scratch->Path(), runId),
      .download = {},
      .network = {.platformUrl = client->Base(), .source = {}},
      .observer = &observer,
  };

  // Ctrl-C and requests to terminate cancel the run as the page's Cancel
  // does; a second one ends the children's trees and the program at once.
  static InterruptState interrupted;  // the watcher's thread outlives this call
  interrupted.run = run;
  const std::string scratchPath = scratch->Path();
  auto watched = platform::WatchInterrupts(
      [](platform::Interrupt interrupt) {
        interrupted.exitStatus = interrupt.exitStatus;
        if (run::Run* current = interrupted.run.load()) (void)current->Cancel();
      },
      [scratchPath] {
        platform::EndEveryTree();
        platform::RemoveTree(scratchPath);
      });
  if (!watched) fmt::print(stderr, "velmo-setup run: interrupts: {}\n", watched.error().message);

  run::RunFeature(*run, inputs);
  run::WaitForReports(kReportWait);
  platform::EndEveryTree();

  const run::RunSnapshot snapshot = run->Snapshot();
  int exitStatus = snapshot.status == run::RunStatus::kSuccess ? kSucceededExit : kStepFailedExit;
  if (interrupted.exitStatus != 0) exitStatus = interrupted.exitStatus;
  if (!options->resultFile.empty()) {
    if (auto written = platform::WriteWholeFile(options->resultFile, run::EncodeStatus(snapshot) + "\n", 0600); !written) {
      fmt::print(stderr, "velmo-setup run: --result: {}\n", written.error().message);
    }
  }
  console.PrintSummary(*run, exitStatus);
  scratch->Remove();
  return exitStatus;
}

}  // namespace velmo::entry
