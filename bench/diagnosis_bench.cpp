// Cost of naming the cause of a failed step. Every incremental status reply
// (one per poll, every 1.5 s) diagnoses each failed step afresh from its last
// lines, so the cost must stay small whatever the step printed. Prints the
// median time of one diagnosis for: a short failure (a PowerShell error record
// after a few lines), 60 lines of 2,000 bytes that name nothing, and the worst
// case, a step whose last 60 lines are 1 MiB each (the longest line the
// runner delivers) behind 16 MiB of earlier output. Also the time of an
// incremental status reply that finds nothing new, with the failed step and
// with the same step succeeded.
//
// Targets: the short failure under 0.1 ms, the two long ones under 5 ms each,
// and so a poll of the failed step within 5 ms of the poll of the same step
// succeeded.
//
// Usage: diagnosis_bench [rounds]   (default 21)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "common/error.h"
#include "run/diagnosis.h"
#include "run/run.h"
#include "run/status.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmo::run::RunSnapshot;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Fn>
double MedianMs(int rounds, Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return Median(times);
}

// A one-step run whose step printed the lines and then ended as given.
RunSnapshot StepRun(const std::vector<std::string>& lines, bool failed) {
  velmo::catalog::Feature feature;
  feature.steps = {velmo::catalog::Step{.id = "s1", .label = "One", .kind = "powershell"}};
  velmo::run::Run run("run-1", feature);
  run.StartStep(0);
  for (const auto& line : lines) run.AppendOutput(0, line);
  run.FinishStep(0, failed ? velmo::Status(velmo::Fail("exit status 1")) : velmo::Status());
  return run.Snapshot();
}

void Report(const char* what, double ms, double targetMs) {
  fmt::print("{:<58} {:>9.3f} ms   target < {} ms{}\n", what, ms, targetMs, ms < targetMs ? "" : "   MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;

  std::vector<std::string> shortFailure = {"[script SHA256 verified]", "== Connecting to Microsoft Graph (device code) =="};
  shortFailure.push_back("Connect-MgGraph : The term 'Connect-MgGraph' is not recognized as the name of a cmdlet, "
                         "function, script file, or operable program.");
  shortFailure.push_back("    + CategoryInfo          : ObjectNotFound: (Connect-MgGraph:String) [], "
                         "CommandNotFoundException");
  const RunSnapshot shortRun = StepRun(shortFailure, true);

  const std::vector<std::string> plain(60, std::string(2000, 'a'));
  const RunSnapshot plainRun = StepRun(plain, true);

  std::vector<std::string> huge(16, std::string(1024 * 1024, 'e'));  // earlier output
  for (int i = 0; i < 60; ++i) huge.push_back(std::string(1024 * 1024, static_cast<char>('a' + i % 26)));
  const RunSnapshot hugeRun = StepRun(huge, true);
  const RunSnapshot hugeSucceeded = StepRun(huge, false);

  bool found = true;
  Report("a PowerShell error record after a few lines", MedianMs(rounds, [&] {
           found &= velmo::run::DiagnoseStep(shortRun.steps[0]).has_value();
         }), 0.1);
  Report("60 lines of 2,000 bytes that name nothing", MedianMs(rounds, [&] {
           found &= !velmo::run::DiagnoseStep(plainRun.steps[0]).has_value();
         }), 5);
  Report("60 lines of 1 MiB after 16 MiB (the worst case)", MedianMs(rounds, [&] {
           found &= !velmo::run::DiagnoseStep(hugeRun.steps[0]).has_value();
         }), 5);

  const std::vector<size_t> atEnd{hugeRun.steps[0].output.RawSize()};
  const double failedPoll = MedianMs(rounds, [&] { (void)velmo::run::EncodeStatus(hugeRun, atEnd); });
  const double succeededPoll = MedianMs(rounds, [&] { (void)velmo::run::EncodeStatus(hugeSucceeded, atEnd); });
  fmt::print("{:<58} {:>9.3f} ms\n", "incremental poll, nothing new, the step succeeded", succeededPoll);
  fmt::print("{:<58} {:>9.3f} ms\n", "incremental poll, nothing new, the step failed", failedPoll);
  Report("  the difference (the worst case's diagnosis)", failedPoll - succeededPoll, 5);
  if (!found) {
    fmt::print("a diagnosis was not what the fixture needs\n");
    return 1;
  }
  return 0;
}
