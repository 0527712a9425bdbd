#include "server/telnet_stream.h"

#include <cstring>

#include "server/line_input.h"

namespace bbs {

namespace {

// The server echoes what is typed (so that it can echo nothing for a password) and sends no
// go-ahead; the client may tell its window's size; every other option is refused.
const telnet_telopt_t kTelnetOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

// The first IAC from `from` on, or `end`.
const char* next_iac(const char* from, const char* end) {
  const void* at = std::memchr(from, '\xff', static_cast<std::size_t>(end - from));
  return at != nullptr ? static_cast<const char*>(at) : end;
}

}  // namespace

TelnetStream::TelnetStream(Handler& handler) : handler_(handler) {
  telnet_ = telnet_init(kTelnetOptions, &TelnetStream::event, 0, this);
}

TelnetStream::~TelnetStream() {
  if (telnet_ != nullptr) telnet_free(telnet_);
}

void TelnetStream::start() {
  if (telnet_ == nullptr) return;
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_NAWS);
}

void TelnetStream::receive(const char* data, std::size_t size) {
  if (telnet_ == nullptr || stopped_) return;
  telnet_recv(telnet_, data, size);
  if (failed_) {
    failed_ = false;
    handler_.on_protocol_error();
  }
}

void TelnetStream::ask_to_echo() {
  if (!server_echoes_ && telnet_ != nullptr && !stopped_) {
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  }
}

std::string TelnetStream::encode(std::string_view text) {
  std::string wire = to_terminal_text(text);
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

void TelnetStream::event(telnet_t*, telnet_event_t* ev, void* self) noexcept {
  auto* stream = static_cast<TelnetStream*>(self);
  // Nothing may unwind through libtelnet: a failure in handling what came ends the connection,
  // once libtelnet has returned.
  try {
    stream->on_event(*ev);
  } catch (...) {
    stream->stopped_ = true;
    stream->failed_ = true;
  }
}

void TelnetStream::on_event(telnet_event_t& ev) {
  if (stopped_) return;
  switch (ev.type) {
    case TELNET_EV_DATA:
      handler_.on_typed({ev.data.buffer, ev.data.size});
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
    case TELNET_EV_SUBNEGOTIATION:
      // NAWS: width and height, two bytes each, most significant first.
      if (ev.sub.telopt == TELNET_TELOPT_NAWS && ev.sub.size == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(ev.sub.buffer);
        handler_.on_window_size((unsigned{b[0]} << 8) | b[1], (unsigned{b[2]} << 8) | b[3]);
      }
      break;
    case TELNET_EV_ERROR:
      stopped_ = true;
      handler_.on_protocol_error();
      break;
    default:  // warnings (an overlong subnegotiation and the like) and unused options
      break;
  }
}

}  // namespace bbs
