#include "run/run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "run/result_marker.h"
#include "run/status.h"

namespace velmo::run {
namespace {

TEST(ResultMarkerTest, Lines) {
  struct Case {
    std::string entry;
    bool isResult;
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"##VELMO-RESULT## tenant = abc", true, "tenant", "abc"},
      {"##VELMO-RESULT##key=v", true, "key", "v"},
      {"##VELMO-RESULT## url=a?b=c", true, "url", "a?b=c"},
      {"##VELMO-RESULT## appId = x=y", true, "appId", "x=y"},
      {"##VELMO-RESULT## k=", true, "k", ""},
      {"##VELMO-RESULT##\u00a0k\u3000=\tv v\r", true, "k", "v v"},
      {"##VELMO-RESULT## multi=line one\nline two\n", true, "multi", "line one\nline two"},
      {"##VELMO-RESULT## =v", false, "", ""},
      {"##VELMO-RESULT##=v", false, "", ""},
      {"##VELMO-RESULT## novalue", false, "", ""},
      {"##VELMO-RESULT##", false, "", ""},
      {" ##VELMO-RESULT## k=v", false, "", ""},
      {"##velmo-result## k=v", false, "", ""},
      {"text\n##VELMO-RESULT## k=v", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto marker = ParseResultMarker(c.entry);
    ASSERT_EQ(marker.has_value(), c.isResult) << c.entry;
    if (!marker) continue;
    EXPECT_EQ(marker->key, c.key) << c.entry;
    EXPECT_EQ(marker->value, c.value) << c.entry;
  }
}

// The run's status reply, decoded, for looking at one member.
nlohmann::json StatusOf(const run::Run& run) { return nlohmann::json::parse(EncodeStatus(run.Snapshot())); }

catalog::Feature TwoSteps() {
  catalog::Feature feature;
  feature.id = "f1";
  feature.steps = {catalog::Step{.id = "s1", .label = "One", .kind = "manual"},
                   catalog::Step{.id = "s2", .label = "Two", .kind = "bash"}};
  return feature;
}

TEST(RunRecordTest, AppendOutputKeepsLinesAndRecordsMarkedResults) {
  run::Run run("run-1", TwoSteps());
  run.AppendOutput(0, "first");
  run.AppendOutput(0, "");
  run.AppendOutput(0, "##VELMO-RESULT## k = one");
  run.AppendOutput(0, "##VELMO-RESULT## novalue");
  run.AppendOutput(1, "##VELMO-RESULT##k=two");
  const auto status = StatusOf(run);
  EXPECT_EQ(status["steps"][0]["output"], "first\n\n##VELMO-RESULT## k = one\n##VELMO-RESULT## novalue\n");
  EXPECT_EQ(status["steps"][1]["output"], "##VELMO-RESULT##k=two\n");
  EXPECT_EQ(run.Results(), (std::map<std::string, std::string>{{"k", "two"}}));
  run.SetResult("k", "three");
  run.SetResult("id", "x");
  EXPECT_EQ(run.Results(), (std::map<std::string, std::string>{{"id", "x"}, {"k", "three"}}));
}

TEST(RunRecordTest, StepsAndRunMoveThroughTheirStatuses) {
  run::Run run("run-2", TwoSteps());
  EXPECT_EQ(run.Id(), "run-2");
  EXPECT_EQ(run.FeatureId(), "f1");
  ASSERT_EQ(run.StepCount(), 2u);
  EXPECT_EQ(run.Step(1).kind, "bash");

  auto snapshot = run.Snapshot();
  EXPECT_EQ(snapshot.status, RunStatus::kRunning);
  EXPECT_FALSE(snapshot.done);
  EXPECT_EQ(snapshot.steps[0].status, StepStatus::kPending);

  run.StartStep(0);
  EXPECT_EQ(run.Snapshot().steps[0].status, StepStatus::kRunning);
  run.FinishStep(0, {});
  run.StartStep(1);
  run.FinishStep(1, Fail("exit status 3"));
  run.Finish(RunStatus::kFailed);
  snapshot = run.Snapshot();
  EXPECT_EQ(snapshot.steps[0].status, StepStatus::kSuccess);
  EXPECT_EQ(snapshot.steps[0].error, "");
  EXPECT_EQ(snapshot.steps[1].status, StepStatus::kFailed);
  EXPECT_EQ(snapshot.steps[1].error, "exit status 3");
  EXPECT_EQ(snapshot.status, RunStatus::kFailed);
  EXPECT_TRUE(snapshot.done);
}

TEST(RunRecordTest, SnapshotStaysAsTakenWhileTheRunGoesOn) {
  run::Run run("run-3", TwoSteps());
  run.AppendOutput(0, "before");
  const RunSnapshot before = run.Snapshot();
  const std::string encodedBefore = EncodeStatus(before);
  ASSERT_NE(encodedBefore.find("\"output\":\"before\\n\""), std::string::npos) << encodedBefore;
  const std::string line(1000, 'x');
  for (int i = 0; i < 200; ++i) run.AppendOutput(0, line);  // several blocks
  run.SetResult("k", "v");
  run.StartStep(1);
  // The snapshot shares the run's output blocks: what it encodes must not
  // grow with the lines, the result or the step started after it was taken.
  EXPECT_EQ(EncodeStatus(before), encodedBefore);
  EXPECT_EQ(before.steps[0].output.RawSize(), 7u);
  EXPECT_TRUE(before.results.empty());
  const auto now = StatusOf(run);
  EXPECT_EQ(now["steps"][0]["output"].get<std::string>().size(), 7u + 200 * 1001);
}

// Appends from many threads while others take snapshots; every line arrives
// once and every snapshot is a consistent prefix (run under TSan by
// `make test-tsan`).
TEST(RunRecordTest, AppendsAndSnapshotsFromManyThreads) {
  run::Run run("run-4", TwoSteps());
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&run, w] {
      for (int i = 0; i < 2000; ++i) run.AppendOutput(static_cast<size_t>(w % 2), "w" + std::to_string(w));
    });
  }
  std::thread reader([&] {
    while (!stop) {
      const auto snapshot = run.Snapshot();
      for (const auto& step : snapshot.steps) {
        std::string text;
        step.output.AppendEncodedTo(text);
        EXPECT_EQ(text.size(), step.output.EncodedSize());
        EXPECT_EQ(step.output.RawSize() % 3, 0u);  // whole "wN\n" lines only
      }
    }
  });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  const auto snapshot = run.Snapshot();
  EXPECT_EQ(snapshot.steps[0].output.RawSize(), 2u * 2000 * 3);
  EXPECT_EQ(snapshot.steps[1].output.RawSize(), 2u * 2000 * 3);
}

TEST(StatusTest, MembersInOrderAndErrorOnlyWhenSet) {
  catalog::Feature feature;
  feature.id = "f<1>";
  feature.steps = {catalog::Step{.id = "s1", .label = "One", .kind = "manual"},
                   catalog::Step{.id = "s2", .label = "Two", .kind = "bash"}};
  run::Run run("run-7", feature);
  run.AppendOutput(0, "out <&> \xff\xc3 \xe2\x80\xa8");
  run.FinishStep(0, Fail("boom"));
  run.SetResult("z", "1");
  run.SetResult("a", "&");
  EXPECT_EQ(EncodeStatus(run.Snapshot()),
            R"({"done":false,"featureId":"f\u003c1\u003e","id":"run-7","results":{"a":"\u0026","z":"1"},)"
            R"("status":"running","steps":[{"id":"s1","label":"One","kind":"manual","status":"failed",)"
            R"("output":"out \u003c\u0026\u003e \ufffd\ufffd \u2028\n","error":"boom"},{"id":"s2","label":"Two","kind":"bash","status":"pending",)"
            R"("output":""}]})");
  run.Finish(RunStatus::kSuccess);
  EXPECT_TRUE(EncodeStatus(run.Snapshot()).starts_with(R"({"done":true,)"));
  EXPECT_NE(EncodeStatus(run.Snapshot()).find(R"("status":"success","steps")"), std::string::npos);
  catalog::Feature empty;
  EXPECT_EQ(EncodeStatus(run::Run("run-1", empty).Snapshot()),
            R"({"done":false,"featureId":"","id":"run-1","results":{},"status":"running","steps":[]})");
}

TEST(RunRecordTest, SecretsAreMaskedInOutputErrorsAndShownResults) {
  catalog::Feature feature = TwoSteps();
  feature.variables = {catalog::Variable{.key = "pw", .type = "password"},
                       catalog::Variable{.key = "token", .secret = true},
                       catalog::Variable{.key = "short", .secret = true},
                       catalog::Variable{.key = "plain"}};
  const auto secrets = SecretValues(
      feature, {{"pw", "hunter22"}, {"token", "hunter22-and-more"}, {"short", "abc"}, {"plain", "visible"}});
  run::Run run("run-5", feature, secrets);
  run.AppendOutput(0, "pw=hunter22 token=hunter22-and-more short=abc plain=visible hunter22hunter22");
  run.AppendOutput(0, "##VELMO-RESULT## echoed = hunter22");
  run.AppendOutput(0, "##VELMO-RESULT## other = x-hunter22");
  run.StartStep(1);
  run.FinishStep(1, Fail("login as hunter22 failed"));
  EXPECT_EQ(run.Mask("a hunter22 b"), "a *** b");

  const auto status = StatusOf(run);
  EXPECT_EQ(status["steps"][0]["output"],
            "pw=*** token=*** short=abc plain=visible ******\n##VELMO-RESULT## echoed = ***\n"
            "##VELMO-RESULT## other = x-***\n");
  EXPECT_EQ(status["steps"][1]["error"], "login as *** failed");
  // Shown masked wherever a secret stands in them; kept whole for the
  // write-back.
  EXPECT_EQ(status["results"]["echoed"], "***");
  EXPECT_EQ(status["results"]["other"], "x-***");
  EXPECT_EQ(run.Results().at("echoed"), "hunter22");
  EXPECT_EQ(run.Results().at("other"), "x-hunter22");
}

TEST(RunRecordTest, CancelEndsTheRunningStepAndTheRunOnce) {
  run::Run run("run-6", TwoSteps());
  bool stopped = false;
  std::stop_callback onStop(run.StopToken(), [&] { stopped = true; });
  ASSERT_TRUE(run.StartStep(0));
  run.AppendOutput(0, "working");
  EXPECT_EQ(run.Cancel(), Run::CancelOutcome::kCancelled);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(run.CancelledStep(), std::optional<size_t>(0));
  run.AppendOutput(0, "late line");
  EXPECT_FALSE(run.FinishStep(0, {}));   // the cancel's outcome stays
  EXPECT_FALSE(run.StartStep(1));        // nothing more starts
  run.Finish(RunStatus::kSuccess);       // nor does the run end otherwise
  const auto snapshot = run.Snapshot();
  EXPECT_TRUE(snapshot.done);
  EXPECT_EQ(snapshot.status, RunStatus::kFailed);
  EXPECT_EQ(snapshot.steps[0].status, StepStatus::kFailed);
  EXPECT_EQ(snapshot.steps[0].error, kCancelledMessage);
  EXPECT_EQ(snapshot.steps[0].errorKind, ErrorKind::kCancelled);
  EXPECT_TRUE(snapshot.steps[0].finishedAt.has_value());
  EXPECT_EQ(snapshot.steps[1].status, StepStatus::kPending);
  EXPECT_EQ(StatusOf(run)["steps"][0]["output"], "working\nERROR: cancelled by the operator\n");
  EXPECT_EQ(run.Cancel(), Run::CancelOutcome::kAlreadyEnded);

  run::Run ended("run-7", TwoSteps());
  ended.Finish(RunStatus::kSuccess);
  EXPECT_EQ(ended.Cancel(), Run::CancelOutcome::kAlreadyEnded);
  EXPECT_FALSE(ended.StopToken().stop_requested());
}

// The summary the run list shows: made running with its start, done with its
// end once it ends by itself or by a cancel, which it names; a later Finish
// changes none of it.
TEST(RunRecordTest, SummaryCarriesTheTimesAndTheCancel) {
  struct Case {
    const char* name;
    bool cancel;
    RunStatus status;  // what the run ends with
  };
  for (const Case& c : {Case{"success", false, RunStatus::kSuccess}, Case{"failed", false, RunStatus::kFailed},
                        Case{"cancelled", true, RunStatus::kFailed}}) {
    SCOPED_TRACE(c.name);
    const Clock::time_point before = Clock::now();
    run::Run run("run-9", TwoSteps());
    const Clock::time_point made = Clock::now();
    RunSummary summary = run.Summary();
    EXPECT_EQ(summary.id, "run-9");
    EXPECT_EQ(summary.featureId, "f1");
    EXPECT_FALSE(summary.done);
    EXPECT_FALSE(summary.cancelled);
    EXPECT_LE(before, summary.startedAt);
    EXPECT_LE(summary.startedAt, made);
    EXPECT_FALSE(summary.finishedAt.has_value());

    ASSERT_TRUE(run.StartStep(0));
    EXPECT_FALSE(run.Summary().finishedAt.has_value()) << "a step's start is no end";
    if (c.cancel) {
      EXPECT_EQ(run.Cancel(), Run::CancelOutcome::kCancelled);
    } else {
      run.FinishStep(0, {});
      run.Finish(c.status);
    }
    const Clock::time_point ended = Clock::now();
    summary = run.Summary();
    EXPECT_TRUE(summary.done);
    EXPECT_EQ(summary.status, c.status);
    EXPECT_EQ(summary.cancelled, c.cancel);
    ASSERT_TRUE(summary.finishedAt.has_value());
    EXPECT_LE(made, *summary.finishedAt);
    EXPECT_LE(*summary.finishedAt, ended);

    const Clock::time_point finishedAt = *summary.finishedAt;
    run.Finish(RunStatus::kSuccess);
    summary = run.Summary();
    EXPECT_EQ(summary.finishedAt, std::optional<Clock::time_point>(finishedAt));
    EXPECT_EQ(summary.status, c.status);
    EXPECT_EQ(summary.cancelled, c.cancel);
  }
}

// A cancel at each moment of a run: during a step, between two steps, and
// once no step is left to stop (a failure that ends the run, or the end of the
// last step, when the write-back may be under way).
TEST(RunRecordTest, CancelEndsTheRunningOrTheNextStepUntilTheStepsAreOver) {
  catalog::Feature feature;
  feature.id = "f";
  feature.steps = {catalog::Step{.id = "s1", .label = "One", .kind = "manual"},
                   catalog::Step{.id = "s2", .label = "Two", .kind = "api", .optional = true},
                   catalog::Step{.id = "s3", .label = "Three", .kind = "bash"},
                   catalog::Step{.id = "s4", .label = "Four", .kind = "manual"}};
  // What happened before the cancel, step by step: "ok", "fail" (ended so),
  // "run" (started, still running).
  struct Case {
    std::string name;
    std::vector<std::string> before;
    Run::CancelOutcome outcome;
    std::optional<size_t> cancelled;  // the step the cancel ended
    std::vector<std::string> statuses;
  };
  using enum Run::CancelOutcome;
  const Case cases[] = {
      {"before the first step", {}, kCancelled, 0, {"failed", "pending", "pending", "pending"}},
      {"during the first step", {"run"}, kCancelled, 0, {"failed", "pending", "pending", "pending"}},
      {"between two steps", {"ok"}, kCancelled, 1, {"success", "failed", "pending", "pending"}},
      {"after an optional step failed", {"ok", "fail"}, kCancelled, 2, {"success", "failed", "failed", "pending"}},
      {"during the last step", {"ok", "ok", "ok", "run"}, kCancelled, 3, {"success", "success", "success", "failed"}},
      {"after a failure that ends the run", {"ok", "ok", "fail"}, kFinishing, std::nullopt,
       {"success", "success", "failed", "pending"}},
      {"after the last step", {"ok", "ok", "ok", "ok"}, kFinishing, std::nullopt,
       {"success", "success", "success", "success"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run::Run run("run-1", feature);
    for (size_t i = 0; i < c.before.size(); ++i) {
      ASSERT_TRUE(run.StartStep(i));
      if (c.before[i] != "run") {
        ASSERT_TRUE(run.FinishStep(i, c.before[i] == "ok" ? Status() : Fail("boom")));
      }
    }
    EXPECT_EQ(run.Cancel(), c.outcome);
    EXPECT_EQ(run.CancelledStep(), c.cancelled);
    EXPECT_EQ(run.StopToken().stop_requested(), c.outcome == kCancelled);
    const nlohmann::json status = StatusOf(run);
    std::vector<std::string> statuses;
    for (const auto& step : status["steps"]) statuses.push_back(step["status"]);
    EXPECT_EQ(statuses, c.statuses);
    if (c.outcome == kCancelled) {
      EXPECT_EQ(status["done"], true);
      EXPECT_EQ(status["status"], "failed");
      const auto& ended = status["steps"][*c.cancelled];
      EXPECT_EQ(ended["error"], kCancelledMessage);
      EXPECT_TRUE(ended["output"].get<std::string>().ends_with("ERROR: cancelled by the operator\n")) << ended;
      // Nothing starts after it, and the ended step takes no more output.
      const size_t next = *c.cancelled + 1;
      if (next < run.StepCount()) {
        EXPECT_FALSE(run.StartStep(next));
      }
      EXPECT_FALSE(run.StartStep(*c.cancelled));
      run.AppendOutput(*c.cancelled, "late");
      EXPECT_EQ(StatusOf(run)["steps"][*c.cancelled]["output"], ended["output"]);
    } else {
      // The run goes on to its own end, which the cancel does not change.
      EXPECT_EQ(status["done"], false);
      EXPECT_EQ(status["status"], "running");
      const RunStatus end = c.before.size() == 4 ? RunStatus::kSuccess : RunStatus::kFailed;
      run.Finish(end);
      EXPECT_EQ(run.Snapshot().status, end);
      EXPECT_EQ(run.Cancel(), kAlreadyEnded);
    }
  }

  // In a retry, the steps done before are skipped: the cancel ends the
  // first step that runs again.
  run::Run earlier("run-1", feature);
  for (size_t i = 0; i < 3; ++i) {
    earlier.StartStep(i);
    earlier.FinishStep(i, i == 0 ? Status() : Fail("boom"));
  }
  earlier.Finish(RunStatus::kFailed);
  run::Run retry("run-2", feature);
  retry.ResumeFrom(earlier.Snapshot(), earlier.Results());
  EXPECT_EQ(retry.Cancel(), Run::CancelOutcome::kCancelled);
  EXPECT_EQ(retry.CancelledStep(), std::optional<size_t>(1));  // the optional step that failed runs again
}

TEST(RunRecordTest, ResumeSkipsWhatSucceededAndTakesTheResults) {
  catalog::Feature feature = TwoSteps();
  feature.steps.push_back(catalog::Step{.id = "s3", .label = "Three", .kind = "api"});
  run::Run first("run-1", feature);
  first.StartStep(0);
  first.FinishStep(0, {});
  first.SetResult("id", "p-1");
  first.StartStep(1);
  first.FinishStep(1, Fail("boom"));
  first.Finish(RunStatus::kFailed);

  run::Run second("run-2", feature);
  second.ResumeFrom(first.Snapshot(), first.Results());
  EXPECT_TRUE(second.Skipped(0));
  EXPECT_FALSE(second.Skipped(1));
  EXPECT_EQ(second.Results().at("id"), "p-1");
  auto status = StatusOf(second);
  EXPECT_EQ(status["steps"][0]["status"], "skipped");
  EXPECT_EQ(status["steps"][0]["output"], "[done in run-1]\n");
  EXPECT_EQ(status["steps"][1]["status"], "pending");
  second.StartStep(1);
  second.FinishStep(1, {});
  second.StartStep(2);
  second.FinishStep(2, Fail("again"));
  second.Finish(RunStatus::kFailed);

  // A third run names the run that did each step.
  catalog::Feature changed = feature;
  changed.steps[2].id = "renamed";
  run::Run third("run-3", changed);
  third.ResumeFrom(second.Snapshot(), second.Results());
  status = StatusOf(third);
  EXPECT_EQ(status["steps"][0]["output"], "[done in run-1]\n");
  EXPECT_EQ(status["steps"][1]["output"], "[done in run-2]\n");
  EXPECT_EQ(status["steps"][2]["status"], "pending");
}

TEST(StatusTest, IncrementalRepliesCarryOffsetsLengthsAndTimes) {
  run::Run run("run-8", TwoSteps());
  run.StartStep(0);
  run.AppendOutput(0, "hello");
  run.AppendOutput(0, "world");
  const RunSnapshot snapshot = run.Snapshot();
  const auto reply = nlohmann::json::parse(EncodeStatus(snapshot, {6}));
  const auto& step = reply["steps"][0];
  EXPECT_EQ(step["output"], "world\n");
  EXPECT_EQ(step["outputOffset"], 6);
  EXPECT_EQ(step["outputLength"], 12);
  EXPECT_TRUE(step.contains("startedAt"));
  EXPECT_FALSE(step.contains("finishedAt"));
  const auto& pending = reply["steps"][1];
  EXPECT_EQ(pending["outputOffset"], 0);
  EXPECT_EQ(pending["outputLength"], 0);
  EXPECT_FALSE(pending.contains("startedAt"));
  // The other members stay as the plain reply has them.
  auto plain = nlohmann::json::parse(EncodeStatus(snapshot));
  EXPECT_EQ(plain["steps"][0]["output"], "hello\nworld\n");
  EXPECT_FALSE(plain["steps"][0].contains("outputOffset"));
  EXPECT_EQ(plain["results"], reply["results"]);

  using namespace std::chrono;
  const auto at = Clock::time_point(sys_days(year{2026} / 12 / 7) + hours(9) + minutes(5) + seconds(3) + milliseconds(42));
  EXPECT_EQ(FormatTime(at), "2026-12-07T09:05:03.042Z");
  EXPECT_EQ(FormatTime(Clock::time_point(sys_days(year{2000} / 2 / 29))), "2000-02-29T00:00:00.000Z");
}

// A reply written piece by piece from any byte on is the same text.
TEST(StatusTest, RepliesAreWrittenFromTheirPiecesFromAnyByte) {
  run::Run run("run-9", TwoSteps());
  const std::string line(3000, 'y');
  for (int i = 0; i < 60; ++i) run.AppendOutput(0, line + "<" + std::to_string(i));  // several blocks
  run.AppendOutput(1, "two");
  const RunSnapshot snapshot = run.Snapshot();
  for (const bool incremental : {false, true}) {
    const std::vector<size_t> since{5000, 1};
    const EncodedReply reply = EncodeStatusReply(snapshot, incremental ? &since : nullptr);
    const std::string text = reply.Text();
    ASSERT_EQ(text.size(), reply.Size());
    EXPECT_EQ(text, (incremental ? EncodeStatus(snapshot, since) : EncodeStatus(snapshot)) + "\n");
    for (size_t offset : {size_t{0}, size_t{1}, size_t{70000}, text.size() / 2, text.size() - 1, text.size()}) {
      std::string got;
      EXPECT_TRUE(reply.WriteFrom(offset, [&got](std::string_view bytes) {
        got += bytes;
        return true;
      }));
      EXPECT_EQ(got, text.substr(offset)) << offset;
    }
  }
}

}  // namespace
}  // namespace velmo::run
