#include "admission.h"

#include <algorithm>
#include <array>

namespace kelvane::board {
namespace {

// The first `bits` bits of `bytes`, the rest cleared, after a tag for the family.
template <std::size_t N>
std::string masked(char family, const std::array<unsigned char, N>& bytes, unsigned bits) {
  std::string key(1, family);
  key.reserve(N + 1);
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned kept = bits >= 8 * (i + 1) ? 8 : bits > 8 * i ? bits - 8 * i : 0;
    const auto mask = static_cast<unsigned char>(kept == 0 ? 0 : 0xffu << (8 - kept));
    key.push_back(static_cast<char>(bytes[i] & mask));
  }
  return key;
}

std::string key_of(const boost::asio::ip::address& address, unsigned v4_bits, unsigned v6_bits) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return masked(
        '4',
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_bytes(),
        v4_bits);
  }
  if (address.is_v4()) return masked('4', address.to_v4().to_bytes(), v4_bits);
  return masked('6', address.to_v6().to_bytes(), v6_bits);
}

}  // namespace

Admission::Admission(AdmissionLimits limits) : limits_(limits) {}

std::string Admission::network_of(const boost::asio::ip::address& address) const {
  return key_of(address, std::min(limits_.ipv4_prefix, 32u), std::min(limits_.ipv6_prefix, 128u));
}

Admission::Decision Admission::admit(const boost::asio::ip::address& client) {
  Decision decision;
  std::string address = key_of(client, 32, 128);
  std::string network = network_of(client);
  std::lock_guard lock(mutex_);
  const auto network_it = networks_.find(network);
  const std::size_t in_network =
      network_it == networks_.end() ? 0 : network_it->second.connections.size();
  if (limits_.per_client) {
    const auto mine = by_address_.find(address);
    if (mine != by_address_.end() && mine->second >= limits_.per_address) return decision;
    if (in_network >= limits_.per_network) return decision;
  }
  if (connections_.size() >= limits_.total) {
    // Room is made only for a network that would still hold fewer connections than the one
    // giving one up, so a crowd cannot take turns pushing others out.
    const Id id = victim(in_network + 1);
    if (id == 0) return decision;
    const auto it = connections_.find(id);
    decision.evict = std::move(it->second.evict);
    count_out(it);
  }
  decision.admitted = true;
  decision.id = next_id_++;
  count_in(decision.id,
           Connection{std::move(address), std::move(network), ConnectionPhase::waiting, {}});
  return decision;
}

void Admission::attach(Id id, std::function<void()> evict) {
  std::lock_guard lock(mutex_);
  if (const auto it = connections_.find(id); it != connections_.end()) {
    it->second.evict = std::move(evict);
  }
}

bool Admission::set_phase(Id id, ConnectionPhase phase) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  Connection& connection = it->second;
  const bool was_held = connection.phase == ConnectionPhase::held;
  connection.phase = phase;
  if (phase == ConnectionPhase::held) {
    if (!was_held) leave_client(id, connection);
  } else if (was_held) {
    join_client(id, connection);
  } else {
    networks_[connection.network].connections[id] = phase;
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

Admission::Id Admission::victim(std::size_t more_than) const {
  for (auto it = by_size_.rbegin(); it != by_size_.rend() && it->first > more_than; ++it) {
    const Network& network = networks_.at(it->second);
    // The oldest connection waiting for a request; else the oldest one still sending its body.
    Id sending = 0;
    for (const auto& [id, phase] : network.connections) {
      if (phase == ConnectionPhase::busy || !connections_.at(id).evict) continue;
      if (phase == ConnectionPhase::waiting) return id;
      if (sending == 0) sending = id;
    }
    if (sending != 0) return sending;
  }
  return 0;
}

void Admission::count_in(Id id, Connection connection) {
  join_client(id, connection);
  connections_.emplace(id, std::move(connection));
}

void Admission::count_out(std::unordered_map<Id, Connection>::iterator it) {
  if (it->second.phase != ConnectionPhase::held) leave_client(it->first, it->second);
  connections_.erase(it);
}

void Admission::join_client(Id id, const Connection& connection) {
  ++by_address_[connection.address];
  Network& network = networks_[connection.network];
  const std::size_t before = network.connections.size();
  if (before > 0) by_size_.erase({before, connection.network});
  network.connections.emplace(id, connection.phase);
  by_size_.emplace(before + 1, connection.network);
}

void Admission::leave_client(Id id, const Connection& connection) {
  if (const auto a = by_address_.find(connection.address);
      a != by_address_.end() && --a->second == 0) {
    by_address_.erase(a);
  }
  if (const auto n = networks_.find(connection.network); n != networks_.end()) {
    const std::size_t before = n->second.connections.size();
    by_size_.erase({before, connection.network});
    n->second.connections.erase(id);
    if (before > 1) {
      by_size_.emplace(before - 1, connection.network);
    } else {
      networks_.erase(n);
    }
  }
}

}  // namespace kelvane::board
