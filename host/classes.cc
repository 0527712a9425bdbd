// Classes of accounts, kept whole by their exact name.
#include <algorithm>
#include <cstring>

#include "host/host_impl.h"
#include "host/internal.h"
#include "host/sql.h"

namespace bbs {
namespace {

// Keeps account classes in host_classes as raw ClassRecord bytes, one row for each name. A write
// raises stored_version, and refresh_class compares that with the version a channel last read at
// to tell whether its copy is stale. find_class answers from found_classes instead, and goes to
// the table only for a name not yet looked up there.
ClassRecord class_from(const Statement& s, int column) {
  ClassRecord record{};
  const int size = s.bytes(column);
  if (size > 0) {
    // A shorter blob leaves the remaining fields zero, and a longer one is cut at the record's
    // size.
    std::memcpy(&record, s.blob(column),
                std::min<std::size_t>(sizeof record, static_cast<std::size_t>(size)));
  }
  return record;
}

}  // namespace

std::optional<ClassRecord> Host::Impl::load_class(std::string_view name) {
  Statement s(*store, "SELECT record FROM host_classes WHERE name = ?");
  s.bind(1, name);
  if (!s.step()) return std::nullopt;
  return class_from(s, 0);
}

void Host::Impl::refresh_class(Channel& channel) {
  // Set before the version test, so the record points at the channel's own copy even when nothing
  // is read again.
  channel.record.class_record = &channel.class_record;
  // Only the version is compared: a changed logon_class is picked up once class_read_at differs
  // from stored_version.
  if (channel.class_read_at == stored_version) return;
  // A class that does not exist counts no days.
  channel.class_record = load_class(channel.logon_class).value_or(ClassRecord{});
  channel.class_read_at = stored_version;
}

void Host::put_class(const ClassRecord& record) {
  const std::string name = field_text(record.name, sizeof record.name);
  if (name.empty()) throw HostError("a class needs a name");
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    // Makes the copies channels hold stale, so that their next refresh_class reads the table. If
    // the insert then fails, the cost is one needless read.
    ++impl_->stored_version;
    Statement(*impl_->store, "INSERT OR REPLACE INTO host_classes (name, record) VALUES (?, ?)")
        .bind(1, name)
        .bind_blob(2, &record, sizeof record)
        .step();
  });
}

std::optional<ClassRecord> Host::get_class(std::string_view name) {
  std::optional<ClassRecord> found;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] { found = impl_->load_class(name); });
  return found;
}

std::vector<ClassRecord> Host::list_classes() {
  std::vector<ClassRecord> classes;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    Statement s(*impl_->store, "SELECT record FROM host_classes ORDER BY name");
    while (s.step()) classes.push_back(class_from(s, 0));
  });
  return classes;
}

}  // namespace bbs

extern "C" {

const ClassRecord* find_class(const char* name) noexcept {
  bbs::Host::Impl* host = bbs::running_host();
  if (host == nullptr || name == nullptr) return nullptr;
  try {
    // One look-up per class and call: a sweep asks for the same few classes for every record,
    // and what it was handed must stay where it is until the call returns.
    std::string key = bbs::class_name_text(name);
    auto it = host->found_classes.find(key);
    // A class that does not exist is remembered too, as an empty optional, so asking again costs
    // no second query.
    if (it == host->found_classes.end()) {
      it = host->found_classes.emplace(key, host->load_class(key)).first;
    }
    return it->second ? &*it->second : nullptr;
  } catch (const std::exception& e) {
    // The function is noexcept, so an exception that got out would end the process; the failure is
    // reported and the caller sees no class.
    bbs::service_failed("cannot read a class", e.what());
    return nullptr;
  }
}

void switch_account_class(AccountRecord* account, int /*a*/, const char* class_name, int /*b*/,
                          int /*c*/) noexcept {
  if (account == nullptr || class_name == nullptr) return;
  // Clearing the whole field removes what a longer old name would leave behind and supplies the
  // terminator, since the loop stops one byte short of the end and cuts a longer name there.
  std::memset(account->class_name, 0, sizeof account->class_name);
  for (std::size_t i = 0; i + 1 < sizeof account->class_name && class_name[i] != '\0'; ++i) {
    account->class_name[i] = class_name[i];
  }
}

}  // extern "C"
