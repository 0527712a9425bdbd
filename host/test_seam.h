// test_seam.h: what the tests, the fuzz targets and the benchmarks do to a Host that the board
// never does. It is built only with -DBBS_INTERNALS=ON (host/test_seam.cc): the board's own
// libbbshost.so has none of it.
#ifndef BBSHOST_HOST_TEST_SEAM_H_
#define BBSHOST_HOST_TEST_SEAM_H_

#if !defined(BBS_INTERNALS)
#error "host/test_seam.h is only for a build with -DBBS_INTERNALS=ON"
#endif

#include <cstddef>
#include <memory>
#include <string>

#include "host/runtime.h"
#include "host/test_api.h"

namespace bbs {

struct BBS_TEST_API TestSeam {
  // Loads a module linked into this process, as Host::load_module does one from its library:
  // `entry` is called as its entry, and its definition file is read when there is one.
  static void load_module_entry(Host& host, const std::string& mdf_name, void (*entry)());

  // The timers set and the next midnight, kept to be put back by set_schedule while the same
  // modules stay loaded: a harness that runs many inputs from one start need not load the
  // modules again to undo what the timers that fired set.
  struct Schedule;
  static std::shared_ptr<const Schedule> schedule(const Host& host);
  static void set_schedule(Host& host, const Schedule& schedule);

  // How many files the data-file and message-file selection stacks hold; between calls, none
  // unless a routine left one selected.
  static std::size_t data_file_selection_depth(const Host& host);
  static std::size_t message_file_selection_depth(const Host& host);
};

}  // namespace bbs

#endif  // BBSHOST_HOST_TEST_SEAM_H_
