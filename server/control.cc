/*
 * Both ends of a one-request-per-connection exchange of JSON over a local stream socket. The
 * asking end, ask_board, uses plain blocking calls: it sends the request, shuts its writing side
 * and reads until the peer closes. The serving end is a chain of asynchronous steps on the
 * io_context: accept_next takes a client, serve reads and parses its request, run hands it to the
 * CommandDesk, and answer writes the result and hangs up. A shared_ptr to the client passes from
 * handler to handler and keeps its socket and buffers alive, while closed_ tells handlers that
 * finish late to do nothing.
 */
#include "server/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "host/runtime.h"
#include "server/accepting.h"

namespace bbs {

using json = nlohmann::json;
using Local = asio::local::stream_protocol;

namespace {

// Text from a command may hold any byte; JSON wants UTF-8, so bytes that are not are replaced.
std::string json_line(const json& value) {
  // With indent -1 the dump has no line breaks, and a newline inside a string is escaped, so the
  // one raw newline is the terminator that serve reads up to.
  return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// With exceptions turned off, the parser returns a discarded value for malformed or empty text,
// which becomes an error message here. Well-formed JSON of another kind, such as [1], is refused
// separately, so callers can look up fields without checking the type again.
std::optional<json> parse_object(std::string_view text, std::string& error) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    error = "not JSON";
    return std::nullopt;
  }
  if (!value.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Optional fields are left out when unset rather than written as null, because parse_request
// refuses a null where it expects a string or an object.
std::string request_json(const ControlRequest& request) {
  json value = {{"args", request.args}};
  if (request.password) value["password"] = *request.password;
  if (request.password_hash) value["password_hash"] = *request.password_hash;
  if (request.sysop) {
    value["sysop"] = {{"userid", request.sysop->userid},
                      {"credentials", request.sysop->credentials}};
  }
  return json_line(value);
}

// Strict on purpose of the format: a field of the wrong type or an unknown name refuses the whole
// request, so a misspelt "pasword" is reported instead of being dropped. `error` is written only
// on refusal.
std::optional<ControlRequest> parse_request(std::string_view text, std::string& error) {
  const std::optional<json> value = parse_object(text, error);
  if (!value) return std::nullopt;
  ControlRequest request;
  for (const auto& [key, item] : value->items()) {
    if (key == "args") {
      if (!item.is_array()) {
        error = "\"args\" is not an array";
        return std::nullopt;
      }
      for (const json& arg : item) {
        if (!arg.is_string()) {
          error = "\"args\" holds something that is not a string";
          return std::nullopt;
        }
        request.args.push_back(arg.get<std::string>());
      }
    } else if (key == "password") {
      if (!item.is_string()) {
        error = "\"password\" is not a string";
        return std::nullopt;
      }
      request.password = item.get<std::string>();
    } else if (key == "password_hash") {
      if (!item.is_string()) {
        error = "\"password_hash\" is not a string";
        return std::nullopt;
      }
      request.password_hash = item.get<std::string>();
    } else if (key == "sysop") {
      const auto userid = item.is_object() ? item.find("userid") : item.end();
      const auto credentials = item.is_object() ? item.find("credentials") : item.end();
      if (!item.is_object() || item.size() != 2 || userid == item.end() || !userid->is_string() ||
          credentials == item.end() || !credentials->is_number_unsigned()) {
        error = "\"sysop\" is not {\"userid\": text, \"credentials\": number}";
        return std::nullopt;
      }
      request.sysop = ActingSysop{userid->get<std::string>(), credentials->get<std::uint64_t>()};
    } else {
      error = fmt::format("unknown field \"{}\"", key);
      return std::nullopt;
    }
  }
  // Catches both a missing "args" and an empty array, so a parsed request has at least one
  // argument.
  if (request.args.empty()) {
    error = "no command in \"args\"";
    return std::nullopt;
  }
  return request;
}

std::string answer_json(const ControlAnswer& answer) {
  return json_line({{"status", answer.status}, {"out", answer.out}, {"err", answer.err}});
}

// More lenient than parse_request: only an integer "status" is required. Missing or non-string
// "out" and "err" stay empty, and unknown fields are ignored.
std::optional<ControlAnswer> parse_answer(std::string_view text, std::string& error) {
  const std::optional<json> value = parse_object(text, error);
  if (!value) return std::nullopt;
  const auto status = value->find("status");
  if (status == value->end() || !status->is_number_integer()) {
    error = "no exit status in the answer";
    return std::nullopt;
  }
  ControlAnswer answer;
  answer.status = status->get<int>();
  if (const auto out = value->find("out"); out != value->end() && out->is_string()) {
    answer.out = out->get<std::string>();
  }
  if (const auto err = value->find("err"); err != value->end() && err->is_string()) {
    answer.err = err->get<std::string>();
  }
  return answer;
}

std::optional<ControlAnswer> ask_board(const std::filesystem::path& socket_path,
                                       const ControlRequest& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // The terminating zero must fit too, hence >=. On Linux sun_path has 108 bytes, so a path of 107
  // is accepted and one of 108 throws.
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error(path + ": the path is too long for a socket");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error(std::string("cannot make a socket: ") + bbs::error_text(errno));
  // Closes the descriptor on each way out below, the throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // No socket, or one a board that is gone left behind: nobody serves this directory.
    if (errno == ENOENT || errno == ECONNREFUSED) return std::nullopt;
    throw std::runtime_error(
        fmt::format("cannot reach the board at {}: {}", path, bbs::error_text(errno)));
  }
  const std::string text = request_json(request);
  // send may take only part of the text, so the loop goes on from what was taken; an interrupted
  // call is repeated. MSG_NOSIGNAL turns a peer that has gone into an error here instead of a
  // SIGPIPE that would end the process.
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw std::runtime_error(fmt::format("cannot send to the board: {}", bbs::error_text(errno)));
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[8192];
  // A stream keeps no message boundaries, so one read may bring only part of the answer. The end
  // is where the server closes the connection, which it does after writing.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw std::runtime_error(
          fmt::format("cannot read the board's answer: {}", bbs::error_text(errno)));
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  std::string error;
  std::optional<ControlAnswer> answer = parse_answer(reply, error);
  // nullopt is kept for "no board listens", so a reply that is empty or cannot be parsed throws
  // instead.
  if (!answer) {
    throw std::runtime_error(reply.empty() ? "the board hung up without an answer"
                                           : "the board's answer is " + error);
  }
  return answer;
}

// ---- The server end ----

struct ControlServer::Client {
  explicit Client(Local::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
  // A client that neither asks nor takes its answer in time is dropped, so that it holds
  // nothing for ever and never keeps a stopping board waiting.
  void arm(std::chrono::seconds limit) {
    // Setting a new expiry cancels a wait still pending, so a second call starts a full limit
    // afresh.
    deadline.expires_after(limit);
    deadline.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) hang_up();
    });
  }
  // May run more than once, from the deadline, the end of the write or the server's close: socket
  // errors go into ec and are dropped. Closing the socket makes a pending read or write finish
  // with an error, and its handler then lets go of the client.
  void hang_up() {
    boost::system::error_code ec;
    deadline.cancel();
    socket.shutdown(Local::socket::shutdown_both, ec);
    socket.close(ec);
  }
  // Must stay declared before deadline, whose initializer takes its executor from the socket.
  Local::socket socket;
  asio::steady_timer deadline;
  std::string buffer;
  std::string reply;
};

namespace {

// Applies twice: from the accept until the request is in, and again while the answer is written.
// The time a command waits and runs in between does not count.
constexpr std::chrono::seconds kClientTimeLimit{30};

}  // namespace

ControlServer::ControlServer(asio::io_context& io, std::filesystem::path path, CommandDesk& board,
                             DescriptorReserve* reserve, ControlHandler handler)
    : path_(std::move(path)),
      board_(board),
      reserve_(reserve),
      handler_(std::move(handler)),
      acceptor_(io),
      accept_pause_(io) {
  // bind fails when the file already exists, so a leftover socket has to go first.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);  // left by a board that is gone: we hold the lock
  acceptor_.open(Local());
  // Owner-only from its first moment: bind makes the file with the mode the umask leaves.
  const mode_t saved = ::umask(0177);
  // A failed bind is reported through ec, so the umask, which belongs to the whole process, is put
  // back before the throw below.
  boost::system::error_code ec;
  acceptor_.bind(Local::endpoint(path_.string()), ec);
  ::umask(saved);
  if (ec) throw std::system_error(ec, "cannot listen at " + path_.string());
  ::chmod(path_.c_str(), 0600);
  acceptor_.listen();
  accept_next();
}

ControlServer::~ControlServer() {
  try {
    close();
  } catch (...) {  // nothing is left to tell: the board is stopping
  }
}

// closed_ is set before anything is torn down, so handlers completed by the closing find it set
// and start no new work. A second call, such as the destructor's after an explicit close, returns
// at once.
void ControlServer::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (const std::weak_ptr<Client>& weak : clients_) {
    if (const std::shared_ptr<Client> client = weak.lock()) client->hang_up();
  }
  clients_.clear();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void ControlServer::accept_next() {
  // One accept is outstanding at a time: the handler starts the next as its last step, or leaves
  // that to retry_accept after a failure.
  acceptor_.async_accept([this](const boost::system::error_code& ec, Local::socket socket) {
    if (closed_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Retried after a pause, never at once: a failing accept would spin the loop.
      retry_accept(acceptor_, ec, reserve_, "control", accept_pause_, [this] {
        if (!closed_) accept_next();
      });
      return;
    }
    {
      // The pending handlers own the client; clients_ holds weak pointers, just enough for close
      // to reach those still alive. Expired entries are dropped at each accept, so the list does
      // not grow with every connection ever made.
      auto client = std::make_shared<Client>(std::move(socket));
      std::erase_if(clients_, [](const std::weak_ptr<Client>& c) { return c.expired(); });
      clients_.push_back(client);
      client->arm(kClientTimeLimit);
      ucred peer{};
      socklen_t size = sizeof peer;
      const bool known =
          ::getsockopt(client->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
      // The mode keeps others out already; this holds even where it would not.
      if (!known || (peer.uid != ::geteuid() && peer.uid != 0)) {
        answer(client,
               {kExitBadRequest, "", "bbshost: the board takes commands only from its own user\n"});
      } else {
        serve(client);
      }
    }
    accept_next();
  });
}

void ControlServer::serve(const std::shared_ptr<Client>& client) {
  // The extra byte is for the newline: a request of 65536 bytes and its newline just fits, while
  // 65537 bytes without a newline end in not_found.
  asio::async_read_until(
      client->socket, asio::dynamic_buffer(client->buffer, kMaxControlRequest + 1), '\n',
      [this, client](const boost::system::error_code& ec, std::size_t length) {
        // Stopped here because hashing and the command may take longer than the limit; answer arms
        // it again.
        client->deadline.cancel();
        if (closed_) return;
        if (ec == asio::error::not_found) {
          answer(client, {kExitBadRequest, "",
                          fmt::format("bbshost: the request is longer than {} bytes\n",
                                      kMaxControlRequest)});
          return;
        }
        // A request may also end where the client stops writing.
        if (ec && !(ec == asio::error::eof && !client->buffer.empty())) return;
        // `length` counts the newline, which JSON takes as white space; bytes after it are
        // ignored. When the client stopped writing without one, the whole buffer is the request.
        const std::string_view line = ec ? std::string_view(client->buffer)
                                         : std::string_view(client->buffer).substr(0, length);
        std::string error;
        // Has to come before the wipe: `line` is a view into the buffer, while the request holds
        // its own strings.
        std::optional<ControlRequest> request = parse_request(line, error);
        // It may hold a password.
        sodium_memzero(client->buffer.data(), client->buffer.size());
        if (!request) {
          answer(client, {kExitBadRequest, "", "bbshost: not a request: " + error + "\n"});
          return;
        }
        // A password that keeps the rule is hashed beside the loop, and the command gets only
        // its hash; one that breaks it reaches the command, which says why before any hashing.
        if (request->password && !request->password_hash &&
            password_problem(*request->password).empty()) {
          std::string password = *request->password;
          sodium_memzero(request->password->data(), request->password->size());
          request->password.reset();
          // The request moves into the callback, which is mutable so that the hash can be put into
          // it. The callback also holds the client, since no read or write is pending meanwhile to
          // keep it alive.
          board_.hash_beside(std::move(password), [this, client, request = std::move(*request)](
                                                      std::optional<std::string> hash) mutable {
            if (closed_) return;
            if (!hash) {
              answer(client, {1, "", "bbshost: not enough memory to hash the password\n"});
              return;
            }
            request.password_hash = std::move(hash);
            run(client, request);
          });
          return;
        }
        run(client, *request);
        // run has copied the request into the command, so clearing this one does not take the
        // password from it.
        if (request->password) {
          sodium_memzero(request->password->data(), request->password->size());
        }
      });
}

// Two closures for two threads: the first runs on the host thread and so carries its own copies of
// the handler and request; the second runs on the loop, where closed_ and the client's socket are
// used.
void ControlServer::run(const std::shared_ptr<Client>& client, const ControlRequest& request) {
  board_.run_command(
      [handler = handler_, request](BoardControl& board) { return handler(request, board); },
      [this, client](const ControlAnswer& result) {
        if (!closed_) answer(client, result);
      });
}

void ControlServer::answer(const std::shared_ptr<Client>& client, const ControlAnswer& result) {
  // Kept in the client because async_write only refers to the bytes, which must last until its
  // handler runs.
  client->reply = answer_json(result);
  client->arm(kClientTimeLimit);
  asio::async_write(client->socket, asio::buffer(client->reply),
                    [client](const boost::system::error_code&, std::size_t) { client->hang_up(); });
}

}  // namespace bbs
