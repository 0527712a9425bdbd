// The keyed data-file services of bbshost.h, over the running host's Store.
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "host/bbshost.h"
#include "host/internal.h"
#include "host/runtime.h"
#include "host/store.h"

namespace {

// The selection stack shared by every caller; the back is the current file.
std::vector<DataFile*>& selection() {
  static std::vector<DataFile*> stack;
  return stack;
}

DataFile* current_file(const char* service) {
  if (selection().empty() || selection().back() == nullptr) {
    bbs::host_warning(std::string(service) + ": no data file is selected");
    return nullptr;
  }
  return selection().back();
}

// A key handed in by a module: read up to its terminator, never past a user-ID's field.
std::string_view key_text(const char* key) {
  return {key, strnlen(key, kUseridSize)};
}

template <class Fn>
int guarded(const char* service, Fn fn) {
  try {
    return fn() ? 1 : 0;
  } catch (const std::exception& e) {
    bbs::host_warning(std::string(service) + ": " + e.what());
    return 0;
  }
}

}  // namespace

namespace bbs {

void reset_data_file_selection() {
  selection().clear();
}

}  // namespace bbs

extern "C" {

DataFile* open_data_file(const char* name, int record_length) {
  bbs::Store* store = bbs::host_store();
  if (!store || !name) return nullptr;
  try {
    return store->open(name, record_length);
  } catch (const std::exception& e) {
    bbs::host_warning(std::string("open_data_file: ") + e.what());
    return nullptr;
  }
}

void close_data_file(DataFile* file) {
  if (!file) return;
  // A file that goes away leaves a null where it was selected, so that every select is still
  // matched by its restore; one opened elsewhere too stays open, and selected.
  if (file->open_count <= 1) {
    for (DataFile*& selected : selection()) {
      if (selected == file) selected = nullptr;
    }
  }
  try {
    file->store->close(file);
  } catch (const std::exception& e) {
    bbs::host_warning(std::string("close_data_file: ") + e.what());
  }
}

void select_data_file(DataFile* file) {
  if (!file) {
    bbs::host_warning("select_data_file: no such data file");
  }
  // Pushed even when null, so that the caller's restore stays balanced.
  selection().push_back(file);
}

void restore_data_file() {
  if (selection().empty()) {
    bbs::host_warning("restore_data_file: nothing to restore");
    return;
  }
  selection().pop_back();
}

int query_data_file(void* record, const char* key, int key_number, int operation,
                    int /*reserved*/) {
  DataFile* file = current_file("query_data_file");
  if (!file) return 0;
  if (key_number != 0) {
    bbs::host_warning("query_data_file: only key 0 exists in " + file->name);
    return 0;
  }
  return guarded("query_data_file", [&] {
    switch (operation) {
      case kGetEqual:
        if (!key) return false;
        return file->find_equal(record, key_text(key));
      case kGetFirst:
        return file->find_first(record);
      case kGetNextGreater:
        if (!key) return false;
        return file->find_next_greater(record, key_text(key));
      default:
        bbs::host_warning("query_data_file: unknown operation " + std::to_string(operation));
        file->has_last_found = false;
        return false;
    }
  });
}

int update_record(const void* record) {
  DataFile* file = current_file("update_record");
  if (!file || !record) return 0;
  return guarded("update_record", [&] { return file->update_last(record); });
}

int delete_record() {
  DataFile* file = current_file("delete_record");
  if (!file) return 0;
  return guarded("delete_record", [&] { return file->delete_last(); });
}

int insert_record(const void* record) {
  DataFile* file = current_file("insert_record");
  if (!file || !record) return 0;
  return guarded("insert_record", [&] { return file->insert_new(record); });
}

}  // extern "C"
