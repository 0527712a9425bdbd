// web_terminal.h: a caller on the terminal page: a WebSocket as a transport into the board's
// lobby, like telnet and SSH. The page sends what is typed and the terminal's size; the board's
// text goes back as it would to a terminal. Above it, nothing knows which transport was used.
//
// Messages from the page are JSON: {"type": "input", "data": "..."} and
// {"type": "size", "columns": C, "rows": R}. To the page goes terminal text, "\n" as CR LF.
#ifndef BBSHOST_SERVER_WEB_TERMINAL_H_
#define BBSHOST_SERVER_WEB_TERMINAL_H_

#include <memory>
#include <string>

#include "server/connection.h"
#include "server/line_input.h"
#include "server/web_http.h"

namespace bbs {

class WebTerminal final : public Connection, public WebSocketPeer {
 public:
  WebTerminal(const asio::any_io_executor& executor, ConnectionOwner& owner, std::string address,
              std::shared_ptr<WebSocketLink> link, std::size_t max_line, OutputLimits limits);

  // Connection
  void start() override {}
  void write_text(std::string_view text) override;
  void set_masked(bool masked) override { masked_ = masked; }
  void set_ignoring(bool ignoring) override { ignoring_ = ignoring; }
  void close_after_flush() override;
  void drop(std::string_view why) override;
  bool closing() const override { return state_ != State::kOpen; }
  std::size_t queued() const override;

  // WebSocketPeer
  void on_message(std::string text) override;
  void on_closed() override;

  // The size the page last reported.
  int columns() const { return columns_; }
  int rows() const { return rows_; }

 private:
  enum class State { kOpen, kClosing, kClosed };

  void typed(const std::string& bytes);
  // Drops a client that has taken none of its waiting output for the stall limit.
  void arm_stall();

  std::shared_ptr<WebSocketLink> link_;
  LineInput input_;
  OutputLimits limits_;
  State state_ = State::kOpen;
  bool masked_ = false;
  bool ignoring_ = false;
  int columns_ = 80;
  int rows_ = 24;
  asio::steady_timer stall_timer_;
  bool stall_armed_ = false;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_TERMINAL_H_
