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
      limits_(limits),
      stall_timer_(executor) {}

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
  arm_stall();
}

void WebTerminal::arm_stall() {
  if (stall_armed_ || limits_.stall.count() <= 0 || state_ == State::kClosed) return;
  stall_armed_ = true;
  const auto due = link_->last_progress() + limits_.stall;
  stall_timer_.expires_at(due);
  stall_timer_.async_wait([self = std::static_pointer_cast<WebTerminal>(shared_from_this())](
                              const boost::system::error_code& ec) {
    self->stall_armed_ = false;
    if (ec || self->state_ == State::kClosed || self->link_->queued() == 0) return;
    if (std::chrono::steady_clock::now() - self->link_->last_progress() >= self->limits_.stall) {
      self->drop("the terminal page took none of its output");
      return;
    }
    self->arm_stall();
  });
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

std::size_t WebTerminal::queued() const {
  return state_ == State::kClosed ? 0 : link_->queued();
}

void WebTerminal::on_message(std::string text) {
  if (state_ != State::kOpen) return;
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  // Whatever the page sends, no field of the wrong type may throw out of here.
  const std::string type = message.contains("type") && message["type"].is_string()
                               ? message["type"].get<std::string>()
                               : "";
  if (type == "input" && message.contains("data") && message["data"].is_string()) {
    typed(message["data"].get<std::string>());
  } else if (type == "size" && message.contains("columns") &&
             message["columns"].is_number_integer() && message.contains("rows") &&
             message["rows"].is_number_integer()) {
    const auto columns = message["columns"].get<std::int64_t>();
    const auto rows = message["rows"].get<std::int64_t>();
    if (columns > 0 && columns <= 1000 && rows > 0 && rows <= 1000) {
      columns_ = static_cast<int>(columns);
      rows_ = static_cast<int>(rows);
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
  stall_timer_.cancel();
  // Keeps this alive through the owner's goodbye, which may let go of the last other holder.
  auto self = shared_from_this();
  owner().on_closed(*this);
}

}  // namespace bbs
