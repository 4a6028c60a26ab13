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
  const std::string line(1000, 'x');
  for (int i = 0; i < 200; ++i) run.AppendOutput(0, line);  // several blocks
  run.SetResult("k", "v");
  EXPECT_EQ(EncodeStatus(before), EncodeStatus(before));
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

}  // namespace
}  // namespace velmo::run
