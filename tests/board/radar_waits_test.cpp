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
  const auto a = waits.park(1, 10, "n10", waits.changes(), woken.waker("a"));
  waits.park(1, 11, "n11", waits.changes(), woken.waker("b"));
  waits.park(2, 20, "n20", waits.changes(), woken.waker("c"));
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
    const auto parked = waits.park(7, 1, "n1", since, woken.waker("a"));
    EXPECT_NE(parked.id, 0u);
    EXPECT_EQ(parked.missed, c.missed) << c.what;
  }
}

TEST(BoardRadarWaits, OneRequestPerMemberAndNoMoreThanTheMost) {
  RadarWaits waits(2);
  Woken woken;
  const auto first = waits.park(1, 10, "n10", 0, woken.waker("first"));
  ASSERT_NE(first.id, 0u);
  EXPECT_FALSE(first.replaced);
  const auto other = waits.park(1, 11, "n11", 0, woken.waker("other"));
  ASSERT_NE(other.id, 0u);
  EXPECT_EQ(waits.park(1, 12, "n12", 0, woken.waker("third")).id, 0u) << "two are held already";

  // The member's second request takes the place of the first, although the most are held.
  const auto second = waits.park(1, 10, "n10", 0, woken.waker("second"));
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
  EXPECT_NE(waits.park(1, 12, "n12", 0, woken.waker("third")).id, 0u) << "room again";
}

// One network holds at most half of the places, so that one host of an IPv6 /64 cannot take
// them all; an office behind one address still holds a request per member up to that share,
// and a member who moves to a full network loses its earlier request all the same.
TEST(BoardRadarWaits, OneNetworkHoldsAtMostHalfOfThePlaces) {
  RadarWaits waits(6);
  EXPECT_EQ(waits.per_network(), 3u);
  Woken woken;
  std::vector<RadarWaits::Id> office;
  for (std::int64_t member = 1; member <= 3; ++member) {
    office.push_back(waits.park(1, member, "office", 0, woken.waker("o")).id);
    EXPECT_NE(office.back(), 0u) << member;
  }
  EXPECT_EQ(waits.park(1, 4, "office", 0, woken.waker("o")).id, 0u) << "its share is held";
  // Other networks take the rest.
  EXPECT_NE(waits.park(1, 5, "home", 0, woken.waker("h5")).id, 0u);
  EXPECT_NE(waits.park(1, 6, "home", 0, woken.waker("h6")).id, 0u);
  // A member's second request from its own network takes the place of the first...
  const auto again = waits.park(1, 2, "office", 0, woken.waker("o2"));
  EXPECT_NE(again.id, 0u);
  ASSERT_TRUE(again.replaced);
  // ...one from a full network ends the first and is not held.
  const auto moved = waits.park(1, 5, "office", 0, woken.waker("h5 moved"));
  EXPECT_EQ(moved.id, 0u);
  ASSERT_TRUE(moved.replaced);
  moved.replaced(RadarWaits::Wake::replaced, 0);
  EXPECT_EQ(woken.calls.back(), std::make_pair(std::string("h5"), RadarWaits::Wake::replaced));
  EXPECT_EQ(waits.size(), 4u);
  // Once one of the office's leaves, it has room again.
  waits.leave(office[0]);
  EXPECT_NE(waits.park(1, 4, "office", 0, woken.waker("o4")).id, 0u);
  // The smallest server still holds one per network.
  RadarWaits one(1);
  EXPECT_NE(one.park(1, 1, "a", 0, woken.waker("a")).id, 0u);
}

}  // namespace
}  // namespace kelvane::board
