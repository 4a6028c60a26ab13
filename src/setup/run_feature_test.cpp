#include "setup/run_feature.h"

#include <gtest/gtest.h>

#include "common/json_text.h"
#include "setup/api_step.h"
#include "setup/run_request.h"
#include "setup/run_state.h"

namespace velmo::setup {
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

TEST(RunRequestTest, Bodies) {
  struct Case {
    std::string body;
    bool ok;
    std::string featureId;
    std::map<std::string, std::string> variables;
  };
  const Case cases[] = {
      {R"({"featureId":"f","variables":{"a":"1","b":null}})", true, "f", {{"a", "1"}, {"b", ""}}},
      {R"({"FEATUREID":"f","Variables":{"A":"x"}})", true, "f", {{"A", "x"}}},
      {R"({"featureId":"f"} trailing text)", true, "f", {}},
      {R"({"featureId":"f","variables":null,"other":[1,2]})", true, "f", {}},
      {R"({"featureId":"a","featureid":"b"})", true, "b", {}},
      {"null", true, "", {}},
      {R"({"featureId":"f","variables":{"a":1}})", false, "", {}},
      {R"({"featureId":"f","variables":{"a":true}})", false, "", {}},
      {R"({"featureId":"f","variables":["a"]})", false, "", {}},
      {R"({"featureId":7})", false, "", {}},
      {"", false, "", {}},
      {"[]", false, "", {}},
      {"\"text\"", false, "", {}},
      {"{\"featureId\":", false, "", {}},
  };
  for (const auto& c : cases) {
    const auto request = ParseRunRequest(c.body);
    ASSERT_EQ(request.has_value(), c.ok) << c.body;
    if (!request) continue;
    EXPECT_EQ(request->featureId, c.featureId) << c.body;
    EXPECT_EQ(request->variables, c.variables) << c.body;
  }
}

TEST(VariableMapTest, ResultsBeatContextBeatOperator) {
  runState run;
  RunInputs inputs;
  inputs.variables = {{"tenantId", "operator"}, {"organizationId", "operator"}, {"name", "n"}, {"id", "op"}};
  inputs.context.OrganizationID = "org-1";
  inputs.context.TenantID = "tenant-1";
  run.Results = {{"tenantId", "result"}, {"id", "r"}};
  EXPECT_EQ(buildVariables(run, inputs), (std::map<std::string, std::string>{
                                             {"tenantId", "result"},
                                             {"organizationId", "org-1"},
                                             {"name", "n"},
                                             {"id", "r"},
                                         }));
  // Without a context the identifiers are still present, empty.
  RunInputs bare;
  runState empty;
  EXPECT_EQ(buildVariables(empty, bare),
            (std::map<std::string, std::string>{{"organizationId", ""}, {"tenantId", ""}}));
}

TEST(APIBodyTest, BuildsStringsAndBooleans) {
  catalogStep step;
  step.APIBodyTemplate = {
      {"name", "{{name}}"},     {"missing", "{{missing}}"}, {"on", "true"},      {"off", "{{off}}"},
      {"True", "True"},         {"upper", "FALSE"},         {"spaced", " true"}, {"one", "1"},
      {"{{x}}", "kept name"},   {"empty", ""},
  };
  const auto body = buildAPIBody(step, {{"name", "<Ada>"}, {"off", "false"}, {"x", "X"}});
  EXPECT_EQ(EncodeJSON(body),
            R"({"True":"True","name":"\u003cAda\u003e","off":false,"on":true,"one":"1","spaced":" true",)"
            R"("upper":"FALSE","{{x}}":"kept name"})");
  catalogStep none;
  EXPECT_EQ(EncodeJSON(buildAPIBody(none, {})), "{}");
}

TEST(SnapshotTest, MembersInOrderAndErrorOnlyWhenSet) {
  catalogFeature feature;
  feature.ID = "f<1>";
  feature.Steps = {catalogStep{.ID = "s1", .Label = "One", .Kind = "manual"},
                   catalogStep{.ID = "s2", .Label = "Two", .Kind = "bash"}};
  auto run = newRun("run-7", feature);
  run->Steps[0]->Status = "failed";
  appendOutput(*run, *run->Steps[0], "out <&> \xff\xc3 \xe2\x80\xa8");
  run->Steps[0]->Err = "boom";
  run->Results = {{"z", "1"}, {"a", "&"}};
  EXPECT_EQ(snapshot(*run),
            R"({"done":false,"featureId":"f\u003c1\u003e","id":"run-7","results":{"a":"\u0026","z":"1"},)"
            R"("status":"running","steps":[{"id":"s1","label":"One","kind":"manual","status":"failed",)"
            R"("output":"out \u003c\u0026\u003e \ufffd\ufffd \u2028\n","error":"boom"},{"id":"s2","label":"Two","kind":"bash","status":"pending",)"
            R"("output":""}]})");
  catalogFeature empty;
  EXPECT_EQ(snapshot(*newRun("run-1", empty)),
            R"({"done":false,"featureId":"","id":"run-1","results":{},"status":"running","steps":[]})");
}

}  // namespace
}  // namespace velmo::setup
