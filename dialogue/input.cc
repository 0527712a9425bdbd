// input.cc: the input routine, dispatching on the channel's sub-state.
#include "dialogue/common.h"
#include "dialogue/dialogue.h"

namespace vacat {

int vacation_input() {
  switch (substate()) {
    case 0:
      return handle_entry();
    case 1:
      return handle_main_menu();
    case 2:
      return handle_plan_start();
    case 3:
      return handle_change_menu();
    case 4:
      return handle_plan_end();
    case 6:
      return handle_change_start();
    case 7:
      return handle_change_end();
    case 8:
      return handle_edit_choose();
    case 9:
      return handle_edit_view();
    case 10:
      return handle_edit_start();
    case 11:
      return handle_edit_end();
    case 13:
      return handle_other_choose();
    case 14:
      return handle_other_replace();
    case 15:
      return handle_other_start();
    case 16:
      return handle_other_end();
    case 17:
      return handle_other_unpaid();
    case 19:
      return handle_other_pays();
    default:
      return 0;  // 5, 12, 18 and above 19 are no states of this module
  }
}

}  // namespace vacat
