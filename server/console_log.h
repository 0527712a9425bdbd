// console_log.h: the board's console, one line per event (logon, logoff, sign-up, failed logon,
// time-out, kick, module load, midnight run, storage fault, shutdown). A line never holds a
// password or anything a caller typed other than a user-ID.
#ifndef BBSHOST_SERVER_CONSOLE_LOG_H_
#define BBSHOST_SERVER_CONSOLE_LOG_H_

#include <string_view>

namespace bbs {

// The syslog priorities the journal knows.
enum class LogPriority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// "YYYY-MM-DD HH:MM:SS bbshost: TEXT" on standard output, at once. Under systemd, whose journal
// stamps each line itself, "<P>bbshost: TEXT" instead, so that the journal keeps its priority.
void log_event(LogPriority priority, std::string_view text);

}  // namespace bbs

#endif  // BBSHOST_SERVER_CONSOLE_LOG_H_
