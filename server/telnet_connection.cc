/*
 * Ties a TCP socket to the telnet protocol and the transport core. Bytes read go through the
 * stream, which hands typed text to the core and queues its negotiation as output. The core passes
 * its waiting output to transport_write() and learns from sent() how much was taken. Each pending
 * operation holds a shared pointer, so the connection outlives its own handlers.
 */
#include "server/telnet_connection.h"

#include <utility>

namespace bbs {

// The base class is initialised before socket_, so the executor and peer address are read while
// the parameter still holds the socket.
TelnetConnection::TelnetConnection(asio::ip::tcp::socket socket, ConnectionOwner& owner,
                                   std::size_t max_line, OutputLimits limits, std::string address)
    : TransportConnection(socket.get_executor(), owner,
                          address.empty() ? peer_address(socket) : std::move(address), max_line,
                          limits),
      socket_(std::move(socket)),
      stream_(*this) {
  boost::system::error_code ec;
  asio::ip::tcp::no_delay nodelay(true);
  socket_.set_option(nodelay, ec);
}

void TelnetConnection::start() {
  if (!stream_.ok()) {
    drop("out of memory");
    return;
  }
  stream_.start();
  input_arrived();
  read_more();
}

void TelnetConnection::read_more() {
  socket_.async_read_some(asio::buffer(read_buffer_),
                          [self = self()](const boost::system::error_code& ec, std::size_t n) {
                            if (self->closing()) return;
                            if (ec) {
                              self->transport_failed();
                              return;
                            }
                            self->stream_.receive(self->read_buffer_.data(), n);
                            // Handling the bytes may have closed the connection, so this is asked
                            // again. The next read starts only now because both use the one
                            // buffer.
                            if (!self->closing()) self->read_more();
                          });
}

void TelnetConnection::transport_write(std::span<const std::string_view> pieces) {
  // Gathered straight from the pieces; as much as the socket takes now, so that queued() counts
  // only what the client has not taken yet.
  // The array goes with the operation (the rest of it empty buffers), as the views' pieces stay.
  std::array<asio::const_buffer, 16> buffers{};
  std::size_t count = 0;
  for (const std::string_view piece : pieces) {
    if (count == buffers.size()) break;
    buffers[count++] = asio::buffer(piece.data(), piece.size());
  }
  // May take only part of what is offered; the core keeps the rest and offers it again after
  // sent(n).
  socket_.async_write_some(buffers,
                           [self = self()](const boost::system::error_code& ec, std::size_t n) {
                             if (ec) {
                               self->sent(0);
                               self->transport_failed();
                               return;
                             }
                             self->sent(n);
                           });
}

void TelnetConnection::transport_close(bool /*orderly*/) {
  if (closed_) return;
  closed_ = true;
  // Typed bytes still being parsed by a receive() further up the stack are no longer handed on.
  stream_.stop();
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  // Posted rather than called, so that the owner hears of the end only after the handler that
  // asked for the close has returned.
  asio::post(socket_.get_executor(), [self = self()] { self->transport_closed(); });
}

}  // namespace bbs
