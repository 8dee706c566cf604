// The board under hostile connections: floods of idle and slow clients, oversized heads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "board_fixture.h"
#include "temp_dir.h"

namespace kelvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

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

  // The address is welcome again once its connections are gone.
  EXPECT_EQ(http_request(server.port, health).status, 200u);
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
