#include "server/json_reply.h"

#include "common/json_text.h"

namespace velmo::server {

void WriteEncodedJson(httplib::Response& res, int status, std::string encoded) {
  encoded += '\n';
  res.status = status;
  res.set_content(std::move(encoded), "application/json");
}

void WriteJson(httplib::Response& res, int status, const nlohmann::json& value) {
  WriteEncodedJson(res, status, EncodeJson(value));
}

void WriteJson(httplib::Response& res, int status, const nlohmann::ordered_json& value) {
  WriteEncodedJson(res, status, EncodeJson(value));
}

void WriteError(httplib::Response& res, int status, std::string_view message) {
  WriteJson(res, status, nlohmann::json{{"error", std::string(message)}});
}

}  // namespace velmo::server
