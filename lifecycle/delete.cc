#include "lifecycle/lifecycle.h"
#include "state/scopes.h"
#include "state/state.h"

namespace vacat {

// The account itself is the host's to remove; only the vacation goes here, without an audit
// entry and without touching the account file.
void vacation_delete_account(const char* userid) {
  DataFileScope selected(vacation_file);
  if (query_data_file(nullptr, userid, 0, kGetEqual, 0)) delete_record();
}

}  // namespace vacat
