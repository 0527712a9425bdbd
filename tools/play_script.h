// play_script.h: the scenario player's reading of a script: lines into words, and the numbers,
// dates and times the commands take. What cannot be read is refused with a ScriptError.
#ifndef BBSHOST_TOOLS_PLAY_SCRIPT_H_
#define BBSHOST_TOOLS_PLAY_SCRIPT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bbs::play {

// Why a scenario line was refused; caught by the player's driver, which adds the line.
struct ScriptError {
  std::string message;
};

[[noreturn]] void fail(std::string message);

struct Token {
  std::string text;
  std::size_t end;  // offset just past the token in the line
};

struct Line {
  std::vector<Token> tokens;
  std::string_view text;  // the line without its comment
};

// Words at blanks; a double-quoted word may hold blanks; a word starting with # starts a comment.
Line split_line(std::string_view text);
std::string_view trim(std::string_view text);
// `text` as a number from min to max; `what` names it when it is not.
std::int64_t number_in(std::string_view text, std::int64_t min, std::int64_t max,
                       std::string_view what);
// Local time of a calendar date (YYYY-MM-DD) and clock time (HH:MM, empty: noon); refuses dates
// that do not exist.
std::int64_t local_time_of(std::string_view date, std::string_view time);
// The same local clock time `days` calendar days later.
std::int64_t add_local_days(std::int64_t t, std::int64_t days);

}  // namespace bbs::play

#endif  // BBSHOST_TOOLS_PLAY_SCRIPT_H_
