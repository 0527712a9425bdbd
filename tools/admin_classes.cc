// admin_classes.cc: `bbshost class`: define, change and list the classes.
#include <fmt/format.h>

#include <string>

#include "host/runtime.h"
#include "tools/admin.h"
#include "tools/admin_host.h"
#include "tools/show.h"

namespace bbs {

namespace {

// The name is always there, the other parts only when they are set: a class A that counts days and
// is followed by B gives "class A counts-days follow=B".
std::string class_line(const ClassRecord& record) {
  std::string line = "class " + field_text(record.name);
  if ((record.flags & kClassCountsDays) != 0) line += " counts-days";
  const std::string follow = field_text(record.follow_on_class);
  if (!follow.empty()) line += " follow=" + follow;
  return line;
}

// Starts from a zeroed record, so a new class has no flags and no follow-on class until the caller
// sets them. An empty name is refused here as well as one too long for the field.
ClassRecord class_named(const std::string& name) {
  ClassRecord record{};
  if (name.empty() || !set_field_text(record.name, name)) {
    refuse(fmt::format("a class name has 1 to {} characters", kClassNameSize - 1));
  }
  return record;
}

void set_follow(ClassRecord& record, const std::string& follow) {
  if (!set_field_text(record.follow_on_class, follow)) {
    refuse(fmt::format("a class name has at most {} characters", kClassNameSize - 1));
  }
}

}  // namespace

int class_add(const AdminContext& context, const std::string& name, bool counts_days,
              const std::optional<std::string>& follow) {
  return guarded(context, [&] {
    // The arguments are checked before AdminHost opens the data, so a bad name is refused without
    // taking the directory's lock.
    ClassRecord record = class_named(name);
    if (follow) set_follow(record, *follow);
    if (counts_days) record.flags |= kClassCountsDays;
    AdminHost admin(context, Access::kChange);
    admin.whole([&] {
      // Looked up in the same whole call as the write, so no other change can come between the
      // two.
      if (admin.host->get_class(name)) {
        refuse(fmt::format("the class \"{}\" exists; `bbshost class set` changes it", name));
      }
      admin.host->put_class(record);
    });
    *context.out << class_line(record) << '\n';
  });
}

// An absent option leaves the stored value alone; `counts_days` holding false is different and
// clears the flag.
int class_set(const AdminContext& context, const std::string& name, std::optional<bool> counts_days,
              const std::optional<std::string>& follow) {
  return guarded(context, [&] {
    // Called only for its check of the name; the record it returns is dropped, since the stored
    // one is loaded below.
    class_named(name);
    AdminHost admin(context, Access::kChange);
    ClassRecord record{};
    admin.whole([&] {
      const std::optional<ClassRecord> existing = admin.host->get_class(name);
      if (!existing) refuse(fmt::format("there is no class \"{}\" (`bbshost class add`)", name));
      record = *existing;
      if (counts_days) {
        // Only the one bit changes and the other flags stay. The operators work in int, hence the
        // cast back to the field's eight bits.
        record.flags = static_cast<std::uint8_t>(*counts_days ? record.flags | kClassCountsDays
                                                              : record.flags & ~kClassCountsDays);
      }
      if (follow) set_follow(record, *follow);
      admin.host->put_class(record);
    });
    *context.out << class_line(record) << '\n';
  });
}

int class_list(const AdminContext& context) {
  return guarded(context, [&] {
    // Read access takes no lock, so the list also works beside a running board.
    AdminHost admin(context, Access::kRead);
    for (const ClassRecord& record : admin.host->list_classes()) {
      *context.out << escape_output(class_line(record)) << '\n';
    }
  });
}

}  // namespace bbs
