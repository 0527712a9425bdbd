#include "tests/support/dialogue_cases.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/scenario.h"

namespace bbs::testing {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines the player echoes: every line but blank ones and comments.
std::size_t echoed_lines(const std::string& script) {
  std::size_t count = 0;
  for (const std::string& line : split_lines(script)) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos && line[first] != '#') ++count;
  }
  return count;
}

}  // namespace

std::vector<std::string> play_steps(const std::string& setup, const std::string& steps) {
  const PlayResult result = play(setup + "\n" + steps + "\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The steps' output starts at the first echo after those of the set-up.
  const std::size_t setup_echoes = echoed_lines(setup);
  std::size_t echoes = 0;
  std::vector<std::string> out;
  for (const std::string& line : split_lines(result.out)) {
    const bool echo = line.rfind("$ ", 0) == 0;
    if (echo) ++echoes;
    if (echoes > setup_echoes && !echo) out.push_back(line);
  }
  return out;
}

void run_cases(const std::string& setup, const std::vector<DialogueCase>& cases) {
  for (const DialogueCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play_steps(setup + "\n" + c.prepare, c.steps), c.expected) << "case: " << c.name;
  }
}

std::vector<std::string> lines_after(const std::string& out, const std::string& marker) {
  const std::vector<std::string> lines = split_lines(out);
  std::size_t from = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == marker) from = i + 1;
  }
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

}  // namespace bbs::testing
