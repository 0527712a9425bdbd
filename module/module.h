// module.h: the module's registration, its settings and the handles it keeps open.
#ifndef BBSHOST_MODULE_MODULE_H_
#define BBSHOST_MODULE_MODULE_H_

#include "host/bbshost.h"

namespace vacat {

inline constexpr const char kVersionText[] = "1.5";
inline constexpr const char kTitleText[] = "Hobrek Vacation";

// The settings, read from the message file once at start-up.
struct ModuleConfig {
  const char* user_key;
  const char* sysop_key;
  int timer_seconds;
  int reminder_days;
  int min_vacation_days;
  int credit_price;
  int day_price;
};

extern ModuleTable module_table;
extern ModuleConfig config;
extern MessageFile* message_file;
extern DataFile* vacation_file;
extern DataFile* stamp_file;
extern LogonHook saved_logon_hook;

// The entry: registers the table, opens the files, reads the settings, catches up on a missed
// sweep, arms the timer and installs the hooks.
void vacation_init();
void vacation_shutdown();

}  // namespace vacat

#endif  // BBSHOST_MODULE_MODULE_H_
