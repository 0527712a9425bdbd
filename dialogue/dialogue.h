// dialogue.h: the input state machine. The sub-state lives in the channel record; each sub-state
// has one handler, and handlers read what they need afresh on every line.
#ifndef BBSHOST_DIALOGUE_DIALOGUE_H_
#define BBSHOST_DIALOGUE_DIALOGUE_H_

#include <cstddef>

namespace vacat {

inline constexpr std::size_t kTypedUseridSize = 256;

// The input routine: 1 keeps the user in the module, 0 sends the user back to the host.
int vacation_input();

void show_intro();
void show_main_menu();
// Joins input words first..last with one blank between them into dst (kTypedUseridSize bytes).
void join_words(char* dst, int first, int last);

}  // namespace vacat

#endif  // BBSHOST_DIALOGUE_DIALOGUE_H_
