#include "catalog/json_read.h"

#include <vector>

#include <fmt/format.h>

namespace velmo::catalog {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Builds the value from the parser's events. Unlike the library's own
// builder it moves a repeated member name to where it last occurs, so that
// "last occurrence counts" also holds for document order.
class TreeBuilder {
 public:
  // The parser's event names (nlohmann's SAX interface).
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool value) { return Put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return Put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return Put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return Put(Json(value)); }
  bool string(Json::string_t& value) { return Put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return Put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) {
    if (!Put(Json::object())) return false;
    open_.push_back(last_);
    return true;
  }
  bool key(Json::string_t& name) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    members.erase(name);
    slot_ = &members.emplace(std::move(name), Json()).first->second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!Put(Json::array())) return false;
    open_.push_back(last_);
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's text reads "[json.exception...] parse error at line 1,
    // column 5: <what>"; keep the part after the position.
    std::string_view what = ex.what();
    if (const size_t colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    error_ = fmt::format("invalid JSON at byte {}: {}", position, what);
    return false;
  }
  // NOLINTEND(readability-identifier-naming)

  Json& Root() { return root_; }
  const std::string& Error() const { return error_; }

 private:
  bool Put(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      last_ = &root_;
    } else if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(value));
      last_ = &open_.back()->back();
    } else {
      *slot_ = std::move(value);
      last_ = slot_;
    }
    return true;
  }

  Json root_;
  std::vector<Json*> open_;  // the arrays and objects being filled, innermost last
  Json* slot_ = nullptr;     // the value of the member whose name came last
  Json* last_ = nullptr;     // the value put last
  std::string error_;
};

Result<Json> Parse(std::string_view text, bool wholeText) {
  if (text.starts_with(kByteOrderMark)) return Fail("invalid JSON at byte 1: unexpected byte-order mark");
  // The library reads a NUL byte as the end of the input; in JSON text it is
  // never valid (inside strings it must be escaped).
  if (const size_t nul = text.find('\0'); wholeText && nul != std::string_view::npos) {
    return Fail(fmt::format("invalid JSON at byte {}: unexpected NUL byte", nul + 1));
  }
  TreeBuilder builder;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, wholeText);
  if (!ok) return Fail(builder.Error().empty() ? std::string("invalid JSON") : builder.Error());
  return std::move(builder.Root());
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<Json> ParseJsonDocument(std::string_view text) { return Parse(text, true); }

std::optional<Json> ParseFirstJsonValue(std::string_view body) {
  auto parsed = Parse(body, false);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

const Json* FindMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (EqualsIgnoringAsciiCase(key, name)) found = &value;
  }
  return found;
}

Result<std::string> StringMember(const Json& object, std::string_view name) {
  std::string out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    if (!EqualsIgnoringAsciiCase(key, name) || value.is_null()) continue;
    if (!value.is_string()) return Fail(fmt::format("{}: expected string, got {}", key, value.type_name()));
    out = value.get_ref<const std::string&>();
  }
  return out;
}

}  // namespace velmo::catalog
