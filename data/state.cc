/*
 * Module state: three arrays indexed by channel, and one shared date.
 */
#include "data/records.h"

namespace vacat {

PendingDates pending_dates[kChannels];
char target_userid[kChannels][kUseridSize];
std::uint8_t halted_notice[kChannels];
PackedDate last_sweep_date;

}  // namespace vacat
