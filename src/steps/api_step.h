#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace velmo::api {
class Client;
}
namespace velmo::catalog {
struct Step;
}
namespace velmo::run {
struct RunState;
struct StepState;
}

namespace velmo::steps {

// The request body of an API step: each body template substituted with vars;
// an empty result leaves the member out, exactly "true" or "false" become
// booleans, anything else stays a string.
nlohmann::json BuildApiBody(const catalog::Step& step, const std::map<std::string, std::string>& vars);

// Runs one API step: posts the body to the step's route, shows the exchange in
// the step's output and keeps the reply's "key", "apiKey", "id" and
// "webhookUrl" string members as run results. The error, when it fails,
// becomes the step's error.
[[nodiscard]] Status RunApiStep(run::RunState& run, run::StepState& step, const std::map<std::string, std::string>& vars,
                                const std::shared_ptr<const api::Client>& client, const catalog::Step& catStep);

}  // namespace velmo::steps
