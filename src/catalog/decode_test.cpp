#include "catalog/decode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmo::catalog {
namespace {

using Json = nlohmann::ordered_json;

// The decoded records as JSON named by field, leaving out every field that
// holds its empty value, so that a case states only what it expects.
template <class Value>
void Put(Json& out, const char* field, const Value& value) {
  if (value != Value{}) out[field] = value;
}

Json Describe(const Step& s) {
  Json out = Json::object();
  Put(out, "ID", s.id);
  Put(out, "Label", s.label);
  Put(out, "Kind", s.kind);
  Put(out, "ScriptURL", s.scriptUrl);
  Put(out, "ScriptSha256", s.scriptSha256);
  Put(out, "ArgsTemplate", s.argsTemplate);
  Put(out, "APIRoute", s.apiRoute);
  Put(out, "APIBodyTemplate", s.apiBodyTemplate);
  Put(out, "RequiresLogin", s.requiresLogin);
  Put(out, "Optional", s.optional);
  Put(out, "ManualInstructions", s.manualInstructions);
  return out;
}

Json Describe(const Variable& v) {
  Json out = Json::object();
  Put(out, "Key", v.key);
  Put(out, "Label", v.label);
  Put(out, "Type", v.type);
  Put(out, "Required", v.required);
  Put(out, "Default", v.defaultValue);
  Put(out, "Secret", v.secret);
  return out;
}

Json Describe(const Feature& f) {
  Json out = Json::object();
  Put(out, "ID", f.id);
  Put(out, "Name", f.name);
  for (const auto& v : f.variables) out["Variables"].push_back(Describe(v));
  for (const auto& s : f.steps) out["Steps"].push_back(Describe(s));
  Put(out, "WritesBack", f.writesBack);
  return out;
}

std::string Describe(const Catalog& c) {
  Json out = Json::object();
  for (const auto& f : c.features) out["Features"].push_back(Describe(f));
  Json context = Json::object();
  Put(context, "OrganizationID", c.context.organizationId);
  Put(context, "TenantID", c.context.tenantId);
  Put(context, "APIBase", c.context.apiBase);
  Put(context, "ScriptBase", c.context.scriptBase);
  if (!context.empty()) out["Context"] = context;
  return out.dump();
}

// The decoded catalog described, or "error: " and the decoder's message.
std::string Decoded(std::string_view document) {
  const auto got = DecodeCatalog(document);
  return got ? Describe(*got) : "error: " + got.error().message;
}

TEST(DecodeCatalogTest, ReadsEveryField) {
  const std::string document = R"({
    "context": {"organizationId": "org-1", "tenantId": "ten-1", "apiBase": "https://p.test/api",
                "scriptBase": "https://s.test/"},
    "features": [{
      "id": "mail", "name": "Mail", "writesBack": ["webhookUrl", "remediationEnabled"],
      "variables": [{"key": "domain", "label": "Domain", "type": "select", "required": true,
                     "default": "a.test", "secret": false}],
      "steps": [
        {"id": "s1", "label": "Create", "kind": "api", "apiRoute": "setup/x",
         "apiBodyTemplate": {"name": "{{domain}}", "on": "true"}, "optional": true},
        {"id": "s2", "label": "Script", "kind": "powershell", "scriptUrl": "https://s.test/a.ps1",
         "scriptSha256": "ABCDEF", "argsTemplate": ["-Domain", "{{domain}}"], "requiresLogin": "exo"},
        {"id": "s3", "kind": "manual", "manualInstructions": "Click <OK> & wait"}
      ]
    }]
  })";
  const auto got = DecodeCatalog(document);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->context.organizationId, "org-1");
  EXPECT_EQ(got->context.tenantId, "ten-1");
  EXPECT_EQ(got->context.apiBase, "https://p.test/api");
  EXPECT_EQ(got->context.scriptBase, "https://s.test/");
  ASSERT_EQ(got->features.size(), 1u);
  const Feature& f = got->features[0];
  EXPECT_EQ(f.id, "mail");
  EXPECT_EQ(f.name, "Mail");
  EXPECT_EQ(f.writesBack, (std::vector<std::string>{"webhookUrl", "remediationEnabled"}));
  ASSERT_EQ(f.variables.size(), 1u);
  EXPECT_EQ(f.variables[0].key, "domain");
  EXPECT_EQ(f.variables[0].label, "Domain");
  EXPECT_EQ(f.variables[0].type, "select");
  EXPECT_TRUE(f.variables[0].required);
  EXPECT_EQ(f.variables[0].defaultValue, "a.test");
  EXPECT_FALSE(f.variables[0].secret);
  ASSERT_EQ(f.steps.size(), 3u);
  EXPECT_EQ(f.steps[0].id, "s1");
  EXPECT_EQ(f.steps[0].label, "Create");
  EXPECT_EQ(f.steps[0].kind, "api");
  EXPECT_EQ(f.steps[0].apiRoute, "setup/x");
  EXPECT_EQ(f.steps[0].apiBodyTemplate, (std::map<std::string, std::string>{{"name", "{{domain}}"}, {"on", "true"}}));
  EXPECT_TRUE(f.steps[0].optional);
  EXPECT_EQ(f.steps[1].scriptUrl, "https://s.test/a.ps1");
  EXPECT_EQ(f.steps[1].scriptSha256, "ABCDEF");
  EXPECT_EQ(f.steps[1].argsTemplate, (std::vector<std::string>{"-Domain", "{{domain}}"}));
  EXPECT_EQ(f.steps[1].requiresLogin, "exo");
  EXPECT_FALSE(f.steps[1].optional);
  EXPECT_EQ(f.steps[2].manualInstructions, "Click <OK> & wait");
}

TEST(DecodeCatalogTest, AcceptedDocuments) {
  struct Case {
    const char* what;
    std::string_view document, want;
  };
  const Case cases[] = {
      {"top-level null is an empty catalog", "null", "{}"},
      {"white space around the value", " \r\n\t{}\n ", "{}"},
      {"null members count as absent", R"({"features":null,"context":null})", "{}"},
      {"names in capitals", R"({"FEATURES":[{"ID":"a","NAME":"A","STEPS":[{"OPTIONAL":true}]}],"Context":{"TENANTID":"t"}})",
       R"({"Features":[{"ID":"a","Name":"A","Steps":[{"Optional":true}]}],"Context":{"TenantID":"t"}})"},
      {"first letter in capitals", R"({"Features":[{"Id":"a","WritesBack":["k"]}]})",
       R"({"Features":[{"ID":"a","WritesBack":["k"]}]})"},
      {"unknown members at every level",
       R"({"version":3,"features":[{"id":"a","extra":{"deep":[1]},"variables":[{"key":"k","whatever":null}],
           "steps":[{"id":"s","future":[true]}]}],"context":{"region":"eu"}})",
       R"({"Features":[{"ID":"a","Variables":[{"Key":"k"}],"Steps":[{"ID":"s"}]}]})"},
      {"page-only members of any type",
       R"({"features":[{"id":"a","icon":7,"description":["x"],"estMinutes":"ten","requiredLogins":"az",
           "recommended":"yes","docHref":false,"prerequisites":{"a":1},
           "variables":[{"key":"k","options":"x","dependsOn":1,"help":null}]}]})",
       R"({"Features":[{"ID":"a","Variables":[{"Key":"k"}]}]})"},
      {"null steps give a feature without steps", R"({"features":[{"id":"a","steps":null}]})",
       R"({"Features":[{"ID":"a"}]})"},
      {"null array elements are empty elements",
       R"({"features":[null,{"id":"b","writesBack":["x",null],"steps":[null,{"argsTemplate":[null,"y"]}]}]})",
       R"({"Features":[{},{"ID":"b","Steps":[{},{"ArgsTemplate":["","y"]}],"WritesBack":["x",""]}]})"},
      {"null body-template values are empty text", R"({"features":[{"steps":[{"apiBodyTemplate":{"a":null,"b":"x"}}]}]})",
       R"({"Features":[{"Steps":[{"APIBodyTemplate":{"a":"","b":"x"}}]}]})"},
      {"null field values leave the field empty", R"({"features":[{"id":null,"steps":[{"optional":null,"kind":null}]}]})",
       R"({"Features":[{"Steps":[{}]}]})"},
      {"the last matching member counts", R"({"features":[{"id":"a","ID":"b","Id":"c"}]})",
       R"({"Features":[{"ID":"c"}]})"},
      {"a repeated name counts where it last occurs", R"({"features":[{"ID":"a","id":"b","ID":"c"}]})",
       R"({"Features":[{"ID":"c"}]})"},
      {"null does not undo an earlier value", R"({"features":[{"id":"a","ID":null}]})", R"({"Features":[{"ID":"a"}]})"},
      {"a repeated record is replaced whole", R"({"context":{"organizationId":"o"},"Context":{"tenantId":"t"}})",
       R"({"Context":{"TenantID":"t"}})"},
      {"repeated body-template keys keep the last", R"({"features":[{"steps":[{"apiBodyTemplate":{"a":"1","a":"2"}}]}]})",
       R"({"Features":[{"Steps":[{"APIBodyTemplate":{"a":"2"}}]}]})"},
      {"body-template keys keep their letter case", R"({"features":[{"steps":[{"apiBodyTemplate":{"Name":"x","name":"y"}}]}]})",
       R"({"Features":[{"Steps":[{"APIBodyTemplate":{"Name":"x","name":"y"}}]}]})"},
      {"unknown kinds are the run's concern", R"({"features":[{"steps":[{"kind":"API"}]}]})",
       R"({"Features":[{"Steps":[{"Kind":"API"}]}]})"},
      {"empty lists", R"({"features":[{"variables":[],"steps":[],"writesBack":[]}]})", R"({"Features":[{}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decoded(c.document), c.want) << c.what;
}

TEST(DecodeCatalogTest, RejectedDocuments) {
  struct Case {
    std::string_view document, want;
  };
  const Case cases[] = {
      // Type mismatches name the place, at any depth.
      {R"({"features":{}})", "features: expected array, got object"},
      {R"({"context":"org-1"})", "context: expected object, got string"},
      {R"({"context":{"organizationId":42}})", "context.organizationId: expected string, got number"},
      {R"({"features":["a"]})", "features[0]: expected object, got string"},
      {R"({"features":[{"id":5}]})", "features[0].id: expected string, got number"},
      {R"({"features":[{"id":"a"},{"name":true}]})", "features[1].name: expected string, got boolean"},
      {R"({"features":[{"writesBack":"k"}]})", "features[0].writesBack: expected array, got string"},
      {R"({"features":[{"writesBack":["a",3]}]})", "features[0].writesBack[1]: expected string, got number"},
      {R"({"features":[{},{"variables":[{"key":"a"},{"required":"yes"}]}]})",
       "features[1].variables[1].required: expected boolean, got string"},
      {R"({"features":[{"variables":[{"secret":1}]}]})", "features[0].variables[0].secret: expected boolean, got number"},
      {R"({"features":[{"steps":[{},{},{"optional":"true"}]}]})",
       "features[0].steps[2].optional: expected boolean, got string"},
      {R"({"features":[{"steps":[{"argsTemplate":[["-x"]]}]}]})",
       "features[0].steps[0].argsTemplate[0]: expected string, got array"},
      {R"({"features":[{"steps":[{"apiBodyTemplate":{"enabled":true}}]}]})",
       "features[0].steps[0].apiBodyTemplate.enabled: expected string, got boolean"},
      {R"({"features":[{"steps":[{"apiBodyTemplate":{"n":1.5}}]}]})",
       "features[0].steps[0].apiBodyTemplate.n: expected string, got number"},
      {R"({"features":[{"steps":[{"apiBodyTemplate":["a"]}]}]})",
       "features[0].steps[0].apiBodyTemplate: expected object, got array"},
      // The member's own spelling is the place named.
      {R"({"Features":[{"Steps":[{"Optional":"true"}]}]})", "Features[0].Steps[0].Optional: expected boolean, got string"},
      // Every matching member is checked, not only the one that counts.
      {R"({"features":[{"id":5,"ID":"ok"}]})", "features[0].id: expected string, got number"},
      // The top-level value must be an object or null.
      {"[]", "top-level value: expected object, got array"},
      {R"("catalog")", "top-level value: expected object, got string"},
      {"42", "top-level value: expected object, got number"},
      {"true", "top-level value: expected object, got boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decoded(c.document), "error: " + std::string(c.want)) << c.document;
}

TEST(DecodeCatalogTest, RejectsWhatIsNotOneJSONValue) {
  using namespace std::string_view_literals;
  const std::string_view documents[] = {
      "",
      "   ",
      "<!DOCTYPE html><html><body>Sign in</body></html>",
      R"({"features":[]} trailing)",
      R"({"features":[]}{})",
      R"({"features":[)",
      "\xEF\xBB\xBF{}",
      "{}\0"sv,  // a NUL byte is not white space
  };
  for (const auto document : documents) {
    const std::string got = Decoded(document);
    EXPECT_TRUE(got.starts_with("error: invalid JSON at byte ")) << document << ": " << got;
  }
  EXPECT_EQ(Decoded("<html>"),
            "error: invalid JSON at byte 1: syntax error while parsing value - invalid literal; last read: '<'");
}

}  // namespace
}  // namespace velmo::catalog
