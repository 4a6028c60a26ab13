#include "catalog/json_read.h"

#include <gtest/gtest.h>

namespace velmo::catalog {
namespace {

using Json = nlohmann::ordered_json;

// The parsed value written back compactly, or "(none)".
std::string FirstValue(std::string_view body) {
  const auto value = ParseFirstJsonValue(body);
  return value ? value->dump() : "(none)";
}

TEST(ParseFirstJsonValueTest, Table) {
  struct Case {
    std::string_view body, want;
  };
  const Case cases[] = {
      {R"({"apiKey":"k"})", R"({"apiKey":"k"})"},
      {" \r\n\t{\"a\":1}", R"({"a":1})"},
      // Only the first value counts; what follows is never looked at.
      {R"({"a":1} trailing text)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {R"({"a":1}})", R"({"a":1})"},
      {"null", "null"},
      {R"("text")", R"("text")"},
      {"[1,2]", "[1,2]"},
      {"12abc", "12"},
      // Member order is the document's; a repeated name keeps its last value,
      // standing where it last occurs.
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {R"({"o":{"x":1,"x":2}})", R"({"o":{"x":2}})"},
      // Nothing complete at the start.
      {"", "(none)"},
      {"   ", "(none)"},
      {R"({"a":)", "(none)"},
      {R"({"a":1)", "(none)"},
      {"nope", "(none)"},
      {"apiKey=k", "(none)"},
      {"\xEF\xBB\xBF{}", "(none)"},
      {"\f{}", "(none)"},
      {std::string_view("\0{}", 3), "(none)"},
      {std::string_view("{}\0{", 4), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstValue(c.body), c.want) << c.body;
}

TEST(ParseJsonDocumentTest, Table) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the value, or the start of the error text (the rest is the parser's)
  };
  const Case cases[] = {
      {R"({"a":[1,{"b":null}]})", R"({"a":[1,{"b":null}]})"},
      {" \t\r\n{\"a\":1}\n\t ", R"({"a":1})"},
      {"null", "null"},
      {"<html><body>Sign in</body></html>",
       "invalid JSON at byte 1: syntax error while parsing value - invalid literal; last read: '<'"},
      {R"({"a":1} x)", "invalid JSON at byte 9: syntax error while parsing value - invalid literal"},
      {"{}{}", "invalid JSON at byte 3: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"", "invalid JSON at byte 1: syntax error while parsing value - unexpected end of input"},
      {R"({"a":tru})", "invalid JSON at byte 9: syntax error while parsing value - invalid literal"},
      {"\xEF\xBB\xBF{}", "invalid JSON at byte 1: unexpected byte-order mark"},
      {"\f{}", "invalid JSON at byte 1: "},
      {std::string_view("{}\0", 3), "invalid JSON at byte 3: unexpected NUL byte"},
      {std::string_view("{\"a\":\"\0\"}", 9), "invalid JSON at byte 7: unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    const auto got = ParseJsonDocument(c.text);
    if (got) {
      EXPECT_EQ(got->dump(), c.want) << c.text;
    } else {
      EXPECT_TRUE(got.error().message.starts_with(c.want)) << c.text << ": " << got.error().message;
      EXPECT_TRUE(c.want.starts_with("invalid JSON")) << c.text << ": " << got.error().message;
    }
  }
}

TEST(FindMemberTest, LastMatchIgnoringCase) {
  const Json object = *ParseFirstJsonValue(R"({"apiKey":"a","other":1,"APIKEY":"b","ApiBase":null})");
  struct Case {
    std::string_view name;
    std::string_view want;  // the member's value, or "(none)"
  };
  const Case cases[] = {
      {"apiKey", R"("b")"}, {"apikey", R"("b")"}, {"APIKey", R"("b")"}, {"apibase", "null"},
      {"api", "(none)"},    {"apiKeys", "(none)"}, {"", "(none)"},
  };
  for (const auto& c : cases) {
    const Json* found = FindMember(object, c.name);
    EXPECT_EQ(found != nullptr ? found->dump() : "(none)", c.want) << c.name;
  }
  // A repeated exact name counts where it last occurs.
  const Json repeated = *ParseFirstJsonValue(R"({"ID":"first","id":"second","ID":"third"})");
  ASSERT_NE(FindMember(repeated, "id"), nullptr);
  EXPECT_EQ(*FindMember(repeated, "id"), "third");
  EXPECT_EQ(FindMember(Json::array({1}), "a"), nullptr);
  EXPECT_EQ(FindMember(Json("a"), "a"), nullptr);
}

TEST(StringMemberTest, Table) {
  struct Case {
    std::string_view object;
    std::string_view want;  // the string, or "error: " and the message
  };
  const Case cases[] = {
      {R"({"apiBase":"x"})", "x"},
      {R"({"APIBASE":"x"})", "x"},
      {R"({})", ""},
      {R"({"apiBase":null})", ""},
      // null counts as absent, so it never undoes an earlier string.
      {R"({"apiBase":"x","APIBASE":null})", "x"},
      {R"({"apiBase":"x","apibase":"y"})", "y"},
      {R"({"apiBase":1})", "error: apiBase: expected string, got number"},
      {R"({"APIBASE":{"a":1}})", "error: APIBASE: expected string, got object"},
      // Every matching member must be a string, not only the last one.
      {R"({"apiBase":true,"apibase":"y"})", "error: apiBase: expected string, got boolean"},
      {R"({"apiBasement":1,"apiBase":"x"})", "x"},
  };
  for (const auto& c : cases) {
    const auto got = StringMember(*ParseFirstJsonValue(c.object), "APIBase");
    EXPECT_EQ(got ? *got : "error: " + got.error().message, c.want) << c.object;
  }
}

}  // namespace
}  // namespace velmo::catalog
