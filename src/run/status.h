#pragma once

#include <string>

#include "run/run.h"

namespace velmo::run {

// The status reply of a run, as JSON text without the final line feed: the
// one place where it is encoded. Members in sorted order
//   {"done", "featureId", "id", "results", "status", "steps"}
// and each step's members in the order id, label, kind, status, output, and
// error only when the step has one. The output is copied from the snapshot's
// blocks as they are; everything else is encoded here.
std::string EncodeStatus(const RunSnapshot& snapshot);

}  // namespace velmo::run
