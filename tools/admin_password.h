// admin_password.h: the hash of a password as the account commands take it.
#ifndef BBSHOST_TOOLS_ADMIN_PASSWORD_H_
#define BBSHOST_TOOLS_ADMIN_PASSWORD_H_

#include <iosfwd>
#include <string>

#include "tools/admin.h"

namespace bbs {

// The hash of the password from `source` (obtain_password), or the hash it holds already.
std::string password_hash_of(const PasswordSource& source, std::ostream& err);

}  // namespace bbs

#endif  // BBSHOST_TOOLS_ADMIN_PASSWORD_H_
