#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "run/run.h"

namespace velmo::run {

// The status reply of a run, as JSON text without the final line feed: the
// one place where it is encoded. Members in sorted order
//   {"done", "featureId", "id", "results", "status", "steps"}
// and each step's members in the order id, label, kind, status, output, and
// error only when the step has one. The output is copied from the snapshot's
// blocks as they are; everything else is encoded here.
std::string EncodeStatus(const RunSnapshot& snapshot);

// The incremental form of the status reply: since holds one raw byte count
// per step (missing counts are 0). Each step's "output" holds the stored
// output from its count on (OutputView::AppendEncodedFrom), and the step
// gains, after "output", "outputOffset" (where that text starts),
// "outputLength" (the whole stored output's length) and, when known,
// "startedAt" and "finishedAt" (FormatTime). The rest is as above.
std::string EncodeStatus(const RunSnapshot& snapshot, const std::vector<size_t>& since);

// A time as RFC 3339 UTC with milliseconds: "2026-12-17T09:26:27.123Z".
std::string FormatTime(Clock::time_point at);

}  // namespace velmo::run
