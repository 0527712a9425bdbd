// board.h: the running board: accepts connections, leads callers through logon, sign-up and
// the host menu, passes their lines to the host and the host's output back, and drives the
// host's clock. Everything runs on the thread of one event loop; every call into the host is
// made from a handler of that loop, one at a time. Only hashing and checking passwords, which
// take a tenth of a second each and touch no host state, run on a small pool of their own, whose
// results come back to the loop.
//
// A host call that fails is rolled back whole. When it was made for a user, that user is told
// the step was not saved and logged off; the others carry on. When it was made for no user (the
// clock, start-up), the board stops as on SIGTERM and exit_status() says so.
#ifndef BBSHOST_SERVER_BOARD_H_
#define BBSHOST_SERVER_BOARD_H_

#include "server/asio_include.h"

#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/runtime.h"
#include "server/config.h"
#include "server/connection.h"
#include "server/throttle.h"

namespace bbs {

struct BoardTimings {
  std::chrono::milliseconds failed_logon_pause{2000};  // before a failed logon is answered
  std::chrono::milliseconds logon_time_limit{120000};  // without typing, before logon
  int failures_per_connection = 3;                     // then the connection is closed
  std::size_t max_queued_output = OutputLimits{}.max_queued;
};

class Board final : public HostEvents, public ConnectionOwner {
 public:
  explicit Board(asio::io_context& io, BoardTimings timings = {});
  ~Board() override;

  // The host and configuration to serve with; before listen().
  void attach(Host& host, ServerConfig config);
  // Binds and starts accepting; throws std::system_error. Returns the bound endpoint.
  asio::ip::tcp::endpoint listen(const asio::ip::tcp::endpoint& at);
  // Arms the host's clock and the signal handlers.
  void start();
  // What the process should exit with once the loop has stopped: 0, or kExitStorageFailed after
  // a failed call made for no user.
  int exit_status() const;

  // HostEvents
  void on_output(int channel, std::string_view text) override;
  void on_warning(std::string_view text) override;
  void on_call_failed(int channel, std::string_view reason) override;

  // ConnectionOwner
  void on_line(Connection& c, std::string line) override;
  void on_idle(Connection& c) override;
  void on_closed(Connection& c) override;

 private:
  void accept_next();
  void refuse(asio::ip::tcp::socket socket, std::string_view text);
  void arm_clock();
  void on_clock();
  // Logs everyone off and stops; `why` goes to the console.
  void shut_down(const std::string& why);
  // What on_call_failed recorded, dealt with once the host call has returned.
  void handle_failed_calls();
  // Whether a call for `channel` failed and its user is about to be logged off.
  bool step_lost(int channel) const;

  // The dialogue before and around the modules (lobby.cc).
  void greet(Connection& c);
  void prompt(Connection& c);
  void on_userid(Connection& c, const std::string& line);
  void on_password(Connection& c, std::string& line);
  void on_password_checked(const std::weak_ptr<Connection>& weak, bool ok);
  void on_new_userid(Connection& c, const std::string& line);
  void on_new_password(Connection& c, std::string& line);
  void on_new_password_again(Connection& c, std::string& line);
  void on_new_password_hashed(const std::weak_ptr<Connection>& weak,
                              std::optional<std::string> hash);
  // The class of the new account, or nullopt after telling the caller why it cannot be made
  // and sending it back a step.
  std::optional<ClassRecord> signup_class(Connection& c);
  void on_menu(Connection& c, const std::string& line);
  void on_module_line(Connection& c, const std::string& line);
  void failed_logon(Connection& c);
  // After a failure in serving `c`: tells the caller and puts it back at the menu or the
  // user-ID prompt.
  void recover(Connection& c, const std::exception& e);
  void let_on(Connection& c, const std::string& userid);
  void show_menu(Connection& c);
  void leave(Connection& c, std::string_view goodbye);
  void log_off(Connection& c);  // never throws: a failure goes to the console
  std::optional<AccountRecord> find_account_any_case(std::string_view userid);

  asio::io_context& io_;
  BoardTimings timings_;
  Host* host_ = nullptr;
  ServerConfig config_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer clock_timer_;
  asio::steady_timer stop_timer_;
  asio::signal_set signals_;
  LogonThrottle throttle_;
  std::map<Connection*, std::shared_ptr<Connection>> connections_;
  std::array<Connection*, kChannelCount> by_channel_{};
  // Output for channels not yet handed to a connection, while Host::logon runs.
  bool logging_on_ = false;
  std::map<int, std::string> unclaimed_output_;
  bool stopping_ = false;
  // Failed calls reported from inside the host, which must not be called back from there.
  std::vector<int> failed_channels_;
  std::optional<std::string> storage_failure_;  // a call made for no user failed: why
  bool failures_posted_ = false;
  // Hashing and checking passwords. Last, so that it is stopped before the rest goes.
  asio::thread_pool password_workers_{2};
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_BOARD_H_
