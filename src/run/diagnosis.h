#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/run.h"

namespace velmo::run {

// What the wizard can tell the operator about a failed step: the likely cause
// and what to do about it, both short English sentences meant to be shown as
// they are. `rule` names the table row that found it (for tests and logs; it is
// not part of any reply).
struct Diagnosis {
  std::string cause;
  std::string fix;
  std::string_view rule;

  friend bool operator==(const Diagnosis&, const Diagnosis&) = default;
};

// A row of the table of known failures: the texts that mark it (any one
// suffices; compared without regard to letter case or white space, so that a
// message broken over lines still matches, and a text that ends in a digit
// only where no digit follows), the cause and the fix. In the cause and fix,
// "{name}" stands for the command or module the output names, "{install}" for
// how to get that command, and "{scope}" for the execution-policy scope the
// output names (", set by ..." or nothing).
struct DiagnosisRule {
  // Rows that explain the same failure; of one family the first row that
  // matches speaks for it.
  enum class Family {
    kExecutionPolicy,
    kLanguageMode,
    kModuleMissing,
    kCommandMissing,
    kTls,
    kProxyAuth,
    kConditionalAccess,
    kCodeExpired,
    kConsent,
    kMfa,
    kUserNotFound,
    kAppNotFound,
  };
  // What a row needs named in the output besides its texts: with kCommand or
  // kModule the row matches only when the output names one.
  enum class Names { kNothing, kCommand, kModule, kPolicyScope };

  std::string_view id;
  Family family;
  std::vector<std::string_view> anyOf;
  std::string_view cause;
  std::string_view fix;
  Names names = Names::kNothing;
  // When not empty, one of these must also be in the text.
  std::vector<std::string_view> alsoOneOf = {};
};

// The table, in the order rows are tried.
const std::vector<DiagnosisRule>& DiagnosisRules();

// The diagnosis of a failure from its error message and the last lines of its
// output (oldest first), or nothing when no row matches. When rows of several
// families match, the family whose text comes last in the output (the error
// counting as after it) is the one reported: the failure that ended the step.
std::optional<Diagnosis> Diagnose(std::string_view error, const std::vector<std::string>& lastLines);

// How many of a step's last output lines are looked at, and how much of each.
inline constexpr size_t kDiagnosisLines = 60;
inline constexpr size_t kDiagnosisLineSize = 2048;

// The diagnosis of a step of a snapshot: only for a step that failed (and was
// not cancelled), from its error and the last kDiagnosisLines lines of its
// output (secrets there are already masked).
std::optional<Diagnosis> DiagnoseStep(const RunSnapshot::Step& step);

}  // namespace velmo::run
