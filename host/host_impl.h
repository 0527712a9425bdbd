// host_impl.h: the running Host's state (Host::Impl and the records it keeps) and the core's
// operations on it, shared by the files of the host core. The helpers every host file may use
// without a Host are in internal.h.
#ifndef BBSHOST_HOST_HOST_IMPL_H_
#define BBSHOST_HOST_HOST_IMPL_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/file_system.h"
#include "host/internal.h"
#include "host/message_file.h"
#include "host/runtime.h"
#include "host/store.h"

namespace bbs {

inline constexpr int kNoModule = -1;
inline constexpr int kNoChannel = -1;

struct LoadedModule {
  std::string mdf_name;     // "HBKVACAT.MDF"
  std::string mdf_display;  // the name the definition file gives
  void* handle = nullptr;   // nullptr for a module linked into the process
  ModuleTable* table = nullptr;
  // From its definition file, when it declares one; shared with the host's copy of the file.
  std::shared_ptr<const MessageCatalogue> catalogue;
  // What its calls opened and have not closed, one entry per open: a module whose entry fails
  // is taken out with all of them closed.
  std::vector<DataFile*> data_files;
  std::vector<MessageFile*> message_files;
};

// The running module's opens and closes, for LoadedModule's lists (outside a module's call,
// nothing is kept). Each removes one entry of `file`.
void module_opened(DataFile* file);
void module_closed(DataFile* file);
void module_opened(MessageFile* file);
void module_closed(MessageFile* file);

struct Channel {
  bool online = false;
  alignas(8) AccountRecord live{};  // aligned like an unpacked record, for the modules
  ChannelRecord record{};
  ClassRecord class_record{};  // what record.class_record points to
  std::string logon_class;     // the class the account named at logon
  // The Impl::stored_version class_record was read at; 0 for never.
  std::uint64_t class_read_at = 0;
  // The keys of the account named keys_of, as stored at Impl::stored_version keys_read_at.
  std::vector<std::string> keys;
  std::string keys_of;
  std::uint64_t keys_read_at = 0;
  int module = kNoModule;  // the module the user is in
};

struct Timer {
  std::int64_t due;
  std::uint64_t sequence;  // keeps timers due at the same moment in the order they were set
  void (*routine)();
  int module;
};

struct UserHook {
  void (*routine)();
  int module;
};

struct HostEvent {
  // kAudit is an audit entry (staged in the database as it is made); past its first entries, a
  // call keeps only kStagedAudits, the sequence numbers first..last, read back when handed out.
  enum Kind { kOutput, kAudit, kWarning, kStagedAudits } kind;
  int channel = 0;
  std::string text;    // output, warning, or the audit brief
  std::string detail;  // the audit detail
  std::int64_t time = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// An on-line account as it was when the outermost call began: the live copy, and the stored
// one, read just before the call first writes that account (until then it is unchanged).
struct AccountSnapshot {
  int channel;
  AccountRecord live;
  bool stored_taken = false;
  std::optional<AccountRecord> stored;
};

// What print_message has made and send_output not yet sent, in pieces: a listing of every record
// is never one string of tens of megabytes, and a client can be sent the first piece while the
// next is copied.
struct OutputBuffer {
  static constexpr std::size_t kPieceSize = 64 * 1024;
  // A piece is closed once this little room is left in it, so that a message rarely makes it
  // grow past its size (a string that grows by doubling holds up to twice its text).
  static constexpr std::size_t kRoomLeft = 4 * 1024;
  std::vector<std::string> pieces;
  // The message formatted last, read into its parts: a listing formats one row a line.
  RowPlan row_plan;
  void append(std::string_view text) { tail().append(text); }
  // The piece that what is appended next goes to.
  std::string& tail();
  bool empty() const { return pieces.empty(); }
  void clear() { pieces.clear(); }
  std::string text() const;
};

// User-IDs hashed and compared as the account file's keys are, ignoring the case of ASCII
// letters. Transparent: a look-up by a string_view makes no string.
struct UseridHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view userid) const noexcept;
};
struct UseridEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return equal_ignoring_case(a, b);
  }
};

struct ModuleDefinition {
  std::string name;
  std::string library;
  std::string entry;
  std::optional<MessageCatalogue> catalogue;  // what it declares of its message file
};

// A definition file as it was read, and what it said.
struct CachedDefinition {
  FileIdentity identity{};
  std::shared_ptr<const ModuleDefinition> definition;
};

// A compiled message file as it was read, and what it held. When the table was found to be
// made from a source, that source and its identity then: while neither file changed, the
// table is still current, and no path need be resolved again to tell.
struct CompiledRead {
  FileIdentity identity{};
  std::shared_ptr<const MessageTable> table;
  std::filesystem::path source;
  FileIdentity source_identity{};
};

struct __attribute__((visibility("hidden"))) Host::Impl {
  HostConfig config;
  FileSystem& files() const {
    return config.files != nullptr ? *config.files : system_file_system();
  }
  int lock_fd = -1;
  std::unique_ptr<Store> store;
  std::vector<LoadedModule> modules;
  std::array<Channel, kChannelCount> channels{};
  // Channel `c` (0 to kChannelCount - 1) and module `m` (an index of `modules`), by the int
  // numbers the module interface uses.
  Channel& channel_at(int c) { return channels[static_cast<std::size_t>(c)]; }
  const Channel& channel_at(int c) const { return channels[static_cast<std::size_t>(c)]; }
  LoadedModule& module_at(int m) { return modules[static_cast<std::size_t>(m)]; }
  // Loads a module linked into this process, `entry` called as its entry (the tests' way,
  // TestSeam::load_module_entry).
  void load_linked_module(const std::string& mdf_name, void (*entry)());
  std::vector<Timer> timers;
  std::uint64_t timer_sequence = 0;
  std::vector<UserHook> user_hooks;
  std::int64_t next_midnight = 0;
  std::map<int, std::string> option_overrides;

  OutputBuffer output;        // print_message appends, send_output empties
  std::string mdf_name_text;  // what mdf_module_name last returned
  // Definition files read, by name, with the file's identity then (loader.cc).
  std::map<std::string, CachedDefinition> definitions;
  // Compiled message files read, by path (message_services.cc): a module started again finds
  // its texts without reading and parsing the file again.
  std::map<std::filesystem::path, CompiledRead> compiled_reads;

  // What the modules' file services keep between their calls (datafile_services.cc,
  // message_services.cc): the open message files, oldest first, and the two selection
  // stacks, whose back is the current file. A file closed while still selected leaves a
  // nullptr in its stack, so that every select is still matched by its restore.
  std::vector<DataFile*> data_file_selection;
  std::vector<std::unique_ptr<MessageFile>> message_files;
  std::vector<MessageFile*> message_file_selection;
  // Changes whenever the stored classes or keys may have: one written, a call undone. What a
  // channel keeps of them is read again only then.
  std::uint64_t stored_version = 1;
  // find_class results of the running call, by name (an absent class too).
  std::map<std::string, std::optional<ClassRecord>, std::less<>> found_classes;
  std::vector<HostEvent> pending;  // events of the running call, in order
  bool audit_based = false;        // the running call recorded the audit file's size
  // Audit entries may wait in the database unwritten: staged since the last flush that emptied
  // them, or left by an earlier run. While false, a flush has nothing to look for.
  bool audit_waiting = true;
  // Since when (host clock) the audit file has refused the waiting entries, and when to try it
  // again: not after every call, as each try reads what waits.
  std::optional<std::int64_t> audit_refused_since;
  std::int64_t audit_retry_at = 0;
  std::int64_t audit_retry_pause = 0;
  static constexpr std::size_t kAuditsHeld = 1024;
  std::size_t audits_held = 0;  // audit entries of the running call kept whole in `pending`
  std::string audit_time_text;  // the running call's time as its audit lines show it, once made

  // The running call: nesting depth, the module being called, the outermost call's kind, and
  // the first failure of a statement or service in it, which makes the outermost call roll
  // back (after a failed call, its reason).
  int depth = 0;
  int calling_module = kNoModule;
  CallKind call_kind = CallKind::kHostWrite;
  std::string call_error;
  // The on-line accounts the running call can have written: its own user's, those
  // find_online_user handed out, and those whose stored copy it wrote.
  std::vector<AccountSnapshot> snapshots;
  bool reconciling = false;
  // The on-line channels by the user-ID their stored account is kept under: their live copy's
  // as it was when the running call began (or now, outside calls). A write to the account file
  // finds the on-line owner of the record without looking at every channel. Each channel is
  // filed anew at logon and logoff and after every call that may have renamed its live copy.
  std::unordered_multimap<std::string, int, UseridHash, UseridEqual> online_by_userid;
  std::array<std::optional<std::string>, kChannelCount> filed_as;  // each channel's key in it
  // Files channel `c` under its live copy's user-ID, or takes it out when nobody is on it.
  void file_online(int c);
  // A call made for no user failed: no module is called again (HostEvents::on_call_failed).
  bool failed = false;

  // The stored account `key` is about to be written: the first time in a call, keep the stored
  // copy of that on-line account, which is then still as it was when the call began.
  // `userid` is a copy: the key handed in may be the file's own, which a read changes.
  void account_file_written(std::string userid);
  // Keeps the live copy of `channel` as it is now, once per call; nullptr outside calls or for
  // a channel nobody is on.
  AccountSnapshot* snapshot_channel(int channel);
  // A statement or service failed inside the running call: the call will be rolled back whole
  // and the module, told 0 meanwhile, is left to finish.
  void fail_call(std::string reason);

  // Outside calls the host data describe no user: channel 0, a zeroed channel record whose
  // class counts no days, and no account.
  ChannelRecord idle_record{};
  ClassRecord idle_class{};

  // Runs `fn` as one host call of `kind` on behalf of `channel` (kNoChannel: no user) and
  // `module` (kNoModule: the host's own). Inside another call, it is part of that one, whose
  // kind decides. A failed module call returns false, leaving its reason in call_error; a failed
  // host call throws.
  bool call(CallKind kind, int channel, int module, const std::function<void()>& fn);

  // Queues an event of the running call, or hands it out at once outside calls.
  void event(HostEvent e);
  // Hands out `events` in order, freeing the text of each output as it goes.
  void emit(std::vector<HostEvent>& events);

  // The stored account `userid` (any case), leaving the account file's last found record as it
  // was. Needs the transaction.
  std::optional<AccountRecord> read_account(std::string_view userid);
  // Replaces the stored account `key` (any case) with `record`, or inserts it when there is none.
  void write_account_at(std::string_view key, const AccountRecord& record);

  // The channel's class record, looked up afresh by the class named at logon.
  void refresh_class(Channel& channel);
  std::optional<ClassRecord> load_class(std::string_view name);

  void check_channel(int channel) const;  // throws unless 0..255 and on line
  // The time is read once per call, so that everything in one call sees the same day.
  std::int64_t call_time = 0;
  std::int64_t now() const { return depth > 0 ? call_time : config.clock->now(); }
};

// The credentials of the account `userid` changed (Host::credentials_version), inside the
// running call.
void credentials_changed(Host::Impl& host, std::string_view userid);

// send_output of bbshost.h.
void send_output_to(int channel);

// The running Host, or nullptr.
Host::Impl* running_host();

// The host's own logon routine: admits everyone.
int host_admit_all(std::int32_t channel);

// Reads module_dir/name as a module definition. Throws HostError naming the file.
ModuleDefinition read_module_definition(const std::filesystem::path& module_dir,
                                        std::string_view file_name);

// The audit trail is written in two steps so that a process killed at any moment leaves it
// matching the data files: stage_audit_entry records each entry in the database as it is made,
// inside the call's transaction, with the size the audit file had; after the commit flush_audit
// cuts the
// file back to that size, appends the entries, syncs it and forgets them. A host that starts
// with staged entries left flushes them first.
// stage_audit_entry returns the entry's sequence number; emit_staged_audits hands staged entries
// to HostEvents::on_audit, read back from the database, so that a call's entries are never all
// held in memory.
std::int64_t stage_audit_entry(Host::Impl& host, std::int64_t time, const std::string& brief,
                               const std::string& detail);
void emit_staged_audits(Host::Impl& host, std::int64_t first, std::int64_t last);
void flush_audit(Host::Impl& host);

}  // namespace bbs

#endif  // BBSHOST_HOST_HOST_IMPL_H_
