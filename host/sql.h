// sql.h: a statement on the host's own tables, prepared once per store and kept, reset when it
// goes out of scope. A statement that fails poisons the store's transaction (store.h).
#ifndef BBSHOST_HOST_SQL_H_
#define BBSHOST_HOST_SQL_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "host/runtime.h"
#include "host/store.h"

namespace bbs {

class Statement {
 public:
  // `sql` is a literal: the kept statement is found again by its address.
  Statement(Store& store, const char* sql) : store_(store) {
    store.check_usable();
    // The same text in use further up the stack gets a statement of its own.
    owned_ = in_use(store, sql);
    stmt_ = store.prepare(sql, !owned_);
    if (!owned_) key_ = sql;
  }
  ~Statement() {
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      release(store_, key_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text) {
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
      store_.fail("host database");
    }
    return *this;
  }
  Statement& bind_blob(int index, const void* data, int size) {
    if (sqlite3_bind_blob(stmt_, index, data, size, SQLITE_TRANSIENT) != SQLITE_OK) {
      store_.fail("host database");
    }
    return *this;
  }
  Statement& bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) store_.fail("host database");
    return *this;
  }
  Statement& bind_value(int index, const sqlite3_value* value) {
    if (sqlite3_bind_value(stmt_, index, value) != SQLITE_OK) store_.fail("host database");
    return *this;
  }
  // Makes the statement ready to run again with new bindings.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // True while there is a row to read.
  bool step() {
    store_.check_usable();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
      sqlite3_reset(stmt_);
      store_.fail("host database");
    }
    return false;
  }
  std::string text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }
  std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  const void* blob(int column) const { return sqlite3_column_blob(stmt_, column); }
  int bytes(int column) const { return sqlite3_column_bytes(stmt_, column); }
  int type(int column) const { return sqlite3_column_type(stmt_, column); }
  sqlite3_value* value(int column) const { return sqlite3_column_value(stmt_, column); }

 private:
  static bool in_use(Store& store, const char* sql) { return !store.take_statement(sql); }
  static void release(Store& store, const char* sql) { store.give_back_statement(sql); }

  Store& store_;
  sqlite3_stmt* stmt_ = nullptr;
  const char* key_ = nullptr;
  bool owned_ = false;
};

}  // namespace bbs

#endif  // BBSHOST_HOST_SQL_H_
