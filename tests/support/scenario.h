// scenario.h: plays scenarios through the real player and the real module library.
#ifndef BBSHOST_TESTS_SUPPORT_SCENARIO_H_
#define BBSHOST_TESTS_SUPPORT_SCENARIO_H_

#include <string>
#include <string_view>

namespace bbs::testing {

struct PlayResult {
  int status = 0;   // the player's exit status
  std::string out;  // standard output, as the player writes it
  std::string err;  // standard error
};

// Plays `script` in a fresh temporary data directory with hbkvacat.so from the build. The
// message source is the numbered test file (every message renders as its number and arguments,
// "<24 12/21/96 12/20/97>", with no newline) unless `messages` names another source file.
PlayResult play(std::string_view script, const std::string& messages = "");

// The numbered test message source.
std::string numbered_messages_path();

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_SCENARIO_H_
