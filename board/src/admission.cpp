/*
 * Decides whether a new connection gets in and which open one is closed for it. Addresses become
 * masked binary keys, which count connections per address and per network and also match proxy
 * ranges. Each network orders its evictable connections by age, and its oldest of each kind stands
 * in a board-wide ordered set, so a victim is found without a scan. One mutex guards all these
 * maps; the private helpers expect it to be held. A connection is admitted first, becomes
 * evictable once a callback is attached, and moves between the sets as its phase changes.
 */
#include "admission.h"

#include <algorithm>
#include <array>

namespace kelvane::board {
namespace {

// The first `bits` bits of `bytes`, the rest cleared, after a tag for the family.
template <std::size_t N>
std::string masked(char family, const std::array<unsigned char, N>& bytes, unsigned bits) {
  // The family tag keeps IPv4 and IPv6 keys apart. The rest is raw bytes, possibly zeros, so a key
  // is not printable text.
  std::string key(1, family);
  key.reserve(N + 1);
  for (std::size_t i = 0; i < N; ++i) {
    // For 20 bits, bytes 0 and 1 keep 8 bits each, byte 2 keeps 20 - 16 = 4 (mask 0xf0 once the
    // shifted value is cut to a byte), and byte 3 keeps none.
    const unsigned kept = bits >= 8 * (i + 1) ? 8 : bits > 8 * i ? bits - 8 * i : 0;
    const auto mask = static_cast<unsigned char>(kept == 0 ? 0 : 0xffu << (8 - kept));
    key.push_back(static_cast<char>(bytes[i] & mask));
  }
  return key;
}

std::string key_of(const boost::asio::ip::address& address, unsigned v4_bits, unsigned v6_bits) {
  // A mapped address is cut by the IPv4 length, so a client has the same key whichever way its
  // address is written.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return masked(
        '4',
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_bytes(),
        v4_bits);
  }
  if (address.is_v4()) return masked('4', address.to_v4().to_bytes(), v4_bits);
  return masked('6', address.to_v6().to_bytes(), v6_bits);
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

Result<AddressRange> AddressRange::parse(std::string_view text) {
  const auto slash = text.find('/');
  const std::string address_text(text.substr(0, slash));
  boost::system::error_code ec;
  const auto address = unmapped(boost::asio::ip::make_address(address_text, ec));
  if (ec) return Fail("\"" + address_text + "\" is not an IP address");
  AddressRange range;
  range.v4_ = address.is_v4();
  const unsigned most = range.v4_ ? 32 : 128;
  range.bits_ = most;
  if (slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    unsigned n = 0;
    // Three digits at most keep the sum below at 999 or less, so it cannot overflow.
    if (bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail("\"" + std::string(text) + "\" has no prefix length after its /");
    }
    for (const char c : bits) n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > most) return Fail("\"" + std::string(text) + "\" has a prefix longer than its address");
    range.bits_ = n;
  }
  range.key_ = key_of(address, range.bits_, range.bits_);
  return range;
}

bool AddressRange::contains(const boost::asio::ip::address& address) const {
  const auto a = unmapped(address);
  return a.is_v4() == v4_ && key_of(a, bits_, bits_) == key_;
}

// The first bad entry fails the whole list. An empty text or a trailing comma counts as an empty
// entry, and spaces are not trimmed.
Result<std::vector<AddressRange>> parse_address_ranges(std::string_view list) {
  std::vector<AddressRange> ranges;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (item.empty()) return Fail("an empty entry in the list of addresses");
    auto range = AddressRange::parse(item);
    if (!range) return Fail(range.error());
    ranges.push_back(std::move(*range));
    if (comma == std::string_view::npos) return ranges;
    list.remove_prefix(comma + 1);
  }
}

bool in_ranges(const std::vector<AddressRange>& ranges, const boost::asio::ip::address& address) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const AddressRange& r) { return r.contains(address); });
}

// Unlike the keys above, this is readable text. With a prefix of 56, 2001:db8:1:2ff::1 loses its
// eighth byte and gives "2001:db8:1:200::/56".
std::string client_key(const boost::asio::ip::address& address, unsigned ipv6_prefix) {
  const auto a = unmapped(address);
  if (a.is_v4()) return a.to_string();
  const unsigned bits = std::min(ipv6_prefix, 128u);
  auto bytes = a.to_v6().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned kept = bits >= 8 * (i + 1) ? 8 : bits > 8 * i ? bits - 8 * i : 0;
    bytes[i] &= static_cast<unsigned char>(kept == 0 ? 0 : 0xffu << (8 - kept));
  }
  return boost::asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(bits);
}

Admission::Admission(AdmissionLimits limits) : limits_(limits) {}

// Reads only the constant limits, so admit can call it before it takes the mutex.
std::string Admission::network_of(const boost::asio::ip::address& address) const {
  return key_of(address, std::min(limits_.ipv4_prefix, 32u), std::min(limits_.ipv6_prefix, 128u));
}

Admission::Decision Admission::admit(const boost::asio::ip::address& client) {
  Decision decision;
  std::string address = key_of(client, 32, 128);
  std::string network = network_of(client);
  std::lock_guard lock(mutex_);
  // The caps come before any eviction, so a client over its own cap is refused without costing
  // another connection its place. With a cap of 64, the 65th is refused.
  if (limits_.per_client && !in_ranges(limits_.proxies, client)) {
    const auto mine = by_address_.find(address);
    if (mine != by_address_.end() && mine->second >= limits_.per_address) return decision;
    const auto in = networks_.find(network);
    if (in != networks_.end() && in->second.size >= limits_.per_network) return decision;
  }
  if (connections_.size() >= limits_.total) {
    const Id id = victim();
    // Ids start at 1, which leaves 0 free to mean that nothing may be closed.
    if (id == 0) return decision;
    const auto it = connections_.find(id);
    // The callback has to be moved out first, because count_out erases the entry that owns it.
    decision.evict = std::move(it->second.evict);
    count_out(it);
  }
  decision.admitted = true;
  decision.id = next_id_++;
  // The new connection has no callback yet, so it counts at once but cannot be chosen as a victim
  // before attach.
  count_in(decision.id,
           Connection{std::move(address), std::move(network), ConnectionPhase::waiting, {}, 0});
  return decision;
}

void Admission::attach(Id id, std::function<void()> evict) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  connection.evict = std::move(evict);
  // Only a connection that can be closed is a candidate.
  if (connection.phase != ConnectionPhase::held) {
    update(connection.network, [&](Network& n) { candidate(n, id, connection, true); });
  }
}

bool Admission::set_phase(Id id, ConnectionPhase phase) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  Connection& connection = it->second;
  const bool was_held = connection.phase == ConnectionPhase::held;
  if (phase == ConnectionPhase::held) {
    // The connection leaves while its old phase still stands, because candidate picks the set to
    // erase from by phase.
    if (!was_held) leave_client(id, connection);
    connection.phase = phase;
  } else if (was_held) {
    // Here the new phase comes first, so that join_client enters the connection in the matching
    // set.
    connection.phase = phase;
    join_client(id, connection);
  } else {
    // Out under the old phase, in under the new one. Even a repeated phase gives a fresh `since`,
    // which puts the connection last in line.
    update(connection.network, [&](Network& n) {
      candidate(n, id, connection, false);
      connection.phase = phase;
      candidate(n, id, connection, true);
    });
  }
  return true;
}

void Admission::release(Id id) {
  std::lock_guard lock(mutex_);
  if (const auto it = connections_.find(id); it != connections_.end()) count_out(it);
}

std::size_t Admission::open() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool Admission::pressed() const {
  std::lock_guard lock(mutex_);
  // The quarter is rounded down: a total of 10 gives a threshold of 10 - 2 = 8.
  return connections_.size() >= limits_.total - limits_.total / 4;
}

Admission::Id Admission::victim() const {
  // Idle connections come first; senders are considered only when no network has an idle
  // candidate.
  for (const auto* heads : {&idle_heads_, &sending_heads_}) {
    if (heads->empty()) continue;
    const Network& network = networks_.at(heads->begin()->network);
    const auto& order = heads == &idle_heads_ ? network.idle : network.sending;
    return order.begin()->second;
  }
  return 0;
}

template <class Change>
void Admission::update(const std::string& name, Change&& change) {
  // Creates the network on its first counted connection. Its heads are erased before the change
  // because they are found by the size and age they were stored with; afterwards those values may
  // differ and the stale heads would stay.
  Network& network = networks_[name];
  if (!network.idle.empty()) idle_heads_.erase({network.size, network.idle.begin()->first, name});
  if (!network.sending.empty()) {
    sending_heads_.erase({network.size, network.sending.begin()->first, name});
  }
  change(network);
  if (network.size == 0) {
    networks_.erase(name);
    return;
  }
  if (!network.idle.empty()) idle_heads_.insert({network.size, network.idle.begin()->first, name});
  if (!network.sending.empty()) {
    sending_heads_.insert({network.size, network.sending.begin()->first, name});
  }
}

void Admission::candidate(Network& network, Id id, Connection& connection, bool enter) {
  auto* order = connection.phase == ConnectionPhase::waiting     ? &network.idle
                : connection.phase == ConnectionPhase::receiving ? &network.sending
                                                                 : nullptr;
  if (order == nullptr) return;
  if (!enter) {
    // Needs the `since` the connection entered with. For one that never entered, this erases
    // nothing.
    order->erase({connection.since, id});
    return;
  }
  if (!connection.evict) return;
  // A counter rather than a time, so no two entries tie and clock changes cannot reorder them.
  connection.since = ++clock_;
  order->insert({connection.since, id});
}

void Admission::count_in(Id id, Connection connection) {
  auto [it, inserted] = connections_.emplace(id, std::move(connection));
  join_client(id, it->second);
}

void Admission::count_out(std::unordered_map<Id, Connection>::iterator it) {
  // A held connection left its counts when it became held; leaving again would subtract it twice.
  if (it->second.phase != ConnectionPhase::held) leave_client(it->first, it->second);
  connections_.erase(it);
}

void Admission::join_client(Id id, Connection& connection) {
  ++by_address_[connection.address];
  update(connection.network, [&](Network& n) {
    ++n.size;
    candidate(n, id, connection, true);
  });
}

void Admission::leave_client(Id id, Connection& connection) {
  if (const auto a = by_address_.find(connection.address);
      a != by_address_.end() && --a->second == 0) {
    by_address_.erase(a);
  }
  update(connection.network, [&](Network& n) {
    --n.size;
    candidate(n, id, connection, false);
  });
}

}  // namespace kelvane::board
