// The board client against a real HTTP(S) server on 127.0.0.1.
#include "reporter/board_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "http_server.h"
#include "settings.h"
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

// The bodies are compared as exact text, so spacing and member order count as well as the values.
// Members come in alphabetical order, and "committed" appears only when the fifth argument lists
// something; an empty list leaves the member out altogether.
TEST(ReportBody, CompactWithMembersInOrder) {
  EXPECT_EQ(
      report_body("main", {"a.txt", "dir/b c.txt"}, "github.com/acme/app", "ana"),
      R"({"branch":"main","files":["a.txt","dir/b c.txt"],"pathForm":"raw","repo":"github.com/acme/app","user":"ana"})");
  // Empty arguments still give each of the five standing members, as "" or [], so a reader of the
  // body finds the same shape whatever the values.
  EXPECT_EQ(report_body("", {}, "", ""),
            R"({"branch":"","files":[],"pathForm":"raw","repo":"","user":""})");
  // Paths changed only in unpushed commits are listed in "files" and again in "committed".
  EXPECT_EQ(
      report_body("main", {"a.txt", "b.txt"}, "r", "ana", {"b.txt"}),
      R"({"branch":"main","committed":["b.txt"],"files":["a.txt","b.txt"],"pathForm":"raw","repo":"r","user":"ana"})");
  // Texts are escaped as JSON and other characters written as UTF-8.
  EXPECT_EQ(report_body("f\"x", {"q\\\n"}, "r", "Jos\u00e9"),
            "{\"branch\":\"f\\\"x\",\"files\":[\"q\\\\\\n\"],\"pathForm\":\"raw\",\"repo\":\"r\","
            "\"user\":\"Jos\u00e9\"}");
}

// The expected links are what the settings page's own encoder gives for the same values.
TEST(BoardLinkFor, EncodesLikeTheSettingsPage) {
  struct Case {
    std::string url, view_token, user, link;
  };
  // Each link is the address, "/?join=" and one encoded text made from the view token and the
  // user. The first two cases differ only in the address and carry the same encoded text, so the
  // address has no part in it. Its "/" and "=" characters go into the query unescaped. Unlike
  // base_url, the link drops a single trailing slash only.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8787", "v_abc", "ana",
       "http://127.0.0.1:8787/?join=eyJ0Ijoidl9hYmMiLCJ1IjoiYW5hIn0="},
      // One trailing "/" goes, a second stays.
      {"https://board.example/", "v_abc", "ana",
       "https://board.example/?join=eyJ0Ijoidl9hYmMiLCJ1IjoiYW5hIn0="},
      {"https://board.example//", "v-1", "ana",
       "https://board.example//?join=eyJ0Ijoidi0xIiwidSI6ImFuYSJ9"},
      // Accented Latin letters travel as one byte each.
      {"https://board.example/team/", "v.X_y-Z",
       "Jos\u00e9 Mar\u00eda \u00c5ngstr\u00f6m \u00df\u00ff",
       "https://board.example/team/"
       "?join=eyJ0Ijoidi5YX3ktWiIsInUiOiJKb3PpIE1hcu1hIMVuZ3N0cvZtIN//In0="},
      // Characters above U+00FF as \u escapes of UTF-16 units; JSON escapes as usual.
      {"https://b.example", "t\"\\\n", "\u0141ukasz \U0001F534\u2028",
       "https://b.example/"
       "?join=eyJ0IjoidFwiXFxcbiIsInUiOiJcdTAxNDF1a2FzeiBcdWQ4M2RcdWRkMzRcdTIwMjgifQ=="},
      {"https://b.example", "tok", "a\x7f\x01\t/<>+",
       "https://b.example/?join=eyJ0IjoidG9rIiwidSI6ImF/XHUwMDAxXHQvPD4rIn0="},
      {"https://b.example", "", "", "https://b.example/?join=eyJ0IjoiIiwidSI6IiJ9"},
  };
  // The user is printed on a mismatch because the encoded texts are hard to tell apart by eye.
  for (const auto& c : cases)
    EXPECT_EQ(board_link_for(c.url, c.view_token, c.user), c.link) << c.user;
}

// Shared by the client tests and, through BoardLinkTest, by the link tests.
class BoardClientTest : public ::testing::Test {
 protected:
  // Limits of 5 s make a hanging request fail its test instead of blocking the run. The options
  // are returned by value, so a test may shorten a limit in its own copy without touching the
  // others.
  static BoardClientOptions quick() {
    BoardClientOptions o;
    o.connect_timeout = 5s;
    o.request_timeout = 5s;
    return o;
  }
};

// Three requests go through one client in a fixed order, and the recorded requests are then
// checked by index: 0 is the report, 1 and 2 are the radar questions. Changing the order of the
// calls means changing the indexes below.
TEST_F(BoardClientTest, SendsHeadersAndReusesOneConnection) {
  // The handler compares r.path, which has no query, while the checks further down use r.target,
  // which includes it. That is why "/radar" matches here although the question carries a user and
  // a repo.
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

  // ok() says that a reply came back, not that the board accepted the request; the status has to
  // be looked at separately.
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report->status, 202);
  EXPECT_EQ(report->body, "ignored");  // kept, for the reason of a refusal
  ASSERT_TRUE(radar.ok());
  EXPECT_EQ(radar->body, R"({"peers":[]})");
  EXPECT_TRUE(again.ok());

  const auto reqs = server.requests();
  // The checks below index up to reqs[2], so a wrong count has to end the test here.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/report");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
  // With "Expect: 100-continue" HTTP lets a client hold the body back until the server answers,
  // which would delay the report. The post must therefore go out without that header.
  EXPECT_EQ(reqs[0].header("expect"), "");
  EXPECT_EQ(reqs[1].method, "GET");
  // Query values are percent-encoded one by one: the space in "ana b" becomes %20 rather than "+",
  // and the slash in "x/y" becomes %2F.
  EXPECT_EQ(reqs[1].target, "/radar?user=ana%20b&repo=x%2Fy");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok-1");
  // The question follows a post on the same connection, so this also shows that the report's body
  // and method do not linger in the client.
  EXPECT_EQ(reqs[1].body, "");
  // The token belongs to the single request: the third call passes tok-2 and must not send the
  // tok-1 used before it on the same connection.
  EXPECT_EQ(reqs[2].header("authorization"), "Bearer tok-2");
  // One accepted connection for three requests shows the reuse from the server's side; the loop
  // then checks that each request arrived on that same connection.
  EXPECT_EQ(server.connections_accepted(), 1u);
  for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs[0].connection);
}

// A status of 500 is a reply like any other to get_radar: the result is ok and holds both status
// and body. Only a request that yields no usable reply gives an error, so callers must check the
// status themselves.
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

// A server that sends without end cannot fill the memory: past the bound the request
// fails (and the light is grey, never green).
TEST_F(BoardClientTest, OversizedRadarReplyFails) {
  HttpServer server([](const HttpRequest&) {
    HttpResponse a;
    // The filler alone is as long as the bound, and the 19 characters of JSON around it push the
    // reply over. The body is valid JSON with an empty peer list, so its size is the only reason
    // left for the request to fail.
    a.body = R"({"peers":[],"x":")" + std::string(BoardClient::kMaxRadarReply, 'x') + R"("})";
    return a;
  });
  BoardClient client(quick());
  EXPECT_FALSE(client.get_radar(server.url(), "t", "u", "r").ok());
}

// A redirect is handed back as a plain 302 and not followed, so the token in the header does not
// travel to whatever address the reply names.
TEST_F(BoardClientTest, DoesNotFollowRedirects) {
  // Declared before the server whose handler refers to it: locals are destroyed in reverse order,
  // so it outlives that handler.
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
  // The address of a live server without a scheme. Two of the bases below point at this server, so
  // the zero request count at the end means something.
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  BoardClient client(quick());
  // The elements are spelled out as std::string because a braced list in a range-for needs one
  // common element type.
  for (const std::string& base :
       {std::string(), std::string("/board"), host_port, "ftp://" + host_port,
        std::string("file:///etc"), std::string("not a url")}) {
    SCOPED_TRACE(base);
    const auto radar = client.get_radar(base, "secret-token", "u", "r");
    EXPECT_FALSE(radar.ok());
    EXPECT_FALSE(radar.error().empty());
    if (!radar) {
      // Error texts may be shown or logged, so they must not repeat the token.
      EXPECT_EQ(radar.error().find("secret-token"), std::string::npos);
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// A line break in the token would end the authorization header and start another one, here
// "x-injected". Such a token must make the call fail before anything is sent, and the zero count
// at the end confirms that order.
TEST_F(BoardClientTest, TokenThatWouldBreakTheHeaderIsNotSent) {
  HttpServer server;
  BoardClient client(quick());
  // The length 7 is given explicitly because a string built from the literal alone would stop at
  // the zero byte after "abc"; with it the text is 3 + 1 + 3 bytes long.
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
    // The server lives only inside this block. Its address is kept, but nothing listens there by
    // the time the client connects.
    HttpServer gone;
    url = gone.url();
  }
  BoardClient client(quick());
  const auto radar = client.get_radar(url, "secret-token", "u", "r");
  EXPECT_FALSE(radar.ok());
  EXPECT_FALSE(radar.error().empty());
  EXPECT_EQ(radar.error().find("secret-token"), std::string::npos);
}

// The server accepts the request and never replies, so connecting succeeds and only
// request_timeout can end the call.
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
  // Far above the 1.5 s limit on purpose: the check is that the call ends at all, and a slow
  // machine should not fail it.
  EXPECT_LT(took, 10s);
  // The client stays usable after a cut-off request.
  server.set_handler({});
  // The same client object is used again, so whatever the aborted request left on its connection
  // must not spoil the next one.
  EXPECT_TRUE(client.get_radar(server.url(), "t", "u", "r").ok());
}

// A held radar question: its version goes back percent-encoded, it may take the wait
// beyond the request limit, and its owner can end it early.
TEST_F(BoardClientTest, HeldRadarQuestionOutlastsTheRequestLimitAndCanBeCutShort) {
  // Atomic because the test changes it while the server's handler, which runs on another thread
  // during the blocking calls, reads it. It is declared before the server so that it outlives the
  // handler.
  std::atomic<bool> silent = false;
  HttpServer server([&](const HttpRequest&) {
    HttpResponse a;
    a.body = R"({"peers":[],"version":"v2"})";
    // Chosen between the two limits: 2.5 s is more than the plain request limit of 1 s but less
    // than 1 s plus the 2 s wait. The held question therefore succeeds and the same question
    // without a wait fails.
    a.delay = 2500ms;
    a.never_answer = silent;
    return a;
  });
  BoardClientOptions o = quick();
  o.request_timeout = 1s;
  BoardClient client(o);
  // The members are the known version, the wait and a callback that can end the question early. An
  // empty callback means that only time limits it.
  const BoardClient::RadarWait wait{"v/1 &", 2s, {}};
  const auto held = client.get_radar(server.url(), "t", "ana", "r", &wait);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(held->body, R"({"peers":[],"version":"v2"})");
  // The wait is sent in seconds as a plain number, and the version "v/1 &" has its slash, space
  // and ampersand encoded; a bare "&" would start another parameter.
  EXPECT_EQ(server.requests().at(0).target, "/radar?user=ana&repo=r&wait=2&version=v%2F1%20%26");
  // A question that is not held keeps the request limit.
  EXPECT_FALSE(client.get_radar(server.url(), "t", "ana", "r").ok());

  // From here on the server stays silent, so the next question can end quickly only through its
  // callback.
  silent = true;
  const auto start = std::chrono::steady_clock::now();
  // The callback turns true 300 ms after the start, which works only if the client keeps asking it
  // while it waits. Without that the 20 s wait would run on and miss the 3 s check below.
  const BoardClient::RadarWait cut{
      "v2", 20s, [&] { return std::chrono::steady_clock::now() - start > 300ms; }};
  EXPECT_FALSE(client.get_radar(server.url(), "t", "ana", "r", &cut).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// HTTPS: the server's certificate must verify. Only here is a test authority trusted.
TEST_F(BoardClientTest, HttpsVerifiesTheServerCertificate) {
  testing::TempDir dir;
  testing::TestCa ca(dir / "ca");
  // Passing a certificate makes the server speak HTTPS. The three servers differ only in that
  // certificate: a matching one, one issued for another name and one signed by itself.
  HttpServer good({}, ca.issue("good", {"IP:127.0.0.1"}));
  HttpServer wrong_name({}, ca.issue("wrong-name", {"DNS:elsewhere.example"}));
  HttpServer self_signed({}, ca.self_signed("self", {"IP:127.0.0.1"}));

  struct Case {
    const char* name;
    const HttpServer& server;
    bool trust_test_ca;
    bool ok;
  };
  // The second, third and fourth cases each change one thing from the first: who is trusted, the
  // name, or the issuer. A failure thus points to the check that is at fault.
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
    // Trust is set through the options of a client made anew for each case, so trusting the test
    // authority in one case cannot carry over to the next.
    if (c.trust_test_ca) o.test_only_ca_file = ca.ca_certificate().string();
    BoardClient client(o);
    const auto radar = client.get_radar(c.server.url(), "secret-token", "u", "r");
    EXPECT_EQ(radar.ok(), c.ok) << (radar ? "a reply" : radar.error());
    if (!radar) {
      EXPECT_EQ(radar.error().find("secret-token"), std::string::npos);
    }
  }
  // Two cases connect to this server but only the trusted one gets a request through. Verification
  // comes before the request, so a rejected server sees neither the question nor its token.
  EXPECT_EQ(good.request_count(), 1u);
  EXPECT_EQ(wrong_name.request_count(), 0u);
  EXPECT_EQ(self_signed.request_count(), 0u);
}

// A fresh view token from the board, turned into the board link.
class BoardLinkTest : public BoardClientTest {
 protected:
  // A project with the three values board_link needs: address, token and user. The accented name
  // makes the link tests cover the encoding of the user as well.
  static Config project(const std::string& url) {
    Config c;
    c.url = url;
    c.token = "secret-token";
    c.user = "Jos\u00e9";
    return c;
  }
  static HttpResponse answer(unsigned status, std::string body) {
    HttpResponse a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
};

TEST_F(BoardLinkTest, AsksForAViewTokenWithTheTokenInTheHeaderOnly) {
  HttpServer server(
      [](const HttpRequest&) { return answer(200, R"({"expiresIn":3600,"token":"v_fresh"})"); });
  // The address is tried with and without a trailing slash. Both must ask for "/viewtoken", not
  // "//viewtoken", and give the same link.
  for (const std::string& url : {server.url(), server.url() + "/"}) {
    SCOPED_TRACE(url);
    // The server is shared by both rounds, so its record is emptied to let each round expect
    // exactly one request.
    server.clear_requests();
    const auto link = board_link(project(url), quick());
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(*link, server.url() + "/?join=" + "eyJ0Ijoidl9mcmVzaCIsInUiOiJKb3PpIn0=");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/viewtoken");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(link->find("secret-token"), std::string::npos);
  }
}

// Every failing reply has to turn into a sentence that can be shown as it is. A 401 gets wording
// of its own, other refusals use the board's error text if there is one and "HTTP" with the status
// if not, and a 200 without a usable token gets one fixed text.
TEST_F(BoardLinkTest, RefusalsAndUnusableRepliesFailWithATextForTheUser) {
  struct Case {
    const char* name;
    HttpResponse response;
    std::string error;
  };
  // A well-formed reply with a token of 100 * 1024 = 102,400 characters, so only its size can make
  // it fail.
  const std::string huge = R"({"token":")" + std::string(std::size_t{100} * 1024, 'v') + R"("})";
  // For a 401 the board's text only selects the wording: "unknown token" is replaced by "Session
  // expired", and so is no text at all. An empty error text counts as none, which is why the 502
  // case falls back to its status.
  const std::vector<Case> cases = {
      {"refused token", answer(401, R"({"error":"unknown token"})"), "Session expired"},
      {"removed member", answer(401, R"({"error":"removed from this project"})"),
       "Removed from this project"},
      {"refused token without a text", answer(401, "{}"), "Session expired"},
      {"board's error text", answer(403, R"({"error":"this member was revoked"})"),
       "this member was revoked"},
      {"no error text", answer(500, "<html>oops</html>"), "HTTP 500"},
      {"empty error text", answer(502, R"({"error":""})"), "HTTP 502"},
      {"redirect", answer(302, "{}"), "HTTP 302"},
      {"not JSON", answer(200, "<html>hello</html>"),
       "The board server's reply carried no view token."},
      {"no token", answer(200, R"({"expiresIn":60})"),
       "The board server's reply carried no view token."},
      {"token not a text", answer(200, R"({"token":42})"),
       "The board server's reply carried no view token."},
      {"empty token", answer(200, R"({"token":""})"),
       "The board server's reply carried no view token."},
      {"array", answer(200, R"(["token"])"), "The board server's reply carried no view token."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const HttpRequest&) { return c.response; });
    const auto link = board_link(project(server.url()), quick());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), c.error);
  }
  // A reply past the bound is cut off rather than read whole.
  HttpServer server([&](const HttpRequest&) { return answer(200, huge); });
  const auto link = board_link(project(server.url()), quick());
  ASSERT_FALSE(link);
  // Only a fixed part of the message is matched, so the test does not depend on the exact bound.
  EXPECT_NE(link.error().find("larger than"), std::string::npos) << link.error();
  EXPECT_EQ(link.error().find("secret-token"), std::string::npos);
}

TEST_F(BoardLinkTest, UnreachableOrSilentBoardFails) {
  std::string gone_url;
  {
    HttpServer gone;
    gone_url = gone.url();
  }
  const auto refused = board_link(project(gone_url), quick());
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the very start, so this tests for a prefix. What
  // follows the colon is the cause of the failure, which is left open here.
  EXPECT_EQ(refused.error().rfind("Could not reach the board server at " + gone_url + ": ", 0), 0u)
      << refused.error();
  EXPECT_EQ(refused.error().find("secret-token"), std::string::npos);

  HttpServer silent([](const HttpRequest&) {
    HttpResponse a;
    a.never_answer = true;
    return a;
  });
  // The board accepts the request but stays silent; the shorter limit keeps the test from waiting
  // the full 5 s.
  BoardClientOptions o = quick();
  o.request_timeout = 1500ms;
  const auto late = board_link(project(silent.url()), o);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().rfind("Could not reach the board server", 0), 0u) << late.error();
}

// Each of the three projects lacks one value: the address, the token or the user. Any one of them
// is enough for board_link to stop with the same text.
TEST_F(BoardLinkTest, WithoutAProjectNothingIsAsked) {
  HttpServer server;
  Config no_url = project(""), no_token = project(server.url()), no_user = project(server.url());
  no_token.token.clear();
  no_user.user.clear();
  for (const Config& c : {no_url, no_token, no_user}) {
    const auto link = board_link(c, quick());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), "No project is set up yet.");
  }
  // Two of the projects do name this server, so a count of zero shows that the values are checked
  // before anything is sent.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace kelvane
