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
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/runtime.h"
#include "server/accepting.h"
#include "server/admission.h"
#include "server/config.h"
#include "server/connection.h"
#include "server/control.h"
#include "server/throttle.h"

namespace bbs {

struct BoardTimings {
  std::chrono::milliseconds failed_logon_pause{2000};  // before a failed logon is answered
  std::chrono::milliseconds logon_time_limit{120000};  // from the connection to the logon
  int failures_per_connection = 3;                     // then the connection is closed
  std::size_t max_queued_output = OutputLimits{}.max_queued;
};

class Board final : public HostEvents, public ConnectionOwner, public BoardControl {
 public:
  explicit Board(asio::io_context& io, BoardTimings timings = {});
  ~Board() override;

  // The host and configuration to serve with; before listen().
  void attach(Host& host, ServerConfig config);
  // Binds and starts accepting telnet callers; throws std::system_error. Returns the bound
  // endpoint.
  asio::ip::tcp::endpoint listen(const asio::ip::tcp::endpoint& at);

  // ---- For the transports ----
  // Why a new caller from `address` is turned away (the text for the caller), or empty when it
  // may come in, asked as it is accepted, before anything is spent on it: the board stopping,
  // the address blocked, or what admission() says (all lines busy, too many of its connections
  // not logged on yet, an early drop). A caller let in must be admitted before anything else
  // runs on the loop.
  std::string refusal(const std::string& address);
  // A connection that came in: timed and counted as not logged on until let on (taking, when
  // the callers not logged on fill their pool, the place of one of them), and greeted with the
  // user-ID prompt unless its transport authenticated the caller itself (SSH).
  void admit(const std::shared_ptr<Connection>& c, bool greet = true);
  // The one count of every transport's connections (the HTTP ones too).
  Admission& admission() { return *admission_; }
  // Given up and taken again by a listener out of descriptors (accepting.h).
  DescriptorReserve& descriptors() { return descriptors_; }
  enum class LogonCheck { kRight, kWrong, kBlocked };
  // Checks a password for a user-ID (any case) from `address` on the pool, under the throttle:
  // counted when submitted, one check in flight per address, the same reply for every attempt
  // once the address is blocked, and an unknown user-ID checked against a dummy hash so that it
  // takes as long. `done` runs on the loop, with the user-ID as stored when right.
  void check_logon(const std::string& address, const std::string& userid,
                   const std::string& password,
                   std::function<void(LogonCheck, const std::string&)> done);
  // The user-ID as stored when `key` is one the account of `userid` (any case) may log on
  // with, else empty (also while the address is blocked).
  std::string userid_for_key(const std::string& address, const std::string& userid,
                             const Host::PublicKey& key);
  // Answers a failed logon after the pause, as for telnet; `then` runs on the loop.
  void after_failure_pause(std::function<void()> then);
  // Signs up a transport's authenticated caller who asked for it (SSH user name new).
  void start_signup(Connection& c);
  // Lets on a transport's caller whose password or key was checked already.
  void let_on_checked(Connection& c, const std::string& userid);
  const ServerConfig& config() const { return config_; }
  // Runs `fn` when the board begins to stop, so that the other listeners (SSH, the control
  // socket) stop accepting and the loop can run out of work.
  void add_on_stopping(std::function<void()> fn) { on_stopping_.push_back(std::move(fn)); }
  // Once a shutdown began: no command of the sysop runs any more.
  bool stopping() const { return stopping_; }
  asio::io_context& io() { return io_; }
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

  // BoardControl: the sysop's commands while the board runs (control_board.cc)
  Host& host() override { return *host_; }
  std::vector<LineInfo> lines() override;
  bool send_notice(std::string_view userid, std::string_view text) override;
  int broadcast_notice(std::string_view text) override;
  bool kick(std::string_view userid, std::string_view goodbye) override;
  BoardState state() override;
  void hash_beside(std::string password,
                   std::function<void(std::optional<std::string>)> done) override;
  WebSessionDesk* web_sessions() override { return web_sessions_; }
  // Where the dashboard keeps its sessions (the web server, while it serves), or null.
  void set_web_sessions(WebSessionDesk* desk) { web_sessions_ = desk; }

 private:
  // Shows the sysop's waiting lines to `c` when its screen is at a safe point.
  void deliver_notices(Connection& c);
  void accept_next();
  std::unique_ptr<Admission> make_admission(const AdmissionPolicy& policy);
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
  void on_password_checked(const std::weak_ptr<Connection>& weak, LogonCheck result,
                           const std::string& userid);
  struct PendingCheck {
    std::string address;
    std::string userid;
    std::shared_ptr<std::string> password;  // wiped when the last holder lets go
    std::function<void(LogonCheck, const std::string&)> done;
  };
  void start_check(PendingCheck check);
  void end_check(const std::string& address, bool right);
  // Starts the next check waiting for `address`, if any, on a turn of the loop of its own.
  void next_check(const std::string& address);
  // Drops the callers with the most output waiting while all of it is over the board's cap.
  void note_output();
  void enforce_output_cap();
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
  asio::steady_timer accept_pause_;  // after a failed accept
  asio::steady_timer clock_timer_;
  asio::steady_timer stop_timer_;
  asio::signal_set signals_;
  LogonThrottle throttle_;
  LogonThrottle signup_throttle_;  // counts the accounts made from an address
  std::string dummy_hash_;         // checked for an unknown user-ID
  std::map<std::string, std::deque<PendingCheck>> waiting_checks_;
  std::mt19937 dice_{std::random_device{}()};
  std::unique_ptr<Admission> admission_;
  // Each connection's place with admission_.
  std::map<Connection*, Admission::Place> places_;
  DescriptorReserve descriptors_;
  bool output_check_posted_ = false;
  std::vector<std::function<void()>> on_stopping_;
  std::map<Connection*, std::shared_ptr<Connection>> connections_;
  std::array<Connection*, kChannelCount> by_channel_{};
  // The connection at channel `ch` (0 to kChannelCount - 1), by the host's int number.
  Connection*& at_channel(int ch) { return by_channel_[static_cast<std::size_t>(ch)]; }
  // Output for channels not yet handed to a connection, while Host::logon runs.
  bool logging_on_ = false;
  std::map<int, std::string> unclaimed_output_;
  bool stopping_ = false;
  // Failed calls reported from inside the host, which must not be called back from there.
  std::vector<int> failed_channels_;
  std::optional<std::string> storage_failure_;  // a call made for no user failed: why
  std::int64_t up_since_ = 0;
  std::optional<std::int64_t> last_midnight_;  // when the midnight routines last ran
  std::int64_t last_midnight_ms_ = 0;          // and how long they took
  bool failures_posted_ = false;
  WebSessionDesk* web_sessions_ = nullptr;
  // Hashing and checking passwords. Last, so that it is stopped before the rest goes.
  asio::thread_pool password_workers_{2};
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_BOARD_H_
