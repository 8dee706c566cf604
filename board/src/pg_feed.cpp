/*
 * Runs one background thread that LISTENs on a database connection and turns notifications from
 * other stores into handler calls. The thread loops through connecting, listening until the link
 * is lost, reporting that, and pausing before the next try. Both handlers run on that thread, so
 * they can overlap with the owner's code. Destruction sets a flag, wakes the thread through an
 * eventfd polled beside the socket, and joins it, so a handler that blocks holds up the
 * destructor.
 */
#include "pg_feed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pg.h"

namespace kelvane::board {
namespace {

// How long to wait before connecting again after a failure.
constexpr int kRetryMs = 1000;
// How often a quiet connection looks whether the feed stops (should the stop not wake it).
constexpr int kLookMs = 1000;

class PgFeed final : public ChangeFeed {
 public:
  PgFeed(std::string conninfo, std::string store_id, ChangeHandlers handlers)
      : conninfo_(std::move(conninfo)),
        store_id_(std::move(store_id)),
        handlers_(std::move(handlers)),
        stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started in the body, when the members that run() reads are already initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~PgFeed() override {
    stopping_ = true;
    const std::uint64_t one = 1;
    // Nothing reads the counter back, so the descriptor stays readable and a later poll also
    // reports the stop.
    if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    // Closed only after the join, as the thread polls it until then.
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  PgFeed(const PgFeed&) = delete;
  PgFeed& operator=(const PgFeed&) = delete;

 private:
  void run() {
    while (!stopping_) {
      pg::Connection conn;
      if (conn.connect(conninfo_) &&
          conn.exec((std::string("LISTEN ") + kChangeChannel).c_str()).ok()) {
        // Told only once LISTEN has succeeded, since notifications sent earlier do not reach this
        // connection.
        tell_listening(true);
        listen(conn);
        if (stopping_) return;
      }
      tell_listening(false);
      // Waits before the next try, unless stopped meanwhile.
      if (wait_for(-1, kRetryMs) != Event::timeout) return;
    }
  }

  enum class Event { timeout, readable, stopped };

  // Waits at most `ms` for `fd` (none when -1) to be readable, or for the stop.
  Event wait_for(int fd, int ms) {
    // poll ignores a negative descriptor, so without an eventfd the stop is noticed through
    // stopping_ after a timeout.
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    while (!stopping_) {
      const int n = ::poll(fds, fd >= 0 ? 2 : 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Event::timeout;
      if (fds[0].revents != 0) return Event::stopped;
      return Event::readable;
    }
    return Event::stopped;
  }

  // Tells the notifications that arrive until the connection is lost or the feed stops.
  void listen(pg::Connection& conn) {
    std::vector<std::string> payloads;
    while (true) {
      const Event event = wait_for(conn.socket(), kLookMs);
      if (event == Event::stopped) return;
      if (event == Event::timeout) continue;
      payloads.clear();
      const bool alive = conn.take_notifications(payloads);
      for (const auto& payload : payloads) tell(payload);
      if (!alive) return;
    }
  }

  void tell(std::string_view payload) {
    const auto space = payload.find(' ');
    // With store_id_ "ab", "42 cd" reports project 42, while "42 ab" is this store's own change
    // and is dropped.
    if (space == std::string_view::npos || payload.substr(space + 1) == store_id_) return;
    std::int64_t project = 0;
    const auto [end, ec] = std::from_chars(payload.data(), payload.data() + space, project);
    // The number must fill everything before the space: "4x cd" stops at the x and is ignored.
    if (ec != std::errc() || end != payload.data() + space) return;
    if (handlers_.changed) handlers_.changed(project);
  }

  void tell_listening(bool listening) {
    // told_ starts empty, so a failed first connection is reported too, while repeated failures
    // are told once.
    if (told_ == listening) return;
    told_ = listening;
    if (handlers_.listening) handlers_.listening(listening);
  }

  const std::string conninfo_;
  const std::string store_id_;
  const ChangeHandlers handlers_;
  const int stop_fd_;
  std::atomic<bool> stopping_{false};
  std::optional<bool> told_;
  std::thread thread_;
};

}  // namespace

std::string change_payload(std::int64_t project_id, const std::string& store_id) {
  return std::to_string(project_id) + " " + store_id;
}

std::unique_ptr<ChangeFeed> start_pg_feed(std::string conninfo, std::string store_id,
                                          ChangeHandlers handlers) {
  return std::make_unique<PgFeed>(std::move(conninfo), std::move(store_id), std::move(handlers));
}

}  // namespace kelvane::board
