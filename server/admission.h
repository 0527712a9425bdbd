// admission.h: who may come in, decided as a connection is accepted, before it costs a thread,
// a session or a buffer; one count for every transport.
//
// Two pools. Callers (telnet, SSH, the terminal page) hold one of the board's lines each; while
// not logged on yet they wait in a pool of their own, capped per address and board-wide, with an
// early drop between a start and the full pool (as a server that takes logons from the open
// internet drops unauthenticated connections at random once a threshold is passed). A caller
// who logs on keeps the line for good: no newcomer takes it. When the waiting pool is full, a
// newcomer from an address with none waiting takes the place of the oldest waiting connection
// of the address holding the most, so that a flood from many addresses keeps no newcomer out.
// HTTP connections that are not callers' WebSockets are capped apart, the same way: at the cap
// a new one takes the place of the oldest of the address holding the most.
//
// Addresses are counted by their counting_key (an IPv6 address by its /64). Every call is made on
// the board's loop. A Place may outlive the Admission that gave it out.
#ifndef BBSHOST_SERVER_ADMISSION_H_
#define BBSHOST_SERVER_ADMISSION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bbs {

struct AdmissionPolicy {
  std::size_t lines = 256;       // callers' connections, logged on or not
  std::size_t max_waiting = 64;  // of them not logged on yet (the full pool)
  std::size_t max_waiting_per_address = 4;
  // From this many waiting on, a caller whose address already has one waiting is refused at
  // random: early_drop_percent of them at the start, rising evenly to all at the full pool.
  std::size_t early_drop_start = 32;
  int early_drop_percent = 30;
  std::size_t max_http = 512;  // HTTP connections that are not callers' WebSockets
};

class Admission {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A whole number from 0 to 99, drawn afresh for each early drop.
  using Dice = std::function<int()>;

  struct State;

  // A place held in a pool, given back when destroyed or reset. Empty when default-made or
  // taken by a newcomer.
  class Place {
   public:
    Place() = default;
    ~Place() { reset(); }
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    explicit operator bool() const;
    void reset();
    // The caller logged on: the place leaves the waiting pool and is taken by no newcomer.
    void logged_on();
    // Runs `fn` (once) when a newcomer takes this place; the holder then closes its connection.
    // It runs inside the newcomer's enter call, once the counts are right again.
    void on_evicted(std::function<void()> fn);

   private:
    friend class Admission;
    Place(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  Admission(AdmissionPolicy policy, Clock clock, Dice dice);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Why a caller from `address` is turned away, as the text for the caller, or empty when it may
  // come in: every line held by callers on line, too many of its connections waiting, or an early
  // drop. Draws the dice; enter_caller() takes the place it allowed.
  std::string check_caller(const std::string& address);
  // A place in the waiting pool for a caller check_caller() let in, at once, before anything
  // else runs on the loop; when the pool is full, the place of the oldest waiting connection of
  // the address holding the most (counting this one) is taken.
  Place enter_caller(const std::string& address);
  // A place for an HTTP connection; at the cap, the place of the oldest connection of the address
  // holding the most (counting this one). Empty only when the cap is 0.
  Place enter_http(const std::string& address);

  std::size_t waiting() const;
  std::size_t waiting_from(const std::string& address) const;
  std::size_t on_line() const;
  std::size_t http() const;
  const AdmissionPolicy& policy() const { return policy_; }

 private:
  AdmissionPolicy policy_;
  std::shared_ptr<State> state_;
  Clock clock_;
  Dice dice_;
};

// The HTTP cap that leaves room, under a limit of `descriptor_limit` open descriptors, for every
// line, the listeners, the data files and a margin: `wanted`, or less.
std::size_t http_cap_within(std::size_t wanted, std::size_t lines, std::uint64_t descriptor_limit);

}  // namespace bbs

#endif  // BBSHOST_SERVER_ADMISSION_H_
