#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmo {

// Reading the JSON the wizard receives: the platform's catalog and API
// replies, and request bodies from the page. The reader is tolerant where a
// platform may send what a strict reader refuses, and strict where lenience
// would cost: it keeps
//  - every occurrence of a repeated member name, in document order;
//  - bytes inside strings that are not valid UTF-8, exactly as they are; an
//    escaped surrogate without its partner ("\ud800") reads as U+FFFD;
//  - numbers of any size, as their text (no value is converted);
// and it refuses nesting deeper than kMaxJsonDepth arrays and objects, so that
// no document can exhaust the stack. Work and memory are linear in the text.

struct JsonMember;

// One JSON value. Only the fields of its type are used.
struct JsonValue {
  enum class Type { kNull, kBoolean, kNumber, kString, kArray, kObject };

  Type type = Type::kNull;
  bool boolean = false;
  std::string text;                 // a string's bytes, escapes resolved; a number as written
  std::vector<JsonValue> elements;  // an array's elements
  std::vector<JsonMember> members;  // an object's members in document order, repeated names kept

  bool IsNull() const { return type == Type::kNull; }
  bool IsString() const { return type == Type::kString; }
  bool IsObject() const { return type == Type::kObject; }
  bool IsArray() const { return type == Type::kArray; }
  bool IsBoolean() const { return type == Type::kBoolean; }
  // "null", "boolean", "number", "string", "array" or "object".
  std::string_view TypeName() const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// The deepest nesting of arrays and objects the reader accepts; a few hundred
// levels is far beyond any real document.
inline constexpr int kMaxJsonDepth = 512;

// Reads text that must be exactly one JSON value with only JSON white space
// (space, tab, line feed, carriage return) around it; a leading byte-order
// mark is skipped. Fails with "invalid JSON at byte <n>: <what>", n counting
// the bytes of text from 1, e.g. "invalid JSON at byte 9: nesting deeper than
// 512".
[[nodiscard]] Result<JsonValue> ParseJsonDocument(std::string_view text);

// The same checks as ParseJsonDocument without building the value.
[[nodiscard]] Status CheckJsonDocument(std::string_view text);

// Reads the first JSON value of body; whatever follows it is ignored. A
// byte-order mark is not skipped. nullopt when body does not begin, after
// white space, with a complete value (or nests too deep).
std::optional<JsonValue> ParseFirstJsonValue(std::string_view body);

// The member of object named name, ignoring ASCII case, as the wizard reads a
// record's field: every matching member must hold a value of the given type
// or null; the last one that is not null counts. nullptr when there is none
// (or object is not an object). Fails with "<member>: expected <type>, got
// <type>", naming the member as the document spells it.
[[nodiscard]] Result<const JsonValue*> FieldMember(const JsonValue& object, std::string_view name,
                                                   JsonValue::Type type);

// The string field name of an object read as FieldMember reads it; "" when
// there is none.
[[nodiscard]] Result<std::string> StringMember(const JsonValue& object, std::string_view name);

// The value of the last member named exactly name (letter case counts) that
// is not null; nullptr when there is none or object is not an object.
const JsonValue* LastNonNullMember(const JsonValue& object, std::string_view name);

}  // namespace velmo
