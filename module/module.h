// module.h: the module's composition root: its routine table and its entry. Nothing inside the
// module includes this; the lifecycle and the dialogues read the shared state of state.h.
#ifndef BBSHOST_MODULE_MODULE_H_
#define BBSHOST_MODULE_MODULE_H_

#include "host/bbshost.h"
// Callers outside the module that drive its entry (tests, benchmarks) see its state and title
// through this header too.
#include "state/audit.h"
#include "state/state.h"

namespace vacat {

extern ModuleTable module_table;

// The entry: registers the table, opens the files, reads the settings, catches up on a missed
// sweep, arms the timer and installs the hooks.
void vacation_init();
void vacation_shutdown();

}  // namespace vacat

#endif  // BBSHOST_MODULE_MODULE_H_
