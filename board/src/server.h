// The HTTP(S) transport of the board: Boost.Beast on Boost.Asio, a few threads, keep-alive,
// body limits per route, connection caps and read deadlines, and one access-log line per
// request (no query strings, no headers).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "board.h"

namespace kelvane::board {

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
  // process's file limit.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_client = 64;
  std::size_t max_connections_per_network = 256;
  unsigned ipv4_prefix = 24;
  unsigned ipv6_prefix = 64;
  // A request's head must arrive within header_timeout of the connection being ready for
  // it (this is also how long an idle keep-alive connection stays open); its whole body
  // within body_timeout of the head; a reply must be taken within body_timeout.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // Bytes of large request bodies (over 8 KiB, from the head's length) and large replies
  // (over 64 KiB) held at once, never less than the largest report body. A request that
  // would take more gets 503 with Retry-After: at its head, or in place of its reply.
  std::size_t max_buffered_bytes = std::size_t{48} * 1024 * 1024;
  // Expired invites and board links are deleted this often.
  std::chrono::milliseconds purge_interval = std::chrono::minutes(10);
  std::string tls_cert;  // PEM certificate chain; HTTPS when set together with tls_key
  std::string tls_key;
  // Behind a reverse proxy: take the client address from the last X-Forwarded-For entry.
  bool trust_proxy = false;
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

  // Binds, listens and starts the worker threads; false with a message on failure.
  bool start(std::string& error);
  // The bound port (useful with port 0).
  unsigned short port() const;
  // Stops accepting and ends every connection; requests being handled finish first.
  void stop();
  // Access-log lines dropped because standard output did not take them.
  std::uint64_t dropped_log_lines() const;

  struct Impl;  // the transport's internals, shared with its connections

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::board
