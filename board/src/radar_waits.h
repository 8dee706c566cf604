// The radar requests the transport holds until their reply changes: which project each one
// waits on, at most one per member, and how many in all. A change of a project wakes the
// requests waiting on it, which then work out their reply again and answer only if it
// differs from the one their caller has.
//
// One network (a client address's leading bits, as the connection caps count them) holds at
// most half of the requests the server may hold, so that an office behind one address keeps
// a place for each of its members while a single host of an IPv6 /64, which may speak from
// any of its addresses, cannot take every place.
//
// Changes are counted: a request notes the count before it works out its reply, and is
// told when it parks whether its project changed since, so that a change that lands
// between its reading of the store and its parking is never missed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvane::board {

class RadarWaits {
 public:
  using Id = std::uint64_t;

  enum class Wake {
    changed,   // its project changed (or every project may have): look again
    replaced,  // a later request of the same member took its place: answer now
  };
  // Tells a held request to wake, with the change count of the change that woke it. Called
  // outside any lock of this class, on whichever thread made the change; it must not block.
  using Waker = std::function<void(Wake, std::uint64_t change)>;

  // At most `max_waiting` requests held, and half of them (at least one) per network.
  explicit RadarWaits(std::size_t max_waiting);

  // Changes counted so far.
  std::uint64_t changes() const;

  struct Parked {
    Id id = 0;  // 0: not held, as many requests are held as allowed, in all or its network
    // The project changed after the count `since` that park was given: look again now.
    bool missed = false;
    // The member's request held until now, which this one replaces: tell it (Wake::replaced)
    // outside any lock, whether this one is held or not.
    Waker replaced;
  };
  // Holds a request of `member` waiting on `project`, coming from `network`. A member holds
  // one request at a time: a second one takes the place of the first, whatever the number
  // held in all (but not past its network's share, when it comes from another network).
  Parked park(std::int64_t project, std::int64_t member, const std::string& network,
              std::uint64_t since, Waker waker);
  // The request is no longer held (nothing when it was replaced meanwhile).
  void leave(Id id);

  // A project's radar replies may have changed: wakes the requests waiting on it.
  void changed(std::int64_t project);
  // Any project's replies may have changed (changes may have been missed): wakes every one.
  void changed_all();

  std::size_t size() const;
  // The most held requests one network may hold.
  std::size_t per_network() const { return per_network_; }

 private:
  struct Entry {
    std::int64_t project = 0;
    std::int64_t member = 0;
    std::string network;
    Waker waker;
  };
  // The last change of the projects in a bucket (projects share buckets: a shared bucket
  // only makes a request look again for nothing).
  static constexpr std::size_t kBuckets = 4096;
  static std::size_t bucket(std::int64_t project) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(project) % kBuckets);
  }
  void remove(std::unordered_map<Id, Entry>::iterator it);

  const std::size_t max_waiting_;
  const std::size_t per_network_;
  mutable std::mutex mutex_;
  Id next_id_ = 1;
  std::uint64_t changes_ = 0;
  std::uint64_t all_changed_ = 0;
  std::array<std::uint64_t, kBuckets> last_change_{};
  std::unordered_map<Id, Entry> entries_;
  std::unordered_map<std::int64_t, std::vector<Id>> by_project_;
  std::unordered_map<std::int64_t, Id> by_member_;
  std::unordered_map<std::string, std::size_t> by_network_;
};

}  // namespace kelvane::board
