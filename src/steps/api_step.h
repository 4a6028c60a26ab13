#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace velmo::api {
class Client;
}
namespace velmo::catalog {
struct Step;
}

namespace velmo::steps {

class StepOutput;

// The request body of an API step: each body template substituted with vars;
// an empty result leaves the member out, exactly "true" or "false" become
// booleans, anything else stays a string. Fails with
// "apiBodyTemplate \"<member>\": <substitution error>" when a template never
// finishes.
[[nodiscard]] Result<nlohmann::json> BuildApiBody(const catalog::Step& step,
                                                  const std::map<std::string, std::string>& vars);

// Runs one API step: posts the body to the step's route with client (none:
// the step fails with "not connected") and an "Idempotency-Key" header (a
// fresh random UUID per execution, the same on every attempt), shows the
// exchange in the output ("POST " and the path and query actually requested,
// then the reply) and keeps the reply's "key", "apiKey", "id" and
// "webhookUrl" string members as run results. The reply is read as
// ParseJsonDocument reads it; of a repeated name the last occurrence that is
// not null counts. The error, when it fails, becomes the step's error: of
// kind kInvalidStep for a step without a route, kTemplate for a body template
// that never finishes, the client's kinds (kUnreachable, kHttpStatus,
// kCancelled) for the post. Blocks for the request's attempts.
[[nodiscard]] Status RunApiStep(const catalog::Step& step, const std::map<std::string, std::string>& vars,
                                const api::Client* client, StepOutput& output);

}  // namespace velmo::steps
