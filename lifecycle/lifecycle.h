// lifecycle.h: starting and ending vacations by the calendar, at logon, and with the account;
// deciding who may have one and charging for it.
#ifndef BBSHOST_LIFECYCLE_LIFECYCLE_H_
#define BBSHOST_LIFECYCLE_LIFECYCLE_H_

#include <cstdint>

namespace vacat {

// The daily sweep; does its work at most once per calendar day.
void daily_sweep();
void vacation_midnight();
void vacation_timer();

// Logon handling.
int vacation_logon_check(std::int32_t argument);
int vacation_logon();
void vacation_user_hook();
void end_vacation_now();
void deliver_to_current_channel();

// Account deletion.
void vacation_delete_account(const char* userid);

// Eligibility and charging.
int class_counts_days();
int user_may_create();
void charge_current_user();
int user_can_afford(const char* userid);
void charge_user(const char* userid);

}  // namespace vacat

#endif  // BBSHOST_LIFECYCLE_LIFECYCLE_H_
