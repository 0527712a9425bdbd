// telnet_stream.h: the telnet protocol of one connection without its socket: bytes received
// in, typed lines, echo and bytes to send out.
#ifndef BBSHOST_SERVER_TELNET_STREAM_H_
#define BBSHOST_SERVER_TELNET_STREAM_H_

#include <cstddef>
#include <string>
#include <string_view>

// libtelnet.h uses size_t without including its header.
#include <libtelnet.h>

#include "server/line_input.h"

namespace bbs {

class TelnetStream {
 public:
  // What the stream gives. Called from inside receive(), start() and set_masked(), in the order
  // of the bytes: a line handler that masks or ignores input acts on the very next byte.
  class Handler {
   public:
    virtual ~Handler() = default;
    // A typed line; `altered`: see LineInput::altered(). Not called while ignoring.
    virtual void on_line(std::string line, bool altered) = 0;
    // Bytes for the client: negotiation and echo.
    virtual void on_send(std::string_view bytes) = 0;
    // The client broke the protocol; nothing more is read.
    virtual void on_protocol_error() = 0;
  };

  TelnetStream(Handler& handler, std::size_t max_line);
  ~TelnetStream();
  TelnetStream(const TelnetStream&) = delete;
  TelnetStream& operator=(const TelnetStream&) = delete;

  // False when the stream could not be made (out of memory); it then does nothing.
  bool ok() const { return telnet_ != nullptr; }
  // Offers the server's options: it echoes, and sends no go-ahead.
  void start();
  void receive(const char* data, std::size_t size);
  // While masked nothing typed is echoed (passwords).
  void set_masked(bool masked);
  // Typed lines are thrown away, and nothing is echoed, while ignoring.
  void set_ignoring(bool ignoring) { ignoring_ = ignoring; }
  // Stops at the next byte: the connection is going away.
  void stop() { stopped_ = true; }

  // Output text in its form on the wire: CR LF line ends, IAC doubled.
  static std::string encode(std::string_view text);

 private:
  static void event(telnet_t* t, telnet_event_t* ev, void* self);
  void on_event(telnet_event_t& ev);
  void on_data(const char* data, std::size_t size);

  Handler& handler_;
  telnet_t* telnet_ = nullptr;
  LineInput input_;
  std::string echo_;  // of the bytes being read; kept for its room
  bool masked_ = false;
  bool ignoring_ = false;
  bool stopped_ = false;
  bool server_echoes_ = false;  // the client agreed to WILL ECHO
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_TELNET_STREAM_H_
