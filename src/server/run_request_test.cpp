#include "server/run_request.h"

#include <gtest/gtest.h>

namespace velmo::server {
namespace {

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

TEST(RunRequestTest, ResumeFrom) {
  EXPECT_EQ(ParseRunRequest(R"({"featureId":"f","resumeFrom":"run-3"})")->resumeFrom, "run-3");
  EXPECT_EQ(ParseRunRequest(R"({"featureId":"f","ResumeFROM":"run-4"})")->resumeFrom, "run-4");
  EXPECT_EQ(ParseRunRequest(R"({"featureId":"f","resumeFrom":null})")->resumeFrom, "");
  EXPECT_EQ(ParseRunRequest(R"({"featureId":"f"})")->resumeFrom, "");
  EXPECT_FALSE(ParseRunRequest(R"({"featureId":"f","resumeFrom":3})").has_value());
}

}  // namespace
}  // namespace velmo::server
