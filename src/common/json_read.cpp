#include "common/json_read.h"

#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

#include "common/letter_case.h"
#include "common/utf8.h"

namespace velmo {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

std::string_view TypeNameOf(JsonValue::Type type) {
  switch (type) {
    case JsonValue::Type::kNull: return "null";
    case JsonValue::Type::kBoolean: return "boolean";
    case JsonValue::Type::kNumber: return "number";
    case JsonValue::Type::kString: return "string";
    case JsonValue::Type::kArray: return "array";
    case JsonValue::Type::kObject: return "object";
  }
  return "value";
}

// A byte as an error message shows it.
std::string Describe(unsigned char c) {
  if (c > 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A recursive-descent reader over the whole text, used twice: checking
// first, which also counts the entries of every array and object in the
// order they begin, then building, which reserves each list at its final size
// (so that nothing is moved and no memory is touched twice; a wide object
// costs its size once). Recursion is bounded by kMaxJsonDepth.
class Reader {
 public:
  // Checking (build false) appends the sizes; building takes them from a
  // check of the same text.
  Reader(std::string_view text, std::vector<uint32_t>& sizes, bool build)
      : text_(text), build_(build), sizes_(sizes) {}

  // Reads one value at the current position into out (ignored without build).
  bool Value(JsonValue& out, int depth) {
    SkipWhiteSpace();
    if (AtEnd()) return Error("unexpected end of input");
    const char c = text_[pos_];
    switch (c) {
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"':
        ++pos_;
        if (build_) out.type = JsonValue::Type::kString;
        return String(build_ ? &out.text : nullptr);
      case 't': return Literal("true", out, JsonValue::Type::kBoolean, true);
      case 'f': return Literal("false", out, JsonValue::Type::kBoolean, false);
      case 'n': return Literal("null", out, JsonValue::Type::kNull, false);
      default:
        if (c == '-' || IsDigit(c)) return Number(out);
        return Error("expected a value, got " + Describe(static_cast<unsigned char>(c)));
    }
  }

  void SkipWhiteSpace() {
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  size_t Pos() const { return pos_; }
  void Skip(size_t n) { pos_ += n; }

  bool Error(std::string what) {
    error_ = fmt::format("invalid JSON at byte {}: {}", pos_ + 1, what);
    return false;
  }
  const std::string& Message() const { return error_; }

 private:
  bool Object(JsonValue& out, int depth) {
    if (depth > kMaxJsonDepth) return Error(fmt::format("nesting deeper than {}", kMaxJsonDepth));
    ++pos_;  // '{'
    const size_t slot = Begin();
    if (build_) {
      out.type = JsonValue::Type::kObject;
      out.members.reserve(sizes_[slot]);
    }
    SkipWhiteSpace();
    if (!AtEnd() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    JsonMember scratch;
    while (true) {
      if (!build_) ++sizes_[slot];
      SkipWhiteSpace();
      if (AtEnd()) return Error("unexpected end of input");
      if (text_[pos_] != '"') {
        return Error("expected a member name, got " + Describe(static_cast<unsigned char>(text_[pos_])));
      }
      ++pos_;
      JsonMember& member = build_ ? out.members.emplace_back() : scratch;
      if (!String(build_ ? &member.name : nullptr)) return false;
      SkipWhiteSpace();
      if (AtEnd()) return Error("unexpected end of input");
      if (text_[pos_] != ':') {
        return Error("expected ':' after a member name, got " + Describe(static_cast<unsigned char>(text_[pos_])));
      }
      ++pos_;
      if (!Value(member.value, depth)) return false;
      SkipWhiteSpace();
      if (AtEnd()) return Error("unexpected end of input");
      const char c = text_[pos_++];
      if (c == '}') return true;
      if (c != ',') {
        --pos_;
        return Error("expected ',' or '}' after a member, got " + Describe(static_cast<unsigned char>(c)));
      }
    }
  }

  bool Array(JsonValue& out, int depth) {
    if (depth > kMaxJsonDepth) return Error(fmt::format("nesting deeper than {}", kMaxJsonDepth));
    ++pos_;  // '['
    const size_t slot = Begin();
    if (build_) {
      out.type = JsonValue::Type::kArray;
      out.elements.reserve(sizes_[slot]);
    }
    SkipWhiteSpace();
    if (!AtEnd() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    JsonValue scratch;
    while (true) {
      if (!build_) ++sizes_[slot];
      if (!Value(build_ ? out.elements.emplace_back() : scratch, depth)) return false;
      SkipWhiteSpace();
      if (AtEnd()) return Error("unexpected end of input");
      const char c = text_[pos_++];
      if (c == ']') return true;
      if (c != ',') {
        --pos_;
        return Error("expected ',' or ']' after an element, got " + Describe(static_cast<unsigned char>(c)));
      }
    }
  }

  // The rest of a string after its opening quote; its bytes go to out when
  // out is given.
  bool String(std::string* out) {
    size_t run = pos_;  // start of the bytes not yet copied
    auto flush = [&] {
      if (out != nullptr) out->append(text_.substr(run, pos_ - run));
    };
    while (true) {
      if (AtEnd()) return Error("unexpected end of input in a string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      if (c < 0x20) return Error("unescaped control character " + Describe(c) + " in a string");
      if (c != '\\') {
        // Any other byte is kept as it is, valid UTF-8 or not.
        ++pos_;
        continue;
      }
      flush();
      if (!Escape(out)) return false;
      run = pos_;
    }
  }

  // One escape sequence at pos_ (its backslash).
  bool Escape(std::string* out) {
    if (pos_ + 1 >= text_.size()) {
      ++pos_;
      return Error("unexpected end of input in a string");
    }
    const char kind = text_[pos_ + 1];
    char simple = 0;
    switch (kind) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default:
        return Error("invalid escape \\" + std::string(1, kind) + " in a string");
    }
    if (kind != 'u') {
      if (out != nullptr) *out += simple;
      pos_ += 2;
      return true;
    }
    int unit = CodeUnit(pos_);
    if (unit < 0) return Error("invalid \\u escape in a string");
    pos_ += 6;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate pairs with a low one that follows at once; alone it
      // stands for nothing and reads as U+FFFD, as does a low one alone.
      const int low = CodeUnit(pos_);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
        pos_ += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (out != nullptr) {
      if (cp == 0xFFFD) {
        *out += kReplacementCharacter;
      } else {
        AppendUtf8(*out, cp);
      }
    }
    return true;
  }

  // The code unit of a "\uXXXX" escape at at, or -1 when there is none.
  int CodeUnit(size_t at) const {
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return -1;
    int unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      const int digit = HexDigit(text_[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // A number is kept as written; its value is never needed, so no size is
  // too large.
  bool Number(JsonValue& out) {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (!AtEnd() && IsDigit(text_[pos_])) ++pos_;
      return pos_ > from;
    };
    if (text_[pos_] == '-') ++pos_;
    if (!AtEnd() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return Error("invalid number");
    }
    if (!AtEnd() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return Error("invalid number");
    }
    if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return Error("invalid number");
    }
    if (build_) {
      out.type = JsonValue::Type::kNumber;
      out.text.assign(text_.substr(start, pos_ - start));
    }
    return true;
  }

  bool Literal(std::string_view word, JsonValue& out, JsonValue::Type type, bool boolean) {
    for (const char c : word) {
      if (AtEnd()) return Error("unexpected end of input");
      if (text_[pos_] != c) return Error("invalid literal");
      ++pos_;
    }
    if (build_) {
      out.type = type;
      out.boolean = boolean;
    }
    return true;
  }

  // The slot of sizes_ for the array or object that begins now.
  size_t Begin() {
    if (build_) return next_++;
    sizes_.push_back(0);
    return sizes_.size() - 1;
  }

  const std::string_view text_;
  const bool build_;
  std::vector<uint32_t>& sizes_;  // entries per array and object, in the order they begin
  size_t next_ = 0;               // building: the slot of the next array or object
  size_t pos_ = 0;
  std::string error_;
};

// Reads the value at the start of text (after a byte-order mark when
// skipByteOrderMark), followed by nothing but white space when wholeText.
// Builds it when out is given.
Status Read(std::string_view text, bool wholeText, bool skipByteOrderMark, JsonValue* out) {
  const size_t start = skipByteOrderMark && text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  std::vector<uint32_t> sizes;
  Reader checker(text, sizes, false);
  checker.Skip(start);
  JsonValue unused;
  if (!checker.Value(unused, 0)) return Fail(checker.Message());
  if (wholeText) {
    checker.SkipWhiteSpace();
    if (!checker.AtEnd()) {
      checker.Error("unexpected " + Describe(static_cast<unsigned char>(text[checker.Pos()])) + " after the value");
      return Fail(checker.Message());
    }
  }
  if (out == nullptr) return {};
  Reader builder(text, sizes, true);
  builder.Skip(start);
  if (!builder.Value(*out, 0)) return Fail(builder.Message());
  return {};
}

// Growing a list of values moves them; it never copies a nested value.
static_assert(std::is_nothrow_move_constructible_v<JsonValue>);

}  // namespace

std::string_view JsonValue::TypeName() const { return TypeNameOf(type); }

Result<JsonValue> ParseJsonDocument(std::string_view text) {
  JsonValue value;
  if (auto read = Read(text, true, true, &value); !read) return std::unexpected(read.error());
  return value;
}

Status CheckJsonDocument(std::string_view text) { return Read(text, true, true, nullptr); }

std::optional<JsonValue> ParseFirstJsonValue(std::string_view body) {
  JsonValue value;
  if (!Read(body, false, false, &value)) return std::nullopt;
  return value;
}

Result<const JsonValue*> FieldMember(const JsonValue& object, std::string_view name, JsonValue::Type type) {
  const JsonValue* found = nullptr;
  for (const auto& member : object.members) {
    if (!EqualIgnoringCase(member.name, name) || member.value.IsNull()) continue;
    if (member.value.type != type) {
      return Fail(fmt::format("{}: expected {}, got {}", member.name, TypeNameOf(type), member.value.TypeName()));
    }
    found = &member.value;
  }
  return found;
}

Result<std::string> StringMember(const JsonValue& object, std::string_view name) {
  auto found = FieldMember(object, name, JsonValue::Type::kString);
  if (!found) return std::unexpected(found.error());
  return *found != nullptr ? (*found)->text : std::string();
}

const JsonValue* LastNonNullMember(const JsonValue& object, std::string_view name) {
  const JsonValue* found = nullptr;
  for (const auto& member : object.members) {
    if (member.name == name && !member.value.IsNull()) found = &member.value;
  }
  return found;
}

}  // namespace velmo
