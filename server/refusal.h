// refusal.h: what a caller turned away at the door is sent, and how the board lets go of it.
// The text counts among the output waiting for every caller (the board's cap) for as long as the
// board holds it; a refusal that would pass the cap is not sent at all, the connection closed
// bare.
#ifndef BBSHOST_SERVER_REFUSAL_H_
#define BBSHOST_SERVER_REFUSAL_H_

#include "server/asio_include.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace bbs {

// Bytes the board holds for a caller who is no connection of its own, counted in a tally until
// the holder lets go (destroyed or reset). Empty when default-made or refused by the tally.
class HeldOutput {
 public:
  HeldOutput() = default;
  HeldOutput(std::shared_ptr<std::size_t> tally, std::size_t bytes)
      : tally_(std::move(tally)), bytes_(bytes) {
    *tally_ += bytes_;
  }
  ~HeldOutput() { reset(); }
  HeldOutput(HeldOutput&& other) noexcept
      : tally_(std::move(other.tally_)), bytes_(std::exchange(other.bytes_, 0)) {}
  HeldOutput& operator=(HeldOutput&& other) noexcept {
    if (this != &other) {
      reset();
      tally_ = std::move(other.tally_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  explicit operator bool() const { return tally_ != nullptr; }
  void reset() {
    if (tally_) *tally_ -= bytes_;
    tally_.reset();
    bytes_ = 0;
  }

 private:
  std::shared_ptr<std::size_t> tally_;
  std::size_t bytes_ = 0;
};

// The refusals on their way to callers over TCP (telnet, SSH) and the bytes they hold.
class Refusals {
 public:
  // Holds `bytes` more, or gives an empty HeldOutput when `others` (the output waiting for the
  // connections) and what refusals hold already leave no room for them under `cap`.
  HeldOutput hold(std::size_t bytes, std::size_t others, std::size_t cap);
  // What the refusals on their way hold.
  std::size_t held() const { return *held_; }

  // Sends `wire` (the text as it goes on the wire) and closes. Closed on input not yet read,
  // the connection would be reset, and a client still reading could lose the reason behind it;
  // so the client is given a moment to hang up first while what it sends is read and dropped, a
  // few at a time. `end_of_stream`: the end is sent after the text, for a client that waits for
  // it (telnet's); else the client is left to hang up on the text (SSH's, whose client could
  // take the end for the reason). Without `held` (no room under the cap) the connection is
  // closed unanswered.
  void send(asio::ip::tcp::socket socket, std::string wire, HeldOutput held, bool end_of_stream);

  // Refused connections waiting for their clients to hang up.
  int lingering() const { return *lingering_; }

 private:
  std::shared_ptr<std::size_t> held_ = std::make_shared<std::size_t>(0);
  std::shared_ptr<int> lingering_ = std::make_shared<int>(0);
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_REFUSAL_H_
