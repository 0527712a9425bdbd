// The keyed data-file services of bbshost.h, over the running host's Store.
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "host/bbshost.h"
#include "host/host_impl.h"
#include "host/internal.h"
#include "host/runtime.h"
#include "host/store.h"

namespace {

// The running host's selection stack (Host::Impl::data_file_selection); nullptr when no host
// runs.
std::vector<DataFile*>* selection() {
  bbs::Host::Impl* host = bbs::running_host();
  return host != nullptr ? &host->data_file_selection : nullptr;
}

DataFile* current_file(const char* service) {
  const std::vector<DataFile*>* stack = selection();
  if (stack == nullptr || stack->empty() || stack->back() == nullptr) {
    bbs::host_warning(std::string(service) + ": no data file is selected");
    return nullptr;
  }
  return stack->back();
}

// A key handed in by a module: read up to its terminator, never past a user-ID's field.
std::string_view key_text(const char* key) {
  return {key, strnlen(key, kUseridSize)};
}

}  // namespace

extern "C" {

DataFile* open_data_file(const char* name, int record_length) noexcept {
  return bbs::guard_service("open_data_file", static_cast<DataFile*>(nullptr), [&]() -> DataFile* {
    bbs::Store* store = bbs::host_store();
    if (!store || !name) return nullptr;
    // A read opens what is there: a view of a module's file never makes its table.
    const bbs::Host::Impl* host = bbs::running_host();
    const bool reading =
        host != nullptr && host->depth > 0 && host->call_kind == bbs::CallKind::kHostRead;
    DataFile* file = store->open(name, record_length, !reading);
    bbs::module_opened(file);
    return file;
  });
}

void close_data_file(DataFile* file) noexcept {
  bbs::guard_service("close_data_file", [&] {
    if (!file) return;
    // A file that goes away leaves a null where it was selected, so that every select is still
    // matched by its restore; one opened elsewhere too stays open, and selected.
    std::vector<DataFile*>* stack = selection();
    if (stack != nullptr && file->open_count <= 1) {
      for (DataFile*& selected : *stack) {
        if (selected == file) selected = nullptr;
      }
    }
    bbs::module_closed(file);
    file->store->close(file);
  });
}

void select_data_file(DataFile* file) noexcept {
  bbs::guard_service("select_data_file", [&] {
    std::vector<DataFile*>* stack = selection();
    if (stack == nullptr) {
      bbs::host_warning("select_data_file: no host is running");
      return;
    }
    if (!file) bbs::host_warning("select_data_file: no such data file");
    // Pushed even when null, so that the caller's restore stays balanced.
    stack->push_back(file);
  });
}

void restore_data_file() noexcept {
  bbs::guard_service("restore_data_file", [&] {
    std::vector<DataFile*>* stack = selection();
    if (stack == nullptr || stack->empty()) {
      bbs::host_warning("restore_data_file: nothing to restore");
      return;
    }
    stack->pop_back();
  });
}

int query_data_file(void* record, const char* key, int key_number, int operation,
                    int /*reserved*/) noexcept {
  return bbs::guard_service("query_data_file", 0, [&] {
    DataFile* file = current_file("query_data_file");
    if (!file) return 0;
    if (key_number != 0) {
      bbs::host_warning("query_data_file: only key 0 exists in " + file->name);
      return 0;
    }
    switch (operation) {
      case kGetEqual:
        return key && file->find_equal(record, key_text(key)) ? 1 : 0;
      case kGetFirst:
        return file->find_first(record) ? 1 : 0;
      case kGetNextGreater:
        return key && file->find_next_greater(record, key_text(key)) ? 1 : 0;
      default:
        bbs::host_warning("query_data_file: unknown operation " + std::to_string(operation));
        file->has_last_found = false;
        return 0;
    }
  });
}

int update_record(const void* record) noexcept {
  return bbs::guard_service("update_record", 0, [&] {
    DataFile* file = current_file("update_record");
    return file && record && file->update_last(record) ? 1 : 0;
  });
}

int delete_record() noexcept {
  return bbs::guard_service("delete_record", 0, [&] {
    DataFile* file = current_file("delete_record");
    return file && file->delete_last() ? 1 : 0;
  });
}

int insert_record(const void* record) noexcept {
  return bbs::guard_service("insert_record", 0, [&] {
    DataFile* file = current_file("insert_record");
    return file && record && file->insert_new(record) ? 1 : 0;
  });
}

}  // extern "C"
