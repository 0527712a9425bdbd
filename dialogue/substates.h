// substates.h: the sub-states of the input state machine. The channel record stores the number,
// so every value is fixed; 5, 12, 18 and numbers above 19 are no states of this module.
#ifndef BBSHOST_DIALOGUE_SUBSTATES_H_
#define BBSHOST_DIALOGUE_SUBSTATES_H_

#include <cstdint>

namespace vacat {

enum class Substate : std::uint16_t {
  kEntry = 0,          // not in the module yet: the next line enters it
  kMainMenu = 1,       // the main menu
  kPlanStart = 2,      // own vacation: the start date
  kChangeMenu = 3,     // own vacation: the change menu
  kPlanEnd = 4,        // own vacation: the end date
  kChangeStart = 6,    // own vacation: a new start date
  kChangeEnd = 7,      // own vacation: a new end date
  kEditChoose = 8,     // sysop's editor: whose vacation
  kEditView = 9,       // sysop's editor: the view of one vacation
  kEditStart = 10,     // sysop's editor: a new start date
  kEditEnd = 11,       // sysop's editor: a new end date
  kOtherChoose = 13,   // vacation for another user: whose
  kOtherReplace = 14,  // vacation for another user: replace the one there is?
  kOtherStart = 15,    // vacation for another user: the start date
  kOtherEnd = 16,      // vacation for another user: the end date
  kOtherUnpaid = 17,   // vacation for another user: make it free, as the user cannot pay?
  kOtherPays = 19,     // vacation for another user: is the user to pay?
};

}  // namespace vacat

#endif  // BBSHOST_DIALOGUE_SUBSTATES_H_
