// state.h: what the whole module shares while it is loaded: the settings, the files it keeps
// open and the working state of each channel. Set up by the entry; read by the lifecycle and
// the dialogues, which include this and never the entry's own header.
#ifndef BBSHOST_STATE_STATE_H_
#define BBSHOST_STATE_STATE_H_

#include <cstdint>

#include "data/records.h"
#include "host/bbshost.h"

namespace vacat {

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

extern ModuleConfig config;
extern MessageFile* message_file;
extern DataFile* vacation_file;
extern DataFile* stamp_file;
// The logon hook that was installed before the module's own; called first.
extern LogonHook saved_logon_hook;

// Dates of a vacation being set up, reviewed or changed on a channel.
struct PendingDates {
  PackedDate start;
  PackedDate end;
};

// Working state, indexed by current_channel; zero when the module is loaded.
extern PendingDates pending_dates[kChannelCount];
extern char target_userid[kChannelCount][kUseridSize];
extern std::uint8_t halted_notice[kChannelCount];
// The date of the last daily sweep as far as this run knows.
extern PackedDate last_sweep_date;

}  // namespace vacat

#endif  // BBSHOST_STATE_STATE_H_
