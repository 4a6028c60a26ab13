#include "common/json_read.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velmo {
namespace {

// The value written back compactly for comparison: members in document order
// with repeats, strings with their bytes as they are (only '"' and '\'
// escaped), numbers as written.
std::string Show(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::kNull: return "null";
    case JsonValue::Type::kBoolean: return v.boolean ? "true" : "false";
    case JsonValue::Type::kNumber: return v.text;
    case JsonValue::Type::kString: {
      std::string out = "\"";
      for (const char c : v.text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case JsonValue::Type::kArray: {
      std::string out = "[";
      for (const auto& e : v.elements) out += (out.size() > 1 ? "," : "") + Show(e);
      return out + "]";
    }
    case JsonValue::Type::kObject: {
      std::string out = "{";
      for (const auto& m : v.members) {
        out += (out.size() > 1 ? "," : "") + Show(JsonValue{.type = JsonValue::Type::kString, .text = m.name}) + ":" +
               Show(m.value);
      }
      return out + "}";
    }
  }
  return "?";
}

// The parsed value shown, or "(none)".
std::string FirstValue(std::string_view body) {
  const auto value = ParseFirstJsonValue(body);
  return value ? Show(*value) : "(none)";
}

// The parsed document shown, or "error: " and the message.
std::string Document(std::string_view text) {
  const auto value = ParseJsonDocument(text);
  return value ? Show(*value) : "error: " + value.error().message;
}

std::string Nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ParseFirstJSONValueTest, Table) {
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
      // Member order is the document's, and every occurrence of a repeated
      // name stays where it was written.
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":1,"b":2,"a":3})"},
      {R"({"o":{"x":1,"x":null}})", R"({"o":{"x":1,"x":null}})"},
      // Nothing complete at the start.
      {"", "(none)"},
      {"   ", "(none)"},
      {R"({"a":)", "(none)"},
      {R"({"a":1)", "(none)"},
      {"nope", "(none)"},
      {"apiKey=k", "(none)"},
      // A byte-order mark is not skipped in a request body.
      {"\xEF\xBB\xBF{}", "(none)"},
      {"\f{}", "(none)"},
      {std::string_view("\0{}", 3), "(none)"},
      {std::string_view("{}\0{", 4), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstValue(c.body), c.want) << c.body;
}

TEST(ParseJSONDocumentTest, Values) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {R"({"a":[1,{"b":null}],"c":true,"d":false})", R"({"a":[1,{"b":null}],"c":true,"d":false})"},
      {" \t\r\n{\"a\":1}\n\t ", R"({"a":1})"},
      {"null", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"([-0,0.5,-1.25e-3,7E+2,10])", R"([-0,0.5,-1.25e-3,7E+2,10])"},
      // A leading byte-order mark is skipped.
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      // Numbers of any size are kept as written; nothing converts them.
      {R"({"n":1e400,"m":-1e400,"big":123456789012345678901234567890})",
       R"({"n":1e400,"m":-1e400,"big":123456789012345678901234567890})"},
      // Escapes resolve; a surrogate pair is one code point.
      {R"("\" \\ \/ \b\f\n\r\t \u00e9 \u20AC \ud83d\ude00")",
       "\"\\\" \\\\ / \b\f\n\r\t \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {R"("\u0000")", std::string_view("\"\0\"", 3)},
      // An escaped surrogate without its partner reads as U+FFFD.
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"("a\udc00b")", "\"a\xEF\xBF\xBD" "b\""},
      {R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
      {R"("\ud800\n")", "\"\xEF\xBF\xBD\n\""},
      {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},
      // Bytes that are not valid UTF-8 stay as they are.
      {"\"caf\xE9\"", "\"caf\xE9\""},
      {"{\"\xFF\":\"\xC3\"}", "{\"\xFF\":\"\xC3\"}"},
      {"\"\xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF\"", "\"\xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF\""},
      // Repeated names keep every occurrence, in order.
      {R"({"a":1,"A":2,"a":null})", R"({"a":1,"A":2,"a":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Document(c.text), c.want) << c.text;
}

TEST(ParseJSONDocumentTest, Errors) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"<html><body>Sign in</body></html>", "invalid JSON at byte 1: expected a value, got '<'"},
      {R"({"a":1} x)", "invalid JSON at byte 9: unexpected 'x' after the value"},
      {"{}{}", "invalid JSON at byte 3: unexpected '{' after the value"},
      {"", "invalid JSON at byte 1: unexpected end of input"},
      {"  ", "invalid JSON at byte 3: unexpected end of input"},
      {R"({"a":tru})", "invalid JSON at byte 9: invalid literal"},
      {R"({"a":nul)", "invalid JSON at byte 9: unexpected end of input"},
      {"\xEF\xBB\xBF", "invalid JSON at byte 4: unexpected end of input"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "invalid JSON at byte 4: expected a value, got byte 0xef"},
      {"\f{}", "invalid JSON at byte 1: expected a value, got byte 0x0c"},
      {std::string_view("{}\0", 3), "invalid JSON at byte 3: unexpected byte 0x00 after the value"},
      {std::string_view("{\"a\":\"\0\"}", 9), "invalid JSON at byte 7: unescaped control character byte 0x00 in a string"},
      {"\"a\nb\"", "invalid JSON at byte 3: unescaped control character byte 0x0a in a string"},
      {R"("abc)", "invalid JSON at byte 5: unexpected end of input in a string"},
      {R"("a\)", "invalid JSON at byte 4: unexpected end of input in a string"},
      {R"("\x41")", "invalid JSON at byte 2: invalid escape \\x in a string"},
      {R"("\u12G4")", "invalid JSON at byte 2: invalid \\u escape in a string"},
      {R"("\u12")", "invalid JSON at byte 2: invalid \\u escape in a string"},
      {R"("\ud800\u12")", "invalid JSON at byte 8: invalid \\u escape in a string"},
      {"{a:1}", "invalid JSON at byte 2: expected a member name, got 'a'"},
      {R"({"a" 1})", "invalid JSON at byte 6: expected ':' after a member name, got '1'"},
      {R"({"a":1 "b":2})", "invalid JSON at byte 8: expected ',' or '}' after a member, got '\"'"},
      {R"({"a":1,})", "invalid JSON at byte 8: expected a member name, got '}'"},
      {"[1 2]", "invalid JSON at byte 4: expected ',' or ']' after an element, got '2'"},
      {"[1,]", "invalid JSON at byte 4: expected a value, got ']'"},
      {"[1,", "invalid JSON at byte 4: unexpected end of input"},
      {"-", "invalid JSON at byte 2: invalid number"},
      {"01", "invalid JSON at byte 2: unexpected '1' after the value"},
      {"1.", "invalid JSON at byte 3: invalid number"},
      {"1.e5", "invalid JSON at byte 3: invalid number"},
      {"1e", "invalid JSON at byte 3: invalid number"},
      {"+1", "invalid JSON at byte 1: expected a value, got '+'"},
      {"NaN", "invalid JSON at byte 1: expected a value, got 'N'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Document(c.text), "error: " + std::string(c.want)) << c.text;
    // The check without building agrees.
    const auto checked = CheckJsonDocument(c.text);
    EXPECT_EQ(checked ? "ok" : checked.error().message, c.want) << c.text;
  }
}

TEST(ParseJSONDocumentTest, NestingIsBounded) {
  // The deepest accepted nesting, of arrays and objects alike.
  EXPECT_EQ(Document(Nested(kMaxJsonDepth, "1")), Nested(kMaxJsonDepth, "1"));
  std::string objects;
  for (int i = 0; i < kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJsonDepth, '}');
  EXPECT_TRUE(ParseJsonDocument(objects));
  EXPECT_TRUE(CheckJsonDocument(objects));

  // One level more is refused where it begins, whatever follows.
  const std::string tooDeep = fmt::format("error: invalid JSON at byte {}: nesting deeper than {}", kMaxJsonDepth + 1,
                                          kMaxJsonDepth);
  EXPECT_EQ(Document(Nested(kMaxJsonDepth + 1)), tooDeep);
  EXPECT_EQ(Document("[" + objects + "]"),
            fmt::format("error: invalid JSON at byte {}: nesting deeper than {}", 1 + 5 * (kMaxJsonDepth - 1) + 1,
                        kMaxJsonDepth));
  EXPECT_FALSE(CheckJsonDocument(Nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(ParseFirstJsonValue(Nested(kMaxJsonDepth + 1)));

  // The shape that used to overflow the stack: 100,000 levels inside a
  // catalog-like object, unclosed or closed.
  const std::string deep = R"({"x":)" + Nested(100000) + R"(,"features":[]})";
  EXPECT_EQ(Document(deep), fmt::format("error: invalid JSON at byte {}: nesting deeper than {}",
                                        6 + kMaxJsonDepth - 1, kMaxJsonDepth));
  EXPECT_FALSE(ParseFirstJsonValue(std::string(100000, '[')));
  EXPECT_FALSE(ParseFirstJsonValue(std::string(100000, '{')));
}

TEST(ParseJSONDocumentTest, WideObjectKeepsEveryMember) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += fmt::format("{}\"m{}\":{}", i == 0 ? "" : ",", i % 50000, i);
  text += "}";
  const auto value = ParseJsonDocument(text);
  ASSERT_TRUE(value) << value.error().message;
  ASSERT_EQ(value->members.size(), 100000u);
  EXPECT_EQ(value->members[0].name, "m0");
  EXPECT_EQ(value->members[50000].name, "m0");
  EXPECT_EQ(value->members[99999].value.text, "99999");
}

TEST(FieldMemberTest, EveryOccurrenceIsCheckedAndTheLastNonNullCounts) {
  struct Case {
    std::string_view object;
    std::string_view want;  // the string, or "error: " and the message
  };
  const Case cases[] = {
      {R"({"apiBase":"x"})", "x"},
      {R"({"APIBASE":"x"})", "x"},
      {R"({})", ""},
      {R"({"apiBase":null})", ""},
      // null counts as absent, so it never undoes an earlier string, whether
      // the name is repeated exactly or in other letter case.
      {R"({"apiBase":"x","APIBASE":null})", "x"},
      {R"({"apiBase":"x","apiBase":null})", "x"},
      {R"({"apiBase":null,"apiBase":"y"})", "y"},
      {R"({"apiBase":"x","apibase":"y"})", "y"},
      {R"({"apiBase":"x","apiBase":"y"})", "y"},
      {R"({"apiBase":1})", "error: apiBase: expected string, got number"},
      {R"({"APIBASE":{"a":1}})", "error: APIBASE: expected string, got object"},
      // Every matching member must be a string, not only the last one.
      {R"({"apiBase":true,"apibase":"y"})", "error: apiBase: expected string, got boolean"},
      {R"({"apiBase":true,"apiBase":"y"})", "error: apiBase: expected string, got boolean"},
      {R"({"apiBase":"x","apiBase":[]})", "error: apiBase: expected string, got array"},
      {R"({"apiBasement":1,"apiBase":"x"})", "x"},
      {R"({"apiBase":"caf\u00e9 \ud800"})", "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"{\"apiBase\":\"caf\xE9\"}", "caf\xE9"},
  };
  for (const auto& c : cases) {
    const auto got = StringMember(*ParseFirstJsonValue(c.object), "APIBase");
    EXPECT_EQ(got ? *got : "error: " + got.error().message, c.want) << c.object;
  }
  // Not an object: nothing there.
  const auto none = FieldMember(*ParseFirstJsonValue("[1]"), "a", JsonValue::Type::kObject);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

TEST(LastNonNullMemberTest, ExactNamesOnly) {
  const JsonValue object = *ParseFirstJsonValue(R"({"id":"a","ID":"b","id":null,"Id":"c","key":7,"key":null})");
  ASSERT_NE(LastNonNullMember(object, "id"), nullptr);
  EXPECT_EQ(LastNonNullMember(object, "id")->text, "a");
  EXPECT_EQ(LastNonNullMember(object, "ID")->text, "b");
  EXPECT_EQ(LastNonNullMember(object, "key")->TypeName(), "number");
  EXPECT_EQ(LastNonNullMember(object, "apiKey"), nullptr);
  EXPECT_EQ(LastNonNullMember(*ParseFirstJsonValue(R"(["id"])"), "id"), nullptr);
}

}  // namespace
}  // namespace velmo
