// accounts.cc: the account file a page at a time.
#include <algorithm>
#include <cstring>

#include "views/keys.h"
#include "views/views.h"

namespace bbs {

AccountPage read_account_page(DatabaseReader& reader, std::string_view user_prefix,
                              std::string_view after, std::size_t page_size) {
  AccountPage page;
  const std::size_t size = std::max<std::size_t>(page_size, 1);
  walk_range(reader, kAccountFile, static_cast<int>(sizeof(AccountRecord)), user_prefix, after,
             [&](std::string_view key, std::string_view data) {
               if (page.rows.size() == size) {
                 page.more = true;
                 return false;
               }
               AccountRecord record{};
               std::memcpy(&record, data.data(), std::min(data.size(), sizeof(record)));
               // The stored key names the account, whatever its key field says.
               std::memset(record.userid, 0, sizeof(record.userid));
               key.copy(record.userid, sizeof(record.userid) - 1);
               page.rows.push_back(record);
               return true;
             });
  return page;
}

}  // namespace bbs
