// telnet_connection.h: a telnet caller: the socket and the telnet protocol under the transport
// core of transport_connection.h.
#ifndef BBSHOST_SERVER_TELNET_CONNECTION_H_
#define BBSHOST_SERVER_TELNET_CONNECTION_H_

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "server/asio_include.h"
#include "server/telnet_stream.h"
#include "server/transport_connection.h"

namespace bbs {

class TelnetConnection final : public TransportConnection, private TelnetStream::Handler {
 public:
  // `address`: the caller's, when a relay in front named it; else the peer's.
  TelnetConnection(asio::ip::tcp::socket socket, ConnectionOwner& owner, std::size_t max_line,
                   OutputLimits limits = {}, std::string address = {});

  // Offers the telnet options and starts reading.
  void start() override;

 private:
  // TransportConnection
  void transport_write(std::span<const std::string_view> pieces) override;
  void transport_close(bool orderly) override;
  // "\n" as CR LF, IAC doubled.
  std::string wire_form(std::string_view text) const override { return TelnetStream::encode(text); }
  bool server_echoes() const override { return stream_.server_echoes(); }
  void masking_began() override { stream_.ask_to_echo(); }

  // TelnetStream::Handler
  void on_typed(std::string_view bytes) override { received(bytes); }
  void on_send(std::string_view bytes) override { queue_protocol(bytes); }
  void on_window_size(unsigned columns, unsigned rows) override { set_screen_size(columns, rows); }
  void on_protocol_error() override { drop("telnet protocol error"); }

  std::shared_ptr<TelnetConnection> self() {
    return std::static_pointer_cast<TelnetConnection>(shared_from_this());
  }
  void read_more();

  asio::ip::tcp::socket socket_;
  TelnetStream stream_;
  std::array<char, 4096> read_buffer_{};
  bool closed_ = false;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_TELNET_CONNECTION_H_
