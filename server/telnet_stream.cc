#include "server/telnet_stream.h"

namespace bbs {

namespace {

// The server echoes what is typed (so that it can echo nothing for a password) and sends no
// go-ahead; every other option is refused.
const telnet_telopt_t kTelnetOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

}  // namespace

TelnetStream::TelnetStream(Handler& handler, std::size_t max_line)
    : handler_(handler), input_(max_line) {
  telnet_ = telnet_init(kTelnetOptions, &TelnetStream::event, 0, this);
}

TelnetStream::~TelnetStream() {
  if (telnet_ != nullptr) telnet_free(telnet_);
}

void TelnetStream::start() {
  if (telnet_ == nullptr) return;
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
}

void TelnetStream::receive(const char* data, std::size_t size) {
  if (telnet_ != nullptr && !stopped_) telnet_recv(telnet_, data, size);
}

void TelnetStream::set_masked(bool masked) {
  masked_ = masked;
  // A client that turned our echo down echoes the password itself; ask once more.
  if (masked && !server_echoes_ && telnet_ != nullptr) {
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  }
}

std::string TelnetStream::encode(std::string_view text) {
  std::string wire = to_network_text(text);
  if (wire.find('\xff') == std::string::npos) return wire;
  std::string escaped;
  escaped.reserve(wire.size() + 16);
  for (const char c : wire) {
    escaped += c;
    if (c == '\xff') escaped += c;
  }
  return escaped;
}

void TelnetStream::event(telnet_t*, telnet_event_t* ev, void* self) {
  static_cast<TelnetStream*>(self)->on_event(*ev);
}

void TelnetStream::on_event(telnet_event_t& ev) {
  if (stopped_) return;
  switch (ev.type) {
    case TELNET_EV_DATA:
      on_data(ev.data.buffer, ev.data.size);
      break;
    case TELNET_EV_SEND:
      handler_.on_send({ev.data.buffer, ev.data.size});
      break;
    case TELNET_EV_DO:
      if (ev.neg.telopt == TELNET_TELOPT_ECHO) server_echoes_ = true;
      break;
    case TELNET_EV_DONT:
      if (ev.neg.telopt == TELNET_TELOPT_ECHO) server_echoes_ = false;
      break;
    case TELNET_EV_ERROR:
      stopped_ = true;
      handler_.on_protocol_error();
      break;
    default:  // warnings (an overlong subnegotiation and the like) and unused options
      break;
  }
}

void TelnetStream::on_data(const char* data, std::size_t size) {
  std::string echo;
  for (std::size_t i = 0; i < size && !stopped_; ++i) {
    std::optional<std::string> line = input_.feed(data[i], masked_ || ignoring_, echo);
    if (!server_echoes_) echo.clear();
    if (!echo.empty()) {
      handler_.on_send(echo);  // printable text and line ends only: nothing to escape
      echo.clear();
    }
    if (line && !ignoring_) handler_.on_line(std::move(*line), input_.altered());
  }
}

}  // namespace bbs
