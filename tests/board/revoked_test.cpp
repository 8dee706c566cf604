// A member the owner revoked is told so, for a while, over real HTTP against each store:
// their token is refused with its own text, every other refused token is unknown, the
// revoked ones are forgotten by the upkeep once their time is over, and a database made
// before revoked tokens were kept is brought up to date without losing anything.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "pg.h"
#include "stores.h"
#include "temp_dir.h"

namespace kelvane::testing {
namespace {

constexpr const char* kRemoved = "removed from this project";
constexpr const char* kUnknown = "unknown token";

class BoardRevoked : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (const auto why = store_unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }

  TempDir dir;
  StoreLocation store = fresh_store(GetParam(), dir);
};

INSTANTIATE_TEST_SUITE_P(Stores, BoardRevoked,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres), store_name);

// The "hash" the owner revokes a member by, from the member list.
std::string hash_of(const BoardServer& server, const std::string& owner, const std::string& user) {
  const json members = server.get("/members", owner).json();
  for (const auto& m : members["members"]) {
    if (m["user"] == user) return m["hash"];
  }
  ADD_FAILURE() << "no member " << user;
  return {};
}

void revoke(const BoardServer& server, const std::string& owner, const std::string& user) {
  const auto r = server.post("/revoke", {{"hash", hash_of(server, owner, user)}}, owner);
  ASSERT_EQ(r.status, 200u) << r.body;
}

// The status and error text of a member route's reply.
std::pair<unsigned, std::string> refusal(const HttpReply& r) {
  return {r.status, r.json().value("error", "")};
}

TEST_P(BoardRevoked, ARevokedMembersTokenSaysSoOnEveryMemberRouteAndNoOtherTokenDoes) {
  BoardServer server(store.open(), generous_limits());
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  const std::string cy =
      join(server, server.post("/invites", json::object(), p.token).json()["code"], "cy");
  report(server, bo, {"a.txt"});
  // A token rotated away is unknown, not removed.
  const std::string cy_now = server.post("/rotate", json::object(), cy).json().value("token", "");
  ASSERT_FALSE(cy_now.empty());
  revoke(server, p.token, "bo");

  struct Route {
    const char* method;
    const char* target;
  };
  const Route routes[] = {{"POST", "/report"},    {"GET", "/radar?user=bo&repo=r"},
                          {"GET", "/members"},    {"POST", "/invites"},
                          {"POST", "/viewtoken"}, {"POST", "/rotate"},
                          {"POST", "/revoke"}};
  struct Token {
    const char* what;
    std::string token;
    const char* error;
  };
  const Token tokens[] = {
      {"the revoked member's", bo, kRemoved},
      {"one rotated away", cy, kUnknown},
      {"one that never existed", "kvm_" + std::string(43, 'x'), kUnknown},
      {"none", "", kUnknown},
      {"not a member token", "kvv_abc", kUnknown},
  };
  for (const auto& t : tokens) {
    for (const auto& route : routes) {
      SCOPED_TRACE(std::string(t.what) + " on " + route.target);
      EXPECT_EQ(refusal(server.call(route.method, route.target, "{}", t.token)),
                std::make_pair(401u, std::string(t.error)));
    }
  }
  // A report too large to be read for anyone but a member is refused before its body.
  const std::string large(board::kSmallBody + 1, ' ');
  EXPECT_EQ(refusal(server.call("POST", "/report", large, bo)),
            std::make_pair(401u, std::string(kRemoved)));

  // The revoked member is gone from everything, and the others carry on.
  EXPECT_EQ(server.get("/members", p.token).json()["members"].size(), 2u);
  EXPECT_TRUE(radar(server, p.token)["peers"].empty());
  EXPECT_EQ(server.get("/members", cy_now).status, 200u);
  EXPECT_EQ(server.post("/revoke", {{"hash", "nobody"}}, p.token).status, 404u);
}

// The upkeep forgets a revoked member's token once max(away time, 1 day) has gone by since
// the revocation: from then on it is unknown like any other.
TEST_P(BoardRevoked, TheUpkeepForgetsRevokedTokensAfterTheAwayTimeAndAtLeastADay) {
  constexpr std::int64_t kHour = 3600;
  struct Case {
    std::int64_t away_hours;
    std::int64_t kept_seconds;
  };
  const Case cases[] = {{1, 24 * kHour}, {12, 24 * kHour}, {24, 24 * kHour}, {72, 72 * kHour}};
  for (const auto& c : cases) {
    SCOPED_TRACE("away " + std::to_string(c.away_hours) + " h");
    TempDir own;
    const StoreLocation location = fresh_store(GetParam(), own);
    board::BoardOptions options = generous_limits();
    options.away_seconds = c.away_hours * kHour;
    BoardServer server(location.open(), options);
    const Project p = make_project(server);
    const std::string bo = join(server, p.code, "bo");
    const std::string cy =
        join(server, server.post("/invites", json::object(), p.token).json()["code"], "cy");
    const std::int64_t revoked_at = server.now;
    revoke(server, p.token, "bo");
    const auto bo_error = [&] { return server.get("/members", bo).json().value("error", ""); };

    server.now = revoked_at + c.kept_seconds - 1;
    server.purge();
    EXPECT_EQ(bo_error(), kRemoved) << "kept until its time is over";
    // cy, revoked later, is still told when bo's token is forgotten.
    revoke(server, p.token, "cy");
    server.now = revoked_at + c.kept_seconds;
    server.purge();
    EXPECT_EQ(bo_error(), kUnknown);
    EXPECT_EQ(server.get("/members", cy).json().value("error", ""), kRemoved);
    EXPECT_EQ(server.get("/members", p.token).status, 200u) << "the owner is not touched";
  }
}

// Brings a store back to the schema it had before revoked tokens were kept, as a board of
// that time left it: the revoked member's token is gone, and so is the column that says when
// (and the changed lines of reported files, which came later).
void downgrade(const StoreLocation& location, const std::string& revoked_user) {
  if (location.kind == StoreKind::sqlite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((location.dir / "board.sqlite3").c_str(), &db), SQLITE_OK);
    const std::string sql =
        "ALTER TABLE report_paths DROP COLUMN lines; DROP INDEX members_revoked_tokens; "
        "ALTER TABLE members DROP COLUMN revoked_at; "
        "UPDATE members SET token_digest = NULL WHERE name = '" +
        revoked_user + "'; PRAGMA user_version = 5;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    return;
  }
  board::pg::Connection conn;
  const auto connected = conn.connect(location.uri);
  ASSERT_TRUE(connected) << connected.error();
  const std::string sql =
      "ALTER TABLE report_paths DROP COLUMN lines; DROP INDEX members_revoked_tokens; "
      "ALTER TABLE members DROP COLUMN revoked_at; "
      "UPDATE members SET token_digest = NULL WHERE name = '" +
      revoked_user + "'; UPDATE kelvane_schema SET version = 3;";
  EXPECT_TRUE(conn.exec(sql.c_str()).ok()) << conn.error();
}

TEST_P(BoardRevoked, AnOlderDatabaseIsUpgradedInPlaceWithNothingLost) {
  Project p;
  std::string bo, cy;
  {
    BoardServer before(store.open(), generous_limits());
    p = make_project(before);
    bo = join(before, p.code, "bo");
    cy = join(before, before.post("/invites", json::object(), p.token).json()["code"], "cy");
    report(before, p.token, {"shared.txt"});
    report(before, cy, {"shared.txt"});
    revoke(before, p.token, "bo");
  }
  downgrade(store, "bo");
  // Opening it again upgrades it; twice is the same as once.
  store.open();
  BoardServer after(store.open(), generous_limits());
  EXPECT_EQ(after.get("/members", p.token).json()["members"].size(), 2u);
  EXPECT_EQ(radar(after, p.token)["peers"][0]["files"], json({"shared.txt"}));
  EXPECT_EQ(after.get("/members", bo).json().value("error", ""), kUnknown)
      << "revoked before the upgrade: the token was already gone";
  // The upgraded store keeps a file's changed lines as well.
  const json lines = {{"base", std::string(40, 'a')}, {"ranges", json::array({{4, 6}})}};
  ASSERT_EQ(
      after
          .post("/report", {{"files", {"shared.txt"}}, {"lines", {{"shared.txt", lines}}}}, p.token)
          .status,
      200u);
  EXPECT_EQ(radar(after, cy)["peers"][0]["lines"], json({{"shared.txt", lines}}));
  revoke(after, p.token, "cy");
  EXPECT_EQ(after.get("/members", cy).json().value("error", ""), kRemoved);
  after.now += 24 * 3600;
  after.purge();
  EXPECT_EQ(after.get("/members", cy).json().value("error", ""), kUnknown);
}

}  // namespace
}  // namespace kelvane::testing
