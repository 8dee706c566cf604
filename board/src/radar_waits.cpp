/*
 * Keeps held requests in one table by id, with indexes by project, member and network that park
 * fills and remove clears together under one mutex. Changes take rising numbers from one counter,
 * which park compares with the count its caller noted earlier. Both change calls copy the wakers
 * under the lock and run them after releasing it.
 */
#include "radar_waits.h"

#include <algorithm>
#include <utility>

namespace kelvane::board {

// With max_waiting 5 the share is 2; with 1 the halving gives 0, so the floor of 1 still admits a
// request.
RadarWaits::RadarWaits(std::size_t max_waiting)
    : max_waiting_(max_waiting), per_network_(std::max<std::size_t>(1, max_waiting / 2)) {}

std::uint64_t RadarWaits::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

RadarWaits::Parked RadarWaits::park(std::int64_t project, std::int64_t member,
                                    const std::string& network, std::uint64_t since, Waker waker) {
  Parked parked;
  std::lock_guard lock(mutex_);
  // Removing the earlier request first frees its place and its network's count, so the total is
  // checked only for members holding none.
  if (const auto earlier = by_member_.find(member); earlier != by_member_.end()) {
    const auto it = entries_.find(earlier->second);
    parked.replaced = std::move(it->second.waker);
    remove(it);
  } else if (entries_.size() >= max_waiting_) {
    return parked;
  }
  auto& in_network = by_network_[network];
  if (in_network >= per_network_) return parked;
  ++in_network;
  parked.id = next_id_++;
  // If since is 7 and this bucket last changed at 8, the request is told to look again.
  parked.missed = last_change_[bucket(project)] > since || all_changed_ > since;
  entries_.emplace(parked.id, Entry{project, member, network, std::move(waker)});
  by_project_[project].push_back(parked.id);
  by_member_[member] = parked.id;
  return parked;
}

void RadarWaits::leave(Id id) {
  std::lock_guard lock(mutex_);
  if (const auto it = entries_.find(id); it != entries_.end()) remove(it);
}

// The caller holds mutex_. The table entry goes last, because the index lookups still read its
// fields.
void RadarWaits::remove(std::unordered_map<Id, Entry>::iterator it) {
  const Id id = it->first;
  if (const auto p = by_project_.find(it->second.project); p != by_project_.end()) {
    auto& ids = p->second;
    const auto at = std::find(ids.begin(), ids.end(), id);
    if (at != ids.end()) {
      *at = ids.back();
      ids.pop_back();
    }
    if (ids.empty()) by_project_.erase(p);
  }
  if (const auto m = by_member_.find(it->second.member); m != by_member_.end() && m->second == id) {
    by_member_.erase(m);
  }
  if (const auto n = by_network_.find(it->second.network);
      n != by_network_.end() && --n->second == 0) {
    by_network_.erase(n);
  }
  entries_.erase(it);
}

void RadarWaits::changed(std::int64_t project) {
  std::vector<Waker> wake;
  std::uint64_t change = 0;
  {
    std::lock_guard lock(mutex_);
    change = ++changes_;
    last_change_[bucket(project)] = change;
    if (const auto p = by_project_.find(project); p != by_project_.end()) {
      wake.reserve(p->second.size());
      // The copy stays callable even if the entry is removed before the loop below runs.
      for (const Id id : p->second) wake.push_back(entries_.at(id).waker);
    }
  }
  for (const auto& w : wake) w(Wake::changed, change);
}

void RadarWaits::changed_all() {
  std::vector<Waker> wake;
  std::uint64_t change = 0;
  {
    std::lock_guard lock(mutex_);
    change = ++changes_;
    all_changed_ = change;
    wake.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) wake.push_back(entry.waker);
  }
  for (const auto& w : wake) w(Wake::changed, change);
}

std::size_t RadarWaits::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kelvane::board
