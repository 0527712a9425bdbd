// input.cc: the input routine, dispatching on the channel's sub-state.
#include "dialogue/dialogue.h"
#include "host/bbshost.h"

namespace vacat {

int vacation_input() { return 0; }

}  // namespace vacat
