// terminal_page_client.h: the callers' terminal page as its script speaks to the board: one
// WebSocket to /ws/terminal on a loopback port, keys typed as "input" messages and the screen's
// size as "size", the board's text read back.
#ifndef BBSHOST_TESTS_SUPPORT_TERMINAL_PAGE_CLIENT_H_
#define BBSHOST_TESTS_SUPPORT_TERMINAL_PAGE_CLIENT_H_

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/asio_include.h"
#include "tests/support/screen_text.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace bbs::testing {

class TerminalPageClient {
 public:
  // `receive_buffer`: the socket's, when above 0, for a caller that reads slowly.
  // `forwarded_for`: the X-Forwarded-For a proxy in front of the board adds; empty: none.
  // `source`: the loopback address to call from (127.0.0.x), for what the board counts per
  // address; empty: any.
  explicit TerminalPageClient(std::uint16_t port, int receive_buffer = 0,
                              const std::string& forwarded_for = "", const std::string& source = "")
      : ws_(io_) {
    namespace websocket = boost::beast::websocket;
    boost::system::error_code ec;
    auto& socket = ws_.next_layer();
    socket.open(asio::ip::tcp::v4(), ec);
    if (!source.empty()) socket.bind({asio::ip::make_address(source), 0}, ec);
    if (receive_buffer > 0) {
      socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    }
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return;
    // A read waits no longer than the longest deadline of a test.
    timeval timeout{30, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ws_.set_option(
        websocket::stream_base::decorator([origin, forwarded_for](websocket::request_type& req) {
          req.set(boost::beast::http::field::origin, origin);
          if (!forwarded_for.empty()) req.set("X-Forwarded-For", forwarded_for);
        }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws/terminal", ec);
    open_ = !ec;
  }

  bool open() const { return open_; }
  void type(std::string_view keys) { send({{"type", "input"}, {"data", std::string(keys)}}); }
  void send_line(std::string_view line) { type(std::string(line) + "\r"); }
  void screen(unsigned columns, unsigned rows) {
    send({{"type", "size"}, {"columns", columns}, {"rows", rows}});
  }
  // Reads until `what` came after the previous match.
  bool expect(std::string_view what, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    return screen_.expect(what, until, [this] {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return false;
      screen_.append(boost::beast::buffers_to_string(buffer.data()));
      return true;
    });
  }
  // Everything read so far.
  const std::string& text() const { return screen_.text(); }

 private:
  void send(const nlohmann::json& message) {
    boost::system::error_code ec;
    ws_.write(asio::buffer(message.dump()), ec);
  }

  asio::io_context io_;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws_;
  bool open_ = false;
  ScreenText screen_;
};

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_TERMINAL_PAGE_CLIENT_H_
