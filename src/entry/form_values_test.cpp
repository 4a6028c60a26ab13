#include "entry/form_values.h"

#include <gtest/gtest.h>

namespace velmo::entry {
namespace {

using nlohmann::json;

constexpr std::string_view kSubscription = "11111111-2222-3333-4444-555555555555";

TEST(FormValuesTest, DefaultsResolveAsThePageResolvesThem) {
  const json org = {{"organizationId", "Contoso-Ltd_2024-EU!"}};
  const struct {
    std::string text;
    json context;
    std::string want;
  } cases[] = {
      {"plain", org, "plain"},
      {"{{auto:create}}", org, ""},
      {"{{auto:create}}-{{auto:create}}", org, "-create"},
      {"{{auto:velmo-subscription}}/{{auto:velmo-subscription}}", org,
       std::string(kSubscription) + "/velmo-subscription"},
      {"{{auto:velmo-<orgslug>-rg}}", org, "velmo-contosoltd20-rg"},
      {"<orgslug> {{auto:<orgslug>}}", json::object(), "<orgslug> org"},
      {"{{auto:}}x", org, "x"},
      {"{{auto:a}b}}", org, "{{auto:a}b}}"},
      {"{{auto x}}", org, "{{auto x}}"},
      {"{{auto:<orgslug>}}", json{{"organizationId", "--"}}, ""},
      {"{{auto:<orgslug>}}", json{{"organizationId", nullptr}}, "org"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveAuto(c.text, c.context, kSubscription), c.want) << c.text;
  }
}

TEST(FormValuesTest, ValuesAreThoseTheFormWouldSend) {
  const json feature = json::parse(R"({"variables": [
    {"key": "name", "label": "Name", "required": true},
    {"key": "rg", "label": "Group", "default": "{{auto:velmo-<orgslug>}}", "required": true},
    {"key": "created", "label": "Created", "default": "{{auto:create}}", "required": true},
    {"key": "mode", "label": "Mode", "type": "select", "default": "nope",
     "options": [{"value": "basic", "label": "Basic"}, {"value": "full", "label": "Full"}]},
    {"key": "fullOnly", "label": "Full only", "required": true, "dependsOn": {"key": "mode", "value": "full"}},
    {"key": "flag", "label": "Flag", "type": "boolean", "default": "True"},
    {"key": "on", "label": "On", "type": "boolean", "default": "true"},
    {"key": "pw", "label": "Password", "type": "password", "required": true},
    {"key": "empty", "label": "Empty", "type": "select"}
  ]})");
  const json context = {{"organizationId", "Org1"}};
  const struct {
    std::string name;
    std::map<std::string, std::string> given;
    std::map<std::string, std::string> want;
    std::vector<std::string> missing;
  } cases[] = {
      {"nothing given",
       {},
       {{"rg", "velmo-org1"}, {"created", ""}, {"mode", "basic"}, {"flag", "false"}, {"on", "true"}, {"empty", ""}},
       {"name (Name)", "pw (Password)"}},
      {"everything given, spaces trimmed, a dependent row shown",
       {{"name", "  n  "}, {"pw", "secret"}, {"mode", "full"}, {"fullOnly", "x"}, {"created", "c"}},
       {{"name", "n"},
        {"rg", "velmo-org1"},
        {"created", "c"},
        {"mode", "full"},
        {"fullOnly", "x"},
        {"flag", "false"},
        {"on", "true"},
        {"pw", "secret"},
        {"empty", ""}},
       {}},
      {"a dependent row left empty is missing only when shown",
       {{"name", "n"}, {"pw", "p"}, {"mode", "full"}},
       {{"name", "n"}, {"rg", "velmo-org1"}, {"created", ""}, {"mode", "full"}, {"flag", "false"}, {"on", "true"},
        {"pw", "p"}, {"empty", ""}},
       {"fullOnly (Full only)"}},
      {"a hidden row's value is not sent",
       {{"name", "n"}, {"pw", "p"}, {"fullOnly", "x"}, {"rg", " "}},
       {{"name", "n"}, {"rg", ""}, {"created", ""}, {"mode", "basic"}, {"flag", "false"}, {"on", "true"},
        {"pw", "p"}, {"empty", ""}},
       {}},
  };
  for (const auto& c : cases) {
    const FormValues values = ResolveFormValues(feature, context, kSubscription, c.given);
    EXPECT_EQ(values.variables, c.want) << c.name;
    EXPECT_EQ(values.missing, c.missing) << c.name;
  }
}

TEST(FormValuesTest, LooseCatalogMembersAreReadAsThePageReadsThem) {
  // Not a list of variables, variables that are not objects, numbers as
  // defaults, a select whose first option has no value.
  EXPECT_TRUE(ResolveFormValues(json{{"variables", "x"}}, json(), kSubscription, {}).variables.empty());
  const json feature = json::parse(R"({"variables": [
    7, {"key": 5, "default": 12}, {"key": "s", "type": "select", "options": [{"label": "no value"}]},
    {"key": "zero", "default": 0, "required": 1}]})");
  const FormValues values = ResolveFormValues(feature, json(), kSubscription, {});
  EXPECT_EQ(values.variables, (std::map<std::string, std::string>{{"", ""}, {"5", "12"}, {"s", ""}}));
  EXPECT_EQ(values.missing, std::vector<std::string>{"zero ()"});
}

}  // namespace
}  // namespace velmo::entry
