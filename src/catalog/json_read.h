#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace velmo::catalog {

// Reading the JSON the wizard receives: request bodies from the page and the
// platform's catalog. Both parsers keep object members in document order;
// where an object repeats a member name, the last occurrence counts and
// stands where it was written. A leading byte-order mark is not white space.

// Parses text that must be exactly one JSON value with only JSON white space
// (space, tab, line feed, carriage return) around it. Fails with
// "invalid JSON at byte <n>: <what the parser saw>", n counting from 1.
[[nodiscard]] Result<nlohmann::ordered_json> ParseJsonDocument(std::string_view text);

// Parses the first JSON value of body; whatever follows it is ignored.
// nullopt when body does not begin, after white space, with a complete value.
std::optional<nlohmann::ordered_json> ParseFirstJsonValue(std::string_view body);

// True when a and b are equal once ASCII letters are folded to lower case.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The last member of object whose name equals name ignoring ASCII letter
// case, null values included; nullptr when there is none or object is not an
// object.
const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& object, std::string_view name);

// The string field name of a request object, as the wizard reads records:
// every member whose name matches ignoring ASCII case must hold a string or
// null; the last string counts, null counts as absent, and the result is ""
// when there is none. Fails with "<member>: expected string, got <type>".
[[nodiscard]] Result<std::string> StringMember(const nlohmann::ordered_json& object, std::string_view name);

}  // namespace velmo::catalog
