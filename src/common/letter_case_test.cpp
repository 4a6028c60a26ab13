#include "common/letter_case.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(LetterCaseTest, OnlyAsciiLettersFold) {
  EXPECT_EQ(Lower("HTTPS://Example.COM:8080/Path"), "https://example.com:8080/path");
  EXPECT_EQ(Lower("@[`{ AZaz09"), "@[`{ azaz09");  // the neighbours of A-Z stay
  EXPECT_EQ(Lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // É stays É

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"X-Api-Key", "x-api-key", true}, {"", "", true},        {".EXE", ".exe", true},
      {"abc", "abd", false},            {"abc", "abcd", false}, {"@", "`", false},
      {"[", "{", false},                {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;

  EXPECT_TRUE(StartsWithIgnoringCase("LOCATION: /x", "location:"));
  EXPECT_FALSE(StartsWithIgnoringCase("Locatio", "location"));
  EXPECT_FALSE(StartsWithIgnoringCase("Content-Location: /x", "location:"));
}

}  // namespace
}  // namespace velmo
