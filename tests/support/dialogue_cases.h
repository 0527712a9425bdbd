// dialogue_cases.h: tables of dialogue cases played through the scenario player. Each case is a
// few scenario lines played after a common set-up and the case's own preparation; what the case
// expects is the player's output of its steps, without the echoed "$ " lines.
#ifndef BBSHOST_TESTS_SUPPORT_DIALOGUE_CASES_H_
#define BBSHOST_TESTS_SUPPORT_DIALOGUE_CASES_H_

#include <string>
#include <vector>

namespace bbs::testing {

struct DialogueCase {
  std::string name;
  std::string prepare;                // played after the set-up; its output is not compared
  std::string steps;                  // scenario lines, one a line
  std::vector<std::string> expected;  // output of the steps, echoes left out
};

// Plays `setup` then `steps`; returns the output lines that follow the set-up, without echoes.
// A failing play (status not 0 or anything on standard error) is a test failure.
std::vector<std::string> play_steps(const std::string& setup, const std::string& steps);

// Plays every case after `setup`, each in a fresh host, and checks its output line by line.
void run_cases(const std::string& setup, const std::vector<DialogueCase>& cases);

// Output lines from the line after the last one equal to `marker` on (all of them when the
// marker is missing, so that the comparison fails visibly).
std::vector<std::string> lines_after(const std::string& out, const std::string& marker);

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_DIALOGUE_CASES_H_
