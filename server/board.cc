#include "server/board.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "server/line_input.h"

namespace bbs {

namespace {

// However far off the next event is, look at the clock this often, so that a clock set forward
// by hand is noticed.
constexpr std::int64_t kLongestClockWait = 60;
// How long a shutdown waits for clients to take their last output.
constexpr auto kShutdownGrace = std::chrono::seconds(3);

constexpr std::string_view kStepLost =
    "\nThe board could not save your last step. Please call again later.\n";

}  // namespace

Board::Board(asio::io_context& io, BoardTimings timings)
    : io_(io),
      timings_(timings),
      acceptor_(io),
      clock_timer_(io),
      stop_timer_(io),
      signals_(io, SIGINT, SIGTERM) {}

Board::~Board() {
  // Checks not yet started are dropped (their passwords wiped); one under way finishes first.
  password_workers_.stop();
  password_workers_.join();
}

void Board::attach(Host& host, ServerConfig config) {
  host_ = &host;
  config_ = std::move(config);
}

asio::ip::tcp::endpoint Board::listen(const asio::ip::tcp::endpoint& at) {
  acceptor_.open(at.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(at);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  accept_next();
  return acceptor_.local_endpoint();
}

void Board::start() {
  signals_.async_wait([this](const asio::error_code& ec, int signal) {
    if (!ec) shut_down(fmt::format("signal {}", signal));
  });
  arm_clock();
}

void Board::accept_next() {
  acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin.
      std::fprintf(stderr, "bbshost: accepting a connection failed: %s\n", ec.message().c_str());
      auto retry = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(200));
      retry->async_wait([this, retry](const asio::error_code& e) {
        if (!e && !stopping_) accept_next();
      });
      return;
    }
    asio::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    const std::string address = peer_ec ? "unknown" : peer.address().to_string();
    if (connections_.size() >= static_cast<std::size_t>(kChannelCount)) {
      refuse(std::move(socket), "All lines are busy. Please call again later.\n");
    } else if (throttle_.blocked(address, LogonThrottle::Clock::now())) {
      refuse(std::move(socket), "Too many failed logons from your address. Try again later.\n");
    } else {
      const OutputLimits limits{std::chrono::seconds(config_.output_stall_seconds),
                                timings_.max_queued_output};
      auto c = std::make_shared<Connection>(std::move(socket), *this, kMaxLineLength, limits);
      connections_.emplace(c.get(), c);
      c->start();
      c->set_idle_limit(timings_.logon_time_limit);
      greet(*c);
    }
    accept_next();
  });
}

void Board::refuse(asio::ip::tcp::socket socket, std::string_view text) {
  auto s = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  auto wire = std::make_shared<std::string>(to_network_text(text));
  asio::async_write(*s, asio::buffer(*wire), [s, wire](const asio::error_code&, std::size_t) {
    asio::error_code ec;
    s->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    s->close(ec);
  });
}

void Board::on_output(int channel, std::string_view text) {
  if (channel < 0 || channel >= kChannelCount) return;
  if (Connection* c = by_channel_[channel]) {
    c->write_text(text);
  } else if (logging_on_) {
    unclaimed_output_[channel].append(text);
  }
}

void Board::on_warning(std::string_view text) {
  std::fprintf(stderr, "bbshost: warning: %.*s\n", static_cast<int>(text.size()), text.data());
}

void Board::on_call_failed(int channel, std::string_view reason) {
  const int length = static_cast<int>(reason.size());
  if (channel < 0) {
    std::fprintf(stderr, "bbshost: storage failed in a call made for no user: %.*s\n", length,
                 reason.data());
    if (!storage_failure_) storage_failure_ = std::string(reason);
  } else {
    std::fprintf(stderr, "bbshost: the step of the user on channel %d was not saved: %.*s\n",
                 channel, length, reason.data());
    if (!step_lost(channel)) failed_channels_.push_back(channel);
  }
  if (!failures_posted_) {
    failures_posted_ = true;
    asio::post(io_, [this] { handle_failed_calls(); });
  }
}

bool Board::step_lost(int channel) const {
  return std::find(failed_channels_.begin(), failed_channels_.end(), channel) !=
         failed_channels_.end();
}

void Board::handle_failed_calls() {
  failures_posted_ = false;
  const std::vector<int> channels = std::move(failed_channels_);
  failed_channels_.clear();
  for (const int ch : channels) {
    if (ch >= kChannelCount) continue;
    if (Connection* c = by_channel_[ch]) leave(*c, kStepLost);
  }
  if (storage_failure_ && !stopping_) {
    shut_down(fmt::format("storage failed ({})", *storage_failure_));
  }
}

int Board::exit_status() const {
  return storage_failure_ || (host_ != nullptr && host_->failed()) ? kExitStorageFailed : 0;
}

void Board::on_idle(Connection& c) {
  if (c.session.channel >= 0) {
    leave(c, "\nYou have been idle too long. Goodbye.\n");
  } else {
    leave(c, "\nTime is up. Goodbye.\n");
  }
  arm_clock();
}

void Board::on_closed(Connection& c) {
  log_off(c);
  connections_.erase(&c);
  arm_clock();
  if (stopping_ && connections_.empty()) {
    stop_timer_.cancel();
    signals_.cancel();
  }
}

void Board::log_off(Connection& c) {
  const int ch = c.session.channel;
  if (ch < 0) return;
  c.session.channel = -1;
  try {
    host_->logoff(ch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bbshost: logging off channel %d failed: %s\n", ch, e.what());
  }
  by_channel_[ch] = nullptr;
}

void Board::arm_clock() {
  if (stopping_ || host_ == nullptr || host_->failed()) return;
  const std::int64_t now = host_->clock().now();
  const std::int64_t next = host_->next_event_time();
  const std::int64_t wait = std::clamp<std::int64_t>(next - now, 0, kLongestClockWait);
  clock_timer_.expires_after(std::chrono::seconds(wait));
  clock_timer_.async_wait([this](const asio::error_code& ec) {
    if (!ec) on_clock();
  });
}

void Board::on_clock() {
  if (stopping_ || host_->failed()) return;
  bool ticked = false;
  try {
    if (host_->clock().now() >= host_->next_event_time()) {
      host_->tick();
      ticked = true;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bbshost: the host's timers failed: %s\n", e.what());
    ticked = true;  // what failed may still be due: try again in a second, not at once
  }
  if (host_->failed()) return;  // handle_failed_calls stops the board
  if (ticked && host_->next_event_time() <= host_->clock().now()) {
    // Nothing moved on: look again in a second instead of spinning.
    clock_timer_.expires_after(std::chrono::seconds(1));
    clock_timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) on_clock();
    });
    return;
  }
  arm_clock();
}

void Board::shut_down(const std::string& why) {
  if (stopping_) {
    io_.stop();
    return;
  }
  std::printf("bbshost: %s: logging everyone off and stopping\n", why.c_str());
  std::fflush(stdout);
  stopping_ = true;
  asio::error_code ec;
  acceptor_.close(ec);
  clock_timer_.cancel();
  for (auto& [raw, c] : connections_) {
    c->write_text("\nThe board is shutting down. Goodbye.\n");
    log_off(*c);
  }
  // After a failed call made for no user the modules' memory may be ahead of the files: none of
  // their routines runs again, and a restart recovers.
  if (!host_->failed()) {
    try {
      host_->unload_modules();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bbshost: unloading the modules failed: %s\n", e.what());
    }
  }
  if (connections_.empty()) {
    signals_.cancel();
    return;
  }
  for (auto& [raw, c] : connections_) c->close_after_flush();
  // A second signal, or clients too slow to take their goodbye, end the loop outright.
  signals_.async_wait([this](const asio::error_code& e, int) {
    if (!e) io_.stop();
  });
  stop_timer_.expires_after(kShutdownGrace);
  stop_timer_.async_wait([this](const asio::error_code& e) {
    if (!e) io_.stop();
  });
}

}  // namespace bbs
