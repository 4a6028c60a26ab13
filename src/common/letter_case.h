#pragma once

// ASCII letter case for protocol words (schemes, host names, header names,
// file extensions, hexadecimal digits): only A to Z and a to z are folded;
// every other byte, UTF-8 included, stays as it is.

#include <string>
#include <string_view>

namespace velmo {

// s with A to Z turned into a to z.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether a and b are equal once A to Z are folded to lower case.
inline bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether s begins with prefix, letter case aside as above.
inline bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualIgnoringCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace velmo
