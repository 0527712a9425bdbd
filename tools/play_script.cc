/*
 * Reads script text strictly: a line becomes words with their offsets, and words become bounded
 * numbers or local times. Each refusal goes through fail, which throws, so the code after a check
 * can count on good values. Nothing is kept between calls, but a Line's text still points into the
 * caller's buffer, which must outlive it.
 */
#include "tools/play_script.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "host/runtime.h"
#include "tools/show.h"

namespace bbs::play {

void fail(std::string message) {
  throw ScriptError{std::move(message)};
}

Line split_line(std::string_view text) {
  Line line;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    // A # counts only where a word would begin, so a#b stays one word. For type "a b" # x the
    // words end at 4 and 10, and the text keeps its first 11 characters, trailing blank included.
    if (text[i] == '#') {
      text = text.substr(0, i);
      break;
    }
    Token token;
    if (text[i] == '"') {
      const std::size_t close = text.find('"', i + 1);
      // An empty pair of quotes still gives a token, with empty text.
      if (close == std::string_view::npos) fail("missing closing quote");
      token.text = std::string(text.substr(i + 1, close - i - 1));
      i = close + 1;
      if (i < text.size() && text[i] != ' ' && text[i] != '\t') fail("a blank must follow a quote");
    } else {
      const std::size_t start = i;
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
      token.text = std::string(text.substr(start, i - start));
    }
    // For a quoted word this lies past the closing quote, so it can exceed the start plus the
    // length of the text.
    token.end = i;
    line.tokens.push_back(std::move(token));
  }
  line.text = text;
  return line;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
  return text;
}

std::int64_t number_in(std::string_view text, std::int64_t min, std::int64_t max,
                       std::string_view what) {
  const auto value = parse_number(text);
  if (!value || *value < min || *value > max) {
    fail(fmt::format("{} must be a number from {} to {}, not \"{}\"", what, min, max, text));
  }
  return *value;
}

std::int64_t local_time_of(std::string_view date, std::string_view time) {
  int year = 0, month = 0, day = 0, hour = 12, minute = 0;
  char tail = 0;
  const std::string d(date);
  // The tail matches only if something follows the day, making the count 4 instead of 3. The
  // length check then refuses short forms such as 2024-1-5, which the scan alone accepts.
  if (std::sscanf(d.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3 || d.size() != 10) {
    fail(fmt::format("\"{}\" is no date of the form YYYY-MM-DD", date));
  }
  if (!time.empty()) {
    const std::string t(time);
    if (std::sscanf(t.c_str(), "%2d:%2d%c", &hour, &minute, &tail) != 2 || t.size() != 5 ||
        hour > 23 || minute > 59 || hour < 0 || minute < 0) {
      fail(fmt::format("\"{}\" is no time of the form HH:MM", time));
    }
  }
  const std::optional<std::int64_t> when = local_time_at(year, month, day, hour, minute);
  if (!when) fail(fmt::format("{} is no date of the calendar", date));
  return *when;
}

std::int64_t add_local_days(std::int64_t t, std::int64_t days) {
  const std::time_t now = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The day may run past the month's end, since mktime normalises it: 30 January plus 3 gives 33
  // January, which is 2 February in any year with 28 days in February.
  tm.tm_mday += static_cast<int>(days);
  // Makes mktime work out daylight saving for the new date; keeping the old flag would shift the
  // clock time by an hour across a change.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace bbs::play
