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

// When full, the connection idle longest makes room, from the networks holding the most
// first, whichever network the newcomer comes from.
TEST(BoardAdmission, WhenFullTheConnectionIdleLongestMakesRoom) {
  Admissions a(limits(6, 10, 10));
  const auto c1 = a.open("10.0.1.1");
  const auto c2 = a.open("10.0.1.2");
  const auto c3 = a.open("10.0.1.3");
  const auto c4 = a.open("10.0.1.4");
  const auto c5 = a.open("10.0.2.1");
  a.open("10.0.2.2");
  // c1 has a request in progress, c2 is sending its body.
  ASSERT_TRUE(a.admission.set_phase(c1, ConnectionPhase::busy));
  ASSERT_TRUE(a.admission.set_phase(c2, ConnectionPhase::receiving));

  EXPECT_NE(a.open("10.0.3.1"), 0u);
  EXPECT_EQ(a.evicted, std::vector<Admission::Id>{c3}) << "the busiest network's oldest idle";
  EXPECT_EQ(a.admission.open(), 6u);
  EXPECT_FALSE(a.admission.set_phase(c3, ConnectionPhase::busy)) << "it is counted out";
  a.admission.release(c3);
  EXPECT_EQ(a.admission.open(), 6u) << "and its end changes nothing";

  // A newcomer of the busiest network gets in as well, in place of that network's idle one.
  const auto n1 = a.open("10.0.1.9");
  EXPECT_NE(n1, 0u);
  EXPECT_EQ(a.evicted.back(), c4);
  // Three networks of one, two and three connections: the largest gives up its idle one.
  EXPECT_NE(a.open("10.0.4.1"), 0u);
  EXPECT_EQ(a.evicted.back(), n1);
  // Now two networks of two: the connection idle longest of them.
  EXPECT_NE(a.open("10.0.5.1"), 0u);
  EXPECT_EQ(a.evicted.back(), c5);

  // A connection sending its body goes when none waits; one in progress never.
  Admissions b(limits(3, 10, 10));
  const auto d1 = b.open("10.0.1.1");
  const auto d2 = b.open("10.0.1.2");
  const auto d3 = b.open("10.0.1.3");
  b.admission.set_phase(d1, ConnectionPhase::busy);
  b.admission.set_phase(d2, ConnectionPhase::receiving);
  b.admission.set_phase(d3, ConnectionPhase::busy);
  const auto d4 = b.open("10.0.9.1");
  EXPECT_NE(d4, 0u);
  EXPECT_EQ(b.evicted, std::vector<Admission::Id>{d2});
  b.admission.set_phase(d4, ConnectionPhase::busy);
  EXPECT_EQ(b.open("10.0.8.1"), 0u) << "only requests in progress are left";
}

// A crowd of networks holding one keep-alive connection each cannot keep a newcomer out:
// the one idle longest goes, and a connection that was just used is kept longest.
TEST(BoardAdmission, NetworksOfOneIdleConnectionEachMakeRoomOldestFirst) {
  Admissions a(limits(4, 10, 10));
  std::vector<Admission::Id> crowd;
  for (int n = 1; n <= 4; ++n) crowd.push_back(a.open("10.0." + std::to_string(n) + ".1"));
  // The first has just been answered and waits for its next request.
  ASSERT_TRUE(a.admission.set_phase(crowd[0], ConnectionPhase::busy));
  ASSERT_TRUE(a.admission.set_phase(crowd[0], ConnectionPhase::waiting));
  EXPECT_NE(a.open("10.0.9.1"), 0u);
  EXPECT_NE(a.open("10.0.10.1"), 0u);
  EXPECT_NE(a.open("10.0.1.7"), 0u);
  EXPECT_EQ(a.evicted, (std::vector<Admission::Id>{crowd[1], crowd[2], crowd[3]}));
  EXPECT_NE(a.open("10.0.8.1"), 0u);
  EXPECT_EQ(a.evicted.back(), crowd[0]) << "the network of two, now the busiest";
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
  std::vector<Admission::Id> others;
  others.push_back(a.open("10.0.1.1"));
  others.push_back(a.open("10.0.1.2"));
  others.push_back(a.open("10.0.1.3"));
  for (const auto id : others) ASSERT_NE(id, 0u);
  EXPECT_EQ(a.open("10.0.1.4"), 0u) << "the network's cap, without the held ones";
  others.push_back(a.open("10.0.2.1"));
  EXPECT_EQ(a.admission.open(), 8u);
  // Full: newcomers take the places of connections that are not held.
  const auto n3 = a.open("10.0.3.1");
  const auto n4 = a.open("10.0.4.1");
  EXPECT_NE(n3, 0u);
  EXPECT_NE(n4, 0u);
  ASSERT_EQ(a.evicted, (std::vector<Admission::Id>{others[0], others[1]}));
  for (const auto id : {others[2], others[3], n3, n4}) {
    ASSERT_TRUE(a.admission.set_phase(id, ConnectionPhase::busy));
  }
  EXPECT_EQ(a.open("10.0.5.1"), 0u) << "only held connections and requests in progress";

  // Answered, a held connection counts for its address and network again.
  for (const auto id : held) ASSERT_TRUE(a.admission.set_phase(id, ConnectionPhase::busy));
  a.admission.release(held[0]);
  a.admission.release(others[2]);
  EXPECT_EQ(a.open("10.0.1.9"), 0u) << "the network holds three again";
  for (const auto id : held) a.admission.release(id);
  EXPECT_EQ(a.admission.open(), 3u);
}

// Behind a proxy (every connection from anywhere trusted) only the total counts; with named
// proxies, theirs count in the total only and everyone else's as usual.
TEST(BoardAdmission, BehindAProxyOnlyTheTotalCounts) {
  AdmissionLimits l = limits(3, 1, 1);
  l.per_client = false;
  Admissions a(l);
  std::vector<Admission::Id> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(a.open("127.0.0.1"));
  for (const auto id : ids) ASSERT_TRUE(a.admission.set_phase(id, ConnectionPhase::busy));
  EXPECT_EQ(a.open("127.0.0.1"), 0u);
  EXPECT_TRUE(a.evicted.empty());

  AdmissionLimits named = limits(10, 1, 1);
  named.proxies = *parse_address_ranges("10.0.0.0/8,192.0.2.7");
  Admissions b(named);
  for (const char* proxy : {"10.1.1.1", "10.1.1.1", "10.2.2.2", "192.0.2.7", "192.0.2.7"}) {
    EXPECT_NE(b.open(proxy), 0u) << proxy;
  }
  EXPECT_NE(b.open("198.51.100.1"), 0u);
  EXPECT_EQ(b.open("198.51.100.1"), 0u) << "not a proxy: its address's cap";
}

TEST(BoardAdmission, AddressRangesAndClientKeys) {
  const auto ranges = parse_address_ranges("127.0.0.1,10.0.0.0/8,2001:db8::/32,::ffff:192.0.2.1");
  ASSERT_TRUE(ranges) << ranges.error();
  struct Case {
    const char* address;
    bool in;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false},       {"10.255.0.1", true},
                        {"11.0.0.1", false}, {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
                        {"192.0.2.1", true}, {"::ffff:10.0.0.1", true},  {"::1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(in_ranges(*ranges, make_address(c.address)), c.in) << c.address;
  }
  for (const char* bad : {"", "10.0.0.0/33", "a.b.c.d", "10.0.0.1,", "10.0.0.0/", "::/129"}) {
    EXPECT_FALSE(parse_address_ranges(bad)) << bad;
  }
  EXPECT_EQ(client_key(make_address("2001:db8:1:2:3:4:5:6"), 64), "2001:db8:1:2::/64");
  EXPECT_EQ(client_key(make_address("2001:db8:1:2:3:4:5:6"), 48), "2001:db8:1::/48");
  EXPECT_EQ(client_key(make_address("192.0.2.9"), 64), "192.0.2.9");
  EXPECT_EQ(client_key(make_address("::ffff:192.0.2.9"), 64), "192.0.2.9");
}

}  // namespace
}  // namespace kelvane::board
