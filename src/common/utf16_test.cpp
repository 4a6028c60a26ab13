#include "common/utf16.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

// The code units of a wide string, as numbers, for readable failures.
std::vector<uint32_t> Units(const std::wstring& wide) {
  std::vector<uint32_t> out;
  for (wchar_t c : wide) out.push_back(static_cast<uint32_t>(c));
  return out;
}

TEST(Utf16Test, ValidTextGoesThereAndBack) {
  struct Case {
    std::string utf8;
    std::vector<uint32_t> units;
  };
  const Case cases[] = {
      {"", {}},
      {"C:\\x", {'C', ':', '\\', 'x'}},
      {"caf\xC3\xA9", {'c', 'a', 'f', 0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},                              // three bytes
      {"\xEF\xBF\xBF", {0xFFFF}},                              // the last unit without a pair
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},                  // a pair
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},                  // U+10FFFF
      {"a\xF0\x90\x80\x80z", {'a', 0xD800, 0xDC00, 'z'}},      // U+10000
      {std::string("nul\0inside", 10), {'n', 'u', 'l', 0, 'i', 'n', 's', 'i', 'd', 'e'}},
  };
  for (const auto& c : cases) {
    const std::wstring wide = ToWide(c.utf8);
    EXPECT_EQ(Units(wide), c.units) << c.utf8;
    EXPECT_EQ(ToUtf8(wide), c.utf8) << c.utf8;
  }
}

TEST(Utf16Test, BrokenInputBecomesReplacementCharacters) {
  struct ToWideCase {
    std::string utf8;
    std::vector<uint32_t> units;
  };
  const ToWideCase narrow[] = {
      {"\xFF", {0xFFFD}},
      {"a\xC3", {'a', 0xFFFD}},                          // cut short
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},                    // overlong, byte by byte
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},        // an encoded surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\x80z", {0xFFFD, 'z'}},
  };
  for (const auto& c : narrow) EXPECT_EQ(Units(ToWide(c.utf8)), c.units) << c.utf8;

  struct ToUtf8Case {
    std::wstring wide;
    std::string utf8;
  };
  const ToUtf8Case wide[] = {
      {std::wstring{wchar_t(0xD83D)}, "\xEF\xBF\xBD"},                   // a lone high surrogate at the end
      {std::wstring{wchar_t(0xD83D), L'x'}, "\xEF\xBF\xBDx"},           // followed by no low one
      {std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // the wrong order
  };
  for (const auto& c : wide) EXPECT_EQ(ToUtf8(c.wide), c.utf8) << Units(c.wide).size();
}

}  // namespace
}  // namespace velmo
