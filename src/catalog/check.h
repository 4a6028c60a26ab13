#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmo::catalog {

// A catalog checker for authors: reads a catalog document the way the wizard
// reads it and reports every problem, not only the first.
//
// Errors are what makes the wizard refuse the document or a step fail before
// it does anything:
//  - text that is not one JSON value, a top-level value that is neither an
//    object nor null, and every member the wizard reads that holds the wrong
//    JSON type (the rules of decode.h; one such member rejects the document);
//  - an api step without "apiRoute";
//  - a bash or powershell step without "scriptUrl", with one that is not an
//    http:// or https:// address, whose "scriptSha256" is not 64 hexadecimal
//    digits, or whose id holds a path separator;
//  - with a script fetcher: a script that cannot be downloaded, or whose
//    SHA-256 differs from "scriptSha256".
// Warnings are what runs but is most likely not what the author meant:
//  - a catalog without features; member names that match only in other letter
//    case (the wizard reads them, the page does not);
//  - a feature or step id used twice (runs take the first feature; steps share
//    their script files), a variable key used twice;
//  - a step kind other than api, bash, powershell and manual (the step fails
//    when its turn comes); a "requiresLogin" other than az, graph, exo or
//    none, or one on a step that is not a powershell step;
//  - a template (an api step's "apiBodyTemplate" values, a script step's
//    "argsTemplate" entries) naming a key that nothing supplies when the step
//    runs: supplied are the feature's variable keys, organizationId and
//    tenantId, and the results of earlier steps. An api step sets id, key,
//    apiKey and webhookUrl; a script step may set any key through its result
//    markers, so after the first script step every key counts as supplied; a
//    manual step whose instructions begin with a result marker sets that key;
//  - a "{{" without a later "}}" in a template, and "{{" in "apiRoute" or
//    "scriptUrl", which are used as written;
//  - a "writesBack" key that no step of the feature can set (by the rules
//    above: never when the feature has a script step);
//  - a variable that no template of the feature names and no other variable's
//    "dependsOn" names; a variable keyed organizationId or tenantId, which
//    the context's value always replaces.
// A feature whose own members have a type error gets none of the warnings
// that compare its templates, variables and write-back keys: they would
// rest on a document the wizard refuses anyway.

enum class Severity { kError, kWarning };

// "error" or "warning".
std::string_view SeverityName(Severity severity);

struct Finding {
  // Where: "features[3].steps[1].apiRoute", member names as the document
  // spells them, indexes from 0; "" for the document as a whole.
  std::string path;
  Severity severity = Severity::kError;
  std::string message;

  bool operator==(const Finding&) const = default;
};

struct CheckOptions {
  // When set, scripts are fetched: returns the SHA-256 of the script at an
  // address as 64 lower-case hexadecimal digits, or why it could not be
  // fetched. Called once per distinct address, in document order.
  std::function<Result<std::string>(const std::string& url)> scriptDigest;
};

// Every finding: first what reading the members finds (type mismatches and
// names in other letter case, in document order), then the catalog's own
// checks (no features, repeated feature ids), then each feature's checks in
// feature order.
std::vector<Finding> CheckCatalog(std::string_view document, const CheckOptions& options = {});

}  // namespace velmo::catalog
