// What a user-ID may be: one rule for every path that makes an account.
#include "host/host_impl.h"

namespace bbs {

std::string userid_problem(std::string_view userid) {
  if (userid.empty()) return "A user-ID cannot be empty.";
  if (userid.size() > static_cast<std::size_t>(kUseridSize - 1)) {
    return "A user-ID has at most " + std::to_string(kUseridSize - 1) + " characters.";
  }
  for (const char c : userid) {
    // Printed raw on the sysop's terminal later: no control character or escape gets in.
    if (c < ' ' || c > '~') {
      return "A user-ID may hold only letters, digits, blanks and the printable signs of ASCII.";
    }
  }
  if (userid.front() == ' ' || userid.back() == ' ') {
    return "A user-ID cannot begin or end with a blank.";
  }
  // Typed at the user-ID prompt, NEW always starts a sign-up: that account could never log on.
  if (equal_ignoring_case(userid, "NEW")) return "NEW cannot be a user-ID.";
  return {};
}

std::string key_problem(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) {
    return "A key has 1 to " + std::to_string(kMaxKeyLength) + " characters.";
  }
  for (const char c : key) {
    if (c <= ' ' || c > '~' || c == ',') {
      return "A key may hold only letters, digits and the printable signs of ASCII other than "
             "the comma: no blank or control character.";
    }
  }
  return {};
}

}  // namespace bbs
