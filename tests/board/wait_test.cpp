// Radar requests that wait for their reply to change, over real HTTP against each store:
// what wakes them, what does not, and how many the server holds.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "pg.h"
#include "stores.h"
#include "temp_dir.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A radar request that may wait, sent from a thread of its own.
class Waiting {
 public:
  Waiting(unsigned short port, const std::string& token, const std::string& version, int seconds,
          const std::string& source = {}) {
    thread_ = std::thread([=, this] {
      HttpRequestSpec spec{"GET",
                           "/radar?wait=" + std::to_string(seconds) + "&version=" + version,
                           "",
                           {{"authorization", "Bearer " + token}}};
      reply_ = http_request(port, spec, nullptr, source);
      answered_ = Clock::now();
    });
  }
  ~Waiting() {
    if (thread_.joinable()) thread_.join();
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  const HttpReply& reply() {
    if (thread_.joinable()) thread_.join();
    return reply_;
  }
  Clock::time_point answered() {
    reply();
    return answered_;
  }

 private:
  HttpReply reply_;
  Clock::time_point answered_;
  std::thread thread_;
};

// Waits until the server holds `n` radar requests; false after 10 s.
bool until_held(const BoardServer& server, std::size_t n) {
  // Generous: a busy machine may take seconds to get a request to the server.
  for (int i = 0; i < 3000; ++i) {
    if (server.held() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string version_of(const BoardServer& server, const std::string& token) {
  return radar(server, token).value("version", "");
}

class BoardWait : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (const auto why = store_unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }

  TempDir dir;
  StoreLocation store = fresh_store(GetParam(), dir);
};

INSTANTIATE_TEST_SUITE_P(Stores, BoardWait,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres), store_name);

// A team of a project: ana (the owner, who waits) with a, b; bo with a (shared); cy with z
// (nothing shared).
struct Team {
  Project project;
  std::string bo, cy;
};

Team make_team(const BoardServer& server, const std::string& repo) {
  Team team{make_project(server, "ana", repo), {}, {}};
  team.bo = join(server, team.project.code, "bo");
  team.cy = join(server, server.post("/invites", json::object(), team.project.token).json()["code"],
                 "cy");
  report(server, team.project.token, {"a", "b"});
  report(server, team.bo, {"a"});
  report(server, team.cy, {"z"});
  return team;
}

TEST_P(BoardWait, AChangeOfTheRepliesWakesAWaitingRadarAtOnce) {
  BoardServer server(store.open(), generous_limits());
  struct Case {
    const char* what;
    std::function<void(const Team&)> change;
  };
  const Case cases[] = {
      {"an overlapping report", [&](const Team& t) { report(server, t.cy, {"b"}); }},
      {"a peer's other branch", [&](const Team& t) { report(server, t.bo, {"a"}, "feature"); }},
      {"a teammate who joins",
       [&](const Team& t) {
         join(server, server.post("/invites", json::object(), t.project.token).json()["code"],
              "dee");
       }},
      {"a peer revoked",
       [&](const Team& t) {
         const std::string hash =
             server.get("/members", t.project.token).json()["members"][1]["hash"];
         ASSERT_EQ(server.post("/revoke", {{"hash", hash}}, t.project.token).status, 200u);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Team team = make_team(server, "r" + std::to_string(n++));
    const std::string before = version_of(server, team.project.token);
    Waiting waiting(server.port, team.project.token, before, 20);
    ASSERT_TRUE(until_held(server, 1));
    const auto changed = Clock::now();
    c.change(team);
    const auto& reply = waiting.reply();
    ASSERT_EQ(reply.status, 200u) << reply.error << reply.body;
    EXPECT_LT(waiting.answered() - changed, 2s);
    EXPECT_NE(reply.json()["version"], before);
    EXPECT_EQ(reply.json(), radar(server, team.project.token)) << "the reply of the moment";
    EXPECT_EQ(server.held(), 0u);
  }
}

// A member revoked while their radar request waits is told at once, as any later request
// of theirs would be.
TEST_P(BoardWait, AWaitingRadarOfAMemberRevokedMeanwhileIsToldWhy) {
  BoardServer server(store.open(), generous_limits());
  const Team team = make_team(server, "r");
  Waiting waiting(server.port, team.bo, version_of(server, team.bo), 20);
  ASSERT_TRUE(until_held(server, 1));
  const auto revoked = Clock::now();
  const std::string hash = server.get("/members", team.project.token).json()["members"][1]["hash"];
  ASSERT_EQ(server.post("/revoke", {{"hash", hash}}, team.project.token).status, 200u);
  const auto& reply = waiting.reply();
  EXPECT_EQ(reply.status, 401u) << reply.error << reply.body;
  EXPECT_EQ(reply.json().value("error", ""), "removed from this project");
  EXPECT_LT(waiting.answered() - revoked, 2s);
  EXPECT_EQ(server.held(), 0u);
}

TEST_P(BoardWait, AWaitingRadarSleepsThroughChangesItsReplyDoesNotShow) {
  BoardServer server(store.open(), generous_limits());
  const Team elsewhere = make_team(server, "elsewhere");
  struct Case {
    const char* what;
    std::function<void(const Team&)> change;
  };
  const Case cases[] = {
      {"nothing", [](const Team&) {}},
      {"the same report again, later",
       [&](const Team& t) {
         server.now += 30;
         report(server, t.bo, {"a"});
       }},
      {"a report that overlaps none of the caller's paths",
       [&](const Team& t) { report(server, t.cy, {"y"}); }},
      {"a report in another project", [&](const Team&) { report(server, elsewhere.bo, {"b"}); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Team team = make_team(server, "r" + std::to_string(n++));
    const std::string before = version_of(server, team.project.token);
    const auto started = Clock::now();
    Waiting waiting(server.port, team.project.token, before, 1);
    ASSERT_TRUE(until_held(server, 1));
    c.change(team);
    const auto& reply = waiting.reply();
    ASSERT_EQ(reply.status, 200u) << reply.error << reply.body;
    EXPECT_GE(waiting.answered() - started, 900ms) << "answered before the end of its wait";
    EXPECT_LT(waiting.answered() - started, 5s);
    EXPECT_EQ(reply.json()["version"], before);
  }
}

// Changes that come with time alone wake nobody, and show in the reply sent when the wait
// ends: a peer who turned away meanwhile.
TEST_P(BoardWait, ChangesThatComeWithTimeShowWhenTheWaitEnds) {
  BoardServer server(store.open(), generous_limits());
  const Team team = make_team(server, "r");
  const auto before = radar(server, team.project.token);
  ASSERT_FALSE(before["peers"].empty());
  for (const auto& peer : before["peers"]) ASSERT_EQ(peer["away"], false) << peer;
  const auto started = Clock::now();
  Waiting waiting(server.port, team.project.token, before["version"], 1);
  ASSERT_TRUE(until_held(server, 1));
  server.now += 600;  // bo has been quiet for longer than --active-seconds
  const auto& reply = waiting.reply();
  ASSERT_EQ(reply.status, 200u) << reply.error << reply.body;
  EXPECT_GE(waiting.answered() - started, 900ms);
  const auto after = reply.json();
  EXPECT_NE(after["version"], before["version"]);
  for (const auto& peer : after["peers"]) EXPECT_EQ(peer["away"], true) << peer;
}

// Members behind one address (an office) each hold a wait: the address's cap is for
// connections that are not held.
TEST_P(BoardWait, ManyWaitsFromOneAddressAreHeld) {
  board::ServerOptions options;
  options.max_connections_per_client = 8;
  options.max_connections_per_network = 8;
  board::BoardOptions limits = generous_limits();
  limits.issue_burst = 100;
  BoardServer server(store.open(), limits, options);
  const Project p = make_project(server);
  std::vector<std::string> members{p.token};
  for (int i = 1; i < 20; ++i) {
    members.push_back(join(server, server.post("/invites", json::object(), p.token).json()["code"],
                           "m" + std::to_string(i)));
  }
  for (const auto& token : members) report(server, token, {"a"});
  std::vector<std::unique_ptr<Waiting>> waits;
  for (const auto& token : members) {
    waits.push_back(
        std::make_unique<Waiting>(server.port, token, version_of(server, token), 20, "127.0.0.1"));
    ASSERT_TRUE(until_held(server, waits.size()));
  }
  // The address's cap still holds for the others: eight open, the ninth is refused.
  {
    namespace asio = boost::asio;
    asio::io_context ioc;
    std::vector<std::unique_ptr<boost::beast::tcp_stream>> open;
    for (int i = 0; i < 9; ++i) {
      open.push_back(std::make_unique<boost::beast::tcp_stream>(ioc));
      open.back()->connect({asio::ip::make_address("127.0.0.1"), server.port});
    }
    open.back()->expires_after(10s);
    std::string refusal(12, '\0');
    boost::beast::error_code ec;
    asio::read(open.back()->socket(), asio::buffer(refusal), ec);
    EXPECT_EQ(refusal, "HTTP/1.1 503");
  }
  // Once the server has seen them close, the address is welcome again.
  for (int i = 0; i < 100 && server.get("/health").status != 200; ++i) {
    std::this_thread::sleep_for(50ms);
  }

  // One more member: every held request answers.
  const std::string code = server.post("/invites", json::object(), p.token).json()["code"];
  const auto changed = Clock::now();
  join(server, code, "zed");
  for (auto& w : waits) {
    const auto& reply = w->reply();
    ASSERT_EQ(reply.status, 200u) << reply.error << reply.body;
    EXPECT_EQ(reply.json()["memberCount"], 21);
    EXPECT_LT(w->answered() - changed, 2s);
  }
}

TEST_P(BoardWait, PastTheMostHeldAWaitIsAnsweredAtOnce) {
  board::ServerOptions options;
  options.max_waiting = 2;
  options.ipv4_prefix = 32;  // each member a network of its own, so each has its share
  BoardServer server(store.open(), generous_limits(), options);
  const Team team = make_team(server, "r");
  Waiting ana(server.port, team.project.token, version_of(server, team.project.token), 20,
              "127.0.0.2");
  ASSERT_TRUE(until_held(server, 1));
  Waiting bo(server.port, team.bo, version_of(server, team.bo), 20, "127.0.0.3");
  ASSERT_TRUE(until_held(server, 2));

  const std::string cy_version = version_of(server, team.cy);
  const auto started = Clock::now();
  Waiting cy(server.port, team.cy, cy_version, 20, "127.0.0.4");
  ASSERT_EQ(cy.reply().status, 200u) << cy.reply().body;
  EXPECT_LT(cy.answered() - started, 2s);
  EXPECT_EQ(cy.reply().json()["version"], cy_version);
  EXPECT_EQ(server.held(), 2u);

  // Once one is answered, there is room again.
  report(server, team.cy, {"b"});
  ASSERT_EQ(ana.reply().status, 200u);
  ASSERT_TRUE(until_held(server, 1)) << "bo shares nothing with cy: still held";
  Waiting cy_again(server.port, team.cy, version_of(server, team.cy), 1, "127.0.0.4");
  ASSERT_TRUE(until_held(server, 2));
  EXPECT_EQ(cy_again.reply().status, 200u);
  report(server, team.cy, {"a"});
  EXPECT_EQ(bo.reply().status, 200u);
}

// One network holds at most half of the waits the server takes: the members behind one
// address (or one host of an IPv6 /64) cannot take every place, and the others still wait.
TEST_P(BoardWait, OneNetworkHoldsAtMostHalfTheWaits) {
  board::ServerOptions options;
  options.max_waiting = 4;
  options.ipv4_prefix = 32;
  BoardServer server(store.open(), generous_limits(), options);
  const Team team = make_team(server, "r");
  Waiting ana(server.port, team.project.token, version_of(server, team.project.token), 20,
              "127.0.0.2");
  ASSERT_TRUE(until_held(server, 1));
  Waiting bo(server.port, team.bo, version_of(server, team.bo), 20, "127.0.0.2");
  ASSERT_TRUE(until_held(server, 2));
  // A third member of that network is answered at once...
  const std::string cy_version = version_of(server, team.cy);
  const auto started = Clock::now();
  Waiting cy(server.port, team.cy, cy_version, 20, "127.0.0.2");
  ASSERT_EQ(cy.reply().status, 200u) << cy.reply().error << cy.reply().body;
  EXPECT_LT(cy.answered() - started, 2s);
  EXPECT_EQ(cy.reply().json()["version"], cy_version);
  // ...and held from another network.
  Waiting cy_elsewhere(server.port, team.cy, cy_version, 20, "127.0.0.3");
  ASSERT_TRUE(until_held(server, 3))
      << "answered instead: " << cy_elsewhere.reply().status << " " << cy_elsewhere.reply().error
      << cy_elsewhere.reply().body << " (held " << server.held() << ", asked with " << cy_version
      << ")";
  report(server, team.bo, {"a", "z"}, "other");
  EXPECT_EQ(ana.reply().status, 200u);
  EXPECT_EQ(cy_elsewhere.reply().status, 200u);
  EXPECT_NE(cy_elsewhere.reply().json()["version"], cy_version);
}

// A held request whose client is gone frees its place at once, not when its wait ends:
// whether the client closed its end, reset the connection, or sent bytes it should not.
TEST_P(BoardWait, AHeldRequestWhoseClientLeftFreesItsPlaceAtOnce) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  BoardServer server(store.open(), generous_limits());
  const Team team = make_team(server, "r");
  struct Case {
    const char* what;
    std::string token;
    std::function<void(beast::tcp_stream&)> leave;
  };
  const Case cases[] = {
      {"closed", team.project.token, [](beast::tcp_stream& s) { s.close(); }},
      {"half-closed", team.bo,
       [](beast::tcp_stream& s) { s.socket().shutdown(asio::ip::tcp::socket::shutdown_send); }},
      {"reset", team.cy,
       [](beast::tcp_stream& s) {
         s.socket().set_option(asio::socket_base::linger(true, 0));
         s.close();
       }},
      {"bytes while held", team.project.token,
       [](beast::tcp_stream& s) { asio::write(s.socket(), asio::buffer(std::string("GET /"))); }},
  };
  asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    beast::tcp_stream stream(ioc);
    stream.connect({asio::ip::make_address("127.0.0.1"), server.port});
    const std::string request = "GET /radar?wait=30&version=" + version_of(server, c.token) +
                                " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + c.token +
                                "\r\n\r\n";
    asio::write(stream.socket(), asio::buffer(request));
    ASSERT_TRUE(until_held(server, 1));
    const auto left = Clock::now();
    c.leave(stream);
    ASSERT_TRUE(until_held(server, 0));
    EXPECT_LT(Clock::now() - left, 5s) << "long before its 30 s";
  }
  // The others' held requests are not touched meanwhile.
  Waiting bo(server.port, team.bo, version_of(server, team.bo), 20);
  ASSERT_TRUE(until_held(server, 1))
      << "answered instead: " << bo.reply().status << " " << bo.reply().error << bo.reply().body;
  report(server, team.project.token, {"a", "b"}, "other");
  EXPECT_EQ(bo.reply().status, 200u);
}

// Held requests never take the room fresh clients need: a reserve of the total (the larger
// of 1,024 and a quarter) stays for connections that are not held, whatever --max-waiting
// asks, and the default follows the total when the file limit lowers it.
TEST(BoardWaitLimits, HeldRequestsLeaveAReserveOfTheTotal) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  struct Case {
    std::size_t total;
    std::optional<std::size_t> asked;
    std::size_t held;
  };
  const Case cases[] = {
      {2000, std::nullopt, 976},
      {8000, std::nullopt, 6000},
      {1000, std::nullopt, 0},
      {2000, 5000, 976},
      {2000, 10, 10},
  };
  for (const auto& c : cases) {
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < c.total + 64) continue;
    SCOPED_TRACE(std::to_string(c.total) + " connections");
    TempDir dir;
    board::ServerOptions options;
    options.max_connections = c.total;
    options.max_waiting = c.asked;
    BoardServer server(dir / "data", {}, options);
    EXPECT_EQ(server.max_connections(), c.total);
    EXPECT_EQ(server.max_waiting(), c.held);
  }
  // A total past the file limit is lowered, and the held requests with it.
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 1000000) {
    TempDir dir;
    board::ServerOptions options;
    options.max_connections = 1000000;
    BoardServer server(dir / "data", {}, options);
    EXPECT_LT(server.max_connections(), files.rlim_cur);
    EXPECT_EQ(server.max_waiting(),
              server.max_connections() - std::max<std::size_t>(1024, server.max_connections() / 4));
  }
}

// A member holds one wait: a second one (kelvane after a lost connection) takes the place of
// the first, which is answered at once.
TEST_P(BoardWait, ASecondWaitOfAMemberEndsTheFirst) {
  BoardServer server(store.open(), generous_limits());
  const Team team = make_team(server, "r");
  const std::string before = version_of(server, team.project.token);
  Waiting first(server.port, team.project.token, before, 20);
  ASSERT_TRUE(until_held(server, 1));
  const auto started = Clock::now();
  Waiting second(server.port, team.project.token, before, 20);
  ASSERT_EQ(first.reply().status, 200u) << first.reply().body;
  EXPECT_LT(first.answered() - started, 2s);
  EXPECT_EQ(first.reply().json()["version"], before);
  ASSERT_TRUE(until_held(server, 1)) << "the second is held in its place";

  const auto changed = Clock::now();
  report(server, team.cy, {"a"});
  ASSERT_EQ(second.reply().status, 200u);
  EXPECT_LT(second.answered() - changed, 2s);
  EXPECT_NE(second.reply().json()["version"], before);
}

// Held requests keep no database connection: a pool of one serves everyone else meanwhile.
TEST(BoardWaitOnPostgres, HeldRequestsKeepNoDatabaseConnection) {
  if (const auto why = PostgresServer::missing(); !why.empty()) GTEST_SKIP() << why;
  PostgresServer database;
  ASSERT_TRUE(database.ok()) << database.error();
  auto storage = board::open_postgres_storage(database.uri(), 1);
  ASSERT_TRUE(storage) << storage.error();
  BoardServer server(std::move(*storage), generous_limits());
  const Team team = make_team(server, "r");
  Waiting ana(server.port, team.project.token, version_of(server, team.project.token), 20);
  Waiting cy(server.port, team.cy, version_of(server, team.cy), 20);
  ASSERT_TRUE(until_held(server, 2));
  const auto started = Clock::now();
  EXPECT_EQ(server.get("/members", team.bo).status, 200u);
  report(server, team.bo, {"z"});
  EXPECT_LT(Clock::now() - started, 1s) << "a request waited for the database connection";
  EXPECT_EQ(cy.reply().json()["peers"][1]["files"], json({"z"})) << "bo's";
  EXPECT_EQ(ana.reply().status, 200u);
}

// Two servers on one database: a change through one wakes the requests held by the other,
// also after the connection that listens for changes was lost.
TEST(BoardWaitOnPostgres, AChangeThroughOneServerWakesTheOtherEvenAfterItsListenerIsLost) {
  if (const auto why = PostgresServer::missing(); !why.empty()) GTEST_SKIP() << why;
  PostgresServer database;
  ASSERT_TRUE(database.ok()) << database.error();
  const StoreLocation location{StoreKind::postgres, {}, database.uri()};
  BoardServer a(location.open(), generous_limits());
  BoardServer b(location.open(), generous_limits());
  const Team team = make_team(a, "r");
  board::pg::Connection admin;
  const auto connected = admin.connect(database.uri());
  ASSERT_TRUE(connected) << connected.error();

  for (const bool lose_listener : {false, true}) {
    SCOPED_TRACE(lose_listener ? "listener lost" : "listening");
    const std::string before = version_of(a, team.project.token);
    EXPECT_EQ(version_of(b, team.project.token), before) << "the same state, the same version";
    Waiting waiting(a.port, team.project.token, before, 20);
    ASSERT_TRUE(until_held(a, 1));
    if (lose_listener) {
      const auto ended = admin.exec(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
          "WHERE query = 'LISTEN kelvane_radar'");
      ASSERT_TRUE(ended.ok());
      ASSERT_EQ(ended.size(), 2) << "one listener per server";
    }
    const auto changed = Clock::now();
    report(b, team.cy, {lose_listener ? "a" : "b"});
    const auto& reply = waiting.reply();
    ASSERT_EQ(reply.status, 200u) << reply.error << reply.body;
    EXPECT_LT(waiting.answered() - changed, lose_listener ? 5s : 2s);
    EXPECT_NE(reply.json()["version"], before);
    EXPECT_EQ(reply.json()["version"], version_of(b, team.project.token));
  }
}

}  // namespace
}  // namespace kelvane::testing
