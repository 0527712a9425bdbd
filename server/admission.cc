/*
 * Shares out places among callers waiting to log on, callers on line and HTTP connections, and
 * picks who must go when a pool is full. A caller passes check_caller first, then takes a waiting
 * place with enter_caller, and logged_on moves that place to the on-line pool. HTTP connections go
 * straight to enter_http. Each Place refers to its entry in the shared State by id through a weak
 * pointer, so one that was evicted or has outlived the Admission simply turns false. Addresses are
 * compared in the form counting_key gives them.
 */
#include "server/admission.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "server/counting_key.h"

namespace bbs {

namespace {

enum class Pool { kWaiting, kOnLine, kHttp };

// Descriptors kept beyond the lines and the HTTP connections: listeners, the control socket and
// its clients, the database and its journal, the console, the reserve.
constexpr std::uint64_t kDescriptorMargin = 64;

}  // namespace

struct Admission::State {
  struct Entry {
    std::string address;
    Pool pool = Pool::kWaiting;
    std::chrono::steady_clock::time_point since;
    std::function<void()> evicted;
  };
  // By id, which grows with each place given out: on equal times the smaller id is the older.
  std::map<std::uint64_t, Entry> entries;
  // Starts at 1, so 0 can stand for no place. Ids are not reused, so a stale Place cannot free a
  // later holder's entry.
  std::uint64_t next_id = 1;
  // Indexed by Pool. Must match the entries: whatever adds, removes or moves an entry adjusts its
  // count too.
  std::size_t counts[3] = {0, 0, 0};

  std::size_t& count(Pool p) { return counts[static_cast<int>(p)]; }

  void remove(std::uint64_t id) {
    const auto it = entries.find(id);
    if (it == entries.end()) return;
    --count(it->second.pool);
    entries.erase(it);
  }

  std::size_t from(Pool pool, const std::string& address) const {
    std::size_t n = 0;
    for (const auto& [id, e] : entries) n += e.pool == pool && e.address == address ? 1U : 0U;
    return n;
  }

  // The oldest entry of `pool` from the address that holds the most of it, counting one more for
  // `newcomer`; ties go to the address whose oldest is older. 0 when the pool is empty.
  std::uint64_t victim(Pool pool, const std::string& newcomer) const {
    struct Holder {
      std::size_t count = 0;
      std::uint64_t oldest = 0;
    };
    std::map<std::string, Holder> holders;
    for (const auto& [id, e] : entries) {
      if (e.pool != pool) continue;
      Holder& h = holders[e.address];
      ++h.count;
      if (h.oldest == 0 || older(id, h.oldest)) h.oldest = id;
    }
    // With A holding 3 and B holding 2, a newcomer from B makes it 3 to 3, and the address whose
    // oldest entry is older loses that entry. A newcomer whose address holds nothing yet adds no
    // holder.
    if (auto it = holders.find(newcomer); it != holders.end()) ++it->second.count;
    const Holder* best = nullptr;
    for (const auto& [address, h] : holders) {
      if (h.oldest == 0) continue;
      if (best == nullptr || h.count > best->count ||
          (h.count == best->count && older(h.oldest, best->oldest))) {
        best = &h;
      }
    }
    return best == nullptr ? 0 : best->oldest;
  }

  bool older(std::uint64_t a, std::uint64_t b) const {
    const auto& ea = entries.at(a).since;
    const auto& eb = entries.at(b).since;
    return ea != eb ? ea < eb : a < b;
  }

  // Takes the place of `id` for a newcomer; its holder hears so once the counts are right.
  std::function<void()> evict(std::uint64_t id) {
    const auto it = entries.find(id);
    if (it == entries.end()) return {};
    // Moved out first, since remove() destroys the entry together with its callback.
    std::function<void()> tell = std::move(it->second.evicted);
    remove(id);
    return tell;
  }
};

Admission::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Admission::Place& Admission::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The place held so far is given back before the other one is taken over.
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Admission::Place::operator bool() const {
  const std::shared_ptr<State> s = state_.lock();
  return s && s->entries.count(id_) > 0;
}

// Gives the place back without running the eviction callback. After an eviction the id is no
// longer found, so nothing is counted down twice.
void Admission::Place::reset() {
  if (const std::shared_ptr<State> s = state_.lock()) s->remove(id_);
  state_.reset();
  id_ = 0;
}

void Admission::Place::logged_on() {
  const std::shared_ptr<State> s = state_.lock();
  if (!s) return;
  const auto it = s->entries.find(id_);
  // A second call, or one after an eviction, changes nothing.
  if (it == s->entries.end() || it->second.pool != Pool::kWaiting) return;
  --s->count(Pool::kWaiting);
  ++s->count(Pool::kOnLine);
  it->second.pool = Pool::kOnLine;
  // Victims are sought only among waiting and HTTP entries, so an on-line caller no longer needs
  // the callback.
  it->second.evicted = nullptr;
}

// Until this is called an eviction is silent. On a place already lost, fn is dropped without being
// run.
void Admission::Place::on_evicted(std::function<void()> fn) {
  const std::shared_ptr<State> s = state_.lock();
  if (!s) return;
  const auto it = s->entries.find(id_);
  if (it != s->entries.end()) it->second.evicted = std::move(fn);
}

Admission::Admission(AdmissionPolicy policy, Clock clock, Dice dice)
    : policy_(policy),
      state_(std::make_shared<State>()),
      clock_(std::move(clock)),
      dice_(std::move(dice)) {}

Admission::~Admission() = default;

std::string Admission::check_caller(const std::string& caller) {
  const std::string address = counting_key(caller);
  State& s = *state_;
  const std::size_t on_line = s.count(Pool::kOnLine);
  const std::size_t waiting = s.count(Pool::kWaiting);
  // Returning here when all lines are taken also keeps the unsigned lines - on_line below from
  // wrapping.
  if (on_line >= policy_.lines || policy_.max_waiting == 0) {
    return "All lines are busy. Please call again later.\n";
  }
  const std::size_t mine = s.from(Pool::kWaiting, address);
  if (mine >= policy_.max_waiting_per_address) {
    return "Too many connections from your address are not logged on yet. Try again later.\n";
  }
  // Only an address that already waits is dropped early: a newcomer always gets in.
  const std::size_t full = std::min(policy_.max_waiting, policy_.lines - on_line);
  if (mine > 0 && waiting >= policy_.early_drop_start) {
    // Stays 100 once the waiting pool is full, or when full leaves no room above early_drop_start
    // for a slope.
    int chance = 100;
    if (waiting < full && full > policy_.early_drop_start) {
      const auto span = static_cast<double>(full - policy_.early_drop_start);
      const auto into = static_cast<double>(waiting - policy_.early_drop_start);
      const int rate = std::clamp(policy_.early_drop_percent, 0, 100);
      // The chance climbs in a straight line from the configured rate to 100. With a start of 10,
      // full at 20, a rate of 30 and 15 waiting, it is 30 + 70 * 5 / 10 = 65, so a draw below 65
      // refuses the caller.
      chance = rate + static_cast<int>((100 - rate) * into / span);
    }
    if (dice_() < chance) {
      return "The board is busy with callers logging on. Please call again in a minute.\n";
    }
  }
  return {};
}

Admission::Place Admission::enter_caller(const std::string& caller) {
  const std::string address = counting_key(caller);
  State& s = *state_;
  std::vector<std::function<void()>> told;
  // Expects check_caller to have passed just before: with more callers on line than lines the
  // subtraction would wrap, and with none free every waiting caller would be evicted.
  const std::size_t full = std::min(policy_.max_waiting, policy_.lines - s.count(Pool::kOnLine));
  // The second test ends the loop when full is 0: an empty pool has no victim, and evicting id 0
  // removes nothing.
  while (s.count(Pool::kWaiting) >= full && s.count(Pool::kWaiting) > 0) {
    told.push_back(s.evict(s.victim(Pool::kWaiting, address)));
  }
  const std::uint64_t id = s.next_id++;
  s.entries.emplace(id, State::Entry{address, Pool::kWaiting, clock_(), nullptr});
  ++s.count(Pool::kWaiting);
  Place place(state_, id);
  // Callbacks run last, when the newcomer is already counted, so one that resets its own Place or
  // asks for the counts finds them consistent.
  for (const auto& fn : told) {
    if (fn) fn();
  }
  return place;
}

Admission::Place Admission::enter_http(const std::string& caller) {
  const std::string address = counting_key(caller);
  State& s = *state_;
  // The empty Place tests false, which tells the caller it was refused. Past this line a full pool
  // has at least one entry, so the loop below finds a victim each time.
  if (policy_.max_http == 0) return {};
  std::vector<std::function<void()>> told;
  while (s.count(Pool::kHttp) >= policy_.max_http) {
    told.push_back(s.evict(s.victim(Pool::kHttp, address)));
  }
  const std::uint64_t id = s.next_id++;
  s.entries.emplace(id, State::Entry{address, Pool::kHttp, clock_(), nullptr});
  ++s.count(Pool::kHttp);
  Place place(state_, id);
  for (const auto& fn : told) {
    if (fn) fn();
  }
  return place;
}

std::size_t Admission::waiting() const {
  return state_->count(Pool::kWaiting);
}

std::size_t Admission::waiting_from(const std::string& address) const {
  return state_->from(Pool::kWaiting, counting_key(address));
}

std::size_t Admission::on_line() const {
  return state_->count(Pool::kOnLine);
}

std::size_t Admission::http() const {
  return state_->count(Pool::kHttp);
}

std::size_t http_cap_within(std::size_t wanted, std::size_t lines, std::uint64_t descriptor_limit) {
  // With 100 lines, 164 descriptors are spoken for: a limit of 1024 leaves 860 for HTTP, and a
  // smaller wanted is returned unchanged.
  const std::uint64_t taken = lines + kDescriptorMargin;
  // Also covers a limit of 0, which descriptor_limit() returns when it cannot read the real one.
  if (descriptor_limit <= taken) return std::min<std::size_t>(wanted, 16);
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, descriptor_limit - taken));
}

}  // namespace bbs
