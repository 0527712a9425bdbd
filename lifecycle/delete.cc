#include "lifecycle/lifecycle.h"
#include "module/module.h"

namespace vacat {

// The account itself is the host's to remove; only the vacation goes here, without an audit
// entry and without touching the account file.
void vacation_delete_account(const char* userid) {
  select_data_file(vacation_file);
  if (query_data_file(nullptr, userid, 0, kGetEqual, 0)) delete_record();
  restore_data_file();
}

}  // namespace vacat
