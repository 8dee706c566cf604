// The board under hostile connections: floods of idle and slow clients, oversized heads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "temp_dir.h"
#include "tls_certificate.h"

namespace kelvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BoardConnections, IdleAndSlowClientsDoNotStopOthers) {
  TempDir dir;
  board::ServerOptions options;
  options.max_connections_per_client = 12;
  options.header_timeout = std::chrono::seconds(2);
  options.body_timeout = std::chrono::seconds(2);
  BoardServer server(dir / "data", generous_limits(), options);
  const tcp::endpoint board(asio::ip::make_address("127.0.0.1"), server.port);

  // Forty connections from one address: silent ones, ones that stop halfway through a
  // head, and ones that stop halfway through a body.
  asio::io_context ioc;
  std::vector<std::unique_ptr<beast::tcp_stream>> flood;
  for (int i = 0; i < 40; ++i) {
    auto s = std::make_unique<beast::tcp_stream>(ioc);
    s->connect(board);
    beast::error_code ignored;
    if (i % 3 == 1) {
      asio::write(s->socket(), asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\n")),
                  ignored);
    } else if (i % 3 == 2) {
      asio::write(
          s->socket(),
          asio::buffer("POST /projects HTTP/1.1\r\nHost: x\r\nContent-Length: 8000\r\n\r\n" +
                       std::string(4000, '{')),
          ignored);
    }
    flood.push_back(std::move(s));
  }

  // Another client is served at once.
  const auto started = std::chrono::steady_clock::now();
  HttpRequestSpec health{"GET", "/health", "", {}};
  const auto served = http_request(server.port, health, nullptr, "127.0.0.2");
  EXPECT_EQ(served.status, 200u) << served.error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // Past the per-address cap the flood is turned away at once; the rest is closed once
  // its head or body is late.
  int refused = 0;
  int closed = 0;
  for (auto& s : flood) {
    s->expires_after(std::chrono::seconds(20));
    std::string got;
    beast::error_code ec;
    char buf[512];
    while (!ec) {
      const std::size_t n = s->read_some(asio::buffer(buf), ec);
      got.append(buf, n);
    }
    EXPECT_NE(ec, beast::error::timeout) << "a connection was left open";
    if (ec != beast::error::timeout) ++closed;
    if (got.rfind("HTTP/1.1 503", 0) == 0) ++refused;
  }
  EXPECT_EQ(closed, 40);
  EXPECT_EQ(refused, 40 - 12);

  // The address is welcome again once its connections are gone (the server reads what a
  // closed connection's client still sends for a moment, so that may take a second).
  flood.clear();
  unsigned status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    status = http_request(server.port, health).status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200u);
}

// A connection to the board from `source`, one of the loopback addresses.
std::unique_ptr<beast::tcp_stream> connect_from(asio::io_context& ioc, const std::string& source,
                                                unsigned short port) {
  auto s = std::make_unique<beast::tcp_stream>(ioc);
  s->socket().open(tcp::v4());
  s->socket().bind(tcp::endpoint(asio::ip::make_address(source), 0));
  s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// Whether the server has closed the connection (or sent something on it), without waiting.
bool closed_by_server(beast::tcp_stream& s) {
  char c = 0;
  beast::error_code ec;
  s.socket().non_blocking(true, ec);
  s.socket().read_some(asio::buffer(&c, 1), ec);
  return ec != asio::error::would_block;
}

// Reads until the server closes the connection; the time it did, or nothing when it kept the
// connection open for 20 s.
std::optional<Clock::time_point> until_closed(beast::tcp_stream& s) {
  s.expires_after(20s);
  beast::error_code ec;
  char buf[512];
  while (!ec) s.read_some(asio::buffer(buf), ec);
  if (ec == beast::error::timeout) return std::nullopt;
  return Clock::now();
}

// A crowd of 64 addresses fills a server: four idle connections from each, or four that sent
// a head and part of a body, or a single keep-alive connection from each. Each address is a
// network of its own here, as each /64 of an IPv6 crowd would be, so no network cap stops
// them. Newcomers from elsewhere are served at once all the same, in place of the crowd's.
TEST(BoardConnections, ACrowdOfAddressesCannotLockOthersOut) {
  struct Case {
    const char* what;
    int per_address;
    bool bodies;
  };
  const Case cases[] = {
      {"idle connections", 4, false},
      {"unfinished bodies", 4, true},
      {"one idle connection per network", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    board::ServerOptions options;
    options.max_connections = 64 * c.per_address;
    options.max_connections_per_client = 8;
    options.max_connections_per_network = 8;
    options.ipv4_prefix = 32;
    BoardServer server(dir / "data", generous_limits(), options);
    asio::io_context ioc;
    std::vector<std::unique_ptr<beast::tcp_stream>> crowd;
    for (int address = 2; address <= 65; ++address) {
      for (int i = 0; i < c.per_address; ++i) {
        auto s = connect_from(ioc, "127.0.0." + std::to_string(address), server.port);
        if (c.bodies) {
          beast::error_code ignored;
          asio::write(s->socket(),
                      asio::buffer("POST /projects HTTP/1.1\r\nHost: x\r\nContent-Length: 8000"
                                   "\r\n\r\n" +
                                   std::string(100, '{')),
                      ignored);
        }
        crowd.push_back(std::move(s));
      }
    }
    // Newcomers, one after the other, each within a second.
    for (int n = 0; n < 5; ++n) {
      const auto started = std::chrono::steady_clock::now();
      const auto served = http_request(server.port, {"GET", "/health", "", {}}, nullptr,
                                       "127.0.0." + std::to_string(100 + n));
      EXPECT_EQ(served.status, 200u) << served.error;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << n;
    }
    int closed = 0;
    for (int wait = 0; wait < 100 && closed == 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      closed = static_cast<int>(
          std::count_if(crowd.begin(), crowd.end(), [](auto& s) { return closed_by_server(*s); }));
    }
    EXPECT_GE(closed, 1) << "the crowd made room";
  }
}

// Once three quarters of the total are open, a connection that begins to wait for a request
// keeps its place for a fifth of the head's deadline (at least a second); those that began
// before keep theirs.
TEST(BoardConnections, CloseToTheTotalIdleConnectionsGetLessTime) {
  TempDir dir;
  board::ServerOptions options;
  options.max_connections = 8;
  options.header_timeout = 10s;
  BoardServer server(dir / "data", generous_limits(), options);
  asio::io_context ioc;
  std::vector<std::unique_ptr<beast::tcp_stream>> idle;
  for (int i = 0; i < 7; ++i) {
    idle.push_back(connect_from(ioc, "127.0.0." + std::to_string(2 + i), server.port));
  }
  const auto opened = Clock::now();
  // The sixth and seventh came once six of eight were open.
  for (std::size_t i = 5; i < 7; ++i) {
    const auto closed = until_closed(*idle[i]);
    ASSERT_TRUE(closed) << i;
    EXPECT_LT(*closed - opened, 9s) << i;
  }
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(closed_by_server(*idle[i])) << i;
}

// The body's deadline counts from the head: a body sent a byte at a time is cut off then.
TEST(BoardConnections, ABodyTrickledInGetsNoMoreThanTheBodyTimeout) {
  TempDir dir;
  board::ServerOptions options;
  options.body_timeout = std::chrono::seconds(1);
  BoardServer server(dir / "data", generous_limits(), options);
  asio::io_context ioc;
  auto s = connect_from(ioc, "127.0.0.2", server.port);
  beast::error_code ec;
  asio::write(s->socket(),
              asio::buffer(std::string("POST /projects HTTP/1.1\r\nHost: x\r\n"
                                       "Content-Length: 100\r\n\r\n")),
              ec);
  ASSERT_FALSE(ec);
  // A byte every 50 ms would take 5 s.
  int sent = 0;
  for (; sent < 100 && !closed_by_server(*s); ++sent) {
    asio::write(s->socket(), asio::buffer(std::string(" ")), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(sent, 60) << "the connection stayed open while bytes kept coming";
  EXPECT_GT(sent, 5);
}

// An HTTPS connection holds no TLS state until its first bytes arrive. One that never sends
// a byte is closed once the head's deadline passes; one that starts its handshake and stops
// is closed at the handshake's deadline; HTTPS requests are served all along.
TEST(BoardConnections, IdleTlsConnectionsAreClosedAtTheirDeadlinesWhileHttpsIsServed) {
  TempDir dir;
  const TlsCertificate tls(dir.path());
  board::ServerOptions options;
  options.tls_cert = tls.cert;
  options.tls_key = tls.key;
  options.header_timeout = 1s;
  options.handshake_timeout = 2s;
  options.max_connections_per_client = 100;
  BoardServer server(dir / "data", generous_limits(), options);
  const HttpRequestSpec health{"GET", "/health", "", {}};
  const auto served = [&] {
    const auto started = Clock::now();
    const auto reply = http_request(server.port, health, tls.client.get());
    EXPECT_EQ(reply.status, 200u) << reply.error;
    EXPECT_LT(Clock::now() - started, 1s);
  };

  asio::io_context ioc;
  const auto opened = Clock::now();
  std::vector<std::unique_ptr<beast::tcp_stream>> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(connect_from(ioc, "127.0.0.1", server.port));
  // A handshake record's header that announces 255 bytes, and nothing more.
  auto stalled = connect_from(ioc, "127.0.0.1", server.port);
  asio::write(stalled->socket(), asio::buffer(std::string("\x16\x03\x01\x00\xff", 5)));
  for (int i = 0; i < 3; ++i) served();

  for (auto& s : silent) {
    const auto closed = until_closed(*s);
    ASSERT_TRUE(closed) << "a silent connection was left open";
    EXPECT_GE(*closed - opened, 900ms) << "closed before its deadline";
  }
  served();
  const auto closed = until_closed(*stalled);
  ASSERT_TRUE(closed) << "a stalled handshake was left open";
  EXPECT_GE(*closed - opened, 1900ms) << "the handshake has a deadline of its own";
  served();
}

// Large bodies are held in full until answered, and count against the server's buffered
// bytes as they arrive, not from the length their head declares: a body trickled in holds
// only what came. While others are refused room, one member may hold at most half of it.
TEST(BoardConnections, BufferedBytesCountAsTheyArriveAndAMemberHoldsHalfWhenOthersNeedRoom) {
  TempDir dir;
  board::BoardOptions board_options = generous_limits();
  board_options.max_report_body = 70000;
  board_options.max_path_bytes = 70000;
  board::ServerOptions options;
  options.max_buffered_bytes = 100000;
  options.ipv4_prefix = 32;  // ana and bo each a network of their own
  BoardServer server(dir / "data", board_options, options);
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  const auto body_of = [](std::size_t bytes) {
    return json{{"files", {std::string(bytes, 'a')}}}.dump();
  };
  const auto bos_report = [&](std::size_t bytes) {
    HttpRequestSpec spec{"POST", "/report", body_of(bytes), {{"authorization", "Bearer " + bo}}};
    return http_request(server.port, spec, nullptr, "127.0.0.3");
  };
  asio::io_context ioc;
  const auto start_slow = [&](const std::string& body) {
    auto slow = connect_from(ioc, "127.0.0.2", server.port);
    asio::write(
        slow->socket(),
        asio::buffer("POST /report HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + p.token +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    return slow;
  };
  const auto reply_of = [](beast::tcp_stream& s) {
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> reply;
    s.expires_after(std::chrono::seconds(10));
    beast::error_code ec;
    beast::http::read(s, buffer, reply, ec);
    return reply;
  };

  // A 50 KB body declared and trickled in holds its first bytes only: bo's go through.
  const std::string trickled = body_of(50000);
  auto slow = start_slow(trickled);
  asio::write(slow->socket(), asio::buffer(trickled.substr(0, 100)));
  // (A busy machine may still be counting the last one's bytes when the next comes: a
  // refusal then asks to try again, and the next try goes through.)
  const auto goes_through = [&](std::size_t bytes) {
    HttpReply r;
    for (int tries = 0; tries < 20 && r.status != 200; ++tries) r = bos_report(bytes);
    return r.status;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(goes_through(50000), 200u) << i;
  asio::write(slow->socket(), asio::buffer(trickled.substr(100)));
  EXPECT_EQ(reply_of(*slow).result_int(), 200);

  // Ana's body takes 65 KB of the 100 KB while nobody else needs them...
  const std::string large = body_of(66000);
  slow = start_slow(large);
  asio::write(slow->socket(), asio::buffer(large.substr(0, 65000)));
  // ...so bo's 40 KB find no room (once the server has read hers)...
  HttpReply refused;
  for (int i = 0; i < 100 && refused.status != 503; ++i) refused = bos_report(40000);
  ASSERT_EQ(refused.status, 503u) << refused.body;
  EXPECT_EQ(refused.header("retry-after"), "5");
  // ...and now that others need room, ana may not hold more than half: her report is
  // refused, and bo's goes through.
  asio::write(slow->socket(), asio::buffer(large.substr(65000)));
  const auto over = reply_of(*slow);
  EXPECT_EQ(over.result_int(), 503);
  EXPECT_EQ(over[beast::http::field::retry_after], "5");
  EXPECT_EQ(bos_report(40000).status, 200u);
  // Small bodies never wait for any of it.
  HttpRequestSpec small{
      "POST", "/report", R"({"files":["b"]})", {{"authorization", "Bearer " + p.token}}};
  EXPECT_EQ(http_request(server.port, small).status, 200u);
}

TEST(BoardConnections, OversizedHeadsGet431) {
  TempDir dir;
  BoardServer server(dir / "data");
  HttpRequestSpec spec{"GET", "/health", "", {{"x-padding", std::string(20000, 'x')}}};
  const auto r = http_request(server.port, spec);
  EXPECT_EQ(r.status, 431u) << r.error;
  EXPECT_NE(r.json().value("error", "").find("request head"), std::string::npos) << r.body;
  spec.headers.clear();
  EXPECT_EQ(http_request(server.port, spec).status, 200u);
}

TEST(BoardConnections, HealthOverHttpWithCors) {
  TempDir dir;
  BoardServer server(dir / "data");
  HttpRequestSpec spec{"GET", "/health", "", {{"origin", "kelvane://app"}}};
  const auto r = http_request(server.port, spec);
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.json()["service"], "kelvane-board");
  EXPECT_EQ(r.header("access-control-allow-origin"), "kelvane://app");
}

}  // namespace
}  // namespace kelvane::testing
