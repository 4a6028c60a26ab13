#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "common/line_piece.h"

namespace velmo::steps {

// Where a step puts what the operator sees of it and the results it finds.
// The run engine binds one to a step of a run; tests collect into one of
// their own. A step calls it from the thread it runs on, and from the process
// runner's sink, whose calls never overlap.
class StepOutput {
 public:
  virtual ~StepOutput() = default;

  // Appends one line to the step's output. A result marker line also records
  // its result (the run does that when it stores the line).
  virtual void AppendLine(std::string_view line) = 0;
  // Appends a piece of a line too long to come whole (LinePiece says where
  // it was cut); kept as a line of its own like AppendLine's.
  virtual void AppendPiece(std::string_view line, LinePiece piece) {
    (void)piece;
    AppendLine(line);
  }

  // Records a result of the run; a later one with the same key replaces it.
  virtual void SetResult(const std::string& key, std::string value) = 0;
  // Asks the step to stop (the run was cancelled): a step abandons the
  // request it waits for and ends the child it runs.
  virtual std::stop_token StopToken() const { return {}; }
};

}  // namespace velmo::steps
