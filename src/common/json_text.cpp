#include "common/json_text.h"

#include <cstdint>

#include "common/utf8.h"

namespace velmo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsLineOrParagraphSeparator(std::string_view s) {
  return s.size() == 3 && s[0] == '\xE2' && s[1] == '\x80' && (s[2] == '\xA8' || s[2] == '\xA9');
}

void AppendUnicodeEscape(std::string& out, uint16_t code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

template <class Json>
void AppendValue(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, it.key());
        out += ':';
        AppendValue(out, it.value());
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, element);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      AppendJsonString(out, value.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    default:  // null, boolean, numbers
      out += value.dump();
      break;
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view bytes) {
  out += '"';
  AppendJsonStringContent(out, bytes);
  out += '"';
}

void AppendJsonStringContent(std::string& out, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = ValidUtf8Length(bytes.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view sequence = bytes.substr(i, n);
    if (IsLineOrParagraphSeparator(sequence)) {
      AppendUnicodeEscape(out, sequence[2] == '\xA8' ? 0x2028 : 0x2029);
    } else {
      out += sequence;
    }
    i += n;
  }
}

std::string EncodeJson(const nlohmann::json& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::string EncodeJson(const nlohmann::ordered_json& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

Result<std::string> CompactJson(std::string_view text) {
  // The parser skips a byte-order mark and stops at a NUL byte; neither is JSON.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
      !nlohmann::json::accept(text.begin(), text.end())) {
    return Fail("invalid JSON text");
  }
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        // Keep the escape as written; its second character can be neither a
        // quote that ends the string nor a byte that needs escaping.
        out += c;
        out += text[++i];
        break;
      case '"':
        inString = false;
        out += c;
        break;
      case '<':
      case '>':
      case '&':
        AppendUnicodeEscape(out, static_cast<unsigned char>(c));
        break;
      case '\xE2':
        if (IsLineOrParagraphSeparator(text.substr(i, 3))) {
          AppendUnicodeEscape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace velmo
