/*
 * Starts a walk at the later of prefix and cursor, and stops it at the first key outside the
 * prefix or when the visitor returns false.
 */
#include "views/keys.h"

namespace bbs {

void walk_range(DatabaseReader& reader, const char* file, int record_length,
                std::string_view prefix, std::string_view after,
                const std::function<bool(std::string_view key, std::string_view data)>& visit) {
  const std::string folded = folded_ascii(prefix);
  DatabaseReader::From from{std::string(after), !after.empty()};
  if (!folded.empty() && (after.empty() || compare_folded(after, folded) < 0)) {
    // Inclusive, so a key equal to the prefix itself is visited.
    from = {folded, false};
  }
  reader.walk(file, record_length, from, [&](std::string_view key, std::string_view data) {
    return has_prefix_folded(key, folded) && visit(key, data);
  });
}

}  // namespace bbs
