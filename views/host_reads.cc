// host_reads.cc: the module's files read through the host, for the process that is the board.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "data/records.h"
#include "views/views.h"

namespace bbs {
namespace {

// Walks a data file with get-first and get-next-greater, as a module would, as one host read:
// a query that fails (which the service tells as "no record") fails the read, which throws,
// so that a listing is whole or an error, never a part of the file taken for all of it.
template <class Record>
std::vector<Record> read_records(Host& host, const char* name) {
  std::vector<Record> records;
  // A file no module has made yet holds nothing; a read never makes it.
  if (!host.has_data_file(name)) return records;
  bool opened = true;
  // A file the module holds open comes back as the same handle; each open needs its own close,
  // so closing ours leaves the module's open.
  host.run_call(CallKind::kHostRead, -1, [&] {
    DataFile* file = open_data_file(name, static_cast<int>(sizeof(Record)));
    if (file == nullptr) {
      opened = false;
      return;
    }
    select_data_file(file);
    Record record{};
    int found = query_data_file(&record, nullptr, 0, kGetFirst, 0);
    while (found != 0) {
      records.push_back(record);
      char key[kUseridSize] = {};
      std::memcpy(key, &record, std::min(sizeof(Record), sizeof(key) - 1));
      found = query_data_file(&record, key, 0, kGetNextGreater, 0);
    }
    restore_data_file();
    close_data_file(file);
  });
  if (!opened) throw HostError(fmt::format("{}: cannot be opened", name));
  return records;
}

}  // namespace

std::vector<Vacation> read_vacations(Host& host) {
  std::vector<Vacation> out;
  for (const vacat::VacationRecord& v : read_records<vacat::VacationRecord>(host, kVacationFile)) {
    out.push_back({field_text(v.userid, sizeof(v.userid)), v.start_date, v.end_date, v.begun != 0,
                   v.keep_flag != 0});
  }
  return out;
}

std::vector<SweepStamp> read_sweep_stamps(Host& host) {
  std::vector<SweepStamp> out;
  for (const vacat::SweepStamp& s : read_records<vacat::SweepStamp>(host, kSweepStampFile)) {
    out.push_back({s.stamp_key, s.sweep_date});
  }
  return out;
}

}  // namespace bbs
