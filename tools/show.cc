#include "tools/show.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "host/runtime.h"

namespace bbs {

bool set_field_text(char* field, std::size_t size, std::string_view text) {
  if (text.size() >= size || text.find('\0') != std::string_view::npos) return false;
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
  return true;
}

std::string iso_date(PackedDate date) {
  return fmt::format("{:04}-{:02}-{:02}", (date >> 9) + 1980, (date >> 5) & 0x0f, date & 0x1f);
}

std::string account_line(std::string_view prefix, const AccountRecord& record) {
  // Copies: the record is packed, and fmt takes its arguments by reference.
  const unsigned flags = record.flags;
  const unsigned days = record.days;
  const std::int32_t credits = record.credits;
  return fmt::format("{} {} class={} flags=0x{:04x} days={} credits={}", prefix,
                     field_text(record.userid), field_text(record.class_name), flags, days,
                     credits);
}

std::optional<std::int64_t> parse_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
  }
  return negative ? -value : value;
}

std::vector<std::string> split_keys(std::string_view text) {
  std::vector<std::string> keys;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view key = text.substr(0, comma);
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (!key.empty()) keys.emplace_back(key);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

const char* vacation_state(const vacat::VacationRecord& vacation, PackedDate today) {
  if (today >= vacation.end_date) return "ended, not yet swept";
  return vacation.begun != 0 ? "running" : "planned";
}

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

std::vector<vacat::VacationRecord> read_vacations(Host& host) {
  return read_records<vacat::VacationRecord>(host, "hbkvacat.dat");
}

std::vector<vacat::SweepStamp> read_stamps(Host& host) {
  return read_records<vacat::SweepStamp>(host, "hbkvdate.dat");
}

}  // namespace bbs
