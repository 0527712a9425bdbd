// quarantine.h: `bbshost quarantine`, the records the host set aside as unsound: list them,
// show one with its bytes, put one back once it is sound, or drop it.
#ifndef BBSHOST_TOOLS_QUARANTINE_H_
#define BBSHOST_TOOLS_QUARANTINE_H_

#include <cstdint>
#include <string>

#include "host/runtime.h"
#include "tools/admin.h"

namespace bbs {

// "quarantine ID: FILE "KEY", N bytes (TYPE): REASON", the key escaped.
std::string quarantine_line(const Host::QuarantinedRecord& record);

int quarantine_list(const AdminContext& context);
int quarantine_show(const AdminContext& context, std::int64_t id);
// Refused, with the reason, while the record is unsound for its file as the file is now.
int quarantine_restore(const AdminContext& context, std::int64_t id);
int quarantine_drop(const AdminContext& context, std::int64_t id);

}  // namespace bbs

#endif  // BBSHOST_TOOLS_QUARANTINE_H_
