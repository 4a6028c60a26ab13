#pragma once

#include <map>
#include <string>
#include <vector>

namespace velmo::catalog {

// The platform's description of an organization's features, as the wizard
// reads it. Decoded once per connect and never changed afterwards; members
// that only the page reads stay in the raw document and are not held here.

struct Variable {
  std::string Key;
  std::string Label;
  std::string Type;
  bool Required = false;
  std::string Default;
  bool Secret = false;
};

struct Step {
  std::string ID;
  std::string Label;
  std::string Kind;
  std::string ScriptURL;
  std::string ScriptSha256;
  std::vector<std::string> ArgsTemplate;
  std::string APIRoute;
  std::map<std::string, std::string> APIBodyTemplate;
  std::string RequiresLogin;
  bool Optional = false;
  std::string ManualInstructions;
};

struct Feature {
  std::string ID;
  std::string Name;
  std::vector<Variable> Variables;
  std::vector<Step> Steps;
  std::vector<std::string> WritesBack;
};

struct Context {
  std::string OrganizationID;
  std::string TenantID;
  std::string APIBase;
  std::string ScriptBase;
};

struct Catalog {
  std::vector<Feature> Features;
  Context context;
};

}  // namespace velmo::catalog
