// caller_session.h: where a caller is in the server's own dialogue (logon, sign-up, host menu).
#ifndef BBSHOST_SERVER_CALLER_SESSION_H_
#define BBSHOST_SERVER_CALLER_SESSION_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bbs {

enum class Stage {
  kUserid,                // asked for the user-ID
  kPassword,              // asked for the password
  kNewUserid,             // signing up: asked for the new user-ID
  kNewPassword,           // signing up: asked for the password
  kNewPasswordAgain,      // signing up: asked for the password a second time
  kChecking,              // a password is being checked or hashed; what is typed is thrown away
  kCode,                  // after the right password: asked for a one-time or recovery code
  kMenu,                  // on line, at the host menu
  kModule,                // on line, in a module: lines go to the host
  kAccount,               // on line, at the menu of the caller's own account
  kOldPassword,           // changing the password: asked for the current one
  kChangedPassword,       // changing the password: asked for the new one
  kChangedPasswordAgain,  // changing the password: asked for the new one a second time
  kEnrolCode,             // turning two-factor log-on on: asked for a code of the new secret
  kOffPassword,           // turning two-factor log-on off: asked for the password
  kOffCode,               // turning two-factor log-on off: asked for a code
};

struct CallerSession {
  Stage stage = Stage::kUserid;
  int channel = -1;  // the host's channel while on line
  int module = -1;   // the module the user is in (-1: the host menu), as the last step left it
  std::string userid;
  std::string new_password;  // the first entry while signing up; wiped after use
  int failures = 0;          // failed logons (and codes) on this connection
  // On line without two-factor log-on, which the board's rule asks of this account before
  // anything else: only turning it on, or logging off.
  bool must_enrol = false;
  bool making_codes = false;  // the password is asked for new recovery codes, not to turn off
  std::int64_t previous_logon = -1;  // when the account logged on before this time; -1: never
  std::int64_t connected_at = 0;     // seconds since the epoch
  std::chrono::steady_clock::time_point last_line;  // when the caller last typed a line
  std::vector<std::string> notices;                 // lines from the sysop waiting for a safe point
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_CALLER_SESSION_H_
