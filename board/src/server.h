// The HTTP(S) transport of the board: Boost.Beast on Boost.Asio, a few threads, keep-alive,
// a body limit, and one access-log line per request (no query strings, no headers).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "board.h"

namespace kelvane::board {

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 8787;  // 0 picks a free port
  // Larger request bodies are refused with 413. A report of 50,000 paths of 100 bytes
  // each is about 5.5 MB.
  std::size_t max_body = std::size_t{16} * 1024 * 1024;
  unsigned threads = 0;  // 0: one per processor
  std::string tls_cert;  // PEM certificate chain; HTTPS when set together with tls_key
  std::string tls_key;
  // Behind a reverse proxy: take the client address from the last X-Forwarded-For entry.
  bool trust_proxy = false;
  // Receives each access-log line (without a line feed); standard output when empty.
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

  struct Impl;  // the transport's internals, shared with its connections

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::board
