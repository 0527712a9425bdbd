// audit.h: every entry the module writes to the audit trail, its brief and the format of its
// detail, in one table. Operators search the trail for these texts: they do not change.
#ifndef BBSHOST_STATE_AUDIT_H_
#define BBSHOST_STATE_AUDIT_H_

#include <string_view>

#include "host/bbshost.h"

namespace vacat {

inline constexpr const char kVersionText[] = "1.5";
inline constexpr const char kTitleText[] = "Hobrek Vacation";

struct AuditText {
  const char* brief;
  const char* detail_format;  // filled from the arguments listed beside each entry
};

// The module has started: title and version as the brief.
inline constexpr AuditText kAuditLoaded{"Hobrek Vacation 1.5", "Vacation module loaded"};
// The sweep: user-ID.
inline constexpr AuditText kAuditStarted{"USER VACATION STARTED", "User-ID: %s"};
inline constexpr AuditText kAuditEnded{"USER VACATION ENDED", "User-ID: %s"};
// A logon during the vacation: user-ID.
inline constexpr AuditText kAuditHaltedByUser{"USER VACATION HALTED BY USER", "User-ID: %s"};
// The account names a class that does not exist: user-ID.
inline constexpr AuditText kAuditNoClass{"Hobrek Vacation ERROR",
                                         "Could not find class data for %s"};
// The sysop's editor: the vacation's user-ID, the sysop's.
inline constexpr AuditText kAuditChangedBySysop{"USER VACATION CHANGED BY SYSOP", "%s by %s"};
inline constexpr AuditText kAuditDeletedBySysop{"USER VACATION DELETED BY SYSOP", "%s by %s"};
// A vacation the sysop set up for another user: the sysop's user-ID, the user's.
inline constexpr AuditText kAuditFreeCreated{"Hobrek Free Vacation Created", "%s for %s"};
inline constexpr AuditText kAuditPaidCreated{"Hobrek Paid Vacation Created", "%s for %s"};

static_assert(std::string_view(kAuditLoaded.brief).size() ==
                  std::string_view(kTitleText).size() + 1 + std::string_view(kVersionText).size() &&
              std::string_view(kAuditLoaded.brief).starts_with(kTitleText) &&
              std::string_view(kAuditLoaded.brief).ends_with(kVersionText));

template <class... Args>
void audit(const AuditText& entry, Args... args) {
  audit_entry(entry.brief, entry.detail_format, args...);
}

}  // namespace vacat

#endif  // BBSHOST_STATE_AUDIT_H_
