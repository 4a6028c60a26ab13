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
      // Repeated names, exact or in other letter case: each is examined, the
      // last one that is not null counts.
      {R"({"featureId":"a","featureId":null})", true, "a", {}},
      {R"({"featureId":7,"featureId":"a"})", false, "", {}},
      {R"({"featureId":"f","variables":{"a":"1"},"variables":null})", true, "f", {{"a", "1"}}},
      {R"({"featureId":"f","variables":{"a":"1"},"Variables":{"b":"2"}})", true, "f", {{"b", "2"}}},
      {R"({"featureId":"f","variables":{"a":"1"},"variables":[]})", false, "", {}},
      {R"({"featureId":"f","variables":{"a":"1","a":null,"b":null,"c":"x","c":"y"}})", true, "f",
       {{"a", "1"}, {"b", ""}, {"c", "y"}}},
      {R"({"featureId":"f","variables":{"a":"1","a":2}})", false, "", {}},
      // Bytes that are not UTF-8 are taken as they are; nesting is bounded.
      {"{\"featureId\":\"f\xE9\",\"variables\":{\"v\":\"\\ud800\"}}", true, "f\xE9", {{"v", "\xEF\xBF\xBD"}}},
      {R"({"featureId":"f","x":)" + std::string(100000, '[') + "]", false, "", {}},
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
