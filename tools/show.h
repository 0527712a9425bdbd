// show.h: how the bbshost command writes records and parses the numbers an operator types.
#ifndef BBSHOST_TOOLS_SHOW_H_
#define BBSHOST_TOOLS_SHOW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/bbshost.h"
#include "host/runtime.h"

namespace bbs {

// The user-ID or class name held in a fixed field, up to its terminator or the field's end (the
// host's field_text of runtime.h).
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
  return field_text(field, N);
}

// Copies `text` into a fixed field with its terminator; false when it does not fit.
bool set_field_text(char* field, std::size_t size, std::string_view text);
template <std::size_t N>
bool set_field_text(char (&field)[N], std::string_view text) {
  return set_field_text(field, N, text);
}

// "PREFIX USERID class=NAME flags=0xNNNN days=N credits=N".
std::string account_line(std::string_view prefix, const AccountRecord& record);

// A number in decimal or 0x hex, optionally negative; nullopt when `text` is not one.
std::optional<std::int64_t> parse_number(std::string_view text);

// "K1,K2" into its keys, blanks around each trimmed, empty entries dropped.
std::vector<std::string> split_keys(std::string_view text);

}  // namespace bbs

#endif  // BBSHOST_TOOLS_SHOW_H_
