// The board API over real HTTP on 127.0.0.1 against a fresh store of each kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "at_once.h"
#include "board_fixture.h"
#include "pg.h"
#include "secrets.h"
#include "stores.h"
#include "temp_dir.h"

namespace kelvane::testing {
namespace {

// A fresh store of the kind the test is instantiated with.
class StoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running. The fixture's members are initialised
  // before SetUp is called, so fresh_store and, in the fixtures that hold a server, store.open()
  // have already run by the time availability is asked here.
  void SetUp() override {
    if (const auto why = store_unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }

  // The order of these two members matters: store's initialiser is handed dir, so dir must be
  // constructed first. Destruction runs the other way, which keeps the directory in place until
  // the store location is gone.
  TempDir dir;
  StoreLocation store = fresh_store(GetParam(), dir);
};

class BoardApi : public StoreTest {
 protected:
  // The base class is constructed first and destroyed last, so the server opens a store that
  // exists and is gone before the store location and its directory are. Tests that need tighter
  // limits use another fixture or build their own server.
  BoardServer server{store.open(), generous_limits()};
};

// Runs each BoardApi test twice, once per store kind, with store_name supplying the suffix of the
// test's name. The expectations name no kind, so both stores must give the same replies.
INSTANTIATE_TEST_SUITE_P(Stores, BoardApi,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres), store_name);

// Sorting makes the comparisons independent of the order in which the radar lists peers. at()
// throws where a key is missing, so a reply without "peers" fails the test instead of passing for
// an empty list.
std::vector<std::string> peer_users(const json& radar_reply) {
  std::vector<std::string> users;
  for (const auto& p : radar_reply.at("peers")) users.push_back(p.at("user").get<std::string>());
  std::sort(users.begin(), users.end());
  return users;
}

// One server carries its state through the whole story: the join yields bo's token, the reports
// feed the radars, /members yields the hashes that /revoke takes, and the rotation replaces ana's
// token. A step added later must fit that order, since bo's token answers 401 after the revocation
// and p.token after the rotation.
TEST_P(BoardApi, FullStoryShareJoinReportRadarRevokeRotate) {
  const Project p = make_project(server);
  EXPECT_EQ(p.repo, "github.com/acme/rocket");
  ASSERT_EQ(p.code.size(), 8u);
  EXPECT_GE(p.token.size(), 40u);

  // The code works in any letter case.
  std::string lower = p.code;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const auto joined = server.post("/join", {{"code", lower}, {"user", "bo"}});
  ASSERT_EQ(joined.status, 200u) << joined.body;
  EXPECT_EQ(joined.json()["repo"], "github.com/acme/rocket");
  EXPECT_EQ(joined.json()["user"], "bo");
  const std::string bo = joined.json()["token"];

  // The two reports meet in src/a.cpp alone: README.md is only ana's and docs/b.md only bo's. The
  // comparison of the whole peer object below therefore also shows that docs/b.md is not passed on
  // to ana.
  report(server, p.token, {"src/a.cpp", "README.md"});
  report(server, bo, {"src/a.cpp", "docs/b.md"}, "feature/x");

  const json seen_by_ana = radar(server, p.token);
  EXPECT_EQ(seen_by_ana["memberCount"], 2);
  ASSERT_EQ(seen_by_ana["peers"].size(), 1u);
  // A peer's files are the paths the caller changed too.
  EXPECT_EQ(seen_by_ana["peers"][0], json({{"away", false},
                                           {"branch", "feature/x"},
                                           {"committed", json::array()},
                                           {"files", {"src/a.cpp"}},
                                           {"more", 0},
                                           {"seenAt", server.now.load()},
                                           {"user", "bo"}}));
  EXPECT_EQ(peer_users(radar(server, bo)), std::vector<std::string>{"ana"});

  // Members: the owner sees the flag; hashes are opaque and unrelated to tokens.
  const json members = server.get("/members", p.token).json();
  EXPECT_EQ(members["youAreOwner"], true);
  ASSERT_EQ(members["members"].size(), 2u);
  EXPECT_EQ(members["members"][0]["user"], "ana");
  EXPECT_EQ(members["members"][0]["role"], "owner");
  EXPECT_EQ(members["members"][0]["me"], true);
  EXPECT_EQ(members["members"][1]["role"], "member");
  EXPECT_EQ(members["members"][1]["me"], false);
  const std::string ana_hash = members["members"][0]["hash"];
  const std::string bo_hash = members["members"][1]["hash"];
  EXPECT_NE(ana_hash, bo_hash);
  // Hashes are shown to other members, so none may be a piece of a token. Two tokens against two
  // hashes make four pairings, all of them searched.
  for (const auto& token : {p.token, bo}) {
    EXPECT_EQ(token.find(bo_hash), std::string::npos);
    EXPECT_EQ(token.find(ana_hash), std::string::npos);
  }
  EXPECT_EQ(server.get("/members", bo).json()["youAreOwner"], false);

  // Only the owner revokes, and never the owner.
  EXPECT_EQ(server.post("/revoke", {{"hash", ana_hash}}, bo).status, 403u);
  // This refusal has the same status as the one for a caller who is not the owner, so the error
  // text is compared as well: it alone shows that the owner got past the ownership check and was
  // stopped for naming themselves.
  const auto self = server.post("/revoke", {{"hash", ana_hash}}, p.token);
  EXPECT_EQ(self.status, 403u);
  EXPECT_EQ(self.json()["error"], "the owner cannot be revoked");
  EXPECT_EQ(server.post("/revoke", {{"hash", "0123"}}, p.token).status, 404u);
  EXPECT_EQ(server.post("/revoke", {{"hash", bo_hash}}, p.token).status, 200u);
  // Revocation ends the token along with the membership: bo is not told that he has been removed
  // but is treated as unauthenticated. The owner's next radar loses him both as a peer and in the
  // count, which drops from 2 to 1.
  EXPECT_EQ(server.get("/radar?user=bo&repo=r", bo).status, 401u);
  const json after = radar(server, p.token);
  EXPECT_EQ(after["memberCount"], 1);
  EXPECT_TRUE(after["peers"].empty());
  // A second revocation finds nobody, exactly like the made-up hash above: a revoked member is no
  // longer addressable by hash.
  EXPECT_EQ(server.post("/revoke", {{"hash", bo_hash}}, p.token).status, 404u);

  // Rotation: the new token works, the old one dies at once.
  const auto rotated = server.post("/rotate", json::object(), p.token);
  ASSERT_EQ(rotated.status, 200u);
  const std::string fresh = rotated.json()["token"];
  EXPECT_NE(fresh, p.token);
  // The old token is tried before the new one is used, so it is the rotation itself that ends it
  // and not the first request with its successor. The membership survives: the new token still
  // finds ana as the first member.
  EXPECT_EQ(server.get("/members", p.token).status, 401u);
  EXPECT_EQ(server.get("/members", fresh).json()["members"][0]["me"], true);

  // No secret ever reaches the access log, and every request has its line.
  const auto log = server.log();
  EXPECT_GE(log.size(), 15u);
  // The search covers each secret in the forms it was sent: the join went out with the lowercase
  // code, so that spelling is looked for beside the issued one. Tokens that have died by now are
  // included, because their earlier requests are in the log too.
  for (const auto& line : log) {
    for (const auto& secret : {p.token, p.code, lower, bo, fresh}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // The revoked radar request above carried "?user=bo&repo=r", so at least one logged request
    // really had a query string to leave out.
    EXPECT_EQ(line.find('?'), std::string::npos) << "query strings stay out: " << line;
  }
}

TEST_P(BoardApi, RadarOverlapAcrossSeveralPeers) {
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  // This invite is issued with bo's token: any member may invite, not just the owner.
  const auto code2 = server.post("/invites", json::object(), bo).json()["code"].get<std::string>();
  const std::string cy = join(server, code2, "cy");
  const auto code3 = server.post("/invites", json::object(), p.token).json().value("code", "");
  join(server, code3, "dee");  // never reports nor queries: not active

  report(server, p.token, {"a.txt"});
  report(server, bo, {"a.txt", "b.txt"});
  report(server, cy, {"a.txt"});
  // Three of the four members report a.txt, so ana's radar lists the other two. dee counts towards
  // memberCount, which is 4, yet is no peer. bo's b.txt makes no difference, as one shared path is
  // enough.
  const json r = radar(server, p.token);
  EXPECT_EQ(r["memberCount"], 4);
  EXPECT_EQ(peer_users(r), (std::vector<std::string>{"bo", "cy"}));
}

// Activity is measured on server.now, a clock these tests move by hand, so minutes pass without
// any sleeping. Nothing ages between two statements unless server.now is changed between them.
TEST_P(BoardApi, ActivityFollowsReportsAndRadarQueries) {
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  EXPECT_TRUE(radar(server, p.token)["peers"].empty()) << "joined but silent is not active";
  report(server, p.token, {"x", "y"});

  report(server, bo, {"x"});
  EXPECT_EQ(radar(server, p.token)["peers"].size(), 1u);

  // A member who reports only on change stays active while they query the radar.
  for (int cycle = 0; cycle < 15; ++cycle) {
    // Fifteen steps of 20 s bring the report's age to 300 s while bo is never silent for more than
    // 20 s. That separates the two times: were activity counted from the report, bo would be away
    // long before the loop ends.
    server.now += 20;
    radar(server, bo);
  }
  const json still = radar(server, p.token);
  ASSERT_EQ(still["peers"].size(), 1u) << "300 s after the report, radar kept them active";
  EXPECT_EQ(still["peers"][0]["files"], json({"x"}));

  // One second more than the 120 s of silence that are allowed, counted from bo's last query at
  // the end of the loop. ana's own query in between does nothing for bo.
  server.now += 121;
  const json quiet = radar(server, p.token);
  ASSERT_EQ(quiet["peers"].size(), 1u);
  EXPECT_EQ(quiet["peers"][0]["away"], true) << "silent for more than 120 s";
  // The new report does two things at once: it ends the silence, so away turns false, and it
  // replaces the old list, so x is gone and only y is shared.
  server.now += 1;
  report(server, bo, {"y"});
  EXPECT_EQ(radar(server, p.token)["peers"][0]["files"], json({"y"}));
  EXPECT_EQ(radar(server, p.token)["peers"][0]["away"], false);
}

// A teammate who stops running kelvane stays on the radar as away, with the report they
// left, until the away time has passed; then they drop out, and the upkeep deletes it.
TEST_P(BoardApi, AwayPeersStayUntilTheAwayTimeThenTheirReportIsForgotten) {
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  const auto invite = [&] {
    return server.post("/invites", json::object(), p.token).json().value("code", "");
  };
  const std::string cy = join(server, invite(), "cy");
  const std::string dee = join(server, invite(), "dee");
  // The clock stands still through the set-up, so everything reported or queried below happens at
  // t0, and seenAt can later be compared with this exact value.
  const std::int64_t t0 = server.now;
  report(server, p.token, {"a.txt", "b.txt"});
  report(server, bo, {"a.txt"});
  report(server, cy, {});  // a clean working copy
  radar(server, dee);      // running, never reported

  // Three ways to be a member give one peer: bo has changes, cy reported an empty list and dee
  // never reported. The last two are left off the radar but still counted in memberCount.
  const json now_r = radar(server, p.token);
  EXPECT_EQ(now_r["memberCount"], 4);
  ASSERT_EQ(peer_users(now_r), std::vector<std::string>{"bo"}) << "only members with changes";
  EXPECT_EQ(now_r["peers"][0]["away"], false);
  EXPECT_EQ(now_r["peers"][0]["seenAt"], t0);

  // Bo quits kelvane; ana keeps running it.
  for (const std::int64_t later : {std::int64_t{3600}, std::int64_t{12} * 3600}) {
    // The second round lands on the limit itself: exactly 12 h after bo was last seen he is still
    // listed. The check further down sits one second later, so the pair pins the boundary. seenAt
    // stays at t0 in both rounds, as ana's queries do not touch it.
    server.now = t0 + later;
    const json r = radar(server, p.token);
    ASSERT_EQ(r["peers"].size(), 1u) << later;
    EXPECT_EQ(r["peers"][0]["away"], true);
    EXPECT_EQ(r["peers"][0]["seenAt"], t0);
    EXPECT_EQ(r["peers"][0]["files"], json({"a.txt"}));
  }
  const std::string view = server.post("/viewtoken", "", p.token).json()["token"];
  // The tests index members by the order they joined: 0 is the one who made the project and 1 is
  // bo.
  const json away_board = server.get("/board", view).json()["members"][1];
  EXPECT_EQ(away_board["state"], "away");
  EXPECT_EQ(away_board["seenAt"], t0);

  // 12 * 3600 + 1 = 43201 s after t0, the first second beyond the limit.
  server.now = t0 + 12 * 3600 + 1;
  const json gone = radar(server, p.token);
  EXPECT_TRUE(gone["peers"].empty()) << "past the away time, before any upkeep";
  EXPECT_EQ(gone["memberCount"], 4);
  // Once the away time is over the board shows bo as "clean" with no files, the same as a member
  // who has nothing changed, while he stays a member and stays in the count.
  const json board_after = server.get("/board", view).json()["members"];
  EXPECT_EQ(board_after[1]["state"], "clean");
  EXPECT_EQ(board_after[1]["files"], json::array());

  // The replies above leave bo's report out before any upkeep has run, so they cannot tell a
  // hidden report from a deleted one. The upkeep is run here and the storage is then read directly
  // to see what is really left.
  server.purge();
  // The storage looks a member up by the digest of their token, so the token has to pass through
  // secret_digest first.
  const auto ana = server.storage().member_by_token(board::secret_digest(p.token));
  ASSERT_TRUE(ana);
  const auto left = server.storage().project_paths(ana->project_id, 100, 0);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u) << "only ana's report is kept";
  EXPECT_EQ((*left)[0].member_id, ana->id);
  // Back with a radar query only, bo has no report until they send one.
  radar(server, bo);
  // Had the old report merely been hidden by its age, bo's fresh query would have brought a.txt
  // back onto the radar. It stays away, so the report itself is gone.
  EXPECT_TRUE(radar(server, p.token)["peers"].empty());
  report(server, bo, {"b.txt"});
  EXPECT_EQ(radar(server, p.token)["peers"][0]["files"], json({"b.txt"}));
}

// A folder entry ("dir/", untracked files folded into their folder) overlaps every path
// below it, whichever side reports it.
TEST_P(BoardApi, FolderEntriesOverlapThePathsBelowThem) {
  // mine is what ana reports, theirs what bo reports, and shared what ana's radar must list for
  // bo: entries as bo wrote them and in bo's order, not the overlapping paths on ana's side.
  struct Case {
    std::vector<std::string> mine, theirs, shared;
  };
  // The slash is part of the match. "node_modules/" meets "node_modules/x/y.js" but not
  // "node_modules", "node_modules.txt" or "node_modules0/z"; '.' and '0' are the bytes just before
  // and just after '/', so these names lie right at the edges of a prefix range. In the longest
  // row "lib/" is shared because it holds ana's "lib/q", and "m/" because it holds her "m/2". The
  // last row shows that a file "a" and a folder "a/" do not meet.
  const Case cases[] = {
      {{"node_modules/x/y.js"}, {"src/a", "node_modules/"}, {"node_modules/"}},
      {{"node_modules/"},
       {"node_modules/x/y.js", "node_modules", "node_modules.txt", "node_modules0/z", "src/a"},
       {"node_modules/x/y.js"}},
      {{"a/"}, {"a/b/"}, {"a/b/"}},
      {{"a/b/"}, {"a/"}, {"a/"}},
      {{"docs/"}, {"docs/"}, {"docs/"}},
      {{"a/", "a/b.txt"}, {"a/b.txt", "x", "a/"}, {"a/b.txt", "a/"}},
      {{"z/", "lib/q", "m/2"}, {"z/1", "lib/", "m/2", "m/"}, {"z/1", "lib/", "m/2", "m/"}},
      {{"caf\u00e9/"}, {"caf\u00e9/men\u00fc.txt", "cafe/x"}, {"caf\u00e9/men\u00fc.txt"}},
      {{"a"}, {"a/"}, {}},
  };
  for (const auto& c : cases) {
    // Each case gets a project of its own on the same server, with the same repository and member
    // names. The expected lists therefore also depend on projects not seeing each other's reports.
    const Project p = make_project(server);
    const std::string bo = join(server, p.code, "bo");
    report_raw(server, p.token, c.mine);
    report_raw(server, bo, c.theirs);
    const json r = radar(server, p.token);
    ASSERT_EQ(r["peers"].size(), 1u);
    EXPECT_EQ(r["peers"][0]["files"], json(c.shared)) << json(c.mine) << " vs " << json(c.theirs);
  }
}

TEST_P(BoardApi, CommittedPathsAreFlaggedAmongTheSharedOnes) {
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  // The committed list is in another order than the files and names a path the files do not hold.
  // Replies follow the order of the files, so "README.md" comes before "lib/", and
  // "not-in-files.txt" appears nowhere.
  report_raw(server, bo, {"README.md", "src/a.cpp", "lib/", "notes.txt"},
             {"lib/", "README.md", "not-in-files.txt"});
  report_raw(server, p.token, {"src/a.cpp", "README.md", "lib/x.c"});
  const json peer = radar(server, p.token)["peers"][0];
  EXPECT_EQ(peer["files"], json({"README.md", "src/a.cpp", "lib/"}));
  EXPECT_EQ(peer["committed"], json({"README.md", "lib/"})) << "in bo's order";

  // ana now shares src/a.cpp and notes.txt with bo, neither of which he flagged as committed. His
  // report is unchanged; only the overlap moved, so the flags are picked per query from what is
  // shared.
  report_raw(server, p.token, {"src/a.cpp", "notes.txt"});
  EXPECT_EQ(radar(server, p.token)["peers"][0]["committed"], json::array())
      << "committed paths that are not shared stay out";
  const std::string view = server.post("/viewtoken", "", p.token).json()["token"];
  // The board shows each member's own list rather than an overlap, so all four of bo's files and
  // both valid flags appear here although ana currently shares just two of the paths.
  const json on_board = server.get("/board", view).json()["members"][1];
  EXPECT_EQ(on_board["files"], json({"README.md", "src/a.cpp", "lib/", "notes.txt"}));
  EXPECT_EQ(on_board["committed"], json({"README.md", "lib/"}));

  // A new report replaces the flags with the paths.
  report_raw(server, bo, {"README.md", "src/a.cpp"}, {"src/a.cpp"});
  EXPECT_EQ(radar(server, p.token)["peers"][0]["committed"], json({"src/a.cpp"}));

  struct Refusal {
    json body;
    unsigned status;
    std::string error;
  };
  // The statuses separate two kinds of refusal: 413 for too much, be it more committed paths than
  // files or one path that is too long, and 400 for a value of the wrong type or form. The error
  // column is searched for inside the message, so it needs only the telling part.
  const Refusal refusals[] = {
      {{{"files", {"a"}}, {"committed", {"a", "b"}}}, 413, "at most as many paths as \"files\""},
      {{{"files", {"a"}}, {"committed", "a"}}, 400, "\"committed\" must be an array of texts"},
      {{{"files", {"a"}}, {"committed", {std::string(1025, 'c')}}}, 413, "at most 1024 bytes"},
      {{{"files", {"a"}}, {"pathForm", "quoted"}}, 400, "\"pathForm\""},
  };
  for (const auto& r : refusals) {
    const auto reply = server.post("/report", r.body, bo);
    EXPECT_EQ(reply.status, r.status) << r.body;
    EXPECT_NE(reply.json().value("error", "").find(r.error), std::string::npos) << reply.body;
  }
  // A null "committed" is taken like an absent one, unlike the plain text refused above.
  EXPECT_EQ(server.post("/report", {{"files", {"a"}}, {"committed", nullptr}}, bo).status, 200u);
}

// A report with committed paths carries the commit they are in; peers see it beside the
// paths, and the next report without committed paths drops it.
TEST_P(BoardApi, TheCommitOfCommittedPathsIsRelayed) {
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  // Forty hexadecimal digits, the length of a SHA-1 object id in git.
  const std::string head(40, 'a');
  report_raw(server, p.token, {"README.md"});
  // update() lays extra over the complete default body: it adds keys the default lacks, such as
  // "head", and replaces those it has, such as "committed". Each call below therefore spells out
  // just what differs.
  const auto with_head = [&](const json& extra) {
    json body = {{"branch", "main"},
                 {"committed", {"README.md"}},
                 {"files", {"README.md"}},
                 {"pathForm", "raw"},
                 {"repo", "github.com/acme/rocket"}};
    body.update(extra);
    return server.post("/report", body, bo);
  };
  ASSERT_EQ(with_head({{"head", head}}).status, 200u);
  EXPECT_EQ(radar(server, p.token)["peers"][0]["head"], head);

  // Only an object id is taken.
  for (const json& bad : {json("main"), json(std::string(40, 'g')), json(std::string(39, 'a')),
                          json(42), json(std::string(65, 'a'))}) {
    // The bad values miss in different ways: a branch name, forty characters that are not all
    // hexadecimal, one digit too few, a number instead of a text, and one digit more than the 64
    // of a SHA-256 id. The accepted lengths in this test are 40 and 64.
    EXPECT_EQ(with_head({{"head", bad}}).status, 400u) << bad;
  }
  EXPECT_EQ(radar(server, p.token)["peers"][0]["head"], head) << "a refused report changes nothing";

  // Without committed paths there is nothing for the commit to tell.
  ASSERT_EQ(with_head({{"committed", json::array()}, {"head", head}}).status, 200u);
  // The key is missing altogether rather than present and empty, so a client has to test for it.
  EXPECT_FALSE(radar(server, p.token)["peers"][0].contains("head"));
  // This body leaves "committed" at its default, README.md, so there is again something for the
  // commit to describe and the head comes back, this time with 64 digits.
  ASSERT_EQ(with_head({{"head", std::string(64, 'b')}}).status, 200u);
  EXPECT_EQ(radar(server, p.token)["peers"][0]["head"], std::string(64, 'b'));
}

// The owner clears an away member's report (work merged by a squash, or thrown away): the
// member's paths leave every radar until they report again, and their own radar tells their
// client that the board holds none of theirs.
TEST_P(BoardApi, TheOwnerClearsAnAwayMembersChanges) {
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  const std::string cy =
      join(server, server.post("/invites", json::object(), p.token).json().value("code", ""), "cy");
  const std::int64_t t0 = server.now;
  report_raw(server, p.token, {"README.md"});
  report_raw(server, bo, {"README.md", "a.txt"}, {"README.md"});
  // ownPaths counts what the board holds for the caller, shared or not: README.md and a.txt make
  // 2, although ana shares only the first. The client can compare it with what it last sent.
  EXPECT_EQ(radar(server, bo)["ownPaths"], 2);
  const json members = server.get("/members", p.token).json()["members"];
  const std::string bo_hash = members[1]["hash"];
  EXPECT_EQ(members[1]["state"], "active");
  EXPECT_EQ(members[2]["state"], "clean");

  struct Refusal {
    std::string token;
    json body;
    unsigned status;
    std::string error;
  };
  // The first row depends on the clock still standing at t0, where bo is active: such a report
  // cannot be cleared even by the owner. The other rows are a caller who is not the owner, an
  // unknown hash, a missing hash and a request without a token. None of them may change bo's
  // report, which the steps below still need.
  const Refusal refusals[] = {
      {p.token, {{"hash", bo_hash}}, 409, "bo is active"},
      {cy, {{"hash", bo_hash}}, 403, "only the project's owner"},
      {p.token, {{"hash", "nobody"}}, 404, "no such member"},
      {p.token, json::object(), 400, "\"hash\""},
      {"", {{"hash", bo_hash}}, 401, ""},
  };
  for (const auto& r : refusals) {
    const auto reply = server.post("/clear", r.body, r.token);
    EXPECT_EQ(reply.status, r.status) << r.body << reply.body;
    EXPECT_NE(reply.json().value("error", "").find(r.error), std::string::npos) << reply.body;
  }

  server.now = t0 + 3600;  // bo has been away an hour
  radar(server, p.token);
  EXPECT_EQ(server.get("/members", p.token).json()["members"][1]["state"], "away");
  // The owner's board link may clear too; another member's may not.
  const std::string cy_view = server.post("/viewtoken", "", cy).json()["token"];
  EXPECT_EQ(server.post("/clear", {{"hash", bo_hash}}, cy_view).status, 403u);
  const std::string view = server.post("/viewtoken", "", p.token).json()["token"];
  // The board reply carries what a clear needs: the flag that the viewer is the owner and each
  // member's hash. The hash has to be the same one /members gives, because /clear is called with
  // either.
  const json board = server.get("/board", view).json();
  EXPECT_EQ(board["youAreOwner"], true);
  EXPECT_EQ(board["members"][1]["hash"], bo_hash);
  EXPECT_FALSE(server.get("/board", cy_view).json()["members"][1].contains("hash"))
      << "only the owner's board names members by hash";
  const auto cleared = server.post("/clear", {{"hash", bo_hash}}, view);
  ASSERT_EQ(cleared.status, 200u) << cleared.body;
  // One clear shows in three places at once: ana's radar has no peer, bo's state goes from "away"
  // to "clean", and the board lists no files for him. bo remains a member all along.
  EXPECT_TRUE(radar(server, p.token)["peers"].empty());
  EXPECT_EQ(server.get("/members", p.token).json()["members"][1]["state"], "clean");
  EXPECT_EQ(server.get("/board", view).json()["members"][1]["files"], json::array());
  // Clearing one who holds nothing is no fault.
  server.now = t0 + 3600 + 200;
  EXPECT_EQ(server.post("/clear", {{"hash", bo_hash}}, p.token).status, 200u);

  // Back, bo's client sees the board holds none of his paths, and reports again.
  EXPECT_EQ(radar(server, bo)["ownPaths"], 0);
  // The clear removed one report and put no lasting mark on bo, so his next report counts like any
  // other.
  report_raw(server, bo, {"README.md"});
  EXPECT_EQ(radar(server, p.token)["peers"][0]["files"], json({"README.md"}));
}

// Sharing asks first whether the repository has a project on this board already: the board
// says only yes or no, for exactly the identity asked, counting projects with live members.
TEST_P(BoardApi, ABoardTellsWhetherARepositoryIsSharedAlready) {
  // The reply must hold exactly one key. Without that check an added field, such as a member name
  // or a count, could reach people outside the project unnoticed; this route is called here
  // without any token.
  const auto exists = [&](const std::string& repo) {
    const auto r = server.post("/exists", {{"repo", repo}});
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json().size(), 1u) << "nothing but the answer: " << r.body;
    return r.json().value("exists", false);
  };
  // Asked before the project exists, so that the later yes is known to come from make_project.
  EXPECT_FALSE(exists("github.com/acme/rocket"));
  make_project(server);
  EXPECT_TRUE(exists("github.com/acme/rocket"));
  // Near misses: another letter case, a longer name, the parent path alone and a trailing slash.
  // The identity is compared exactly as sent, neither normalised nor matched by prefix.
  for (const char* other : {"github.com/acme/Rocket", "github.com/acme/rocket2", "github.com/acme",
                            "github.com/acme/rocket/"}) {
    EXPECT_FALSE(exists(other)) << other;
  }
  EXPECT_EQ(server.post("/exists", json::object()).status, 400u);
  EXPECT_EQ(server.post("/exists", {{"repo", std::string(600, 'r')}}).status, 400u);
}

// An older client sends the paths git prints, quoted C-style where they hold special
// characters; they are stored as the names they stand for and meet the current client's.
TEST_P(BoardApi, AnOlderClientsQuotedPathsMeetRawOnes) {
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  // A raw string literal, so these are the quotes, the backslash and the digits themselves. Octal
  // 377 is the byte 0xFF, which never occurs in UTF-8, so the name cannot be turned into a JSON
  // text and stays in its quoted form.
  const std::string not_utf8 = R"("\377.bin")";
  // The same characters as the quoted form of a name with a tab. Which name it stands for depends
  // on how it is reported: unquoted by the board in bo's report below, taken literally in ana's
  // raw one.
  const std::string lookalike = R"("tab\there")";
  report(server, bo,
         {R"("caf\303\251.txt")", R"("tab\there")", R"("say \"hi\".txt")", not_utf8, "plain.txt",
          R"("vendor\303\251/")"});
  // Sent by hand to have a quoted path in "committed" too. Both lists must be unquoted in the same
  // way, or the committed path would no longer be found among the files.
  ASSERT_EQ(server
                .post("/report",
                      {{"files", {R"("caf\303\251.txt")", "plain.txt"}},
                       {"committed", {R"("caf\303\251.txt")"}}},
                      p.token)
                .status,
            200u);
  const json old_peer = radar(server, bo)["peers"][0];
  EXPECT_EQ(old_peer["files"], json({"caf\u00e9.txt", "plain.txt"}));
  EXPECT_EQ(old_peer["committed"], json({"caf\u00e9.txt"})) << "committed is unquoted alike";

  report_raw(
      server, p.token,
      {"caf\u00e9.txt", "tab\there", "say \"hi\".txt", not_utf8, "vendor\u00e9/a.c", lookalike});
  const json peer = radar(server, p.token)["peers"][0];
  EXPECT_EQ(peer["files"],
            json({"caf\u00e9.txt", "tab\there", "say \"hi\".txt", not_utf8, "vendor\u00e9/"}))
      << "a name that is no UTF-8 text stays as sent";
  const std::string view = server.post("/viewtoken", "", p.token).json()["token"];
  EXPECT_EQ(server.get("/board", view).json()["members"][0]["files"].back(), lookalike)
      << "a raw report's names are taken as they are";
}

TEST_P(BoardApi, ANulInAnyTextIsRefused) {
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  const std::string code = server.post("/invites", json::object(), p.token).json()["code"];
  // The length has to be given: built from the literal alone, the string would end at the NUL and
  // hold just "a".
  const std::string nul("a\0b", 3);
  struct Case {
    const char* target;
    json body;
    std::string token;
  };
  // The rows cover the text fields of five routes, and the list entries of a report in its default
  // and its raw form. The /join row uses a real, unspent code, so that a refusal which wrongly
  // spent it would show up further down.
  const Case cases[] = {
      {"/projects", {{"repo", nul}, {"user", "u"}}, ""},
      {"/projects", {{"repo", "r"}, {"user", nul}}, ""},
      {"/projects", {{"repo", "r"}, {"user", "u"}, {"inviteeName", nul}}, ""},
      {"/join", {{"code", code}, {"user", nul}}, ""},
      {"/invites", {{"inviteeName", nul}}, p.token},
      {"/report", {{"files", {"a"}}, {"repo", nul}}, bo},
      {"/report", {{"files", {"a"}}, {"branch", nul}}, bo},
      {"/report", {{"files", {"a"}}, {"user", nul}}, bo},
      {"/report", {{"files", {"a", nul}}}, bo},
      {"/report", {{"files", {"a", nul}}, {"pathForm", "raw"}}, bo},
      {"/report", {{"files", {"a"}}, {"committed", {nul}}}, bo},
      {"/report", {{"files", {R"("a\000b")"}}}, bo},  // quoted: kept as sent, no NUL
  };
  for (const auto& c : cases) {
    const auto r = server.post(c.target, c.body, c.token);
    if (c.body.dump().find("\\u0000") == std::string::npos) {
      EXPECT_EQ(r.status, 200u) << c.body.dump() << " " << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400u) << c.body.dump();
    EXPECT_NE(r.json().value("error", "").find("NUL"), std::string::npos) << r.body;
  }
  // Nothing refused was stored: the code is unspent, and bo's report is the quoted one.
  EXPECT_EQ(server.get("/members", p.token).json()["members"].size(), 2u);
  // Joining with the code from the refused row succeeds, so the name was checked before the invite
  // was used up. The member count just above shows that no half-made member was left either.
  EXPECT_EQ(server.post("/join", {{"code", code}, {"user", "cy"}}).status, 200u);
  report(server, p.token, {"a", R"("a\000b")"});
  EXPECT_EQ(radar(server, p.token)["peers"][0]["files"], json({R"("a\000b")"}));
}

TEST_P(BoardApi, JoinRefusals) {
  const Project p = make_project(server);
  join(server, p.code, "bo");
  struct Case {
    json body;
    unsigned status;
  };
  // A code of the right form that matches no open invite gets 404, whether it was spent or never
  // existed, so the two cannot be told apart from outside. A code of the wrong form, a missing or
  // blank name, or a body that is no object gets 400.
  const Case cases[] = {
      {{{"code", p.code}, {"user", "cy"}}, 404},       // already spent
      {{{"code", "ABCDEFGH"}, {"user", "cy"}}, 404},   // unknown
      {{{"code", "ABC-EFGH"}, {"user", "cy"}}, 400},   // not letters and digits
      {{{"code", "ABCDEFGHJ"}, {"user", "cy"}}, 400},  // nine characters
      {{{"code", 12345678}, {"user", "cy"}}, 400},    {{{"code", "ABCDEFGH"}}, 400},
      {{{"code", "ABCDEFGH"}, {"user", "   "}}, 400}, {json::array(), 400},
  };
  for (const auto& c : cases) {
    const auto r = server.post("/join", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_TRUE(r.json()["error"].is_string()) << r.body;
  }
  // post takes a JSON value and so cannot send broken text; call passes the body on as it stands.
  EXPECT_EQ(server.call("POST", "/join", "{not json").status, 400u);

  // Codes expire.
  const auto code = server.post("/invites", json::object(), p.token).json().value("code", "");
  // Seven days and one second, 604801 s. The answer is the same 404 as for a code that was spent
  // or never issued.
  server.now += 7 * 24 * 3600 + 1;
  EXPECT_EQ(server.post("/join", {{"code", code}, {"user", "cy"}}).status, 404u);
}

TEST_P(BoardApi, ProjectRefusals) {
  // Each body spoils one thing: a field missing, an empty repository, a value of the wrong type in
  // a required or an optional field, or a name that is too long.
  const json bad[] = {
      json::object(),
      {{"repo", "r"}},
      {{"user", "u"}},
      {{"repo", ""}, {"user", "u"}},
      {{"repo", "r"}, {"user", 5}},
      {{"repo", "r"}, {"user", "u"}, {"inviteeName", true}},
      {{"repo", "r"}, {"user", std::string(201, 'u')}},
  };
  for (const auto& body : bad) EXPECT_EQ(server.post("/projects", body).status, 400u) << body;
}

TEST_P(BoardApi, EveryMemberRouteWantsALiveMemberToken) {
  const Project p = make_project(server);
  const std::string view = server.post("/viewtoken", "", p.token).json().value("token", "");
  // A real view token is needed for the loop below. It must be refused for being the wrong kind of
  // token, not for being unknown.
  ASSERT_FALSE(view.empty());
  struct Route {
    const char* method;
    const char* path;
  };
  const Route routes[] = {{"POST", "/report"},  {"GET", "/radar?user=a&repo=b"},
                          {"GET", "/members"},  {"POST", "/revoke"},
                          {"POST", "/invites"}, {"POST", "/viewtoken"},
                          {"POST", "/rotate"}};
  for (const auto& route : routes) {
    // Three failures must look alike: no token, a token nobody holds, and a live view token, which
    // opens the board but no member route. The body is "{}", which lacks what /report and /revoke
    // require, so 401 instead of 400 also shows that the token is judged before the body.
    for (const std::string& token : {std::string(), std::string("kvm_nope"), view}) {
      const auto r = server.call(route.method, route.path, "{}", token);
      EXPECT_EQ(r.status, 401u) << route.path << " with '" << token << "'";
      EXPECT_TRUE(r.json()["error"].is_string());
    }
    // The method is swapped while the token is a valid one, so 405 can only come from the method.
    const auto wrong =
        server.call(std::string(route.method) == "GET" ? "POST" : "GET", route.path, "", p.token);
    EXPECT_EQ(wrong.status, 405u) << route.path;
  }
  // The token itself is live; it is refused because of the scheme in front of it.
  HttpRequestSpec basic{"GET", "/members", "", {{"authorization", "Basic " + p.token}}};
  EXPECT_EQ(http_request(server.port, basic).status, 401u);
  EXPECT_EQ(server.get("/nowhere", p.token).status, 404u);
}

TEST_P(BoardApi, ReportValidationAndLargeReports) {
  const Project p = make_project(server);
  // In turn: no files at all, a text in place of the list, a number among the paths, and a number
  // as the branch.
  const json bad[] = {
      {{"branch", "m"}, {"repo", "r"}, {"user", "u"}},
      {{"branch", "m"}, {"files", "a.txt"}, {"repo", "r"}},
      {{"branch", "m"}, {"files", {"a", 1}}, {"repo", "r"}},
      {{"branch", 3}, {"files", json::array()}},
  };
  for (const auto& body : bad) EXPECT_EQ(server.post("/report", body, p.token).status, 400u);

  // Twenty thousand paths, the most a report may list, go through whole; the radar
  // returns only those the caller changed too, in the peer's order.
  std::vector<std::string> many;
  // Room for the 20,000 paths and for the one that is added later to go over the limit.
  many.reserve(20001);
  for (int i = 0; i < 20000; ++i) {
    many.push_back("src/module_" + std::to_string(i / 100) + "/some/deeper/folder/file_" +
                   std::to_string(i) + ".cpp");
  }
  const std::string bo = join(server, p.code, "bo");
  report(server, bo, many);
  // ana names the last path first and many[7] twice. The reply must follow bo's order and list
  // many[7] once. The duplicate is not dropped from her own report: the board below counts four
  // files for her.
  report(server, p.token, {many.back(), "elsewhere.txt", many[7], many[7]});
  const json r = radar(server, p.token);
  ASSERT_EQ(r["peers"].size(), 1u);
  EXPECT_EQ(r["peers"][0]["files"], json({many[7], many.back()}));
  const std::string view = server.post("/viewtoken", "", p.token).json()["token"];
  // The web board lists 5,000 paths at most: ana's four whole, bo's first 4,996, and the
  // number left out.
  const json board = server.get("/board", view).json()["members"];
  EXPECT_EQ(board[0]["files"].size(), 4u);
  EXPECT_EQ(board[0]["more"], 0);
  ASSERT_EQ(board[1]["files"].size(), 4996u);
  EXPECT_EQ(board[1]["files"][4995], many[4995]);
  // 15,004 paths are left out. files and more always have to add up to the full length of the
  // list, or a viewer would take a cut list for a whole one.
  EXPECT_EQ(board[1]["more"], 20000 - 4996);

  // One path more, or one byte more in a path, is refused as a whole.
  many.emplace_back("one-too-many.txt");
  // The list now has 20,001 entries. A report over the limit is not shortened to fit but turned
  // down, with the limit named in the message.
  const auto too_many = server.post("/report", {{"files", many}}, bo);
  EXPECT_EQ(too_many.status, 413u);
  EXPECT_EQ(too_many.json()["error"], "a report may list at most 20000 paths");
  const auto too_long = server.post("/report", {{"files", {std::string(1025, 'p')}}}, bo);
  EXPECT_EQ(too_long.status, 413u);
  EXPECT_EQ(too_long.json()["error"], "a reported path may be at most 1024 bytes");
  // Exactly 1024 bytes is still allowed. This report also replaces bo's 20,000 paths with one that
  // ana does not have.
  EXPECT_EQ(server.post("/report", {{"files", {std::string(1024, 'p')}}}, bo).status, 200u);
  // bo is still listed as a peer, with an empty file list, because he has changes. That differs
  // from a member whose report is empty, who is left off the radar entirely.
  EXPECT_EQ(radar(server, p.token)["peers"][0]["files"], json::array());
}

// Projects are bounded in members and in stored paths, and replies in listed paths.
class BoardBounds : public StoreTest {
 protected:
  // Three bounds are lowered far enough to be reached with a few short requests; the other options
  // stay as in the BoardApi server. The numbers return in the tests: 4 members, 1000 stored paths
  // per project, 100 listed paths per reply.
  static board::BoardOptions bounds() {
    board::BoardOptions options = generous_limits();
    options.max_members = 4;
    options.max_project_paths = 1000;
    options.max_radar_paths = 100;
    return options;
  }
  BoardServer server{store.open(), bounds()};
};

INSTANTIATE_TEST_SUITE_P(Stores, BoardBounds,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres), store_name);

// A project of members all reporting the same long list: every radar and board reply lists
// at most its bound, shared out evenly, and tells how many it left out of each list.
TEST_P(BoardBounds, RepliesListTheirBoundAndCountTheRest) {
  // tokens[0] is ana, the owner, and tokens[1] to tokens[3] are m0 to m2. That makes four members,
  // which is just what bounds() allows.
  const Project p = make_project(server);
  std::vector<std::string> tokens{p.token};
  for (int i = 0; i < 3; ++i) {
    const std::string code = server.post("/invites", json::object(), p.token).json()["code"];
    tokens.push_back(join(server, code, "m" + std::to_string(i)));
  }
  std::vector<std::string> same;
  for (int i = 0; i < 240; ++i) same.push_back("src/" + std::to_string(i) + std::string(200, 'x'));
  // Every third path is committed; one member adds a folder holding them all.
  std::vector<std::string> committed;
  // Indices 0, 3, 6 and so on up to 237: 80 of the 240 paths.
  for (std::size_t i = 0; i < same.size(); i += 3) committed.push_back(same[i]);
  for (std::size_t i = 1; i < tokens.size(); ++i) report_raw(server, tokens[i], same, committed);
  // ana's list is the first 200 paths and "src/", 201 entries. With three lists of 240 the project
  // stores 921 paths, below the bound of 1000, so none of the reports is refused. Since "src/"
  // holds everything, each of m0's peers overlaps all of m0's paths.
  auto with_folder = same;
  with_folder.resize(200);
  with_folder.push_back("src/");
  report_raw(server, tokens[0], with_folder);

  // Asked as m0, whose peers are ana, m1 and m2. A bound of 100 over three lists gives 33 each
  // with one left over, hence at least 33 per peer and exactly 100 in total.
  const auto reply = server.get("/radar", tokens[1]);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const json peers = reply.json()["peers"];
  ASSERT_EQ(peers.size(), 3u);
  std::size_t listed = 0;
  for (const auto& peer : peers) {
    const std::size_t files = peer["files"].size();
    listed += files;
    EXPECT_GE(files, 33u) << peer["user"] << ": the bound is shared out evenly";
    // What is listed and what is left out add up to the peer's full list, which is 201 for ana and
    // 240 for the others. The count is made before cutting, so cutting never hides how much there
    // is.
    EXPECT_EQ(files + peer["more"].get<std::size_t>(), peer["user"] == "ana" ? 201u : 240u);
    // The first paths of each list, in its order, with their committed flags.
    EXPECT_EQ(peer["files"][1], same[1]);
    for (const auto& c : peer["committed"]) {
      // substr(4) drops "src/" and stoi reads digits until the first 'x', which gives back the
      // index of the path. Only multiples of three were reported as committed, so a flag attached
      // to a wrong path would show here.
      EXPECT_EQ(std::stoi(c.get<std::string>().substr(4)) % 3, 0) << c;
    }
  }
  EXPECT_EQ(listed, 100u);
  // At most 100 listed paths of under 220 bytes, each possibly written twice, in files and in
  // committed, plus 2000 bytes for the rest of the reply: 46,000 bytes.
  EXPECT_LT(reply.body.size(), 100u * 220 * 2 + 2000);

  const std::string view = server.post("/viewtoken", "", p.token).json()["token"];
  const json board = server.get("/board", view).json()["members"];
  ASSERT_EQ(board.size(), 4u);
  listed = 0;
  for (const auto& m : board) {
    listed += m["files"].size();
    // The board includes the viewer's own list, so 100 paths are divided by four. The view token
    // is ana's, which makes "me" the mark of the 201-entry list.
    EXPECT_EQ(m["files"].size(), 25u);
    EXPECT_EQ(m["files"].size() + m["more"].get<std::size_t>(), m["me"] == true ? 201u : 240u);
    EXPECT_EQ(m["state"], "active");
  }
  EXPECT_EQ(listed, 100u);
}

TEST_P(BoardBounds, AProjectTakesSoManyMembersAndNoMore) {
  const Project p = make_project(server);
  std::vector<std::string> codes;
  for (int i = 0; i < 5; ++i) {
    codes.push_back(server.post("/invites", json::object(), p.token).json()["code"]);
  }
  // Five joins at once for the three places left.
  const auto statuses = at_once(5, [&](std::size_t i) {
    return server.post("/join", {{"code", codes[i]}, {"user", "j" + std::to_string(i)}}).status;
  });
  // One place is taken by ana, so exactly three joins fit. Checking the number of members and
  // adding one must be a single step in the store: if two joins could both see the last free
  // place, more than three would succeed.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409u), 2);
  const json members = server.get("/members", p.token).json()["members"];
  ASSERT_EQ(members.size(), 4u);

  // statuses[i] belongs to codes[i], so the position of the first 409 gives an invite that was
  // turned away and should still be unused.
  const std::size_t refused = static_cast<std::size_t>(
      std::find(statuses.begin(), statuses.end(), 409u) - statuses.begin());
  const auto full = server.post("/join", {{"code", codes[refused]}, {"user", "late"}});
  EXPECT_EQ(full.status, 409u);
  EXPECT_EQ(full.json()["error"],
            "this project already has 4 members, the most it may have; the invite stays unused");
  // A place comes free with a revocation, and the refused invite still works.
  ASSERT_EQ(server.post("/revoke", {{"hash", members[1]["hash"]}}, p.token).status, 200u);
  EXPECT_EQ(server.post("/join", {{"code", codes[refused]}, {"user", "late"}}).status, 200u);
  // The join just before this one spent the code, so it is unknown now. 404 instead of 409 also
  // shows that the code is looked at even when the project is full.
  EXPECT_EQ(server.post("/join", {{"code", codes[refused]}, {"user", "again"}}).status, 404u);
}

TEST_P(BoardBounds, AProjectsReportsHoldSoManyPathsAndNoMore) {
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  const std::string cy =
      join(server, server.post("/invites", json::object(), p.token).json()["code"], "cy");
  const auto paths = [](std::size_t n, const std::string& prefix) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back(prefix + std::to_string(i));
    return list;
  };
  // All members send names from the same series f0, f1 and so on. The bound adds up the reports,
  // not distinct names: 600 from ana and 400 from bo make 1000, although each of bo's names is
  // also in ana's list.
  const auto send = [&](const std::string& token, std::size_t n) {
    return server.post("/report", {{"files", paths(n, "f")}}, token);
  };
  EXPECT_EQ(send(p.token, 600).status, 200u);
  EXPECT_EQ(send(bo, 400).status, 200u);
  // The project stands at exactly 1000, so one single path is too many.
  const auto over = send(cy, 1);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.json()["error"],
            "the reports of one project may hold at most 1000 paths together; with this one's 1 "
            "it would hold more");
  // A member's new report replaces their old one: it counts once.
  EXPECT_EQ(send(p.token, 600).status, 200u);
  // bo's stored 400 are left out of the sum, so his new list would bring it to 600 + 401 = 1001,
  // one over. With 100 it comes to 700, which leaves room for the contest below.
  EXPECT_EQ(send(bo, 401).status, 413u);
  EXPECT_EQ(send(bo, 100).status, 200u);
  // Two reports at once for the room of one.
  const auto statuses =
      at_once(2, [&](std::size_t i) { return send(i == 0 ? bo : cy, 300).status; });
  // From 700 paths either report fits alone: bo's 300 in place of his 100 gives 900, and cy's 300
  // on top gives 1000. Both together would make 1200, so the sum must be checked and written as
  // one step, or both would pass.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 1) << statuses[0] << statuses[1];
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 413u), 1);
  // A refused report leaves the one before it.
  const std::string view = server.post("/viewtoken", "", p.token).json()["token"];
  // files and more are added because this server cuts its lists at 100 paths per reply; files
  // alone would not give the stored number.
  std::size_t stored = 0;
  const json board = server.get("/board", view).json();
  for (const auto& m : board["members"]) {
    stored += m["files"].size() + m["more"].get<std::size_t>();
  }
  // at_once index 0 is bo. If he won, ana's 600 and his 300 remain; if cy won, bo's earlier 100
  // remain beside 600 and 300. Either total would be off if the refused report had wiped the one
  // before it.
  EXPECT_EQ(stored, statuses[0] == 200u ? 900u : 1000u);
}

// However long and escaped the paths, one reply's listed paths stay within their bytes.
TEST(BoardLimits, ListedPathsStayWithinTheirBytes) {
  TempDir dir;
  board::BoardOptions options;
  options.max_listed_bytes = 100000;
  BoardServer server(dir / "data", options);
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  // 60 paths of 1,000 control characters: 6 KB each once escaped, 360 KB in all, and twice
  // that where they are committed as well.
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) files.push_back(std::to_string(i) + std::string(1000, '\x01'));
  report_raw(server, bo, files, files);
  report_raw(server, p.token, files);
  const auto reply = server.get("/radar", p.token);
  ASSERT_EQ(reply.status, 200u);
  // The 4096 bytes on top allow for the parts of the reply that are not listed paths.
  EXPECT_LT(reply.body.size(), 100000u + 4096);
  const json peer = reply.json()["peers"][0];
  EXPECT_GT(peer["files"].size(), 0u);
  EXPECT_EQ(peer["files"].size() + peer["more"].get<std::size_t>(), 60u);
  // Each path was reported as committed too, so the cut must fall at the same place in both lists.
  // A path left in files without its flag would look uncommitted.
  EXPECT_EQ(peer["committed"], peer["files"]);
  const std::string view = server.post("/viewtoken", "", p.token).json()["token"];
  const auto board = server.get("/board", view);
  EXPECT_LT(board.body.size(), 100000u + 4096);
  const json members = board.json()["members"];
  std::size_t total = 0;
  for (const auto& m : members) total += m["files"].size() + m["more"].get<std::size_t>();
  // Two members with 60 paths each: whatever was cut for size is still accounted for in more.
  EXPECT_EQ(total, 120u);
}

TEST(BoardLimits, BodiesAboveTheirRoutesLimitGet413BeforeTheyAreRead) {
  TempDir dir;
  board::BoardOptions options;
  // Both limits are set to 65,536 bytes, so the single long path below is under the path limit
  // whenever the body fits, and it is the body limit that is being tested.
  options.max_report_body = std::size_t{64} * 1024;
  options.max_path_bytes = std::size_t{64} * 1024;
  BoardServer server(dir / "data", options);
  const Project p = make_project(server);
  // 70 * 1024 = 71,680 bytes of path already exceed the body limit. The message names the report
  // body, which tells this refusal from the path limit, also a 413. At 60 KiB the same kind of
  // report is accepted.
  const auto big =
      server.post("/report", {{"files", {std::string(std::size_t{70} * 1024, 'a')}}}, p.token);
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.json()["error"], "a report body may be at most 65536 bytes");
  EXPECT_EQ(server.post("/report", {{"files", {std::string(std::size_t{60} * 1024, 'a')}}}, p.token)
                .status,
            200u);
  // Without a live member token a large report is refused for its token.
  EXPECT_EQ(server.post("/report", {{"files", {std::string(std::size_t{60} * 1024, 'a')}}}, "kvm_x")
                .status,
            401u);
  // Every other route takes a few kilobytes.
  const auto project =
      server.post("/projects", {{"repo", "r"}, {"user", "u"}, {"pad", std::string(9000, 'x')}});
  // The extra field alone brings the body to more than 9000 bytes. These routes have a limit of
  // their own that the report setting does not raise, and it applies before a project is made.
  EXPECT_EQ(project.status, 413u);
  EXPECT_EQ(project.json()["error"], "the request body is too large");
  EXPECT_EQ(server.post("/invites", {{"pad", std::string(9000, 'x')}}, p.token).status, 413u);
}

// The derived body limit leaves room for every path twice, in "files" and in "committed".
TEST(BoardLimits, AReportMayListEveryPathAsCommittedToo) {
  TempDir dir;
  board::BoardOptions options;
  // The body limit is left unset here, so it has to follow from these two values. Fifty paths of
  // up to 4092 bytes, listed twice, come to about 409 KB.
  options.max_report_paths = 50;
  options.max_path_bytes = 4096;
  BoardServer server(dir / "data", options);
  const Project p = make_project(server);
  std::vector<std::string> files;
  for (int i = 0; i < 50; ++i) files.push_back(std::to_string(i) + std::string(4090, 'p'));
  const auto full = server.post("/report", {{"committed", files}, {"files", files}}, p.token);
  EXPECT_EQ(full.status, 200u) << full.body;
  // The 51st path adds only a few bytes to the body, so the refusal must come from counting paths,
  // as its message confirms.
  files.push_back("one-more");
  const auto over = server.post("/report", {{"committed", files}, {"files", files}}, p.token);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.json()["error"], "a report may list at most 50 paths");
}

// Holds no server: its tests each need different rate settings, so they build their own from the
// inherited store.
class BoardRateLimits : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Stores, BoardRateLimits,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres), store_name);

TEST_P(BoardRateLimits, ProjectAndJoinAreRateLimitedPerClient) {
  board::BoardOptions options;
  options.rate_per_minute = 1;
  options.rate_burst = 3;
  BoardServer server(store.open(), options);
  // Making the project takes the first of three tokens from this client's bucket. The two joins
  // after it take the others, and the one with an unknown code costs as much as the one that
  // succeeds.
  const Project p = make_project(server);
  EXPECT_EQ(server.post("/join", {{"code", "ABCDEFGH"}, {"user", "x"}}).status, 404u);
  EXPECT_EQ(server.post("/join", {{"code", p.code}, {"user", "bo"}}).status, 200u);
  // The fourth request at the same moment finds the bucket empty. At one token a minute the next
  // is due in 60 s, which is what retry-after says. The refused join below it shows that both
  // routes draw from one bucket.
  const auto limited = server.post("/projects", {{"repo", "r"}, {"user", "u"}});
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.header("retry-after"), "60");
  EXPECT_EQ(server.post("/join", {{"code", p.code}, {"user", "bo"}}).status, 429u);
  // Other routes are not limited.
  EXPECT_EQ(server.get("/members", p.token).status, 200u);
  // A minute later there is room for one more.
  server.now += 60;
  // Sixty seconds at one a minute give back exactly one token, not the full burst of three, so
  // this request passes and the next is refused.
  EXPECT_EQ(server.post("/projects", {{"repo", "r"}, {"user", "u"}}).status, 200u);
  EXPECT_EQ(server.post("/projects", {{"repo", "r"}, {"user", "u"}}).status, 429u);
}

// One member cannot report without pause: ten in a row, then two a second.
TEST_P(BoardRateLimits, ReportsAreRateLimitedPerMember) {
  // Built with the default options, since it is the default report rate that is tested.
  // generous_limits would hide it.
  BoardServer server(store.open());
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  const json body = {{"branch", "main"}, {"files", {"a.txt"}}};
  // The clock does not move during the loop, so nothing is refilled and the eleventh report must
  // fail.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(server.post("/report", body, p.token).status, 200u) << i;
  const auto limited = server.post("/report", body, p.token);
  EXPECT_EQ(limited.status, 429u) << limited.body;
  EXPECT_EQ(limited.header("retry-after"), "1");
  EXPECT_EQ(server.post("/report", body, bo).status, 200u) << "another member reports";
  EXPECT_EQ(server.get("/radar?user=ana&repo=r", p.token).status, 200u) << "the radar is not";
  // One second brings two tokens: two reports pass and the third is refused. retry-after still
  // said 1 although half a second would do, because the header takes whole seconds.
  server.now += 1;
  EXPECT_EQ(server.post("/report", body, p.token).status, 200u);
  EXPECT_EQ(server.post("/report", body, p.token).status, 200u);
  EXPECT_EQ(server.post("/report", body, p.token).status, 429u);
}

// The rate limit of /projects and /join counts an IPv6 client by its network, as one host
// may hold a whole /64, and an IPv4 client by its address.
TEST_P(BoardRateLimits, AnIPv6NetworkSharesOneBucket) {
  // With a burst of one and a clock that stands still, an address is answered 200 the first time
  // its bucket is used and 429 from then on.
  board::BoardOptions options;
  options.rate_per_minute = 1;
  options.rate_burst = 1;
  board::ServerOptions server_options;
  // The test connects from this address, so the server takes it for a proxy and counts the
  // forwarded address as the client. Otherwise all the cases would fall on one bucket.
  server_options.proxies = {"127.0.0.1"};
  BoardServer server(store.open(), options, server_options);
  const auto from = [&](const std::string& address) {
    HttpRequestSpec spec{"POST", "/projects", R"({"repo":"r","user":"u"})", {}};
    spec.headers["x-forwarded-for"] = address;
    return http_request(server.port, spec).status;
  };
  struct Case {
    const char* address;
    unsigned status;
  };
  // The rows build on each other and must stay in order. The second address has the same first 64
  // bits as the first and finds that bucket empty; the third differs in the fourth group, so it
  // has its own. Neighbouring IPv4 addresses are separate clients, and the last row is an IPv4
  // address in its IPv6-mapped form, which has to lead to the bucket already used.
  const Case cases[] = {
      {"2001:db8:1:2::1", 200},  {"2001:db8:1:2:ffff:ffff:ffff:ffff", 429},  // one /64
      {"2001:db8:1:3::1", 200},                                              // another
      {"192.0.2.1", 200},        {"192.0.2.2", 200},                         // IPv4: per address
      {"::ffff:192.0.2.1", 429},                                             // the same IPv4 client
  };
  for (const auto& c : cases) EXPECT_EQ(from(c.address), c.status) << c.address;
}

TEST_P(BoardRateLimits, BucketsRefillWithTimeAndArePurgedOnceFull) {
  const auto st = store.open();
  // Works on the storage itself, with every bucket holding two tokens. A failed call throws, so it
  // cannot be mistaken for a refusal, which is a successful call that returns false.
  const auto take = [&](const std::string& key, double per_minute, std::int64_t now) {
    const auto taken = st->take_rate(key, per_minute, 2, now);
    if (!taken) throw std::runtime_error("take_rate failed");
    return *taken;
  };
  struct Step {
    const char* key;
    double per_minute;
    std::int64_t now;
    bool taken;
  };
  // At 60 a minute "a" gains one token a second: empty at 1000, one more at 1001, two by 1003, and
  // after 97 s still just two. At 30 a minute "h" has half a token at 1001 and is refused, but
  // must have a whole one at 1002, so the refusal may not throw away the half it had gathered.
  const Step steps[] = {
      {"a", 60, 1000, true}, {"a", 60, 1000, true},  {"a", 60, 1000, false},
      {"b", 60, 1000, true},                          // keys are separate
      {"a", 60, 1001, true}, {"a", 60, 1001, false},  // one a second
      {"a", 60, 990, false},                          // a clock that went back refills nothing
      {"a", 60, 1003, true}, {"a", 60, 1003, true},  {"a", 60, 1003, false},
      {"a", 60, 1100, true}, {"a", 60, 1100, true},  {"a", 60, 1100, false},  // at most 2
      {"h", 30, 1000, true}, {"h", 30, 1000, true},  {"h", 30, 1001, false},  // half a token
      {"h", 30, 1002, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(take(step.key, step.per_minute, step.now), step.taken)
        << step.key << " at " << step.now;
  }
  // The given time is inclusive and is compared with when a bucket was last used: 999 removes
  // nothing, 1000 removes b, and 1100 removes h, last used at 1002, together with a, last used at
  // 1100.
  EXPECT_EQ(*st->purge_rates(999), 0);
  EXPECT_EQ(*st->purge_rates(1000), 1) << "b, last taken at 1000";
  EXPECT_EQ(*st->purge_rates(1100), 2);
  EXPECT_TRUE(take("b", 60, 1200)) << "a purged bucket starts full";
}

TEST(BoardLimits, BehindAProxyTheForwardedAddressIsTheClient) {
  for (const bool trusted : {true, false}) {
    // A new directory in each round, so the second round does not find the buckets the first one
    // emptied.
    TempDir dir;
    board::BoardOptions options;
    options.rate_per_minute = 1;
    options.rate_burst = 1;
    board::ServerOptions server_options;
    server_options.trust_proxy = trusted;
    BoardServer server(dir / "data", options, server_options);
    const auto from = [&](const std::string& address) {
      HttpRequestSpec spec{"POST", "/projects", R"({"repo":"r","user":"u"})", {}};
      // The first entry stands for something the client itself put in the header; a proxy adds the
      // address it saw at the end. It is the same in all requests, so if it were the one counted,
      // the third request below would be refused in the first round too.
      spec.headers["x-forwarded-for"] = "203.0.113.9, " + address;
      return http_request(server.port, spec).status;
    };
    EXPECT_EQ(from("10.0.0.1"), 200u);
    EXPECT_EQ(from("10.0.0.1"), 429u);
    // Only a trusted proxy's header separates clients; otherwise it is one client.
    EXPECT_EQ(from("10.0.0.2"), trusted ? 200u : 429u);
    const auto log = server.log();
    // The last line belongs to the third request. The spaces around the address make the search
    // match a whole field and not part of a longer address.
    EXPECT_NE(log.back().find(trusted ? " 10.0.0.2 " : " 127.0.0.1 "), std::string::npos)
        << log.back();
  }
}

// Named proxies: X-Forwarded-For counts on their connections only, and a connection from
// anywhere else is its own client whatever it sends.
TEST(BoardLimits, OnlyTheNamedProxiesForwardTheClientsAddress) {
  struct Case {
    std::vector<std::string> proxies;
    const char* source;
    const char* logged;
  };
  // A named proxy hands on the forwarded address; any other source is logged as itself. A /30
  // spans four addresses, those ending in 0 to 3, so the source ending in 3 is inside and the one
  // ending in 5 is not. An IPv6 entry does not match an IPv4 connection, and an empty list
  // forwards for nobody.
  const Case cases[] = {
      {{"127.0.0.2"}, "127.0.0.2", " 198.51.100.7 "},
      {{"127.0.0.2"}, "127.0.0.3", " 127.0.0.3 "},
      {{"127.0.0.9", "127.0.0.0/30"}, "127.0.0.3", " 198.51.100.7 "},
      {{"127.0.0.0/30"}, "127.0.0.5", " 127.0.0.5 "},
      {{"::1"}, "127.0.0.2", " 127.0.0.2 "},
      {{}, "127.0.0.2", " 127.0.0.2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.proxies).dump() + " from " + c.source);
    TempDir dir;
    board::ServerOptions server_options;
    server_options.proxies = c.proxies;
    BoardServer server(dir / "data", {}, server_options);
    HttpRequestSpec spec{"GET", "/health", "", {{"x-forwarded-for", "198.51.100.7"}}};
    // The last argument sets the address the client connects from, which is how the cases play a
    // proxy and a stranger on one machine.
    ASSERT_EQ(http_request(server.port, spec, nullptr, c.source).status, 200u);
    const auto log = server.log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(c.logged), std::string::npos) << log.back();
  }
  // A list that names no address is refused at start.
  TempDir dir;
  board::ServerOptions bad;
  // An IPv4 prefix has at most 32 bits. Throwing from the constructor means that a mistyped list
  // stops the server at start and is not silently read as no proxy at all.
  bad.proxies = {"10.0.0.0/33"};
  EXPECT_THROW(BoardServer(dir / "data", {}, bad), std::runtime_error);
}

// A proxy may append its own X-Forwarded-For line rather than extend the client's: the
// client is the last entry of the last line, whatever the client sent before it.
TEST(BoardLimits, BehindAProxyOnlyTheEntryItAppendedCounts) {
  TempDir dir;
  board::BoardOptions options;
  options.rate_per_minute = 1;
  options.rate_burst = 1;
  board::ServerOptions server_options;
  server_options.trust_proxy = true;
  BoardServer server(dir / "data", options, server_options);
  // The request is written out by hand because HttpRequestSpec keeps its headers by name, one
  // value each, while this test needs several lines with the same name in a set order.
  const auto from = [&](const std::vector<std::string>& lines) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    const std::string body = R"({"repo":"r","user":"u"})";
    std::string request = "POST /projects HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (const auto& line : lines) request += "X-Forwarded-For: " + line + "\r\n";
    // Content-Length must match the body exactly, as the server reads that many bytes. The blank
    // line after it ends the headers.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::io_context ioc;
    boost::beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect({asio::ip::make_address("127.0.0.1"), server.port});
    asio::write(stream, asio::buffer(request));
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    http::read(stream, buffer, reply);
    return reply.result_int();
  };
  struct Case {
    std::vector<std::string> lines;
    unsigned status;
    std::string logged;
  };
  // All rows share one server and its buckets of one token, so their order counts. The first
  // spends the bucket of the address ending in 1; the next two put other entries and lines before
  // it and still reach that bucket. The trailing space in the fourth is trimmed. In the last row
  // the final entry is no address, and the server does not fall back to the entry before it but to
  // the connection, whose bucket is still full.
  const Case cases[] = {
      {{"10.0.0.1"}, 200, " 10.0.0.1 "},
      {{"10.0.0.7", "10.0.0.1"}, 429, " 10.0.0.1 "},
      {{"10.0.0.8, 10.0.0.9", "203.0.113.5,10.0.0.1"}, 429, " 10.0.0.1 "},
      {{"10.0.0.1", "10.0.0.2 "}, 200, " 10.0.0.2 "},
      {{"2001:db8::5"}, 200, " 2001:db8::5 "},
      // Not an address: the connection's own address stands.
      {{"10.0.0.3", "10.0.0.4, unknown"}, 200, " 127.0.0.1 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from(c.lines), c.status) << json(c.lines);
    // Read after each request, so that the last line is the one of this row: the address that is
    // logged must be the address that was counted.
    const auto log = server.log();
    EXPECT_NE(log.back().find(c.logged), std::string::npos) << log.back();
  }
}

TEST_P(BoardApi, ConcurrentReportsOfOneMemberLeaveOneWholeReport) {
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  // Even senders report f0 to f49 and odd ones f1 to f50. The lists differ only at their ends, so
  // those two names tell which report was kept and whether parts of two were mixed.
  const auto statuses = at_once(8, [&](std::size_t i) {
    std::vector<std::string> files;
    for (std::size_t f = 0; f < 50; ++f) files.push_back("f" + std::to_string(f + i % 2));
    return server.post("/report", {{"branch", "b"}, {"files", files}, {"repo", p.repo}}, bo).status;
  });
  // Senders that collide are not told so: each gets 200, and the report stored last replaces the
  // others.
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], 200u) << "report " << i;
  }
  // One of the reports, whole: 50 paths starting at f0 or at f1.
  report(server, p.token, {"f0", "f1", "f50"});
  // ana's three paths act as probes. An even report shares f0 and f1, an odd one f1 and f50. A
  // blend of both would show f0 and f50 together, and a half-written report would miss one of a
  // pair.
  const json peers = radar(server, p.token)["peers"];
  ASSERT_EQ(peers.size(), 1u);
  const json files = peers[0]["files"];
  EXPECT_TRUE(files == json({"f0", "f1"}) || files == json({"f1", "f50"})) << files;
}

TEST_P(BoardApi, TwoConcurrentJoinsWithOneCodeExactlyOneSucceeds) {
  // A race may happen to be won cleanly once, so it is run three times, each with a new project
  // and therefore a new code.
  for (int round = 0; round < 3; ++round) {
    const Project p = make_project(server, "ana" + std::to_string(round));
    const auto statuses = at_once(6, [&](std::size_t i) {
      return server.post("/join", {{"code", p.code}, {"user", "j" + std::to_string(i)}}).status;
    });
    // The losers get the same 404 as for any spent code, and the member count shows that none of
    // them was added before being turned away. Finding the code and spending it must thus be one
    // step in the store.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404u), 5);
    EXPECT_EQ(server.get("/members", p.token).json()["members"].size(), 2u);
  }
}

using BoardRestart = StoreTest;

INSTANTIATE_TEST_SUITE_P(Stores, BoardRestart,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres), store_name);

TEST_P(BoardRestart, KeepsProjectsMembersAndReports) {
  Project p;
  std::string bo;
  {
    // The inner scope destroys the first server before the second opens the same store, so what
    // the second one knows can only come from what was stored.
    BoardServer first(store.open());
    p = make_project(first);
    bo = join(first, p.code, "bo");
    report(first, bo, {"kept.txt"});
    report(first, p.token, {"kept.txt"});
    const auto spare = first.post("/invites", json::object(), p.token).json().value("code", "");
    join(first, spare, "cy");
  }
  // Opened from the same StoreLocation as before. The tokens were issued by the first server, so
  // accepting them here shows that they are kept in the store and not in the server's memory.
  BoardServer second(store.open());
  const json members = second.get("/members", p.token).json();
  ASSERT_EQ(members["members"].size(), 3u);
  EXPECT_EQ(members["members"][2]["user"], "cy");
  EXPECT_EQ(second.get("/members", bo).status, 200u);
  EXPECT_EQ(radar(second, p.token)["peers"][0]["files"], json({"kept.txt"}));
  EXPECT_EQ(second.post("/join", {{"code", p.code}, {"user", "dee"}}).status, 404u)
      << "a spent code stays spent";
}

TEST(BoardOnPostgres, ADatabaseAwayGives503AndTheServerRecoversWhenItReturns) {
  if (const auto why = PostgresServer::missing(); !why.empty()) GTEST_SKIP() << why;
  PostgresServer database;
  ASSERT_TRUE(database.ok()) << database.error();
  StoreLocation store{StoreKind::postgres, {}, database.uri()};
  BoardServer server(store.open(), generous_limits());
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  // The view token has to be fetched while the database still runs; it is needed for the /board
  // request during the outage, when none could be issued.
  const auto link = server.post("/viewtoken", json::object(), p.token);
  ASSERT_EQ(link.status, 200u) << link.body;
  const std::string view = link.json()["token"];

  ASSERT_TRUE(database.stop());
  for (const auto& reply :
       {server.get("/members", p.token), server.get("/radar", p.token), server.get("/board", view),
        server.post("/join", {{"code", p.code}, {"user", "cy"}}),
        server.post("/invites", json::object(), p.token),
        server.post("/report", {{"branch", "main"}, {"files", {"a"}}, {"repo", p.repo}}, bo)}) {
    // The tokens are valid, but they cannot be looked up without the database. The answer must be
    // 503 and not 401, or clients would take an outage for the loss of their membership.
    EXPECT_EQ(reply.status, 503u) << reply.body;
    EXPECT_NE(reply.json().value("error", "").find("unavailable"), std::string::npos) << reply.body;
  }

  // The same server object carries on without being rebuilt. The join refused during the outage
  // left nothing behind: there are still two members.
  ASSERT_TRUE(database.start()) << database.error();
  EXPECT_EQ(server.get("/members", p.token).json()["members"].size(), 2u);
  report(server, bo, {"back.txt"});
  report(server, p.token, {"back.txt"});
  EXPECT_EQ(radar(server, p.token)["peers"][0]["files"], json({"back.txt"}));
  EXPECT_EQ(server.get("/board", view).status, 200u);
}

// A request that finds every database connection lent out waits at most two seconds, then
// gets 503; the request holding the connection still finishes.
TEST(BoardOnPostgres, ARequestWaitsAtMostTwoSecondsForADatabaseConnection) {
  if (const auto why = PostgresServer::missing(); !why.empty()) GTEST_SKIP() << why;
  PostgresServer database;
  ASSERT_TRUE(database.ok()) << database.error();
  // The second argument makes a pool of a single connection, so one waiting request is enough to
  // use it up.
  auto storage = board::open_postgres_storage(database.uri(), 1);
  ASSERT_TRUE(storage) << storage.error();
  BoardServer server(std::move(*storage), generous_limits());
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");

  // Another session holds bo's row, so bo's report waits for it on the only connection.
  board::pg::Connection holder;
  const auto connected = holder.connect(database.uri());
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE(holder.exec("BEGIN").ok());
  // FOR UPDATE locks the row until this transaction ends. The report of bo then waits inside the
  // database and keeps the pool's connection for as long as it does.
  ASSERT_TRUE(holder.exec("SELECT id FROM members WHERE name = 'bo' FOR UPDATE").ok());
  // Written by the thread and read only after join(), so it needs no lock of its own.
  unsigned reported = 0;
  std::thread reporter([&] {
    reported = server.post("/report", {{"branch", "main"}, {"files", {"a"}}}, bo).status;
  });
  // Waits, for up to 500 * 10 ms = 5 s, until the database shows a lock that has not been granted.
  // Only then does the report surely hold the connection; without this the /members request could
  // get there first and succeed.
  for (int i = 0; i < 500; ++i) {
    const auto waiting = holder.exec("SELECT count(*) FROM pg_locks WHERE NOT granted");
    if (waiting.ok() && waiting.integer(0, 0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const auto started = std::chrono::steady_clock::now();
  const auto members = server.get("/members", p.token);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(members.status, 503u) << members.body;
  EXPECT_NE(members.json().value("error", "").find("unavailable"), std::string::npos);
  // The limit is two seconds, with slack on both sides. The upper bound shows that the request
  // does not wait for the lock to end, the lower one that it did wait for a connection before it
  // gave up.
  EXPECT_LT(waited, std::chrono::seconds(4));
  EXPECT_GE(waited, std::chrono::milliseconds(1500));

  // The lock must be released before join(): the reporter cannot finish while it is held, and this
  // thread would wait for it without end.
  ASSERT_TRUE(holder.exec("ROLLBACK").ok());
  reporter.join();
  EXPECT_EQ(reported, 200u);
  EXPECT_EQ(server.get("/members", p.token).status, 200u);
}

// While one large radar query is being answered, another gets 503 at once rather than a
// worker thread, and small requests go on being answered.
TEST(BoardOnPostgres, ALargeRequestAtATime) {
  if (const auto why = PostgresServer::missing(); !why.empty()) GTEST_SKIP() << why;
  PostgresServer database;
  ASSERT_TRUE(database.ok()) << database.error();
  board::BoardOptions options = generous_limits();
  // Set so low that the eight paths on each side already make a radar query a large one.
  options.large_overlap_work = 10;
  BoardServer server(StoreLocation{StoreKind::postgres, {}, database.uri()}.open(), options);
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  const std::string cy =
      join(server, server.post("/invites", json::object(), p.token).json()["code"], "cy");
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) files.push_back("f" + std::to_string(i));
  report(server, p.token, files);
  report(server, bo, files);

  // Reads of the paths wait behind this lock: ana's radar query holds its turn meanwhile.
  board::pg::Connection holder;
  const auto connected = holder.connect(database.uri());
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE(holder.exec("BEGIN").ok());
  // This lock mode conflicts even with plain reads, so ana's query stops at the paths while it
  // holds the turn for large requests. It stays in force until the ROLLBACK.
  ASSERT_TRUE(holder.exec("LOCK TABLE report_paths IN ACCESS EXCLUSIVE MODE").ok());
  json held;
  std::thread first([&] { held = radar(server, p.token); });
  // As in the test above, an ungranted lock is the sign that ana's query has arrived and is
  // waiting. bo's request must not be sent before that, or it could take the turn itself.
  for (int i = 0; i < 500; ++i) {
    const auto waiting = holder.exec("SELECT count(*) FROM pg_locks WHERE NOT granted");
    if (waiting.ok() && waiting.integer(0, 0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // bo is refused while the table is still locked, so his query cannot have started reading paths.
  // Had it done so, this call would hang behind the same lock.
  const auto second = server.get("/radar", bo);
  EXPECT_EQ(second.status, 503u) << second.body;
  EXPECT_EQ(second.header("retry-after"), "5");
  EXPECT_EQ(second.json()["error"],
            "the board is busy with other large requests; try again shortly");
  // This returns under the lock as well: without paths of their own, cy's query has no overlap to
  // work out and neither takes a turn nor waits for the table.
  const auto small = server.get("/radar", cy);
  EXPECT_EQ(small.status, 200u) << "cy has no paths: nothing large to work out";
  EXPECT_EQ(server.get("/members", bo).status, 200u);

  ASSERT_TRUE(holder.exec("ROLLBACK").ok());
  first.join();
  // ana's query was delayed but not lost: after the ROLLBACK it delivers all eight shared paths.
  // held is read only after first.join().
  ASSERT_EQ(held["peers"].size(), 1u);
  EXPECT_EQ(held["peers"][0]["files"].size(), 8u);
  // Large requests rest for as long as the last one took; then the turn is free again.
  HttpReply again;
  // How long the rest lasts depends on how long the lock was held, so the request is repeated
  // every 50 ms, for up to 5 s, in place of one fixed wait.
  for (int i = 0; i < 100 && again.status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = server.get("/radar", bo);
  }
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.json()["peers"][0]["files"].size(), 8u);
}

// Connections the database ended while they sat in the pool are made again before use: the
// first requests after a restart succeed.
TEST(BoardOnPostgres, ConnectionsEndedByARestartAreMadeAgainBeforeUse) {
  if (const auto why = PostgresServer::missing(); !why.empty()) GTEST_SKIP() << why;
  PostgresServer database;
  ASSERT_TRUE(database.ok()) << database.error();
  const auto storage = StoreLocation{StoreKind::postgres, {}, database.uri()}.open();
  // Leaves an open connection in the pool, which the restart below then ends. What the call
  // returns is of no interest, only that it succeeds.
  ASSERT_TRUE(storage->project_members(1));
  ASSERT_TRUE(database.stop());
  ASSERT_TRUE(database.start()) << database.error();
  EXPECT_TRUE(storage->project_members(1)) << "the first operation after the restart";
  // Four calls at once reach beyond the one connection that was just renewed, so others have to be
  // opened or made again too.
  for (const bool ok : at_once(4, [&](std::size_t) { return storage->project_members(1).ok(); })) {
    EXPECT_TRUE(ok);
  }
}

TEST_P(BoardApi, CorsAnswersTheAppOriginOnly) {
  // Sends what a browser asks before a cross-origin request: the origin, the method it wants to
  // use and the headers it would like to add.
  const auto preflight = [&](const std::string& origin, const std::string& method) {
    HttpRequestSpec spec{"OPTIONS", "/projects", "", {}};
    spec.headers["origin"] = origin;
    spec.headers["access-control-request-method"] = method;
    spec.headers["access-control-request-headers"] = "content-type, authorization";
    return http_request(server.port, spec);
  };
  const auto ok = preflight("kelvane://app", "POST");
  EXPECT_EQ(ok.status, 204u);
  EXPECT_EQ(ok.header("access-control-allow-origin"), "kelvane://app");
  EXPECT_EQ(ok.header("access-control-allow-methods"), "GET, POST");
  EXPECT_EQ(ok.header("access-control-allow-headers"), "authorization, content-type");
  EXPECT_EQ(ok.header("access-control-allow-credentials"), "");

  // The third origin begins with the permitted one, so a comparison by prefix would let it in.
  // "null" is what browsers send for pages without an origin of their own. The last row has the
  // right origin and a method that is not offered. The refusals carry no permitting header either.
  for (const auto& [origin, method] :
       std::vector<std::pair<std::string, std::string>>{{"https://evil.example", "POST"},
                                                        {"null", "POST"},
                                                        {"kelvane://app.evil", "POST"},
                                                        {"kelvane://app", "DELETE"}}) {
    const auto refused = preflight(origin, method);
    EXPECT_EQ(refused.status, 403u) << origin;
    EXPECT_EQ(refused.header("access-control-allow-origin"), "") << origin;
  }

  const auto from_app =
      server.call("POST", "/projects", R"({"repo":"r","user":"u"})", "", "kelvane://app");
  EXPECT_EQ(from_app.status, 200u);
  EXPECT_EQ(from_app.header("access-control-allow-origin"), "kelvane://app");
  const auto error_from_app = server.call("GET", "/members", "", "kvm_dead", "kelvane://app");
  EXPECT_EQ(error_from_app.status, 401u);
  EXPECT_EQ(error_from_app.header("access-control-allow-origin"), "kelvane://app")
      << "the page must be able to read a 401";
  // The request itself is not held back here; only the header is missing. Without it a browser
  // does not let the calling page read the reply.
  const auto from_elsewhere =
      server.call("POST", "/projects", R"({"repo":"r","user":"u"})", "", "https://evil.example");
  EXPECT_EQ(from_elsewhere.header("access-control-allow-origin"), "");
}

TEST_P(BoardApi, ViewTokensReadTheBoardOnlyAndExpire) {
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  report(server, bo, {"shared.txt"});
  const auto issued = server.post("/viewtoken", "", p.token);
  ASSERT_EQ(issued.status, 200u);
  const std::string view = issued.json()["token"];
  EXPECT_NE(view, p.token);

  const auto board = server.get("/board", view);
  ASSERT_EQ(board.status, 200u) << board.body;
  const json b = board.json();
  EXPECT_EQ(b["repo"], "github.com/acme/rocket");
  ASSERT_EQ(b["members"].size(), 2u);
  EXPECT_EQ(b["members"][0]["me"], true);
  // ana has asked for a view token and opened the board but has neither reported nor queried the
  // radar, so she is not active. Looking at the board is no sign of a running client.
  EXPECT_EQ(b["members"][0]["active"], false);
  EXPECT_EQ(b["members"][1]["files"], json({"shared.txt"}));
  EXPECT_EQ(b["members"][1]["active"], true);

  // The separation works in both directions: view tokens are refused on the member routes, and a
  // member token is refused here.
  EXPECT_EQ(server.get("/board", p.token).status, 401u) << "member tokens do not open the board";
  EXPECT_EQ(server.get("/board").status, 401u);
  // One second over an hour. The message is checked as well, since other refused tokens get 401
  // too and the viewer has to learn that a new link will help.
  server.now += 3601;
  const auto expired = server.get("/board", view);
  EXPECT_EQ(expired.status, 401u);
  EXPECT_EQ(expired.json()["error"], "this board link has expired");

  // A revoked member's board links die with them.
  const std::string bo_view = server.post("/viewtoken", "", bo).json()["token"];
  // The link is shown to work first, so the 401 after the revocation cannot come from anything
  // else. The clock is not moved in between, which rules out expiry.
  EXPECT_EQ(server.get("/board", bo_view).status, 200u);
  const std::string bo_hash = server.get("/members", p.token).json()["members"][1]["hash"];
  server.post("/revoke", {{"hash", bo_hash}}, p.token);
  EXPECT_EQ(server.get("/board", bo_view).status, 401u);
}

TEST_P(BoardApi, ServesTheBoardPageAtTheRoot) {
  // The second target carries a query, which must neither change the page nor lead to a 404.
  for (const char* target : {"/", "/?join=eyJ0IjoieCJ9"}) {
    const auto page = server.get(target);
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    // Under this policy the scripts of the page may connect only to the server the page came from.
    EXPECT_NE(page.header("content-security-policy").find("connect-src 'self'"), std::string::npos);
    EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
    EXPECT_NE(page.body.find("<html"), std::string::npos);
  }
  // HEAD is answered like GET but without a body, while POST is turned down with 405 although the
  // path exists.
  HttpRequestSpec head{"HEAD", "/", "", {}};
  const auto h = http_request(server.port, head);
  EXPECT_EQ(h.status, 200u);
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(server.call("POST", "/", "{}").status, 405u);
}

}  // namespace
}  // namespace kelvane::testing
