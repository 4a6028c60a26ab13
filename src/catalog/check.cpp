#include "catalog/check.h"

#include <map>
#include <optional>
#include <set>
#include <span>

#include <fmt/format.h>

#include "common/json_read.h"
#include "common/letter_case.h"
#include "common/quote.h"
#include "common/trim.h"

namespace velmo::catalog {
namespace {

using Json = JsonValue;

constexpr std::string_view kKinds[] = {"api", "bash", "powershell", "manual"};
constexpr std::string_view kSignIns[] = {"az", "graph", "exo"};
// What an api step keeps of the platform's reply as results.
constexpr std::string_view kApiResults[] = {"key", "apiKey", "id", "webhookUrl"};
// Keys of the variable map that come from the catalog's context.
constexpr std::string_view kContextKeys[] = {"organizationId", "tenantId"};

// A string member as it was read: its text, where it stood, and whether it
// was there at all.
struct Text {
  enum class State { kAbsent, kText, kMistyped };
  State state = State::kAbsent;
  std::string value;
  std::string path;

  bool Mistyped() const { return state == State::kMistyped; }
  // Absent, null or empty (but not of the wrong type).
  bool Missing() const { return state != State::kMistyped && value.empty(); }
  bool HasText() const { return state == State::kText && !value.empty(); }
};

struct StepModel {
  std::string path;
  Text id, kind, scriptUrl, scriptSha256, apiRoute, requiresLogin, manualInstructions;
  std::vector<Text> args;
  std::vector<Text> body;  // by member name, in byte order, as the wizard's map holds them
};

struct VariableModel {
  std::string path;
  Text key;
  std::string dependsOnKey;  // "dependsOn"."key", read leniently as the page reads it
};

struct FeatureModel {
  std::string path;
  Text id;
  std::vector<VariableModel> variables;
  std::vector<StepModel> stepList;
  std::vector<Text> writesBack;
  size_t typeErrors = 0;
};

std::string Member(const std::string& where, std::string_view name) {
  return where.empty() ? std::string(name) : fmt::format("{}.{}", where, name);
}

std::string Element(const std::string& where, size_t index) { return fmt::format("{}[{}]", where, index); }

// Where a finding about a field goes: where the member stood, or where it
// belongs when it is absent.
std::string Where(const Text& field, const std::string& owner, std::string_view name) {
  return field.state == Text::State::kAbsent ? Member(owner, name) : field.path;
}

bool Contains(std::span<const std::string_view> list, std::string_view value) {
  for (const auto item : list) {
    if (item == value) return true;
  }
  return false;
}

bool IsScriptKind(std::string_view kind) { return kind == "bash" || kind == "powershell"; }

bool IsSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// An http:// or https:// address with a host, the only kind a download takes.
bool IsWebAddress(std::string_view url) {
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (url.size() < scheme.size() || !EqualIgnoringCase(url.substr(0, scheme.size()), scheme)) continue;
    const std::string_view rest = url.substr(scheme.size());
    return !rest.empty() && rest.find_first_of("/?#") != 0;
  }
  return false;
}

// The key that an output entry sets when it is a result marker line (the rule
// of run/result_marker.h: the marker, then a key, "=" and a value, trimmed).
std::optional<std::string> ResultMarkerKey(std::string_view entry) {
  constexpr std::string_view kMarker = "##VELMO-RESULT##";
  if (!entry.starts_with(kMarker)) return std::nullopt;
  const std::string_view rest = TrimSpace(entry.substr(kMarker.size()));
  const size_t eq = rest.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return std::string(TrimSpace(rest.substr(0, eq)));
}

// The keys a template names, read as the substitution reads the template's
// own text: each "{{" pairs with the first "}}" after it, and the key between
// them is trimmed. unclosed is set when a "{{" has no "}}" after it.
struct Placeholders {
  std::vector<std::string> keys;
  bool unclosed = false;
};

Placeholders FindPlaceholders(std::string_view tmpl) {
  Placeholders found;
  size_t from = 0;
  while (true) {
    const size_t open = tmpl.find("{{", from);
    if (open == std::string_view::npos) return found;
    const size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      found.unclosed = true;
      return found;
    }
    found.keys.emplace_back(TrimSpace(tmpl.substr(open + 2, close - open - 2)));
    from = close + 2;
  }
}

// Reads the document's members the way decode.cpp does, noting every type
// mismatch instead of stopping at the first, into the models above.
class Reader {
 public:
  explicit Reader(std::vector<Finding>& findings) : findings_(findings) {}

  std::vector<FeatureModel> ReadCatalog(const Json& document, Text& featuresField) {
    std::vector<FeatureModel> features;
    ForEachField(document, "", kCatalogFields, [&](std::string_view field, const std::string& path, const Json& v) {
      if (field == "features") {
        const bool read = ReadList(v, path, features, &Reader::ReadFeature);
        featuresField = {read ? Text::State::kText : Text::State::kMistyped, "", path};
      } else {
        ReadContext(v, path);
      }
    });
    return features;
  }

 private:
  static constexpr std::string_view kCatalogFields[] = {"features", "context"};
  static constexpr std::string_view kContextFields[] = {"organizationId", "tenantId", "apiBase", "scriptBase"};
  static constexpr std::string_view kFeatureFields[] = {"id", "name", "variables", "steps", "writesBack"};
  static constexpr std::string_view kVariableFields[] = {"key", "label", "type", "required", "default", "secret"};
  static constexpr std::string_view kStepFields[] = {
      "id",       "label",           "kind",          "scriptUrl", "scriptSha256",      "argsTemplate",
      "apiRoute", "apiBodyTemplate", "requiresLogin", "optional",  "manualInstructions"};

  void TypeMismatch(const std::string& path, std::string_view expected, const Json& got) {
    ++typeErrors_;
    findings_.push_back({path, Severity::kError, fmt::format("expected {}, got {}", expected, got.TypeName())});
  }

  // Calls read(field, path, value) for every member of object that names one
  // of fields and is not null, in document order, repeated names included.
  // A member that matches only in other letter case is read all the same, and
  // noted: the page reads exact names only.
  template <class Read>
  void ForEachField(const Json& object, const std::string& where, std::span<const std::string_view> fields,
                    Read&& read) {
    for (const auto& [name, value] : object.members) {
      for (const std::string_view field : fields) {
        if (!EqualIgnoringCase(name, field)) continue;
        const std::string path = Member(where, name);
        if (name != field) {
          findings_.push_back({path, Severity::kWarning,
                               fmt::format("read as {} by the wizard, but the page reads only that exact name",
                                           Quote(field))});
        }
        if (!value.IsNull()) read(field, path, value);
        break;
      }
    }
  }

  bool ExpectObject(const Json& value, const std::string& path) {
    if (value.IsObject()) return true;
    TypeMismatch(path, "object", value);
    return false;
  }

  void ReadString(const Json& value, const std::string& path, Text& out) {
    if (!value.IsString()) {
      TypeMismatch(path, "string", value);
      // A valid occurrence elsewhere under the same name still counts.
      if (out.state == Text::State::kAbsent) out = {Text::State::kMistyped, "", path};
      return;
    }
    out = {Text::State::kText, value.text, path};
  }

  void ReadBoolean(const Json& value, const std::string& path) {
    if (!value.IsBoolean()) TypeMismatch(path, "boolean", value);
  }

  // A list: false when the value is not an array. A null element is an
  // empty element.
  template <class T, class ReadOne>
  bool ReadList(const Json& value, const std::string& path, std::vector<T>& out, ReadOne readOne) {
    if (!value.IsArray()) {
      TypeMismatch(path, "array", value);
      return false;
    }
    out.clear();
    for (size_t i = 0; i < value.elements.size(); ++i) {
      out.push_back((this->*readOne)(value.elements[i], Element(path, i)));
    }
    return true;
  }

  Text ReadListString(const Json& value, const std::string& path) {
    Text text{Text::State::kText, "", path};
    if (!value.IsNull()) ReadString(value, path, text);
    return text;
  }

  void ReadStringMap(const Json& value, const std::string& path, std::vector<Text>& out) {
    if (!ExpectObject(value, path)) return;
    // The last string under a name counts; a null gives the empty text.
    std::map<std::string, Text> entries;
    for (const auto& [name, member] : value.members) {
      Text& entry = entries[name];
      if (entry.state == Text::State::kAbsent) entry = {Text::State::kText, "", Member(path, name)};
      if (!member.IsNull()) ReadString(member, Member(path, name), entry);
    }
    out.clear();
    for (auto& [name, entry] : entries) out.push_back(std::move(entry));
  }

  void ReadContext(const Json& value, const std::string& path) {
    if (!ExpectObject(value, path)) return;
    ForEachField(value, path, kContextFields, [&](std::string_view, const std::string& memberPath, const Json& v) {
      Text ignored;
      ReadString(v, memberPath, ignored);
    });
  }

  FeatureModel ReadFeature(const Json& value, const std::string& path) {
    FeatureModel feature;
    feature.path = path;
    const size_t errorsBefore = typeErrors_;
    if (!value.IsNull() && ExpectObject(value, path)) {
      ForEachField(value, path, kFeatureFields, [&](std::string_view field, const std::string& p, const Json& v) {
        if (field == "id") {
          ReadString(v, p, feature.id);
        } else if (field == "name") {
          Text ignored;
          ReadString(v, p, ignored);
        } else if (field == "variables") {
          ReadList(v, p, feature.variables, &Reader::ReadVariable);
        } else if (field == "steps") {
          ReadList(v, p, feature.stepList, &Reader::ReadStep);
        } else {
          ReadList(v, p, feature.writesBack, &Reader::ReadListString);
        }
      });
    }
    feature.typeErrors = typeErrors_ - errorsBefore;
    return feature;
  }

  VariableModel ReadVariable(const Json& value, const std::string& path) {
    VariableModel variable;
    variable.path = path;
    if (value.IsNull() || !ExpectObject(value, path)) return variable;
    ForEachField(value, path, kVariableFields, [&](std::string_view field, const std::string& p, const Json& v) {
      if (field == "key") {
        ReadString(v, p, variable.key);
      } else if (field == "required" || field == "secret") {
        ReadBoolean(v, p);
      } else {
        Text ignored;
        ReadString(v, p, ignored);
      }
    });
    // Only the page reads "dependsOn", by its exact names; the wizard never
    // examines it.
    if (const Json* dependsOn = LastNonNullMember(value, "dependsOn"); dependsOn && dependsOn->IsObject()) {
      if (const Json* key = LastNonNullMember(*dependsOn, "key"); key && key->IsString()) {
        variable.dependsOnKey = key->text;
      }
    }
    return variable;
  }

  StepModel ReadStep(const Json& value, const std::string& path) {
    StepModel step;
    step.path = path;
    if (value.IsNull() || !ExpectObject(value, path)) return step;
    ForEachField(value, path, kStepFields, [&](std::string_view field, const std::string& p, const Json& v) {
      if (field == "optional") {
        ReadBoolean(v, p);
      } else if (field == "argsTemplate") {
        ReadList(v, p, step.args, &Reader::ReadListString);
      } else if (field == "apiBodyTemplate") {
        ReadStringMap(v, p, step.body);
      } else {
        Text ignored;
        Text& out = field == "id"                   ? step.id
                    : field == "kind"               ? step.kind
                    : field == "scriptUrl"          ? step.scriptUrl
                    : field == "scriptSha256"       ? step.scriptSha256
                    : field == "apiRoute"           ? step.apiRoute
                    : field == "requiresLogin"      ? step.requiresLogin
                    : field == "manualInstructions" ? step.manualInstructions
                                                    : ignored;
        ReadString(v, p, out);
      }
    });
    return step;
  }

  std::vector<Finding>& findings_;
  size_t typeErrors_ = 0;
};

// The checks of one feature, once its members have been read.
class FeatureChecker {
 public:
  FeatureChecker(const FeatureModel& feature, std::vector<Finding>& findings, const CheckOptions& options,
                 std::map<std::string, Result<std::string>>& digests)
      : feature_(feature), findings_(findings), options_(options), digests_(digests) {}

  void Run() {
    CheckSteps();
    // Comparing names across the feature means little while the wizard
    // refuses the document: the lists may be incomplete.
    if (feature_.typeErrors > 0) return;
    CheckTemplates();
    CheckWritesBack();
    CheckVariables();
  }

 private:
  void Error(std::string path, std::string message) {
    findings_.push_back({std::move(path), Severity::kError, std::move(message)});
  }
  void Warn(std::string path, std::string message) {
    findings_.push_back({std::move(path), Severity::kWarning, std::move(message)});
  }

  void CheckSteps() {
    std::map<std::string, size_t> ids;
    for (size_t i = 0; i < feature_.stepList.size(); ++i) {
      const StepModel& step = feature_.stepList[i];
      if (step.id.HasText()) {
        const auto [first, inserted] = ids.emplace(step.id.value, i);
        if (!inserted) {
          Warn(step.id.path, fmt::format("{} is also the id of steps[{}]", Quote(step.id.value), first->second));
        }
      }
      CheckKind(step);
      CheckSignIn(step);
    }
  }

  void CheckKind(const StepModel& step) {
    if (step.kind.Mistyped()) return;
    const std::string& kind = step.kind.value;
    if (kind == "api") {
      CheckApiStep(step);
    } else if (IsScriptKind(kind)) {
      CheckScriptStep(step);
    } else if (kind != "manual") {
      std::string message = step.kind.Missing() ? std::string("missing") : "unknown step kind " + Quote(kind);
      message += ": the step fails when its turn comes";
      std::string hint = " (the kinds are api, bash, powershell and manual)";
      for (const std::string_view known : kKinds) {
        if (EqualIgnoringCase(kind, known)) hint = fmt::format(" (did you mean {}?)", Quote(known));
      }
      Warn(Where(step.kind, step.path, "kind"), message + hint);
    }
  }

  void CheckApiStep(const StepModel& step) {
    if (step.apiRoute.Missing()) Error(Where(step.apiRoute, step.path, "apiRoute"), "missing for an api step");
    if (step.apiRoute.value.find("{{") != std::string::npos) {
      Warn(step.apiRoute.path, "\"{{\" is not replaced here: the route is used as written");
    }
  }

  void CheckScriptStep(const StepModel& step) {
    const std::string forKind = fmt::format("for a {} step", step.kind.value);
    const bool urlUsable = IsWebAddress(step.scriptUrl.value);
    if (step.scriptUrl.Missing()) {
      Error(Where(step.scriptUrl, step.path, "scriptUrl"), "missing " + forKind);
    } else if (!step.scriptUrl.Mistyped() && !urlUsable) {
      Error(step.scriptUrl.path, fmt::format("{} is not an http:// or https:// address", Quote(step.scriptUrl.value)));
    }
    if (step.scriptUrl.value.find("{{") != std::string::npos) {
      Warn(step.scriptUrl.path, "\"{{\" is not replaced here: the address is used as written");
    }

    // The script itself, when asked for: whether it downloads, and its digest.
    std::optional<std::string> digest;
    if (options_.scriptDigest && urlUsable) {
      auto it = digests_.find(step.scriptUrl.value);
      if (it == digests_.end()) it = digests_.emplace(step.scriptUrl.value, options_.scriptDigest(step.scriptUrl.value)).first;
      if (it->second) {
        digest = *it->second;
      } else {
        Error(step.scriptUrl.path, "cannot be downloaded: " + it->second.error().message);
      }
    }
    const std::string digestNote = digest ? fmt::format("; the script's SHA-256 is {}", *digest) : "";
    if (step.scriptSha256.Missing()) {
      Error(Where(step.scriptSha256, step.path, "scriptSha256"), "missing " + forKind + digestNote);
    } else if (!step.scriptSha256.Mistyped() && !IsSha256Hex(step.scriptSha256.value)) {
      Error(step.scriptSha256.path,
            fmt::format("{} is not 64 hexadecimal digits{}", Quote(step.scriptSha256.value), digestNote));
    } else if (digest && !step.scriptSha256.Mistyped() && !EqualIgnoringCase(*digest, step.scriptSha256.value)) {
      Error(step.scriptSha256.path, fmt::format("does not match the script, whose SHA-256 is {}", *digest));
    }

    if (step.id.value.find_first_of("/\\") != std::string::npos) {
      Error(step.id.path,
            fmt::format("{} holds a path separator: a script step's id names its script file", Quote(step.id.value)));
    }
  }

  void CheckSignIn(const StepModel& step) {
    const Text& login = step.requiresLogin;
    if (login.Missing() || login.value == "none") return;
    if (!Contains(kSignIns, login.value)) {
      Warn(login.path, fmt::format("unknown sign-in {}: no sign-in is made (the sign-ins are az, graph and exo)",
                                   Quote(login.value)));
    } else if (!step.kind.Mistyped() && step.kind.value != "powershell") {
      Warn(login.path, "ignored: only powershell steps sign in");
    }
  }

  // The templates a step fills when it runs.
  static const std::vector<Text>* TemplatesUsed(const StepModel& step) {
    if (step.kind.value == "api") return &step.body;
    if (IsScriptKind(step.kind.value)) return &step.args;
    return nullptr;
  }

  void CheckTemplates() {
    std::set<std::string, std::less<>> supplied(kContextKeys, kContextKeys + std::size(kContextKeys));
    for (const auto& variable : feature_.variables) supplied.insert(variable.key.value);
    bool anyKey = false;  // a script step has run: it may have set any key
    for (const StepModel& step : feature_.stepList) {
      if (const std::vector<Text>* templates = TemplatesUsed(step)) {
        for (const Text& tmpl : *templates) CheckTemplate(tmpl, supplied, anyKey);
      }
      if (step.kind.value == "api") supplied.insert(std::begin(kApiResults), std::end(kApiResults));
      if (IsScriptKind(step.kind.value)) anyKey = true;
      if (step.kind.value == "manual") {
        if (auto key = ResultMarkerKey(step.manualInstructions.value)) supplied.insert(*key);
      }
    }
  }

  void CheckTemplate(const Text& tmpl, const std::set<std::string, std::less<>>& supplied, bool anyKey) {
    const Placeholders placeholders = FindPlaceholders(tmpl.value);
    for (const std::string& key : placeholders.keys) {
      if (anyKey || supplied.contains(key)) continue;
      std::string message = fmt::format(
          "names {}, which no variable, context value or earlier step supplies: it becomes empty", Quote(key));
      for (const std::string& known : supplied) {
        if (EqualIgnoringCase(known, key)) message += fmt::format(" (did you mean {}?)", Quote(known));
      }
      if (key.starts_with("auto:")) message += " ({{auto:...}} tokens are resolved only in variable defaults)";
      Warn(tmpl.path, std::move(message));
    }
    if (placeholders.unclosed) Warn(tmpl.path, "\"{{\" without a later \"}}\": the text from there on is used as written");
  }

  void CheckWritesBack() {
    std::set<std::string, std::less<>> produced;
    for (const StepModel& step : feature_.stepList) {
      if (IsScriptKind(step.kind.value)) return;  // a script may set any key
      if (step.kind.value == "api") produced.insert(std::begin(kApiResults), std::end(kApiResults));
      if (step.kind.value == "manual") {
        if (auto key = ResultMarkerKey(step.manualInstructions.value)) produced.insert(*key);
      }
    }
    for (const Text& key : feature_.writesBack) {
      if (produced.contains(key.value)) continue;
      Warn(key.path, fmt::format("no step of this feature sets {} (api steps set key, apiKey, id and webhookUrl; "
                                 "only script steps may set any key)",
                                 Quote(key.value)));
    }
  }

  void CheckVariables() {
    std::set<std::string, std::less<>> named;
    for (const StepModel& step : feature_.stepList) {
      for (const auto* templates : {&step.args, &step.body}) {
        for (const Text& tmpl : *templates) {
          for (auto& key : FindPlaceholders(tmpl.value).keys) named.insert(std::move(key));
        }
      }
    }
    for (const auto& variable : feature_.variables) {
      if (!variable.dependsOnKey.empty()) named.insert(variable.dependsOnKey);
    }
    std::map<std::string, size_t> keys;
    for (size_t i = 0; i < feature_.variables.size(); ++i) {
      const VariableModel& variable = feature_.variables[i];
      const Text& key = variable.key;
      if (key.Missing()) {
        Warn(Where(key, variable.path, "key"), "missing: the value reaches no template");
        continue;
      }
      if (const auto [first, inserted] = keys.emplace(key.value, i); !inserted) {
        Warn(key.path, fmt::format("{} is also the key of variables[{}]", Quote(key.value), first->second));
      } else if (Contains(kContextKeys, key.value)) {
        Warn(key.path, fmt::format("{} is always replaced by the context's value: the operator's value reaches no step",
                                   Quote(key.value)));
      } else if (!named.contains(key.value)) {
        Warn(key.path, fmt::format("{} is named by no template", Quote(key.value)));
      }
    }
  }

  const FeatureModel& feature_;
  std::vector<Finding>& findings_;
  const CheckOptions& options_;
  std::map<std::string, Result<std::string>>& digests_;
};

}  // namespace

std::string_view SeverityName(Severity severity) { return severity == Severity::kError ? "error" : "warning"; }

std::vector<Finding> CheckCatalog(std::string_view document, const CheckOptions& options) {
  std::vector<Finding> findings;
  auto parsed = ParseJsonDocument(document);
  if (!parsed) {
    findings.push_back({"", Severity::kError, parsed.error().message});
    return findings;
  }
  if (!parsed->IsNull() && !parsed->IsObject()) {
    findings.push_back({"", Severity::kError, fmt::format("top-level value: expected object, got {}", parsed->TypeName())});
    return findings;
  }

  Reader reader(findings);
  Text featuresField;
  const std::vector<FeatureModel> features = reader.ReadCatalog(*parsed, featuresField);
  if (features.empty() && !featuresField.Mistyped()) {
    findings.push_back({Where(featuresField, "", "features"), Severity::kWarning, "no features: the page has none to offer"});
  }

  std::map<std::string, size_t> ids;
  for (size_t i = 0; i < features.size(); ++i) {
    const Text& id = features[i].id;
    if (!id.HasText()) continue;
    if (const auto [first, inserted] = ids.emplace(id.value, i); !inserted) {
      findings.push_back({id.path, Severity::kWarning,
                          fmt::format("{} is also the id of features[{}]: a run always takes the first",
                                      Quote(id.value), first->second)});
    }
  }

  std::map<std::string, Result<std::string>> digests;
  for (const FeatureModel& feature : features) FeatureChecker(feature, findings, options, digests).Run();
  return findings;
}

}  // namespace velmo::catalog
