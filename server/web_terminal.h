// web_terminal.h: a caller on the terminal page: a WebSocket as a transport into the board's
// lobby, like telnet and SSH, under the transport core of transport_connection.h. The page sends
// what is typed and the terminal's size; the board's text goes back as it would to a terminal.
// Above it, nothing knows which transport was used.
//
// Messages from the page are JSON: {"type": "input", "data": "..."} and
// {"type": "size", "columns": C, "rows": R}. To the page goes terminal text, "\n" as CR LF, one
// message at a time: the next leaves when the page has taken the last, so that the link holds
// no more than one message whatever the size of the output.
#ifndef BBSHOST_SERVER_WEB_TERMINAL_H_
#define BBSHOST_SERVER_WEB_TERMINAL_H_

#include <memory>
#include <string>
#include <string_view>

#include "server/transport_connection.h"
#include "server/web_http.h"

namespace bbs {

// Text as the terminal page takes it: "\n" as CR LF.
std::string terminal_page_text(std::string_view text);

class WebTerminal final : public TransportConnection, public WebSocketPeer {
 public:
  WebTerminal(const asio::any_io_executor& executor, ConnectionOwner& owner, std::string address,
              std::shared_ptr<WebSocketLink> link, std::size_t max_line, OutputLimits limits);

  // Connection
  void start() override {}

  // WebSocketPeer
  void on_message(std::string text) override;
  void on_sent() override;
  void on_closed() override { transport_closed(); }
  bool holds_a_line() const override { return true; }

 private:
  // TransportConnection
  void transport_write(std::span<const std::string_view> pieces) override;
  void transport_close(bool orderly) override;
  std::string wire_form(std::string_view text) const override;
  std::string_view kind() const override { return "terminal page"; }

  std::shared_ptr<WebSocketLink> link_;
  std::size_t in_flight_ = 0;  // bytes of the message the link is sending
  bool closed_ = false;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_TERMINAL_H_
