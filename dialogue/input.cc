// input.cc: the input routine, dispatching on the channel's sub-state.
#include "dialogue/common.h"
#include "dialogue/dialogue.h"
#include "dialogue/substates.h"

namespace vacat {

// Hands a line of input to the handler for the question the current channel was last asked. The
// number from substate() picks the case, and the handler's result goes back unchanged; the main
// menu, for one, gives 1 to stay and 0 after "X". Handlers move the dialogue on by setting the
// next sub-state, so a new state needs an enum value, a handler and a case here.
int vacation_input() {
  switch (static_cast<Substate>(substate())) {
    case Substate::kEntry:
      return handle_entry();
    case Substate::kMainMenu:
      return handle_main_menu();
    case Substate::kPlanStart:
      return handle_plan_start();
    case Substate::kChangeMenu:
      return handle_change_menu();
    case Substate::kPlanEnd:
      return handle_plan_end();
    case Substate::kChangeStart:
      return handle_change_start();
    case Substate::kChangeEnd:
      return handle_change_end();
    case Substate::kEditChoose:
      return handle_edit_choose();
    case Substate::kEditView:
      return handle_edit_view();
    case Substate::kEditStart:
      return handle_edit_start();
    case Substate::kEditEnd:
      return handle_edit_end();
    case Substate::kOtherChoose:
      return handle_other_choose();
    case Substate::kOtherReplace:
      return handle_other_replace();
    case Substate::kOtherStart:
      return handle_other_start();
    case Substate::kOtherEnd:
      return handle_other_end();
    case Substate::kOtherUnpaid:
      return handle_other_unpaid();
    case Substate::kOtherPays:
      return handle_other_pays();
  }
  return 0;  // any other number is no state of this module
}

}  // namespace vacat
