// runtime.h: the host runtime as the bbshost command, the scenario player and the board's front
// ends (telnet, SSH and the web server) drive it. Modules never include this header; they see
// only bbshost.h.
//
// One Host exists per process at a time: the C services of bbshost.h act on it. A Host runs on
// one thread; what says it may run on any (the password hashing, a DatabaseReader) shares
// nothing with it. Host methods throw HostError for what the operator must hear about (a
// module that cannot be loaded, a data file of the wrong record length, a locked data
// directory); no exception ever reaches a module.
#ifndef BBSHOST_HOST_RUNTIME_H_
#define BBSHOST_HOST_RUNTIME_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/bbshost.h"

namespace bbs {

class FileSystem;

using ::kChannelCount;                              // the channels of bbshost.h
inline constexpr std::size_t kMaxLineLength = 255;  // longer input lines are cut to this

// `passing` tells a fault that a restart can mend once its cause is gone (an I/O error, a full
// disk, a lock another process holds) from one the sysop must mend (damage, a setting).
class BBS_API HostError : public std::runtime_error {
 public:
  explicit HostError(const std::string& what, bool passing = false)
      : std::runtime_error(what), passing_(passing) {}
  bool passing() const { return passing_; }

 private:
  bool passing_;
};

// Password hashing (argon2id) without a host: these touch no host state and may run on any
// thread. hash_password throws HostError when memory is short; verify_password_hash is false for
// a wrong password and for a text that is no hash.
BBS_API std::string hash_password(std::string_view password);
BBS_API bool verify_password_hash(const std::string& hash, std::string_view password);

// One-time codes as authenticator apps make them (30-second steps, 6 digits, HMAC-SHA-1), on
// any thread. Whether `code` has the form of one; the step counter of the code matching `code`
// for `secret` (raw bytes) within one step either side of `now`, nullopt for none; the code at
// `now`; and base32 (unpadded) as apps take a secret, both ways.
BBS_API bool is_one_time_code_text(std::string_view code);
BBS_API std::optional<std::uint64_t> one_time_code_step(std::string_view secret,
                                                        std::string_view code, std::int64_t now);
BBS_API std::string one_time_code_at(std::string_view secret, std::int64_t now);
BBS_API std::string base32_text(std::string_view bytes);
BBS_API std::optional<std::string> base32_bytes(std::string_view text);

// The text of a fixed-size field of a record, up to its terminator or the field's end.
BBS_API std::string field_text(const char* field, std::size_t size);
// The system's words for the errno value `error`; unlike strerror, safe beside other threads.
BBS_API std::string error_text(int error);
// A text on one line, safe to print on a terminal: newline, carriage return, tab and backslash
// as \n \r \t \\, other control bytes as \xNN.
BBS_API std::string escape_output(std::string_view text);

// Why `userid` cannot name an account (one sentence for the person who typed it), or empty when
// it can: 1 to 29 printable ASCII characters, no blank at either end, and not NEW (any case),
// which the user-ID prompt takes for a sign-up. Every path that makes an account checks it.
BBS_API std::string userid_problem(std::string_view userid);

// The rule for a key an account holds, the same wherever keys are given: why `key` cannot be
// one (a sentence), or empty when it can: 1 to 30 printable ASCII characters, no blank and no
// comma (which parts keys on the command line).
inline constexpr std::size_t kMaxKeyLength = 30;
BBS_API std::string key_problem(std::string_view key);

// Why `hash` is not one the board stores (a sentence), or empty when it is: an argon2id hash in
// libsodium's string form with the board's own cost, as hash_password makes it. A cheaper hash
// would weaken the account, a dearer one would make its logons slower than everyone's (which
// tells a guesser the account exists) and hold the checking threads.
BBS_API std::string password_hash_problem(std::string_view hash);

// The one rule for a password, wherever it is chosen (sign-up, the sysop's commands): why
// `password` cannot be one (a sentence for the person who typed it), or empty when it can.
inline constexpr std::size_t kMinPasswordLength = 6;
BBS_API std::string password_problem(std::string_view password);

// Copies the database of the board in `data_dir` into the new file `to` (owner-only; one there
// is replaced) with SQLite's online backup: the state of one commit, taken beside a running
// board, which goes on writing meanwhile. Throws HostError naming what failed.
BBS_API void copy_database(const std::filesystem::path& data_dir, const std::filesystem::path& to);

// What makes the message source `source` wrong, one line each (a placeholder that does not fit
// its argument, such as %n, %*s or one without an argument; a missing message or option; an
// option out of bounds; no messages at all), checked as compile_message_file checks it; empty
// when nothing does. Throws HostError for a source that cannot be read or parsed.
BBS_API std::string message_source_errors(const std::filesystem::path& source,
                                          const std::filesystem::path& module_dir);

// Compiles the message source `source` into `compiled` (bbshost msgc), checked against the
// declaration of the module in `module_dir` whose definition file names this message file (by
// the source's base name); warns when no module there declares it. Throws HostError naming the
// file and line of a source error; returns the warnings, one a line.
BBS_API std::string compile_message_file(const std::filesystem::path& source,
                                         const std::filesystem::path& compiled,
                                         const std::filesystem::path& module_dir);

// The time source. Seconds since the epoch; local dates follow the process's TZ.
class BBS_API Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now() const = 0;
};

class BBS_API SystemClock final : public Clock {
 public:
  std::int64_t now() const override;
};

class BBS_API ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t t = 0) : t_(t) {}
  std::int64_t now() const override { return t_; }
  void set(std::int64_t t) { t_ = t; }

 private:
  std::int64_t t_;
};

// What the host makes visible. Called after the call that caused it has committed, in the
// order the events happened. A call that failed and was rolled back shows only its warnings.
class BBS_API HostEvents {
 public:
  virtual ~HostEvents() = default;
  // Output sent to a channel (send_output, deliver_output).
  virtual void on_output(int /*channel*/, std::string_view /*text*/) {}
  // An audit-trail entry (also appended to the audit file), control bytes written as \xNN and
  // backslashes doubled, so that one entry stays one line.
  virtual void on_audit(std::string_view /*brief*/, std::string_view /*detail*/) {}
  // Something the operator should know that is no audit entry: a bad placeholder in a message,
  // a missing message, a module's call that failed inside the host.
  virtual void on_warning(std::string_view /*text*/) {}
  // A damaged record a host that only reads met and passed over (a writer moves it to the
  // quarantine and warns): for the error output of whoever is reading.
  virtual void on_damage(std::string_view text) { on_warning(text); }
  // A module's call failed (a statement, the commit or the staging of its audit entries) and
  // was rolled back whole; nothing it said or audited was handed out. `channel` is the user it
  // was made for (CallKind::kModuleForUser), or -1 for none (CallKind::kModuleForNoUser). For a
  // user, the owner tells that user the step was not saved and logs the user off. For none, the
  // modules' memory may be ahead of the files: Host::failed() is now true, no module is called
  // again, and the owner stops in order and exits with kExitStorageFailed, so that a restart
  // recovers. The host's own calls are never told here: their failures are thrown to the caller.
  virtual void on_call_failed(int /*channel*/, std::string_view /*reason*/) {}
};

// What a host call is, given by whoever makes it: it decides what a failure of the call means.
// Every failure is rolled back whole and shown nowhere but as a warning or to the caller.
enum class CallKind {
  // A module's routine for the on-line user of the call's channel (the logon hooks and
  // routines, input, user hooks): the user is told the step was not saved and logged off.
  kModuleForUser,
  // A module's routine for no user (its entry, midnight, timers, shutdown, an account's
  // deletion): the modules' memory may be ahead of the files, so the board stops.
  kModuleForNoUser,
  // The host's own change (the sysop's commands, a sign-up): thrown to the caller as HostError.
  kHostWrite,
  // The host's own reading (views, listings, the check): thrown to the caller as HostError.
  // Nothing is written, staged or stopped; a read that would write fails instead.
  kHostRead,
};

// The exit status of a command or server stopped because storage failed (EX_TEMPFAIL): the
// files are as before the failed call, and a restart redoes the work.
inline constexpr int kExitStorageFailed = 75;
// The exit status of a refusal only the sysop can mend: damage, a setting, lost data.
inline constexpr int kExitNeedsSysop = 1;

// The board's database in the data directory: every data file, account and class.
inline constexpr const char* kDatabaseFile = "bbshost.db";

struct HostConfig {
  std::filesystem::path data_dir;    // created when missing
  std::filesystem::path module_dir;  // where NAME.MDF and the module libraries are
  // Message sources to use instead of the one found in the data or module directory, by the
  // base name of the message file ("hbkvacat").
  std::map<std::string, std::filesystem::path> message_sources;
  Clock* clock = nullptr;        // required; not owned
  HostEvents* events = nullptr;  // optional; not owned
  // Take the data directory's lock: refused with HostError while another process holds it.
  // Commands that only read pass false.
  bool exclusive = true;
  // Open the database only to read: nothing is created or converted, and every write fails.
  bool read_only = false;
  // The SQLite VFS to open the database with (tests inject faults through one); empty for the
  // default.
  std::string vfs;
  // The host's own writes beside the database (the audit trail, the lock, compiled message
  // files) go through this (tests inject faults through one); nullptr for the process's own.
  // Not owned.
  FileSystem* files = nullptr;
  // How long the audit file may refuse entries (they wait in the database meanwhile) before the
  // host stops as after a failed call for no user: Host::failed(), on_call_failed(-1, why).
  std::int64_t audit_stall_seconds = 600;
};

// Local calendar helpers on the host clock's seconds.
BBS_API PackedDate packed_date_of(std::int64_t t);
// Seconds of local midnight at the start of the day after the local date of `t`.
BBS_API std::int64_t next_local_midnight(std::int64_t t);
// Local time text "YYYY-MM-DD HH:MM:SS".
BBS_API std::string local_time_text(std::int64_t t);
// The seconds of a local date and time of day (month and day from 1), or nullopt when the date
// is not on the calendar (2023-02-29) or the time cannot be given.
BBS_API std::optional<std::int64_t> local_time_at(int year, int month, int day, int hour = 0,
                                                  int minute = 0, int second = 0);

// ---- The audit trail, read from its end ----
// Hands the whole lines of the audit trail `path` (DATA_DIR/audit.log) that end by the offset
// `end` (-1, or past the file's end: the file's end) to `each`, newest first, each without its
// newline and with the offset where it begins, until `each` returns false or the first line has
// been handed out. A last line without its newline (the board writing it at this moment) is left
// for a later read. The file is read backwards a block at a time, so that a read costs the lines
// it hands out, not the history before them. Returns the bytes read. A trail not there holds no
// lines; one that cannot be read throws HostError.
BBS_API std::int64_t read_audit_backwards(
    const std::filesystem::path& path, std::int64_t end,
    const std::function<bool(std::string_view line, std::int64_t at)>& each);

// ---- Orders of a data file's records by fields of their own ----
// A field of a data file's records: `width` bytes (1 to 4) at `offset`, an unsigned number
// stored least significant byte first, as a module's PackedDate is.
struct RecordField {
  int offset = 0;
  int width = 2;
};

// ---- Reading beside the writer ----
// A connection of its own to the board's database in `data_dir`, opened only to read. Each
// snapshot() sees one committed state (a WAL snapshot) however the board writes meanwhile, and
// neither waits for the writer nor holds it up. It shares nothing with a Host, so a view may
// read on it on any thread, one thread at a time. Every failure, of the opening or of a read,
// throws HostError naming what failed; a reader never writes, makes nothing, and moves nothing
// to the quarantine.
class BBS_API DatabaseReader {
 public:
  explicit DatabaseReader(const std::filesystem::path& data_dir, const std::string& vfs = {});
  ~DatabaseReader();
  DatabaseReader(const DatabaseReader&) = delete;
  DatabaseReader& operator=(const DatabaseReader&) = delete;

  // Runs `fn` as one read transaction: all it reads comes from the same commit. A snapshot()
  // inside `fn` joins it.
  void snapshot(const std::function<void()>& fn);

  // The record length of the data file `name`; 0 when it was never made.
  int record_length(std::string_view name);

  // Where a walk starts in a data file's key order (ASCII letter case ignored, as the file
  // orders its keys): at the first record, at or after `key`, or after it (a page's cursor).
  struct From {
    std::string key;
    bool after = false;
  };
  // Hands the sound records of the data file `name`, of records `record_length` bytes long (a
  // file of another length is an error, as to a module), to `visit` in key order from `from`, until
  // `visit` returns false or the file ends: the key as stored and the record's bytes, valid
  // during the call. The database does the paging: a walk holds one statement and one row.
  // Unsound records are passed over; they and records whose key field differs from their
  // stored key are told to on_damage. A file never made holds nothing. `visit` may read on the
  // reader, but not walk the same file again.
  void walk(std::string_view name, int record_length, const From& from,
            const std::function<bool(std::string_view key, std::string_view data)>& visit);

  // Where a walk in the order of `fields` starts: at the first record (no values); after the
  // record of those values and the key `after_key` (a page's cursor); or, without a key, at the
  // first record whose fields come after `values`, passing over every record of those values.
  struct OrderFrom {
    std::vector<std::uint32_t> values;  // one for each field, or none
    std::optional<std::string> after_key;
  };
  // The same as walk(), in the order of the records' `fields` (the first first), then of their
  // keys. The database seeks to `from` through the index Host::index_data_file made of those
  // fields, and the walk costs the records it hands out; without that index the order is the
  // same, found by reading the whole file.
  void walk_in_order(std::string_view name, int record_length,
                     const std::vector<RecordField>& fields, const OrderFrom& from,
                     const std::function<bool(std::string_view key, std::string_view data)>& visit);

  // The keys the account `userid` (as stored) holds, in order (Host::account_keys).
  std::vector<std::string> account_keys(std::string_view userid);

  // Hears of the damage a walk met, in the words HostEvents::on_damage hears it; none: it is
  // passed over unsaid.
  std::function<void(std::string_view)> on_damage;

  // Whether the account `userid` (any case) has two-factor log-on on (Host::two_factor_on).
  bool two_factor_on(std::string_view userid);
  // What the credentials of the account `userid` (as stored) are at (Host::credentials_version).
  std::uint64_t credentials_version(std::string_view userid);

  // How many rows this reader's walks have stepped over, for telling what a view cost.
  std::int64_t rows_read() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class BBS_API Host {
 public:
  explicit Host(HostConfig config);
  ~Host();  // unloads the modules (shutdown routines) and closes every file
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const HostConfig& config() const;

  // ---- Modules ----
  // Loads module_dir/NAME.MDF, opens the library it names with dlopen and calls its entry once
  // (as one host call). Throws HostError naming the file and the reason.
  void load_module(const std::string& mdf_name);
  // Calls every module's shutdown routine, forgets its timers and hooks (the host's own logon
  // routine is back), and unloads it.
  void unload_modules();
  std::size_t module_count() const;
  // Whether the module of the definition file `mdf_name` ("HBKVACAT.MDF", any case, the suffix
  // optional) is loaded.
  bool has_module(const std::string& mdf_name) const;
  std::string module_display_name(std::size_t index) const;
  // Option `number` of every message file opened from now on reads `value`.
  void set_option_override(int number, std::string value);

  // ---- Accounts, keys, passwords, classes (each its own transaction) ----
  std::optional<AccountRecord> find_account(std::string_view userid);
  // Inserts or replaces the account with record.userid; an on-line user's live copy follows.
  void put_account(const AccountRecord& record);
  // Runs the modules' delete_account routines, then removes the account, its keys and its
  // password. Refused (HostError) for an on-line user. False when there is no such account.
  bool delete_account(std::string_view userid);
  std::vector<std::string> account_keys(std::string_view userid);
  // Whether an account besides `userid` holds `key` (both any case): one look-up of the keys,
  // however many accounts the board has.
  bool key_held_besides(std::string_view key, std::string_view userid);
  void set_account_keys(std::string_view userid, const std::vector<std::string>& keys);
  // argon2id; the password is never stored or logged in clear.
  void set_password(std::string_view userid, std::string_view password);
  bool check_password(std::string_view userid, std::string_view password);
  // The two halves of check_password and set_password, for a caller that hashes on another
  // thread (see hash_password above): the stored hash, nullopt when the account has none; and
  // storing a hash that hash_password made (HostError for anything else or an unknown account).
  std::optional<std::string> password_hash(std::string_view userid);
  void set_password_hash(std::string_view userid, const std::string& hash);
  void put_class(const ClassRecord& record);
  std::optional<ClassRecord> get_class(std::string_view name);
  std::vector<ClassRecord> list_classes();
  // Makes a new account with its password hash (from hash_password) and keys, all or nothing.
  // HostError when the user-ID (any case) is taken or the hash is no hash.
  void create_account(const AccountRecord& record, const std::string& password_hash,
                      const std::vector<std::string>& keys);
  // Whether the account file holds any account: one look-up, whatever its size.
  bool has_accounts();
  // What the account's credentials are at: a number that changes, in the same transaction,
  // whenever its password, its keys, its SSH keys or its class are set to something new, and
  // when it is deleted; it never comes back to an earlier value, not even for an account made
  // again under the same user-ID. Whoever was let in on the account (a dashboard session) holds
  // the number it had then and is let in no more once it differs. 0 for an account never
  // changed so.
  std::uint64_t credentials_version(std::string_view userid);
  // Notes that `userid` logs on now; the time of the logon before, nullopt for the first.
  std::optional<std::int64_t> record_logon(std::string_view userid);
  // An audit entry made by the host itself (a change a sysop made), as part of the running
  // atomically() or as a call of its own.
  void audit(std::string_view brief, std::string_view detail);

  // ---- SSH public keys an account may log on with (host_pubkeys) ----
  // A key as an OpenSSH authorized_keys line has it: "ssh-ed25519", the base64 blob, a comment.
  struct PublicKey {
    std::string type;
    std::string blob;
    std::string comment;
  };
  // Adds `key` to the account (HostError for an unknown account); false when it holds that
  // key already. The host keeps the text; the caller checks that it is a key.
  bool add_public_key(std::string_view userid, const PublicKey& key);
  std::vector<PublicKey> public_keys(std::string_view userid);
  // Removes every key of the user-ID, with the account or before a new one takes the name.
  void clear_public_keys(std::string_view userid);

  // ---- Two-factor log-on (host_two_factor, host_recovery_codes) ----
  // An account's secret is sealed with the key in DATA_DIR/two_factor.key (made owner-only at
  // first need); its recovery codes are kept only as keyed hashes. No secret or code is logged
  // or audited.
  struct TwoFactorEnrolment {
    std::string secret;  // base32, as an authenticator app takes it
    std::string uri;     // otpauth://totp/ISSUER:USERID?secret=...
  };
  // A new secret for `userid`, kept until confirm_two_factor (replacing one being set up);
  // the account's log-on stays as it is until then. HostError for an unknown account.
  TwoFactorEnrolment begin_two_factor(std::string_view userid, std::string_view issuer);
  // Turns two-factor log-on on when `code` is a current code of the secret being set up, and
  // returns ten recovery codes, which are shown this once; nullopt for a wrong code. HostError
  // when no secret is being set up.
  std::optional<std::vector<std::string>> confirm_two_factor(std::string_view userid,
                                                             std::string_view code);
  enum class CodeCheck {
    kAccepted,      // a current one-time code, now used
    kRecoveryCode,  // one of the account's recovery codes, now used up
    kWrong,
    kReplayed,  // a right code of a step already used
    kNotOn,     // the account has no two-factor log-on
  };
  // A code typed at log-on. Each step's code is good once, so a code seen typed is no use to
  // whoever saw it.
  CodeCheck check_two_factor(std::string_view userid, std::string_view code);
  bool two_factor_on(std::string_view userid);
  std::size_t recovery_codes_left(std::string_view userid);
  // Ten new recovery codes in place of the old ones; HostError unless two-factor log-on is on.
  std::vector<std::string> new_recovery_codes(std::string_view userid);
  // Turns it off with its secret and codes; false when it was not on.
  bool turn_off_two_factor(std::string_view userid);

  // ---- The data directory ----
  // Whether the board in this directory was set up (mark_set_up was committed).
  bool is_set_up();
  // Records that the board is set up; inside atomically() with the set-up itself.
  void mark_set_up();
  // Runs `fn`, and every host operation it makes, as one transaction: all of it or nothing.
  // Rethrows what `fn` or the commit threw, after rolling back.
  void atomically(const std::function<void()>& fn);
  // Whether the data file `name` was ever made (a module's first open makes it).
  bool has_data_file(std::string_view name);
  // Makes, unless it is there, the index of the data file `name` in the order of its records'
  // `fields`, then of their keys, by which a DatabaseReader pages the file in that order
  // (walk_in_order). It is the database's own index of the file's table: every write to the file
  // keeps it, whoever makes it, and no other write costs it anything. Nothing for a file never
  // made; HostError for a field beyond the file's records.
  void index_data_file(std::string_view name, const std::vector<RecordField>& fields);
  // SQLite's full integrity check of the database: the problems it names, none when sound.
  std::vector<std::string> check_integrity();
  // True once a module's call made for no user has failed, or the audit file refused entries
  // for longer than HostConfig::audit_stall_seconds (HostEvents::on_call_failed).
  bool failed() const;
  // HostConfig::audit_stall_seconds from now on (at least 1).
  void set_audit_stall_seconds(std::int64_t seconds);
  // True once the database answered that it is damaged: no restart mends that.
  bool met_damage() const;
  // What of a board the directory holds besides accounts, one phrase each ("password hashes",
  // "records in hbkvacat.dat", "the audit trail"): a board that lost its accounts still has them.
  std::vector<std::string> board_data();

  // ---- Records the host found unsound, set aside in host_quarantine ----
  struct QuarantinedRecord {
    std::int64_t id = 0;
    std::string file;
    std::string key;        // as stored, NUL bytes and all
    std::string data;       // the record's bytes
    std::string key_type;   // "text" unless damaged
    std::string data_type;  // "blob" unless damaged
    std::string reason;
    std::int64_t moved_at = 0;
  };
  std::vector<QuarantinedRecord> quarantined();
  // What is unsound in the files as they are, one line each, moving nothing: records (as the
  // quarantine would judge them) and data files that lost their table.
  std::vector<std::string> check_records();
  // Puts a quarantined record back into its file: empty when done, else why it cannot be (it
  // is unsound for the file as it is now, its key is taken, there is no such entry).
  std::string restore_quarantined(std::int64_t id);
  // Forgets a quarantined record; false when there is none of that number.
  bool drop_quarantined(std::int64_t id);

  // ---- Channels ----
  // Lets `userid` on at the lowest free channel: the logon_hook_vector chain, then every
  // module's logon routine. Returns the channel, or -1 when no channel is free or the hook chain
  // refused the user (then nobody is let on). Throws HostError for an unknown account or one
  // already on line.
  int logon(std::string_view userid);
  // The same; `reserved` hears the channel once it is the user's, before any routine runs, so
  // that what they write has a caller to go to from the first byte. When the user is not let on
  // after all, -1 is returned and the channel is free again.
  int logon(std::string_view userid, const std::function<void(int channel)>& reserved);
  void logoff(int channel);
  bool is_online(int channel) const;
  int channel_of(std::string_view userid) const;  // -1 when not on line
  const AccountRecord* live_account(int channel) const;
  // The module the user is in (0-based), or -1 at the host menu.
  int current_module(int channel) const;
  // The user picks `module`: sub-state 0, its input routine with no words. Returns the result;
  // 0 puts the user back at the host menu.
  int enter_module(int channel, std::size_t module);
  // A line typed in the module, split into words at blanks. Returns the input routine's result.
  int input(int channel, std::string_view line);
  std::uint16_t substate(int channel) const;
  void set_substate(int channel, std::uint16_t value);
  void run_user_hooks(int channel);
  // The channel's user has the class the account names now from the next call on, as after a
  // new logon (the class is otherwise the one named at logon): for a class the sysop changed.
  void adopt_account_class(int channel);

  // ---- Time ----
  Clock& clock() const;
  // The clock moved without the host running (set by hand, or the host was down): no routine
  // runs; the next midnight is the one after the new date. Due timers stay due.
  void clock_jumped();
  // The earliest moment at which tick() has something to do: a timer or the next midnight.
  std::int64_t next_event_time() const;
  // When the modules' midnight routines run next.
  std::int64_t next_midnight() const;
  // How many rows of the database this host has inserted, changed or deleted since it opened,
  // for telling how much a run wrote.
  std::int64_t rows_changed() const;
  // Runs everything due by clock().now(), in time order: at a midnight the modules' midnight
  // routines and then the user hooks of every on-line user in ascending channel order; a timer
  // due at the same moment as a midnight fires after it. Several days skipped at once count as
  // one midnight.
  void tick();

  // ---- For tests and tools ----
  // Runs `fn` as one host call of `kind`, its host data describing the user on `channel` (-1:
  // no user; a kModuleForUser call needs one on line), with the transaction, the live/stored
  // reconciliation and the events of any other call. A failed module call returns false (and
  // is told to HostEvents::on_call_failed); a failed host call throws HostError.
  bool run_call(CallKind kind, int channel, const std::function<void()>& fn);

  struct Impl;

 private:
  friend struct TestSeam;  // what the tests do to a host (test_seam.h, only in their builds)
  std::unique_ptr<Impl> impl_;
};

}  // namespace bbs

#endif  // BBSHOST_HOST_RUNTIME_H_
