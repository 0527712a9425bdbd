// store.h: the keyed data files, kept as SQLite databases in the data directory. One connection
// holds them all: the host's own database is the main one and every data file is attached, so
// that one transaction covers every file and commits atomically.
#ifndef BBSHOST_HOST_STORE_H_
#define BBSHOST_HOST_STORE_H_

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/bbshost.h"

namespace bbs {

class Store;

}  // namespace bbs

// The handle type of bbshost.h. Owned by its Store.
struct DataFile {
  bbs::Store* store = nullptr;
  std::string name;    // as opened, "hbkvacat.dat"
  std::string schema;  // the attached schema's name
  int record_length = 0;
  int open_count = 1;  // every open needs its close
  // Called before every write to the file with the key of the record it changes (the record's
  // key before the write); the host watches its account file with it.
  void (*before_write)(void* context, const std::string& key) = nullptr;
  void* before_write_context = nullptr;
  bool has_last_found = false;
  std::string last_found_key;  // key of the record the last successful query found
  // Prepared statements, kept for the file's life.
  sqlite3_stmt* get_equal = nullptr;
  sqlite3_stmt* get_first = nullptr;
  sqlite3_stmt* get_next = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* remove = nullptr;

  // Key 0 of a record: the text at its start, up to the terminator or 29 characters.
  std::string key_of(const void* record) const;
  // The operations of bbshost.h on this file, inside the open transaction if there is one.
  bool find_equal(void* record, std::string_view key);
  bool find_first(void* record);
  bool find_next_greater(void* record, std::string_view key);
  bool update_last(const void* record);
  bool delete_last();
  bool insert_new(const void* record);
};

namespace bbs {

class Store {
 public:
  // Opens (creating) data_dir/bbshost.db as the main database. Throws HostError.
  explicit Store(const std::filesystem::path& data_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  sqlite3* db() const { return db_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Attaches data_dir/name, creating it with `record_length` when missing. Throws HostError
  // naming the file when it holds records of another length, is no data file, or when the
  // attach limit is reached. Opening the same name twice returns the same handle, which stays
  // open until each open has been closed.
  DataFile* open(std::string_view name, int record_length);
  void close(DataFile* file);

  // A transaction over every file, deferred until the first read or write. begin() is a no-op
  // while one is open. SQLite attaches and detaches only outside a transaction, so a file opened
  // or closed in one commits what came before and goes on in a new one.
  void begin();
  void commit();
  void rollback();
  bool in_transaction() const;

  // Runs one SQL statement on the host's own tables (schema creation and the like).
  void exec(const char* sql);

 private:
  sqlite3* db_ = nullptr;
  std::filesystem::path data_dir_;
  std::vector<std::unique_ptr<DataFile>> files_;
  int next_schema_ = 0;
};

}  // namespace bbs

#endif  // BBSHOST_HOST_STORE_H_
