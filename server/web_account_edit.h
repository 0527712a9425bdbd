// web_account_edit.h: the dashboard's change of an account, as the command line it runs.
//
// The page sends a JSON object: the user-ID and the fields changed ("class", "days", "credits",
// "keys"), each a text or a whole number. The command is built from it field by field, every
// value as "--NAME=VALUE" and the user-ID after "--", so that nothing typed on the page can be
// read as an option (a user-ID "--help", a key "--force"); the command's own checks then judge
// the values as they judge typed ones.
#ifndef BBSHOST_SERVER_WEB_ACCOUNT_EDIT_H_
#define BBSHOST_SERVER_WEB_ACCOUNT_EDIT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bbs {

// The arguments of `bbshost account set` for the change in `body`, or nullopt with `error`
// saying what is wrong (no JSON object, no user-ID or one that breaks the rule of a user-ID, a
// field that is not one of the four or of neither form, nothing to change).
std::optional<std::vector<std::string>> account_edit_args(std::string_view body,
                                                          std::string& error);

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_ACCOUNT_EDIT_H_
