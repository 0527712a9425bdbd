// play_player.h: the scenario player's commands, one a line of the script, run against a host
// on a manual clock.
#ifndef BBSHOST_TOOLS_PLAY_PLAYER_H_
#define BBSHOST_TOOLS_PLAY_PLAYER_H_

#include <ostream>
#include <string>

#include "host/runtime.h"
#include "tools/play_printer.h"
#include "tools/play_script.h"

namespace bbs::play {

class Player {
 public:
  Player(Host& host, ManualClock& clock, PlayEvents& events, std::ostream& out)
      : host_(host), clock_(clock), events_(events), out_(out) {}
  void run(const Line& line);
  // After each line: a user whose step was lost is told so and logged off, as the server does.
  void settle_failed_calls();

 private:
  static void arity(const Line& line, std::size_t min, std::size_t max);
  AccountRecord known_account(const std::string& userid);
  // The channel of an on-line user; refuses unknown and off-line users.
  int online_channel(const std::string& userid);
  std::string name_on(int channel) const;
  void require_module() const;
  void today(const Line& line);
  void advance(const Line& line);
  void define_class(const Line& line);
  void account(const Line& line);
  void option(const Line& line);
  void start(const Line& line);
  void stop(const Line& line);
  void logon(const Line& line);
  void logoff(const Line& line);
  void enter(const Line& line);
  void type(const Line& line);
  void report_result(const std::string& name, int result);
  void substate(const Line& line);
  void userhook(const Line& line);
  void remove(const Line& line);
  void show(const Line& line);
  void print(const std::string& text);

  Host& host_;
  ManualClock& clock_;
  PlayEvents& events_;
  std::ostream& out_;
};

}  // namespace bbs::play

#endif  // BBSHOST_TOOLS_PLAY_PLAYER_H_
