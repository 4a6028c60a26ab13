#pragma once

#include <map>
#include <string>
#include <vector>

namespace velmo::setup {

// The platform's description of an organization's features, as the wizard
// reads it. Decoded once per connect and never changed afterwards; members
// that only the page reads stay in the raw document and are not held here.

struct catalogVar {
  std::string Key;
  std::string Label;
  std::string Type;
  bool Required = false;
  std::string Default;
  bool Secret = false;
};

struct catalogStep {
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

struct catalogFeature {
  std::string ID;
  std::string Name;
  std::vector<catalogVar> Variables;
  std::vector<catalogStep> Steps;
  std::vector<std::string> WritesBack;
};

struct catalogContext {
  std::string OrganizationID;
  std::string TenantID;
  std::string APIBase;
  std::string ScriptBase;
};

struct catalogResponse {
  std::vector<catalogFeature> Features;
  catalogContext Context;
};

}  // namespace velmo::setup
