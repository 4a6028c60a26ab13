#include "run/secret_mask.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json_text.h"
#include "common/utf8.h"

namespace velmo::run {
namespace {

// A secret with every character that has an escaped form: a quote, a
// backslash, a slash, a space, a plus, a percent sign, a character of two
// UTF-8 bytes and one above U+FFFF.
const std::string kAwkward = "Pa\"ss\\wo/rd +50% \xC3\xBC\xF0\x9F\x98\x80!";
const std::string kPlain = "hunter22";

// The forms a text that quotes a secret may give it, written here without
// the masker's help.
std::string Raw(const std::string& s) { return s; }

std::string WizardJson(const std::string& s) {
  std::string out;
  AppendJsonStringContent(out, s);
  return out;
}

// Every non-ASCII character, and the quote, backslash and slash, as \uXXXX.
std::string UnicodeEscaped(const std::string& s, bool upper) {
  std::string out;
  const auto escape = [&](uint32_t code) {
    out += upper ? fmt::format("\\u{:04X}", code) : fmt::format("\\u{:04x}", code);
  };
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\' || c == '/') {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t n = ValidUtf8Length(std::string_view(s).substr(i));
    const uint32_t code = DecodeUtf8(std::string_view(s).substr(i), n);
    if (code > 0xFFFF) {
      escape(0xD800 + ((code - 0x10000) >> 10));
      escape(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      escape(code);
    }
    i += n;
  }
  return out;
}

// Every byte as %XX.
std::string PercentAll(const std::string& s, bool upper) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out += upper ? fmt::format("%{:02X}", b) : fmt::format("%{:02x}", b);
  }
  return out;
}

// As a form field: unreserved bytes as they stand, a space as "+", the rest
// as %XX.
std::string FormEncoded(const std::string& s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

struct Form {
  const char* name;
  std::function<std::string(const std::string&)> encode;
};

const Form kForms[] = {
    {"raw", Raw},
    {"wizard JSON", WizardJson},
    {"\\u lower", [](const std::string& s) { return UnicodeEscaped(s, false); }},
    {"\\u upper", [](const std::string& s) { return UnicodeEscaped(s, true); }},
    {"percent upper", [](const std::string& s) { return PercentAll(s, true); }},
    {"percent lower", [](const std::string& s) { return PercentAll(s, false); }},
    {"form", FormEncoded},
};

TEST(SecretMaskTest, EveryFormAtEveryPlace) {
  const SecretMask mask({kAwkward, kPlain});
  struct Place {
    std::string before;
    std::string after;
  };
  const Place places[] = {{"", ""}, {"before ", ""}, {"", " after"}, {"key=", "&next=1"}, {"\"", "\","}};
  for (const auto& secret : {kAwkward, kPlain}) {
    for (const Form& form : kForms) {
      const std::string encoded = form.encode(secret);
      for (const Place& place : places) {
        const std::string text = place.before + encoded + place.after;
        EXPECT_EQ(mask.Apply(text), place.before + "***" + place.after)
            << form.name << " of " << secret << " in " << text;
      }
      // Twice in one text, and beside the other form.
      EXPECT_EQ(mask.Apply(encoded + encoded), "******") << form.name;
      EXPECT_EQ(mask.Apply("a " + encoded + " b " + encoded + " c"), "a *** b *** c") << form.name;
    }
  }
}

// The characters of base64 text that the secret's bytes alone decide: those
// that stay the same whatever bytes stand around the secret. Found by trying
// other bytes around it, not by working out the bit positions.
struct Base64Case {
  std::string text;   // base64 of before + secret + after
  size_t first = 0;   // the characters the secret alone decides
  size_t end = 0;
};

std::string Base64Of(const std::string& bytes, bool urlSafe) {
  static const char* const kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* const kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* alphabet = urlSafe ? kUrl : kStandard;
  const auto byte = [&bytes](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 0x3F];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    for (int shift = 18; shift >= 6; shift -= 6) out += alphabet[(v >> shift) & 0x3F];
    out += '=';
  }
  return out;
}

Base64Case Base64Around(const std::string& secret, size_t beforeBytes, bool urlSafe) {
  const std::string after = "xyz";
  Base64Case c;
  c.text = Base64Of(std::string("ab").substr(0, beforeBytes) + secret + after, urlSafe);
  std::vector<bool> fixed(c.text.size(), true);
  for (const char fill : {'\x00', '\xff', '\x55', '\xaa'}) {
    const std::string other = Base64Of(std::string(beforeBytes, fill) + secret + std::string(after.size(), fill), urlSafe);
    for (size_t j = 0; j < c.text.size(); ++j) {
      if (other[j] != c.text[j]) fixed[j] = false;
    }
  }
  c.first = 0;
  while (!fixed[c.first]) ++c.first;
  c.end = c.first;
  while (c.end < fixed.size() && fixed[c.end]) ++c.end;
  return c;
}

TEST(SecretMaskTest, Base64AtEachAlignmentInBothAlphabets) {
  const SecretMask mask({kAwkward, kPlain, "abcd"});
  for (const std::string& secret : {kAwkward, kPlain, std::string("abcd")}) {
    for (const size_t before : {size_t{0}, size_t{1}, size_t{2}}) {
      for (const bool urlSafe : {false, true}) {
        const Base64Case c = Base64Around(secret, before, urlSafe);
        ASSERT_GE(c.end - c.first, 4u) << secret;
        const std::string want = c.text.substr(0, c.first) + "***" + c.text.substr(c.end);
        EXPECT_EQ(mask.Apply("data: " + c.text), "data: " + want)
            << secret << ", " << before << " bytes before, " << (urlSafe ? "URL-safe" : "standard");
      }
    }
  }
}

TEST(SecretMaskTest, LeavesEverythingElseAlone) {
  const SecretMask mask({kPlain, "abc", "", kAwkward});
  const std::string untouched[] = {
      "",
      "nothing to see",
      "hunter2",             // one character short
      "hunter2 2",
      "HUNTER22",            // case matters outside escapes
      "%68unter2",           // percent-encoded, but short
      "\\u0068unter2",
      "abc abc abc",         // shorter than 4 bytes: not a secret
      "C:\\Users\\hunter\\22",
      "100% done, a\\b",
      "aHVudGVy",            // base64 of "hunter" alone
  };
  for (const std::string& text : untouched) {
    EXPECT_EQ(mask.Find(text), std::nullopt) << text;
    EXPECT_EQ(mask.Apply(text), text) << text;
  }
  EXPECT_TRUE(SecretMask({"abc", ""}).Empty());
  EXPECT_EQ(SecretMask(std::vector<std::string>{}).Apply("hunter22"), "hunter22");
}

TEST(SecretMaskTest, OverlappingSecretsMaskTheLongest) {
  const SecretMask mask({"hunter22", "hunter22-and-more", "22-and"});
  EXPECT_EQ(mask.Apply("x hunter22-and-more y"), "x *** y");
  EXPECT_EQ(mask.Apply("hunter22hunter22"), "******");
  EXPECT_EQ(mask.Apply("zz22-and"), "zz***");
}

// A line too long for the runner's buffer comes in pieces: a secret that a
// cut splits is masked on both sides of the cut, in each of its forms and at
// every place of the cut.
TEST(SecretMaskTest, SecretsCutBetweenPiecesAreMaskedOnBothSides) {
  const SecretMask mask({kAwkward, kPlain});
  const std::string fill = "~~~~";
  for (const auto& secret : {kAwkward, kPlain}) {
    for (const Form& form : kForms) {
      const std::string encoded = form.encode(secret);
      for (size_t cut = 1; cut < encoded.size(); ++cut) {
        const std::string first = fill + encoded.substr(0, cut);
        const std::string second = encoded.substr(cut) + fill;
        EXPECT_EQ(mask.Apply(first, {.cutBefore = false, .cutAfter = true}), fill + "***")
            << form.name << " cut at " << cut << ": " << first;
        EXPECT_EQ(mask.Apply(second, {.cutBefore = true, .cutAfter = false}), "***" + fill)
            << form.name << " cut at " << cut << ": " << second;
      }
    }
    // A piece in the middle of a long line is masked at both ends.
    const std::string middle = secret.substr(3) + " middle " + secret.substr(0, 3);
    EXPECT_EQ(mask.Apply(middle, {.cutBefore = true, .cutAfter = true}), "*** middle ***") << secret;
  }
  // Where nothing could be cut, nothing more is masked.
  EXPECT_EQ(mask.Apply("~~~~ plain ~~~~", {.cutBefore = true, .cutAfter = true}), "~~~~ plain ~~~~");
  // Whole lines are not masked at their ends.
  EXPECT_EQ(mask.Apply("~~~~ hunt"), "~~~~ hunt");
  EXPECT_EQ(mask.Apply("ter22 ~~~~"), "ter22 ~~~~");
}

}  // namespace
}  // namespace velmo::run
