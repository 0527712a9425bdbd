// Local midnights, dates and times in zones whose clocks change, and the host's midnight there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/host_env.h"

namespace bbs::testing {
namespace {

TEST(Clock, NextLocalMidnightOnDaysTheClocksChange) {
  static const struct {
    const char* tz;
    std::int64_t from;      // a moment of the day before
    std::int64_t midnight;  // the first second of the next local day
  } cases[] = {
      {"UTC", utc(2024, 2, 28, 12), utc(2024, 2, 29)},
      {"Europe/Berlin", utc(2024, 3, 30, 11), utc(2024, 3, 30, 23)},  // still CET
      {"Europe/Berlin", utc(2024, 3, 31, 10), utc(2024, 3, 31, 22)},  // CEST from 02:00
      {"Europe/Berlin", utc(2024, 10, 27, 11), utc(2024, 10, 27, 23)},
      {"Europe/Berlin", utc(2024, 10, 26, 23), utc(2024, 10, 27, 23)},  // just after one
      {"America/New_York", utc(2024, 3, 10, 16), utc(2024, 3, 11, 4)},
      {"America/New_York", utc(2024, 11, 2, 16), utc(2024, 11, 3, 4)},
      {"America/New_York", utc(2024, 11, 3, 17), utc(2024, 11, 4, 5)},
      // Midnight itself skipped: the day begins at 01:00.
      {"America/Sao_Paulo", utc(2018, 11, 3, 15), utc(2018, 11, 4, 3)},
      // The clocks go back from midnight to 23:00: the next day begins when that hour has been
      // lived twice, also when asked from inside it.
      {"America/Sao_Paulo", utc(2019, 2, 16, 15), utc(2019, 2, 17, 3)},
      {"America/Sao_Paulo", utc(2019, 2, 17, 2, 30), utc(2019, 2, 17, 3)},
  };
  for (const auto& c : cases) {
    TzScope tz(c.tz);
    EXPECT_EQ(next_local_midnight(c.from), c.midnight) << c.tz << " " << local_time_text(c.from);
  }
}

TEST(Clock, LocalDatesAndTexts) {
  TzScope tz("America/New_York");
  EXPECT_EQ(local_time_text(utc(2024, 7, 4, 3, 5)), "2024-07-03 23:05:00");
  EXPECT_EQ(packed_date_of(utc(2024, 7, 4, 3, 5)), ((2024 - 1980) << 9) | (7 << 5) | 3);
  EXPECT_EQ(packed_date_of(utc(1975, 1, 1, 12)), (1 << 5) | 1);  // before 1980: its first day
  EXPECT_EQ(local_time_at(2024, 7, 3, 23, 5), utc(2024, 7, 4, 3, 5));
  EXPECT_EQ(local_time_at(2024, 2, 29), utc(2024, 2, 29, 5));
  EXPECT_EQ(local_time_at(2023, 2, 29), std::nullopt);  // no such day
  EXPECT_EQ(local_time_at(2024, 4, 31), std::nullopt);
}

// Stepping the clock from event to event for a week around a change: one midnight each day,
// each at local midnight.
TEST(Clock, TheHostsMidnightRunsOncePerLocalDayAcrossChanges) {
  static const struct {
    const char* tz;
    std::int64_t start;
  } cases[] = {
      {"Europe/Berlin", utc(2024, 3, 28, 12)},
      {"Europe/Berlin", utc(2024, 10, 24, 12)},
      {"America/New_York", utc(2024, 3, 7, 17)},
      {"America/New_York", utc(2024, 10, 31, 16)},
  };
  for (const auto& c : cases) {
    HostEnv env(c.start, c.tz);
    Host& host = env.start();
    host.load_module("RECORDER");
    std::vector<std::string> midnights;
    const std::int64_t end = c.start + 7 * 86400;
    while (host.next_event_time() <= end) {
      env.clock.set(host.next_event_time());
      host.tick();
      for (const std::string& line : env.events.take()) {
        if (line == "midnight") midnights.push_back(local_time_text(env.clock.now()));
      }
    }
    ASSERT_EQ(midnights.size(), 7u) << c.tz;
    for (std::size_t i = 0; i < midnights.size(); ++i) {
      EXPECT_EQ(midnights[i].substr(11), "00:00:00") << c.tz << " " << midnights[i];
      EXPECT_EQ(midnights[i].substr(0, 10),
                local_time_text(c.start + static_cast<std::int64_t>(i + 1) * 86400).substr(0, 10))
          << c.tz;
    }
  }
}

}  // namespace
}  // namespace bbs::testing
