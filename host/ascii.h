// ascii.h: the board's one letter-case rule. User-IDs, keys, file names and the texts a module
// compares fold ASCII letters only, exactly as SQLite's NOCASE collation of the host's tables
// does, so that a comparison in code and a lookup in the store never disagree. Bytes outside
// A-Z (accented letters of any encoding among them) are compared as they are, whatever the
// process's locale says.
#ifndef BBSHOST_HOST_ASCII_H_
#define BBSHOST_HOST_ASCII_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace bbs {

constexpr char fold_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string folded_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold_ascii(c);
  return out;
}

constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

constexpr bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace bbs

#endif  // BBSHOST_HOST_ASCII_H_
