// Fuzz target: the bytes a browser (or anyone) sends to the web server, through its HTTP/1.1
// and WebSocket protocol (server/web_http.cc, Boost.Beast) over a wire without a socket, whose
// posted work runs from a queue here.
//
// The first byte of the input sets how many bytes arrive at a time, so that request lines,
// headers, bodies and WebSocket frames fall across reads. Checked: every request handed on has
// a path that is empty (undecodable) or begins with '/' and holds no NUL, header names in lower
// case, and queries without NUL; whatever is sent back begins as an HTTP/1.1 answer; once the
// input ends the connection is closed and no work is left (nothing waits for ever, nothing
// leaks); no two reads or writes are under way at once; and a WebSocket that was opened hears
// on_closed exactly once.
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "server/web_wire.h"

namespace bbs_fuzz_http_request {

constexpr const char kName[] = "http_request";
constexpr std::size_t kMostInput = 64 * 1024;
constexpr int kMostSteps = 1000000;

void check(bool ok, const char* what) {
  if (!ok) bbs_fuzz::fail(kName, what);
}

class FakeWire final : public bbs::WebWire {
 public:
  FakeWire(std::string input, std::size_t piece) : input_(std::move(input)), piece_(piece) {}

  // As on a socket, one read and one write may be under way at a time.
  void read_some(void* data, std::size_t size, Done done) override {
    check(!reading_, "two reads at once");
    reading_ = true;
    Done then = [this, done = std::move(done)](bbs::WireStatus s, std::size_t n) {
      reading_ = false;
      done(s, n);
    };
    if (closed_) {
      post([then] { then(bbs::WireStatus::kAborted, 0); });
      return;
    }
    if (at_ == input_.size()) {
      post([then] { then(bbs::WireStatus::kEnd, 0); });
      return;
    }
    const std::size_t n = std::min({size, piece_, input_.size() - at_});
    std::copy_n(input_.data() + at_, n, static_cast<char*>(data));
    at_ += n;
    post([then, n] { then(bbs::WireStatus::kOk, n); });
  }
  void write_some(const std::vector<bbs::WireBuffer>& buffers, Done done) override {
    check(!writing_, "two writes at once");
    writing_ = true;
    Done then = [this, done = std::move(done)](bbs::WireStatus s, std::size_t n) {
      writing_ = false;
      done(s, n);
    };
    if (closed_) {
      post([then] { then(bbs::WireStatus::kAborted, 0); });
      return;
    }
    std::size_t n = 0;
    for (const bbs::WireBuffer& b : buffers) {
      sent_.append(static_cast<const char*>(b.data), b.size);
      n += b.size;
    }
    post([then, n] { then(bbs::WireStatus::kOk, n); });
  }
  void close() override { closed_ = true; }
  void post(std::function<void()> fn) override { queue_.push_back(std::move(fn)); }
  void set_timer(std::chrono::milliseconds, std::function<void()> fn) override {
    timer_ = std::move(fn);
  }
  void cancel_timer() override { timer_ = nullptr; }
  bool tls() const override { return false; }
  const std::string& address() const override { return address_; }

  // Runs the posted work until none is left; then, while the connection is open, lets its timer
  // run out as a client that sends nothing more would.
  void run() {
    int steps = 0;
    while (true) {
      while (run_one()) check(++steps < kMostSteps, "the connection's work does not end");
      if (closed_ || !timer_) break;
      std::function<void()> fired = std::move(timer_);
      timer_ = nullptr;
      fired();
    }
  }

  // Runs the first of the posted work, if any.
  bool run_one() {
    if (queue_.empty()) return false;
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    fn();
    return true;
  }

  // Every byte of the input has been handed to a read.
  bool drained() const { return at_ == input_.size(); }
  bool closed() const { return closed_; }
  bool idle() const { return queue_.empty(); }
  const std::string& sent() const { return sent_; }
  // Lets go of the work that holds the connection's objects.
  void clear() {
    queue_.clear();
    timer_ = nullptr;
  }

 private:
  std::string input_;
  std::size_t piece_;
  std::size_t at_ = 0;
  bool closed_ = false;
  bool reading_ = false;
  bool writing_ = false;
  std::deque<std::function<void()>> queue_;
  std::function<void()> timer_;
  std::string sent_;
  std::string address_ = "fuzz";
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
  auto wire = std::make_shared<FakeWire>(
      std::string(reinterpret_cast<const char*>(data + 1), size - 1), piece);
  CheckingHandler handler;
  bbs::serve_http(wire, handler, bbs::HttpLimits{});
  wire->run();
  check(wire->closed(), "the connection is still open after the input ended");
  check(wire->idle(), "work is left after the connection closed");
  check(wire->sent().empty() || wire->sent().rfind("HTTP/1.1 ", 0) == 0,
        "an answer that is no HTTP/1.1 answer");
  check(handler.closed == (handler.opened > 0 ? 1 : 0), "a WebSocket not closed exactly once");
  wire->clear();
  return 0;
}

}  // namespace bbs_fuzz_http_request

BBS_FUZZ_ENTRY(bbs_fuzz_http_request)
