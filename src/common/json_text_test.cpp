#include "common/json_text.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using nlohmann::json;

TEST(EncodeJsonTest, StringsAreHTMLSafeAndValidUTF8) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"quote\" back\\ nl\n tab\t cr\r", R"("quote\" back\\ nl\n tab\t cr\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"/ and \x7f", "\"/ and \x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.input);
    EXPECT_EQ(out, c.want) << "input: " << c.input;
  }
}

TEST(EncodeJsonTest, MapMembersInByteOrderAndNoWhiteSpace) {
  json value = {{"b", 1}, {"a", json::array({true, nullptr, "x"})}, {"B", json::object()}, {"\xc3\xa9", 2}};
  EXPECT_EQ(EncodeJson(value), R"({"B":{},"a":[true,null,"x"],"b":1,)" "\"\xc3\xa9\":2}");
}

TEST(EncodeJsonTest, OrderedValuesKeepInsertionOrder) {
  nlohmann::ordered_json value;
  value["id"] = "s1";
  value["label"] = "<L>";
  value["kind"] = "manual";
  EXPECT_EQ(EncodeJson(value), R"({"id":"s1","label":"\u003cL\u003e","kind":"manual"})");
}

TEST(CompactJsonTest, KeepsOrderAndNumbersEscapesMarkup) {
  const std::string in = " {\n \"z\" : 1.50 , \"a\" : [ 1e3 , \"<&>\" ],\t\"s\":\"a b\\\" \\u003c\u2028\" } \n";
  auto out = CompactJson(in);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, R"({"z":1.50,"a":[1e3,"\u003c\u0026\u003e"],"s":"a b\" \u003c\u2028"})");
}

TEST(CompactJsonTest, RejectsWhatIsNotOneValue) {
  for (const std::string& bad : {std::string(""), std::string("{"), std::string("{} {}"), std::string("nul"),
                                std::string("<html>"), std::string("{\"a\":1,}"), std::string("\xEF\xBB\xBF{}"),
                                std::string("{}\0trailing", 11)}) {
    EXPECT_FALSE(CompactJson(bad)) << bad;
  }
  auto null = CompactJson(" null ");
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, "null");
}

}  // namespace
}  // namespace velmo
