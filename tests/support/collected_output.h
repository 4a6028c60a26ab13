#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "run/result_marker.h"
#include "steps/step_output.h"

namespace velmo::testing {

// A step output that keeps what a step puts into it, as a run does: every
// line followed by "\n", and the results, result marker lines included.
class CollectedOutput final : public steps::StepOutput {
 public:
  void AppendLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line).append("\n");
    if (auto marker = run::ParseResultMarker(line)) results_[marker->key] = marker->value;
  }
  void SetResult(const std::string& key, std::string value) override {
    std::lock_guard lock(mu_);
    results_[key] = std::move(value);
  }

  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::map<std::string, std::string> Results() const {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::map<std::string, std::string> results_;
};

}  // namespace velmo::testing
