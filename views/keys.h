// keys.h: the keys of data files as the files order them: ASCII letters folded to lower case
// (SQLite's NOCASE), every other byte as it is; and a walk over a range of them.
#ifndef BBSHOST_VIEWS_KEYS_H_
#define BBSHOST_VIEWS_KEYS_H_

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "host/ascii.h"
#include "host/runtime.h"

namespace bbs {

// Whether `key` begins with `folded_prefix` (folded already), letter case ignored.
inline bool has_prefix_folded(std::string_view key, std::string_view folded_prefix) {
  if (key.size() < folded_prefix.size()) return false;
  for (std::size_t i = 0; i < folded_prefix.size(); ++i) {
    if (fold_ascii(key[i]) != folded_prefix[i]) return false;
  }
  return true;
}

// <0, 0, >0 as `a` sorts before, with or after `b` in a data file's key order.
inline int compare_folded(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(fold_ascii(a[i]));
    const auto y = static_cast<unsigned char>(fold_ascii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Walks the records of `file` whose key begins with `prefix` (any case; empty: every key), from
// the first key after `after` (a page's cursor; empty: from the first): a range of the key's own
// index, so the database seeks to its start and the walk stops where the prefix ends.
void walk_range(DatabaseReader& reader, const char* file, int record_length,
                std::string_view prefix, std::string_view after,
                const std::function<bool(std::string_view key, std::string_view data)>& visit);

}  // namespace bbs

#endif  // BBSHOST_VIEWS_KEYS_H_
