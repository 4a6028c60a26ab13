#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_piece.h"

namespace velmo::run {

// Finds a run's secret values inside any text and replaces each occurrence
// with "***". A secret is found as a part of a text, not only as the whole of
// it, in each of these forms:
//  - as it stands;
//  - escaped as a JSON string content, character by character, in any
//    mixture: the short escapes (\" \\ \/ \n …), \uXXXX with hex digits in
//    either case for any character (a surrogate pair above U+FFFF), \ufffd
//    for a byte that is not valid UTF-8;
//  - percent-encoded, byte by byte in any mixture with plain bytes, hex
//    digits in either case, a space also as "+";
//  - in base64, standard and URL-safe, inside a longer encoded text at each
//    of the three alignments: the characters that depend on the secret's
//    bytes alone are masked (the one or two at either end that also depend on
//    the bytes around it stay).
// Secrets shorter than kMinSize bytes are not masked: too many ordinary words
// would go with them.
//
// A text that is one piece of a longer line (LinePiece) is masked as far as
// the piece shows: the end of a piece that could be the start of a secret,
// and the start of one that could be its end, are masked too.
//
// Immutable after construction; safe to use from any thread.
class SecretMask {
 public:
  static constexpr size_t kMinSize = 4;
  static constexpr std::string_view kMask = "***";

  SecretMask() = default;
  explicit SecretMask(const std::vector<std::string>& secrets);

  bool Empty() const { return patterns_.empty(); }

  // The text with every secret found replaced by kMask; nullopt when there
  // is nothing to replace.
  std::optional<std::string> Find(std::string_view text, LinePiece piece = {}) const;
  // The text masked (a copy of it when there is nothing to replace).
  std::string Apply(std::string_view text, LinePiece piece = {}) const;

 private:
  // One character of a secret and the escaped forms it may take.
  struct Unit {
    std::string raw;          // its bytes
    std::string shortEscape;  // \" \\ \/ \b \f \n \r \t, or empty
    std::string uEscape;      // \uXXXX (or a pair), lower-case hex
  };
  // A secret: its bytes, and its characters with their escaped forms; or a
  // fixed text (a base64 stretch) with no characters, matched byte for byte.
  struct Pattern {
    std::string raw;
    std::vector<Unit> units;
  };
  enum class Match : uint8_t { kNone, kFull, kPartial };
  struct Matched {
    Match match = Match::kNone;
    size_t length = 0;  // kFull: the bytes matched
  };

  static Matched MatchUnit(const Unit& unit, std::string_view text, size_t pos);
  static Matched MatchUnits(const Pattern& pattern, size_t first, std::string_view text, size_t pos);
  static Matched MatchPattern(const Pattern& pattern, std::string_view text, size_t pos);
  // The longest start of text that ends a form of the pattern begun before
  // the text (0 when none).
  static size_t EndingAtStart(const Pattern& pattern, std::string_view text);

  void AddPattern(Pattern pattern);

  std::vector<Pattern> patterns_;
  // For each first byte, the patterns whose forms may start with it.
  std::array<std::vector<uint32_t>, 256> byFirstByte_{};
};

}  // namespace velmo::run
