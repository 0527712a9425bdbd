// The transport core on its own, under a transport whose writes the test completes by hand and
// under the terminal page with a WebSocket link of the test's: echo and lines in their order,
// every byte counted for the board, one step's output taken whole, pages behind "More".
#include "server/transport_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "server/asio_include.h"
#include "server/web_terminal.h"

namespace bbs::testing {
namespace {

using namespace std::chrono_literals;

struct Owner final : ConnectionOwner {
  void on_line(Connection& c, std::string line) override {
    lines.push_back(line);
    // As the board does for a password: what follows "pw" is not echoed.
    c.set_masked(line == "pw");
    if (answer) c.write_text(*answer);
  }
  void on_idle(Connection&) override {}
  void on_closed(Connection&) override { closed = true; }
  void on_output_queued(Connection& c) override { most_seen = std::max(most_seen, c.queued()); }
  std::vector<std::string> lines;
  std::optional<std::string> answer;
  std::size_t most_seen = 0;  // the most output the board was told of
  bool closed = false;
};

// A transport that takes what it is offered only when the test says so.
class Manual final : public TransportConnection {
 public:
  Manual(asio::io_context& io, Owner& owner, OutputLimits limits = {})
      : TransportConnection(io.get_executor(), owner, "test", 255, limits), io_(io) {}
  void start() override {}
  void type(std::string_view bytes) { received(bytes); }
  // Takes up to `n` bytes of the running write, on a turn of the loop.
  void take(std::size_t n) {
    const std::size_t taken = std::min(n, offered_);
    wire += pending_.substr(0, taken);
    offered_ = 0;
    pending_.clear();
    asio::post(io_, [this, taken] { sent(taken); });
    io_.poll();
  }
  // Takes everything, a write at a time.
  void take_all() {
    io_.poll();
    while (offered_ > 0) take(offered_);
  }
  std::string wire;
  std::size_t writes = 0;  // offered to the transport
  bool closed_orderly = false;

 private:
  void transport_write(std::span<const std::string_view> pieces) override {
    ++writes;
    for (const std::string_view p : pieces) pending_ += p;
    offered_ = pending_.size();
  }
  void transport_close(bool orderly) override {
    closed_orderly = orderly;
    asio::post(io_, [this] { transport_closed(); });
  }
  asio::io_context& io_;
  std::string pending_;
  std::size_t offered_ = 0;
};

class CoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manual> make(OutputLimits limits = {}) {
    return std::make_shared<Manual>(io_, owner_, limits);
  }
  asio::io_context io_;
  Owner owner_;
};

TEST_F(CoreTest, EchoComesBeforeItsLineAndIsCountedForTheBoard) {
  auto c = make();
  owner_.answer = "ok\n";
  c->type("ab\x1b[Dx\rpw\rsecret\r");
  c->take_all();
  EXPECT_EQ(owner_.lines, (std::vector<std::string>{"axb", "pw", "secret"}));
  // The answer to a line after its echo; nothing of the password echoed but its line end.
  EXPECT_EQ(c->wire, "ab\bxb\b\r\nok\r\npw\r\nok\r\n\r\nok\r\n");
  // A client that takes nothing: every byte of echo waits and the board hears of it.
  // A full line, then Home and (Delete, x) pairs: each pair redraws the line.
  std::string flood = std::string(255, 'z') + "\x1b[H";
  for (int i = 0; i < 20; ++i) flood += "\x1b[3~x";
  c->type(flood);
  EXPECT_GT(c->queued(), 20 * 255u);
  EXPECT_EQ(owner_.most_seen, c->queued());
}

// A client woken for each piece of an answer reads it in pieces: what one handler queues (the
// echo, the answer, the prompt after it, however many writes they came in) is offered in one
// write once the handler is done, and what comes while a write runs goes in the next one.
TEST_F(CoreTest, WhatOneHandlerQueuesGoesOutInOneWrite) {
  auto c = make();
  owner_.answer = "ok\n";
  c->type("ab\r");
  c->write_text("menu\n");
  c->write_text("Your choice: ");
  EXPECT_EQ(c->writes, 0u) << "written before the handler was done";
  io_.poll();
  EXPECT_EQ(c->writes, 1u);
  c->write_text("one\n");
  c->write_text("two\n");
  c->take_all();
  EXPECT_EQ(c->writes, 2u);
  EXPECT_EQ(c->wire, "ab\r\nok\r\nmenu\r\nYour choice: one\r\ntwo\r\n");
}

TEST_F(CoreTest, OneStepsOutputIsTakenWholeAndTheNextFindsTheLimit) {
  constexpr std::size_t kLimit = 64 * 1024;
  auto c = make({60s, kLimit});
  const std::string piece(4096, 'v');
  for (int i = 0; i < 64; ++i) c->write_text(piece);  // four times the limit, in one handler
  EXPECT_FALSE(c->closing());
  EXPECT_EQ(c->queued(), 64 * piece.size());
  io_.poll();  // the next handler: a new step
  c->write_text("more\n");
  io_.poll();
  EXPECT_TRUE(owner_.closed);
  EXPECT_FALSE(c->closed_orderly);
}

// A link that holds the messages sent until the test lets the page take them.
class Link final : public WebSocketLink {
 public:
  void send(std::string text) override {
    bytes += text.size();
    most = std::max(most, bytes);
    messages.push_back(std::move(text));
  }
  void close() override { closed = true; }
  void abort() override { aborted = true; }
  std::size_t queued() const override { return bytes; }
  std::chrono::steady_clock::time_point last_progress() const override { return {}; }
  // The page takes the oldest message.
  std::string take() {
    std::string m = std::move(messages.front());
    messages.pop_front();
    bytes -= m.size();
    return m;
  }
  std::deque<std::string> messages;
  std::size_t bytes = 0;
  std::size_t most = 0;
  bool closed = false;
  bool aborted = false;
};

TEST_F(CoreTest, TheTerminalPageTakesOneStepsOutputWholeAMessageAtATime) {
  constexpr std::size_t kLimit = 256 * 1024;
  auto link = std::make_shared<Link>();
  auto page = std::make_shared<WebTerminal>(io_.get_executor(), owner_, "test", link, 255,
                                            OutputLimits{60s, kLimit});
  // Sixteen times the limit from one step, with characters of two and three bytes that a
  // message must not cut.
  std::string expected;
  for (int i = 0; expected.size() < 16 * kLimit; ++i) {
    const std::string line = "r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac " + std::to_string(i) + "\n";
    page->write_text(line);
    expected += line.substr(0, line.size() - 1) + "\r\n";
  }
  EXPECT_FALSE(page->closing());
  io_.poll();  // the step is done: its output goes out
  std::string received;
  while (!link->messages.empty()) {
    const std::string m = link->take();
    // Every message ends on a whole character: the next begins with one.
    ASSERT_NE(static_cast<unsigned char>(m.front()) & 0xc0, 0x80);
    ASSERT_LT(static_cast<unsigned char>(m.back()), 0xc0);
    received += m;
    page->on_sent();
  }
  EXPECT_FALSE(link->aborted);
  EXPECT_LE(link->most, std::size_t{64 * 1024});
  EXPECT_TRUE(received == expected) << "the output arrived changed or out of order";
  EXPECT_EQ(page->queued(), 0u);
}

TEST_F(CoreTest, OutputLongerThanTheScreenWaitsBehindMore) {
  const std::string prompt(Pager::kPrompt);
  const std::string erase = to_terminal_text("\r" + std::string(prompt.size(), ' ') + "\r");
  std::string listing;
  for (int i = 1; i <= 10; ++i) listing += "line " + std::to_string(i) + "\n";
  listing += "Your choice: ";
  const auto wire = [](const std::string& text) { return to_terminal_text(text); };
  const auto lines = [&](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
    return wire(s);
  };
  static const struct {
    const char* keys;  // typed at each prompt, in turn
    const char* then;  // typed once the listing is done
  } rows[] = {{"\r\n \r\n", "x\r"}, {"s", "x\r"}, {"n", "x\r"}};
  for (const auto& row : rows) {
    Owner owner;
    auto c = std::make_shared<Manual>(io_, owner);
    c->set_screen_size(80, 4);  // three lines a page
    c->write_text(listing);
    c->take_all();
    EXPECT_EQ(c->wire, lines(1, 3) + prompt) << row.keys;
    c->wire.clear();
    c->type(std::string(1, row.keys[0]));
    c->take_all();
    const std::string key(row.keys);
    if (key == "s") {
      EXPECT_EQ(c->wire, erase + "Your choice: ");
    } else if (key == "n") {
      EXPECT_EQ(c->wire, erase + lines(4, 10) + "Your choice: ");
    } else {
      // Enter as CR LF: the LF is no empty line; then space, then Enter as a lone CR, then
      // the last page comes with the rest.
      c->type(std::string(key.substr(1, 1)));
      EXPECT_EQ(c->wire, erase + lines(4, 6) + prompt);
      c->wire.clear();
      c->type(" ");
      c->take_all();
      EXPECT_EQ(c->wire, erase + lines(7, 9) + prompt);
      c->wire.clear();
      c->type("\r\n");
      c->take_all();
      EXPECT_EQ(c->wire, erase + lines(10, 10) + "Your choice: ");
    }
    c->wire.clear();
    c->type(row.then);
    c->take_all();
    EXPECT_EQ(owner.lines, (std::vector<std::string>{"x"})) << row.keys;
    EXPECT_EQ(c->queued(), 0u);
  }
  // No size known: not paged.
  Owner owner;
  auto c = std::make_shared<Manual>(io_, owner);
  c->write_text(listing);
  c->take_all();
  EXPECT_EQ(c->wire, wire(listing));
}

}  // namespace
}  // namespace bbs::testing
