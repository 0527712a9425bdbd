/*
 * Runs the board from the telnet listener to the last logoff, across two threads. An accepted
 * socket passes the door for its address, then refusal() and admit() in one handler, after which
 * its lines go to the lobby. Connections, places and the channel table are touched on the loop;
 * host work is queued with host_thread_.run(), and host output and failures are handed back with
 * host_thread_.after(). The order is attach(), listen(), start(), and finish() once the loop has
 * returned. shut_down() turns stopping_ on, and from then on callers are refused and the clock is
 * no longer armed.
 */
#include "server/board.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "server/console_log.h"
#include "server/line_input.h"
#include "server/listening.h"
#include "server/setup.h"
#include "server/telnet_connection.h"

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

// clock_timer_ is built on the host thread's io, so host_thread_ has to be declared ahead of it.
// The admission made here has the default policy and serves only until attach() replaces it.
Board::Board(asio::io_context& io, BoardTimings timings)
    : io_(io),
      timings_(timings),
      host_thread_(io, timings.host_awake),
      acceptor_(io),
      accept_pause_(io),
      clock_timer_(host_thread_.io()),
      stop_timer_(io),
      signals_(io, SIGINT, SIGTERM),
      admission_(make_admission({})),
      lobby_(io, *this, host_thread_, timings.lobby) {}

// Members go in reverse order of declaration, so the timers, maps and lobby would be destroyed
// before host_thread_ while its jobs could still use them; ending the thread here prevents that.
Board::~Board() {
  host_thread_.finish();
}

void Board::attach(Host& host, ServerConfig config) {
  host_ = &host;
  clock_ = &host.clock();
  host_thread_.attach(host);
  config_ = std::move(config);
  // Overwrites the constructor's limit, before listen() hands it to the door and admit() sets it
  // as a deadline.
  timings_.logon_time_limit = std::chrono::seconds(config_.logon_time_limit_seconds);
  lobby_.attach(config_);
  const auto lines = static_cast<std::size_t>(kChannelCount);
  const std::size_t http = http_cap_within(static_cast<std::size_t>(config_.web_max_connections),
                                           lines, descriptor_limit());
  if (http < static_cast<std::size_t>(config_.web_max_connections)) {
    log_event(LogPriority::kWarning,
              fmt::format("web_max_connections lowered to {} to fit the limit of {} open files",
                          http, descriptor_limit()));
  }
  admission_ = make_admission(AdmissionPolicy{
      .lines = lines,
      .max_waiting = static_cast<std::size_t>(config_.max_unlogged),
      .max_waiting_per_address = static_cast<std::size_t>(config_.max_unlogged_per_address),
      .early_drop_start = static_cast<std::size_t>(config_.unlogged_early_drop_start),
      .early_drop_percent = config_.unlogged_early_drop_percent,
      .max_http = http});
}

// The dice lambda reads dice_ through `this`, so the Admission must not be called after dice_ is
// gone; dice_ is declared before admission_ and therefore outlives it.
std::unique_ptr<Admission> Board::make_admission(const AdmissionPolicy& policy) {
  return std::make_unique<Admission>(
      policy, [] { return BoardClock::now(); },
      [this] { return std::uniform_int_distribution<int>(0, 99)(dice_); });
}

asio::ip::tcp::endpoint Board::listen(const asio::ip::tcp::endpoint& at) {
  asio::ip::tcp::endpoint bound = open_listening(acceptor_, at);
  // The door is given its settings once, here; without attach() first it would get an empty
  // configuration and the default time limit.
  door_ = std::make_unique<CallerDoor>(io_.get_executor(), config_.trusted_proxies,
                                       config_.telnet_proxy_protocol, timings_.logon_time_limit);
  accept_next();
  return bound;
}

void Board::start() {
  // Before the host thread runs: what the loop reads of the host is taken now.
  up_since_ = host_->clock().now();
  // Copied so that module_name() and the lobby can read the names on the loop without calling into
  // the host.
  for (std::size_t m = 0; m < host_->module_count(); ++m) {
    module_names_.push_back(host_->module_display_name(m));
  }
  signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (!ec) shut_down(fmt::format("signal {}", signal));
  });
  // Each call may have set a timer sooner than the clock waits.
  host_thread_.after_each([this] { arm_clock(*host_); });
  host_thread_.start();
  // The timer and its flags belong to the host thread, so even the first arming is a job there.
  host_thread_.run([this](Host& host) { arm_clock(host); });
}

void Board::accept_next() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      retry_accept(acceptor_, ec, &descriptors_, "telnet", accept_pause_, [this] {
        if (!stopping_) accept_next();
      });
      return;
    }
    door_->enter(std::move(socket), [this](asio::ip::tcp::socket caller, std::string address) {
      // The door may answer after a shutdown began; the socket is then simply closed as it goes
      // out of scope.
      if (stopping_) return;
      const std::string why = refusal(address);
      if (!why.empty()) {
        refuse(std::move(caller), why);
        return;
      }
      auto c = std::make_shared<TelnetConnection>(std::move(caller), *this, kMaxLineLength,
                                                  output_limits(), std::move(address));
      c->start();
      admit(c);
    });
    // Accepting goes on as soon as enter() returns, whether or not this caller's address is known
    // yet.
    accept_next();
  });
}

std::string Board::refusal(const std::string& address) {
  if (stopping_) return "The board is shutting down.\n";
  if (lobby_.blocked(address)) {
    return "Too many failed logons from your address. Try again later.\n";
  }
  return admission_->check_caller(address);
}

void Board::admit(const std::shared_ptr<Connection>& c, bool greet) {
  Admission::Place place = admission_->enter_caller(c->address());
  // The place lives in places_ until on_closed(), so it holds the connection weakly: a strong
  // pointer here would keep a closed connection alive.
  place.on_evicted([this, weak = std::weak_ptr<Connection>(c)] {
    const std::shared_ptr<Connection> evicted = weak.lock();
    if (!evicted) return;
    log_event(LogPriority::kInfo,
              "a caller from " + evicted->address() + " not logged on made room for a newcomer");
    lobby_.leave(*evicted, "\nToo many callers are logging on at once; please call again.\n");
  });
  places_[c.get()] = std::move(place);
  connections_.emplace(c.get(), c);
  c->session.connected_at = clock_->now();
  c->session.last_line = BoardClock::now();
  // Counted from the connection, not from the last byte typed: a caller who dribbles bytes
  // cannot hold a line for ever.
  c->set_deadline(timings_.logon_time_limit);
  if (greet) lobby_.greet(*c);
  note_output();
}

// Many writes in one turn of the loop share a single posted check, so the total is not summed for
// every piece of output.
void Board::note_output() {
  if (output_check_posted_) return;
  output_check_posted_ = true;
  asio::post(io_, [this] {
    // Cleared before the check, so that output queued while callers are being dropped posts
    // another one.
    output_check_posted_ = false;
    enforce_output_cap();
  });
}

std::size_t Board::connections_output() const {
  std::size_t total = 0;
  for (const auto& [raw, c] : connections_) total += c->queued();
  return total;
}

// Refusals count in the total but only connections are dropped. With a cap of 64 MiB and 70 MiB
// waiting, a caller holding 5 goes first (65 left), then one holding 3 (62 left), and the loop
// stops. A total equal to the cap is allowed.
void Board::enforce_output_cap() {
  const std::size_t cap = output_cap();
  std::size_t total = output_waiting();
  if (total <= cap) return;
  // The pointers are gathered before anyone is dropped, so the dropping loop does not walk
  // connections_ itself.
  std::vector<Connection*> by_queued;
  for (const auto& [raw, c] : connections_) {
    if (c->queued() > 0) by_queued.push_back(raw);
  }
  std::sort(by_queued.begin(), by_queued.end(),
            [](Connection* a, Connection* b) { return a->queued() > b->queued(); });
  for (Connection* c : by_queued) {
    if (total <= cap) break;
    // Read before drop(), which may change what is queued.
    total -= c->queued();
    c->drop(fmt::format("the output waiting for every caller passed {} MiB; this one had most",
                        config_.max_total_output_mib));
  }
}

void Board::refuse(asio::ip::tcp::socket socket, std::string_view text) {
  refuse_with(std::move(socket), to_terminal_text(text), true);
}

void Board::refuse_with(asio::ip::tcp::socket socket, std::string wire, bool end_of_stream) {
  // The size must be taken before `wire` is moved away in the next statement.
  HeldOutput held = hold_refusal(wire.size());
  refusals_.send(std::move(socket), std::move(wire), std::move(held), end_of_stream);
}

HeldOutput Board::hold_refusal(std::size_t bytes) {
  return refusals_.hold(bytes, connections_output(), output_cap());
}

void Board::on_output(int channel, std::string_view text) {
  if (channel < 0 || channel >= kChannelCount) return;
  // The view is copied because delivery happens later, when the host's text may be gone.
  host_thread_.after([this, channel, text = std::string(text)] { deliver_output(channel, text); });
}

void Board::deliver_output(int channel, const std::string& text) {
  // The channel is looked up at delivery; if nobody holds it by then, the text is dropped.
  if (Connection* c = at_channel(channel)) {
    c->write_text(text);
    note_output();
  }
}

void Board::on_warning(std::string_view text) {
  log_event(LogPriority::kWarning, fmt::format("warning: {}", text));
}

void Board::on_call_failed(int channel, std::string_view reason) {
  if (channel < 0) {
    log_event(LogPriority::kError,
              fmt::format("storage failed in a call made for no user: {}", reason));
  } else {
    log_event(LogPriority::kError,
              fmt::format("storage failed: the step of the user on channel {} was not saved: {}",
                          channel, reason));
  }
  // Known to the loop before the answer of the call that failed.
  host_thread_.after([this, channel] { call_failed(channel); });
}

void Board::call_failed(int channel) {
  if (channel < 0) {
    // No channel to log off, so only this flag is set, and handle_failed_calls() turns it into a
    // shutdown.
    storage_failed_ = true;
  } else if (!step_lost(channel)) {
    // step_lost() keeps a channel from being listed twice when several of its calls fail before
    // the list is handled.
    failed_channels_.push_back(channel);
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
  // The list is taken and emptied first, so a failure recorded while callers are leaving goes into
  // the next round. From here on step_lost() is false for these channels.
  const std::vector<int> channels = std::move(failed_channels_);
  failed_channels_.clear();
  for (const int ch : channels) {
    // at_channel() does no range check of its own.
    if (ch >= kChannelCount) continue;
    if (Connection* c = at_channel(ch)) lobby_.leave(*c, kStepLost);
  }
  // The stopping_ test matters: a second shut_down() stops the loop at once and would cut short
  // the grace for goodbyes.
  if (storage_failed_ && !stopping_) shut_down("storage failed in a call made for no user");
}

// The host is asked as well, because storage_failed_ is set on the loop and a failure after the
// loop has ended, such as while unloading modules, would not reach it.
int Board::exit_status() const {
  return storage_failed_ || (host_ != nullptr && host_->failed()) ? kExitStorageFailed : 0;
}

void Board::on_idle(Connection& c) {
  if (c.session.channel >= 0) {
    log_event(LogPriority::kInfo,
              fmt::format("time-out of {} on channel {}", c.session.userid, c.session.channel));
    lobby_.leave(c, "\nYou have been idle too long. Goodbye.\n");
  } else {
    log_event(LogPriority::kInfo, "time-out of a caller from " + c.address() + " before logon");
    lobby_.leave(c, "\nTime is up. Goodbye.\n");
  }
}

void Board::on_line(Connection& c, std::string line) {
  lobby_.on_line(c, std::move(line));
}

bool Board::claim_channel(Connection& c, int channel) {
  if (channel < 0 || channel >= kChannelCount || at_channel(channel) != nullptr) return false;
  at_channel(channel) = &c;
  return true;
}

// Frees the channel only if `c` holds it, so one connection cannot clear another's claim.
void Board::release_channel(Connection& c, int channel) {
  if (channel >= 0 && channel < kChannelCount && at_channel(channel) == &c) {
    at_channel(channel) = nullptr;
  }
}

// The place stays in places_, so the line remains counted until the connection closes.
void Board::logged_on(Connection& c) {
  if (const auto place = places_.find(&c); place != places_.end()) place->second.logged_on();
}

void Board::on_closed(Connection& c) {
  log_off(c);
  places_.erase(&c);
  // This may release the last reference, so `c` must not be used after it.
  connections_.erase(&c);
  // With the last connection gone, cancelling the grace timer and the signal wait lets the loop
  // run out of work instead of waiting out the three seconds.
  if (stopping_ && connections_.empty()) {
    stop_timer_.cancel();
    signals_.cancel();
  }
}

void Board::log_off(Connection& c) {
  const int ch = c.session.channel;
  if (ch < 0) return;
  // Marks the logoff as done: shut_down() logs everyone off and on_closed() calls this again,
  // which then returns early.
  c.session.channel = -1;
  at_channel(ch) = nullptr;
  // In its turn: whatever the user's earlier steps asked of the host comes first.
  host_thread_.run([ch, userid = c.session.userid](Host& host) { log_off_user(host, ch, userid); });
}

const std::string& Board::module_name(int module) const {
  static const std::string menu = "host menu";
  if (module < 0 || static_cast<std::size_t>(module) >= module_names_.size()) return menu;
  return module_names_[static_cast<std::size_t>(module)];
}

void Board::arm_clock(Host& host) {
  if (stopping_ || host.failed()) return;
  const std::int64_t now = host.clock().now();
  // An event 10 seconds off gives a wait of 10, one 3600 off gives 60, and one already 5 seconds
  // late gives 0. After a retry request the wait is 1 whatever is due.
  const std::int64_t next = host.next_event_time();
  const std::int64_t wait =
      clock_retry_ ? 1 : std::clamp<std::int64_t>(next - now, 0, kLongestClockWait);
  clock_retry_ = false;
  const auto at = asio::steady_timer::clock_type::now() + std::chrono::seconds(wait);
  // Set again only when the host's next event came sooner: this runs after every job, and a
  // timer that is set again costs a call into the kernel.
  if (clock_waiting_ && clock_timer_.expiry() <= at) return;
  clock_waiting_ = true;
  // Moving the expiry cancels a pending wait, whose handler then ends as aborted and leaves
  // clock_waiting_ set for the new one.
  clock_timer_.expires_at(at);
  clock_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // set again, or the board stopping
    clock_waiting_ = false;
    if (!ec) host_thread_.run([this](Host& h) { on_clock(h); });
  });
}

void Board::on_clock(Host& host) {
  if (stopping_ || host.failed()) return;
  bool ticked = false;
  try {
    const std::int64_t now = host.clock().now();
    if (now >= host.next_event_time()) {
      // Asked before tick(), which may move the next midnight on.
      const bool midnight = now >= host.next_midnight();
      const auto began = std::chrono::steady_clock::now();
      const std::int64_t rows_before = host.rows_changed();
      host.tick();
      ticked = true;
      if (midnight) {
        // Reached only if tick() did not throw, so a failed midnight run is not recorded as the
        // last one.
        last_midnight_ = now;
        last_midnight_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - began)
                                .count();
        log_event(LogPriority::kInfo,
                  fmt::format("midnight run: {} records written in {} ms",
                              host.rows_changed() - rows_before, last_midnight_ms_));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bbshost: the host's timers failed: %s\n", e.what());
    ticked = true;  // what failed may still be due: try again in a second, not at once
  }
  if (host.failed()) return;  // handle_failed_calls stops the board
  // Nothing moved on: the look at the clock after this job waits a second instead of spinning.
  clock_retry_ = ticked && host.next_event_time() <= host.clock().now();
}

void Board::shut_down(const std::string& why) {
  // A second call while stopping gives up on the orderly way and ends the loop.
  if (stopping_) {
    io_.stop();
    return;
  }
  log_event(LogPriority::kNotice, why + ": logging everyone off and stopping");
  // Set before anything is closed, so that handlers run from here on see it and neither accept
  // again nor arm the clock.
  stopping_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  if (door_) door_->close();
  for (const auto& fn : on_stopping_) fn();
  // All logoffs are queued in this pass, ahead of the unloading job below; the connections are
  // closed in a later pass, after their goodbye was written.
  for (auto& [raw, c] : connections_) {
    c->write_text("\nThe board is shutting down. Goodbye.\n");
    log_off(*c);
  }
  // After everyone's logoff. After a failed call made for no user the modules' memory may be
  // ahead of the files: none of their routines runs again, and a restart recovers.
  host_thread_.run([this](Host& host) {
    // Cancelled in a job because the timer belongs to the host thread. The arming after this job
    // does nothing, since stopping_ is set.
    clock_timer_.cancel();
    if (host.failed()) return;
    try {
      host.unload_modules();
    } catch (const std::exception& e) {
      log_event(LogPriority::kError, std::string("unloading the modules failed: ") + e.what());
    }
  });
  // Nobody is left to trigger the cancelling in on_closed(), and the grace timer is not set yet,
  // so only the signal wait has to go.
  if (connections_.empty()) {
    signals_.cancel();
    return;
  }
  for (auto& [raw, c] : connections_) c->close_after_flush();
  // A second signal, or clients too slow to take their goodbye, end the loop outright.
  signals_.async_wait([this](const boost::system::error_code& e, int) {
    if (!e) io_.stop();
  });
  stop_timer_.expires_after(kShutdownGrace);
  // When on_closed() cancels the timer, the error is set and the loop is left to finish by itself.
  stop_timer_.async_wait([this](const boost::system::error_code& e) {
    if (!e) io_.stop();
  });
}

}  // namespace bbs
