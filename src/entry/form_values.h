#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmo::entry {

// What a run from the command line sends for a feature's variables: the
// values the page's form would send had the operator typed the given ones.
struct FormValues {
  std::map<std::string, std::string> variables;  // as the run request's "variables"
  std::vector<std::string> missing;              // required variables left empty: "key (label)"
};

// Works out the values from the feature and context as the catalog holds
// them (read as leniently as the page reads them) and the operator's values
// by key. A variable without a given value starts as the form starts it: a
// select at its default when that is one of its options, else at its first
// option; a boolean at "true" only for the default "true", else "false";
// anything else at its default with its {{auto:...}} tokens resolved
// (ResolveAuto). A variable whose "dependsOn" names another variable's value
// is sent only when that variable's value (given or not) is it. Values are
// trimmed; a required one that is empty is missing, unless its default holds
// "{{auto".
FormValues ResolveFormValues(const nlohmann::json& feature, const nlohmann::json& context,
                             std::string_view subscriptionId, const std::map<std::string, std::string>& given);

// A default with its {{auto:...}} tokens resolved as the page resolves them:
// the first {{auto:velmo-subscription}} becomes the subscription id, the first
// {{auto:create}} nothing, and every other token its inner text with each
// "<orgslug>" replaced by the organization's slug (its id's ASCII letters and
// digits, the first 12, lower case; "org" when the context has no id).
std::string ResolveAuto(std::string_view text, const nlohmann::json& context, std::string_view subscriptionId);

}  // namespace velmo::entry
