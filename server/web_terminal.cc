#include "server/web_terminal.h"

#include <nlohmann/json.hpp>

namespace bbs {

namespace {

// The most a message to the page holds.
constexpr std::size_t kMessageBytes = 64 * 1024;

// Of the first `n` bytes of `bytes`, as many as end on a whole UTF-8 character: a text message
// that ends in the middle of one would break the page's WebSocket.
std::size_t whole_characters(std::string_view bytes, std::size_t n) {
  if (n >= bytes.size()) return bytes.size();
  const auto continues = [&](std::size_t i) {
    return (static_cast<unsigned char>(bytes[i]) & 0xc0) == 0x80;
  };
  std::size_t at = n;
  while (at > 0 && n - at < 3 && continues(at)) --at;
  // A run of continuation bytes longer than any character is no UTF-8: cut where it stands.
  return at > 0 && !continues(at) ? at : n;
}

}  // namespace

WebTerminal::WebTerminal(const asio::any_io_executor& executor, ConnectionOwner& owner,
                         std::string address, std::shared_ptr<WebSocketLink> link,
                         std::size_t max_line, OutputLimits limits)
    : TransportConnection(executor, owner, std::move(address), max_line, limits),
      link_(std::move(link)) {}

std::string terminal_page_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string WebTerminal::wire_form(std::string_view text) const {
  return terminal_page_text(text);
}

void WebTerminal::transport_write(std::span<const std::string_view> pieces) {
  std::string message;
  for (const std::string_view piece : pieces) {
    if (message.size() == kMessageBytes) break;
    const std::size_t room = kMessageBytes - message.size();
    message.append(piece.substr(0, whole_characters(piece, room)));
    if (piece.size() > room) break;
  }
  in_flight_ = message.size();
  link_->send(std::move(message));
}

void WebTerminal::on_sent() {
  const std::size_t n = in_flight_;
  in_flight_ = 0;
  sent(n);
}

void WebTerminal::transport_close(bool orderly) {
  if (closed_) return;
  closed_ = true;
  // Either way the link tells on_closed() on a turn of its own.
  if (orderly) {
    link_->close();
  } else {
    link_->abort();
  }
}

void WebTerminal::on_message(std::string text) {
  if (closing()) return;
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  // Whatever the page sends, no field of the wrong type may throw out of here.
  const std::string type = message.contains("type") && message["type"].is_string()
                               ? message["type"].get<std::string>()
                               : "";
  if (type == "input" && message.contains("data") && message["data"].is_string()) {
    received(message["data"].get<std::string>());
  } else if (type == "size" && message.contains("columns") &&
             message["columns"].is_number_integer() && message.contains("rows") &&
             message["rows"].is_number_integer()) {
    const auto columns = message["columns"].get<std::int64_t>();
    const auto rows = message["rows"].get<std::int64_t>();
    if (columns > 0 && columns <= 1000 && rows > 0 && rows <= 1000) {
      set_screen_size(static_cast<unsigned>(columns), static_cast<unsigned>(rows));
    }
  }
}

}  // namespace bbs
