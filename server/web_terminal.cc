#include "server/web_terminal.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace bbs {

WebTerminal::WebTerminal(const asio::any_io_executor& executor, ConnectionOwner& owner,
                         std::string address, std::shared_ptr<WebSocketLink> link,
                         std::size_t max_line, OutputLimits limits)
    : Connection(executor, owner, std::move(address)),
      link_(std::move(link)),
      input_(max_line),
      limits_(limits) {}

void WebTerminal::write_text(std::string_view text) {
  if (state_ != State::kOpen || text.empty()) return;
  // A client that has taken nothing of a backlog this large has stopped reading.
  if (link_->queued() > limits_.max_queued) {
    drop("the terminal page takes none of its output");
    return;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  link_->send(std::move(out));
}

void WebTerminal::close_after_flush() {
  if (state_ != State::kOpen) return;
  state_ = State::kClosing;
  cancel_timers();
  link_->close();
}

void WebTerminal::drop(std::string_view why) {
  if (state_ == State::kClosed) return;
  if (!why.empty()) {
    std::fprintf(stderr, "bbshost: terminal page from %s dropped: %.*s\n", address().c_str(),
                 static_cast<int>(why.size()), why.data());
  }
  state_ = State::kClosing;
  cancel_timers();
  link_->abort();
}

std::size_t WebTerminal::queued() const { return state_ == State::kClosed ? 0 : link_->queued(); }

void WebTerminal::on_message(std::string text) {
  if (state_ != State::kOpen) return;
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  const std::string type = message.value("type", "");
  if (type == "input" && message.contains("data") && message["data"].is_string()) {
    typed(message["data"].get<std::string>());
  } else if (type == "size") {
    const int columns = message.value("columns", 0);
    const int rows = message.value("rows", 0);
    if (columns > 0 && columns <= 1000 && rows > 0 && rows <= 1000) {
      columns_ = columns;
      rows_ = rows;
    }
  }
}

void WebTerminal::typed(const std::string& bytes) {
  input_arrived();
  std::string echo;
  for (std::size_t i = 0; i < bytes.size() && state_ == State::kOpen; ++i) {
    std::optional<std::string> line = input_.feed(bytes[i], masked_ || ignoring_, echo);
    if (!echo.empty()) {
      write_text(echo);
      echo.clear();
    }
    if (line && !ignoring_) deliver_line(std::move(*line), input_.altered());
  }
}

void WebTerminal::on_closed() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  cancel_timers();
  // Keeps this alive through the owner's goodbye, which may let go of the last other holder.
  auto self = shared_from_this();
  owner().on_closed(*this);
}

}  // namespace bbs
