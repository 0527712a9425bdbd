// One host call: the transaction around it, the host data it sees, bringing the live and stored
// copies of on-line accounts back together afterwards, and handing out what it caused.
#include <cstdio>
#include <cstring>
#include <exception>

#include "host/host_impl.h"
#include "host/internal.h"

namespace bbs {
namespace {

char* g_no_words[1] = {nullptr};

struct HostData {
  int channel;
  ChannelRecord* channel_record;
  AccountRecord* account;
  int word_count;
  char** words;
  int module;
};

HostData save_host_data(const Host::Impl& impl) {
  return {current_channel, current_channel_record, current_account, input_word_count,
          input_words,     impl.calling_module};
}

void restore_host_data(Host::Impl& impl, const HostData& saved) {
  current_channel = saved.channel;
  current_channel_record = saved.channel_record;
  current_account = saved.account;
  input_word_count = saved.word_count;
  input_words = saved.words;
  impl.calling_module = saved.module;
}

using Snapshot = AccountSnapshot;

// The fields that are carried over as a whole; every other byte of the record is a field of
// its own.
struct Field {
  std::size_t offset;
  std::size_t size;
};
constexpr Field kWholeFields[] = {
    {offsetof(AccountRecord, userid), sizeof(AccountRecord::userid)},
    {offsetof(AccountRecord, flags), sizeof(AccountRecord::flags)},
    {offsetof(AccountRecord, class_name), sizeof(AccountRecord::class_name)},
    {offsetof(AccountRecord, days), sizeof(AccountRecord::days)},
    {offsetof(AccountRecord, credits), sizeof(AccountRecord::credits)},
};

std::vector<Field> account_fields() {
  std::vector<Field> fields;
  std::size_t at = 0;
  for (const Field& whole : kWholeFields) {
    for (; at < whole.offset; ++at) fields.push_back({at, 1});
    fields.push_back(whole);
    at = whole.offset + whole.size;
  }
  for (; at < sizeof(AccountRecord); ++at) fields.push_back({at, 1});
  return fields;
}

// Carries each field that changed in one copy into the other; the live copy wins when both
// changed. Returns whether the stored copy changed.
bool merge(const Snapshot& before, AccountRecord& live, AccountRecord& stored) {
  static const std::vector<Field> fields = account_fields();
  const auto* live_before = reinterpret_cast<const unsigned char*>(&before.live);
  const auto* stored_before = reinterpret_cast<const unsigned char*>(&*before.stored);
  auto* live_now = reinterpret_cast<unsigned char*>(&live);
  auto* stored_now = reinterpret_cast<unsigned char*>(&stored);
  const AccountRecord stored_read = stored;
  for (const Field& f : fields) {
    const bool live_changed = std::memcmp(live_now + f.offset, live_before + f.offset, f.size);
    const bool stored_changed =
        std::memcmp(stored_now + f.offset, stored_before + f.offset, f.size);
    if (live_changed) {
      std::memcpy(stored_now + f.offset, live_now + f.offset, f.size);
    } else if (stored_changed) {
      std::memcpy(live_now + f.offset, stored_now + f.offset, f.size);
    }
  }
  return std::memcmp(&stored_read, &stored, sizeof stored) != 0;
}

void read_stored(Host::Impl& impl, Snapshot& snapshot) {
  snapshot.stored = impl.read_account(field_text(snapshot.live.userid, kUseridSize));
  snapshot.stored_taken = true;
}

// Reconciliation writes accounts itself; those writes are no call's to watch.
class Reconciling {
 public:
  explicit Reconciling(Host::Impl& impl) : impl_(impl) { impl_.reconciling = true; }
  ~Reconciling() { impl_.reconciling = false; }
  Reconciling(const Reconciling&) = delete;
  Reconciling& operator=(const Reconciling&) = delete;

 private:
  Host::Impl& impl_;
};

void reconcile(Host::Impl& impl, std::vector<Snapshot>& snapshots) {
  Reconciling scope(impl);
  for (Snapshot& before : snapshots) {
    Channel& ch = impl.channel_at(before.channel);
    if (!ch.online) continue;
    if (!before.stored_taken) {
      // Nothing wrote this account, so only a changed live copy has anything to carry.
      if (std::memcmp(&ch.live, &before.live, sizeof ch.live) == 0) continue;
      read_stored(impl, before);
    }
    if (!before.stored) continue;
    // Looked up by the name it had before the call: the live copy may have renamed it.
    const std::string key = field_text(before.stored->userid, sizeof before.stored->userid);
    std::optional<AccountRecord> stored = impl.read_account(key);
    if (!stored) continue;  // deleted during the call: nothing to carry over
    if (merge(before, ch.live, *stored)) impl.write_account_at(key, *stored);
  }
}

void restore_live(Host::Impl& impl, const std::vector<Snapshot>& snapshots) {
  for (const Snapshot& before : snapshots) {
    Channel& ch = impl.channel_at(before.channel);
    if (ch.online) ch.live = before.live;
  }
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::size_t UseridHash::operator()(std::string_view userid) const noexcept {
  std::size_t h = 14695981039346656037ULL;  // FNV-1a over the letters folded to lower case
  for (const char c : userid) {
    h = (h ^ static_cast<unsigned char>(fold_ascii(c))) * 1099511628211ULL;
  }
  return h;
}

Snapshot* Host::Impl::snapshot_channel(int channel) {
  if (depth == 0 || channel < 0 || channel >= kChannelCount || !channel_at(channel).online) {
    return nullptr;
  }
  for (Snapshot& snapshot : snapshots) {
    if (snapshot.channel == channel) return &snapshot;
  }
  snapshots.push_back({channel, channel_at(channel).live, false, std::nullopt});
  return &snapshots.back();
}

// A copy on purpose: the key handed in may be the file's own, which a read changes.
void Host::Impl::account_file_written(
    std::string userid) {  // NOLINT(performance-unnecessary-value-param)
  if (depth == 0 || reconciling || online_by_userid.empty()) return;
  // By the name each account had when the call began, the one its stored copy is kept under and
  // read_stored reads: a live copy renamed in this call still owns the record it came from.
  const auto [first, last] = online_by_userid.equal_range(std::string_view(userid));
  for (auto it = first; it != last; ++it) {
    Snapshot* snapshot = snapshot_channel(it->second);
    if (snapshot != nullptr && !snapshot->stored_taken) read_stored(*this, *snapshot);
  }
}

void Host::Impl::file_online(int c) {
  std::optional<std::string>& filed = filed_as[static_cast<std::size_t>(c)];
  const Channel& ch = channel_at(c);
  if (filed && ch.online && *filed == field_text(ch.live.userid, kUseridSize)) return;
  if (filed) {
    const auto [first, last] = online_by_userid.equal_range(std::string_view(*filed));
    for (auto it = first; it != last; ++it) {
      if (it->second == c) {
        online_by_userid.erase(it);
        break;
      }
    }
    filed.reset();
  }
  if (!ch.online) return;
  filed = field_text(ch.live.userid, kUseridSize);
  online_by_userid.emplace(*filed, c);
}

void Host::Impl::fail_call(std::string reason) {
  if (depth > 0 && call_error.empty()) call_error = reason;
  host_warning(std::move(reason));
}

void Host::Impl::event(HostEvent e) {
  if (e.kind == HostEvent::kAudit && depth > 0 && call_kind == CallKind::kHostRead) {
    // A read stages nothing: what it would have audited reaches its caller as a warning.
    e.kind = HostEvent::kWarning;
    e.text = "not audited by a read: " + e.text + " | " + e.detail;
    e.detail.clear();
  }
  if (e.kind == HostEvent::kAudit) {
    const std::int64_t sequence = stage_audit_entry(*this, e.time, e.text, e.detail);
    if (depth == 0) {
      std::vector<HostEvent> one;
      one.push_back(std::move(e));
      emit(one);
      flush_audit(*this);
      return;
    }
    // The first entries of a call are kept whole, to be handed out without reading them back;
    // beyond them a call holds only their numbers, so that a sweep's memory stays flat.
    if (audits_held < kAuditsHeld) {
      ++audits_held;
      pending.push_back(std::move(e));
      return;
    }
    if (!pending.empty() && pending.back().kind == HostEvent::kStagedAudits &&
        pending.back().last == sequence - 1) {
      pending.back().last = sequence;
    } else {
      HostEvent staged{HostEvent::kStagedAudits, 0, {}, {}, e.time};
      staged.first = staged.last = sequence;
      pending.push_back(std::move(staged));
    }
    return;
  }
  if (depth > 0) {
    pending.push_back(std::move(e));
    return;
  }
  std::vector<HostEvent> one;
  one.push_back(std::move(e));
  emit(one);
}

void Host::Impl::emit(std::vector<HostEvent>& events) {
  if (config.events == nullptr) return;
  for (HostEvent& e : events) {
    switch (e.kind) {
      case HostEvent::kOutput:
        config.events->on_output(e.channel, e.text);
        // Each piece is let go once handed on: while a long listing goes out, what the host
        // still holds shrinks as what the network holds grows.
        std::string().swap(e.text);
        break;
      case HostEvent::kAudit:
        config.events->on_audit(e.text, e.detail);
        break;
      case HostEvent::kStagedAudits:
        emit_staged_audits(*this, e.first, e.last);
        break;
      case HostEvent::kWarning:
        config.events->on_warning(e.text);
        break;
    }
  }
}

bool Host::Impl::call(CallKind kind, int channel, int module, const std::function<void()>& fn) {
  const bool module_call = kind == CallKind::kModuleForUser || kind == CallKind::kModuleForNoUser;
  const bool outermost = depth == 0;
  // The modules' memory may be ahead of the files: nothing more of theirs runs.
  if (failed && module_call) {
    if (outermost) call_error = "the board is stopping after a failure of its storage";
    return false;
  }
  if (outermost && kind == CallKind::kModuleForUser &&
      (channel < 0 || channel >= kChannelCount || !channel_at(channel).online)) {
    throw HostError("a call for the user on channel " + std::to_string(channel) +
                    ", where nobody is on line");
  }
  const HostData saved = save_host_data(*this);
  std::int64_t changes_before = 0;
  if (outermost) {
    call_kind = kind;
    call_error.clear();
    audit_based = false;
    audits_held = 0;
    audit_time_text.clear();
    snapshots.clear();
    call_time = config.clock->now();
    changes_before = sqlite3_total_changes64(store->db());
  }
  ++depth;

  Channel* ch = nullptr;
  if (channel >= 0 && channel < kChannelCount && channel_at(channel).online)
    ch = &channel_at(channel);
  if (ch != nullptr) {
    current_channel = channel;
    current_channel_record = &ch->record;
    current_account = &ch->live;
  } else {
    idle_record = ChannelRecord{};
    idle_class = ClassRecord{};
    idle_record.class_record = &idle_class;
    current_channel = 0;
    current_channel_record = &idle_record;
    current_account = nullptr;
  }
  input_word_count = 0;
  input_words = g_no_words;
  calling_module = module;

  std::exception_ptr error;
  try {
    store->begin();
    if (ch != nullptr) {
      snapshot_channel(channel);
      refresh_class(*ch);
    }
    fn();
  } catch (...) {
    error = std::current_exception();
  }
  restore_host_data(*this, saved);
  --depth;

  if (!outermost) {
    // The host's own operations throw on; a module's call inside another call makes that one
    // fail, and the module that made it is told 0 meanwhile.
    if (error && !module_call) std::rethrow_exception(error);
    if (error) fail_call("a call failed inside the host: " + describe(error));
    return !error;
  }

  const bool read = kind == CallKind::kHostRead;
  // A service that failed told the module 0 and let it go on; the call is lost all the same.
  if (!error && !call_error.empty()) error = std::make_exception_ptr(HostError(call_error));
  // A read that changed a row is a fault of the host: what it wrote is undone, not kept.
  if (!error && read && sqlite3_total_changes64(store->db()) != changes_before) {
    error = std::make_exception_ptr(HostError("a read tried to change the database"));
  }
  if (!error) {
    try {
      store->begin();
      if (!read) reconcile(*this, snapshots);
      store->commit();
    } catch (...) {
      error = std::current_exception();
    }
  }
  std::vector<HostEvent> events = std::move(pending);
  pending.clear();
  found_classes.clear();
  const std::string reason = error ? describe(error) : std::string();
  if (error) {
    // What the call wrote is undone, classes and keys too: what was read inside it may be gone.
    ++stored_version;
    try {
      store->rollback();
    } catch (const std::exception& e) {
      events.push_back(
          {HostEvent::kWarning, 0, std::string("rollback failed: ") + e.what(), {}, now()});
    }
    restore_live(*this, snapshots);
    // What the call said and audited did not happen: only the warnings remain.
    std::erase_if(events, [](const HostEvent& e) { return e.kind != HostEvent::kWarning; });
    if (module_call) {
      events.push_back({HostEvent::kWarning,
                        0,
                        "a call failed inside the host and was undone: " + reason,
                        {},
                        now()});
    }
  }
  // The live copies the call could reach may have been renamed: the next call finds them by
  // their names now.
  for (const Snapshot& touched : snapshots) file_online(touched.channel);
  snapshots.clear();
  if (!output.empty()) {
    // Its start says whose it was; a listing left unsent must not fill the console.
    constexpr std::size_t kShown = 200;
    std::string text;
    bool cut = false;
    for (const std::string& piece : output.pieces) {
      if (text.size() + piece.size() > kShown) {
        text.append(piece, 0, kShown - text.size());
        cut = true;
        break;
      }
      text += piece;
    }
    events.push_back(
        {HostEvent::kWarning,
         0,
         "output that was never sent was dropped: " + escape_audit_text(text) + (cut ? "..." : ""),
         {},
         now()});
    output.clear();
  }
  // Handed out before the audit file is written: the staged entries are read back from the
  // database, which the writing then empties.
  emit(events);
  // The next call's events go where these were, without growing a vector again; a long
  // call's room is given back.
  events.clear();
  if (pending.empty() && events.capacity() <= 64) pending.swap(events);
  // A read staged nothing, and writes nothing to the audit file either.
  if (!error && !read) flush_audit(*this);
  if (!error) return true;
  call_error = reason;
  if (!module_call) std::rethrow_exception(error);
  // A failed module call for no user leaves the modules' memory ahead of the files: the owner
  // must stop (on_call_failed). One for a user loses that user's step.
  const bool for_user = kind == CallKind::kModuleForUser;
  if (!for_user) failed = true;
  if (config.events != nullptr)
    config.events->on_call_failed(for_user ? channel : kNoChannel, reason);
  return false;
}

bool Host::run_call(CallKind kind, int channel, const std::function<void()>& fn) {
  return impl_->call(kind, channel, kNoModule, fn);
}

}  // namespace bbs
