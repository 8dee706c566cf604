// The registry of held radar requests: who is woken by which change, the change that lands
// while a request parks, one request per member, and the most held.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "radar_waits.h"

namespace kelvane::board {
namespace {

// Wakers that note what they were told.
struct Woken {
  std::vector<std::pair<std::string, RadarWaits::Wake>> calls;

  RadarWaits::Waker waker(const std::string& name) {
    return [this, name](RadarWaits::Wake wake, std::uint64_t) { calls.emplace_back(name, wake); };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, wake] : calls) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(BoardRadarWaits, AChangeWakesTheRequestsOfItsProjectOnly) {
  RadarWaits waits(100);
  Woken woken;
  const auto a = waits.park(1, 10, waits.changes(), woken.waker("a"));
  waits.park(1, 11, waits.changes(), woken.waker("b"));
  waits.park(2, 20, waits.changes(), woken.waker("c"));
  ASSERT_NE(a.id, 0u);
  waits.changed(1);
  EXPECT_EQ(woken.names(), (std::vector<std::string>{"a", "b"}));
  woken.calls.clear();
  waits.leave(a.id);
  waits.changed(1);
  EXPECT_EQ(woken.names(), (std::vector<std::string>{"b"})) << "a left";
  woken.calls.clear();
  waits.changed_all();
  EXPECT_EQ(woken.names(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(waits.size(), 2u);
}

// A request reads the count, works its reply out, then parks: a change of its project in
// between must not be lost.
TEST(BoardRadarWaits, AChangeWhileARequestWorksItsReplyOutIsNotMissed) {
  struct Case {
    const char* what;
    void (*meanwhile)(RadarWaits&);
    bool missed;
  };
  const Case cases[] = {
      {"nothing", [](RadarWaits&) {}, false},
      {"its project changed", [](RadarWaits& w) { w.changed(7); }, true},
      {"another project changed", [](RadarWaits& w) { w.changed(8); }, false},
      {"every project may have changed", [](RadarWaits& w) { w.changed_all(); }, true},
  };
  for (const auto& c : cases) {
    RadarWaits waits(100);
    waits.changed(7);  // before: seen by the reply
    Woken woken;
    const std::uint64_t since = waits.changes();
    c.meanwhile(waits);
    const auto parked = waits.park(7, 1, since, woken.waker("a"));
    EXPECT_NE(parked.id, 0u);
    EXPECT_EQ(parked.missed, c.missed) << c.what;
  }
}

TEST(BoardRadarWaits, OneRequestPerMemberAndNoMoreThanTheMost) {
  RadarWaits waits(2);
  Woken woken;
  const auto first = waits.park(1, 10, 0, woken.waker("first"));
  ASSERT_NE(first.id, 0u);
  EXPECT_FALSE(first.replaced);
  const auto other = waits.park(1, 11, 0, woken.waker("other"));
  ASSERT_NE(other.id, 0u);
  EXPECT_EQ(waits.park(1, 12, 0, woken.waker("third")).id, 0u) << "two are held already";

  // The member's second request takes the place of the first, although the most are held.
  const auto second = waits.park(1, 10, 0, woken.waker("second"));
  ASSERT_NE(second.id, 0u);
  ASSERT_TRUE(second.replaced);
  second.replaced(RadarWaits::Wake::replaced, 0);
  ASSERT_EQ(woken.calls.size(), 1u);
  EXPECT_EQ(woken.calls[0], std::make_pair(std::string("first"), RadarWaits::Wake::replaced));
  EXPECT_EQ(waits.size(), 2u);
  // The first leaving late (as it answers) takes nothing of the second's.
  waits.leave(first.id);
  woken.calls.clear();
  waits.changed(1);
  EXPECT_EQ(woken.names(), (std::vector<std::string>{"other", "second"}));
  waits.leave(other.id);
  EXPECT_NE(waits.park(1, 12, 0, woken.waker("third")).id, 0u) << "room again";
}

}  // namespace
}  // namespace kelvane::board
