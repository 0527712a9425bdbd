#include "server/telnet_stream.h"

#include <cstring>

namespace bbs {

namespace {

// The server echoes what is typed (so that it can echo nothing for a password) and sends no
// go-ahead; every other option is refused.
const telnet_telopt_t kTelnetOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// The echo's room is kept from one read to the next up to this much; a line redrawn again and
// again can need far more.
constexpr std::size_t kEchoRoomKept = 4096;

// The first IAC from `from` on, or `end`.
const char* next_iac(const char* from, const char* end) {
  const void* at = std::memchr(from, '\xff', static_cast<std::size_t>(end - from));
  return at != nullptr ? static_cast<const char*>(at) : end;
}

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
  const char* const end = wire.data() + wire.size();
  std::size_t iacs = 0;
  for (const char* at = next_iac(wire.data(), end); at != end; at = next_iac(at + 1, end)) {
    ++iacs;
  }
  if (iacs == 0) return wire;
  // The stretches up to and including each IAC are copied into a text of IACs, which leaves
  // each of them doubled.
  std::string escaped(wire.size() + iacs, '\xff');
  char* out = escaped.data();
  const char* from = wire.data();
  for (const char* at = next_iac(from, end); at != end; at = next_iac(from, end)) {
    std::memcpy(out, from, static_cast<std::size_t>(at + 1 - from));
    out += at + 2 - from;
    from = at + 1;
  }
  std::memcpy(out, from, static_cast<std::size_t>(end - from));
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
  // What is typed is echoed in one piece up to each line end, sent before the line is handed on:
  // what the line's handler sends comes after the echo, and masking or ignoring that it asks for
  // holds from the byte after the line.
  std::string_view bytes(data, size);
  while (!bytes.empty() && !stopped_) {
    std::optional<std::string> line = input_.feed(bytes, masked_ || ignoring_, echo_);
    if (!echo_.empty()) {
      if (server_echoes_) handler_.on_send(echo_);  // printable text and line ends: no IAC
      if (echo_.capacity() > kEchoRoomKept) {
        echo_ = std::string();
      } else {
        echo_.clear();
      }
    }
    if (line && !ignoring_ && !stopped_) handler_.on_line(std::move(*line), input_.altered());
  }
}

}  // namespace bbs
