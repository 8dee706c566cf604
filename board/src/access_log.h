// The access log's writer: lines go to a bounded queue that a thread of its own writes to a
// file descriptor, so that a slow or stalled sink (a pipe nobody reads, a stopped terminal)
// never holds up request handling. When the queue is full, lines are dropped and counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kelvane::board {

class AccessLog {
 public:
  // Writes to `fd` (not owned), keeping at most `capacity` lines waiting.
  explicit AccessLog(int fd, std::size_t capacity = 8192);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues one line (without its line feed); never waits for the sink.
  void write(std::string line);
  // Writes what is queued within `grace`, then ends the writer; later lines are dropped.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(1));
  // Lines dropped so far because the sink stalled.
  std::uint64_t dropped() const;

 private:
  void run();
  // Writes all of `data` unless stopping and past the deadline; false when it gave up.
  bool write_all(const std::string& data);

  const int fd_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::thread writer_;
};

}  // namespace kelvane::board
