// lobby_steps.h: what the files of the lobby's dialogue share: the text of typed lines, and a
// password or code on its way to the check workers.
#ifndef BBSHOST_SERVER_LOBBY_STEPS_H_
#define BBSHOST_SERVER_LOBBY_STEPS_H_

#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "host/ascii.h"
#include "host/bbshost.h"
#include "server/check_queue.h"
#include "server/connection.h"

namespace bbs::lobby_steps {

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

inline std::string_view userid_of(const AccountRecord& a) {
  return {a.userid, strnlen(a.userid, sizeof a.userid)};
}

inline void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// A password on its way to the pool, shared rather than copied so that no copy is left behind;
// wiped when the last holder lets go.
struct Secret {
  explicit Secret(const std::string& s) : text(s) {}
  ~Secret() { wipe(text); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  std::string text;
};

// Whether the caller of `c` still waits for a check's answer.
inline CheckQueue::Wanted still_there(Connection& c) {
  return [weak = c.weak_from_this()] {
    const std::shared_ptr<Connection> alive = weak.lock();
    return alive && !alive->closing();
  };
}

}  // namespace bbs::lobby_steps

#endif  // BBSHOST_SERVER_LOBBY_STEPS_H_
