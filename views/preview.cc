// preview.cc: what a sweep did, from two snapshots of the board walked side by side in key
// order, a page at a time.
#include <fmt/format.h>

#include <cstring>
#include <set>

#include "data/records.h"
#include "views/keys.h"
#include "views/views.h"

namespace bbs {
namespace {

constexpr std::size_t kPage = 512;
constexpr int kAccountLength = static_cast<int>(sizeof(AccountRecord));

// A data file of one reader walked in key order, a page of records held at a time.
class Cursor {
 public:
  Cursor(DatabaseReader& reader, const char* file, int record_length)
      : reader_(reader), file_(file), record_length_(record_length) {
    // The first page is loaded here, so done() and key() hold from the start, even for an empty
    // file.
    fill();
  }

  bool done() const { return at_ == rows_.size(); }
  // The reference lasts until next() or a seek() moves this cursor on: a refill clears the rows
  // behind it. Call it only while done() is false.
  const std::string& key() const { return rows_[at_].first; }
  const std::string& data() const { return rows_[at_].second; }
  void next() {
    if (++at_ == rows_.size() && !ended_) fill();
  }
  // Steps on to the first record whose key is not before `key`; whether it is `key`.
  bool seek(std::string_view key) {
    while (!done() && compare_folded(this->key(), key) < 0) next();
    // On a miss the cursor rests on the next greater key, which a later seek may still want. It
    // never steps back, so callers must seek in ascending key order.
    return !done() && compare_folded(this->key(), key) == 0;
  }

 private:
  void fill() {
    // Copies the last key before the rows are cleared; the flag then starts the walk past that
    // key, so no record comes twice.
    const DatabaseReader::From from{rows_.empty() ? std::string() : rows_.back().first,
                                    !rows_.empty()};
    rows_.clear();
    at_ = 0;
    reader_.walk(file_, record_length_, from, [&](std::string_view k, std::string_view d) {
      rows_.emplace_back(k, d);
      return rows_.size() < kPage;
    });
    // A short page means the file is used up. With exactly 512 records the first page is full, so
    // next() fills once more, gets no rows, and done() turns true as 0 == 0.
    ended_ = rows_.size() < kPage;
  }

  DatabaseReader& reader_;
  const char* file_;
  int record_length_;
  std::vector<std::pair<std::string, std::string>> rows_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

vacat::VacationRecord vacation_of(const std::string& data) {
  vacat::VacationRecord v{};
  // Data shorter than the record leaves the remaining fields zero; longer data is cut off at the
  // record's size.
  std::memcpy(&v, data.data(), std::min(data.size(), sizeof(v)));
  return v;
}

AccountRecord account_of(const std::string& data) {
  AccountRecord a{};
  std::memcpy(&a, data.data(), std::min(data.size(), sizeof(a)));
  return a;
}

}  // namespace

std::string sweep_report(DatabaseReader& before, DatabaseReader& after,
                         const std::vector<ClassRecord>& classes,
                         const std::vector<std::string>& audit) {
  std::set<std::string, std::less<>> class_names;
  for (const ClassRecord& c : classes) class_names.insert(field_text(c.name, sizeof(c.name)));
  std::string report;
  // All three passes see `after` in one state. `before` gets no snapshot here, since its caller
  // already holds one open.
  after.snapshot([&] {
    {
      Cursor now(after, kVacationFile, vacat::kVacationRecordLength);
      for (Cursor was(before, kVacationFile, vacat::kVacationRecordLength); !was.done();
           was.next()) {
        const vacat::VacationRecord v = vacation_of(was.data());
        const std::string& userid = was.key();
        const std::string dates =
            fmt::format("{} to {}", iso_date(v.start_date), iso_date(v.end_date));
        // A vacation that is gone afterwards has ended; its dates can only come from the record
        // before the sweep.
        if (!now.seek(userid)) {
          report += fmt::format("ends      {:<29} {}\n", escape_output(userid), dates);
        } else if (v.begun == 0 && vacation_of(now.data()).begun != 0) {
          report += fmt::format("begins    {:<29} {}\n", escape_output(userid), dates);
        }
      }
    }
    {
      Cursor was(before, kAccountFile, kAccountLength);
      for (Cursor now(after, kAccountFile, kAccountLength); !now.done(); now.next()) {
        const std::string& userid = now.key();
        // An account without an earlier record has nothing to be compared with.
        if (!was.seek(userid)) continue;
        const AccountRecord from = account_of(was.data());
        const AccountRecord to = account_of(now.data());
        // As int, the difference keeps its sign: 30 to 37 prints "+7 days (30 -> 37)", 5 to 2
        // prints "-3 days (5 -> 2)".
        const int days_from = from.days;
        const int days_to = to.days;
        if (days_to != days_from) {
          report += fmt::format("credited  {:<29} {:+} days ({} -> {})\n", escape_output(userid),
                                days_to - days_from, days_from, days_to);
        }
        const unsigned flags_from = from.flags;
        const unsigned flags_to = to.flags;
        if (flags_from != flags_to) {
          report += fmt::format("flags     {:<29} 0x{:04x} -> 0x{:04x}\n", escape_output(userid),
                                flags_from, flags_to);
        }
      }
    }
    // One forward pass over the accounts serves every vacation, because both files are walked in
    // the same folded key order.
    Cursor account(after, kAccountFile, kAccountLength);
    for (Cursor v(after, kVacationFile, vacat::kVacationRecordLength); !v.done(); v.next()) {
      const std::string& userid = v.key();
      if (!account.seek(userid)) {
        report += fmt::format("missing   account {} (of a vacation)\n", escape_output(userid));
        // Without the account there is no class name to look up.
        continue;
      }
      const AccountRecord a = account_of(account.data());
      const std::string class_name = field_text(a.class_name, sizeof(a.class_name));
      if (!class_names.contains(class_name)) {
        report += fmt::format("missing   class \"{}\" (of {})\n", escape_output(class_name),
                              escape_output(userid));
      }
    }
  });
  for (const std::string& entry : audit) report += "audit     " + entry + "\n";
  // Audit entries count as something to tell, so this line appears only when they are absent too.
  return report.empty() ? "nothing changes\n" : report;
}

}  // namespace bbs
