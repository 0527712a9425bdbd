// Time: timers set by modules, user hooks, and the daily midnight.
#include <algorithm>
#include <vector>

#include "host/host_impl.h"
#include "host/internal.h"

namespace bbs {
namespace {

void run_midnight(Host& host, Host::Impl& impl) {
  for (std::size_t m = 0; m < impl.modules.size(); ++m) {
    ModuleTable* table = impl.modules[m].table;
    if (table == nullptr || table->midnight == nullptr) continue;
    impl.call(CallKind::kModuleForNoUser, kNoChannel, static_cast<int>(m),
              [&] { table->midnight(); });
  }
  for (int c = 0; c < kChannelCount; ++c) {
    if (impl.channel_at(c).online) host.run_user_hooks(c);
  }
}

std::vector<Timer>::iterator earliest_timer(std::vector<Timer>& timers) {
  return std::min_element(timers.begin(), timers.end(), [](const Timer& a, const Timer& b) {
    return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
  });
}

}  // namespace

void Host::clock_jumped() {
  impl_->next_midnight = next_local_midnight(impl_->now());
}

std::int64_t Host::next_event_time() const {
  std::int64_t next = impl_->next_midnight;
  for (const Timer& t : impl_->timers) next = std::min(next, t.due);
  return next;
}

void Host::tick() {
  Impl& impl = *impl_;
  for (;;) {
    const std::int64_t now = impl.now();
    auto timer = earliest_timer(impl.timers);
    const bool timer_due = timer != impl.timers.end() && timer->due <= now;
    if (impl.next_midnight <= now && (!timer_due || impl.next_midnight <= timer->due)) {
      // However many days went by, the next midnight is the one after today.
      impl.next_midnight = next_local_midnight(now);
      run_midnight(*this, impl);
      continue;
    }
    if (!timer_due) return;
    const Timer fired = *timer;
    impl.timers.erase(timer);
    impl.call(CallKind::kModuleForNoUser, kNoChannel, fired.module, [&] { fired.routine(); });
  }
}

}  // namespace bbs

extern "C" {

void schedule_routine(int seconds, void (*routine)()) noexcept {
  bbs::guard_service("schedule_routine", [&] {
    bbs::Host::Impl* host = bbs::running_host();
    if (host == nullptr || routine == nullptr) return;
    // At least one second, so that a routine that sets itself again cannot hold the host in one
    // tick for ever.
    const std::int64_t delay = std::max(seconds, 1);
    host->timers.push_back(
        {host->now() + delay, host->timer_sequence++, routine, host->calling_module});
  });
}

int host_add_user_hook(void (*routine)()) noexcept {
  return bbs::guard_service("host_add_user_hook", 0, [&] {
    bbs::Host::Impl* host = bbs::running_host();
    if (host == nullptr || routine == nullptr) return 0;
    host->user_hooks.push_back({routine, host->calling_module});
    return 1;
  });
}

}  // extern "C"
