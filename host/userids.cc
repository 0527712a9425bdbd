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

}  // namespace bbs
