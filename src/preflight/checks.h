#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "common/error.h"
#include "steps/download.h"

namespace velmo::api {
class Client;
}

namespace velmo::preflight {

// One finding of a check: "ok", "warn" or "fail", with what it saw and what
// to do about it. fixCommand is a command the operator can copy ("" when the
// fix is not one); step the id of the step it concerns ("" for the machine).
struct Check {
  std::string id;
  std::string label;
  std::string status;
  std::string detail;
  std::string fix;
  std::string step;
  std::string fixCommand;
};

// What a check of a feature works with; the defaults are the real machine's.
struct CheckInputs {
  catalog::Feature feature;
  std::map<std::string, std::string> variables;  // the operator's values
  catalog::Context context;
  std::shared_ptr<const api::Client> client;     // the connected platform
  std::string tempDir;                           // where runs keep their scripts
  steps::DownloadOptions download;
  std::chrono::milliseconds probeTimeout{std::chrono::seconds(15)};
  std::function<Result<uint64_t>(const std::string&)> freeSpace;  // none: platform::FreeSpace
};

// What a run of the feature would need, checked without running anything and
// without calling the platform's API routes: every template substitutes and
// ends; every script downloads and matches its digest; the programs are there
// (bash and its version, the PowerShell that would run and its version, its
// execution policies and language mode); the sign-ins' command or modules;
// room in the temporary directory for the scripts; the platform answers with
// the connected key (one catalog request). Checks come in step order, those
// of the machine after the steps'.
std::vector<Check> CheckFeature(const CheckInputs& inputs);

// What each step would do, resolved as far as the values allow: API steps'
// method, path and body; script steps' URL, digest, program, arguments and
// sign-in; manual steps' text; and last the keys the write-back would send.
// Secret values show as "***", values that earlier steps would produce as
// "<pending: key>".
nlohmann::json PlanFeature(const CheckInputs& inputs);

// The reply of a check: {"checks": [...], "plan": [...]}.
nlohmann::json CheckReply(const CheckInputs& inputs);

}  // namespace velmo::preflight
