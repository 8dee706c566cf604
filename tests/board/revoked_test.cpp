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

// The number a counting query gives on the store, read behind the server's back.
std::int64_t count_rows(const StoreLocation& location, const std::string& sql) {
  if (location.kind == StoreKind::sqlite) {
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2((location.dir / "board.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        n = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
  }
  board::pg::Connection conn;
  if (!conn.connect(location.uri)) return -1;
  const auto rows = conn.exec(sql.c_str());
  return rows.ok() && rows.size() == 1 ? rows.integer(0, 0) : -1;
}

// What a member issued dies with their membership: an invite they gave out lets nobody in,
// and a board link they opened shows nothing, from the moment the owner removes them.
TEST_P(BoardRevoked, RemovalTakesTheInvitesAndBoardLinksTheMemberIssued) {
  BoardServer server(store.open(), generous_limits());
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  const std::string bos_code = server.post("/invites", json::object(), bo).json()["code"];
  const std::string bos_link = server.post("/viewtoken", json::object(), bo).json()["token"];
  const std::string owners_code = server.post("/invites", json::object(), p.token).json()["code"];
  ASSERT_EQ(server.get("/board", bos_link).status, 200u);

  revoke(server, p.token, "bo");
  EXPECT_EQ(server.post("/join", {{"code", bos_code}, {"user", "eve"}}).status, 404u);
  EXPECT_EQ(server.get("/board", bos_link).status, 401u);
  EXPECT_EQ(server.post("/join", {{"code", owners_code}, {"user", "cy"}}).status, 200u)
      << "the owner's invites are not touched";
  EXPECT_EQ(count_rows(store, "SELECT count(*) FROM invites WHERE used_at IS NULL"), 0);
}

// Revoked members take no room for good: their rows go with their token's digest once their
// time is over, and a project keeps its most recently revoked ones only.
TEST_P(BoardRevoked, RevokedMembersDoNotPileUp) {
  board::BoardOptions options = generous_limits();
  options.max_revoked_members = 3;
  BoardServer server(store.open(), options);
  const Project p = make_project(server);
  const std::int64_t started = server.now;
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    const std::string user = "m" + std::to_string(i);
    const std::string token =
        join(server, server.post("/invites", json::object(), p.token).json()["code"], user);
    report(server, token, {"a.txt"});
    ASSERT_EQ(server.post("/viewtoken", json::object(), token).status, 200u);
    ASSERT_EQ(server.post("/invites", json::object(), token).status, 200u);
    revoke(server, p.token, user);
    tokens.push_back(token);
    ++server.now;
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(server.get("/members", tokens[i]).json().value("error", ""),
              i < 2 ? kUnknown : kRemoved)
        << "the earliest revoked beyond the three kept are forgotten; member " << i;
  }
  EXPECT_EQ(count_rows(store, "SELECT count(*) FROM members"), 4);

  // Past the time a revoked member is told why, nothing of them is left.
  server.now = started + 24 * 3600 + 10;
  server.purge();
  EXPECT_EQ(count_rows(store, "SELECT count(*) FROM members"), 1);
  EXPECT_EQ(count_rows(store, "SELECT count(*) FROM report_paths"), 0);
  EXPECT_EQ(count_rows(store, "SELECT count(*) FROM view_tokens"), 0);
  EXPECT_EQ(count_rows(store, "SELECT count(*) FROM invites WHERE used_at IS NULL"), 1)
      << "the owner's first invite only";
  EXPECT_EQ(server.get("/members", tokens.back()).json().value("error", ""), kUnknown);
  EXPECT_EQ(server.get("/members", p.token).json()["members"].size(), 1u);
  // The project goes on: a new member joins and reports as before.
  const std::string cy =
      join(server, server.post("/invites", json::object(), p.token).json()["code"], "cy");
  report(server, cy, {"a.txt"});
  report(server, p.token, {"a.txt"});
  EXPECT_EQ(radar(server, p.token)["peers"].size(), 1u);
}

// Brings a store back to the schema it had before revoked tokens were kept, as a board of
// that time left it: the revoked member's token is gone, and so is the column that says when
// (and the changed lines of reported files, which came later).
void downgrade(const StoreLocation& location, const std::string& revoked_user) {
  if (location.kind == StoreKind::sqlite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((location.dir / "board.sqlite3").c_str(), &db), SQLITE_OK);
    const std::string sql =
        "DROP INDEX members_live; DROP INDEX members_revoked; DROP INDEX members_revoked_at; "
        "CREATE INDEX members_by_project ON members(project_id, id); "
        "ALTER TABLE report_paths DROP COLUMN lines; "
        "ALTER TABLE members DROP COLUMN revoked_at; "
        "DROP INDEX projects_by_repo; ALTER TABLE members DROP COLUMN head; "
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
      "DROP INDEX members_live; DROP INDEX members_revoked; DROP INDEX members_revoked_at; "
      "CREATE INDEX members_by_project ON members(project_id, id); "
      "ALTER TABLE report_paths DROP COLUMN lines; "
      "ALTER TABLE members DROP COLUMN revoked_at; "
      "DROP INDEX projects_by_repo; ALTER TABLE members DROP COLUMN head; "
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
  // ...and the commit of committed paths.
  const std::string head(40, 'c');
  ASSERT_EQ(
      after
          .post("/report",
                {{"files", {"shared.txt"}}, {"committed", {"shared.txt"}}, {"head", head}}, p.token)
          .status,
      200u);
  EXPECT_EQ(radar(after, cy)["peers"][0]["head"], head);
  revoke(after, p.token, "cy");
  EXPECT_EQ(after.get("/members", cy).json().value("error", ""), kRemoved);
  after.now += 24 * 3600;
  after.purge();
  EXPECT_EQ(after.get("/members", cy).json().value("error", ""), kUnknown);
}

}  // namespace
}  // namespace kelvane::testing
