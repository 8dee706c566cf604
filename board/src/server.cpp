#include "server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access_log.h"
#include "admission.h"
#include "radar_waits.h"

namespace kelvane::board {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = std::size_t{16} * 1024;
// Replies larger than this count against the buffered bytes.
constexpr std::size_t kLargeReply = std::size_t{64} * 1024;
// After a failed accept (e.g. out of file descriptors), wait this long before the next.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// While the store's change feed cannot listen, held radar requests look again this often.
constexpr auto kRecheckInterval = std::chrono::seconds(1);
// Memory freed by closed connections is given back to the system this often at most, once
// at least this many connections closed since it was last given back.
constexpr auto kTrimInterval = std::chrono::seconds(2);
constexpr std::size_t kTrimAfterCloses = 256;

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

// Behind a proxy, the client is the address the proxy appended to X-Forwarded-For: the last
// entry of the header's last line. Whatever the client sent comes before it, in earlier
// entries or lines, and is never taken. Nothing when that entry is not an IP address.
std::optional<asio::ip::address> forwarded_client(const http::request<http::string_body>& req) {
  std::string_view last_line;
  const auto [first, end] = req.equal_range("X-Forwarded-For");
  for (auto it = first; it != end; ++it) last_line = it->value();
  std::string_view entry = last_line.substr(last_line.rfind(',') + 1);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!entry.empty() && blank(entry.front())) entry.remove_prefix(1);
  while (!entry.empty() && blank(entry.back())) entry.remove_suffix(1);
  beast::error_code ec;
  const auto address = asio::ip::make_address(entry, ec);
  if (ec) return std::nullopt;
  return address;
}

// Bytes the server holds for large bodies and replies, and how many it may. Each take is
// charged to its owners (a member, a network) too: while others are refused room, one owner
// may hold at most half of the whole; while nobody else needs it, it may use more.
class ByteBudget {
 public:
  using Owners = std::vector<std::string>;
  // How long after a refusal the budget counts as sought after (a refused request is told
  // to come back in 5 s).
  static constexpr auto kContended = std::chrono::seconds(5);

  explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}
  bool take(const Owners& owners, std::size_t n) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    bool room = n <= capacity_ - used_;
    if (room && now < contended_until_) {
      room = std::all_of(owners.begin(), owners.end(), [&](const std::string& owner) {
        const auto it = by_owner_.find(owner);
        return (it == by_owner_.end() ? 0 : it->second) + n <= capacity_ / 2;
      });
    }
    if (!room) {
      contended_until_ = now + kContended;
      return false;
    }
    used_ += n;
    for (const auto& owner : owners) by_owner_[owner] += n;
    return true;
  }
  void give(const Owners& owners, std::size_t n) {
    std::lock_guard lock(mutex_);
    used_ -= n;
    for (const auto& owner : owners) {
      const auto it = by_owner_.find(owner);
      if (it == by_owner_.end()) continue;
      it->second -= std::min(it->second, n);
      if (it->second == 0) by_owner_.erase(it);
    }
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::size_t used_ = 0;
  std::unordered_map<std::string, std::size_t> by_owner_;
  std::chrono::steady_clock::time_point contended_until_;
};

}  // namespace

struct Server::Impl {
  Impl(Board& b, ServerOptions o) : board(b), options(std::move(o)) {}

  Board& board;
  ServerOptions options;
  // The proxies whose X-Forwarded-For is taken (besides anyone's with trust_proxy).
  std::vector<AddressRange> proxies;
  std::unique_ptr<AccessLog> access_log;
  // Connections closed since memory was last given back to the system.
  std::atomic<std::size_t> closed{0};
  // Open connections by client, network and in total. Declared before the context, whose
  // destruction ends the connections still pending in it.
  std::optional<Admission> admission;
  std::optional<ByteBudget> buffered;
  // Held radar requests; declared before the context for the same reason.
  std::optional<RadarWaits> waits;
  // The TLS context outlives the context's pending handlers, which may hold TLS streams.
  std::optional<ssl::context> tls;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_timer;
  std::optional<asio::steady_timer> purge_timer;
  // Changes other servers make, told by the store; stopped before the context.
  std::unique_ptr<ChangeFeed> feed;
  // Wakes the held requests every second while the feed cannot listen (on its strand).
  std::optional<asio::steady_timer> recheck_timer;
  bool feed_down = false;
  // Gives the memory of closed connections back to the system (on its strand).
  std::optional<asio::steady_timer> trim_timer;
  std::vector<std::thread> threads;
  bool stopped = false;
  // What start took: connections in all, and held radar requests at most.
  std::size_t total = 0;
  std::size_t max_waiting = 0;

  void log(std::string line) {
    if (options.log) {
      options.log(line);
    } else if (access_log) {
      access_log->write(std::move(line));
    }
  }

  void accept();
  void purge_later();
  void trim_later();
  // How long a connection may wait for a request head, or a TLS connection for its first
  // bytes: shorter close to the total.
  std::chrono::milliseconds idle_time() const {
    if (!admission->pressed()) return options.header_timeout;
    return std::min(
        options.header_timeout,
        std::max<std::chrono::milliseconds>(std::chrono::seconds(1), options.header_timeout / 5));
  }
  // Whether the change feed listens: told from the feed's thread.
  void feed_listening(bool listening);
  void recheck_later();
};

namespace {

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // The connection `id` has been admitted for `client`; the session counts it out when it
  // ends.
  template <class... Args>
  Session(Server::Impl& server, Admission::Id id, asio::ip::address client, Args&&... args)
      : server_(server),
        stream_(std::forward<Args>(args)...),
        id_(id),
        remote_(client),
        client_(client.to_string()),
        forwarded_(server.options.trust_proxy || in_ranges(server.proxies, client)) {}
  ~Session() {
    let_go();
    if (parked_ && parked_->id != 0) server_.waits->leave(parked_->id);
    server_.admission->release(id_);
    server_.closed.fetch_add(1, std::memory_order_relaxed);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run() {
    // Should this connection be chosen to make room for another, it is closed on its strand.
    server_.admission->attach(id_, [weak = this->weak_from_this()] {
      if (const auto self = weak.lock()) {
        asio::post(beast::get_lowest_layer(self->stream_).get_executor(),
                   [self] { beast::get_lowest_layer(self->stream_).close(); });
      }
    });
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(server_.options.handshake_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    }
  }

 private:
  // A radar request held until its reply changes.
  struct Held {
    Request request;
    RadarWaits::Id id = 0;  // 0 once replaced
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t looked = 0;  // the change count when the reply was last worked out
    bool keep_alive = true;
    unsigned http_version = 11;
  };

  // Notes where the request stands; false when the connection was closed to make room.
  bool enter(ConnectionPhase phase) { return server_.admission->set_phase(id_, phase); }

  // Counts `bytes` of a body or reply against the server's buffered bytes (those at most
  // `small` are not counted); false when there is no room for them.
  bool hold(std::size_t bytes, std::size_t small) {
    if (bytes <= small) return true;
    if (!server_.buffered->take(owners_, bytes)) return false;
    held_ += bytes;
    return true;
  }
  void let_go() {
    if (held_ != 0) server_.buffered->give(owners_, held_);
    held_ = 0;
  }
  Response too_busy(const Request& request) const {
    Response r = server_.board.reject(request, 503, "the server is busy; try again shortly");
    r.headers.emplace_back("Retry-After", "5");
    return r;
  }

  void read() {
    if (!enter(ConnectionPhase::waiting)) return;
    parser_.emplace();
    // The body's limit depends on the route and is set once the head is known.
    parser_->body_limit(boost::none);
    parser_->header_limit(kHeaderLimit);
    beast::get_lowest_layer(stream_).expires_after(server_.idle_time());
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      if (!enter(ConnectionPhase::busy)) return;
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
    auto screened = server_.board.screen(head, length);
    if (screened.refusal) {
      // The rest of the body is never read: answer and close.
      if (!enter(ConnectionPhase::busy)) return;
      respond(head, std::move(*screened.refusal), false, parser_->get().version());
      return;
    }
    const std::size_t limit = screened.body_limit;
    parser_->body_limit(limit);
    // The body's and the reply's bytes are the member's whose token the head carries, and
    // the client's network's.
    owners_.clear();
    if (screened.member != 0) owners_.push_back("member " + std::to_string(screened.member));
    beast::error_code address_ec;
    const auto address = asio::ip::make_address(head.client, address_ec);
    owners_.push_back(server_.admission->network_of(address_ec ? remote_ : address));
    if (parser_->is_done()) {
      on_read({});
      return;
    }
    if (!enter(ConnectionPhase::receiving)) return;
    // A body that may be large counts against the server's buffered bytes as it arrives.
    counted_ = 0;
    counting_ = !length || *length > kSmallBody;
    // One deadline for the whole body, counted from the head: a body sent a byte at a time
    // gets no longer than one sent at once.
    beast::get_lowest_layer(stream_).expires_after(server_.options.body_timeout);
    read_body(head);
  }

  void read_body(const Request& head) {
    http::async_read_some(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this(), head](beast::error_code ec, std::size_t) {
          if (ec) {
            self->on_read(ec);
            return;
          }
          if (self->counting_) {
            const std::size_t arrived = self->parser_->get().body().size();
            if (arrived > self->counted_) {
              if (!self->hold(arrived - self->counted_, 0)) {
                // No room, or more than its share while others need room: answered now,
                // and the rest of the body is never read.
                if (!self->enter(ConnectionPhase::busy)) return;
                self->respond(head, self->too_busy(head), false, self->parser_->get().version());
                return;
              }
              self->counted_ = arrived;
            }
          }
          if (self->parser_->is_done()) {
            self->on_read({});
            return;
          }
          self->read_body(head);
        });
  }

  Request to_request(const http::request<http::string_body>& req) const {
    Request r;
    asio::ip::address client = remote_;
    if (forwarded_) {
      if (auto forwarded = forwarded_client(req)) client = *forwarded;
    }
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.authorization = std::string(req[http::field::authorization]);
    r.origin = std::string(req[http::field::origin]);
    r.access_control_request_method = std::string(req[http::field::access_control_request_method]);
    r.client = client.to_string();
    r.client_key = client_key(client, server_.options.ipv6_prefix);
    return r;
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The head is known; answer and close, since the rest of the body is never read.
      if (!enter(ConnectionPhase::busy)) return;
      const Request request = to_request(parser_->get());
      respond(request, server_.board.reject(request, 413, "the request body is too large"), false,
              parser_->get().version());
      return;
    }
    if (ec) {
      close();
      return;
    }
    if (!enter(ConnectionPhase::busy)) return;
    auto& req = parser_->get();
    Request request = to_request(req);
    request.body = std::move(req.body());
    const std::uint64_t since = server_.waits->changes();
    Response response = server_.board.handle(request);
    // Stored by now: the requests held on the project look again.
    if (response.changed_project != 0) server_.waits->changed(response.changed_project);
    if (response.hold) {
      park(std::move(request), std::move(response), since, req.keep_alive(), req.version());
      return;
    }
    respond(request, std::move(response), req.keep_alive(), req.version());
  }

  // Holds a radar request whose reply is still the caller's version: parked until a change
  // of its project, its replacement by a later request of the same member, or the end of its
  // wait. It keeps nothing but its connection, its request and a timer meanwhile. When as
  // many are held as allowed, in all or from the client's network, `reply` is sent at once.
  void park(Request request, Response reply, std::uint64_t since, bool keep_alive,
            unsigned http_version) {
    const Response::Hold wanted = *reply.hold;
    ++holds_;
    // Held requests are counted by the network of the client (the one a proxy names).
    beast::error_code address_ec;
    const auto address = asio::ip::make_address(request.client, address_ec);
    auto parked = server_.waits->park(wanted.project_id, wanted.member_id,
                                      server_.admission->network_of(address_ec ? remote_ : address),
                                      since, waker());
    if (parked.id == 0) {
      if (parked.replaced) parked.replaced(RadarWaits::Wake::replaced, 0);
      reply.hold.reset();
      respond(request, std::move(reply), keep_alive, http_version);
      return;
    }
    // A held connection is not one of its address's or network's, nor closed to make room.
    server_.admission->set_phase(id_, ConnectionPhase::held);
    parked_.emplace(Held{std::move(request), parked.id,
                         std::chrono::steady_clock::now() + wanted.wait, since, keep_alive,
                         http_version});
    if (!hold_timer_) hold_timer_.emplace(beast::get_lowest_layer(stream_).get_executor());
    hold_timer_->expires_at(parked_->deadline);
    hold_timer_->async_wait([self = this->shared_from_this(), hold = holds_](beast::error_code ec) {
      if (!ec && self->parked_ && self->holds_ == hold) self->answer();
    });
    // Nothing should come from the client while it waits: whatever does (its end closed,
    // a reset, bytes it should not send) means nobody will read the answer, and the
    // connection goes at once.
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_read,
        [self = this->shared_from_this(), hold = holds_](beast::error_code ec) {
          if (ec == asio::error::operation_aborted || !self->parked_ || self->holds_ != hold) {
            return;
          }
          self->abandon();
        });
    if (parked.replaced) parked.replaced(RadarWaits::Wake::replaced, 0);
    // The project changed while the reply was worked out: look again.
    if (parked.missed) look_again();
  }

  // Tells this session, on its strand, to wake its held request `hold`.
  RadarWaits::Waker waker() {
    return
        [weak = this->weak_from_this(), executor = beast::get_lowest_layer(stream_).get_executor(),
         hold = holds_](RadarWaits::Wake wake, std::uint64_t change) {
          asio::post(executor, [weak, hold, wake, change] {
            const auto self = weak.lock();
            if (!self || !self->parked_ || self->holds_ != hold) return;
            if (wake == RadarWaits::Wake::replaced) {
              self->parked_->id = 0;  // no longer among the held requests
              self->answer();
            } else if (change > self->parked_->looked) {
              self->look_again();
            }
          });
        };
  }

  // Works the reply out again: still the caller's version, the request stays held.
  void look_again() {
    parked_->looked = server_.waits->changes();
    Response reply = server_.board.handle(parked_->request);
    if (reply.hold && std::chrono::steady_clock::now() < parked_->deadline) return;
    finish(std::move(reply));
  }

  // Answers the held request now with its current reply, whatever its version.
  void answer() { finish(server_.board.handle(parked_->request)); }

  // Ends the held request, and the watch on its socket.
  Held unpark() {
    Held held = std::move(*parked_);
    parked_.reset();
    ++holds_;
    if (held.id != 0) server_.waits->leave(held.id);
    hold_timer_->cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().cancel(ignored);
    return held;
  }

  // The client of a held request left: its place is free at once.
  void abandon() {
    (void)unpark();
    beast::get_lowest_layer(stream_).close();
  }

  void finish(Response reply) {
    Held held = unpark();
    if (!enter(ConnectionPhase::busy)) return;
    reply.hold.reset();
    respond(held.request, std::move(reply), held.keep_alive, held.http_version);
  }

  // Sends a reply; its body moves into the message, so no second copy is held while it is
  // written.
  void respond(const Request& request, Response response, bool keep_alive, unsigned version) {
    // The request's body is gone; a large reply is held until written.
    let_go();
    if (!hold(response.body.size(), kLargeReply)) response = too_busy(request);
    res_ = {};
    res_.version(version);
    res_.result(response.status);
    res_.set(http::field::server, "kelvane-board");
    if (!response.content_type.empty()) res_.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) res_.set(name, value);
    res_.keep_alive(keep_alive);
    const std::size_t reply_bytes = response.body.size();
    res_.body() = std::move(response.body);
    res_.prepare_payload();
    if (request.method == "HEAD") res_.body().clear();

    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_)
            .count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.2fms", ms);
    server_.log(utc_now() + " " + request.client + " " + loggable_path(request.method) + " " +
                loggable_path(request.target) + " " + std::to_string(response.status) + " " +
                std::to_string(reply_bytes) + " " + duration);

    beast::get_lowest_layer(stream_).expires_after(server_.options.body_timeout);
    http::async_write(
        stream_, res_,
        [self = this->shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
          self->res_ = {};
          self->let_go();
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
  std::optional<Held> parked_;
  // Counts the holds, so that a timer or a wake of an earlier one is told apart.
  std::uint64_t holds_ = 0;
  std::optional<asio::steady_timer> hold_timer_;
  std::unique_ptr<std::array<char, 4096>> drain_buffer_;
  std::size_t drained_ = 0;
  Stream stream_;
  const Admission::Id id_;
  std::size_t held_ = 0;
  const asio::ip::address remote_;
  const std::string client_;
  // Who the buffered bytes of the current request are charged to (see ByteBudget), and how
  // many of its body's bytes are counted.
  ByteBudget::Owners owners_;
  bool counting_ = false;
  std::size_t counted_ = 0;
  // Whether the connection comes from a proxy whose X-Forwarded-For is taken.
  const bool forwarded_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// A TLS connection until its first bytes arrive: its socket and a timer, no TLS state. A
// crowd of connections that never start their handshake costs little more than their
// sockets; once bytes come, the connection becomes a session with its TLS stream.
class TlsGreeting : public std::enable_shared_from_this<TlsGreeting> {
 public:
  TlsGreeting(Server::Impl& server, Admission::Id id, asio::ip::address client, tcp::socket socket)
      : server_(server),
        id_(id),
        client_(std::move(client)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()) {}
  ~TlsGreeting() {
    if (id_ == 0) return;  // handed over to its session
    server_.admission->release(id_);
    server_.closed.fetch_add(1, std::memory_order_relaxed);
  }
  TlsGreeting(const TlsGreeting&) = delete;
  TlsGreeting& operator=(const TlsGreeting&) = delete;

  void run() {
    server_.admission->attach(id_, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) {
        asio::post(self->socket_.get_executor(), [self] { self->close(); });
      }
    });
    timer_.expires_after(server_.idle_time());
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->timer_.cancel();
      if (ec || !self->socket_.is_open()) return;
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          self->server_, std::exchange(self->id_, 0), self->client_, std::move(self->socket_),
          *self->server_.tls)
          ->run();
    });
  }

 private:
  void close() {
    beast::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

  Server::Impl& server_;
  Admission::Id id_;  // 0 once its session has it
  const asio::ip::address client_;
  tcp::socket socket_;
  asio::steady_timer timer_;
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
    if (endpoint_ec) {
      // Gone before it could be looked at.
      socket.close(endpoint_ec);
      accept();
      return;
    }
    auto decision = admission->admit(remote.address());
    if (!decision.admitted) {
      // Over a cap: a short refusal if the socket takes it at once, then close.
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      socket.non_blocking(true, endpoint_ec);
      socket.write_some(asio::buffer(kBusy), endpoint_ec);
      socket.close(endpoint_ec);
    } else {
      if (decision.evict) decision.evict();
      socket.set_option(tcp::no_delay(true), endpoint_ec);
      if (tls) {
        std::make_shared<TlsGreeting>(*this, decision.id, remote.address(), std::move(socket))
            ->run();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(*this, decision.id, remote.address(),
                                                     std::move(socket))
            ->run();
      }
    }
    accept();
  });
}

void Server::Impl::feed_listening(bool listening) {
  asio::post(recheck_timer->get_executor(), [this, listening] {
    if (feed_down != listening) return;
    feed_down = !listening;
    if (listening) {
      recheck_timer->cancel();
      // Changes made while it could not listen were missed.
      waits->changed_all();
    } else {
      recheck_later();
    }
  });
}

void Server::Impl::recheck_later() {
  recheck_timer->expires_after(kRecheckInterval);
  recheck_timer->async_wait([this](beast::error_code ec) {
    if (ec || !feed_down) return;
    waits->changed_all();
    recheck_later();
  });
}

void Server::Impl::trim_later() {
  trim_timer->expires_after(kTrimInterval);
  trim_timer->async_wait([this](beast::error_code ec) {
    if (ec) return;
    // After a burst of closes, the allocator keeps their memory in its free lists; give
    // back the whole pages of it.
    if (closed.load(std::memory_order_relaxed) >= kTrimAfterCloses) {
      closed.store(0, std::memory_order_relaxed);
      malloc_trim(0);
    }
    trim_later();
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

Result<void> Server::start() {
  auto& im = *impl_;
  for (const auto& entry : im.options.proxies) {
    auto range = AddressRange::parse(entry);
    if (!range) return Fail("a proxy: " + range.error());
    im.proxies.push_back(std::move(*range));
  }
  try {
    if (!im.options.tls_cert.empty() || !im.options.tls_key.empty()) {
      if (im.options.tls_cert.empty() || im.options.tls_key.empty()) {
        return Fail("HTTPS needs both a certificate and a key");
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
    return Fail(e.what());
  }
  // Each connection takes a descriptor; keep room for the database and the log.
  AdmissionLimits limits;
  limits.total = im.options.max_connections;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const auto room = files.rlim_cur > 64 ? static_cast<std::size_t>(files.rlim_cur - 64) : 1;
    limits.total = std::min(limits.total, room);
  }
  limits.per_address = im.options.max_connections_per_client;
  limits.per_network = im.options.max_connections_per_network;
  limits.ipv4_prefix = im.options.ipv4_prefix;
  limits.ipv6_prefix = im.options.ipv6_prefix;
  limits.per_client = !im.options.trust_proxy;
  limits.proxies = im.proxies;
  im.admission.emplace(limits);
  im.total = limits.total;
  im.max_waiting = std::min(im.options.max_waiting.value_or(waiting_room(limits.total)),
                            waiting_room(limits.total));
  im.waits.emplace(im.max_waiting);
  im.buffered.emplace(std::max(im.options.max_buffered_bytes, im.board.body_limit("/report")));
  if (!im.options.log) im.access_log = std::make_unique<AccessLog>(STDOUT_FILENO);
  im.accept_timer.emplace(im.acceptor->get_executor());
  im.purge_timer.emplace(asio::make_strand(im.ioc));
  im.recheck_timer.emplace(asio::make_strand(im.ioc));
  im.trim_timer.emplace(asio::make_strand(im.ioc));
  im.feed = im.board.watch_changes(
      ChangeHandlers{[&im](std::int64_t project) { im.waits->changed(project); },
                     [&im](bool listening) { im.feed_listening(listening); }});
  im.accept();
  asio::post(im.trim_timer->get_executor(), [&im] { im.trim_later(); });
  asio::post(im.purge_timer->get_executor(), [&im] {
    im.board.purge();
    im.purge_later();
  });
  unsigned n = im.options.threads != 0 ? im.options.threads : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  for (unsigned i = 0; i < n; ++i) im.threads.emplace_back([&im] { im.ioc.run(); });
  return Ok();
}

unsigned short Server::port() const {
  beast::error_code ec;
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

void Server::stop() {
  auto& im = *impl_;
  if (im.stopped) return;
  im.stopped = true;
  // No change is told once the feed is gone.
  im.feed.reset();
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

std::size_t Server::held() const {
  return impl_->waits ? impl_->waits->size() : 0;
}

std::size_t Server::max_connections() const {
  return impl_->total;
}

std::size_t Server::max_waiting() const {
  return impl_->max_waiting;
}

}  // namespace kelvane::board
