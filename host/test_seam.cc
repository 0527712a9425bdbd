// The test seam (test_seam.h): built into libbbshost.so only with -DBBS_INTERNALS=ON.
#include "host/test_seam.h"

#include <cstdint>
#include <vector>

#include "host/host_impl.h"

namespace bbs {

// Reaches into a Host's private state so that a harness can load a linked-in module, copy and
// restore its timers, and read how deep its file-selection stacks are.
void TestSeam::load_module_entry(Host& host, const std::string& mdf_name, void (*entry)()) {
  host.impl_->load_linked_module(mdf_name, entry);
}

struct TestSeam::Schedule {
  std::vector<Timer> timers;
  std::uint64_t timer_sequence;
  std::int64_t next_midnight;
};

std::shared_ptr<const TestSeam::Schedule> TestSeam::schedule(const Host& host) {
  const Host::Impl& impl = *host.impl_;
  return std::make_shared<const Schedule>(
      Schedule{impl.timers, impl.timer_sequence, impl.next_midnight});
}

// The sequence counter goes back too, so timers set after a restore get the same numbers each time
// and ties on due time break alike.
void TestSeam::set_schedule(Host& host, const Schedule& schedule) {
  Host::Impl& impl = *host.impl_;
  impl.timers = schedule.timers;
  impl.timer_sequence = schedule.timer_sequence;
  impl.next_midnight = schedule.next_midnight;
}

std::size_t TestSeam::data_file_selection_depth(const Host& host) {
  return host.impl_->data_file_selection.size();
}

std::size_t TestSeam::message_file_selection_depth(const Host& host) {
  return host.impl_->message_file_selection.size();
}

}  // namespace bbs
