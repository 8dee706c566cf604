// A fixed set of reusable objects (the PostgreSQL store's connections) lent to one thread at
// a time. Threads that find none free are served in the order they asked, so a busy pool
// never leaves one request waiting while later ones go first.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kelvane::board {

// How long a request waits for a database connection before it is answered 503: long enough
// to ride out a burst, short enough that a client is not left hanging behind a stuck database.
inline constexpr std::chrono::milliseconds kPoolWait{2000};

template <typename T>
class Pool {
 public:
  explicit Pool(std::chrono::milliseconds wait = kPoolWait) : wait_(wait) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Adds an object to lend.
  void add(std::unique_ptr<T> item) { give_back(std::move(item)); }

  // A free object, after waiting for one at most the pool's wait behind those who asked
  // earlier; nullptr when none came free in time.
  std::unique_ptr<T> take() {
    std::unique_lock lock(mutex_);
    if (!free_.empty() && waiters_.empty()) {
      auto item = std::move(free_.back());
      free_.pop_back();
      return item;
    }
    Waiter me;
    waiters_.push_back(&me);
    if (!me.ready.wait_for(lock, wait_, [&] { return me.item != nullptr; })) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
      return nullptr;
    }
    return std::move(me.item);
  }

  // Returns an object: straight to the longest waiting thread, if any.
  void give_back(std::unique_ptr<T> item) {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      free_.push_back(std::move(item));
      return;
    }
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->item = std::move(item);
    // Under the lock: the waiter cannot leave (and take its condition with it) before this.
    first->ready.notify_one();
  }

  // Threads waiting now.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    std::condition_variable ready;
    std::unique_ptr<T> item;
  };

  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
  std::deque<Waiter*> waiters_;
};

}  // namespace kelvane::board
