#include "server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "access_log.h"

namespace kelvane::board {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = std::size_t{16} * 1024;
// After a failed accept (e.g. out of file descriptors), wait this long before the next.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

std::string utc_now() {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The path of a target, without its query, printable ASCII only, at most 200 bytes.
std::string loggable_path(std::string_view target) {
  std::string path(target.substr(0, target.find('?')).substr(0, 200));
  for (char& c : path) {
    if (c < 0x21 || c > 0x7e) c = '?';
  }
  return path.empty() ? "-" : path;
}

}  // namespace

struct Server::Impl {
  Impl(Board& b, ServerOptions o) : board(b), options(std::move(o)) {}

  Board& board;
  ServerOptions options;
  std::size_t max_connections = 0;
  std::unique_ptr<AccessLog> access_log;
  // Open connections, in total and by client address. Declared before the context, whose
  // destruction ends the connections still pending in it.
  std::mutex connections_mutex;
  std::size_t connections = 0;
  std::unordered_map<std::string, std::size_t> connections_by_client;
  // The TLS context outlives the context's pending handlers, which may hold TLS streams.
  std::optional<ssl::context> tls;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_timer;
  std::optional<asio::steady_timer> purge_timer;
  std::vector<std::thread> threads;
  bool stopped = false;

  void log(std::string line) {
    if (options.log) {
      options.log(line);
    } else if (access_log) {
      access_log->write(std::move(line));
    }
  }

  // Counts a new connection in, or refuses it when a cap is reached.
  bool admit(const std::string& client) {
    std::lock_guard lock(connections_mutex);
    if (connections >= max_connections) return false;
    if (!options.trust_proxy) {
      auto& mine = connections_by_client[client];
      if (mine >= options.max_connections_per_client) return false;
      ++mine;
    }
    ++connections;
    return true;
  }
  void release(const std::string& client) {
    std::lock_guard lock(connections_mutex);
    --connections;
    if (!options.trust_proxy) {
      const auto it = connections_by_client.find(client);
      if (it != connections_by_client.end() && --it->second == 0) connections_by_client.erase(it);
    }
  }

  void accept();
  void purge_later();
};

namespace {

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // The connection has been admitted for `client`; the session releases it when it ends.
  template <class... Args>
  Session(Server::Impl& server, std::string client, Args&&... args)
      : server_(server), stream_(std::forward<Args>(args)...), client_(std::move(client)) {}
  ~Session() { server_.release(client_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(server_.options.header_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    }
  }

 private:
  void read() {
    parser_.emplace();
    // The body's limit depends on the route and is set once the head is known.
    parser_->body_limit(boost::none);
    parser_->header_limit(kHeaderLimit);
    beast::get_lowest_layer(stream_).expires_after(server_.options.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      Request request;
      request.client = client_;
      request.method = "-";
      request.target = "-";
      respond(request,
              server_.board.reject(
                  request, 431,
                  "the request head is larger than " + std::to_string(kHeaderLimit) + " bytes"),
              false, 11);
      return;
    }
    if (ec) {
      close();
      return;
    }
    started_ = std::chrono::steady_clock::now();
    const Request head = to_request(parser_->get());
    std::optional<std::uint64_t> length;
    if (const auto declared = parser_->content_length()) length = *declared;
    std::size_t limit = 0;
    if (auto refused = server_.board.screen(head, length, limit)) {
      // The rest of the body is never read: answer and close.
      respond(head, *refused, false, parser_->get().version());
      return;
    }
    parser_->body_limit(limit);
    if (parser_->is_done()) {
      on_read({});
      return;
    }
    beast::get_lowest_layer(stream_).expires_after(server_.options.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code read_ec, std::size_t) {
                       self->on_read(read_ec);
                     });
  }

  Request to_request(const http::request<http::string_body>& req) const {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.authorization = std::string(req[http::field::authorization]);
    r.origin = std::string(req[http::field::origin]);
    r.access_control_request_method = std::string(req[http::field::access_control_request_method]);
    r.client = client_;
    if (server_.options.trust_proxy) {
      const std::string_view forwarded = req["X-Forwarded-For"];
      if (!forwarded.empty()) {
        std::string_view last = forwarded.substr(forwarded.rfind(',') + 1);
        while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
        while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
        if (!last.empty()) r.client = std::string(last);
      }
    }
    return r;
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The head is known; answer and close, since the rest of the body is never read.
      const Request request = to_request(parser_->get());
      respond(request, server_.board.reject(request, 413, "the request body is too large"), false,
              parser_->get().version());
      return;
    }
    if (ec) {
      close();
      return;
    }
    auto& req = parser_->get();
    Request request = to_request(req);
    request.body = std::move(req.body());
    const Response response = server_.board.handle(request);
    respond(request, response, req.keep_alive(), req.version());
  }

  void respond(const Request& request, const Response& response, bool keep_alive,
               unsigned version) {
    res_ = {};
    res_.version(version);
    res_.result(response.status);
    res_.set(http::field::server, "kelvane-board");
    if (!response.content_type.empty()) res_.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) res_.set(name, value);
    res_.keep_alive(keep_alive);
    res_.body() = response.body;
    res_.prepare_payload();
    if (request.method == "HEAD") res_.body().clear();

    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_)
            .count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.2fms", ms);
    server_.log(utc_now() + " " + request.client + " " + loggable_path(request.method) + " " +
                loggable_path(request.target) + " " + std::to_string(response.status) + " " +
                std::to_string(response.body.size()) + " " + duration);

    beast::get_lowest_layer(stream_).expires_after(server_.options.body_timeout);
    http::async_write(
        stream_, res_,
        [self = this->shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
          if (ec || !keep_alive) {
            self->close();
          } else {
            self->read();
          }
        });
  }

  void close() {
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // Read what the client still sends for a moment, so that a refusal sent before the
      // end of its request reaches it instead of being lost to a reset.
      stream_.expires_after(std::chrono::seconds(1));
      drain();
    } else {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored_too;
        beast::get_lowest_layer(self->stream_)
            .socket()
            .shutdown(tcp::socket::shutdown_send, ignored_too);
      });
    }
  }

  void drain() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (!drain_buffer_) drain_buffer_ = std::make_unique<std::array<char, 4096>>();
      stream_.async_read_some(
          asio::buffer(*drain_buffer_),
          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (!ec && self->drained_ < kMaxDrain) self->drain();
          });
    }
  }

  static constexpr std::size_t kMaxDrain = std::size_t{256} * 1024;

  Server::Impl& server_;
  std::unique_ptr<std::array<char, 4096>> drain_buffer_;
  std::size_t drained_ = 0;
  Stream stream_;
  std::string client_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

void Server::Impl::accept() {
  acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      // Out of descriptors or memory: retrying at once would only spin.
      accept_timer->expires_after(kAcceptBackoff);
      accept_timer->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && acceptor->is_open()) accept();
      });
      return;
    }
    beast::error_code endpoint_ec;
    const auto remote = socket.remote_endpoint(endpoint_ec);
    std::string client = endpoint_ec ? "-" : remote.address().to_string();
    if (!admit(client)) {
      // Over a cap: a short refusal if the socket takes it at once, then close.
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      socket.non_blocking(true, endpoint_ec);
      socket.write_some(asio::buffer(kBusy), endpoint_ec);
      socket.close(endpoint_ec);
    } else {
      socket.set_option(tcp::no_delay(true), endpoint_ec);
      if (tls) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(client),
                                                                        std::move(socket), *tls)
            ->run();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(*this, std::move(client), std::move(socket))
            ->run();
      }
    }
    accept();
  });
}

void Server::Impl::purge_later() {
  purge_timer->expires_after(options.purge_interval);
  purge_timer->async_wait([this](beast::error_code ec) {
    if (ec) return;
    board.purge();
    purge_later();
  });
}

Server::Server(Board& board, ServerOptions options)
    : impl_(std::make_unique<Impl>(board, std::move(options))) {}

Server::~Server() {
  try {
    stop();
  } catch (...) {
    // Joining a worker failed; nothing more can be done while going away.
  }
}

bool Server::start(std::string& error) {
  auto& im = *impl_;
  try {
    if (!im.options.tls_cert.empty() || !im.options.tls_key.empty()) {
      if (im.options.tls_cert.empty() || im.options.tls_key.empty()) {
        error = "HTTPS needs both a certificate and a key";
        return false;
      }
      im.tls.emplace(ssl::context::tls_server);
      im.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1);
      im.tls->use_certificate_chain_file(im.options.tls_cert);
      im.tls->use_private_key_file(im.options.tls_key, ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address(im.options.address), im.options.port);
    im.acceptor.emplace(asio::make_strand(im.ioc));
    im.acceptor->open(endpoint.protocol());
    im.acceptor->set_option(asio::socket_base::reuse_address(true));
    im.acceptor->bind(endpoint);
    im.acceptor->listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // Each connection takes a descriptor; keep room for the database and the log.
  im.max_connections = im.options.max_connections;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const auto room = files.rlim_cur > 64 ? static_cast<std::size_t>(files.rlim_cur - 64) : 1;
    im.max_connections = std::min(im.max_connections, room);
  }
  if (!im.options.log) im.access_log = std::make_unique<AccessLog>(STDOUT_FILENO);
  im.accept_timer.emplace(im.acceptor->get_executor());
  im.purge_timer.emplace(asio::make_strand(im.ioc));
  im.accept();
  asio::post(im.purge_timer->get_executor(), [&im] {
    im.board.purge();
    im.purge_later();
  });
  unsigned n = im.options.threads != 0 ? im.options.threads : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  for (unsigned i = 0; i < n; ++i) im.threads.emplace_back([&im] { im.ioc.run(); });
  return true;
}

unsigned short Server::port() const {
  beast::error_code ec;
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

void Server::stop() {
  auto& im = *impl_;
  if (im.stopped) return;
  im.stopped = true;
  if (im.acceptor) {
    asio::post(im.acceptor->get_executor(), [&im] {
      beast::error_code ignored;
      im.acceptor->close(ignored);
    });
  }
  // Handlers that are running finish; every connection is then dropped with the context.
  im.ioc.stop();
  for (auto& t : im.threads) t.join();
  im.threads.clear();
  if (im.access_log) im.access_log->stop();
}

std::uint64_t Server::dropped_log_lines() const {
  return impl_->access_log ? impl_->access_log->dropped() : 0;
}

}  // namespace kelvane::board
