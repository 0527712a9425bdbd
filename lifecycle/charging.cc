// charging.cc: who may have a vacation, and taking its price. Credits are always tried before
// class days; either way the account keeps at least one of what it pays with.
#include "data/texts.h"
#include "host/bbshost.h"
#include "lifecycle/lifecycle.h"
#include "state/scopes.h"
#include "state/state.h"

namespace vacat {
namespace {

bool pays_by_credits(const AccountRecord& account) {
  return config.credit_price != 0 &&
         account.credits > static_cast<std::int32_t>(config.credit_price);
}

bool pays_by_days(const AccountRecord& account, bool class_counts) {
  return config.day_price != 0 && class_counts &&
         account.days > static_cast<std::uint16_t>(config.day_price);
}

// The account's class, by name.
const ClassRecord* class_of(const AccountRecord& account) {
  return find_class(ClassNameText(account.class_name).text);
}

// Takes the price from `account`, credits first. Returns 0 when the account's class is unknown
// and the credits did not pay: then nothing may be written.
bool charge_account(AccountRecord& account) {
  if (pays_by_credits(account)) {
    account.credits -= config.credit_price;
    return true;
  }
  const ClassRecord* account_class = class_of(account);
  if (account_class == nullptr) return false;
  if (pays_by_days(account, (account_class->flags & kClassCountsDays) != 0)) {
    account.days = static_cast<std::uint16_t>(account.days - config.day_price);
  }
  return true;
}

}  // namespace

int class_counts_days() {
  const ClassRecord* account_class = class_of(*current_account);
  if (account_class == nullptr) account_class = current_channel_record->class_record;
  return account_class != nullptr && (account_class->flags & kClassCountsDays) != 0;
}

int user_may_create() {
  if (user_has_key(config.sysop_key)) return 1;
  if (pays_by_credits(*current_account)) return 1;
  return pays_by_days(*current_account, config.day_price != 0 && class_counts_days()) ? 1 : 0;
}

void charge_current_user() {
  if (user_has_key(config.sysop_key)) return;
  AccountRecord& account = *current_account;
  const bool by_credits = pays_by_credits(account);
  if (by_credits) {
    account.credits -= config.credit_price;
  } else if (pays_by_days(account, config.day_price != 0 && class_counts_days())) {
    account.days = static_cast<std::uint16_t>(account.days - config.day_price);
  } else {
    return;
  }
  // Only the charged field goes into the stored record; the rest of it is the host's.
  DataFileScope selected(account_file);
  AccountRecord stored{};
  if (query_data_file(&stored, account.userid, 0, kGetEqual, 0)) {
    if (by_credits) {
      stored.credits = account.credits;
    } else {
      stored.days = account.days;
    }
    update_record(&stored);
  }
}

int user_can_afford(const char* userid) {
  if (userid_has_key(userid, config.sysop_key)) return 1;
  if (config.credit_price == 0 && config.day_price == 0) return 1;
  AccountRecord account{};
  if (find_online_user(userid, 1)) {
    account = *found_user_account;
  } else {
    {
      DataFileScope selected(account_file);
      if (!query_data_file(&account, userid, 0, kGetEqual, 0)) return 0;
    }
    // Tested for a stored record only, as the host keeps it.
    if ((account.flags & kFlagNoSelfCharge) != 0) return 0;
  }
  if (pays_by_credits(account)) return 1;
  const ClassRecord* account_class = class_of(account);
  if (account_class == nullptr) return 0;
  return pays_by_days(account, (account_class->flags & kClassCountsDays) != 0) ? 1 : 0;
}

void charge_user(const char* userid) {
  if (userid_has_key(userid, config.sysop_key)) return;
  AccountRecord stored{};
  if (find_online_user(userid, 1)) {
    AccountRecord* live = found_user_account;
    if (!charge_account(*live)) return;
    // The whole live record goes into the stored one, charged or not.
    DataFileScope selected(account_file);
    if (query_data_file(&stored, userid, 0, kGetEqual, 0)) update_record(live);
    return;
  }
  DataFileScope selected(account_file);
  if (query_data_file(&stored, userid, 0, kGetEqual, 0) && charge_account(stored)) {
    update_record(&stored);
  }
}

}  // namespace vacat
