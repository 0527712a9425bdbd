// Fuzz target: the bytes a browser (or anyone) sends to the web server, through its HTTP/1.1
// and WebSocket sessions (server/web_session.h, Boost.Beast) over Beast's in-memory stream in
// place of a socket, on an io_context of its own whose timers run on a clock moved by hand.
//
// The first byte of the input sets how many bytes arrive at a time, so that request lines,
// headers, bodies and WebSocket frames fall across reads. Checked: every request handed on has
// a path that is empty (undecodable) or begins with '/' and holds no NUL, header names in lower
// case, and queries without NUL; whatever is sent back begins as an HTTP/1.1 answer; once the
// input ends the connection is closed and no work is left (nothing waits for ever, nothing
// leaks); and a WebSocket that was opened hears on_closed exactly once.
#include <algorithm>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "fuzz/fuzz_entry.h"
#include "server/web_session.h"

namespace bbs_fuzz_http_request {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr const char kName[] = "http_request";
constexpr std::size_t kMostInput = 64 * 1024;
constexpr int kMostSteps = 1000000;
constexpr int kMostWaits = 1000;

void check(bool ok, const char* what) {
  if (!ok) bbs_fuzz::fail(kName, what);
}

// The sessions' time limits, on a clock that stands still until the harness moves it on: the
// waits of one io_context, kept as a service of it.
class HandTimers : public asio::execution_context::service {
 public:
  using Handler = std::function<void(boost::system::error_code)>;
  static inline asio::execution_context::id id;
  explicit HandTimers(asio::execution_context& context) : service(context) {}

  void wait(const void* timer, std::chrono::milliseconds at, Handler handler,
            const asio::io_context::executor_type& executor) {
    cancel(timer);
    waits_.emplace(timer, Wait{at, std::move(handler), executor});
  }
  // A wait cancelled ends with operation_aborted, on a turn of its own.
  void cancel(const void* timer) {
    const auto it = waits_.find(timer);
    if (it == waits_.end()) return;
    Wait w = std::move(it->second);
    waits_.erase(it);
    asio::post(w.executor, [h = std::move(w.handler)] { h(asio::error::operation_aborted); });
  }
  // Moves the clock on to the first wait and ends every wait due by then; false when none waits.
  bool advance() {
    if (waits_.empty()) return false;
    std::chrono::milliseconds first = waits_.begin()->second.at;
    for (const auto& [timer, w] : waits_) first = std::min(first, w.at);
    now_ = std::max(now_, first);
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (it->second.at <= now_) {
        asio::post(it->second.executor, [h = std::move(it->second.handler)] { h({}); });
        it = waits_.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  }
  std::chrono::milliseconds now() const { return now_; }
  bool waiting() const { return !waits_.empty(); }

 private:
  void shutdown() override { waits_.clear(); }

  struct Wait {
    std::chrono::milliseconds at;
    Handler handler;
    asio::io_context::executor_type executor;
  };
  std::map<const void*, Wait> waits_;
  std::chrono::milliseconds now_{0};
};

// What the sessions ask of a timer, on HandTimers.
class HandTimer {
 public:
  explicit HandTimer(const asio::io_context::executor_type& executor)
      : executor_(executor), timers_(asio::use_service<HandTimers>(executor.context())) {}
  ~HandTimer() { timers_.cancel(this); }
  HandTimer(const HandTimer&) = delete;
  HandTimer& operator=(const HandTimer&) = delete;

  void expires_after(std::chrono::milliseconds delay) {
    timers_.cancel(this);
    at_ = timers_.now() + delay;
  }
  template <class Handler>
  void async_wait(Handler handler) {
    auto held = std::make_shared<Handler>(std::move(handler));
    timers_.wait(
        this, at_, [held](boost::system::error_code ec) { (*held)(ec); }, executor_);
  }
  void cancel() { timers_.cancel(this); }

 private:
  asio::io_context::executor_type executor_;
  HandTimers& timers_;
  std::chrono::milliseconds at_{0};
};

// One connection: the server's end of an in-memory stream, served by the web sessions, and the
// client's end, which sent `input` (`piece` bytes a read) and then, unless `stays`, ended its
// half of the connection.
class Connection {
 public:
  Connection(const std::string& input, std::size_t piece, bool stays = false)
      : server_(io_), client_(io_) {
    server_.connect(client_);
    server_.read_size(piece);
    server_.append(input);
    if (!stays) server_.close_remote();
  }

  void serve(bbs::WebHandler& handler, const bbs::HttpLimits& limits = {}) {
    bbs::web_session::serve<beast::test::stream, HandTimer>(
        std::move(server_), bbs::HttpPeer{"fuzz", false}, handler, limits, {});
  }

  // More from the client, which stays.
  void send(const std::string& bytes) {
    if (!bytes.empty()) asio::write(client_, asio::buffer(bytes));
  }

  // Runs one handler that is ready, if any.
  bool run_one() {
    if (io_.stopped()) io_.restart();
    return io_.poll_one() > 0;
  }

  // Runs what is ready until nothing is; then, while a time limit is set, lets it run out as a
  // client that sends nothing more would.
  void run() {
    int steps = 0;
    for (int waits = 0; waits < kMostWaits; ++waits) {
      while (run_one()) check(++steps < kMostSteps, "the connection's work does not end");
      if (!timers().advance()) return;
    }
    check(false, "the connection waits for ever");
  }

  // Whether the server closed its end: the client reads to the end of what was sent.
  bool closed() {
    sent_ += std::string(client_.str());
    client_.clear();
    bool ended = false;
    bool done = false;
    char byte = 0;
    client_.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) {
      done = true;
      ended = ec == asio::error::eof;
    });
    io_.restart();
    while (io_.poll_one() > 0) {
    }
    if (!done) {
      client_.close();
      io_.restart();
      while (io_.poll_one() > 0) {
      }
    }
    return ended;
  }
  // Nothing is left to run or to wait for.
  bool idle() { return io_.poll() == 0 && !timers().waiting() && io_.stopped(); }
  std::string sent() const { return sent_ + std::string(client_.str()); }

 private:
  HandTimers& timers() { return asio::use_service<HandTimers>(io_); }

  asio::io_context io_;
  beast::test::stream server_;
  beast::test::stream client_;
  std::string sent_;
};

// Echoes every message; "close" closes, "abort" drops.
class EchoPeer final : public bbs::WebSocketPeer {
 public:
  explicit EchoPeer(std::weak_ptr<bbs::WebSocketLink> link, int* closed)
      : link_(std::move(link)), closed_(closed) {}
  void on_message(std::string text) override {
    check(*closed_ == 0, "a message after on_closed");
    auto link = link_.lock();
    if (!link) return;
    if (text == "close") {
      link->close();
    } else if (text == "abort") {
      link->abort();
    } else {
      link->send(std::move(text));
    }
  }
  void on_closed() override { ++*closed_; }

 private:
  std::weak_ptr<bbs::WebSocketLink> link_;
  int* closed_;
};

class CheckingHandler final : public bbs::WebHandler {
 public:
  void handle(const bbs::WebRequest& r, Respond respond) override {
    check_request(r);
    bbs::WebResponse response;
    response.body = r.path;
    respond(std::move(response));
  }
  std::shared_ptr<bbs::WebSocketPeer> upgrade(const bbs::WebRequest& r,
                                              const std::shared_ptr<bbs::WebSocketLink>& link,
                                              bbs::WebResponse& refusal) override {
    check_request(r);
    if (r.path != "/ws") {
      refusal.status = 403;
      return nullptr;
    }
    ++opened;
    return std::make_shared<EchoPeer>(link, &closed);
  }

  int opened = 0;
  int closed = 0;

 private:
  static void check_request(const bbs::WebRequest& r) {
    check(r.path.empty() || r.path.front() == '/', "a path that does not begin with /");
    check(r.path.find('\0') == std::string::npos, "a NUL in a path");
    for (const auto& [name, value] : r.headers) {
      for (const char c : name) check(!(c >= 'A' && c <= 'Z'), "a header name not in lower case");
    }
    for (const auto& [key, value] : r.query) {
      check(key.find('\0') == std::string::npos && value.find('\0') == std::string::npos,
            "a NUL in a query");
    }
  }
};

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMostInput) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  Connection connection(std::string(reinterpret_cast<const char*>(data + 1), size - 1), piece);
  CheckingHandler handler;
  connection.serve(handler);
  connection.run();
  check(connection.idle(), "work is left after the connection closed");
  const std::string sent = connection.sent();
  check(sent.empty() || sent.rfind("HTTP/1.1 ", 0) == 0, "an answer that is no HTTP/1.1 answer");
  check(connection.closed(), "the connection is still open after the input ended");
  check(handler.closed == (handler.opened > 0 ? 1 : 0), "a WebSocket not closed exactly once");
  return 0;
}

}  // namespace bbs_fuzz_http_request

BBS_FUZZ_ENTRY(bbs_fuzz_http_request)
