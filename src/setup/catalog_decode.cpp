#include "setup/catalog_decode.h"

#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "setup/json_request.h"

namespace velmo::setup {
namespace {

using Json = nlohmann::ordered_json;

Status TypeMismatch(const std::string& where, std::string_view expected, const Json& got) {
  return Fail(fmt::format("{}: expected {}, got {}", where, expected, got.type_name()));
}

// Decoders for each kind of field. A null value never reaches them: the
// callers treat it as absent.
Status Decode(const Json& value, std::string& out, const std::string& where);
Status Decode(const Json& value, bool& out, const std::string& where);
Status Decode(const Json& value, std::map<std::string, std::string>& out, const std::string& where);
Status Decode(const Json& value, catalogContext& out, const std::string& where);
Status Decode(const Json& value, catalogVar& out, const std::string& where);
Status Decode(const Json& value, catalogStep& out, const std::string& where);
Status Decode(const Json& value, catalogFeature& out, const std::string& where);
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
  if (!value.is_object()) return TypeMismatch(where, "object", value);
  out = Record{};
  // Members in document order, so that the last one matching a field counts.
  for (const auto& [name, member] : value.items()) {
    if (member.is_null()) continue;
    for (const auto& field : fields) {
      if (!EqualsIgnoringASCIICase(name, field.name)) continue;
      const std::string memberWhere = where.empty() ? name : fmt::format("{}.{}", where, name);
      if (auto decoded = field.decode(member, out, memberWhere); !decoded) return decoded;
      break;
    }
  }
  return {};
}

constexpr Field<catalogContext> kContextFields[] = {
    {"organizationId", &Into<&catalogContext::OrganizationID>},
    {"tenantId", &Into<&catalogContext::TenantID>},
    {"apiBase", &Into<&catalogContext::APIBase>},
    {"scriptBase", &Into<&catalogContext::ScriptBase>},
};

constexpr Field<catalogVar> kVarFields[] = {
    {"key", &Into<&catalogVar::Key>},           {"label", &Into<&catalogVar::Label>},
    {"type", &Into<&catalogVar::Type>},         {"required", &Into<&catalogVar::Required>},
    {"default", &Into<&catalogVar::Default>},   {"secret", &Into<&catalogVar::Secret>},
};

constexpr Field<catalogStep> kStepFields[] = {
    {"id", &Into<&catalogStep::ID>},
    {"label", &Into<&catalogStep::Label>},
    {"kind", &Into<&catalogStep::Kind>},
    {"scriptUrl", &Into<&catalogStep::ScriptURL>},
    {"scriptSha256", &Into<&catalogStep::ScriptSha256>},
    {"argsTemplate", &Into<&catalogStep::ArgsTemplate>},
    {"apiRoute", &Into<&catalogStep::APIRoute>},
    {"apiBodyTemplate", &Into<&catalogStep::APIBodyTemplate>},
    {"requiresLogin", &Into<&catalogStep::RequiresLogin>},
    {"optional", &Into<&catalogStep::Optional>},
    {"manualInstructions", &Into<&catalogStep::ManualInstructions>},
};

constexpr Field<catalogFeature> kFeatureFields[] = {
    {"id", &Into<&catalogFeature::ID>},
    {"name", &Into<&catalogFeature::Name>},
    {"variables", &Into<&catalogFeature::Variables>},
    {"steps", &Into<&catalogFeature::Steps>},
    {"writesBack", &Into<&catalogFeature::WritesBack>},
};

constexpr Field<catalogResponse> kCatalogFields[] = {
    {"features", &Into<&catalogResponse::Features>},
    {"context", &Into<&catalogResponse::Context>},
};

Status Decode(const Json& value, std::string& out, const std::string& where) {
  if (!value.is_string()) return TypeMismatch(where, "string", value);
  out = value.get_ref<const std::string&>();
  return {};
}

Status Decode(const Json& value, bool& out, const std::string& where) {
  if (!value.is_boolean()) return TypeMismatch(where, "boolean", value);
  out = value.get<bool>();
  return {};
}

Status Decode(const Json& value, std::map<std::string, std::string>& out, const std::string& where) {
  if (!value.is_object()) return TypeMismatch(where, "object", value);
  out.clear();
  for (const auto& [key, member] : value.items()) {
    std::string& entry = out[key];
    if (member.is_null()) {
      entry.clear();
    } else if (auto decoded = Decode(member, entry, fmt::format("{}.{}", where, key)); !decoded) {
      return decoded;
    }
  }
  return {};
}

Status Decode(const Json& value, catalogContext& out, const std::string& where) {
  return DecodeRecord<catalogContext>(value, out, where, kContextFields);
}

Status Decode(const Json& value, catalogVar& out, const std::string& where) {
  return DecodeRecord<catalogVar>(value, out, where, kVarFields);
}

Status Decode(const Json& value, catalogStep& out, const std::string& where) {
  return DecodeRecord<catalogStep>(value, out, where, kStepFields);
}

Status Decode(const Json& value, catalogFeature& out, const std::string& where) {
  return DecodeRecord<catalogFeature>(value, out, where, kFeatureFields);
}

template <class T>
Status Decode(const Json& value, std::vector<T>& out, const std::string& where) {
  if (!value.is_array()) return TypeMismatch(where, "array", value);
  out.clear();
  out.reserve(value.size());
  for (const auto& element : value) {
    T& item = out.emplace_back();
    if (element.is_null()) continue;
    if (auto decoded = Decode(element, item, fmt::format("{}[{}]", where, out.size() - 1)); !decoded) return decoded;
  }
  return {};
}

}  // namespace

Result<catalogResponse> DecodeCatalog(std::string_view bytes) {
  auto document = ParseJSONDocument(bytes);
  if (!document) return std::unexpected(document.error());
  catalogResponse catalog;
  if (document->is_null()) return catalog;
  if (!document->is_object()) {
    return Fail(fmt::format("top-level value: expected object, got {}", document->type_name()));
  }
  if (auto decoded = DecodeRecord<catalogResponse>(*document, catalog, "", kCatalogFields); !decoded) {
    return std::unexpected(decoded.error());
  }
  return catalog;
}

}  // namespace velmo::setup
