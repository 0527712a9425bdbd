// control.h: the sysop's control socket of a running board, DATA/bbshost.sock.
//
// A Unix-domain stream socket, mode 0600 in the owner-only data directory, that only the
// board's own user (or root) may use: the sysop's commands reach the running board through it
// and run on its host thread, one at a time, in their turn among the callers' steps; the
// socket is read and written on the network's loop. It is no transport for
// callers: nothing typed by a caller ever arrives here.
//
// One request a connection: a line of JSON, answered by one JSON object, then the server
// closes. A request is {"args": ["account", "set", "Mary", "--credits", "500"]} with the
// command line as the `bbshost` command takes it, and, when the command sets a password, the
// password as "password" or its argon2id hash as "password_hash" (which `bbshost` sends; a
// "password" is hashed beside the loop before the command runs, so that the loop never spends
// the hashing's tenth of a second), and "sysop": {"userid", "credentials"} when it is made on a
// sysop's behalf (see ActingSysop);
// the answer is {"status": 0, "out": "...", "err": "..."}: the exit status and what the command
// wrote, as if it had run on its own.
#ifndef BBSHOST_SERVER_CONTROL_H_
#define BBSHOST_SERVER_CONTROL_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/asio_include.h"

namespace bbs {

class Host;

inline constexpr const char* kControlSocketName = "bbshost.sock";
// A longer request is refused unread.
inline constexpr std::size_t kMaxControlRequest = 64 * 1024;
// The exit status of a request the board could not take (malformed, too long, refused).
inline constexpr int kExitBadRequest = 2;

// The sysop on whose behalf a request is made (the dashboard's): the request runs only while
// that account's credentials are still at `credentials` (Host::credentials_version), and what
// it changes is audited under the name.
struct ActingSysop {
  std::string userid;
  std::uint64_t credentials = 0;
};

struct ControlRequest {
  std::vector<std::string> args;
  std::optional<std::string> password;
  std::optional<std::string> password_hash;
  std::optional<ActingSysop> sysop;
};

struct ControlAnswer {
  int status = 0;
  std::string out;
  std::string err;
};

// The JSON forms. request_json and answer_json end with a newline; the parsers say in `error`
// what is wrong with a text they refuse.
std::string request_json(const ControlRequest& request);
std::optional<ControlRequest> parse_request(std::string_view text, std::string& error);
std::string answer_json(const ControlAnswer& answer);
std::optional<ControlAnswer> parse_answer(std::string_view text, std::string& error);

// Sends `request` to the board listening at `socket` and waits for its answer, however long
// the board's host thread is busy (a midnight sweep). nullopt when no board listens there; throws
// std::runtime_error when one is there but cannot be asked (another user's, or it hung up).
std::optional<ControlAnswer> ask_board(const std::filesystem::path& socket,
                                       const ControlRequest& request);

// One line in use, as `bbshost who` shows it.
struct LineInfo {
  int channel = -1;        // the host's channel once on line, else -1
  std::string userid;      // empty before logon
  std::string where;       // "user-ID prompt", "password", "signing up", "host menu", a module
  std::int64_t idle = 0;   // seconds since the caller last typed a line
  std::string address;     // where the connection came from
  std::int64_t since = 0;  // when it was made, seconds since the epoch
};

// A sysop's session on the dashboard, as `bbshost sessions` lists it.
struct WebSessionInfo {
  std::string id;          // names the session to end it (not its cookie)
  std::string userid;      // the sysop
  std::string address;     // where it logged on from
  std::int64_t since = 0;  // seconds since the epoch
  std::int64_t idle = 0;   // seconds since it was last used
};

// Where the dashboard's sessions are kept (the web server), for the sysop's commands.
class WebSessionDesk {
 public:
  virtual ~WebSessionDesk() = default;
  virtual std::vector<WebSessionInfo> sessions() = 0;
  // Ends the session `id`, or every session of the sysop `id` names; `by` says who did it. How
  // many it ended.
  virtual int end_sessions(std::string_view id, std::string_view by) = 0;
};

struct BoardState {
  std::int64_t up_since = 0;
  int lines_in_use = 0;
  int lines = 0;
  std::vector<std::string> modules;           // display names, in menu order
  std::optional<std::int64_t> last_midnight;  // when the midnight routines last ran, if since start
  std::int64_t last_midnight_ms = 0;          // and how long they took
  std::int64_t next_midnight = 0;
  // The output waiting for every caller (refusals on their way included) and the cap on it.
  std::size_t output_waiting = 0;
  std::size_t output_cap = 0;
};

// What the running board offers the commands that come through the socket. A command runs on
// the board's host thread, whole, between the host's other calls.
class BoardControl {
 public:
  virtual ~BoardControl() = default;
  virtual Host& host() = 0;
  virtual std::vector<LineInfo> lines() = 0;
  // A line from the sysop to the user on line as `userid`, shown at the next safe point of the
  // screen (never in the middle of a typed line or a password). False when not on line.
  virtual bool send_notice(std::string_view userid, std::string_view text) = 0;
  // The same to every caller; returns how many.
  virtual int broadcast_notice(std::string_view text) = 0;
  // Ends the session of `userid` in order, as an idle time-out would. False when not on line.
  virtual bool kick(std::string_view userid, std::string_view goodbye) = 0;
  virtual BoardState state() = 0;
  // Hashes `password` (hash_password) beside the loop, so that no caller waits for it; `done`
  // runs on the loop, with nullopt when memory was short.
  virtual void hash_beside(std::string password,
                           std::function<void(std::optional<std::string>)> done) = 0;
  // The dashboard's sessions; none while the board serves no web pages.
  virtual WebSessionDesk* web_sessions() = 0;
};

// Runs one request on the board's host thread.
using ControlHandler = std::function<ControlAnswer(const ControlRequest&, BoardControl&)>;

// Where the control socket's requests go, on the network's loop: the hashing of a password
// beside it, and the host thread the commands run on.
class CommandDesk {
 public:
  virtual ~CommandDesk() = default;
  virtual void hash_beside(std::string password,
                           std::function<void(std::optional<std::string>)> done) = 0;
  // Runs `command` on the host thread in its turn, with what a command sees of the board
  // there; `done` gets its answer on the loop (a command that threw answers status 1).
  virtual void run_command(std::function<ControlAnswer(BoardControl&)> command,
                           std::function<void(ControlAnswer)> done) = 0;
};

class DescriptorReserve;

class ControlServer {
 public:
  // Listens at `path`; a socket left there by a board that is gone is replaced (the caller
  // holds the data directory's lock). `reserve`, when given, is the board's spare descriptor for
  // refusing a client while out of them. Throws std::system_error.
  ControlServer(asio::io_context& io, std::filesystem::path path, CommandDesk& board,
                DescriptorReserve* reserve, ControlHandler handler);
  ~ControlServer();  // stops listening and removes the socket
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Stops taking requests (shutdown); the socket goes.
  void close();

  struct Client;

 private:
  void accept_next();
  void serve(const std::shared_ptr<Client>& client);
  void run(const std::shared_ptr<Client>& client, const ControlRequest& request);
  void answer(const std::shared_ptr<Client>& client, const ControlAnswer& answer);

  std::filesystem::path path_;
  CommandDesk& board_;
  DescriptorReserve* reserve_;
  ControlHandler handler_;
  asio::local::stream_protocol::acceptor acceptor_;
  asio::steady_timer accept_pause_;             // after a failed accept
  std::vector<std::weak_ptr<Client>> clients_;  // hung up when the board stops
  bool closed_ = false;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_CONTROL_H_
