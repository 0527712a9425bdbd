// bbshost.h: everything a module may use of the bulletin-board host.
//
// A module is a shared library loaded by the host. It exports one entry, _INIT__<NAME>, which
// the host calls once; from then on the host calls the module only through the routines the
// module hands it (the routine table, timers, hooks), one call at a time, on one thread.
//
// Conventions of this header:
//  - Results are plain integers: non-zero means yes, found or done; 0 means no or not found.
//    No C++ exception ever leaves a host service.
//  - Texts are zero-terminated. A text the host returns stays valid as the declaration says;
//    a module that needs it longer copies it.
//  - "Selected" files are stacks shared by every caller: whoever selects a file restores the
//    previous selection before returning to the host.
//  - Every call the host makes into a module runs as one transaction over all open data files;
//    it is committed when the call returns. A module never sees a half-written file.
//  - The host's data (current_channel and the rest) describe the user the host is serving in the
//    current call and stay valid until the call returns.
#ifndef BBSHOST_HOST_BBSHOST_H_
#define BBSHOST_HOST_BBSHOST_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(BBS_BUILDING_HOST)
#define BBS_API __attribute__((visibility("default")))
#else
#define BBS_API
#endif

// 16-bit date: bits 15-9 years since 1980, bits 8-5 month 1-12, bits 4-0 day 1-31.
// Two dates compare correctly as unsigned numbers.
using PackedDate = std::uint16_t;

struct DataFile;     // an open keyed data file
struct MessageFile;  // an open compiled message file

using LogonHook = int (*)(std::int32_t argument);

// ---- Host records -------------------------------------------------------------------------

inline constexpr int kChannelCount = 256;  // channels 0 to 255, one a connected user
inline constexpr int kUseridSize = 30;     // 29 characters and the terminator
inline constexpr int kClassNameSize = 20;  // 19 characters and the terminator
inline constexpr std::uint16_t kFlagVacation = 0x0002;
inline constexpr std::uint16_t kFlagNoSelfCharge = 0x0008;  // tested when charging by user-ID
inline constexpr std::uint8_t kClassCountsDays = 0x20;

// The routine table a module registers. The layout is the host's and must not change.
struct ModuleTable {
  char description[25];                        // display name, at most 24 characters
  int (*logon)();                              // a user logs on
  int (*input)();                              // a line while the user is in the module: 1 stay
  int (*status)();                             // status slot; host_default_status if unused
  void (*slot_4)();                            // unused by the host
  void (*slot_5)();                            // unused by the host
  void (*slot_6)();                            // unused by the host
  void (*midnight)();                          // once a day at midnight
  void (*delete_account)(const char* userid);  // an account is being deleted
  void (*shutdown)();                          // the host shuts down or unloads the module
};
static_assert(offsetof(ModuleTable, description) == 0);
static_assert(offsetof(ModuleTable, logon) == 32);
static_assert(offsetof(ModuleTable, input) == 40);
static_assert(offsetof(ModuleTable, status) == 48);
static_assert(offsetof(ModuleTable, midnight) == 80);
static_assert(offsetof(ModuleTable, delete_account) == 88);
static_assert(offsetof(ModuleTable, shutdown) == 96);
static_assert(sizeof(ModuleTable) == 104);

#pragma pack(push, 2)
// One record of the account file; the live copy of an on-line user has the same layout.
// Bytes not named here belong to the host and are written back unchanged.
struct AccountRecord {
  char userid[kUseridSize];         // key 0
  std::uint8_t host_30[190];        // host's own
  std::uint16_t flags;              // kFlagVacation, kFlagNoSelfCharge
  std::uint8_t host_222[34];        // host's own
  char class_name[kClassNameSize];  // the account's class
  std::uint16_t days;               // day counter of classes that count days down
  std::uint8_t host_278[2];         // host's own
  std::int32_t credits;             // credit balance
  std::uint8_t host_284[54];        // host's own
};
#pragma pack(pop)
static_assert(std::is_trivially_copyable_v<AccountRecord>);
static_assert(sizeof(AccountRecord) == 338);
static_assert(offsetof(AccountRecord, userid) == 0);
static_assert(offsetof(AccountRecord, flags) == 220);
static_assert(offsetof(AccountRecord, class_name) == 256);
static_assert(offsetof(AccountRecord, days) == 276);
static_assert(offsetof(AccountRecord, credits) == 280);

// A class of accounts, as far as modules read it.
struct ClassRecord {
  char name[kClassNameSize];
  std::uint8_t host_20[28];
  char follow_on_class[kClassNameSize];  // where an account goes when its days run out
  std::uint8_t host_68[26];
  std::uint8_t flags;  // kClassCountsDays
  std::uint8_t host_95[1];
};
static_assert(sizeof(ClassRecord) == 96);
static_assert(offsetof(ClassRecord, follow_on_class) == 48);
static_assert(offsetof(ClassRecord, flags) == 94);

// A channel (one connected user), as far as modules read it.
struct ChannelRecord {
  std::uint8_t host_0[8];
  std::uint16_t substate;  // the module's own state word for this channel
  std::uint8_t host_10[22];
  const ClassRecord* class_record;  // the class the user logged on with
};
static_assert(offsetof(ChannelRecord, substate) == 8);
static_assert(offsetof(ChannelRecord, class_record) == 32);
static_assert(sizeof(ChannelRecord) == 40);

// ---- Typed arguments for messages and audit details -----------------------------------------

// Arguments travel with their kind, so that a format written by an operator can never make the
// host read an argument as something it is not.
struct HostArg {
  enum Kind : std::int32_t { kInt = 0, kText = 1 } kind;
  std::int64_t number;
  const char* text;
};
inline HostArg host_arg(const char* s) {
  return {HostArg::kText, 0, s ? s : ""};
}
inline HostArg host_arg(char* s) {
  return host_arg(static_cast<const char*>(s));
}
template <class T>
requires std::is_integral_v<T>
inline HostArg host_arg(T n) {
  return {HostArg::kInt, static_cast<std::int64_t>(n), nullptr};
}

extern "C" {

// ---- Host data, valid in every call --------------------------------------------------------
// In a call made for no user (the entry, midnight, timers, account deletion, shutdown)
// current_channel is 0, current_channel_record a zeroed record whose class counts no days, and
// current_account nullptr.

BBS_API extern int current_channel;                    // 0 to kChannelCount - 1
BBS_API extern ChannelRecord* current_channel_record;  // the record of current_channel
BBS_API extern AccountRecord* current_account;         // live account of the current user
BBS_API extern int input_word_count;                   // words of the line being handled
BBS_API extern char** input_words;                     // input_word_count texts
BBS_API extern LogonHook logon_hook_vector;            // called as a user is let on
BBS_API extern DataFile* account_file;                 // the host's account file
BBS_API extern int delivery_channel;                   // target of deliver_output
BBS_API extern AccountRecord* found_user_account;      // set by find_online_user

// ---- Registration, hooks, timers -----------------------------------------------------------

// Registers the calling module's routine table. The table must stay valid until unloading.
BBS_API void host_register_module(ModuleTable* table) noexcept;
// The display name that the module-definition file `mdf_file` (looked up in the module
// directory) gives. Valid until the next call; "" when the file cannot be read.
BBS_API const char* mdf_module_name(const char* mdf_file) noexcept;
// Copies at most size - 1 characters of src to dst and terminates it (size > 0).
BBS_API void copy_bounded(char* dst, const char* src, std::size_t size) noexcept;
// Calls `routine` for one on-line user at a time, with current_channel and current_account set,
// when the host decides (after the midnight routines, and on the host's own occasions).
BBS_API int host_add_user_hook(void (*routine)()) noexcept;
// Calls `routine` once, `seconds` from now by the host clock.
BBS_API void schedule_routine(int seconds, void (*routine)()) noexcept;
// The host's own routine for the status slot.
BBS_API int host_default_status() noexcept;

// ---- Message files ---------------------------------------------------------------------------

// Opens a compiled message file by name (compiling its source when the compiled file is missing
// or older). Does not change the selection; options and messages are read from the selected
// file, or from the most recently opened one when none is selected.
BBS_API MessageFile* open_message_file(const char* name) noexcept;
BBS_API void close_message_file(MessageFile* file) noexcept;
BBS_API void select_message_file(MessageFile* file) noexcept;
BBS_API void restore_message_file() noexcept;
// Option `number` as an integer, kept within min..max.
BBS_API int numeric_option(int number, int min, int max) noexcept;
// Option `number` as an integer, kept within the bounds that the calling module's definition
// file declares for it (its [options]), so that a module need not write them a second time. 0,
// with a warning, when the definition declares no number of that number.
BBS_API int declared_numeric_option(int number) noexcept;
// Option `number` as text; valid until the message file is closed. "" when absent.
BBS_API const char* string_option(int number) noexcept;
// Appends message `number`, its placeholders filled from `args`, to the output buffer. A
// placeholder that does not fit its argument is rendered visibly and reported; it never crashes.
BBS_API void print_message_args(int number, const HostArg* args, int count) noexcept;
// Sends the output buffer to `channel` and empties it.
BBS_API void send_output(int channel) noexcept;
// Sends the output buffer to delivery_channel and empties it; may change current_channel.
BBS_API void deliver_output() noexcept;

// ---- Users, keys, classes ------------------------------------------------------------------

// Whether the current user holds `key` (case ignored).
BBS_API int user_has_key(const char* key) noexcept;
// Whether the account `userid` (any case) holds `key`.
BBS_API int userid_has_key(const char* userid, const char* key) noexcept;
// Whether `userid` (any case) is on line; found_user_account is then its live record.
BBS_API int find_online_user(const char* userid, int exact) noexcept;
// The class named `name` (matched exactly); nullptr when none. Valid until the call returns.
BBS_API const ClassRecord* find_class(const char* name) noexcept;
// Puts `account` (a record buffer) into the class `class_name`. The other arguments are the
// host's (pass 1, 1, 0).
BBS_API void switch_account_class(AccountRecord* account, int a, const char* class_name, int b,
                                  int c) noexcept;

// ---- Dates, texts, audit -------------------------------------------------------------------

// Today by the host clock.
BBS_API PackedDate today() noexcept;
// MM/DD/YY; the text is overwritten by the next call.
BBS_API const char* date_to_text(PackedDate date) noexcept;
// Reads M/D/YY, MM/DD/YY or MM/DD/YYYY; anything else gives a date that is not valid.
BBS_API PackedDate text_to_date(const char* text) noexcept;
// Decimal text of n; overwritten by the next call.
BBS_API const char* number_to_text(std::int32_t n) noexcept;
// Whether two texts are equal, ASCII letter case ignored.
BBS_API int same_text(const char* a, const char* b) noexcept;
// Writes one audit-trail entry; `detail_format` is filled from `args`, never from user text.
BBS_API void audit_entry_args(const char* brief, const char* detail_format, const HostArg* args,
                              int count) noexcept;

// ---- Keyed data files ----------------------------------------------------------------------

inline constexpr int kGetEqual = 5;
inline constexpr int kGetNextGreater = 8;
inline constexpr int kGetFirst = 12;

// Opens (creating when missing) the data file `name` in the data directory, whose records are
// `record_length` bytes. nullptr, with the reason audited, when it cannot be used.
BBS_API DataFile* open_data_file(const char* name, int record_length) noexcept;
BBS_API void close_data_file(DataFile* file) noexcept;
BBS_API void select_data_file(DataFile* file) noexcept;
BBS_API void restore_data_file() noexcept;
// Finds a record in the selected file by key 0 (the text at the start of a record, letter case
// ignored): kGetEqual, kGetFirst (key unused) or kGetNextGreater (the first record whose key is
// greater than `key`). Copies it into `record` when given; it becomes the last found record.
BBS_API int query_data_file(void* record, const char* key, int key_number, int operation,
                            int reserved) noexcept;
// Rewrites the last found record of the selected file with `record`; refused (0) when that
// would give it the key of another record.
BBS_API int update_record(const void* record) noexcept;
// Deletes the last found record of the selected file.
BBS_API int delete_record() noexcept;
// Adds `record`; refused (0, nothing changed) when its key exists.
BBS_API int insert_record(const void* record) noexcept;

}  // extern "C"

// The printf-style front ends, for any mix of integer and text arguments.
template <class... Args>
inline void print_message(int number, Args... args) {
  const HostArg list[sizeof...(Args) + 1] = {host_arg(args)..., host_arg(0)};
  print_message_args(number, list, static_cast<int>(sizeof...(Args)));
}
template <class... Args>
inline void audit_entry(const char* brief, const char* detail_format, Args... args) {
  const HostArg list[sizeof...(Args) + 1] = {host_arg(args)..., host_arg(0)};
  audit_entry_args(brief, detail_format, list, static_cast<int>(sizeof...(Args)));
}

#endif  // BBSHOST_HOST_BBSHOST_H_
