// preview.h: what a sweep does, told from the data before and after it, so that a preview run
// on a copy and the real sweep are described by the same words.
#ifndef BBSHOST_TOOLS_PREVIEW_H_
#define BBSHOST_TOOLS_PREVIEW_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "data/records.h"
#include "host/bbshost.h"

namespace bbs {

class Host;

struct SweepSnapshot {
  std::map<std::string, AccountRecord> accounts;  // by user-ID
  std::set<std::string> classes;
  std::vector<vacat::VacationRecord> vacations;  // in key order
};

// Reads what a sweep may change. Throws HostError when the vacation file cannot be opened.
SweepSnapshot take_snapshot(Host& host);

// The lines of a sweep's report: vacations that began and ended, days credited per account,
// accounts and classes that vacations still there lack, then `audit` (the sweep's own entries,
// "BRIEF | DETAIL"). "nothing changes" when there is nothing to tell.
std::string sweep_report(const SweepSnapshot& before, const SweepSnapshot& after,
                         const std::vector<std::string>& audit);

}  // namespace bbs

#endif  // BBSHOST_TOOLS_PREVIEW_H_
