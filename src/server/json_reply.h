#pragma once

#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace velmo::server {

// Writes a JSON answer: Content-Type "application/json", the status, the value
// encoded by the wizard's JSON rules (sorted map members, HTML-safe strings,
// invalid UTF-8 as \ufffd) and one line feed.
void WriteJson(httplib::Response& res, int status, const nlohmann::json& value);
void WriteJson(httplib::Response& res, int status, const nlohmann::ordered_json& value);

// Writes JSON text that is already encoded, followed by one line feed.
void WriteEncodedJson(httplib::Response& res, int status, std::string encoded);

// Writes the error answer {"error": message}.
void WriteError(httplib::Response& res, int status, std::string_view message);

}  // namespace velmo::server
