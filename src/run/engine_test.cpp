#include "run/engine.h"

#include <gtest/gtest.h>

#include "common/json_text.h"
#include "steps/api_step.h"
#include "run/run.h"

namespace velmo::run {
namespace {

TEST(UnsupportedKindTest, QuotesLikePrintfQ) {
  struct Case {
    std::string kind;
    std::string want;
  };
  const Case cases[] = {
      {"API", R"(unsupported step kind "API")"},
      {"", R"(unsupported step kind "")"},
      {"a\"b\\c", R"(unsupported step kind "a\"b\\c")"},
      {"tab\tnl\n\x01\x7f", R"(unsupported step kind "tab\tnl\n\x01\x7f")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "unsupported step kind \"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"(unsupported step kind "bad\xff\xc3")"},
      {"zw\xe2\x80\x8b", R"(unsupported step kind "zw\u200b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnsupportedKindMessage(c.kind), c.want) << c.kind;
}

TEST(VariableMapTest, ResultsBeatContextBeatOperator) {
  RunState run;
  RunInputs inputs;
  inputs.variables = {{"tenantId", "operator"}, {"organizationId", "operator"}, {"name", "n"}, {"id", "op"}};
  inputs.context.OrganizationID = "org-1";
  inputs.context.TenantID = "tenant-1";
  run.Results = {{"tenantId", "result"}, {"id", "r"}};
  EXPECT_EQ(BuildVariables(run, inputs), (std::map<std::string, std::string>{
                                             {"tenantId", "result"},
                                             {"organizationId", "org-1"},
                                             {"name", "n"},
                                             {"id", "r"},
                                         }));
  // Without a context the identifiers are still present, empty.
  RunInputs bare;
  RunState empty;
  EXPECT_EQ(BuildVariables(empty, bare),
            (std::map<std::string, std::string>{{"organizationId", ""}, {"tenantId", ""}}));
}

TEST(APIBodyTest, BuildsStringsAndBooleans) {
  catalog::Step step;
  step.APIBodyTemplate = {
      {"name", "{{name}}"},     {"missing", "{{missing}}"}, {"on", "true"},      {"off", "{{off}}"},
      {"True", "True"},         {"upper", "FALSE"},         {"spaced", " true"}, {"one", "1"},
      {"{{x}}", "kept name"},   {"empty", ""},
  };
  const auto body = steps::BuildApiBody(step, {{"name", "<Ada>"}, {"off", "false"}, {"x", "X"}});
  EXPECT_EQ(EncodeJson(body),
            R"({"True":"True","name":"\u003cAda\u003e","off":false,"on":true,"one":"1","spaced":" true",)"
            R"("upper":"FALSE","{{x}}":"kept name"})");
  catalog::Step none;
  EXPECT_EQ(EncodeJson(steps::BuildApiBody(none, {})), "{}");
}

TEST(SnapshotTest, MembersInOrderAndErrorOnlyWhenSet) {
  catalog::Feature feature;
  feature.ID = "f<1>";
  feature.Steps = {catalog::Step{.ID = "s1", .Label = "One", .Kind = "manual"},
                   catalog::Step{.ID = "s2", .Label = "Two", .Kind = "bash"}};
  auto run = NewRun("run-7", feature);
  run->Steps[0]->Status = "failed";
  AppendOutput(*run, *run->Steps[0], "out <&> \xff\xc3 \xe2\x80\xa8");
  run->Steps[0]->Err = "boom";
  run->Results = {{"z", "1"}, {"a", "&"}};
  EXPECT_EQ(Snapshot(*run),
            R"({"done":false,"featureId":"f\u003c1\u003e","id":"run-7","results":{"a":"\u0026","z":"1"},)"
            R"("status":"running","steps":[{"id":"s1","label":"One","kind":"manual","status":"failed",)"
            R"("output":"out \u003c\u0026\u003e \ufffd\ufffd \u2028\n","error":"boom"},{"id":"s2","label":"Two","kind":"bash","status":"pending",)"
            R"("output":""}]})");
  catalog::Feature empty;
  EXPECT_EQ(Snapshot(*NewRun("run-1", empty)),
            R"({"done":false,"featureId":"","id":"run-1","results":{},"status":"running","steps":[]})");
}

}  // namespace
}  // namespace velmo::run
