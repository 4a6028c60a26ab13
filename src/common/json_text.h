#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace velmo {

// JSON text as the wizard writes it everywhere (local answers and request
// bodies to the platform):
//  - object members in the order the value holds them: ascending byte order
//    for nlohmann::json (a std::map), insertion order for ordered_json;
//  - inside strings "<", ">" and "&" as \u003c, \u003e, \u0026, U+2028 and
//    U+2029 as \u2028 and \u2029, control characters escaped, and each byte
//    that is not part of valid UTF-8 as \ufffd;
//  - no white space and no trailing line feed.
std::string EncodeJson(const nlohmann::json& value);
std::string EncodeJson(const nlohmann::ordered_json& value);

// Appends one JSON string literal (quotes included) for the given bytes.
void AppendJsonString(std::string& out, std::string_view bytes);
// The same without the quotes. Escaping works byte by byte, so the escaped
// pieces of a text split at ASCII characters join to the escaped text.
void AppendJsonStringContent(std::string& out, std::string_view bytes);

// Validates JSON text that must be exactly one value with only white space
// around it, and returns it compacted: white space outside strings removed,
// "<", ">", "&", U+2028 and U+2029 inside strings escaped as above, and every
// other byte (member order, number text, other escapes) kept as it was.
Result<std::string> CompactJson(std::string_view text);

}  // namespace velmo
