#include "entry/form_values.h"

#include "common/trim.h"

namespace velmo::entry {
namespace {

using Json = nlohmann::json;

// The member of an object, or null for anything else.
const Json& MemberOf(const Json& value, const char* name) {
  static const Json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(name);
  return it == value.end() ? kNull : *it;
}

// Whether a value counts as given, as the page tests it: not null, false, 0
// or "".
bool IsSet(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return true;
}

// The value as the page's String() makes it text; "" for null.
std::string TextOf(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  if (value.is_array()) {
    std::string joined;
    for (size_t i = 0; i < value.size(); ++i) joined += (i > 0 ? "," : "") + TextOf(value[i]);
    return joined;
  }
  return "[object Object]";
}

std::string OrgSlug(const Json& context) {
  const Json& id = MemberOf(context, "organizationId");
  const std::string text = IsSet(id) ? TextOf(id) : "org";
  std::string slug;
  for (const char c : text) {
    if (slug.size() == 12) break;
    if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += c;
  }
  return slug;
}

void ReplaceFirst(std::string& text, std::string_view what, std::string_view with) {
  if (const size_t at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
}

// The value the form's control starts with.
std::string InitialValue(const Json& variable, const Json& context, std::string_view subscriptionId) {
  const Json& type = MemberOf(variable, "type");
  const Json& def = MemberOf(variable, "default");
  if (type == "select") {
    const std::string wanted = IsSet(def) ? TextOf(def) : "";
    const Json& options = MemberOf(variable, "options");
    if (!options.is_array() || options.empty()) return "";
    for (const Json& option : options) {
      if (TextOf(MemberOf(option, "value")) == wanted) return wanted;
    }
    return TextOf(MemberOf(options.front(), "value"));
  }
  if (type == "boolean") return def == "true" ? "true" : "false";
  return ResolveAuto(IsSet(def) ? TextOf(def) : "", context, subscriptionId);
}

}  // namespace

std::string ResolveAuto(std::string_view text, const Json& context, std::string_view subscriptionId) {
  std::string s(text);
  if (s.empty() || s.find("{{auto:") == std::string::npos) return s;
  const std::string slug = OrgSlug(context);
  ReplaceFirst(s, "{{auto:velmo-subscription}}", subscriptionId);
  ReplaceFirst(s, "{{auto:create}}", "");
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t start = s.find("{{auto:", pos);
    if (start == std::string::npos) break;
    const size_t inner = start + 7;
    const size_t close = s.find('}', inner);
    // A token is "{{auto:" and a run without "}" closed by "}}".
    if (close == std::string::npos || s.compare(close, 2, "}}") != 0) {
      out.append(s, pos, inner - pos);
      pos = inner;
      continue;
    }
    out.append(s, pos, start - pos);
    std::string token = s.substr(inner, close - inner);
    for (size_t at = token.find("<orgslug>"); at != std::string::npos; at = token.find("<orgslug>", at + slug.size())) {
      token.replace(at, 9, slug);
    }
    out += token;
    pos = close + 2;
  }
  out.append(s, pos);
  return out;
}

FormValues ResolveFormValues(const Json& feature, const Json& context, std::string_view subscriptionId,
                             const std::map<std::string, std::string>& given) {
  struct Row {
    const Json* variable;
    std::string key;
    std::string value;
  };
  std::vector<Row> rows;
  const Json& variables = MemberOf(feature, "variables");
  if (variables.is_array()) {
    for (const Json& variable : variables) {
      std::string key = TextOf(MemberOf(variable, "key"));
      const auto it = given.find(key);
      std::string value = it != given.end() ? it->second : InitialValue(variable, context, subscriptionId);
      rows.push_back(Row{&variable, std::move(key), std::move(value)});
    }
  }
  // The value of the first row with a key, "" when none has it.
  const auto valueOf = [&rows](const std::string& key) {
    for (const Row& row : rows) {
      if (row.key == key) return row.value;
    }
    return std::string();
  };

  FormValues out;
  for (const Row& row : rows) {
    const Json& variable = *row.variable;
    const Json& dependsOn = MemberOf(variable, "dependsOn");
    if (IsSet(dependsOn) &&
        valueOf(TextOf(MemberOf(dependsOn, "key"))) != TextOf(MemberOf(dependsOn, "value"))) {
      continue;
    }
    std::string value(TrimSpace(row.value));
    const Json& def = MemberOf(variable, "default");
    const bool autoDefault = IsSet(def) && TextOf(def).find("{{auto") != std::string::npos;
    if (IsSet(MemberOf(variable, "required")) && value.empty() && !autoDefault) {
      out.missing.push_back(row.key + " (" + TextOf(MemberOf(variable, "label")) + ")");
      continue;
    }
    out.variables[row.key] = std::move(value);
  }
  return out;
}

}  // namespace velmo::entry
