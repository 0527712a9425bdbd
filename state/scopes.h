// scopes.h: the host's file selections as scopes. The host's selections are stacks shared by
// every caller, so each select must be paired with a restore before the call returns; a scope
// makes the pairing hold on every path out of a function.
#ifndef BBSHOST_STATE_SCOPES_H_
#define BBSHOST_STATE_SCOPES_H_

#include "host/bbshost.h"
#include "state/state.h"

namespace vacat {

// Selects a data file for the life of the scope and restores the previous selection after.
class DataFileScope {
 public:
  explicit DataFileScope(DataFile* file) { select_data_file(file); }
  ~DataFileScope() { restore_data_file(); }
  DataFileScope(const DataFileScope&) = delete;
  DataFileScope& operator=(const DataFileScope&) = delete;
};

// Selects the module's message file for the life of the scope.
class MessageScope {
 public:
  MessageScope() { select_message_file(message_file); }
  ~MessageScope() { restore_message_file(); }
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;
};

}  // namespace vacat

#endif  // BBSHOST_STATE_SCOPES_H_
