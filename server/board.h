// board.h: the running board: accepts connections and admits them, holds which connection
// has which channel, hands their lines to the lobby (lobby.h: logon, sign-up, the host menu and
// the modules' lines) and the host's output back, caps the output waiting for all callers, and
// drives the host's clock.
//
// Two threads share the work. The network's loop (the io_context given) runs every transport,
// the lobby's dialogue, admission, the web pages and the control socket, and never waits for the
// host. Every call into the host runs on the host thread (host_thread.h), one at a time in the
// order asked; its output and failures come back to the loop once it returned. The host's clock
// runs there too, so that the midnight sweep holds up the host's other calls and nothing else.
// Hashing and checking passwords run on the lobby's workers, behind its fair and bounded check
// queue, whose results come back to the loop.
//
// A host call that fails is rolled back whole. When it was made for a user, that user is told
// the step was not saved and logged off; the others carry on. When it was made for no user (the
// clock, start-up), the board stops as on SIGTERM and exit_status() says so.
#ifndef BBSHOST_SERVER_BOARD_H_
#define BBSHOST_SERVER_BOARD_H_

#include "server/asio_include.h"

#include <array>
#include <atomic>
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
#include "server/caller_door.h"
#include "server/config.h"
#include "server/connection.h"
#include "server/control.h"
#include "server/host_thread.h"
#include "server/lobby.h"
#include "server/refusal.h"

namespace bbs {

struct BoardTimings {
  LobbyTimings lobby;
  std::chrono::milliseconds logon_time_limit{120000};  // from the connection to the logon
  std::size_t max_queued_output = OutputLimits{}.max_queued;
  // How long the host thread stays awake after a job (HostThread).
  std::chrono::microseconds host_awake{0};
};

class Board final : public HostEvents,
                    public ConnectionOwner,
                    public CommandDesk,
                    private Lobby::Lines {
 public:
  explicit Board(asio::io_context& io, BoardTimings timings = {});
  ~Board() override;

  // The host and configuration to serve with; before listen(). The host is called on the host
  // thread only from start() on.
  void attach(Host& host, ServerConfig config);
  // Binds the telnet listener and starts accepting its callers (SSH and the web pages listen on
  // their own: ssh_server.h, web_server.h); throws std::system_error. Returns the bound endpoint.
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
  // Sends a caller turned away at the door `wire` (its refusal as the transport puts it on the
  // wire) and closes; what it holds counts among the output waiting (Refusals::send).
  void refuse_with(asio::ip::tcp::socket socket, std::string wire, bool end_of_stream);
  // Room for `bytes` of a refusal under the cap of all output waiting, counted there until the
  // holder lets go; empty when there is none, and the refusal is then not sent.
  HeldOutput hold_refusal(std::size_t bytes);
  // The output waiting for every caller, refusals included: what the board's cap holds down.
  std::size_t output_waiting() const { return connections_output() + refusals_.held(); }
  std::size_t output_cap() const {
    return static_cast<std::size_t>(config_.max_total_output_mib) << 20;
  }
  // The one count of every transport's connections (the HTTP ones too).
  Admission& admission() { return *admission_; }
  // Given up and taken again by a listener out of descriptors (accepting.h).
  DescriptorReserve& descriptors() { return descriptors_; }
  using LogonCheck = Lobby::LogonCheck;
  // The lobby's checks and sign-up, for transports that authenticate callers themselves (SSH)
  // and for the web pages' logon.
  void check_logon(const std::string& address, const std::string& userid,
                   const std::string& password,
                   std::function<void(LogonCheck, const std::string&)> done) {
    lobby_.check_logon(address, userid, password, std::move(done));
  }
  void check_code(const std::string& address, const std::string& userid, const std::string& code,
                  std::function<void(LogonCheck, Host::CodeCheck)> done) {
    lobby_.check_code(address, userid, code, std::move(done));
  }
  void userid_for_key(const std::string& address, const std::string& userid,
                      const Host::PublicKey& key, std::function<void(const std::string&)> done) {
    lobby_.userid_for_key(address, userid, key, std::move(done));
  }
  void after_failure_pause(std::function<void()> then) {
    lobby_.after_failure_pause(std::move(then));
  }
  // Every step of the lobby's check queue, for a watcher (tests) on the loop.
  void watch_checks(std::function<void(const CheckQueue::Event&)> watcher) {
    lobby_.watch_checks(std::move(watcher));
  }
  void start_signup(Connection& c) { lobby_.start_signup(c); }
  void let_on_checked(Connection& c, const std::string& userid, bool by_key = false) {
    lobby_.let_on_checked(c, userid, by_key);
  }
  // The vacation line of a caller's account page (Lobby::set_vacation_line).
  void set_vacation_line(Lobby::VacationLine line) { lobby_.set_vacation_line(std::move(line)); }
  const ServerConfig& config() const { return config_; }
  // The limits of each caller's waiting output, for every transport.
  OutputLimits output_limits() const {
    return {std::chrono::seconds(config_.output_stall_seconds), timings_.max_queued_output};
  }
  // Runs `fn` when the board begins to stop, so that the other listeners (SSH, the control
  // socket) stop accepting and the loop can run out of work.
  void add_on_stopping(std::function<void()> fn) { on_stopping_.push_back(std::move(fn)); }
  // Once a shutdown began: no command of the sysop runs any more. On either thread.
  bool stopping() const override { return stopping_; }
  asio::io_context& io() { return io_; }
  // The thread every host call runs on, and the host, for its jobs only.
  HostThread& host_thread() { return host_thread_; }
  Host& host() { return *host_; }
  // What a command of the sysop sees of the board, on the host thread (control_board.cc).
  BoardControl& commands() { return commands_; }
  // Starts the host thread, arms the host's clock and the signal handlers; after the modules
  // were loaded.
  void start();
  // Once the loop has returned: lets the host thread finish what it was handed (logging
  // everyone off, the modules' shutdown) and end.
  void finish() { host_thread_.finish(); }
  // What the process should exit with once finish()ed: 0, or kExitStorageFailed after a failed
  // call made for no user.
  int exit_status() const;

  // HostEvents, on the host thread (and before start(), on the thread that loads the modules)
  void on_output(int channel, std::string_view text) override;
  void on_warning(std::string_view text) override;
  void on_call_failed(int channel, std::string_view reason) override;

  // ConnectionOwner
  void on_line(Connection& c, std::string line) override;
  void on_idle(Connection& c) override;
  void on_closed(Connection& c) override;
  void on_output_queued(Connection& /*c*/) override { note_output(); }

  // CommandDesk: the control socket's
  void hash_beside(std::string password,
                   std::function<void(std::optional<std::string>)> done) override {
    lobby_.hash_beside(std::move(password), std::move(done));
  }
  void run_command(std::function<ControlAnswer(BoardControl&)> command,
                   std::function<void(ControlAnswer)> done) override;

  // The lines in use and what is done to them, on the loop (control_board.cc); the sysop's
  // commands reach them through commands().
  std::vector<LineInfo> lines();
  bool send_notice(std::string_view userid, std::string_view text);
  int broadcast_notice(std::string_view text);
  bool kick(std::string_view userid, std::string_view goodbye);
  int lines_in_use() const;
  // Where the dashboard keeps its sessions (the web server, while it serves), or null; set
  // before start().
  void set_web_sessions(WebSessionDesk* desk) { web_sessions_ = desk; }
  WebSessionDesk* web_sessions() const { return web_sessions_; }

 private:
  void accept_next();
  std::unique_ptr<Admission> make_admission(const AdmissionPolicy& policy);
  void refuse(asio::ip::tcp::socket socket, std::string_view text);
  // On the host thread.
  void arm_clock(Host& host);
  void on_clock(Host& host);
  // Logs everyone off and stops; `why` goes to the console.
  void shut_down(const std::string& why);
  // What on_call_failed recorded, dealt with once the host call has returned.
  void handle_failed_calls();
  // Lobby::Lines
  bool claim_channel(Connection& c, int channel) override;
  void release_channel(Connection& c, int channel) override;
  void logged_on(Connection& c) override;
  bool step_lost(int channel) const override;
  bool storage_failed() const override { return storage_failed_; }
  void log_off(Connection& c) override;  // never throws: a failure goes to the console
  void after_step() override { note_output(); }
  const std::vector<std::string>& modules() const override { return module_names_; }
  // The module's name as "who" shows it; "host menu" for -1.
  const std::string& module_name(int module) const;
  // The connection of the user on line as `userid` (any case), or null.
  Connection* on_line_as(std::string_view userid);

  // `c` no longer counts among the connections not logged on yet.
  // Drops the callers with the most output waiting while all of it is over the board's cap.
  void note_output();
  void enforce_output_cap();
  // What the connections hold of it.
  std::size_t connections_output() const;

  // What the host made visible, on the loop.
  void deliver_output(int channel, const std::string& text);
  void call_failed(int channel);

  // What a command of the sysop sees of the board: called on the host thread, it reaches what
  // only the loop holds through the loop (control_board.cc).
  class Commands final : public BoardControl {
   public:
    explicit Commands(Board& board) : board_(board) {}
    Host& host() override { return *board_.host_; }
    std::vector<LineInfo> lines() override;
    bool send_notice(std::string_view userid, std::string_view text) override;
    int broadcast_notice(std::string_view text) override;
    bool kick(std::string_view userid, std::string_view goodbye) override;
    BoardState state() override;
    void hash_beside(std::string password,
                     std::function<void(std::optional<std::string>)> done) override;
    WebSessionDesk* web_sessions() override { return board_.web_sessions_; }

   private:
    Board& board_;
  };

  asio::io_context& io_;
  BoardTimings timings_;
  Host* host_ = nullptr;
  Clock* clock_ = nullptr;  // the host's, which reads the time on any thread
  // Finished first in ~Board, so that no job of it outlives what the jobs use; before the
  // host thread's timer.
  HostThread host_thread_;
  Commands commands_{*this};
  std::vector<std::string> module_names_;
  ServerConfig config_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer accept_pause_;   // after a failed accept
  std::unique_ptr<CallerDoor> door_;  // the telnet callers' addresses
  asio::steady_timer clock_timer_;    // the host thread's
  asio::steady_timer stop_timer_;
  asio::signal_set signals_;
  std::mt19937 dice_{std::random_device{}()};
  std::unique_ptr<Admission> admission_;
  // Each connection's place with admission_.
  std::map<Connection*, Admission::Place> places_;
  DescriptorReserve descriptors_;
  Refusals refusals_;
  bool output_check_posted_ = false;
  std::vector<std::function<void()>> on_stopping_;
  std::map<Connection*, std::shared_ptr<Connection>> connections_;
  std::array<Connection*, kChannelCount> by_channel_{};
  // The connection at channel `ch` (0 to kChannelCount - 1), by the host's int number.
  Connection*& at_channel(int ch) { return by_channel_[static_cast<std::size_t>(ch)]; }
  std::atomic<bool> stopping_ = false;
  // Users whose step failed, to be logged off.
  std::vector<int> failed_channels_;
  bool storage_failed_ = false;  // a call made for no user failed
  bool failures_posted_ = false;
  // The host thread's.
  std::optional<std::int64_t> last_midnight_;  // when the midnight routines last ran
  std::int64_t last_midnight_ms_ = 0;          // and how long they took
  bool clock_retry_ = false;                   // the timers failed: look again in a second
  bool clock_waiting_ = false;                 // clock_timer_ is set
  std::int64_t up_since_ = 0;                  // set before the threads start
  WebSessionDesk* web_sessions_ = nullptr;
  // Last, so that its password checks are stopped before the rest goes.
  Lobby lobby_;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_BOARD_H_
