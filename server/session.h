// session.h: where a caller is in the server's own dialogue (logon, sign-up, host menu).
#ifndef BBSHOST_SERVER_SESSION_H_
#define BBSHOST_SERVER_SESSION_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bbs {

enum class Stage {
  kUserid,            // asked for the user-ID
  kPassword,          // asked for the password
  kNewUserid,         // signing up: asked for the new user-ID
  kNewPassword,       // signing up: asked for the password
  kNewPasswordAgain,  // signing up: asked for the password a second time
  kChecking,          // a password is being checked or hashed; what is typed is thrown away
  kMenu,              // on line, at the host menu
  kModule,            // on line, in a module: lines go to the host
};

struct Session {
  Stage stage = Stage::kUserid;
  int channel = -1;  // the host's channel while on line
  std::string userid;
  std::string new_password;       // the first entry while signing up; wiped after use
  int failures = 0;               // failed logons on this connection
  std::int64_t connected_at = 0;  // seconds since the epoch
  std::chrono::steady_clock::time_point last_line;  // when the caller last typed a line
  std::vector<std::string> notices;                 // lines from the sysop waiting for a safe point
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_SESSION_H_
