#include "run/run.h"

#include <gtest/gtest.h>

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

TEST(AppendOutputTest, AppendsEntriesAndRecordsResults) {
  RunState run;
  run.Steps.push_back(std::make_unique<StepState>());
  StepState& step = *run.Steps[0];
  AppendOutput(run, step, "first");
  AppendOutput(run, step, "");
  AppendOutput(run, step, "##VELMO-RESULT## k = one");
  AppendOutput(run, step, "##VELMO-RESULT## novalue");
  AppendOutput(run, step, "##VELMO-RESULT##k=two");
  EXPECT_EQ(step.Output, "first\n\n##VELMO-RESULT## k = one\n##VELMO-RESULT## novalue\n##VELMO-RESULT##k=two\n");
  EXPECT_EQ(run.Results, (std::map<std::string, std::string>{{"k", "two"}}));
}

}  // namespace
}  // namespace velmo::run
