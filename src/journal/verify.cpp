#include "journal/verify.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"

namespace velmo::journal {
namespace {

bool IsHexId(const std::string& text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The member as text, or "" when it is missing or not a string.
std::string TextOf(const nlohmann::json& record, const char* name) {
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string LineHash(std::string_view line) {
  const auto digest = platform::Sha256(line);
  return digest ? platform::HexLower(*digest) : std::string();
}

std::optional<ChainBreak> VerifyChain(std::string_view text, size_t* records) {
  size_t held = 0;
  const auto broken = [&](size_t line, std::string reason) {
    if (records != nullptr) *records = held;
    return ChainBreak{line, std::move(reason)};
  };
  if (text.empty()) return broken(1, "no records");
  std::string prev;  // what the next record's "prev" must be
  size_t start = 0;
  for (size_t line = 1; start < text.size(); ++line) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return broken(line, "record cut short: no line feed");
    const std::string_view whole = text.substr(start, end + 1 - start);
    start = end + 1;
    const auto record = nlohmann::json::parse(whole, nullptr, false);
    if (!record.is_object()) return broken(line, "not a JSON object");
    const auto seq = record.find("seq");
    if (seq == record.end() || !seq->is_number_integer() || seq->get<int64_t>() != static_cast<int64_t>(line)) {
      return broken(line, fmt::format("\"seq\" is not {}: a record before it was removed or moved", line));
    }
    const std::string type = TextOf(record, "type");
    const std::string recordPrev = TextOf(record, "prev");
    if (line == 1) {
      if (type != "journal-start") return broken(line, "the first record is not \"journal-start\"");
      if (!IsHexId(recordPrev) || recordPrev != TextOf(record, "journalId")) {
        return broken(line, "\"prev\" of the first record is not the journal's id");
      }
    } else {
      if (type == "journal-start") return broken(line, "a second \"journal-start\"");
      if (recordPrev != prev) return broken(line, "\"prev\" does not match the line before: that line was changed");
    }
    prev = LineHash(whole);
    ++held;
  }
  if (records != nullptr) *records = held;
  return std::nullopt;
}

}  // namespace velmo::journal
