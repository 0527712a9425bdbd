// entry.cc: the composition root. Registers the routine table, whose slots are the
// dialogues' and the lifecycle's routines, and sets up the shared state they read.
#include "data/records.h"
#include "dialogue/dialogue.h"
#include "lifecycle/lifecycle.h"
#include "module/module.h"
#include "state/audit.h"
#include "state/catalogue.h"
#include "state/scopes.h"
#include "state/state.h"

namespace vacat {

ModuleTable module_table = {
    .description = {},  // filled at start-up from the module-definition file
    .logon = vacation_logon,
    .input = vacation_input,
    .status = host_default_status,
    .slot_4 = nullptr,
    .slot_5 = nullptr,
    .slot_6 = nullptr,
    .midnight = vacation_midnight,
    .delete_account = vacation_delete_account,
    .shutdown = vacation_shutdown,
};

namespace {

constexpr const char kModuleDefinition[] = "HBKVACAT.MDF";
constexpr const char kMessageFileName[] = "hbkvacat.mcv";
constexpr const char kVacationFileName[] = "hbkvacat.dat";
constexpr const char kStampFileName[] = "hbkvdate.dat";

// The numeric options are kept within the bounds the definition file declares for them.
void read_config() {
  config.timer_seconds = declared_numeric_option(kOptTimerSeconds);
  config.reminder_days = declared_numeric_option(kOptReminderDays);
  config.min_vacation_days = declared_numeric_option(kOptMinVacationDays);
  config.credit_price = declared_numeric_option(kOptCreditPrice);
  config.day_price = declared_numeric_option(kOptDayPrice);
  config.user_key = string_option(kOptUserKey);
  config.sysop_key = string_option(kOptSysopKey);
}

// Runs the sweep once when the host was down over a change of date; creates the stamp record
// on the first start.
void catch_up_sweep() {
  const PackedDate now = today();
  DataFileScope selected(stamp_file);
  SweepStamp stamp{};
  if (!query_data_file(&stamp, nullptr, 0, kGetFirst, 0)) {
    last_sweep_date = now;
    stamp.stamp_key = 0;
    stamp.sweep_date = now;
    insert_record(&stamp);
  } else {
    last_sweep_date = stamp.sweep_date;
    if (now > stamp.sweep_date) vacation_midnight();
  }
}

}  // namespace

void vacation_init() {
  copy_bounded(module_table.description, mdf_module_name(kModuleDefinition),
               sizeof module_table.description);
  host_register_module(&module_table);
  message_file = open_message_file(kMessageFileName);
  vacation_file = open_data_file(kVacationFileName, kVacationRecordLength);
  stamp_file = open_data_file(kStampFileName, kSweepStampLength);
  host_add_user_hook(vacation_user_hook);
  read_config();
  audit(kAuditLoaded);
  catch_up_sweep();
  if (config.timer_seconds > 0) schedule_routine(config.timer_seconds, vacation_timer);
  saved_logon_hook = logon_hook_vector;
  logon_hook_vector = vacation_logon_check;
}

// The timer is not cancelled and the logon hook stays installed: the host forgets both when
// it unloads the module.
void vacation_shutdown() {
  close_message_file(message_file);
  close_data_file(vacation_file);
  close_data_file(stamp_file);
}

}  // namespace vacat
