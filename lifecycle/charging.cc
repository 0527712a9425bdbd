// charging.cc: who may have a vacation, and taking its price.
#include "host/bbshost.h"
#include "lifecycle/lifecycle.h"

namespace vacat {

int class_counts_days() { return 0; }
int user_may_create() { return 0; }
void charge_current_user() {}
int user_can_afford(const char*) { return 0; }
void charge_user(const char*) {}

}  // namespace vacat
