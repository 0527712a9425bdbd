// The web server against the real `bbshost serve`: the front door of the dashboard (log-on,
// throttle, cookie, CSRF), what it refuses (huge headers, slow clients, paths out of the pages,
// WebSockets from elsewhere), the terminal page's WebSocket as a transport into the lobby, and
// the dashboard's views of what telnet callers do.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tests/server/server_harness.h"

// The protocol's fuzz target, replayed below on its seeds; its in-memory connection serves the
// WebSocket cases too.
#define BBS_FUZZ_REPLAY 1
#include "fuzz/http_request.cc"

namespace bbs::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;

// The `bbshost serve` command with the web pages on a free port, in a fresh data directory; the
// sysop's commands reach it through its control socket.
class WebBoard {
 public:
  explicit WebBoard(const std::string& extra_config = "") {
    std::string tmpl = std::string(BBS_BINARY_DIR) + "/web-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "bbshost.toml")
        << "telnet_listen = \"127.0.0.1:0\"\nssh_listen = \"\"\n"
        << (extra_config.find("web_listen") == std::string::npos ? "web_listen = \"127.0.0.1:0\"\n"
                                                                 : "")
        // The tests of everything else log the sysop on with the password alone.
        << (extra_config.find("two_factor") == std::string::npos ? "two_factor = \"optional\"\n"
                                                                 : "")
        << extra_config;
    log_ = dir_ / "console.log";
    std::ofstream(log_).flush();  // watched from the start
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log_.c_str(), O_WRONLY | O_APPEND);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("BBSHOST_SYSOP_PASSWORD", kSysopPassword, 1);
      // As `bbshost serve --data DIR` runs it, with the clock a test may move on.
      ServeOptions o;
      o.data_dir = dir_ / "data";
      o.module_dir = BBS_MODULE_DIR;
      o.command = std::string(BBS_BINARY_DIR) + "/bin/bbshost";
      o.control = [data = o.data_dir](const ControlRequest& request, BoardControl& live) {
        return run_control_request(request, live, data, BBS_MODULE_DIR);
      };
      o.test_clock = true;
      _exit(serve(o));
    }
    wait_for_file(
        log_, pid_,
        [&] {
          const std::string text = read_all(log_);
          const std::size_t web = text.find("web pages at http");
          const std::uint16_t telnet = port_after(text, " module(s) on 127.0.0.1:");
          if (web == std::string::npos || telnet == 0) return false;
          web_port_ = port_after(text, "127.0.0.1:", web);
          telnet_port_ = telnet;
          return true;
        },
        20s);
    if (web_port_ == 0) {
      if (const std::optional<int> status = wait_for_exit(pid_, 0ms)) {
        pid_ = -1;
        exit_status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
      }
    }
  }
  ~WebBoard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t web_port() const { return web_port_; }
  std::uint16_t telnet_port() const { return telnet_port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(web_port_); }
  std::string console() const { return read_all(log_); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::optional<int> exit_status() const { return exit_status_; }
  // As ServerProcess::advance.
  bool advance(std::chrono::milliseconds by) const {
    ControlRequest request;
    request.args = {"advance-clock", std::to_string(by.count())};
    const std::optional<ControlAnswer> answer = ask_board(data() / kControlSocketName, request);
    return answer && answer->status == 0;
  }

  // A sysop command on the running board, as typed; its exit status.
  int command(const std::string& args) const {
    const std::string line = std::string(BBS_BINARY_DIR) + "/bin/bbshost " + args + " --data " +
                             data().string() + " >>" + (dir_ / "commands.log").string() + " 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Makes an account with the password "secret-word" (and the user key of the message file).
  int add_account(const std::string& userid, const std::string& extra = "") const {
    const std::filesystem::path pw = dir_ / "password";
    std::ofstream(pw) << "secret-word\n";
    return command("account add '" + userid + "' --keys USER --password-file " + pw.string() + " " +
                   extra);
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::uint16_t web_port_ = 0;
  std::uint16_t telnet_port_ = 0;
};

struct Reply {
  int status = 0;  // 0: no answer (the server closed the connection first)
  std::map<std::string, std::string> headers;  // names in lower case; Set-Cookie's last
  std::string body;
  json body_json() const { return json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a connection of its own, "Connection: close", read to the end.
Reply request(std::uint16_t port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {},
              const std::string& body = "") {
  Reply reply;
  net::io_context io;
  net::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return reply;
  timeval timeout{20, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return reply;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec) return reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(f.value());
  }
  reply.body = res.body();
  return reply;
}

// Bytes as they stand on a connection of their own; the status of the answer, 0 for none.
int raw_status(std::uint16_t port, const std::string& bytes) {
  net::io_context io;
  net::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  timeval timeout{20, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The server may answer and close before it has all of it.
  net::write(socket, net::buffer(bytes), ec);
  std::string head(12, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const std::size_t n = socket.read_some(net::buffer(head.data() + got, head.size() - got), ec);
    if (ec) break;
    got += n;
  }
  return got == head.size() && head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
}

// A logged-on sysop: the cookie and the CSRF token.
struct SysopSession {
  std::string cookie;  // "bbs_session=..."
  std::string csrf;
};

std::optional<SysopSession> log_on(const WebBoard& board, const std::string& userid,
                                   const std::string& password, Reply* out = nullptr) {
  const Reply r = request(board.web_port(), "POST", "/api/login",
                          {{"Origin", board.origin()}, {"Content-Type", "application/json"}},
                          json{{"userid", userid}, {"password", password}}.dump());
  if (out != nullptr) *out = r;
  if (r.status != 200) return std::nullopt;
  const std::string cookie = r.headers.at("set-cookie");
  return SysopSession{cookie.substr(0, cookie.find(';')), r.body_json().value("csrf", "")};
}

Reply get(const WebBoard& board, const SysopSession& s, const std::string& target) {
  return request(board.web_port(), "GET", target, {{"Cookie", s.cookie}});
}

Reply post(const WebBoard& board, const SysopSession& s, const std::string& target,
           const json& body, bool with_token = true) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Cookie", s.cookie}, {"Origin", board.origin()}, {"Content-Type", "application/json"}};
  if (with_token) headers.emplace_back("X-CSRF-Token", s.csrf);
  return request(board.web_port(), "POST", target, headers, body.dump());
}

// A WebSocket client of the board's pages.
class SocketClient {
 public:
  SocketClient(const WebBoard& board, const std::string& target, const std::string& origin,
               const std::string& cookie = "",
               const std::vector<std::pair<std::string, std::string>>& headers = {})
      : ws_(io_) {
    boost::system::error_code ec;
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), board.web_port()}, ec);
    if (ec) return;
    timeval timeout{15, 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(board.web_port()), target, ec);
    open_ = !ec;
  }
  bool open() const { return open_; }

  void send(const json& message) {
    boost::system::error_code ec;
    ws_.write(net::buffer(message.dump()), ec);
  }
  // Reads messages until one holds `what` (or, with `json_type`, is JSON of that type); the
  // text read, or nullopt when the socket closed or went quiet first.
  std::optional<std::string> until(const std::string& what) {
    while (true) {
      if (text_.find(what) != std::string::npos) {
        std::string all = text_.substr(0, text_.find(what) + what.size());
        text_.erase(0, all.size());
        return all;
      }
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return std::nullopt;
      text_ += beast::buffers_to_string(buffer.data());
    }
  }
  std::optional<json> next_json(const std::string& type) {
    while (true) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return std::nullopt;
      json j = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (j.is_object() && j.value("type", "") == type) return j;
    }
  }
  // Typed as a terminal sends it.
  void type(const std::string& text) { send({{"type", "input"}, {"data", text}}); }
  bool closed_by_server() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) ws_.read(buffer, ec);
    return ec == websocket::error::closed || ec == net::error::eof ||
           ec == net::error::connection_reset;
  }
  // The same, by `until`, whatever the server sends meanwhile.
  bool closed_by_server(std::chrono::steady_clock::time_point until) {
    boost::system::error_code ec;
    while (!ec) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{ws_.next_layer().native_handle(), POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      beast::flat_buffer buffer;
      ws_.read(buffer, ec);
    }
    return ec == websocket::error::closed || ec == net::error::eof ||
           ec == net::error::connection_reset;
  }

 private:
  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_;
  websocket::response_type response_;
  bool open_ = false;
  std::string text_;
};

TEST(WebServer, ServesThePagesWithTypesCachingAndAStrictPolicy) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  static const struct {
    const char* target;
    const char* type;
    const char* cache;
  } kCases[] = {
      {"/", "text/html; charset=utf-8", "no-cache"},
      {"/terminal", "text/html; charset=utf-8", "no-cache"},
      {"/dashboard.js", "text/javascript; charset=utf-8", "public, max-age=3600"},
      {"/dashboard.css", "text/css; charset=utf-8", "public, max-age=3600"},
      {"/vendor/xterm.js", "text/javascript; charset=utf-8", "public, max-age=3600"},
  };
  for (const auto& c : kCases) {
    const Reply r = request(board.web_port(), "GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.header("cache-control"), c.cache) << c.target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
    const std::string csp = r.header("content-security-policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << c.target;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << c.target;
    EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos) << c.target;
  }
  // No page carries a script of its own: the policy would refuse it anyway.
  for (const char* page : {"/", "/terminal"}) {
    const std::string html = request(board.web_port(), "GET", page).body;
    for (std::size_t at = html.find("<script"); at != std::string::npos;
         at = html.find("<script", at + 1)) {
      EXPECT_EQ(html.compare(at, 13, "<script src=\""), 0) << page << ": " << html.substr(at, 40);
    }
    EXPECT_EQ(html.find("onclick"), std::string::npos) << page;
  }
}

TEST(WebServer, NeverServesAFileOutsideThePages) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  // The data directory beside the pages' directory, and the system's files, in plain and
  // encoded forms; none may come back, whatever the answer's status.
  static const char* kTargets[] = {
      "/../data/bbshost.toml",
      "/%2e%2e/data/bbshost.toml",
      "/%2E%2E%2Fdata%2Fbbshost.toml",
      "/..%2f..%2f..%2fetc%2fpasswd",
      "/%252e%252e/etc/passwd",
      "/vendor/../../data/bbshost.toml",
      "/..\\..\\etc\\passwd",
      "//etc/passwd",
      "/./index.html",
      "/.hidden",
      "/index.html%00.js",
      "/etc/passwd",
      "/web-test/data/bbshost.toml",
      "/%c0%ae%c0%ae/etc/passwd",
  };
  for (const char* target : kTargets) {
    const Reply r = request(board.web_port(), "GET", target);
    EXPECT_TRUE(r.status == 404 || r.status == 400 || r.status == 0) << target << " " << r.status;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("telnet_listen"), std::string::npos) << target;
  }
}

TEST(WebServer, RefusesHugeHeadersAndBodiesAndDropsASlowClient) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  // 1 MB of header, in one field and in many.
  const int one_field = raw_status(
      board.web_port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(1 << 20, 'a'));
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (many.size() < (1 << 20)) many += "X-Filler: " + std::string(100, 'a') + "\r\n";
  const int many_fields = raw_status(board.web_port(), many + "\r\n");
  // Answered 431 when the server could say so before the client's writing failed, else cut off.
  EXPECT_TRUE(one_field == 431 || one_field == 0) << one_field;
  EXPECT_TRUE(many_fields == 431 || many_fields == 0) << many_fields;
  EXPECT_EQ(request(board.web_port(), "GET", "/").status, 200) << "served on";
  const Reply body = request(board.web_port(), "POST", "/api/login", {{"Origin", board.origin()}},
                             std::string(200 * 1024, 'x'));
  EXPECT_TRUE(body.status == 413 || body.status == 0) << body.status;

  // A client that sends its request a little at a time is closed once the request's time is
  // up, while another is served meanwhile.
  net::io_context io;
  net::ip::tcp::socket slow(io);
  slow.connect({net::ip::make_address("127.0.0.1"), board.web_port()});
  net::write(slow, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
  // A line every 2 s of the board's clock; the request's time is 10 s.
  int lines = 0;
  for (bool closed = false; !closed && lines < 15; ++lines) {
    boost::system::error_code ec;
    net::write(slow, net::buffer(std::string("X-A: b\r\n")), ec);
    EXPECT_EQ(request(board.web_port(), "GET", "/favicon.svg").status, 200);
    closed = static_cast<bool>(ec);
    ASSERT_TRUE(board.advance(2s));
  }
  EXPECT_GE(lines, 5) << "closed before its time was up";
  EXPECT_LE(lines, 8) << "the slow client was not closed when its time was up";
}

TEST(WebServer, LogOnNeedsTheSysopKeyAndSetsAStrictCookie) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  ASSERT_EQ(board.add_account("Mary"), 0);

  Reply r;
  EXPECT_FALSE(log_on(board, "Mary", "secret-word", &r));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(r.body.find("sysop key"), std::string::npos);

  const std::optional<SysopSession> s = log_on(board, "sysop", kSysopPassword, &r);
  ASSERT_TRUE(s) << r.status << r.body;
  const std::string cookie = r.header("set-cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: " << cookie;
  EXPECT_EQ(r.body_json().value("userid", ""), "Sysop");
  EXPECT_EQ(r.header("strict-transport-security"), "") << "plain HTTP";

  EXPECT_EQ(get(board, *s, "/api/session").status, 200);
  EXPECT_EQ(request(board.web_port(), "GET", "/api/session").status, 401);
  EXPECT_EQ(request(board.web_port(), "GET", "/api/session",
                    {{"Cookie", "bbs_session=" + std::string(64, '0')}})
                .status,
            401);
  // Logging out ends the session on the server, whatever the browser keeps.
  EXPECT_EQ(post(board, *s, "/api/logout", json::object()).status, 200);
  EXPECT_EQ(get(board, *s, "/api/session").status, 401);
}

TEST(WebServer, FailedLogOnsShareTheTelnetThrottle) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  Reply r;
  // Five failures from one address in ten minutes shut it out (server/throttle.h).
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(log_on(board, "Sysop", "wrong password", &r));
    EXPECT_EQ(r.status, 401) << i << " " << r.body;
  }
  EXPECT_FALSE(log_on(board, "Sysop", kSysopPassword, &r));
  EXPECT_EQ(r.status, 429) << "the right password while blocked: " << r.body;
  // The same throttle as telnet's: the address is shut out there too.
  TelnetClient telnet(board.telnet_port());
  EXPECT_TRUE(telnet.expect("Too many failed logons")) << telnet.text();
}

// Behind a TLS proxy every web caller had the proxy's address, and five failed logons by anyone
// shut every one out. From a trusted proxy the header it adds names the caller: the right-most
// hop that is not a trusted proxy, whatever the caller wrote into it himself.
TEST(WebServer, BehindATrustedProxyTheForwardedCallerIsListedAndThrottled) {
  for (const bool rfc7239 : {false, true}) {
    SCOPED_TRACE(rfc7239 ? "Forwarded" : "X-Forwarded-For");
    WebBoard board(std::string("trusted_proxies = [\"127.0.0.1\"]\n") +
                   (rfc7239 ? "web_forwarded_header = \"Forwarded\"\n" : ""));
    ASSERT_NE(board.web_port(), 0) << board.console();
    const auto from = [&](const std::string& caller) {
      return rfc7239 ? std::pair<std::string, std::string>(
                           "Forwarded", "for=6.6.6.6, for=\"[" + caller + "]:4711\";proto=https")
                     : std::pair<std::string, std::string>("X-Forwarded-For", "6.6.6.6, " + caller);
    };
    const std::string caller = rfc7239 ? "2001:db8:7::1" : "203.0.113.7";
    const std::string neighbour = rfc7239 ? "2001:db8:8::1" : "203.0.113.8";

    SocketClient terminal(board, "/ws/terminal", board.origin(), "", {from(caller)});
    ASSERT_TRUE(terminal.open());
    ASSERT_TRUE(terminal.until("User-ID: "));
    terminal.type("Sysop\r");
    ASSERT_TRUE(terminal.until("Password: "));
    terminal.type(std::string(kSysopPassword) + "\r");
    ASSERT_TRUE(terminal.until("Your choice: "));
    ASSERT_EQ(board.command("who"), 0);
    const std::string who = read_all(board.dir() / "commands.log");
    EXPECT_NE(who.find(caller), std::string::npos) << who;
    EXPECT_EQ(who.find("6.6.6.6"), std::string::npos) << who;

    const auto log_on_from = [&](const std::string& who_calls, const std::string& password) {
      return request(board.web_port(), "POST", "/api/login",
                     {{"Origin", board.origin()},
                      {"Content-Type", "application/json"},
                      from(who_calls)},
                     json{{"userid", "Sysop"}, {"password", password}}.dump())
          .status;
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(log_on_from(caller, "wrong password"), 401) << i;
    EXPECT_EQ(log_on_from(caller, kSysopPassword), 429);
    EXPECT_EQ(log_on_from(neighbour, kSysopPassword), 200);
    EXPECT_NE(board.console().find("dashboard: failed logon from " + caller), std::string::npos)
        << board.console();
    // The header of the other kind, which the proxy does not write, is not read.
    EXPECT_EQ(request(board.web_port(), "POST", "/api/login",
                      {{"Origin", board.origin()},
                       {"Content-Type", "application/json"},
                       {rfc7239 ? "X-Forwarded-For" : "Forwarded",
                        rfc7239 ? "198.51.100.9" : "for=198.51.100.9"}},
                      json{{"userid", "Sysop"}, {"password", "wrong"}}.dump())
                  .status,
              401);
    EXPECT_NE(board.console().find("dashboard: failed logon from 127.0.0.1"), std::string::npos)
        << board.console();
  }
}

TEST(WebServer, AForwardedHeaderFromAnUntrustedPeerIsNotBelieved) {
  WebBoard board("trusted_proxies = [\"127.0.0.2\"]\n");
  ASSERT_NE(board.web_port(), 0) << board.console();
  EXPECT_EQ(request(board.web_port(), "POST", "/api/login",
                    {{"Origin", board.origin()},
                     {"Content-Type", "application/json"},
                     {"X-Forwarded-For", "203.0.113.7"}},
                    json{{"userid", "Sysop"}, {"password", "wrong"}}.dump())
                .status,
            401);
  EXPECT_NE(board.console().find("dashboard: failed logon from 127.0.0.1"), std::string::npos)
      << board.console();
  EXPECT_EQ(board.console().find("203.0.113.7"), std::string::npos) << board.console();
}

TEST(WebServer, EveryChangeNeedsTheTokenAndThisServersOrigin) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  ASSERT_EQ(board.add_account("Mary"), 0);
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);
  const json change = {{"userid", "Mary"}, {"credits", 250}};

  EXPECT_EQ(post(board, *s, "/api/account", change, false).status, 403);
  SysopSession wrong = *s;
  wrong.csrf = std::string(64, 'f');
  EXPECT_EQ(post(board, wrong, "/api/account", change).status, 403);
  // The right token from another site's page.
  const Reply other =
      request(board.web_port(), "POST", "/api/account",
              {{"Cookie", s->cookie}, {"Origin", "http://evil.example"}, {"X-CSRF-Token", s->csrf}},
              change.dump());
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(get(board, *s, "/api/account?userid=Mary").body_json().value("credits", -1), 0);

  const Reply done = post(board, *s, "/api/account", change);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(get(board, *s, "/api/account?userid=Mary").body_json().value("credits", -1), 250);
  // Refused as the command refuses it, with the command's words.
  const Reply bad = post(board, *s, "/api/account", {{"userid", "Mary"}, {"credits", "lots"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body_json().value("err", "").find("lots"), std::string::npos) << bad.body;
}

TEST(WebServer, ASessionEndsAtOnceWhenItsAccountsRightsChange) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  ASSERT_EQ(board.add_account("Mary"), 0);
  const std::string pw = (board.dir() / "password").string();
  std::ofstream(board.dir() / "password2") << "another-word\n";
  const std::string pw2 = (board.dir() / "password2").string();
  const std::optional<SysopSession> sysop = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(sysop);

  static const struct {
    const char* what;
    const char* userid;
    const char* change;  // a command on the running board; "" for the dashboard's End
    const char* reason;  // in what the page is told
  } kCases[] = {
      {"key removed", "sysK", "account set sysK --keys USER", "keys or the class"},
      {"password changed", "sysP", "account passwd sysP --password-file PW2", "password"},
      {"class changed", "sysC", "account set sysC --class Guest", "class"},
      {"account deleted", "sysD", "account delete sysD", "deleted"},
      {"ended by another sysop", "sysE", "", "ended by Sysop"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(board.command(fmt::format("account add {} --class Sysop --keys USER,SYSOP "
                                        "--password-file {}",
                                        c.userid, pw)),
              0);
    const std::optional<SysopSession> s = log_on(board, c.userid, "secret-word");
    ASSERT_TRUE(s);
    SocketClient ws(board, "/ws/who", board.origin(), s->cookie);
    ASSERT_TRUE(ws.open());
    ASSERT_TRUE(ws.next_json("lines"));
    if (*c.change != '\0') {
      std::string command = c.change;
      if (const std::size_t at = command.find("PW2"); at != std::string::npos) {
        command.replace(at, 3, pw2);
      }
      ASSERT_EQ(board.command(command), 0) << command;
    } else {
      std::string id;
      const json listed = get(board, *sysop, "/api/sessions").body_json();
      for (const json& one : listed["sessions"]) {
        if (one.value("userid", "") == c.userid) id = one.value("id", "");
      }
      ASSERT_FALSE(id.empty());
      const Reply ended = post(board, *sysop, "/api/sessions/end", {{"id", id}});
      ASSERT_EQ(ended.status, 200) << ended.body;
    }
    // The next request a view, read beside the host: refused as a change is.
    const Reply view = get(board, *s, "/api/calendar");
    EXPECT_EQ(view.status, 401) << view.body;
    EXPECT_NE(view.body_json().value("error", "").find(c.reason), std::string::npos) << view.body;
    // Then a change: what sys2 did in the fault, setting another account's credits.
    const Reply r = post(board, *s, "/api/account", {{"userid", "Mary"}, {"credits", 200}});
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_TRUE(r.body_json().value("ended", false)) << r.body;
    EXPECT_NE(r.body_json().value("error", "").find(c.reason), std::string::npos) << r.body;
    EXPECT_EQ(get(board, *s, "/api/session").status, 401);
    // The next WebSocket message: a kick, refused; the socket is told why and closed.
    ws.send({{"action", "kick"}, {"userid", "Sysop"}, {"csrf", s->csrf}});
    const std::optional<json> expired = ws.next_json("expired");
    ASSERT_TRUE(expired) << "the socket must be told the session ended";
    EXPECT_NE(expired->value("reason", "").find(c.reason), std::string::npos) << *expired;
    EXPECT_TRUE(ws.closed_by_server());
    EXPECT_EQ(get(board, *sysop, "/api/account?userid=Mary").body_json().value("credits", -1), 0);
  }
  // The sysop's own session went on throughout, and its changes are logged and audited with
  // the sysop's name.
  const Reply done = post(board, *sysop, "/api/account", {{"userid", "Mary"}, {"credits", 5}});
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_NE(board.console().find("dashboard: account set Mary by Sysop: status 0"),
            std::string::npos)
      << board.console();
  const std::string audit = read_all(board.data() / "audit.log");
  EXPECT_NE(audit.find("ACCOUNT CHANGED | User-ID: Mary | By: Sysop (dashboard) | class="),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find("DASHBOARD SESSION ENDED | User-ID: sysE | By: Sysop (dashboard)"),
            std::string::npos)
      << audit;
  // The command lists the sessions and ends them too.
  std::filesystem::remove(board.dir() / "commands.log");
  EXPECT_EQ(board.command("sessions"), 0);
  EXPECT_NE(read_all(board.dir() / "commands.log").find("Sysop"), std::string::npos);
  EXPECT_EQ(board.command("sessions end nobody-at-all"), 1);
  EXPECT_EQ(board.command("sessions end Sysop"), 0);
  EXPECT_EQ(get(board, *sysop, "/api/session").status, 401);
}

// While a host call runs long (the host thread held until the test lets it go), the views are
// read beside it and answered; a change waits for it. A session whose password changed before
// is not let in by a view meanwhile: it is refused once the host can say why.
TEST(WebServer, TheViewsAreAnsweredWhileTheHostIsHeld) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  ASSERT_EQ(board.add_account("Mary"), 0);  // and the password file of "secret-word"
  ASSERT_EQ(board.command("account add sysP --class Sysop --keys USER,SYSOP --password-file " +
                          (board.dir() / "password").string()),
            0);
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);
  const std::optional<SysopSession> stale = log_on(board, "sysP", "secret-word");
  ASSERT_TRUE(stale);
  std::ofstream(board.dir() / "password2") << "another-word\n";
  ASSERT_EQ(
      board.command("account passwd sysP --password-file " + (board.dir() / "password2").string()),
      0);

  const std::filesystem::path released = board.dir() / "released";
  std::optional<ControlAnswer> held;
  std::thread hold([&] {
    ControlRequest r;
    r.args = {"hold-host", released.string()};
    held = ask_board(board.data() / kControlSocketName, r);
  });
  ASSERT_TRUE(wait_for_file(
      board.dir() / "console.log", -1,
      [&] { return board.console().find("holding the host thread") != std::string::npos; }, 20s))
      << board.console();
  std::atomic<bool> changed{false};
  Reply change;
  std::thread changing([&] {
    change = post(board, *s, "/api/account", {{"userid", "Mary"}, {"credits", 7}});
    changed = true;
  });
  Reply refused;
  std::thread stale_view([&] { refused = get(board, *stale, "/api/accounts"); });

  for (const char* view :
       {"/api/calendar", "/api/accounts?q=ma", "/api/audit", "/api/session", "/api/sessions"}) {
    SCOPED_TRACE(view);
    const Reply r = get(board, *s, view);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(get(board, *s, "/api/accounts?q=ma").body_json()["accounts"][0].value("userid", ""),
            "Mary");
  EXPECT_FALSE(changed) << "a change answered while the host was held";

  std::ofstream(released).flush();
  hold.join();
  changing.join();
  stale_view.join();
  ASSERT_TRUE(held) << board.console();
  EXPECT_EQ(held->status, 0) << held->err;
  EXPECT_EQ(change.status, 200) << change.body;
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_NE(refused.body_json().value("error", "").find("password"), std::string::npos)
      << refused.body;
}

TEST(WebServer, OnlyTheBoardsOwnHostNamesAreServed) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  ASSERT_EQ(board.add_account("Mary"), 0);
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);
  const std::string port = std::to_string(board.web_port());
  const std::string own = "127.0.0.1:" + port;
  const std::string foreign = "evil.example:" + port;  // another site's name, pointed here
  enum Kind { kPage, kSession, kLogOn, kChange, kTerminal, kWho };
  static const char* const kNames[] = {"page",       "session",      "log-on",
                                       "an account", "/ws/terminal", "/ws/who"};
  struct Origin {
    const char* name;
    std::string value;
  };
  const Origin origins[] = {{"no Origin", ""},
                            {"the foreign Origin", "http://" + foreign},
                            {"the board's Origin", "http://" + own}};
  for (const std::string& host : {foreign, own, "localhost:" + port}) {
    for (const Origin& origin : origins) {
      for (int kind = kPage; kind <= kWho; ++kind) {
        const std::string what =
            fmt::format("{} with Host {} and {}", kNames[kind], host, origin.name);
        const bool ours = host != foreign;
        const bool own_origin = ours && origin.value == "http://" + host;
        int status = 0;
        int expected = 0;
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", host}};
        if (!origin.value.empty()) headers.emplace_back("Origin", origin.value);
        switch (kind) {
          case kPage:
            status = request(board.web_port(), "GET", "/", headers).status;
            expected = 200;
            break;
          case kSession:
            headers.emplace_back("Cookie", s->cookie);
            status = request(board.web_port(), "GET", "/api/session", headers).status;
            expected = 200;
            break;
          case kLogOn:
            status = request(board.web_port(), "POST", "/api/login", headers,
                             json{{"userid", "Sysop"}, {"password", kSysopPassword}}.dump())
                         .status;
            expected = own_origin ? 200 : 403;
            break;
          case kChange:
            headers.emplace_back("Cookie", s->cookie);
            headers.emplace_back("X-CSRF-Token", s->csrf);
            status = request(board.web_port(), "POST", "/api/account", headers,
                             json{{"userid", "Mary"}, {"credits", 7}}.dump())
                         .status;
            expected = own_origin ? 200 : 403;
            break;
          case kTerminal:
          case kWho:
            headers.insert(headers.end(), {{"Connection", "Upgrade"},
                                           {"Upgrade", "websocket"},
                                           {"Sec-WebSocket-Version", "13"},
                                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
            if (kind == kWho) headers.emplace_back("Cookie", s->cookie);
            status = request(board.web_port(), "GET",
                             kind == kTerminal ? "/ws/terminal" : "/ws/who", headers)
                         .status;
            expected = own_origin ? 101 : 403;
            break;
        }
        EXPECT_EQ(status, ours ? expected : 421) << what;
      }
    }
  }
  // Refused on the header alone: a body announced and never sent is not waited for.
  EXPECT_EQ(raw_status(board.web_port(), "POST /api/login HTTP/1.1\r\nHost: " + foreign +
                                             "\r\nContent-Length: 60000\r\n\r\n"),
            421);
}

TEST(WebServer, ValuesFromThePageAreNeverOptionsAndHiddenBytesAreRefused) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  ASSERT_EQ(board.add_account("Mary"), 0);
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);
  static const struct {
    const char* what;
    const char* body;  // the page's JSON
    const char* said;  // in the answer
  } kCases[] = {
      {"a user-ID that is an option", R"({"userid":"--help","credits":5})", "no account"},
      {"a key that is an option", R"({"userid":"Sysop","keys":"--force"})", "last account"},
      {"a NUL in a key", R"({"userid":"Mary","keys":"USER\u0000SYSOP"})", "A key may hold"},
      {"a NUL in the user-ID", R"({"userid":"Ma\u0000ry","credits":5})", "A user-ID may hold"},
      {"a number past 64 bits", R"({"userid":"Mary","credits":18446744073709551615})",
       "from -2147483648 to 2147483647"},
      {"an escape in the class", R"({"userid":"Mary","class":"Guest\u001b[2J"})", "printable"},
      {"a field there is none of", R"({"userid":"Mary","flags":2})", "no field"},
  };
  for (const auto& c : kCases) {
    const Reply r = request(board.web_port(), "POST", "/api/account",
                            {{"Cookie", s->cookie},
                             {"Origin", board.origin()},
                             {"X-CSRF-Token", s->csrf},
                             {"Content-Type", "application/json"}},
                            c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.said), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(r.body.find("Usage"), std::string::npos) << c.what << ": " << r.body;
  }
  const json mary = get(board, *s, "/api/account?userid=Mary").body_json();
  EXPECT_EQ(mary.value("credits", -1), 0) << mary;
  EXPECT_EQ(mary["keys"], json::array({"USER"})) << mary;
  const json sysop = get(board, *s, "/api/account?userid=Sysop").body_json();
  EXPECT_NE(sysop.dump().find("SYSOP"), std::string::npos) << sysop;
}

TEST(WebServer, HostileUserIdsComeBackAsJsonText) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  const std::string hostile = "<script>alert(1)</script>";
  ASSERT_EQ(board.add_account(hostile), 0);
  ASSERT_EQ(board.add_account("a\"b&c<i>"), 0);
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);
  const Reply r = get(board, *s, "/api/accounts?q=%3Cscript");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  const json accounts = r.body_json()["accounts"];
  ASSERT_EQ(accounts.size(), 1u) << r.body;
  EXPECT_EQ(accounts[0].value("userid", ""), hostile);
  const Reply one = get(board, *s, "/api/account?userid=a%22b%26c%3Ci%3E");
  EXPECT_EQ(one.body_json().value("userid", ""), "a\"b&c<i>") << one.body;
}

TEST(WebServer, WebSocketsOnlyFromThisServersPages) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  static const struct {
    const char* target;
    const char* origin;
    int status;
  } kRefused[] = {
      {"/ws/terminal", "", 403},
      {"/ws/terminal", "http://evil.example", 403},
      {"/ws/terminal", "https://127.0.0.1", 403},
      {"/ws/who", "", 403},
      {"/ws/nothing", "SELF", 404},
      {"/ws/who", "SELF", 401},  // no session
  };
  for (const auto& c : kRefused) {
    const std::string origin = std::string(c.origin) == "SELF" ? board.origin() : c.origin;
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    EXPECT_EQ(request(board.web_port(), "GET", c.target, headers).status, c.status)
        << c.target << " from " << origin;
    EXPECT_FALSE(SocketClient(board, c.target, origin).open()) << c.target << " from " << origin;
  }
  SocketClient ws(board, "/ws/terminal", board.origin());
  EXPECT_TRUE(ws.open());
  EXPECT_TRUE(ws.until("User-ID: "));
}

TEST(WebServer, TheTerminalPageIsACallerLikeAnyOther) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  ASSERT_EQ(board.add_account("Mary", "--class Member --days 30"), 0);
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);

  SocketClient terminal(board, "/ws/terminal", board.origin());
  ASSERT_TRUE(terminal.open());
  terminal.send({{"type", "size"}, {"columns", 100}, {"rows", 40}});
  // What no page of the board sends is ignored, whatever its types.
  for (const json& odd : {json{{"type", "size"}, {"columns", "wide"}, {"rows", json::array()}},
                          json{{"type", 5}}, json{{"type", "input"}, {"data", 7}}, json("text"),
                          json{{"type", "size"}, {"columns", 1e300}, {"rows", -1}}}) {
    terminal.send(odd);
  }
  ASSERT_TRUE(terminal.until("User-ID: "));
  // Typed a character at a time, with an erased mistake, as a browser sends it.
  for (const char c : std::string("Marx\x7fy\r")) terminal.type(std::string(1, c));
  ASSERT_TRUE(terminal.until("Password: "));
  terminal.type("secret-word\r");
  const std::optional<std::string> menu = terminal.until("Your choice: ");
  ASSERT_TRUE(menu);
  EXPECT_NE(menu->find("Welcome, Mary."), std::string::npos) << *menu;
  EXPECT_EQ(menu->find("secret-word"), std::string::npos) << "the password was echoed";
  EXPECT_NE(menu->find("\r\n"), std::string::npos) << "lines end as a terminal needs";

  // Who is on line sees the caller of the terminal page beside a telnet caller, and the sysop
  // reaches both.
  TelnetClient telnet(board.telnet_port());
  ASSERT_TRUE(telnet.log_on("Sysop", kSysopPassword));
  SocketClient who(board, "/ws/who", board.origin(), s->cookie);
  ASSERT_TRUE(who.open());
  std::optional<json> lines;
  for (int i = 0; i < 10; ++i) {
    lines = who.next_json("lines");
    ASSERT_TRUE(lines);
    if ((*lines)["lines"].size() == 2) break;
  }
  ASSERT_EQ((*lines)["lines"].size(), 2u) << lines->dump();
  EXPECT_EQ((*lines)["lines"][0].value("userid", ""), "Mary");
  EXPECT_EQ((*lines)["lines"][0].value("where", ""), "host menu");
  EXPECT_EQ((*lines)["lines"][1].value("userid", ""), "Sysop");

  who.send({{"action", "send"}, {"userid", 1}, {"text", json::object()}, {"csrf", 2}});
  who.send({{"action", "send"}, {"userid", "Mary"}, {"text", "hello there"}, {"csrf", "nope"}});
  std::optional<json> result = who.next_json("result");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->value("ok", true)) << "no token: " << result->dump();
  who.send({{"action", "send"}, {"userid", "Mary"}, {"text", "hello there"}, {"csrf", s->csrf}});
  result = who.next_json("result");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->value("ok", false)) << result->dump();
  EXPECT_TRUE(terminal.until("*** From the sysop: hello there"));

  who.send({{"action", "kick"}, {"userid", "Sysop"}, {"csrf", s->csrf}});
  result = who.next_json("result");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->value("ok", false)) << result->dump();
  EXPECT_TRUE(telnet.expect_closed());

  // X logs off: the board closes the page's socket as it would hang up on telnet.
  terminal.type("X\r");
  EXPECT_TRUE(terminal.closed_by_server());
}

// The terminal page is counted with telnet in one pool of callers not logged on: a caller of the
// page from a new address takes the place of the oldest waiting telnet connection of the address
// holding the most, a second from the same address is dropped early, and a telnet caller from
// yet another address still gets in.
TEST(WebServer, TheTerminalPageWaitsInThePoolOfEveryTransport) {
  WebBoard board("max_unlogged = 4\nunlogged_early_drop_start = 4\n");
  ASSERT_NE(board.web_port(), 0) << board.console();
  std::vector<std::unique_ptr<TelnetClient>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<TelnetClient>(board.telnet_port(), 0, false, "127.0.0.2"));
    ASSERT_TRUE(waiting.back()->expect("User-ID: ")) << i;
  }
  SocketClient page(board, "/ws/terminal", board.origin());
  ASSERT_TRUE(page.open());
  EXPECT_TRUE(page.until("User-ID: "));
  EXPECT_TRUE(waiting.front()->expect("Too many callers are logging on at once"))
      << waiting.front()->text();
  EXPECT_TRUE(waiting.front()->expect_closed());

  SocketClient second(board, "/ws/terminal", board.origin());
  ASSERT_TRUE(second.open());
  EXPECT_TRUE(second.until("busy with callers logging on"));
  EXPECT_TRUE(second.closed_by_server());

  TelnetClient elsewhere(board.telnet_port(), 0, false, "127.0.0.3");
  EXPECT_TRUE(elsewhere.expect("User-ID: ")) << elsewhere.text();
  EXPECT_TRUE(waiting[1]->expect_closed()) << "the oldest of the address holding the most";
}

// The who-page's WebSockets used to leave the count of HTTP connections once open: a page that
// opened them again and again held a descriptor for each without end. They count like every other
// HTTP connection now: past the cap the oldest makes way, and the pages are still served.
TEST(WebServer, WhoPageSocketsCountAmongTheHttpConnections) {
  constexpr std::size_t kCap = 8;
  WebBoard board(fmt::format("web_max_connections = {}\n", kCap));
  ASSERT_NE(board.web_port(), 0) << board.console();
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<SocketClient>> sockets;
  for (std::size_t i = 0; i < 3 * kCap; ++i) {
    sockets.push_back(std::make_unique<SocketClient>(board, "/ws/who", board.origin(), s->cookie));
    ASSERT_TRUE(sockets.back()->open()) << i;
  }
  // The oldest made way for the newer ones, the newest of them are served.
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (std::size_t i = 0; i < 2 * kCap; ++i) EXPECT_TRUE(sockets[i]->closed_by_server(until)) << i;
  EXPECT_TRUE(sockets.back()->next_json("lines"));
  EXPECT_EQ(get(board, *s, "/api/session").status, 200);
}

TEST(WebServer, TheCalendarShowsWhatTelnetCallersPlan) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  ASSERT_EQ(board.add_account("Mary", "--class Member --days 30"), 0);
  TelnetClient telnet(board.telnet_port());
  ASSERT_TRUE(telnet.log_on("Mary", "secret-word"));
  telnet.send_line("1");
  ASSERT_TRUE(telnet.expect("Your choice: "));
  telnet.send_line("P");
  ASSERT_TRUE(telnet.expect("Start date (")) << telnet.text();
  // The first date offered, and a week later.
  const std::string text = telnet.text();
  const std::string first = text.substr(text.rfind("Start date (") + 12, 8);
  const int month = std::stoi(first.substr(0, 2));
  const int day = std::stoi(first.substr(3, 2));
  const int year = 2000 + std::stoi(first.substr(6, 2));
  ASSERT_TRUE(telnet.expect(": "));
  telnet.send_line(first);
  ASSERT_TRUE(telnet.expect(": ")) << telnet.text();
  std::tm back{};
  back.tm_year = year - 1900;
  back.tm_mon = month - 1;
  back.tm_mday = day + 7;
  back.tm_hour = 12;
  std::mktime(&back);
  telnet.send_line(
      fmt::format("{:02}/{:02}/{:02}", back.tm_mon + 1, back.tm_mday, back.tm_year % 100));
  ASSERT_TRUE(telnet.expect("Your choice: ")) << telnet.text();

  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);
  const json cal =
      get(board, *s, fmt::format("/api/calendar?year={}&month={}", year, month)).body_json();
  ASSERT_EQ(cal["rows"].size(), 1u) << cal.dump() << telnet.text();
  EXPECT_EQ(cal["rows"][0].value("userid", ""), "Mary");
  EXPECT_EQ(cal["rows"][0].value("state", ""), "planned");
  EXPECT_EQ(cal["rows"][0].value("start", ""), fmt::format("{:04}-{:02}-{:02}", year, month, day));
  // Found by the start of the user-ID in any case, whatever month is shown (a range of the
  // file's keys); not by another, nor by a part from its middle.
  EXPECT_EQ(get(board, *s, "/api/calendar?year=1999&month=1&user=mA").body_json()["rows"].size(),
            1u);
  EXPECT_EQ(get(board, *s, "/api/calendar?user=ar").body_json()["rows"].size(), 0u);
  EXPECT_EQ(get(board, *s, "/api/calendar?user=Nobody").body_json()["rows"].size(), 0u);

  // Tonight's preview and the audit trail, newest first and filtered.
  const json tonight = get(board, *s, "/api/tonight").body_json();
  EXPECT_EQ(tonight.value("status", -1), 0) << tonight.dump();
  EXPECT_FALSE(tonight["lines"].empty()) << tonight.dump();
  // Entries of the sweeps of two days, as the board writes them.
  std::ofstream(board.data() / "audit.log", std::ios::app)
      << "2031-05-01 00:00:01 | USER VACATION STARTED | User-ID: Mary\n"
      << "2031-05-02 00:00:01 | USER VACATION STARTED | User-ID: Bob\n"
      << "2031-05-03 00:00:01 | USER VACATION ENDED | User-ID: Mary\n";
  const json ended = get(board, *s, "/api/audit?text=ended").body_json();
  ASSERT_EQ(ended["entries"].size(), 1u) << ended.dump();
  EXPECT_EQ(ended["entries"][0].value("detail", ""), "User-ID: Mary");
  const json audit = get(board, *s, "/api/audit?user=mary").body_json();
  ASSERT_EQ(audit["entries"].size(), 2u) << audit.dump();
  EXPECT_EQ(audit["entries"][0].value("time", ""), "2031-05-03 00:00:01") << "newest first";
  ASSERT_FALSE(audit["entries"].empty()) << audit.dump();
  for (const json& e : audit["entries"]) {
    EXPECT_NE(e.value("detail", "").find("Mary"), std::string::npos) << e.dump();
  }
  const json all = get(board, *s, "/api/audit").body_json();
  ASSERT_GE(all["entries"].size(), 2u);
  EXPECT_GE(all["entries"][0].value("time", ""), all["entries"][1].value("time", ""));
}

// The calendar pages from where the last page ended, by the key: vacations written beside the
// board (by another connection) are read as committed, page after page, none twice.
TEST(WebServer, TheCalendarPagesByTheLastKeyItShowed) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((board.data() / "bbshost.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  std::string insert = "INSERT INTO \"hbkvacat.dat\" VALUES";
  for (int i = 0; i < 60; ++i) {
    // 30 bytes of user-ID, then 1 June 2024 to 10 June 2024 (packed, little-endian), not begun.
    const std::string userid = fmt::format("Pager{:02}", i);
    std::string hex;
    for (const char c : userid) hex += fmt::format("{:02x}", c);
    hex += std::string(2 * (30 - userid.size()), '0') + "c158ca580000";
    insert += fmt::format("{}('{}', x'{}')", i == 0 ? "" : ",", userid, hex);
  }
  ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  const json first = get(board, *s, "/api/calendar?user=pAGER").body_json();
  ASSERT_EQ(first["rows"].size(), 50u) << first.dump();
  EXPECT_EQ(first["rows"][0].value("userid", ""), "Pager00");
  EXPECT_EQ(first["rows"][0].value("start", ""), "2024-06-01");
  EXPECT_TRUE(first.value("more", false));
  ASSERT_EQ(first.value("next", ""), "Pager49");
  const json second = get(board, *s, "/api/calendar?user=pAGER&page=1&after=Pager49").body_json();
  ASSERT_EQ(second["rows"].size(), 10u) << second.dump();
  EXPECT_EQ(second["rows"][0].value("userid", ""), "Pager50");
  EXPECT_EQ(second.value("page", -1), 1);
  EXPECT_FALSE(second.value("more", true));
  EXPECT_FALSE(second.contains("next"));
}

// A view the host cannot read answers 500 with the reason and the board serves on: the read
// is the caller's error, and no module's memory is at stake.
TEST(WebServer, AViewTheHostCannotReadIsAnErrorAndTheBoardServesOn) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);
  // The vacation file's table is gone from under the board (a hand slipped): no record can be
  // read from it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((board.data() / "bbshost.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, "DROP TABLE \"hbkvacat.dat\"", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  const Reply calendar = get(board, *s, "/api/calendar");
  EXPECT_EQ(calendar.status, 500) << calendar.body;
  EXPECT_NE(calendar.body_json().value("error", "").find("The vacations cannot be read: "),
            std::string::npos)
      << calendar.body;
  // Asked again, the same answer: nothing was kept of the failed read.
  EXPECT_EQ(get(board, *s, "/api/calendar").status, 500);
  const Reply accounts = get(board, *s, "/api/accounts");
  EXPECT_EQ(accounts.status, 200) << accounts.body;
  // New callers are still answered (a logon would fail: the module's logon routine reads the
  // file too, and loses only that user's step).
  TelnetClient telnet(board.telnet_port());
  EXPECT_TRUE(telnet.expect("User-ID: ")) << board.console();
  EXPECT_EQ(board.console().find("stopping"), std::string::npos) << board.console();
}

// A board without the vacation module: its calendar says so, and makes none of its tables.
TEST(WebServer, TheCalendarOfABoardWithoutTheModuleSaysSoAndMakesNoTable) {
  WebBoard board("modules = []\n");
  ASSERT_NE(board.web_port(), 0) << board.console();
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);
  const Reply calendar = get(board, *s, "/api/calendar");
  EXPECT_EQ(calendar.status, 404) << calendar.body;
  EXPECT_EQ(calendar.body_json().value("error", ""), "The vacation module is not on this board.");
  sqlite3* db = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((board.data() / "bbshost.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
      SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*) FROM sqlite_master WHERE name LIKE 'hbkv%'"
                               " OR name IN (SELECT name FROM host_files WHERE name LIKE 'hbkv%')",
                               -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0) << "a table of the module was made";
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST(WebServer, PlainHttpOnlyOnLoopbackAndTlsWhenConfigured) {
  {
    WebBoard remote("web_listen = \"0.0.0.0:0\"\n");
    EXPECT_EQ(remote.web_port(), 0);
    EXPECT_EQ(remote.exit_status(), 1) << remote.console();
    EXPECT_NE(remote.console().find("in clear"), std::string::npos) << remote.console();
  }
  // A self-signed certificate, made for the test.
  char tmpl[] = "/tmp/web-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  WebBoard board("web_tls_certificate = \"" + (dir / "cert.pem").string() + "\"\nweb_tls_key = \"" +
                 (dir / "key.pem").string() + "\"\n");
  std::filesystem::remove_all(dir);
  ASSERT_NE(board.console().find("web pages at https://127.0.0.1:"), std::string::npos)
      << board.console();
  const std::uint16_t port = board.web_port();

  net::io_context io;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.set_verify_mode(net::ssl::verify_none);
  beast::ssl_stream<net::ip::tcp::socket> stream(io, tls);
  stream.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  stream.handshake(net::ssl::stream_base::client);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  http::request<http::string_body> req{http::verb::post, "/api/login", 11};
  req.set(http::field::host, host);
  req.set(http::field::origin, "https://" + host);
  req.body() = json{{"userid", "Sysop"}, {"password", kSysopPassword}}.dump();
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  EXPECT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_NE(std::string(res[http::field::set_cookie]).find("; Secure"), std::string::npos);
  EXPECT_EQ(std::string(res[http::field::strict_transport_security]), "max-age=31536000");
}

// The board's end of the WebSockets below: it closes on "close" (inside its reading of the
// message) or when the test calls close_now() (while a read is under way), and counts.
class ClosingBoard final : public WebHandler, public WebSocketPeer {
 public:
  void handle(const WebRequest&, Respond respond) override { respond(WebResponse{}); }
  std::shared_ptr<WebSocketPeer> upgrade(const WebRequest&,
                                         const std::shared_ptr<WebSocketLink>& link,
                                         WebResponse&) override {
    link_ = link;
    ++opened;
    // Owned by the test; the link holds only this stand-in.
    return std::shared_ptr<WebSocketPeer>(std::shared_ptr<void>(), this);
  }
  void on_message(std::string text) override {
    EXPECT_EQ(closed, 0) << "a message after on_closed";
    if (text == "close") close_now();
  }
  void on_closed() override { ++closed; }

  bool open() const { return !link_.expired(); }
  void close_now() {
    if (auto link = link_.lock()) link->close();
  }

  int opened = 0;
  int closed = 0;

 private:
  std::weak_ptr<WebSocketLink> link_;
};

// A masked frame from the client (with a zero mask, so the payload is as sent).
std::string client_frame(unsigned char first, std::string_view payload) {
  std::string frame{static_cast<char>(first), static_cast<char>(0x80 | payload.size())};
  frame.append(4, '\0');
  return frame.append(payload);
}

// However the board closes a WebSocket and whatever the client sends after that, the board hears
// on_closed exactly once and the client gets the close frame. The bytes arrive one at a time,
// or the frames in one read (the request is padded to a multiple of that read), as a segment
// would bring them.
TEST(WebServer, AWebSocketTheBoardClosesIsClosedOnceWhateverFollows) {
  std::string request =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Origin: http://x\r\nX-Pad: ";
  constexpr std::size_t kPiece = 32;
  request.append(kPiece - (request.size() + 4) % kPiece, 'p').append("\r\n\r\n");
  ASSERT_EQ(request.size() % kPiece, 0u);
  const std::string close = client_frame(0x81, "close");
  const std::string junk = "\x25\x37";  // a frame of a reserved opcode: a protocol error
  const std::string hello = client_frame(0x81, "hello");
  const std::string client_close = client_frame(0x88, "\x03\xe8");
  const std::string too_big = std::string("\x81\xff\0\0\0\0\0\x10\0\0", 10) + std::string(4, '\0');
  // When the board closes: on "close" (inside its reading of the message), as what follows the
  // handshake arrives and is read, or as soon as the socket is open (during the handshake).
  enum class When { kOnMessage, kWhileReading, kDuringHandshake };
  const struct {
    const char* name;
    When when;
    std::string after;
  } kCases[] = {
      {"close, then junk", When::kOnMessage, close + junk},
      {"close, then a message", When::kOnMessage, close + hello},
      {"close, then the client's close", When::kOnMessage, close + client_close},
      {"close, then a message too large", When::kOnMessage, close + too_big},
      {"close, then nothing", When::kOnMessage, close},
      {"closed while reading junk", When::kWhileReading, junk},
      {"closed while reading a message", When::kWhileReading, hello},
      {"closed while reading the client's close", When::kWhileReading, client_close},
      {"closed while waiting", When::kWhileReading, ""},
      {"closed during the handshake", When::kDuringHandshake, ""},
  };
  const std::string close_frame = "\x88\x02\x03\xe8";  // normal closure, from the server
  for (const auto& c : kCases) {
    for (const std::size_t piece : {std::size_t{1}, kPiece}) {
      SCOPED_TRACE(fmt::format("{}, {} bytes a read", c.name, piece));
      const bool stays = c.when != When::kOnMessage;
      bbs_fuzz_http_request::Connection connection(stays ? request : request + c.after, piece,
                                                   stays);
      ClosingBoard board;
      connection.serve(board);
      if (c.when != When::kOnMessage) {
        while (!board.open() && connection.run_one()) {
        }
        if (c.when == When::kWhileReading) {
          // Open and waiting for a message: the rest arrives, and the board closes as it is read.
          while (connection.run_one()) {
          }
          connection.send(c.after);
        }
        ASSERT_TRUE(board.open());
        board.close_now();
      }
      connection.run();
      EXPECT_EQ(board.opened, 1);
      EXPECT_EQ(board.closed, 1);
      EXPECT_TRUE(connection.idle()) << "nothing of the connection is left waiting";
      EXPECT_NE(connection.sent().find(close_frame), std::string::npos);
      EXPECT_TRUE(connection.closed());
    }
  }
}

TEST(WebServer, TheProtocolsFuzzSeedsKeepItsInvariants) {
  const auto dir = std::filesystem::path(BBS_SOURCE_DIR) / "fuzz" / "corpus" / "http_request";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = read_all(entry.path());
    bbs_fuzz_http_request::one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size());
    ++seeds;
  }
  EXPECT_GT(seeds, 0) << dir;
}

// ---- Two-factor log-on on the dashboard ----

// The one-time code of `secret` (base32, blanks allowed) at `at`, as Debian's oathtool makes it.
std::string code_at(const std::string& secret, std::int64_t at) {
  std::string plain;
  for (const char c : secret) {
    if (c != ' ') plain += c;
  }
  const std::string line = fmt::format("oathtool --totp -b --now @{} {}", at, plain);
  FILE* out = popen(line.c_str(), "r");
  if (out == nullptr) return {};
  char buffer[32] = {};
  const bool read = std::fgets(buffer, sizeof buffer, out) != nullptr;
  pclose(out);
  std::string code = read ? buffer : "";
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  return code;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What enrolling on the account page gave: the secret, the code that confirmed it, the codes.
struct Enrolment {
  std::string secret;
  std::string code;
  std::vector<std::string> recovery_codes;
};

std::optional<Enrolment> enrol(const WebBoard& board, const SysopSession& s) {
  const Reply begun = post(board, s, "/api/me/two-factor", json::object());
  EXPECT_EQ(begun.status, 200) << begun.body;
  if (begun.status != 200) return std::nullopt;
  Enrolment e;
  e.secret = begun.body_json().value("secret", "");
  const std::string uri = begun.body_json().value("uri", "");
  EXPECT_EQ(uri.rfind("otpauth://totp/", 0), 0u) << uri;
  std::string plain;
  for (const char c : e.secret) {
    if (c != ' ') plain += c;
  }
  EXPECT_NE(uri.find("secret=" + plain), std::string::npos) << uri;
  // In groups of four, to be typed by hand.
  EXPECT_EQ(e.secret.substr(4, 1), " ") << e.secret;
  const Reply wrong = post(board, s, "/api/me/two-factor/confirm", {{"code", "12345"}});
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  e.code = code_at(e.secret, unix_now());
  const Reply confirmed = post(board, s, "/api/me/two-factor/confirm", {{"code", e.code}});
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  if (confirmed.status != 200) return std::nullopt;
  e.recovery_codes = confirmed.body_json()["recovery_codes"].get<std::vector<std::string>>();
  EXPECT_EQ(e.recovery_codes.size(), 10u);
  return e;
}

// The first step of a log-on: the answer, which names the attempt when a code must follow.
Reply password_step(const WebBoard& board, const std::string& userid, const std::string& password) {
  return request(board.web_port(), "POST", "/api/login",
                 {{"Origin", board.origin()}, {"Content-Type", "application/json"}},
                 json{{"userid", userid}, {"password", password}}.dump());
}

Reply code_step(const WebBoard& board, const std::string& attempt, const std::string& code) {
  return request(board.web_port(), "POST", "/api/login/code",
                 {{"Origin", board.origin()}, {"Content-Type", "application/json"}},
                 json{{"attempt", attempt}, {"code", code}}.dump());
}

// A code of the secret's form that is none of those near `at`.
std::string wrong_code(const std::string& secret, std::int64_t at) {
  std::string code = code_at(secret, at);
  for (char d = '0'; d <= '9'; ++d) {
    std::string c(6, d);
    if (c != code_at(secret, at - 30) && c != code && c != code_at(secret, at + 30)) return c;
  }
  return "000000";
}

// Whether `needle` stands in `text` on its own: not as part of a longer run of digits or letters.
bool stands_in(const std::string& text, const std::string& needle) {
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    const bool before = at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]));
    const std::size_t end = at + needle.size();
    const bool after = end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]));
    if (!before && !after) return true;
  }
  return false;
}

TEST(WebTwoFactor, TheLogOnAsksForTheCodeAndLetsInOnlyOnceItIsRight) {
  // The default rule (sysops log on with a code), and callers named by a proxy of the board's.
  WebBoard board("two_factor = \"sysop\"\ntrusted_proxies = [\"127.0.0.1\"]\n");
  ASSERT_NE(board.web_port(), 0) << board.console();
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);
  const std::optional<Enrolment> e = enrol(board, *s);
  ASSERT_TRUE(e);
  // Turning it on ends the account's other sessions, not the one that did it.
  EXPECT_EQ(get(board, *s, "/api/accounts").status, 200);

  const auto attempt = [&]() -> std::string {
    const Reply r = password_step(board, "sysop", kSysopPassword);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body_json().value("code_needed", false)) << r.body;
    EXPECT_EQ(r.header("set-cookie"), "") << "a cookie before the code";
    return r.body_json().value("attempt", "");
  };
  const std::int64_t t = unix_now();
  struct Case {
    const char* what;
    std::string code;
    int status;
    const char* says;
  };
  const std::vector<Case> refused = {
      {"a wrong code", wrong_code(e->secret, t), 401, "Wrong code"},
      {"the code that turned it on, again", e->code, 401, "used already"},
      {"no code", "", 401, "Wrong code"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const std::string a = attempt();
    const Reply r = code_step(board, a, c.code);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    EXPECT_EQ(r.header("set-cookie"), "");
    // One code an attempt: the right one after a wrong one is refused unchecked.
    const Reply again = code_step(board, a, code_at(e->secret, t + 30));
    EXPECT_EQ(again.status, 401) << again.body;
    EXPECT_NE(again.body.find("log on again"), std::string::npos) << again.body;
  }
  // An attempt is the address's that gave the password.
  {
    const Reply r = request(board.web_port(), "POST", "/api/login",
                            {{"Origin", board.origin()},
                             {"Content-Type", "application/json"},
                             {"X-Forwarded-For", "192.0.2.7"}},
                            json{{"userid", "Sysop"}, {"password", kSysopPassword}}.dump());
    ASSERT_TRUE(r.body_json().value("code_needed", false)) << r.body;
    const Reply elsewhere = request(
        board.web_port(), "POST", "/api/login/code",
        {{"Origin", board.origin()},
         {"Content-Type", "application/json"},
         {"X-Forwarded-For", "192.0.2.8"}},
        json{{"attempt", r.body_json().value("attempt", "")}, {"code", code_at(e->secret, t + 30)}}
            .dump());
    EXPECT_EQ(elsewhere.status, 401) << elsewhere.body;
    EXPECT_EQ(elsewhere.header("set-cookie"), "");
  }
  // No attempt outlives its few minutes.
  {
    const std::string a = attempt();
    ASSERT_TRUE(board.advance(6min));
    EXPECT_EQ(code_step(board, a, code_at(e->secret, t + 30)).status, 401);
  }
  // The next step's code lets in, once.
  const std::string next = code_at(e->secret, t + 30);
  Reply in = code_step(board, attempt(), next);
  ASSERT_EQ(in.status, 200) << in.body;
  ASSERT_NE(in.header("set-cookie").find("bbs_session="), std::string::npos);
  const SysopSession coded{in.header("set-cookie").substr(0, in.header("set-cookie").find(';')),
                           in.body_json().value("csrf", "")};
  EXPECT_EQ(get(board, coded, "/api/accounts").status, 200);
  EXPECT_EQ(code_step(board, attempt(), next).status, 401) << "the same code twice";
  // A recovery code stands in for the phone once, and says how many are left.
  in = code_step(board, attempt(), e->recovery_codes[0]);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.body_json().value("recovery_codes_left", 0), 9);
  EXPECT_EQ(code_step(board, attempt(), e->recovery_codes[0]).status, 401);

  // The failures so far (five: three refused cases, the replay, the used recovery code) shut the
  // address out as five wrong passwords do, whatever the password and the code.
  Reply blocked = password_step(board, "Sysop", kSysopPassword);
  EXPECT_EQ(blocked.status, 429) << blocked.body;

  // No secret and no code is kept or shown in the clear: not in the data directory, not on the
  // console, not in the audit trail (a file of the data directory).
  std::string plain;
  for (const char c : e->secret) {
    if (c != ' ') plain += c;
  }
  std::vector<std::string> secrets = {plain, e->secret.substr(0, 9), e->code, next};
  for (const std::string& c : e->recovery_codes) {
    secrets.push_back(c);
    std::string bare;
    for (const char ch : c) {
      if (std::isalnum(static_cast<unsigned char>(ch))) bare += ch;
    }
    secrets.push_back(bare);
  }
  std::vector<std::pair<std::string, std::string>> places = {{"the console", board.console()}};
  for (const auto& f : std::filesystem::recursive_directory_iterator(board.data())) {
    if (f.is_regular_file()) places.emplace_back(f.path().string(), read_all(f.path()));
  }
  for (const auto& [where, text] : places) {
    for (const std::string& secret : secrets) {
      EXPECT_FALSE(stands_in(text, secret)) << secret << " in " << where;
    }
  }
  EXPECT_NE(read_all(board.data() / "audit.log").find("recovery code used"), std::string::npos);
}

TEST(WebTwoFactor, UnderTheSysopRuleASysopReachesOnlyTheAccountPageUntilItIsOn) {
  WebBoard board("two_factor = \"sysop\"\n");
  ASSERT_NE(board.web_port(), 0) << board.console();
  Reply r;
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword, &r);
  ASSERT_TRUE(s);
  EXPECT_TRUE(r.body_json().value("enrol", false)) << r.body;
  const auto sysop_functions = [&]() {
    std::vector<int> got;
    for (const char* view : {"/api/accounts", "/api/audit", "/api/calendar", "/api/sessions",
                             "/api/account?userid=Sysop"}) {
      got.push_back(get(board, *s, view).status);
    }
    got.push_back(post(board, *s, "/api/account", {{"userid", "Sysop"}, {"credits", 5}}).status);
    got.push_back(post(board, *s, "/api/sessions/end", {{"id", "x"}}).status);
    got.push_back(post(board, *s, "/api/account/two-factor-off", {{"userid", "Sysop"}}).status);
    SocketClient who(board, "/ws/who", board.origin(), s->cookie);
    got.push_back(who.open() ? 101 : 403);
    return got;
  };
  for (const int status : sysop_functions()) EXPECT_EQ(status, 403);
  EXPECT_EQ(post(board, *s, "/api/account", {{"userid", "Sysop"}, {"credits", 5}})
                .body_json()
                .value("enrol", false),
            true);
  // Its own page is open, and so is logging out.
  EXPECT_EQ(get(board, *s, "/api/me").status, 200);
  EXPECT_TRUE(get(board, *s, "/api/session").body_json().value("enrol", false));
  ASSERT_TRUE(enrol(board, *s));
  EXPECT_FALSE(get(board, *s, "/api/session").body_json().value("enrol", true));
  for (const int status : sysop_functions()) EXPECT_NE(status, 403);

  // Where the rule is "optional", a sysop without it is let in to everything.
  WebBoard optional("two_factor = \"optional\"\n");
  ASSERT_NE(optional.web_port(), 0) << optional.console();
  const std::optional<SysopSession> o = log_on(optional, "Sysop", kSysopPassword);
  ASSERT_TRUE(o);
  EXPECT_EQ(get(optional, *o, "/api/accounts").status, 200);
}

TEST(WebTwoFactor, ASysopTurnsOffAnotherAccountsCodesAuditedUnderTheSysopsName) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  ASSERT_EQ(board.add_account("Ann"), 0);
  ASSERT_EQ(board.command("account set Ann --keys USER,SYSOP"), 0);
  const std::optional<SysopSession> ann = log_on(board, "Ann", "secret-word");
  ASSERT_TRUE(ann);
  ASSERT_TRUE(enrol(board, *ann));
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s);
  const auto listed = [&] {
    const json rows = get(board, *s, "/api/accounts?q=Ann").body_json()["accounts"];
    return rows.size() == 1 && rows[0].value("two_factor", false);
  };
  EXPECT_TRUE(listed());
  EXPECT_TRUE(get(board, *s, "/api/account?userid=Ann").body_json().value("two_factor", false));
  // One's own goes through the account page, with the password and a code.
  EXPECT_EQ(post(board, *s, "/api/account/two-factor-off", {{"userid", "Sysop"}}).status, 400);
  // Without the token or from another site: refused.
  EXPECT_EQ(post(board, *s, "/api/account/two-factor-off", {{"userid", "Ann"}}, false).status, 403);
  const Reply off = post(board, *s, "/api/account/two-factor-off", {{"userid", "Ann"}});
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(listed());
  const std::string audit = read_all(board.data() / "audit.log");
  EXPECT_NE(audit.find("User-ID: Ann | By: Sysop (dashboard)"), std::string::npos) << audit;
  // Ann's session, let in with the codes, ends; she logs on with her password alone.
  EXPECT_EQ(get(board, *ann, "/api/session").status, 401);
  const Reply again = password_step(board, "Ann", "secret-word");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.header("set-cookie"), "") << again.body;
}

TEST(WebTwoFactor, TheAccountPageChangesThePasswordAndTurnsTheCodesOff) {
  WebBoard board;
  ASSERT_NE(board.web_port(), 0) << board.console();
  const std::optional<SysopSession> s = log_on(board, "Sysop", kSysopPassword);
  const std::optional<SysopSession> other = log_on(board, "Sysop", kSysopPassword);
  ASSERT_TRUE(s && other);
  TelnetClient telnet(board.telnet_port());
  ASSERT_TRUE(telnet.log_on("Sysop", kSysopPassword)) << telnet.text();
  const json me = get(board, *s, "/api/me").body_json();
  EXPECT_EQ(me.value("userid", ""), "Sysop");
  EXPECT_FALSE(me.value("two_factor", true));
  EXPECT_EQ(me.value("rule", ""), "optional");

  struct Case {
    json body;
    int status;
    const char* says;
  };
  const std::string fresh = "a new sysop password";
  const std::vector<Case> refused = {
      {{{"current", kSysopPassword}, {"password", fresh}, {"again", fresh + "!"}}, 400, "differ"},
      {{{"current", kSysopPassword}, {"password", "short"}, {"again", "short"}}, 400, "6"},
      {{{"current", "not it at all"}, {"password", fresh}, {"again", fresh}}, 403, "not right"},
  };
  for (const Case& c : refused) {
    const Reply r = post(board, *s, "/api/me/password", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
  const Reply changed = post(board, *s, "/api/me/password",
                             {{"current", kSysopPassword}, {"password", fresh}, {"again", fresh}});
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(get(board, *s, "/api/accounts").status, 200) << "the session that changed it";
  EXPECT_EQ(get(board, *other, "/api/accounts").status, 401) << "another session";
  EXPECT_TRUE(telnet.expect("password of your account was changed")) << telnet.text();
  EXPECT_FALSE(log_on(board, "Sysop", kSysopPassword));
  EXPECT_TRUE(log_on(board, "Sysop", fresh));
  EXPECT_NE(read_all(board.data() / "audit.log").find("PASSWORD CHANGED"), std::string::npos);

  // Turned on, then off again: the password and a code first.
  const std::optional<Enrolment> e = enrol(board, *s);
  ASSERT_TRUE(e);
  EXPECT_EQ(get(board, *s, "/api/me").body_json().value("recovery_codes_left", 0), 10);
  // Another phone only once this one is off.
  EXPECT_EQ(post(board, *s, "/api/me/two-factor", json::object()).status, 409);
  const std::int64_t t = unix_now();
  const Reply new_codes =
      post(board, *s, "/api/me/recovery-codes", {{"code", e->recovery_codes[0]}});
  ASSERT_EQ(new_codes.status, 200) << new_codes.body;
  const auto codes = new_codes.body_json()["recovery_codes"].get<std::vector<std::string>>();
  EXPECT_EQ(codes.size(), 10u);
  EXPECT_EQ(post(board, *s, "/api/me/two-factor/off",
                 {{"password", kSysopPassword}, {"code", code_at(e->secret, t + 30)}})
                .status,
            403)
      << "the old password";
  EXPECT_EQ(post(board, *s, "/api/me/two-factor/off",
                 {{"password", fresh}, {"code", e->recovery_codes[1]}})
                .status,
            403)
      << "a recovery code made void by the new ones";
  const Reply off =
      post(board, *s, "/api/me/two-factor/off", {{"password", fresh}, {"code", codes[0]}});
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(get(board, *s, "/api/me").body_json().value("two_factor", true));
  EXPECT_NE(read_all(board.data() / "audit.log").find("two-factor log-on off"), std::string::npos);
}

}  // namespace
}  // namespace bbs::testing
