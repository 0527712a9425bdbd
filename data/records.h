// records.h: the layouts of the module's own records, as its data files hold them.
#ifndef BBSHOST_DATA_RECORDS_H_
#define BBSHOST_DATA_RECORDS_H_

#include <cstddef>
#include <cstdint>

#include "host/bbshost.h"

namespace vacat {

inline constexpr int kVacationRecordLength = 36;
inline constexpr int kSweepStampLength = 4;

// One vacation, planned or running; a record of hbkvacat.dat, keyed by userid.
#pragma pack(push, 1)
struct VacationRecord {
  char userid[kUseridSize];  // as the account record writes it
  PackedDate start_date;     // first day of the vacation
  PackedDate end_date;       // the day on which it is over
  std::uint8_t begun;        // 1 once the sweep has started it
  std::uint8_t keep_flag;    // non-zero: the sweep leaves the account's vacation bit at the end
};

// The date of the last daily sweep; the only record of hbkvdate.dat.
struct SweepStamp {
  std::uint16_t stamp_key;  // always 0
  PackedDate sweep_date;
};
#pragma pack(pop)
static_assert(sizeof(VacationRecord) == kVacationRecordLength);
static_assert(offsetof(VacationRecord, start_date) == 30);
static_assert(offsetof(VacationRecord, end_date) == 32);
static_assert(offsetof(VacationRecord, begun) == 34);
static_assert(offsetof(VacationRecord, keep_flag) == 35);
static_assert(sizeof(SweepStamp) == kSweepStampLength);
static_assert(offsetof(SweepStamp, sweep_date) == 2);

}  // namespace vacat

#endif  // BBSHOST_DATA_RECORDS_H_
