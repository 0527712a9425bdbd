/*
 * Gives the module's shared variables their single definition and storage.
 */
#include "state/state.h"

namespace vacat {

ModuleConfig config;
MessageFile* message_file;
DataFile* vacation_file;
DataFile* stamp_file;
LogonHook saved_logon_hook;

// Static storage zeroes these arrays, so they need no initialiser.
PendingDates pending_dates[kChannelCount];
char target_userid[kChannelCount][kUseridSize];
std::uint8_t halted_notice[kChannelCount];
PackedDate last_sweep_date;

}  // namespace vacat
