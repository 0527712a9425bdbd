// telnet_stream.h: the telnet protocol of one connection without its socket: bytes received
// in; the bytes typed, the window's size and the bytes to send out.
#ifndef BBSHOST_SERVER_TELNET_STREAM_H_
#define BBSHOST_SERVER_TELNET_STREAM_H_

#include <cstddef>
#include <string>
#include <string_view>

// libtelnet.h uses size_t without including its header.
#include <libtelnet.h>

namespace bbs {

class TelnetStream {
 public:
  // What the stream gives. Called from inside receive(), start() and ask_to_echo(), in the
  // order of the bytes.
  class Handler {
   public:
    virtual ~Handler() = default;
    // Bytes the caller typed, the protocol taken out.
    virtual void on_typed(std::string_view bytes) = 0;
    // Bytes for the client: negotiation.
    virtual void on_send(std::string_view bytes) = 0;
    // The client's window size (NAWS); zero where it does not know.
    virtual void on_window_size(unsigned columns, unsigned rows) = 0;
    // The client broke the protocol; nothing more is read.
    virtual void on_protocol_error() = 0;
  };

  explicit TelnetStream(Handler& handler);
  ~TelnetStream();
  TelnetStream(const TelnetStream&) = delete;
  TelnetStream& operator=(const TelnetStream&) = delete;

  // False when the stream could not be made (out of memory); it then does nothing.
  bool ok() const { return telnet_ != nullptr; }
  // Offers the server's options: it echoes and sends no go-ahead, and asks for the window size.
  void start();
  void receive(const char* data, std::size_t size);
  // Whether the client agreed that the server echoes what is typed.
  bool server_echoes() const { return server_echoes_; }
  // A client that turned the server's echo down echoes a password itself: asks once more.
  void ask_to_echo();
  // Stops at the next byte: the connection is going away.
  void stop() { stopped_ = true; }

  // Output text in its form on the wire: CR LF line ends, IAC doubled.
  static std::string encode(std::string_view text);

 private:
  static void event(telnet_t* t, telnet_event_t* ev, void* self) noexcept;
  void on_event(telnet_event_t& ev);

  Handler& handler_;
  telnet_t* telnet_ = nullptr;
  bool stopped_ = false;
  bool failed_ = false;         // handling an event failed inside libtelnet
  bool server_echoes_ = false;  // the client agreed to WILL ECHO
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_TELNET_STREAM_H_
