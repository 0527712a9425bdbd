/*
 * Converts between the text an operator types or reads and the values records hold. Input that
 * does not fit is reported through the return value, false or nullopt, and not thrown, so callers
 * choose how to refuse it.
 */
#include "tools/show.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "host/runtime.h"

namespace bbs {

bool set_field_text(char* field, std::size_t size, std::string_view text) {
  // A text as long as the field is refused because the terminator needs a byte: a field of 10
  // takes at most 9 characters. An embedded NUL would cut the name short when read back. On
  // refusal the field is left as it was.
  if (text.size() >= size || text.find('\0') != std::string_view::npos) return false;
  // Clears the whole field first, which supplies the terminator and leaves no bytes of a longer
  // old value behind.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
  return true;
}

std::string account_line(std::string_view prefix, const AccountRecord& record) {
  // Copies: the record is packed, and fmt takes its arguments by reference.
  const unsigned flags = record.flags;
  const unsigned days = record.days;
  const std::int32_t credits = record.credits;
  return fmt::format("{} {} class={} flags=0x{:04x} days={} credits={}", prefix,
                     field_text(record.userid), field_text(record.class_name), flags, days,
                     credits);
}

// The sign comes before the prefix, so -0x10 gives -16. A bare 0x is too short to count as hex and
// fails at the x.
std::optional<std::int64_t> parse_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Twelve digits, even in hex, stay below 2 to the power 48, so the sum below cannot overflow.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
  }
  return negative ? -value : value;
}

std::vector<std::string> split_keys(std::string_view text) {
  std::vector<std::string> keys;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view key = text.substr(0, comma);
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (!key.empty()) keys.emplace_back(key);
    // The last key has no comma after it; going on would remove npos + 1, which is 0, characters
    // and loop forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

}  // namespace bbs
