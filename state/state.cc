#include "state/state.h"

namespace vacat {

ModuleConfig config;
MessageFile* message_file;
DataFile* vacation_file;
DataFile* stamp_file;
LogonHook saved_logon_hook;

PendingDates pending_dates[kChannels];
char target_userid[kChannels][kUseridSize];
std::uint8_t halted_notice[kChannels];
PackedDate last_sweep_date;

}  // namespace vacat
