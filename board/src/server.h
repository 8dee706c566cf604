// The HTTP(S) transport of the board: Boost.Beast on Boost.Asio, a few threads, keep-alive,
// body limits per route, connection caps and read deadlines, and one access-log line per
// request (no query strings, no headers).
//
// A radar request that asks to wait while its reply is unchanged (Response::hold) is held
// without a thread: its connection is parked with a timer until a change of its project
// (made through this server, or told by the store's change feed) or the end of its wait,
// and the board is asked again then; it answers once the reply differs or the wait is over.
// While the change feed cannot listen, held requests look again every second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "board.h"

namespace kelvane::board {

// Open connections in total by default, held radar requests included.
inline constexpr std::size_t kDefaultMaxConnections = 24096;

// The connections of a total kept for those that are not held radar requests: the larger
// of 1,024 and a quarter, so that held requests never take the room fresh clients need.
inline constexpr std::size_t unheld_reserve(std::size_t total) {
  return total / 4 > 1024 ? total / 4 : 1024;
}
// The most radar requests a total of connections may hold.
inline constexpr std::size_t waiting_room(std::size_t total) {
  return total > unheld_reserve(total) ? total - unheld_reserve(total) : 0;
}

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 8787;  // 0 picks a free port
  unsigned threads = 0;        // 0: one per processor
  // Open connections in total, per client address and per network (the address's first
  // ipv4_prefix or ipv6_prefix bits); the latter two not behind a proxy, where every
  // connection comes from the proxy. Beyond a client's or a network's cap a connection is
  // closed at once. At the total, a newcomer from a network holding fewer connections than
  // the busiest one takes the place of that network's oldest connection without a request in
  // progress (see admission.h); otherwise it is closed. The total is also kept below the
  // process's file limit. Held radar requests count in the total only, and are never closed
  // to make room; a reserve of the total is kept for the others (see waiting_room).
  std::size_t max_connections = kDefaultMaxConnections;
  std::size_t max_connections_per_client = 64;
  std::size_t max_connections_per_network = 256;
  unsigned ipv4_prefix = 24;
  unsigned ipv6_prefix = 64;
  // A request's head must arrive within header_timeout of the connection being ready for
  // it (this is also how long an idle keep-alive connection stays open); its whole body
  // within body_timeout of the head; a reply must be taken within body_timeout.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // With HTTPS, a connection holds no TLS state until its first bytes arrive, which must
  // come within header_timeout; its handshake must then end within handshake_timeout.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // Bytes of large request bodies (over 8 KiB, from the head's length) and large replies
  // (over 64 KiB) held at once, never less than the largest report body. A request that
  // would take more gets 503 with Retry-After: at its head, or in place of its reply.
  std::size_t max_buffered_bytes = std::size_t{48} * 1024 * 1024;
  // Radar requests held at once; past it, past half of it from one network (as for the
  // connection caps, the client's network behind a proxy), and for a member's earlier
  // request when the member sends another, the reply is sent at once. At most waiting_room
  // of the total actually taken; that much when empty.
  std::optional<std::size_t> max_waiting;
  // Expired invites and board links are deleted this often.
  std::chrono::milliseconds purge_interval = std::chrono::minutes(10);
  std::string tls_cert;  // PEM certificate chain; HTTPS when set together with tls_key
  std::string tls_key;
  // Behind a reverse proxy: take the client address from the last X-Forwarded-For entry of
  // requests that come from one of `proxies` (addresses or networks), or from anyone when
  // trust_proxy is set (which also lifts the caps per address and network).
  bool trust_proxy = false;
  std::vector<std::string> proxies;
  // Receives each access-log line (without a line feed) on a worker thread and must not
  // block; when empty, lines go to standard output through a queue of their own.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  Server(Board& board, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the worker threads; a failure says what went wrong.
  Result<void> start();
  // The bound port (useful with port 0).
  unsigned short port() const;
  // Stops accepting and ends every connection; requests being handled finish first.
  void stop();
  // Access-log lines dropped because standard output did not take them.
  std::uint64_t dropped_log_lines() const;
  // Radar requests held now.
  std::size_t held() const;
  // Once started: the connections taken in all (within the file limit), and the radar
  // requests held at most.
  std::size_t max_connections() const;
  std::size_t max_waiting() const;

  struct Impl;  // the transport's internals, shared with its connections

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::board
