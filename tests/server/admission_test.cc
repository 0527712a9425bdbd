// Admission on its own: the caps, the early drop and which place a newcomer takes, on a clock
// and dice the test sets.
#include "server/admission.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bbs {
namespace {

using namespace std::chrono_literals;

class AdmissionTest : public ::testing::Test {
 protected:
  Admission make(AdmissionPolicy policy) {
    return Admission(
        policy, [this] { return now_; }, [this] { return dice_; });
  }
  // A caller let in at the time `at` (seconds on the test's clock), told when evicted.
  Admission::Place enter(Admission& a, const std::string& address, int at = 0) {
    now_ = std::chrono::steady_clock::time_point(std::chrono::seconds(at));
    EXPECT_EQ(a.check_caller(address), "") << address << " at " << at;
    Admission::Place p = a.enter_caller(address);
    const std::string name = address + "@" + std::to_string(at);
    p.on_evicted([this, name] { evicted_.push_back(name); });
    return p;
  }

  std::chrono::steady_clock::time_point now_{};
  int dice_ = 99;  // no early drop unless a test throws lower
  std::vector<std::string> evicted_;
};

TEST_F(AdmissionTest, CapsConnectionsWaitingPerAddressAndLetsThoseWhoLogOnGo) {
  Admission a = make({.lines = 10, .max_waiting = 8, .max_waiting_per_address = 2});
  Admission::Place first = enter(a, "10.0.0.1");
  Admission::Place second = enter(a, "10.0.0.1");
  EXPECT_NE(a.check_caller("10.0.0.1").find("Too many connections from your address"),
            std::string::npos);
  EXPECT_EQ(a.check_caller("10.0.0.2"), "");
  // One logs on: it no longer waits, and its address may send another.
  first.logged_on();
  EXPECT_EQ(a.waiting_from("10.0.0.1"), 1u);
  EXPECT_EQ(a.on_line(), 1u);
  Admission::Place third = enter(a, "10.0.0.1");
  // One that goes gives its place back.
  second.reset();
  EXPECT_EQ(a.waiting(), 1u);
  first.reset();
  EXPECT_EQ(a.on_line(), 0u);
}

TEST_F(AdmissionTest, CallersOnLineKeepTheirLinesAndOnlyAFullBoardIsBusy) {
  Admission a = make({.lines = 3, .max_waiting = 3, .max_waiting_per_address = 3});
  std::vector<Admission::Place> on;
  for (int i = 0; i < 3; ++i) {
    on.push_back(enter(a, "10.0.0." + std::to_string(i), i));
    on.back().logged_on();
  }
  EXPECT_NE(a.check_caller("10.0.0.9").find("All lines are busy"), std::string::npos);
  on.pop_back();
  // One line left: a newcomer takes it, and the next takes the newcomer's place, never a line
  // of a caller on line.
  Admission::Place waiting = enter(a, "10.0.0.7", 10);
  Admission::Place next = enter(a, "10.0.0.8", 11);
  EXPECT_EQ(evicted_, std::vector<std::string>{"10.0.0.7@10"});
  EXPECT_FALSE(waiting);
  EXPECT_TRUE(next);
  EXPECT_EQ(a.on_line(), 2u);
  EXPECT_EQ(a.waiting(), 1u);
}

// As the pool fills from the start of the early drop to full, a caller whose address already
// waits is refused at rate% rising to all; one from an address with none waiting never is.
TEST_F(AdmissionTest, DropsEarlyOnlyAddressesThatAlreadyWaitRisingToAllAtTheFullPool) {
  Admission a = make({.lines = 100,
                      .max_waiting = 6,
                      .max_waiting_per_address = 6,
                      .early_drop_start = 2,
                      .early_drop_percent = 50});
  std::vector<Admission::Place> held;
  held.push_back(enter(a, "10.0.0.1"));
  held.push_back(enter(a, "10.0.0.2"));
  const struct {
    std::size_t waiting;  // before the caller
    int chance;           // of a drop, in percent
  } kRows[] = {{2, 50}, {3, 62}, {4, 75}, {5, 87}, {6, 100}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.waiting);
    ASSERT_EQ(a.waiting(), row.waiting);
    dice_ = row.chance - 1;
    EXPECT_NE(a.check_caller("10.0.0.1").find("busy with callers logging on"), std::string::npos);
    dice_ = 0;
    EXPECT_EQ(a.check_caller("10.0.0.3"), "") << "a newcomer is never dropped";
    dice_ = row.chance;
    if (row.chance < 100) {
      EXPECT_EQ(a.check_caller("10.0.0.1"), "");
      held.push_back(a.enter_caller("10.0.0.1"));
    }
  }
  // Below the start nobody is dropped, whatever the dice.
  held.resize(1);
  dice_ = 0;
  EXPECT_EQ(a.check_caller("10.0.0.1"), "");
}

// The pool is full: each newcomer takes the place of the oldest waiting connection of the address
// holding most (counting itself), ties going to the address whose oldest is older.
TEST_F(AdmissionTest, ANewcomerToAFullPoolTakesTheOldestPlaceOfTheAddressHoldingMost) {
  Admission a = make({.lines = 100, .max_waiting = 6, .max_waiting_per_address = 4});
  std::vector<Admission::Place> held;
  // Entered out of the clock's order, so that the clock, not the order of entry, decides.
  held.push_back(enter(a, "A", 5));
  held.push_back(enter(a, "B", 0));
  held.push_back(enter(a, "A", 1));
  held.push_back(enter(a, "C", 3));
  held.push_back(enter(a, "C", 2));
  held.push_back(enter(a, "A", 4));
  ASSERT_EQ(a.waiting(), 6u);
  const struct {
    const char* address;
    const char* evicted;
  } kRows[] = {
      {"D", "A@1"},  // A holds 3
      {"E", "C@2"},  // A and C hold 2 each; C's oldest is older
      {"C", "C@3"},  // C would hold 2, as A does, and its oldest is the older: its own goes
      {"F", "A@4"},  // A holds 2
      {"G", "B@0"},  // everyone holds 1: the oldest of all
  };
  int at = 10;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.address);
    evicted_.clear();
    held.push_back(enter(a, row.address, at++));
    EXPECT_EQ(evicted_, std::vector<std::string>{row.evicted});
    EXPECT_EQ(a.waiting(), 6u);
  }
}

TEST_F(AdmissionTest, HttpConnectionsAreCappedTheOldestOfTheAddressHoldingMostGoingFirst) {
  Admission a = make({.max_http = 3});
  std::map<std::string, bool> gone;
  auto open = [&](const std::string& address, int at) {
    now_ = std::chrono::steady_clock::time_point(std::chrono::seconds(at));
    Admission::Place p = a.enter_http(address);
    const std::string name = address + "@" + std::to_string(at);
    p.on_evicted([&gone, name] { gone[name] = true; });
    return p;
  };
  std::vector<Admission::Place> held;
  held.push_back(open("flood", 0));
  held.push_back(open("flood", 1));
  held.push_back(open("browser", 2));
  held.push_back(open("other", 3));
  EXPECT_TRUE(gone["flood@0"]);
  held.push_back(open("flood", 4));
  EXPECT_TRUE(gone["flood@1"]);
  EXPECT_FALSE(gone["browser@2"]);
  EXPECT_EQ(a.http(), 3u);
}

TEST_F(AdmissionTest, APlaceMayOutliveTheAdmissionThatGaveItOut) {
  auto a = std::make_unique<Admission>(
      AdmissionPolicy{}, [this] { return now_; }, [this] { return dice_; });
  Admission::Place caller = a->enter_caller("10.0.0.1");
  Admission::Place page = a->enter_http("10.0.0.1");
  a.reset();
  EXPECT_FALSE(caller);
  caller.logged_on();
  caller.reset();
  page.reset();
}

TEST(HttpCapTest, LeavesRoomForTheLinesUnderTheDescriptorLimit) {
  EXPECT_EQ(http_cap_within(512, 256, 1024), 512u);
  EXPECT_EQ(http_cap_within(512, 256, 600), 280u);
  EXPECT_EQ(http_cap_within(512, 256, 100), 16u);
}

}  // namespace
}  // namespace bbs
