// Who may hold a connection to the board. Connections are capped per client address, per
// network (the address's leading bits: a /24 of IPv4, a /64 of IPv6 by default) and in
// total. When the total is reached, a newcomer still gets in while any connection is idle:
// the one idle longest (waiting for a request, keep-alive or new) is closed, from the
// networks holding the most connections first, whichever network the newcomer comes from,
// as servers drain idle keep-alive connections when they run out. Without an idle one, the
// connection sending its body longest goes; a request being handled, held or answered is
// never cut. A crowd of networks, however many and each with one connection, can therefore
// not lock anyone out for longer than it takes them to send a request. A connection holding
// a member's waiting radar request counts in the total only: not against its address's or
// network's cap, and it is never closed to make room.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kelvane::board {

// One address, or a network of them: its leading bits (10.0.0.0/8, 2001:db8::/32).
class AddressRange {
 public:
  // "ADDRESS" or "ADDRESS/BITS"; a failure says what is wrong.
  static Result<AddressRange> parse(std::string_view text);
  bool contains(const boost::asio::ip::address& address) const;

 private:
  std::string key_;  // the range's leading bits as a network key (see Admission::network_of)
  unsigned bits_ = 0;
  bool v4_ = false;
};

// A comma-separated list of address ranges ("127.0.0.1,10.0.0.0/8"); none may be empty.
Result<std::vector<AddressRange>> parse_address_ranges(std::string_view list);
bool in_ranges(const std::vector<AddressRange>& ranges, const boost::asio::ip::address& address);

// The key of a client's rate limits and held requests: an IPv4 address as it is (IPv4
// keeps a bucket per address, within its network's connection cap), an IPv6 address by
// its network of `ipv6_prefix` leading bits ("2001:db8:1:2::/64"), since one host holds a
// whole /64.
std::string client_key(const boost::asio::ip::address& address, unsigned ipv6_prefix);

struct AdmissionLimits {
  std::size_t total = 4096;
  std::size_t per_address = 64;
  std::size_t per_network = 256;
  // Leading bits of an address that make its network.
  unsigned ipv4_prefix = 24;
  unsigned ipv6_prefix = 64;
  // Behind a proxy every connection comes from the proxy: only the total applies.
  bool per_client = true;
  // Named proxies: their connections count in the total only; everyone else's as usual.
  std::vector<AddressRange> proxies;
};

// Where a connection's current request stands.
enum class ConnectionPhase {
  waiting,    // for a request head (a new or idle keep-alive connection)
  receiving,  // the head is in, the body is still arriving
  busy,       // the request is in: being handled, or its reply being written
  held,       // a member's radar request, held until its reply changes
};

class Admission {
 public:
  using Id = std::uint64_t;

  struct Decision {
    bool admitted = false;
    Id id = 0;
    // A connection closed to make room (already counted out): call it, outside any lock.
    std::function<void()> evict;
  };

  explicit Admission(AdmissionLimits limits);

  // Counts a new connection from `client` in, making room if the total is reached and a
  // connection may be closed for it (see above); refused otherwise.
  Decision admit(const boost::asio::ip::address& client);
  // How to close the admitted connection `id` should it be chosen to make room.
  void attach(Id id, std::function<void()> evict);
  // Notes where the connection's request stands; false once it was closed to make room.
  // A held connection leaves its address's and network's counts until it is no longer held.
  bool set_phase(Id id, ConnectionPhase phase);
  // Counts a connection out (nothing for one closed to make room).
  void release(Id id);

  std::size_t open() const;
  // Whether the connections are close to the total (three quarters): idle ones then get
  // less time to send a request.
  bool pressed() const;
  // The network an address belongs to, as a key (IPv4-mapped IPv6 counts as IPv4).
  std::string network_of(const boost::asio::ip::address& address) const;

 private:
  struct Connection {
    std::string address;
    std::string network;
    ConnectionPhase phase = ConnectionPhase::waiting;
    std::function<void()> evict;
    // When it began to wait for a request, or to send its body: the order of eviction.
    std::uint64_t since = 0;
  };
  using Since = std::pair<std::uint64_t, Id>;
  struct Network {
    std::size_t size = 0;     // connections counted in it (held ones are not)
    std::set<Since> idle;     // waiting for a request, oldest first
    std::set<Since> sending;  // sending their body, oldest first
  };
  // A network's first candidate for eviction: the networks holding the most first, then
  // the candidate waiting longest.
  struct Head {
    std::size_t size;
    std::uint64_t since;
    std::string network;
    bool operator<(const Head& o) const {
      if (size != o.size) return size > o.size;
      if (since != o.since) return since < o.since;
      return network < o.network;
    }
  };

  // The connection to close to make room; 0 when none may be.
  Id victim() const;
  void count_in(Id id, Connection connection);
  void count_out(std::unordered_map<Id, Connection>::iterator it);
  // Adds a connection to, or takes it from, its address's and network's counts.
  void join_client(Id id, Connection& connection);
  void leave_client(Id id, Connection& connection);
  // Takes a network's heads out of the eviction order, lets `change` work on it, and puts
  // them back (or drops the network once empty).
  template <class Change>
  void update(const std::string& network, Change&& change);
  // Enters or leaves the connection among its network's candidates for eviction.
  void candidate(Network& network, Id id, Connection& connection, bool enter);

  const AdmissionLimits limits_;
  mutable std::mutex mutex_;
  Id next_id_ = 1;
  std::uint64_t clock_ = 0;
  std::unordered_map<Id, Connection> connections_;
  std::unordered_map<std::string, std::size_t> by_address_;
  std::unordered_map<std::string, Network> networks_;
  std::set<Head> idle_heads_;
  std::set<Head> sending_heads_;
};

}  // namespace kelvane::board
