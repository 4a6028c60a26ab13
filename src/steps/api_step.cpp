#include "steps/api_step.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "api/client.h"
#include "catalog/catalog.h"
#include "common/json_read.h"
#include "platform/crypto.h"
#include "steps/step_output.h"
#include "steps/substitute.h"

namespace velmo::steps {
namespace {

// A fresh random UUID (version 4) from the secure random source.
Result<std::string> NewIdempotencyKey() {
  std::array<uint8_t, 16> bytes{};
  if (auto random = platform::RandomBytes(bytes); !random) return Wrap("idempotency key", random.error());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string key;
  key.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) key += '-';
    key += fmt::format("{:02x}", bytes[i]);
  }
  return key;
}

}  // namespace

Result<nlohmann::json> BuildApiBody(const catalog::Step& step, const std::map<std::string, std::string>& vars) {
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [name, tmpl] : step.apiBodyTemplate) {
    auto value = Substitute(tmpl, vars);
    if (!value) return Wrap(fmt::format("apiBodyTemplate \"{}\"", name), value.error());
    if (value->empty()) continue;
    if (*value == "true") {
      body[name] = true;
    } else if (*value == "false") {
      body[name] = false;
    } else {
      body[name] = std::move(*value);
    }
  }
  return body;
}

Status RunApiStep(const catalog::Step& step, const std::map<std::string, std::string>& vars,
                  const api::Client* client, StepOutput& output) {
  if (step.apiRoute.empty()) return Fail(ErrorKind::kInvalidStep, "api step missing route");
  auto body = BuildApiBody(step, vars);
  if (!body) return std::unexpected(body.error());
  if (client == nullptr) return Fail("not connected");
  // One key for every attempt of this execution, so that the platform can
  // tell a retry from a new request.
  auto idempotencyKey = NewIdempotencyKey();
  if (!idempotencyKey) return std::unexpected(idempotencyKey.error());
  output.AppendLine("POST " + client->TargetFor(step.apiRoute));
  auto reply = client->Post(step.apiRoute, *body, {{"Idempotency-Key", *idempotencyKey}}, output.StopToken());
  if (!reply) return std::unexpected(reply.error());
  output.AppendLine(*reply);

  // Only a JSON object yields results. Where a name is repeated, the last
  // occurrence that is not null counts.
  const auto decoded = ParseJsonDocument(*reply);
  if (!decoded || !decoded->IsObject()) return {};
  for (const char* name : {"key", "apiKey", "id", "webhookUrl"}) {
    const JsonValue* value = LastNonNullMember(*decoded, name);
    if (value == nullptr || !value->IsString() || value->text.empty()) continue;
    output.SetResult(name, value->text);
  }
  return {};
}

}  // namespace velmo::steps
