#include "server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace kelvane::board {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);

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
  // The TLS context outlives the context's pending handlers, which may hold TLS streams.
  std::optional<ssl::context> tls;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::mutex log_mutex;
  bool stopped = false;

  void log(const std::string& line) {
    if (options.log) {
      options.log(line);
      return;
    }
    std::lock_guard lock(log_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void accept();
};

namespace {

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Server::Impl& server, std::string client, Args&&... args)
      : server_(server), stream_(std::forward<Args>(args)...), client_(std::move(client)) {}

  void run() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(server_.options.max_body);
    parser_->header_limit(16 * 1024);
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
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
    started_ = std::chrono::steady_clock::now();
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

  Server::Impl& server_;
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
    } else {
      beast::error_code endpoint_ec;
      const auto remote = socket.remote_endpoint(endpoint_ec);
      std::string client = endpoint_ec ? "-" : remote.address().to_string();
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
  im.accept();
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
}

}  // namespace kelvane::board
