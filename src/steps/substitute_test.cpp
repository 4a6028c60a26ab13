#include "steps/substitute.h"

#include <gtest/gtest.h>

namespace velmo::steps {
namespace {

using Vars = std::map<std::string, std::string>;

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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Substitute(c.tmpl, c.vars), c.want) << "template: " << c.tmpl;
  }
}

TEST(SubstituteTest, CyclicValuesEndPromptly) {
  struct Case {
    std::string tmpl;
    Vars vars;
  };
  const Case cases[] = {
      {"{{a}}", {{"a", "{{a}}"}}},                       // repeats itself
      {"{{a}}", {{"a", "{{b}}"}, {"b", "{{a}}"}}},       // through another value
      {"x{{a}}", {{"a", "{{a}}{{a}}"}}},                 // doubles every pass
      {"{{a}}", {{"a", "long text {{a}} and more"}}},    // grows every pass
  };
  for (const auto& c : cases) {
    const std::string out = Substitute(c.tmpl, c.vars);
    EXPECT_LE(out.size(), kMaxSubstitutedSize) << c.tmpl;
    EXPECT_NE(out.find("{{"), std::string::npos) << "a cut-off text still holds a placeholder: " << c.tmpl;
  }
}

TEST(SubstituteTest, LongTemplatesThatEndByThemselvesAreComplete) {
  // Thousands of placeholders that each end in one pass are all replaced.
  std::string tmpl;
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    tmpl += "{{k}},";
    want += "v,";
  }
  EXPECT_EQ(Substitute(tmpl, {{"k", "v"}}), want);
}

}  // namespace
}  // namespace velmo::steps
