#include "support/quit_after_reports.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmo::testing {

using namespace std::chrono_literals;

std::optional<int> QuitAfterReports(WizardProcess& wizard, httplib::Client& http, FakePlatform& platform,
                                    const std::string& heldFeature, const std::string& heldPath) {
  const size_t heldBefore = platform.RequestsTo(heldPath).size();
  auto run = http.Post("/local/run", nlohmann::json{{"featureId", heldFeature}}.dump(), "application/json");
  if (!run || run->status != 200) {
    ADD_FAILURE() << "the held run did not start: " << (run ? run->body : "no answer");
    return std::nullopt;
  }
  if (!platform.WaitForRequests(heldPath, heldBefore + 1, 30s)) {
    ADD_FAILURE() << "the held run's request never reached the platform";
    return std::nullopt;
  }
  auto quit = http.Post("/local/quit");
  if (!quit || quit->status != 200) {
    ADD_FAILURE() << "the quit was not answered: " << (quit ? quit->body : "no answer");
    return std::nullopt;
  }
  const auto exited = wizard.WaitExit(30s);
  if (!exited) ADD_FAILURE() << "the wizard did not end after the quit";
  return exited;
}

}  // namespace velmo::testing
