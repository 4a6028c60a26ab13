#pragma once

#include <map>
#include <string>
#include <vector>

namespace velmo::catalog {

// The platform's description of an organization's features, as the wizard
// reads it. Decoded once per connect and never changed afterwards; members
// that only the page reads stay in the raw document and are not held here.

struct Variable {
  std::string key;
  std::string label;
  std::string type;
  bool required = false;
  std::string defaultValue;
  bool secret = false;
};

struct Step {
  std::string id;
  std::string label;
  std::string kind;
  std::string scriptUrl;
  std::string scriptSha256;
  std::vector<std::string> argsTemplate;
  std::string apiRoute;
  std::map<std::string, std::string> apiBodyTemplate;
  std::string requiresLogin;
  bool optional = false;
  std::string manualInstructions;
};

struct Feature {
  std::string id;
  std::string name;
  std::vector<Variable> variables;
  std::vector<Step> steps;
  std::vector<std::string> writesBack;
};

struct Context {
  std::string organizationId;
  std::string tenantId;
  std::string apiBase;
  std::string scriptBase;
};

struct Catalog {
  std::vector<Feature> features;
  Context context;
};

}  // namespace velmo::catalog
