// store.h: the keyed data files, kept as tables of one SQLite database in the data directory,
// bbshost.db, in WAL mode. One database makes a commit atomic across every file (WAL is not
// atomic across attached databases), and opening a file is a statement inside the running
// transaction, so nothing ever splits a call.
//
// Every failed statement poisons the running transaction: whatever is asked of the store after
// it throws until rollback(), so that no write of a failed call can run on its own (after
// SQLITE_FULL and some I/O errors SQLite has already rolled the transaction back itself).
#ifndef BBSHOST_HOST_STORE_H_
#define BBSHOST_HOST_STORE_H_

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/bbshost.h"
#include "host/test_api.h"

namespace bbs {

class Store;

}  // namespace bbs

// The handle type of bbshost.h. Owned by its Store.
struct BBS_TEST_API DataFile {
  bbs::Store* store = nullptr;
  std::string name;   // as opened, "hbkvacat.dat"; also the name of its table
  std::string table;  // the table's name quoted for SQL
  int record_length = 0;
  int open_count = 1;  // every open needs its close
  // Called before every write to the file with the key of the record it changes (the record's
  // key before the write); the host watches its account file with it.
  void (*before_write)(void* context, const std::string& key) = nullptr;
  void* before_write_context = nullptr;
  bool has_last_found = false;
  std::string last_found_key;  // key of the record the last successful query found
  // The table was made in the running transaction: a rollback takes it away again.
  bool created_uncommitted = false;
  bool needs_create = false;
  std::set<std::string> reported_keys;  // damaged records already reported
  // Prepared statements, kept for the file's life.
  sqlite3_stmt* get_equal = nullptr;
  sqlite3_stmt* get_first = nullptr;
  // A walk in key order reads ahead, a piece of rows at a time (`walk_piece`, done and reset
  // before any of its rows is handed out), so that no write of the walk lands under an open
  // statement: SQLite would find that statement's place again after each write, and might meet
  // the row it stood on twice. What was read ahead stays right while the call writes at or
  // behind the walk's place (the record just found rewritten or deleted, a record before it); a
  // write after that place drops it, and the walk reads on from where it stands, as a fresh
  // seek would. A write to the table beside these statements must end the walk (stop_walk).
  sqlite3_stmt* walk = nullptr;        // one row at a time, on from an unsound row
  sqlite3_stmt* walk_piece = nullptr;  // the next piece: ?1 the key it follows, ?2 its rows
  bool walking = false;
  std::string walk_key;   // where the walk stands: the key it last handed out
  std::string probe_key;  // the key a look-up is bound to, kept until its statement is reset
  struct AheadKey {
    std::uint8_t size;
    char text[kUseridSize];
  };
  std::vector<AheadKey> ahead_keys;  // the sound rows read ahead, in order
  std::string ahead_data;            // their records, one after another
  std::size_t ahead_next = 0;        // the next of them to hand out
  bool unsound_ahead = false;        // the piece stopped before an unsound row
  int piece_rows = 0;                // the rows of the last piece; pieces grow as a walk goes on
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update_data = nullptr;
  sqlite3_stmt* update_key = nullptr;
  sqlite3_stmt* remove = nullptr;

  // Key 0 of a record: the text at its start, up to the terminator or 29 characters.
  std::string_view key_of(const void* record) const;
  // The operations of bbshost.h on this file. Throw HostError when a statement fails.
  bool find_equal(void* record, std::string_view key);
  bool find_first(void* record);
  bool find_next_greater(void* record, std::string_view key);
  // Steps `stmt` (get_equal, get_first or walk) on to its first sound record and hands it out;
  // an unsound one met on the way is moved to the quarantine, or passed over by a store that
  // may not write. false when no sound record is left.
  bool step_sound(sqlite3_stmt* stmt, void* record, bool keep_open);
  // Reads the next piece of the walk after walk_key; false when it holds no sound row.
  bool read_ahead();
  // A write to the record under `key`: what the walk read ahead from there on is dropped.
  void written(std::string_view key);
  bool update_last(const void* record);
  bool delete_last();
  bool insert_new(const void* record);
  void stop_walk();
};

namespace bbs {

// The one judge of a sound record: its key a text without NUL that fits the key field (at most
// 29 bytes, and no more than the record is long), its data a BLOB of the file's record length.
// Why a record is unsound, in plain words, or empty when it is sound. The types are SQLite's.
std::string record_problem(int record_length, int key_type, std::string_view key, int data_type,
                           std::size_t data_size);

// A record set aside in host_quarantine, or one met unsound: the file, its key as stored (shown
// escaped), why.
struct UnsoundRecord {
  std::string file;
  std::string key;
  std::string reason;
};

// Why a reader finds nothing to read in `data_dir`: no database there.
std::string no_board_text(const std::filesystem::path& data_dir);

// What a reader is told of a record it passed over as unsound, and of one whose key field
// differs from the key it is stored under (handed out with the stored key).
std::string passed_over_text(const UnsoundRecord& record);
std::string damaged_record_text(std::string_view file, std::string_view key,
                                std::string_view field);

struct StoreOptions {
  bool read_only = false;  // open only to read: nothing is created or converted
  std::string vfs;         // SQLite VFS name; empty for the default
};

class BBS_TEST_API Store {
 public:
  // Opens (creating) data_dir/bbshost.db. A data directory of the older layout, one database
  // per data file, is converted first, in one transaction. Throws HostError.
  Store(const std::filesystem::path& data_dir, StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  sqlite3* db() const { return db_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  bool read_only() const { return options_.read_only; }
  // What the opening did that the operator should hear of (a conversion), one line each.
  const std::vector<std::string>& notices() const { return notices_; }

  // Opens the data file `name`, making its table when missing (unless `create` is false: then a
  // missing file is a HostError). Throws HostError naming the file when it holds records of
  // another length or the name is no plain file name. Opening the same name twice returns the
  // same handle, which stays open until each open has been closed.
  DataFile* open(std::string_view name, int record_length, bool create = true);
  void close(DataFile* file);

  // A transaction over every file, deferred until the first read or write. begin() is a no-op
  // while one is open. commit() throws HostError when it fails; the caller then rolls back.
  void begin();
  void commit();
  // Undoes the running transaction and clears the poison. Throws HostError when SQLite refuses.
  void rollback();
  bool in_transaction() const;

  // Throws unless the store may run a statement now: not poisoned, and inside the transaction
  // begin() opened when there is one.
  void check_usable();
  // Records a failed statement: the transaction is poisoned until rollback(). Throws HostError.
  [[noreturn]] void fail(const std::string& what);
  bool poisoned() const { return !poison_.empty(); }
  // True once a statement answered that the database is damaged.
  bool met_damage() const { return met_damage_; }

  // ---- The quarantine (host/quarantine.cc) ----
  // Whether a record met unsound may be moved now: a store that writes, inside a transaction of
  // a call that may write (moves_allowed).
  bool may_quarantine() const {
    return !options_.read_only && began_ && (!moves_allowed || moves_allowed());
  }
  // Moves the row of `file` under `key` (the stored value) to host_quarantine with its data and
  // `reason`.
  void quarantine_row(const std::string& file, const sqlite3_value* key, const sqlite3_value* data,
                      const std::string& reason, std::int64_t now);
  // Ends the walk of every open file (a write beside their statements).
  void stop_walks();
  // Moves every unsound record of every data file to the quarantine (inside the running
  // transaction) and returns them; throws HostError naming a data file whose table is gone.
  // Reads the records only with `every_record`, when one that may be unsound was inserted or
  // host_files changed since the last time, or when they were never checked: a start stays as
  // fast with a million records as with none.
  std::vector<UnsoundRecord> quarantine_unsound_records(std::int64_t now, bool every_record);
  // The same judgement, moving nothing: one line per unsound record or lost table.
  std::vector<std::string> unsound_records();

  // A statement on the host's own tables, prepared once and kept; reset before it is handed
  // out. The Store owns it. With keep false, a new statement the caller finalizes.
  sqlite3_stmt* prepare(const char* sql, bool keep);
  sqlite3_stmt* prepared(const char* sql);
  // Marks the kept statement of `sql` in use; false when it already is (sql.h).
  bool take_statement(const char* sql);
  void give_back_statement(const char* sql);
  // Runs SQL statements on the host's own tables (schema creation and the like).
  void exec(const char* sql);
  // Runs one statement that returns no rows, prepared once and kept (`sql` is a literal).
  void run_kept(const char* sql);

  // Called when a record is found whose key field differs from the key it is stored under; the
  // record handed out carries the stored key.
  std::function<void(const DataFile&, const std::string& key, const std::string& field)>
      on_damaged_record;
  // Called when a query met an unsound record: `moved` when it went to the quarantine, else
  // (a store that may not write) it was passed over. Once per record and file handle.
  std::function<void(const DataFile&, const UnsoundRecord&, bool moved)> on_unsound_record;
  // Whether the running call may write: a read passes over what it cannot move.
  std::function<bool()> moves_allowed;
  // The time the quarantine stamps a record with.
  std::function<std::int64_t()> time_now;

 private:
  void open_database(const std::filesystem::path& path);
  // What to do about a damaged database, when the last error says it is one.
  std::string damage_advice();
  // Whether the last failed statement failed for a cause a restart may mend.
  bool failure_passes() const;
  void forget_unsynced_commit();
  void convert_old_layout();
  void make_table(DataFile& file);
  // host_quarantine, and the mark that a check of the records is due (host/quarantine.cc).
  void create_quarantine();
  // Makes whoever inserts a record of `file` that may be unsound mark the check as due.
  void watch_for_unsound_records(const std::string& file);
  void prepare_statements(DataFile& file);

  sqlite3* db_ = nullptr;
  std::filesystem::path data_dir_;
  StoreOptions options_;
  bool began_ = false;
  bool commit_failed_ = false;
  bool met_damage_ = false;
  std::string poison_;
  std::vector<std::unique_ptr<DataFile>> files_;
  // The statements of files since closed, by table, for the next open of the same table: a
  // module that is stopped and started again finds its statements prepared.
  std::map<std::string, DataFile, std::less<>> closed_;
  struct Kept {
    sqlite3_stmt* stmt = nullptr;  // null until first prepared
    bool in_use = false;
  };
  std::map<const char*, Kept> prepared_;
  std::vector<std::string> notices_;
};

// `name` quoted for SQL, as a data file's table is named.
std::string sql_name(std::string_view name);

// Whether `name` may name a data file: a plain file name, and none of the host's own tables.
bool is_data_file_name(std::string_view name);

}  // namespace bbs

#endif  // BBSHOST_HOST_STORE_H_
