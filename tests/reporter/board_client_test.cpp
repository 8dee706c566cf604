// The board client against a real HTTP(S) server on 127.0.0.1.
#include "reporter/board_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http_server.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using namespace std::chrono_literals;

TEST(BaseUrl, DropsEveryTrailingSlash) {
  EXPECT_EQ(base_url("https://board.example"), "https://board.example");
  EXPECT_EQ(base_url("https://board.example/"), "https://board.example");
  EXPECT_EQ(base_url("https://board.example///"), "https://board.example");
  EXPECT_EQ(base_url("https://board.example/team//"), "https://board.example/team");
  EXPECT_EQ(base_url("///"), "");
  EXPECT_EQ(base_url(""), "");
}

TEST(ReportBody, CompactWithMembersInOrder) {
  EXPECT_EQ(
      report_body("main", {"a.txt", "dir/b c.txt"}, "github.com/acme/app", "ana"),
      R"({"branch":"main","files":["a.txt","dir/b c.txt"],"repo":"github.com/acme/app","user":"ana"})");
  EXPECT_EQ(report_body("", {}, "", ""), R"({"branch":"","files":[],"repo":"","user":""})");
  // Texts are escaped as JSON and other characters written as UTF-8.
  EXPECT_EQ(
      report_body("f\"x", {"q\\\n"}, "r", "Jos\u00e9"),
      "{\"branch\":\"f\\\"x\",\"files\":[\"q\\\\\\n\"],\"repo\":\"r\",\"user\":\"Jos\u00e9\"}");
}

class BoardClientTest : public ::testing::Test {
 protected:
  static BoardClientOptions quick() {
    BoardClientOptions o;
    o.connect_timeout = 5s;
    o.request_timeout = 5s;
    return o;
  }
};

TEST_F(BoardClientTest, SendsHeadersAndReusesOneConnection) {
  HttpServer server([](const HttpRequest& r) {
    HttpResponse a;
    a.body = r.path == "/radar" ? R"({"peers":[]})" : "ignored";
    a.status = r.path == "/report" ? 202 : 200;
    return a;
  });
  BoardClient client(quick());
  const std::string body = report_body("main", {"a.txt"}, "r", "ana");
  const auto report = client.post_report(server.url(), "tok-1", body);
  const auto radar = client.get_radar(server.url(), "tok-1", "ana b", "x/y");
  const auto again = client.get_radar(server.url(), "tok-2", "ana", "r");

  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report->status, 202);
  EXPECT_EQ(report->body, "");  // not kept
  ASSERT_TRUE(radar.ok());
  EXPECT_EQ(radar->body, R"({"peers":[]})");
  EXPECT_TRUE(again.ok());

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/report");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("expect"), "");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/radar?user=ana%20b&repo=x%2Fy");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].header("authorization"), "Bearer tok-2");
  EXPECT_EQ(server.connections_accepted(), 1u);
  for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs[0].connection);
}

TEST_F(BoardClientTest, ErrorStatusStillGivesTheBody) {
  HttpServer server([](const HttpRequest&) {
    HttpResponse a;
    a.status = 500;
    a.body = R"({"error":"database is down"})";
    return a;
  });
  BoardClient client(quick());
  const auto radar = client.get_radar(server.url(), "t", "u", "r");
  EXPECT_TRUE(radar.ok());
  EXPECT_EQ(radar->status, 500);
  EXPECT_EQ(radar->body, R"({"error":"database is down"})");
}

TEST_F(BoardClientTest, DoesNotFollowRedirects) {
  HttpServer elsewhere;
  HttpServer server([&](const HttpRequest&) {
    HttpResponse a;
    a.status = 302;
    a.headers = {{"location", elsewhere.url() + "/radar"}};
    a.body = "{}";
    return a;
  });
  BoardClient client(quick());
  const auto radar = client.get_radar(server.url(), "secret-token", "u", "r");
  EXPECT_TRUE(radar.ok());
  EXPECT_EQ(radar->status, 302);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(BoardClientTest, UnusableAddressesFailWithoutSending) {
  HttpServer server;
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  BoardClient client(quick());
  for (const std::string& base :
       {std::string(), std::string("/board"), host_port, "ftp://" + host_port,
        std::string("file:///etc"), std::string("not a url")}) {
    SCOPED_TRACE(base);
    const auto radar = client.get_radar(base, "secret-token", "u", "r");
    EXPECT_FALSE(radar.ok());
    EXPECT_FALSE(radar.error().empty());
    if (!radar) {
      EXPECT_EQ(radar.error().find("secret-token"), std::string::npos);
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(BoardClientTest, TokenThatWouldBreakTheHeaderIsNotSent) {
  HttpServer server;
  BoardClient client(quick());
  for (const std::string& token :
       std::vector<std::string>{"abc\r\nx-injected: 1", std::string("abc\0def", 7), "a\tb"}) {
    const auto radar = client.get_radar(server.url(), token, "u", "r");
    EXPECT_FALSE(radar.ok());
    EXPECT_EQ(radar.error().find("abc"), std::string::npos);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(BoardClientTest, RefusedConnectionFailsWithoutTheToken) {
  std::string url;
  {
    HttpServer gone;
    url = gone.url();
  }
  BoardClient client(quick());
  const auto radar = client.get_radar(url, "secret-token", "u", "r");
  EXPECT_FALSE(radar.ok());
  EXPECT_FALSE(radar.error().empty());
  EXPECT_EQ(radar.error().find("secret-token"), std::string::npos);
}

TEST_F(BoardClientTest, SilentServerIsCutOffByTheTimeLimit) {
  HttpServer server([](const HttpRequest&) {
    HttpResponse a;
    a.never_answer = true;
    return a;
  });
  BoardClientOptions o;
  o.request_timeout = 1500ms;
  BoardClient client(o);
  const auto start = std::chrono::steady_clock::now();
  const auto radar = client.get_radar(server.url(), "t", "u", "r");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(radar.ok());
  EXPECT_LT(took, 10s);
  // The client stays usable after a cut-off request.
  server.set_handler({});
  EXPECT_TRUE(client.get_radar(server.url(), "t", "u", "r").ok());
}

// HTTPS: the server's certificate must verify. Only here is a test authority trusted.
TEST_F(BoardClientTest, HttpsVerifiesTheServerCertificate) {
  testing::TempDir dir;
  testing::TestCa ca(dir / "ca");
  HttpServer good({}, ca.issue("good", {"IP:127.0.0.1"}));
  HttpServer wrong_name({}, ca.issue("wrong-name", {"DNS:elsewhere.example"}));
  HttpServer self_signed({}, ca.self_signed("self", {"IP:127.0.0.1"}));

  struct Case {
    const char* name;
    const HttpServer& server;
    bool trust_test_ca;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"issued by the trusted test authority", good, true, true},
      {"test authority not in the system store", good, false, false},
      {"name does not match", wrong_name, true, false},
      {"self-signed", self_signed, true, false},
      {"self-signed, system store", self_signed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardClientOptions o = quick();
    if (c.trust_test_ca) o.test_only_ca_file = ca.ca_certificate().string();
    BoardClient client(o);
    const auto radar = client.get_radar(c.server.url(), "secret-token", "u", "r");
    EXPECT_EQ(radar.ok(), c.ok) << (radar ? "a reply" : radar.error());
    if (!radar) {
      EXPECT_EQ(radar.error().find("secret-token"), std::string::npos);
    }
  }
  EXPECT_EQ(good.request_count(), 1u);
  EXPECT_EQ(wrong_name.request_count(), 0u);
  EXPECT_EQ(self_signed.request_count(), 0u);
}

}  // namespace
}  // namespace kelvane
