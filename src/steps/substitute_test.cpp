#include "steps/substitute.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include <fmt/format.h>

#include "common/trim.h"

namespace velmo::steps {
namespace {

using Vars = std::map<std::string, std::string>;

// The substituted text, or "error: " and the message.
std::string Sub(std::string_view tmpl, const Vars& vars) {
  auto out = Substitute(tmpl, vars);
  return out ? *out : "error: " + out.error().message;
}

TEST(SubstituteTest, Placeholders) {
  struct Case {
    std::string tmpl;
    Vars vars;
    std::string want;
  };
  const Case cases[] = {
      {"no placeholders", {}, "no placeholders"},
      {"only }} here", {}, "only }} here"},
      {"Hello {{ name }}!", {{"name", "Ada"}}, "Hello Ada!"},
      {"Hello {{name}}!", {}, "Hello !"},
      {"{{}}", {}, ""},
      {"{{}}", {{"", "E"}}, "E"},
      {"{{}}}", {{"", "E"}}, "E}"},
      {"{{{a}}", {{"a", "A"}}, ""},
      {"{{{a}}", {{"{a", "brace"}}, "brace"},
      {"x}} {{a}}", {{"a", "A"}}, "x}} A"},
      {"{{a {{b}}", {{"a {{b", "joined"}, {"b", "B"}}, "joined"},
      {"{{a}} and {{b", {{"a", "A"}}, "A and {{b"},
      {"{{a}}", {{"a", "{{b}}"}, {"b", "x"}}, "x"},
      {"{{a}}}}", {{"a", "{{"}, {"", "empty-key"}}, "empty-key"},
      {"{{tenantId}}", {{"TenantId", "t"}}, ""},
      {"{{\u00a0tenantId\t}}", {{"tenantId", "t1"}}, "t1"},
      {"{{ two words }}", {{"two words", "kept"}}, "kept"},
      {"a{{x}}b{{y}}c", {{"x", "1"}, {"y", "2"}}, "a1b2c"},
      // A value can form a new placeholder with the text around it.
      {"{{a}}b}}", {{"a", "{{"}, {"b", "B"}}, "B"},
      {"x{{{a}}}", {{"{a", "{"}}, "x{}"},
      // Pairs that span a value and the text after it.
      {"{{a}}{b}}", {{"a", "x{"}, {"b", "B"}}, "xB"},
      {"{{a}}}x", {{"a", "{{k}"}, {"k", "K"}}, "Kx"},
      {"{{a}}} {{b}}", {{"a", "{{k"}, {"k} {{b", "joined"}, {"k", "K"}, {"b", "B"}}, "joined"},
      {"{{a}}b", {{"a", "{"}, {"b", "B"}}, "{b"},
      {"{{a}}{{b}}", {{"a", "{"}, {"{b", "Q"}, {"b", "B"}}, "Q"},
      {"{{a}}{b", {{"a", "{"}}, "{{b"},
      {"{{a}} {{b", {{"a", "{{x}}"}, {"x", "X"}}, "X {{b"},
      {"{{a}}", {{"a", "{{unclosed"}}, "{{unclosed"},
      {"{{a}}}}", {{"a", "{{b}"}, {"b}", "wrong"}, {"b", "right"}}, "right}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sub(c.tmpl, c.vars), c.want) << "template: " << c.tmpl;
}

// The passes exactly as described, copying the whole text each time.
std::optional<std::string> NaiveSubstitute(std::string text, const Vars& vars, int maxPasses) {
  for (int pass = 0; pass < maxPasses; ++pass) {
    const size_t open = text.find("{{");
    if (open == std::string::npos) return text;
    const size_t close = text.find("}}", open);
    if (close == std::string::npos) return text;
    const auto it = vars.find(std::string(TrimSpace(std::string_view(text).substr(open + 2, close - open - 2))));
    text = text.substr(0, open) + (it == vars.end() ? "" : it->second) + text.substr(close + 2);
  }
  return std::nullopt;
}

TEST(SubstituteTest, AgreesWithThePassesOnRandomTemplates) {
  // Short texts of braces, key letters and blanks, where placeholders form
  // across values and the text around them in every way.
  std::mt19937 random(20240611);
  const std::string_view alphabet = "{{{}}} ab";
  auto text = [&](size_t maxLength) {
    std::string out(random() % (maxLength + 1), ' ');
    for (char& c : out) c = alphabet[random() % alphabet.size()];
    return out;
  };
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    const Vars vars = {{"a", text(6)}, {"b", text(6)}, {"", text(3)}, {"a b", text(4)}};
    const std::string tmpl = text(14);
    const auto want = NaiveSubstitute(tmpl, vars, 200);
    if (!want) continue;  // a cycle: the bound is another test's concern
    ++compared;
    ASSERT_EQ(Sub(tmpl, vars), *want) << "template \"" << tmpl << "\" a=\"" << vars.at("a") << "\" b=\""
                                      << vars.at("b") << "\" empty=\"" << vars.at("") << "\"";
  }
  EXPECT_GT(compared, 10000);
}

TEST(SubstituteTest, TemplatesThatNeverFinishFail) {
  const std::string replacements =
      fmt::format("error: template never finishes: stopped after {} replacements", kMaxReplacements);
  const std::string spliced =
      fmt::format("error: template never finishes: stopped after splicing in {} bytes of values", kMaxSplicedBytes);
  std::string mebibyte(1 << 20, 'x');
  mebibyte += "{{a}}";
  struct Case {
    std::string tmpl;
    Vars vars;
    std::string want;
  };
  const Case cases[] = {
      {"{{a}}", {{"a", "{{a}}"}}, replacements},                         // repeats itself
      {"x{{a}}", {{"a", "{{b}}"}, {"b", "y{{a}}{{a}}"}}, replacements},  // grows through another value
      {"{{a}}", {{"a", mebibyte}}, spliced},                             // a MiB more every pass
  };
  for (const auto& c : cases) EXPECT_EQ(Sub(c.tmpl, c.vars), c.want) << c.tmpl;
}

TEST(SubstituteTest, LongTemplatesAndLargeValuesThatEndByThemselvesAreComplete) {
  // Hundreds of thousands of placeholders that each end in one pass are all
  // replaced, with empty values as with short ones.
  std::string tmpl;
  std::string want;
  for (int i = 0; i < 120000; ++i) {
    tmpl += "{{x}}";
    want += "v,";
  }
  EXPECT_EQ(Sub(tmpl, {{"x", ""}}), "");
  EXPECT_EQ(Sub(tmpl, {{"x", "v,"}}), want);

  // A marker value may be a MiB or more; several of them in one template.
  const std::string big(1 << 20, 'b');
  EXPECT_EQ(Sub("{{big}}", {{"big", big}}), big);
  EXPECT_EQ(Sub("<{{big}}|{{ big }}|{{ref}}>", {{"big", big}, {"ref", "{{big}}"}}),
            "<" + big + "|" + big + "|" + big + ">");

  // A chain of values that refer to the next ends by itself, however long.
  Vars chain;
  for (int i = 0; i < 1000; ++i) chain[fmt::format("k{}", i)] = fmt::format("{{{{k{}}}}}", i + 1);
  chain["k1000"] = "end";
  EXPECT_EQ(Sub("{{k0}}", chain), "end");
}

}  // namespace
}  // namespace velmo::steps
