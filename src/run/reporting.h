#pragma once

#include <chrono>
#include <string>

namespace velmo::api {
class Client;
}
namespace velmo::catalog {
struct Feature;
}

namespace velmo::run {

class Run;

// Reports a step to the platform ("started", "success" or "failed", with the
// failure's message or ""). Returns at once: the post and its attempts run in
// the background and their outcome is ignored. Without a client nothing is
// sent.
void ReportStep(const api::Client* client, const std::string& featureId, const std::string& stepId,
                const std::string& status, const std::string& message);

// Waits until every step report of the process has been delivered or has
// failed, for at most timeout; whether none is left under way.
bool WaitForReports(std::chrono::milliseconds timeout);

// Writes the feature's declared results back to the platform, appends the
// outcome ("[configuration written back to VELMO]" or the warning) to the
// run's last step and records it on the run (Run::EndWriteBack). Sends nothing
// when none of the keys has a result or there is no client. Returns when the
// write-back has been attempted; a cancel cannot cut it short.
void WriteBack(Run& run, const api::Client* client, const catalog::Feature& feature);

}  // namespace velmo::run
