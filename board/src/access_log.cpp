/*
 * Callers append lines to a queue under the mutex; one thread swaps the whole queue out, joins the
 * lines and writes them with the lock released. Stopping sets a flag and a deadline under the same
 * mutex, wakes the thread and joins it. The thread checks the flag while it waits for lines and
 * while the sink takes nothing.
 */
#include "access_log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace kelvane::board {

// The thread uses the mutex, queue and flag at once, so writer_ has to stay the last member
// declared: members are initialized in that order.
AccessLog::AccessLog(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), writer_([this] { run(); }) {}

AccessLog::~AccessLog() {
  stop();
}

void AccessLog::write(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void AccessLog::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    // Only the first call sets the deadline; the destructor's later call does not extend it.
    if (!stopping_) {
      stopping_ = true;
      deadline_ = std::chrono::steady_clock::now() + grace;
    }
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

std::uint64_t AccessLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void AccessLog::run() {
  while (true) {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      // Swapping keeps the lock short, and a further `capacity_` lines can queue while this batch
      // is written.
      batch.swap(queue_);
    }
    std::string data;
    for (const auto& line : batch) {
      data += line;
      data += '\n';
    }
    if (!write_all(data)) {
      std::lock_guard lock(mutex_);
      dropped_ += batch.size() + queue_.size();
      queue_.clear();
      return;
    }
  }
}

bool AccessLog::write_all(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Wait until the sink takes data, looking up now and then whether to give up.
    pollfd p{fd_, POLLOUT, 0};
    // The 100 ms timeout bounds how long a stalled sink can hide a stop.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) {
      if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
      // At most PIPE_BUF bytes at a time: a pipe that polls writable takes that many
      // without blocking.
      const std::size_t chunk = std::min<std::size_t>(data.size() - done, PIPE_BUF);
      const ssize_t n = ::write(fd_, data.data() + done, chunk);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
    std::lock_guard lock(mutex_);
    if (stopping_ && std::chrono::steady_clock::now() >= deadline_) return false;
  }
  return true;
}

}  // namespace kelvane::board
