#include "setup/write_json.h"

#include "common/json_text.h"

namespace velmo::setup {

void writeEncodedJSON(httplib::Response& res, int status, std::string encoded) {
  encoded += '\n';
  res.status = status;
  res.set_content(std::move(encoded), "application/json");
}

void writeJSON(httplib::Response& res, int status, const nlohmann::json& value) {
  writeEncodedJSON(res, status, EncodeJSON(value));
}

void writeJSON(httplib::Response& res, int status, const nlohmann::ordered_json& value) {
  writeEncodedJSON(res, status, EncodeJSON(value));
}

void writeError(httplib::Response& res, int status, std::string_view message) {
  writeJSON(res, status, nlohmann::json{{"error", std::string(message)}});
}

}  // namespace velmo::setup
