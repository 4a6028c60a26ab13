#include "catalog/decode.h"

#include <span>

#include <fmt/format.h>

#include "common/json_read.h"
#include "common/letter_case.h"

namespace velmo::catalog {
namespace {

using Json = JsonValue;

Status TypeMismatch(const std::string& where, std::string_view expected, const Json& got) {
  return Fail(fmt::format("{}: expected {}, got {}", where, expected, got.TypeName()));
}

// Decoders for each kind of field. A null value never reaches them: the
// callers treat it as absent.
Status Decode(const Json& value, std::string& out, const std::string& where);
Status Decode(const Json& value, bool& out, const std::string& where);
Status Decode(const Json& value, std::map<std::string, std::string>& out, const std::string& where);
Status Decode(const Json& value, Context& out, const std::string& where);
Status Decode(const Json& value, Variable& out, const std::string& where);
Status Decode(const Json& value, Step& out, const std::string& where);
Status Decode(const Json& value, Feature& out, const std::string& where);
template <class T>
Status Decode(const Json& value, std::vector<T>& out, const std::string& where);

template <class T>
struct MemberPointer;
template <class R, class F>
struct MemberPointer<F R::*> {
  using Record = R;
};

// One field of a record: its member name and how to fill it.
template <class Record>
struct Field {
  std::string_view name;
  Status (*decode)(const Json& value, Record& record, const std::string& where);
};

template <auto member>
Status Into(const Json& value, typename MemberPointer<decltype(member)>::Record& record, const std::string& where) {
  return Decode(value, record.*member, where);
}

template <class Record>
Status DecodeRecord(const Json& value, Record& out, const std::string& where, std::span<const Field<Record>> fields) {
  if (!value.IsObject()) return TypeMismatch(where, "object", value);
  out = Record{};
  // Every member in document order, repeated names included: each one that
  // matches a field is checked, and the last one that is not null counts.
  for (const auto& [name, member] : value.members) {
    if (member.IsNull()) continue;
    for (const auto& field : fields) {
      if (!EqualIgnoringCase(name, field.name)) continue;
      const std::string memberWhere = where.empty() ? name : fmt::format("{}.{}", where, name);
      if (auto decoded = field.decode(member, out, memberWhere); !decoded) return decoded;
      break;
    }
  }
  return {};
}

constexpr Field<Context> kContextFields[] = {
    {"organizationId", &Into<&Context::organizationId>},
    {"tenantId", &Into<&Context::tenantId>},
    {"apiBase", &Into<&Context::apiBase>},
    {"scriptBase", &Into<&Context::scriptBase>},
};

constexpr Field<Variable> kVarFields[] = {
    {"key", &Into<&Variable::key>},           {"label", &Into<&Variable::label>},
    {"type", &Into<&Variable::type>},         {"required", &Into<&Variable::required>},
    {"default", &Into<&Variable::defaultValue>},   {"secret", &Into<&Variable::secret>},
};

constexpr Field<Step> kStepFields[] = {
    {"id", &Into<&Step::id>},
    {"label", &Into<&Step::label>},
    {"kind", &Into<&Step::kind>},
    {"scriptUrl", &Into<&Step::scriptUrl>},
    {"scriptSha256", &Into<&Step::scriptSha256>},
    {"argsTemplate", &Into<&Step::argsTemplate>},
    {"apiRoute", &Into<&Step::apiRoute>},
    {"apiBodyTemplate", &Into<&Step::apiBodyTemplate>},
    {"requiresLogin", &Into<&Step::requiresLogin>},
    {"optional", &Into<&Step::optional>},
    {"manualInstructions", &Into<&Step::manualInstructions>},
};

constexpr Field<Feature> kFeatureFields[] = {
    {"id", &Into<&Feature::id>},
    {"name", &Into<&Feature::name>},
    {"variables", &Into<&Feature::variables>},
    {"steps", &Into<&Feature::steps>},
    {"writesBack", &Into<&Feature::writesBack>},
};

constexpr Field<Catalog> kCatalogFields[] = {
    {"features", &Into<&Catalog::features>},
    {"context", &Into<&Catalog::context>},
};

Status Decode(const Json& value, std::string& out, const std::string& where) {
  if (!value.IsString()) return TypeMismatch(where, "string", value);
  out = value.text;
  return {};
}

Status Decode(const Json& value, bool& out, const std::string& where) {
  if (!value.IsBoolean()) return TypeMismatch(where, "boolean", value);
  out = value.boolean;
  return {};
}

Status Decode(const Json& value, std::map<std::string, std::string>& out, const std::string& where) {
  if (!value.IsObject()) return TypeMismatch(where, "object", value);
  out.clear();
  // A null value gives the empty text, unless another occurrence of the same
  // key holds a string: the last string counts.
  for (const auto& [key, member] : value.members) {
    std::string& entry = out[key];
    if (member.IsNull()) continue;
    if (auto decoded = Decode(member, entry, fmt::format("{}.{}", where, key)); !decoded) return decoded;
  }
  return {};
}

Status Decode(const Json& value, Context& out, const std::string& where) {
  return DecodeRecord<Context>(value, out, where, kContextFields);
}

Status Decode(const Json& value, Variable& out, const std::string& where) {
  return DecodeRecord<Variable>(value, out, where, kVarFields);
}

Status Decode(const Json& value, Step& out, const std::string& where) {
  return DecodeRecord<Step>(value, out, where, kStepFields);
}

Status Decode(const Json& value, Feature& out, const std::string& where) {
  return DecodeRecord<Feature>(value, out, where, kFeatureFields);
}

template <class T>
Status Decode(const Json& value, std::vector<T>& out, const std::string& where) {
  if (!value.IsArray()) return TypeMismatch(where, "array", value);
  out.clear();
  out.reserve(value.elements.size());
  for (const auto& element : value.elements) {
    T& item = out.emplace_back();
    if (element.IsNull()) continue;
    if (auto decoded = Decode(element, item, fmt::format("{}[{}]", where, out.size() - 1)); !decoded) return decoded;
  }
  return {};
}

}  // namespace

Result<Catalog> DecodeCatalog(std::string_view bytes) {
  auto document = ParseJsonDocument(bytes);
  if (!document) return std::unexpected(document.error());
  Catalog catalog;
  if (document->IsNull()) return catalog;
  if (!document->IsObject()) {
    return Fail(fmt::format("top-level value: expected object, got {}", document->TypeName()));
  }
  if (auto decoded = DecodeRecord<Catalog>(*document, catalog, "", kCatalogFields); !decoded) {
    return std::unexpected(decoded.error());
  }
  return catalog;
}

}  // namespace velmo::catalog
