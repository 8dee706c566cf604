// Who gets a connection: caps per address, per network and in total, and the room a
// newcomer from a quiet network gets when the server is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admission.h"

namespace kelvane::board {
namespace {

using boost::asio::ip::make_address;

// An admission whose connections note when they are closed to make room.
class Admissions {
 public:
  explicit Admissions(AdmissionLimits limits) : admission(limits) {}

  // The id of the new connection (0 when refused); runs the eviction it caused.
  Admission::Id open(const std::string& address) {
    auto decision = admission.admit(make_address(address));
    if (!decision.admitted) return 0;
    admission.attach(decision.id, [this, id = decision.id] { evicted.push_back(id); });
    if (decision.evict) decision.evict();
    return decision.id;
  }

  Admission admission;
  std::vector<Admission::Id> evicted;
};

AdmissionLimits limits(std::size_t total, std::size_t per_address, std::size_t per_network) {
  AdmissionLimits l;
  l.total = total;
  l.per_address = per_address;
  l.per_network = per_network;
  return l;
}

TEST(BoardAdmission, AddressesInOneNetworkShareItsCap) {
  struct Case {
    const char* first;
    const char* second;
    bool same_network;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.254", true},
      {"192.0.2.1", "192.0.3.1", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.7", "192.0.2.8", true},  // an IPv4-mapped address counts as IPv4
  };
  for (const auto& c : cases) {
    Admissions a(limits(100, 2, 3));
    EXPECT_NE(a.open(c.first), 0u);
    EXPECT_NE(a.open(c.first), 0u);
    EXPECT_EQ(a.open(c.first), 0u) << "past the address's cap";
    EXPECT_NE(a.open(c.second), 0u);
    EXPECT_EQ(a.open(c.second) != 0, !c.same_network) << c.first << " and " << c.second;
  }
  // The prefix lengths are settings.
  AdmissionLimits wide = limits(100, 10, 1);
  wide.ipv4_prefix = 16;
  wide.ipv6_prefix = 48;
  Admissions a(wide);
  EXPECT_NE(a.open("192.0.2.1"), 0u);
  EXPECT_EQ(a.open("192.0.77.1"), 0u);
  EXPECT_NE(a.open("2001:db8:1:2::1"), 0u);
  EXPECT_EQ(a.open("2001:db8:1:ffff::1"), 0u);
}

TEST(BoardAdmission, WhenFullANewcomerTakesTheBusiestNetworksOldestIdleConnection) {
  Admissions a(limits(6, 10, 10));
  const auto c1 = a.open("10.0.1.1");
  const auto c2 = a.open("10.0.1.2");
  const auto c3 = a.open("10.0.1.3");
  const auto c4 = a.open("10.0.1.4");
  a.open("10.0.2.1");
  a.open("10.0.2.2");
  // c1 has a request in progress, c2 is sending its body.
  ASSERT_TRUE(a.admission.set_phase(c1, ConnectionPhase::busy));
  ASSERT_TRUE(a.admission.set_phase(c2, ConnectionPhase::receiving));

  EXPECT_NE(a.open("10.0.3.1"), 0u);
  EXPECT_EQ(a.evicted, std::vector<Admission::Id>{c3}) << "the oldest waiting for a request";
  EXPECT_EQ(a.admission.open(), 6u);
  EXPECT_FALSE(a.admission.set_phase(c3, ConnectionPhase::busy)) << "it is counted out";
  a.admission.release(c3);
  EXPECT_EQ(a.admission.open(), 6u) << "and its end changes nothing";

  // The crowd cannot win its place back, nor take the newcomer's.
  EXPECT_EQ(a.open("10.0.1.9"), 0u);
  EXPECT_EQ(a.open("10.0.2.9"), 0u);
  // Another newcomer: the busiest network (three) gives up c4, its only connection
  // waiting for a request.
  EXPECT_NE(a.open("10.0.4.1"), 0u);
  EXPECT_EQ(a.evicted.back(), c4);

  // A connection sending its body goes when none waits; one in progress never.
  Admissions b(limits(3, 10, 10));
  const auto d1 = b.open("10.0.1.1");
  const auto d2 = b.open("10.0.1.2");
  const auto d3 = b.open("10.0.1.3");
  b.admission.set_phase(d1, ConnectionPhase::busy);
  b.admission.set_phase(d2, ConnectionPhase::receiving);
  b.admission.set_phase(d3, ConnectionPhase::busy);
  EXPECT_NE(b.open("10.0.9.1"), 0u);
  EXPECT_EQ(b.evicted, std::vector<Admission::Id>{d2});
  EXPECT_EQ(b.open("10.0.8.1"), 0u) << "only requests in progress are left";
}

// Members behind one address each hold a radar request: held connections count in the
// total only, and none is closed to make room.
TEST(BoardAdmission, HeldConnectionsCountInTheTotalOnly) {
  Admissions a(limits(8, 2, 3));
  std::vector<Admission::Id> held;
  for (int i = 0; i < 4; ++i) {
    const auto id = a.open("10.0.1.1");
    ASSERT_NE(id, 0u) << i;
    ASSERT_TRUE(a.admission.set_phase(id, ConnectionPhase::held));
    held.push_back(id);
  }
  EXPECT_NE(a.open("10.0.1.1"), 0u);
  EXPECT_NE(a.open("10.0.1.2"), 0u);
  EXPECT_NE(a.open("10.0.1.3"), 0u);
  EXPECT_EQ(a.open("10.0.1.4"), 0u) << "the network's cap, without the held ones";
  EXPECT_NE(a.open("10.0.2.1"), 0u);
  EXPECT_EQ(a.admission.open(), 8u);
  // Full: newcomers take the places of connections that are not held.
  EXPECT_NE(a.open("10.0.3.1"), 0u);
  EXPECT_NE(a.open("10.0.4.1"), 0u);
  EXPECT_EQ(a.open("10.0.5.1"), 0u) << "only held connections and single ones are left";
  ASSERT_EQ(a.evicted.size(), 2u);
  for (const auto id : a.evicted) EXPECT_EQ(std::count(held.begin(), held.end(), id), 0);

  // Answered, a held connection counts for its address and network again.
  for (const auto id : held) ASSERT_TRUE(a.admission.set_phase(id, ConnectionPhase::busy));
  a.admission.release(held[0]);
  EXPECT_EQ(a.open("10.0.1.9"), 0u) << "the network holds four again";
  for (const auto id : held) a.admission.release(id);
  EXPECT_EQ(a.admission.open(), 4u);
}

TEST(BoardAdmission, BehindAProxyOnlyTheTotalCounts) {
  AdmissionLimits l = limits(3, 1, 1);
  l.per_client = false;
  Admissions a(l);
  EXPECT_NE(a.open("127.0.0.1"), 0u);
  EXPECT_NE(a.open("127.0.0.1"), 0u);
  EXPECT_NE(a.open("127.0.0.1"), 0u);
  EXPECT_EQ(a.open("127.0.0.1"), 0u);
  EXPECT_TRUE(a.evicted.empty());
}

}  // namespace
}  // namespace kelvane::board
