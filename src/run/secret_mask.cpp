#include "run/secret_mask.h"

#include <algorithm>

#include "common/utf8.h"

namespace velmo::run {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStandardBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = FoldCase(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void AppendUEscape(std::string& out, uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// The short JSON escape of an ASCII character, or "".
std::string_view ShortEscape(char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '/': return "\\/";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return "";
  }
}

// The base64 characters of bytes (no padding; a last partial group gives the
// characters its bits start).
std::string Base64(std::string_view bytes) {
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kStandardBase64[(bits >> held) & 0x3F];
    }
  }
  if (held > 0) out += kStandardBase64[(bits << (6 - held)) & 0x3F];
  return out;
}

// Where the secret begins inside base64 text: after `align` bytes of other
// data. The characters whose six bits all come from the secret.
std::string Base64Core(std::string_view secret, size_t align) {
  std::string stream(align, '\0');
  stream.append(secret);
  const std::string chars = Base64(stream);
  const size_t firstBit = 8 * align;
  const size_t endBit = 8 * (align + secret.size());
  std::string core;
  for (size_t j = 0; j < chars.size(); ++j) {
    if (6 * j >= firstBit && 6 * j + 6 <= endBit) core += chars[j];
  }
  return core;
}

std::string UrlSafe(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// Whether the first n bytes of a and b agree, letters compared without case.
bool EqualFolded(std::string_view a, std::string_view b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

}  // namespace

SecretMask::SecretMask(const std::vector<std::string>& secrets) {
  std::vector<std::string> usable;
  for (const auto& s : secrets) {
    if (s.size() >= kMinSize) usable.push_back(s);
  }
  std::sort(usable.begin(), usable.end());
  usable.erase(std::unique(usable.begin(), usable.end()), usable.end());

  for (const auto& secret : usable) {
    Pattern chars;
    chars.raw = secret;
    size_t i = 0;
    while (i < secret.size()) {
      Unit unit;
      const auto c = static_cast<unsigned char>(secret[i]);
      const size_t valid = c < 0x80 ? 1 : ValidUtf8Length(std::string_view(secret).substr(i));
      if (valid == 0) {
        // A byte that is not UTF-8 is written as U+FFFD by JSON encoders.
        unit.raw = secret.substr(i, 1);
        AppendUEscape(unit.uEscape, 0xFFFD);
        ++i;
      } else {
        unit.raw = secret.substr(i, valid);
        const uint32_t code = valid == 1 ? c : DecodeUtf8(std::string_view(secret).substr(i), valid);
        if (valid == 1) unit.shortEscape = std::string(ShortEscape(static_cast<char>(c)));
        if (code > 0xFFFF) {
          const uint32_t v = code - 0x10000;
          AppendUEscape(unit.uEscape, 0xD800 + (v >> 10));
          AppendUEscape(unit.uEscape, 0xDC00 + (v & 0x3FF));
        } else {
          AppendUEscape(unit.uEscape, code);
        }
        i += valid;
      }
      chars.units.push_back(std::move(unit));
    }
    AddPattern(std::move(chars));

    for (size_t align = 0; align < 3; ++align) {
      std::string core = Base64Core(secret, align);
      std::string urlSafe = UrlSafe(core);
      if (urlSafe != core) AddPattern(Pattern{.raw = std::move(urlSafe), .units = {}});
      AddPattern(Pattern{.raw = std::move(core), .units = {}});
    }
  }
}

void SecretMask::AddPattern(Pattern pattern) {
  if (pattern.raw.empty()) return;
  for (const auto& p : patterns_) {
    if (p.raw == pattern.raw && p.units.empty() == pattern.units.empty()) return;
  }
  const auto index = static_cast<uint32_t>(patterns_.size());
  const auto add = [&](char first) {
    auto& list = byFirstByte_[static_cast<unsigned char>(first)];
    if (list.empty() || list.back() != index) list.push_back(index);
  };
  add(pattern.raw[0]);
  if (!pattern.units.empty()) {
    add('\\');
    add('%');
    if (pattern.raw[0] == ' ') add('+');
  }
  patterns_.push_back(std::move(pattern));
}

SecretMask::Matched SecretMask::MatchUnit(const Unit& unit, std::string_view text, size_t pos) {
  bool partial = false;
  const size_t left = text.size() - pos;
  if (text[pos] == '\\') {
    if (!unit.shortEscape.empty()) {
      const size_t n = std::min(left, unit.shortEscape.size());
      if (text.compare(pos, n, unit.shortEscape, 0, n) == 0) {
        if (n == unit.shortEscape.size()) return {Match::kFull, n};
        partial = true;
      }
    }
    const size_t n = std::min(left, unit.uEscape.size());
    if (EqualFolded(text.substr(pos), unit.uEscape, n)) {
      if (n == unit.uEscape.size()) return {Match::kFull, n};
      partial = true;
    }
  }
  // The text ends inside an escape of this character.
  if (partial) return {Match::kPartial, 0};
  // Byte by byte, each percent-encoded or as it stands (a percent sign that
  // starts its own encoding, "%25", is taken as that).
  const Matched none{Match::kNone, 0};
  size_t p = pos;
  for (const char b : unit.raw) {
    if (p == text.size()) return {Match::kPartial, 0};
    const char c = text[p];
    const auto want = static_cast<unsigned char>(b);
    if (c == '%') {
      if (p + 1 == text.size()) return {Match::kPartial, 0};
      if (HexValue(text[p + 1]) == (want >> 4)) {
        if (p + 2 == text.size()) return {Match::kPartial, 0};
        if (HexValue(text[p + 2]) == (want & 0xF)) {
          p += 3;
          continue;
        }
      }
    }
    if (c == b || (b == ' ' && c == '+')) {
      ++p;
      continue;
    }
    return none;
  }
  return {Match::kFull, p - pos};
}

SecretMask::Matched SecretMask::MatchUnits(const Pattern& pattern, size_t first, std::string_view text, size_t pos) {
  size_t p = pos;
  for (size_t u = first; u < pattern.units.size(); ++u) {
    if (p == text.size()) return {Match::kPartial, 0};
    const Matched m = MatchUnit(pattern.units[u], text, p);
    if (m.match != Match::kFull) return m;
    p += m.length;
  }
  return {Match::kFull, p - pos};
}

SecretMask::Matched SecretMask::MatchPattern(const Pattern& pattern, std::string_view text, size_t pos) {
  // As it stands: most texts differ within a byte or two.
  const std::string_view raw = pattern.raw;
  const size_t n = std::min(raw.size(), text.size() - pos);
  size_t same = 0;
  while (same < n && text[pos + same] == raw[same]) ++same;
  if (same == raw.size()) return {Match::kFull, raw.size()};
  const bool rawPartial = same == n;
  if (pattern.units.empty()) return {rawPartial ? Match::kPartial : Match::kNone, 0};
  // Escaped forms can only differ from the plain one where an escape starts.
  if (!rawPartial) {
    const char c = text[pos + same];
    if (c != '\\' && c != '%' && c != '+') return {Match::kNone, 0};
  }
  const Matched m = MatchUnits(pattern, 0, text, pos);
  if (m.match == Match::kNone && rawPartial) return {Match::kPartial, 0};
  return m;
}

size_t SecretMask::EndingAtStart(const Pattern& pattern, std::string_view text) {
  size_t best = 0;
  // As it stands: the longest proper suffix of the plain form.
  const std::string_view raw = pattern.raw;
  for (size_t e = std::min(raw.size() - 1, text.size()); e > 0; --e) {
    if (text.substr(0, e) == raw.substr(raw.size() - e)) {
      best = e;
      break;
    }
  }
  const size_t count = pattern.units.size();
  for (size_t j = 1; j <= count; ++j) {
    // The cut fell between characters j-1 and j.
    if (j < count) {
      const Matched m = MatchUnits(pattern, j, text, 0);
      if (m.match == Match::kFull) best = std::max(best, m.length);
    }
    // The cut fell inside the form of character j-1: the text starts with
    // the rest of it.
    const Unit& unit = pattern.units[j - 1];
    std::string percent;
    for (const char b : unit.raw) {
      const auto v = static_cast<unsigned char>(b);
      percent += '%';
      percent += kHex[v >> 4];
      percent += kHex[v & 0xF];
    }
    const std::string_view forms[] = {unit.raw, unit.shortEscape, unit.uEscape, percent};
    for (const std::string_view form : forms) {
      for (size_t s = 1; s < form.size() && s <= text.size(); ++s) {
        if (!EqualFolded(text, form.substr(form.size() - s), s)) continue;
        if (j == count) {
          best = std::max(best, s);
          continue;
        }
        const Matched m = MatchUnits(pattern, j, text, s);
        if (m.match == Match::kFull) best = std::max(best, s + m.length);
      }
    }
  }
  return best;
}

std::optional<std::string> SecretMask::Find(std::string_view text, LinePiece piece) const {
  if (patterns_.empty() || text.empty()) return std::nullopt;
  std::string out;
  size_t copied = 0;  // text before this is in out already
  size_t i = 0;
  if (piece.cutBefore) {
    size_t ending = 0;
    for (const auto& pattern : patterns_) ending = std::max(ending, EndingAtStart(pattern, text));
    if (ending > 0) {
      out += kMask;
      copied = i = ending;
    }
  }
  while (i < text.size()) {
    const auto& candidates = byFirstByte_[static_cast<unsigned char>(text[i])];
    if (candidates.empty()) {
      ++i;
      continue;
    }
    size_t longest = 0;
    bool partial = false;
    for (const uint32_t index : candidates) {
      const Matched m = MatchPattern(patterns_[index], text, i);
      if (m.match == Match::kFull) longest = std::max(longest, m.length);
      if (m.match == Match::kPartial) partial = true;
    }
    if (partial && piece.cutAfter) {
      // What is left could be the start of a secret that the next piece ends.
      longest = text.size() - i;
    }
    if (longest == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out += kMask;
    i += longest;
    copied = i;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::string SecretMask::Apply(std::string_view text, LinePiece piece) const {
  auto masked = Find(text, piece);
  return masked ? std::move(*masked) : std::string(text);
}

}  // namespace velmo::run
