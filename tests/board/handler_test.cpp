// The board's request handling without sockets: requests straight into Board::handle
// against a store in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "at_once.h"
#include "board.h"
#include "body.h"
#include "secrets.h"
#include "storage.h"
#include "temp_dir.h"

namespace kelvane::testing {
namespace {

using board::JsonShape;
using nlohmann::json;

// Each test gets its own folder, store and Board, plus a clock that moves only when the test moves
// it. Tests call make_project first when they need tokens, and then send requests through call or
// call_json. A derived fixture passes its own options up to the constructor.
class BoardHandler : public ::testing::Test {
 protected:
  // The options are taken by value and two of them are overwritten here, so a derived fixture
  // cannot choose reports_burst or clock: whatever it sets for these is lost.
  explicit BoardHandler(board::BoardOptions options = {}) {
    board::init_secrets();
    // The cases report far more often than a member may (see BoardRateLimits).
    options.reports_burst = 1000;
    auto opened = board::open_sqlite_storage(dir / "data");
    // A constructor cannot use the ASSERT macros, because they return a value expression. Throwing
    // makes GoogleTest report the failure and keeps the test body from running with a null
    // storage.
    if (!opened) throw std::runtime_error(opened.error());
    storage = std::move(*opened);
    // The clock reads the fixture's own counter through this, so adding to now takes effect at the
    // handler's next look at the time, without building it again.
    options.clock = [this] { return now.load(); };
    handler = std::make_unique<board::Board>(*storage, std::move(options));
  }

  // An empty token sends no Authorization text at all, which is how the cases play a caller who
  // has none. The client address is the same for each call, so the board sees one client here
  // whoever the member is.
  board::Response call(const std::string& method, const std::string& target,
                       const std::string& token = {}, const std::string& body = {}) {
    board::Request r;
    r.method = method;
    r.target = target;
    if (!token.empty()) r.authorization = "Bearer " + token;
    r.body = body;
    r.client = "192.0.2.1";
    return handler->handle(r);
  }
  // Parsing does not throw: a body that is not JSON becomes a discarded value. An error reply is
  // still an object, so value("token", "") on it gives an empty text, which callers check for.
  json call_json(const std::string& method, const std::string& target,
                 const std::string& token = {}, const std::string& body = {}) {
    return json::parse(call(method, target, token, body).body, nullptr, false);
  }

  // A project with its owner and a second member.
  void make_project() {
    // Creating the project answers with the owner's token and with a first invite code, which the
    // next step uses up.
    const json created =
        call_json("POST", "/projects", {}, R"({"repo":"github.com/acme/rocket","user":"ana"})");
    owner = created.value("token", "");
    // bo joins with the project's first code, so that invite is spent from here on. Tests that
    // need another member must ask for a new code.
    member = call_json("POST", "/join", {},
                       json{{"code", created.value("code", "")}, {"user", "bo"}}.dump())
                 .value("token", "");
    // The view token is made with the owner's token, so the board it opens is shown as ana sees
    // it. It also takes one from the owner's allowance of invites and board links, which the limit
    // tests count on.
    view = call_json("POST", "/viewtoken", owner).value("token", "");
    // A failed ASSERT leaves only this helper, not the test that called it. The test goes on, with
    // the failure already recorded.
    ASSERT_FALSE(owner.empty());
    ASSERT_FALSE(member.empty());
    ASSERT_FALSE(view.empty());
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // handler goes before the store and the clock it uses, and the folder goes after the store that
  // has its database in it.
  TempDir dir;
  // Seconds, starting at a fixed value so that expected replies can spell out seenAt. It is atomic
  // because the handler's clock may read it from several threads when requests run at the same
  // time.
  std::atomic<std::int64_t> now{1'800'000'000};
  std::unique_ptr<board::Storage> storage;
  std::unique_ptr<board::Board> handler;
  std::string owner, member, view;
};

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Makes a report body of count different paths, each of the given length. The number comes first
// and x fills the rest: with 8 bytes, the last of 20001 paths is "p20000/x". The max keeps a small
// length from cutting off the number, which would make paths equal.
std::string files_body(std::size_t count, std::size_t bytes) {
  json files = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    std::string path = "p" + std::to_string(i) + "/";
    path.resize(std::max(bytes, path.size()), 'x');
    files.push_back(path);
  }
  return json{{"files", files}}.dump();
}

// The rows run in order against one project, so each sees what the earlier ones stored. None of
// them revokes a member or replaces a token with success, which keeps the three tokens valid to
// the end. A new row that did so would have to come last.
TEST_F(BoardHandler, RequestsAndTheirAnswers) {
  make_project();
  enum class Who { nobody, the_owner, a_member, a_view, stranger };
  struct Case {
    const char* method;
    std::string target;
    Who who;
    std::string body;
    unsigned status;
    std::string error;  // a part of the "error" text; empty when no error is expected
  };
  // The NUL is added as a single character because a plain literal would end at it. The text
  // before it is a valid body, so the row fails if reading stops at the NUL and ignores the rest.
  const std::string nul_tail = std::string(R"({"repo":"r","user":"u"})") + '\0' + "garbage";
  // The limits are tested one step past their value: 65 levels against 64, 20001 paths against
  // 20000, 1025 bytes against 1024. The 1 MiB report shows that a body within the report's size
  // limit is still refused for its depth.
  const Case cases[] = {
      {"GET", "/health", Who::nobody, "", 200, ""},
      {"HEAD", "/health", Who::nobody, "", 200, ""},
      {"POST", "/health", Who::nobody, "{}", 405, "method not allowed"},
      {"GET", "/nowhere", Who::the_owner, "", 404, "not found"},
      {"POST", "/projects", Who::nobody, R"({"repo":"r","user":"u"})", 200, ""},
      {"POST", "/projects", Who::nobody, nul_tail, 400, "must be a JSON object"},
      {"POST", "/projects", Who::nobody, R"({"repo":"r","user":"u"} {})", 400, "JSON object"},
      {"POST", "/projects", Who::nobody, repeat(R"({"a":)", 65) + "1" + repeat("}", 65), 400,
       "nested more than 64 levels"},
      {"POST", "/projects", Who::nobody, std::string(9000, '['), 413, "too large"},
      {"POST", "/join", Who::nobody, R"({"code":"ABC","user":"u"})", 400, "8 letters"},
      {"POST", "/join", Who::nobody, R"({"code":"ABCDEFGH","user":"u"})", 404, "unknown"},
      {"POST", "/report", Who::nobody, R"({"files":[]})", 401, "token"},
      {"POST", "/report", Who::a_view, R"({"files":[]})", 401, "token"},
      {"POST", "/report", Who::a_member, R"({"files":["a"],"branch":"m"})", 200, ""},
      {"POST", "/report", Who::a_member, R"({"files":"a"})", 400, "array of texts"},
      {"POST", "/report", Who::a_member, files_body(20001, 8), 413, "at most 20000 paths"},
      {"POST", "/report", Who::a_member, files_body(1, 1025), 413, "at most 1024 bytes"},
      {"POST", "/report", Who::a_member, R"({"files":["a"],"committed":["a","b"]})", 413,
       "at most as many paths as \"files\""},
      {"POST", "/report", Who::a_member, R"({"files":["a"],"committed":[1]})", 400,
       "\"committed\" must be an array of texts"},
      {"POST", "/report", Who::a_member, R"({"files":["a"],"pathForm":"quoted"})", 400,
       "\"pathForm\" must be \"raw\""},
      {"POST", "/report", Who::a_member, R"({"files":["a\u0000b"]})", 400, "NUL"},
      {"POST", "/report", Who::a_member,
       R"({"files":["a/","b"],"committed":["b"],"pathForm":"raw"})", 200, ""},
      {"POST", "/report", Who::a_member, R"({"files":["a"],"lines":[["a",1,2]]})", 400,
       "\"lines\" must be an object"},
      {"POST", "/report", Who::a_member, R"({"files":["a"],"lines":{"a":"1-2","b":{}}})", 200, ""},
      {"POST", "/projects", Who::nobody, R"({"repo":"r\u0000","user":"u"})", 400, "NUL"},
      {"POST", "/report", Who::a_member, "{\"files\":" + std::string(std::size_t{1} << 20, '['),
       400, "nested more than 64"},
      {"GET", "/radar?user=a&repo=b", Who::the_owner, "", 200, ""},
      {"GET", "/radar?user=a&repo=b", Who::stranger, "", 401, "token"},
      {"POST", "/radar", Who::the_owner, "", 405, "method"},
      {"GET", "/members", Who::a_member, "", 200, ""},
      {"POST", "/revoke", Who::a_member, R"({"hash":"00"})", 403, "only the project's owner"},
      {"POST", "/revoke", Who::the_owner, R"({"hash":"00"})", 404, "no such member"},
      {"POST", "/invites", Who::a_member, "", 200, ""},
      {"POST", "/invites", Who::a_member, R"({"inviteeName":7})", 400, "inviteeName"},
      {"POST", "/viewtoken", Who::a_member, "", 200, ""},
      {"GET", "/board", Who::a_view, "", 200, ""},
      {"GET", "/board", Who::the_owner, "", 401, "token"},
      {"POST", "/rotate", Who::a_view, "", 401, "token"},
  };
  for (const auto& c : cases) {
    // It stays empty for nobody, and call then leaves the Authorization text out.
    std::string token;
    switch (c.who) {
      case Who::nobody:
        break;
      case Who::the_owner:
        token = owner;
        break;
      case Who::a_member:
        token = member;
        break;
      case Who::a_view:
        token = view;
        break;
      case Who::stranger:
        token = "kvm_unknown";
        break;
    }
    const auto r = call(c.method, c.target, token, c.body);
    // Bodies are cut to 60 bytes in messages, since some rows send many thousands of bytes.
    const std::string what = std::string(c.method) + " " + c.target + " " + c.body.substr(0, 60);
    EXPECT_EQ(r.status, c.status) << what << " -> " << r.body;
    const json reply = json::parse(r.body, nullptr, false);
    if (c.error.empty()) {
      // contains is false for anything but an object, so a reply whose body is not JSON also
      // passes here; the status check above still applies to it.
      EXPECT_FALSE(reply.contains("error")) << what << " -> " << r.body;
    } else {
      ASSERT_TRUE(reply.is_object() && reply["error"].is_string()) << what << " -> " << r.body;
      EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos)
          << what << " -> " << r.body;
    }
  }
}

class BoardHealth : public BoardHandler {
 protected:
  // It has to be static: it runs to make the base class's argument, before there is an object. The
  // values differ from the 20000 paths and 1024 bytes that the default options enforce, so the
  // reply can only match if it reports the options in force.
  static board::BoardOptions limits() {
    board::BoardOptions o;
    o.max_report_paths = 300;
    o.max_path_bytes = 4096;
    return o;
  }
  BoardHealth() : BoardHandler(limits()) {}
};

TEST_F(BoardHealth, NamesTheServiceItsVersionAndTheReportLimits) {
  // The values are matched to the fields by position and all of them are texts, so a change in the
  // order of Request's text fields would still compile and put them in the wrong places.
  board::Request r{"GET", "/health", "", "kelvane://app", "", "", "192.0.2.1", ""};
  const auto reply = handler->handle(r);
  ASSERT_EQ(reply.status, 200u);
  // Parsed values are compared, so spacing and key order do not matter, but the object must match
  // as a whole: one more key in the reply fails the test.
  EXPECT_EQ(json::parse(reply.body), json({{"maxPathBytes", 4096},
                                           {"maxReportPaths", 300},
                                           {"service", "kelvane-board"},
                                           {"version", KELVANE_PROJECT_VERSION}}));
  bool cors = false;
  for (const auto& [name, value] : reply.headers) {
    cors = cors || (name == "Access-Control-Allow-Origin" && value == "kelvane://app");
  }
  EXPECT_TRUE(cors);
}

// A radar reply's version follows what the reply shows, not when it was asked: the peers'
// seenAt moves without changing it; their reports, their coming and going, and their being
// away change it.
TEST_F(BoardHandler, TheRadarVersionChangesWithWhatTheReplyShows) {
  make_project();
  // A report replaces the member's earlier one, so each call lists all the paths the member has at
  // that moment.
  const auto report = [&](const std::string& token, const json& files,
                          const std::string& branch = "main") {
    ASSERT_EQ(
        call("POST", "/report", token, json{{"files", files}, {"branch", branch}}.dump()).status,
        200u);
  };
  // The version is asked for as ana, so it covers what she is shown: bo's side of the paths they
  // share, not her own activity.
  const auto version = [&] {
    const json reply = call_json("GET", "/radar", owner);
    EXPECT_EQ(reply.value("version", "").size(), 32u) << reply;
    return reply.value("version", "");
  };
  // Only "a" is common to both, so the first version stands for a reply in which bo shares one
  // path.
  report(owner, {"a", "b"});
  report(member, {"a", "x"});
  const std::string first = version();
  EXPECT_EQ(version(), first) << "asking again changes nothing";
  {
    // Another project where the same names reported the same: the same reply, the same
    // version, whatever the ids behind it.
    const json created = call_json("POST", "/projects", {}, R"({"repo":"r2","user":"ana"})");
    const std::string bo2 =
        call_json("POST", "/join", {}, json{{"code", created["code"]}, {"user", "bo"}}.dump())
            .value("token", "");
    report(created["token"], {"a", "b"});
    report(bo2, {"a", "x"});
    EXPECT_EQ(call_json("GET", "/radar", created["token"])["version"], first);
  }

  // The same report later, and radar queries, only move bo's seenAt.
  now += 60;
  report(member, {"a", "x"});
  EXPECT_EQ(version(), first);
  // bo's own radar query follows this step, so bo counts as active again at the new time and only
  // seenAt moves.
  now += 30;
  (void)call("GET", "/radar", member);
  EXPECT_EQ(version(), first);
  // A path of bo's that ana does not share shows nowhere in her reply.
  report(member, {"a", "y"});
  EXPECT_EQ(version(), first);

  // Holds each version met so far. A change must give one that is not among them, so going back to
  // an earlier version fails as well as staying at the last one.
  std::vector<std::string> seen{first};
  const auto changed = [&](const char* what) {
    const std::string v = version();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), v), seen.end()) << what;
    seen.push_back(v);
  };
  // bo drops "y" for "b", which ana also has, so the shared paths go from one to two.
  report(member, {"a", "b"});
  changed("a path more in common");
  report(member, {"a", "b"}, "feature");
  changed("another branch");
  report(member, {"a", "b"}, "feature");
  // bo makes no request in these 121 seconds, unlike after the shorter steps above, so being away
  // is the only thing that changes in the reply.
  now += 121;
  changed("bo away");
  // With the 121 seconds before, bo's report is now 43,321 seconds old and drops out of the reply.
  // Being away and having no report that counts are two separate changes.
  now += 12 * 3600;
  changed("bo's report no longer counts");
  // cy joins but never reports. The version must change all the same, since the reply also gives
  // the number of members, which goes from two to three.
  const std::string cy =
      call_json("POST", "/join", {},
                json{{"code", call_json("POST", "/invites", owner, "{}").value("code", "")},
                     {"user", "cy"}}
                    .dump())
          .value("token", "");
  ASSERT_FALSE(cy.empty());
  changed("one member more");
}

// "wait" and "version" in a radar request: whether it may be held, and for how long.
TEST_F(BoardHandler, ARadarRequestMayBeHeldOnlyWhileItsVersionIsTheCallers) {
  make_project();
  ASSERT_EQ(call("POST", "/report", member, R"({"files":["a"]})").status, 200u);
  // The rows below only read, as the owner, and the clock stands still, so this version stays the
  // current one for the whole loop.
  const std::string current = call_json("GET", "/radar", owner)["version"];
  struct Case {
    std::string query;
    unsigned status;
    std::int64_t held_seconds;  // 0: answered as it is
  };
  // A wait over 30 seconds is cut to 30 and not refused, even with more digits than a 64-bit
  // number can hold. A wait that is empty, signed, fractional or not a number gets 400, with or
  // without a version. A version of the right length but another value is answered at once.
  const Case cases[] = {
      {"", 200, 0},
      {"?wait=5", 200, 0},  // no version: the caller has no reply yet
      {"?wait=5&version=" + current, 200, 5},
      {"?version=" + current + "&user=ana&wait=30", 200, 30},
      {"?wait=31&version=" + current, 200, 30},
      {"?wait=99999999999999999999999&version=" + current, 200, 30},
      {"?wait=0&version=" + current, 200, 0},
      {"?wait=5&version=" + std::string(32, '0'), 200, 0},
      {"?wait=5&version=", 200, 0},
      {"?wait=", 400, 0},
      {"?wait=-1", 400, 0},
      {"?wait=1.5", 400, 0},
      {"?wait=ten", 400, 0},
      {"?wait=%35&version=" + current, 200, 5},  // escaped digits are digits
  };
  for (const auto& c : cases) {
    const auto reply = call("GET", "/radar" + c.query, owner);
    EXPECT_EQ(reply.status, c.status) << c.query << ": " << reply.body;
    // A hold must be there exactly when a time is expected: a wait of 0 gives no hold at all, not
    // one of zero seconds.
    EXPECT_EQ(reply.hold.has_value(), c.held_seconds > 0) << c.query;
    // A held reply already carries its status and full body beside the hold, so the caller has
    // what to send if nothing changes in the meantime.
    if (reply.hold) {
      EXPECT_EQ(reply.hold->wait, std::chrono::seconds(c.held_seconds)) << c.query;
      EXPECT_EQ(json::parse(reply.body)["version"], current) << "the reply is sent when it ends";
    }
    if (c.status == 400) {
      EXPECT_NE(json::parse(reply.body).value("error", "").find("\"wait\""), std::string::npos);
    }
  }
  // A matching version does not stand in for a token: the request is refused, not held.
  EXPECT_EQ(call("GET", "/radar?wait=5&version=" + current, "kvm_unknown").status, 401u);
}

// The changes that may alter radar replies are named to the transport, once stored.
TEST_F(BoardHandler, ChangesToTheRadarAreNamedOnceStored) {
  make_project();
  // The store is new, so its first project gets the id 1. In the rows, 0 means that no project is
  // named as changed.
  const std::int64_t project = 1;
  struct Case {
    std::string method, target, body;
    std::int64_t changed;
  };
  // Members are listed in the order they joined, so index 1 is bo. The hash has to be read now,
  // while bo is still a member.
  const std::string bo_hash = call_json("GET", "/members", owner)["members"][1]["hash"];
  // Refused requests name no project, whether the body is wrong or the hash is unknown. The row
  // that revokes bo comes last, as it is the one that changes who is in the project.
  const Case cases[] = {
      {"POST", "/report", R"({"files":["a"]})", project},
      {"POST", "/report", R"({"files":"a"})", 0},
      {"GET", "/radar", "", 0},
      {"GET", "/members", "", 0},
      {"POST", "/invites", "{}", 0},
      {"POST", "/revoke", json{{"hash", "unknown"}}.dump(), 0},
      {"POST", "/revoke", json{{"hash", bo_hash}}.dump(), project},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.target, owner, c.body).changed_project, c.changed)
        << c.method << " " << c.target << " " << c.body;
  }
  // A new code is needed because make_project used the first one. The first join with it changes
  // the project and the second, with the same code, must not.
  const std::string code = call_json("POST", "/invites", owner, "{}").value("code", "");
  EXPECT_EQ(call("POST", "/join", {}, json{{"code", code}, {"user", "cy"}}.dump()).changed_project,
            project);
  EXPECT_EQ(call("POST", "/join", {}, json{{"code", code}, {"user", "cy"}}.dump()).changed_project,
            0)
      << "the code is spent";
}

// Every route answers a method it does not take with 405 before anything else (no token, no
// rate limit, no body looked at); a path that is no route gets 404 whatever the method. The
// API routes answer the allowed origin, the page and the board link's data do not.
TEST_F(BoardHandler, EveryRouteRefusesOtherMethodsAndOnlyTheApiAnswersOtherOrigins) {
  make_project();
  struct Route {
    const char* path;
    bool post;  // takes POST; otherwise GET and HEAD
    bool api;   // callable from the allowed origin
    const char* token;
  };
  // The test cannot find routes by itself, so a new route has to be added here to be covered. The
  // token column says which token the request carries. Keep "/rotate" last, as it can replace the
  // owner's token.
  const Route routes[] = {
      {"/", false, false, ""},
      {"/health", false, true, ""},
      {"/projects", true, true, ""},
      {"/join", true, true, ""},
      {"/board", false, false, "view"},
      {"/report", true, true, "owner"},
      {"/radar", false, true, "owner"},
      {"/members", false, true, "owner"},
      {"/revoke", true, true, "owner"},
      {"/invites", true, true, "owner"},
      {"/viewtoken", true, true, "owner"},
      {"/rotate", true, true, "owner"},
  };
  // Unlike call, this sets an origin and the method a preflight asks for. The latter is sent with
  // other methods too, where it must make no difference.
  const auto request = [&](const std::string& method, const std::string& path,
                           const std::string& token, const std::string& origin) {
    board::Request r;
    r.method = method;
    r.target = path;
    if (!token.empty()) r.authorization = "Bearer " + token;
    r.origin = origin;
    r.access_control_request_method = "POST";
    r.client = "192.0.2.7";
    return handler->handle(r);
  };
  // Gives an empty text for a header that is not there, so a comparison with "" checks that the
  // reply lacks it.
  const auto header = [](const board::Response& r, const std::string& name) {
    for (const auto& [key, value] : r.headers) {
      if (key == name) return value;
    }
    return std::string();
  };
  for (const auto& route : routes) {
    // Routes with an empty token column also get the owner's token, so a 405 from them cannot be
    // due to a missing one.
    const std::string token = std::string(route.token) == "view" ? view : owner;
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"}) {
      // A POST route takes POST alone and the others take GET and HEAD. That leaves five refused
      // methods for each of the seven POST routes and four for each of the other five, 55 in all.
      const bool taken = route.post ? std::string(method) == "POST"
                                    : std::string(method) == "GET" || std::string(method) == "HEAD";
      if (taken) continue;
      const auto r = request(method, route.path, token, "kelvane://app");
      EXPECT_EQ(r.status, 405u) << method << " " << route.path;
      EXPECT_EQ(r.body, R"({"error":"method not allowed"})") << method << " " << route.path;
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), route.api ? "kelvane://app" : "")
          << method << " " << route.path;
    }
    // Sent without a token, as browsers do with a preflight, so the answer must not depend on one.
    const auto preflight = request("OPTIONS", route.path, "", "kelvane://app");
    EXPECT_EQ(preflight.status, route.api ? 204u : 403u) << "OPTIONS " << route.path;
    if (route.api) {
      EXPECT_EQ(header(preflight, "Access-Control-Allow-Methods"), "GET, POST");
    }
    // The method taken, from another origin: no CORS headers, whatever the route answers.
    const auto other = request(route.post ? "POST" : "GET", route.path, token, "https://evil");
    EXPECT_EQ(header(other, "Access-Control-Allow-Origin"), "") << route.path;
  }
  for (const char* method : {"GET", "POST", "PUT"}) {
    const auto r = request(method, "/nowhere", owner, "kelvane://app");
    EXPECT_EQ(r.status, 404u) << method;
    EXPECT_EQ(r.body, R"({"error":"not found"})");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "");
  }
  // OPTIONS is the exception to the 404 for unknown paths: a preflight is refused with 403, as it
  // is on routes outside the API.
  EXPECT_EQ(request("OPTIONS", "/nowhere", "", "kelvane://app").status, 403u);
  // A body past the small limit is refused on every route but the report's, before its
  // method or token is looked at.
  for (const auto& route : routes) {
    // PUT is wrong on each route, so a 413 shows that the size was checked before the method. For
    // "/report" the same body is within the larger limit, and the method is what gets it refused.
    board::Request r;
    r.method = "PUT";
    r.target = route.path;
    r.body = std::string(board::kSmallBody + 1, ' ');
    const auto reply = handler->handle(r);
    EXPECT_EQ(reply.status, std::string(route.path) == "/report" ? 405u : 413u) << route.path;
  }
}

// A request's head decides how much body is read: only a member's report may be large.
TEST_F(BoardHandler, AHeadIsScreenedByItsRoute) {
  make_project();
  // Taken from the handler and not written as a number, so the rows follow the options. The check
  // after it makes sure that a report limit and the small limit can be told apart.
  const std::size_t report_limit = handler->body_limit("/report");
  ASSERT_GT(report_limit, board::kSmallBody);
  const std::string at_most = "a report body may be at most ";
  struct Case {
    const char* method;
    const char* path;
    std::string token;
    // Empty when the head does not say how long the body is, as with a chunked one. The limit
    // given back then has to hold while the body is read.
    std::optional<std::uint64_t> length;
    unsigned refused;  // 0: read on
    std::size_t limit;
    std::string error;
  };
  // Without a member's token, a report of 100 bytes is read on under the small limit, but one of
  // 9000 or of unknown length gets 401 at once. A GET on "/report" has the small limit even with a
  // member's token. An unknown length is fine for "/invites", where the limit is small anyway.
  const Case cases[] = {
      {"POST", "/report", member, 9000, 0, report_limit, ""},
      {"POST", "/report", member, std::nullopt, 0, report_limit, ""},
      {"POST", "/report", "", 100, 0, board::kSmallBody, ""},
      {"POST", "/report", "", 9000, 401, 0, "unknown token"},
      {"POST", "/report", view, std::nullopt, 401, 0, "unknown token"},
      {"POST", "/report", member, report_limit + 1, 413, 0,
       at_most + std::to_string(report_limit) + " bytes"},
      {"GET", "/report", member, 9000, 413, 0,
       at_most + std::to_string(board::kSmallBody) + " bytes"},
      {"POST", "/invites", member, 9000, 413, 0, "the request body is too large"},
      {"POST", "/invites", member, std::nullopt, 0, board::kSmallBody, ""},
  };
  for (const auto& c : cases) {
    // Only the head is filled in. The length goes in beside it, as no body has been read at this
    // point.
    board::Request head;
    head.method = c.method;
    head.target = c.path;
    if (!c.token.empty()) head.authorization = "Bearer " + c.token;
    const auto screened = handler->screen(head, c.length);
    const std::string what = std::string(c.method) + " " + c.path + " " +
                             (c.length ? std::to_string(*c.length) : "chunked");
    if (c.refused == 0) {
      EXPECT_FALSE(screened.refusal) << what;
      EXPECT_EQ(screened.body_limit, c.limit) << what;
    } else {
      ASSERT_TRUE(screened.refusal) << what;
      EXPECT_EQ(screened.refusal->status, c.refused) << what;
      EXPECT_EQ(screened.refusal->body, json({{"error", c.error}}).dump()) << what;
    }
  }
}

// Names, invitees and codes lose the white space at their ends, Unicode's included, so that
// a pasted name or code carrying a no-break space reads as typed; a name of nothing else is
// empty.
TEST_F(BoardHandler, NamesAndCodesAreTrimmedOfWhiteSpace) {
  // In a raw string the escapes reach the board as written, and its JSON parser turns them into
  // characters. This covers no-break and ideographic spaces, a tab and a plain space.
  const auto created = call("POST", "/projects", {},
                            R"({"repo":"\u00a0github.com/acme/rocket\t","user":" ana\u3000"})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const json project = json::parse(created.body);
  EXPECT_EQ(project.value("repo", ""), "github.com/acme/rocket");
  const std::string code = project.value("code", "");
  // Here the escapes are in an ordinary literal, so the compiler makes the characters and dump
  // writes them into the body. The join works only if both are removed from around the code.
  const auto joined =
      call("POST", "/join", {}, json{{"code", "\u2003" + code + "\u00a0"}, {"user", "bo"}}.dump());
  ASSERT_EQ(joined.status, 200u) << joined.body;
  const json members = call_json("GET", "/members", project.value("token", ""));
  EXPECT_EQ(members["members"][0].value("user", ""), "ana");
  const auto blank = call("POST", "/projects", {}, R"({"repo":"r","user":"\u3000\u00a0 "})");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.body, R"({"error":"\"user\" must not be empty"})");
}

// The replies that list members, byte for byte: keys in alphabetical order, compact, texts
// escaped, and each member's paths with their changed lines.
TEST_F(BoardHandler, MemberListsAreWrittenExactly) {
  make_project();
  const std::string base(40, 'a');
  // The library reads a braced list of pairs that start with a text as an object, so "lines"
  // becomes one, while the ranges start with numbers and stay arrays. The "extra" key is there to
  // be dropped: no expected reply has it.
  const json owner_report = {
      {"branch", "main"},
      {"files", {"a.c", "b/", "c \"d\".txt"}},
      {"committed", {"c \"d\".txt"}},
      {"head", std::string(40, 'e')},
      {"lines", {{"a.c", {{"base", base}, {"ranges", {{1, 2}, {5, 5}}}, {"extra", 1}}}}},
      {"pathForm", "raw"}};
  ASSERT_EQ(call("POST", "/report", owner, owner_report.dump()).status, 200u);
  // bo shares "a.c" with ana but not "z", so ana's entry in bo's radar must list "a.c" alone.
  ASSERT_EQ(call("POST", "/report", member, R"({"branch":"dev","files":["a.c","z"]})").status,
            200u);
  // A third member who never reports.
  const std::string code = call_json("POST", "/invites", owner).value("code", "");
  const std::string third =
      call_json("POST", "/join", {}, json{{"code", code}, {"user", "cyé"}}.dump())
          .value("token", "");
  ASSERT_FALSE(third.empty());
  now += 200;  // the owner is away now; the member's radar query keeps them active
  // Used in both the radar and the board reply, which must write a path's lines in the same way.
  const std::string lines = R"("lines":{"a.c":{"base":")" + base + R"(","ranges":[[1,2],[5,5]]}})";

  const auto radar = call("GET", "/radar?user=bo&repo=r", member);
  ASSERT_EQ(radar.status, 200u);
  // The version cannot be known beforehand, so it is taken from the reply and put into the
  // expected text. Its length is the only thing checked about it.
  const std::string version = json::parse(radar.body).value("version", "");
  ASSERT_EQ(version.size(), 32u);
  const std::string head = R"("head":")" + std::string(40, 'e') + '"';
  // Paths are cut to the shared ones, so ana's committed list is empty: her committed file is not
  // one of bo's. Three members are counted but cyé, with no report, is not among the peers. The
  // last sign of ana is 200 seconds old, hence away.
  EXPECT_EQ(radar.body, R"({"memberCount":3,"ownPaths":2,"peers":[{"away":true,"branch":"main",)"
                        R"("committed":[],"files":["a.c"],)" +
                            lines + ',' + head +
                            R"(,"more":0,"seenAt":1800000000,"user":"ana"}],)"
                            R"("version":")" +
                            version + R"("})");

  const auto members = call("GET", "/members", member);
  ASSERT_EQ(members.status, 200u);
  const json listed = json::parse(members.body);
  ASSERT_EQ(listed["members"].size(), 3u);
  // Hashes are taken from this reply for the expected texts. The board reply further down must
  // then give the same hash for each member.
  const auto hash = [&](std::size_t i) { return listed["members"][i].value("hash", ""); };
  EXPECT_EQ(members.body, R"({"members":[{"hash":")" + hash(0) +
                              R"(","me":false,"role":"owner","state":"away","user":"ana"},)"
                              R"({"hash":")" +
                              hash(1) +
                              R"(","me":true,"role":"member","state":"active","user":"bo"},)"
                              R"({"hash":")" +
                              hash(2) +
                              R"(","me":false,"role":"member","state":"clean","user":"cyé"}],)"
                              R"("youAreOwner":false})");

  // The owner's board link names members by hash, so that it can clear an away one's changes.
  const auto board = call("GET", "/board", view);
  ASSERT_EQ(board.status, 200u);
  // The view token is the owner's, so "me" is ana. Opening the board leaves her away in it, with
  // her old seenAt. bo's seenAt is 200 seconds later, from the queries above, and cyé has 0
  // because joining alone does not set it. Unlike the radar, the board lists all paths, shared or
  // not.
  EXPECT_EQ(board.body,
            R"({"members":[{"active":false,"away":true,"branch":"main",)"
            R"("committed":["c \"d\".txt"],"files":["a.c","b/","c \"d\".txt"],)" +
                lines + R"(,"hash":")" + hash(0) +
                R"(","me":true,"more":0,"owner":true,"seenAt":1800000000,"state":"away",)"
                R"("user":"ana"},)"
                R"({"active":true,"away":false,"branch":"dev","committed":[],"files":["a.c","z"],)"
                R"("hash":")" +
                hash(1) +
                R"(","me":false,"more":0,"owner":false,"seenAt":1800000200,"state":"active",)"
                R"("user":"bo"},)"
                R"({"active":false,"away":false,"branch":"","committed":[],"files":[],)"
                R"("hash":")" +
                hash(2) +
                R"(","me":false,"more":0,"owner":false,"seenAt":0,"state":"clean",)"
                R"("user":"cyé"}],"repo":"github.com/acme/rocket","youAreOwner":true})");
}

TEST(BoardJsonScan, HostileAndAwkwardBodies) {
  struct Case {
    std::string body;
    JsonShape shape;
  };
  const std::string nul(1, '\0');
  // An array of 63 levels inside the object makes 64 and passes; one more does not. 998 numbers
  // with their array and object make 1000 values and pass; 1000 numbers make 1002 and do not.
  // Brackets inside texts do not count. Depth is reported as soon as it is passed, so bodies that
  // are never closed, or are not valid JSON further on, still give too_deep.
  const Case cases[] = {
      {R"({"a":1})", JsonShape::ok},
      {" \n{\"a\":[1,2,{\"b\":null}]} \t\r\n", JsonShape::ok},
      {R"({"a":"}]\"{["})", JsonShape::ok},
      {R"({"a":"\\"})", JsonShape::ok},
      {repeat("[", 63).insert(0, "{\"a\":") + repeat("]", 63) + "}", JsonShape::ok},
      {repeat("[", 64).insert(0, "{\"a\":") + repeat("]", 64) + "}", JsonShape::too_deep},
      {std::string(std::size_t{16} << 20, '['), JsonShape::invalid},
      {"{" + std::string(std::size_t{16} << 20, '['), JsonShape::too_deep},
      {repeat(R"({"a":)", 100000), JsonShape::too_deep},
      {"{\"a\":" + repeat("[[],", 100000) + "[]]}", JsonShape::too_deep},
      {"{\"a\":[" + repeat("[],", 100000) + "[]]}", JsonShape::too_many},
      {"{\"a\":[" + repeat("1,", 999) + "1]}", JsonShape::too_many},
      {"{\"a\":[" + repeat("1,", 997) + "1]}", JsonShape::ok},
      {R"({"a":1})" + nul + "garbage", JsonShape::invalid},
      {R"({"a":1})" + nul, JsonShape::invalid},
      {nul + R"({"a":1})", JsonShape::invalid},
      {"{\"a\":\"x" + nul + "y\"}", JsonShape::invalid},
      {R"({"a":1}x)", JsonShape::invalid},
      {R"({"a":1}{})", JsonShape::invalid},
      {R"({"a":1})", JsonShape::ok},
      {R"({"a":"unterminated})", JsonShape::invalid},
      {R"({"a":1)", JsonShape::invalid},
      {R"([{"a":1}])", JsonShape::invalid},
      {"", JsonShape::invalid},
      {"}{", JsonShape::invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(board::scan_json_object(c.body, 64, 1000), c.shape)
        << c.body.substr(0, 80) << " (" << c.body.size() << " bytes)";
  }
}

// Eight requests use the same token. The first to replace it makes it unknown to the other seven,
// which must get 401. A second 200 would mean that two new tokens came from one old one.
TEST_F(BoardHandler, ConcurrentRotationsWithOneTokenExactlyOneSucceeds) {
  make_project();
  const auto replies = at_once(8, [&](std::size_t) { return call("POST", "/rotate", member); });
  std::vector<std::string> fresh;
  for (const auto& r : replies) {
    if (r.status == 200)
      fresh.push_back(json::parse(r.body)["token"]);
    else
      EXPECT_EQ(r.status, 401u) << r.body;
  }
  // Must come before the indexing below, which needs one element. The last two checks show that
  // the new token works and the old one is dead.
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(call("GET", "/members", fresh[0]).status, 200u);
  EXPECT_EQ(call("GET", "/members", member).status, 401u);
}

class BoardIssueLimits : public BoardHandler {
 protected:
  // The allowance is four requests, with one more each minute. At most three invites and two board
  // links may be open for a member at a time. The first test reaches the allowance, the second the
  // two caps.
  static board::BoardOptions limits() {
    board::BoardOptions o;
    o.issue_per_minute = 1;
    o.issue_burst = 4;
    o.max_live_invites = 3;
    o.max_live_view_tokens = 2;
    return o;
  }
  BoardIssueLimits() : BoardHandler(limits()) {}
};

TEST_F(BoardIssueLimits, InvitesAndBoardLinksAreRateLimitedPerMember) {
  make_project();  // the owner used one of four for a board link
  // With the board link from make_project these three use up the four, and the clock stands still,
  // so nothing is refilled. The caps are not passed: three invites are open, bo's being spent, and
  // only one board link.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("POST", "/invites", owner).status, 200u) << i;
  const auto limited = call("POST", "/viewtoken", owner);
  EXPECT_EQ(limited.status, 429u);
  // A cap also answers with 429, so the text is what shows that the rate limit refused this one.
  EXPECT_NE(limited.body.find("too many invites or board links"), std::string::npos);
  bool retry_after = false;
  for (const auto& [name, value] : limited.headers) retry_after |= name == "Retry-After";
  EXPECT_TRUE(retry_after);
  // Another member has a bucket of their own.
  EXPECT_EQ(call("POST", "/invites", member).status, 200u);
}

TEST_F(BoardIssueLimits, OpenInvitesAndBoardLinksAreCappedPerMember) {
  // A new Board over the same store, with an allowance too large to get in the way, so that a 429
  // below comes from a cap. The fixture's constructor has no part in these options, so the clock
  // must be set again or moving now would have no effect.
  handler = std::make_unique<board::Board>(*storage, [this] {
    board::BoardOptions o = limits();
    o.issue_burst = 1000;
    o.clock = [this] { return now.load(); };
    return o;
  }());
  make_project();  // the owner holds the project's first invite (spent) and one board link
  // This code and the two invites after it make three open ones. The project's first invite was
  // spent by bo and does not count, so the refusal comes at the fourth request.
  const auto code = call_json("POST", "/invites", owner).value("code", "");
  ASSERT_EQ(call("POST", "/invites", owner).status, 200u);
  ASSERT_EQ(call("POST", "/invites", owner).status, 200u);
  const auto capped = call("POST", "/invites", owner);
  EXPECT_EQ(capped.status, 429u);
  EXPECT_NE(capped.body.find("3 open invites"), std::string::npos) << capped.body;
  // A spent invite no longer counts.
  ASSERT_EQ(call("POST", "/join", {}, json{{"code", code}, {"user", "cy"}}.dump()).status, 200u);
  // With cy's code spent two invites are open, and this one brings them back to three.
  EXPECT_EQ(call("POST", "/invites", owner).status, 200u);

  // The second open board link, after the one from make_project, so the next request is over the
  // cap of two.
  EXPECT_EQ(call("POST", "/viewtoken", owner).status, 200u);
  EXPECT_EQ(call("POST", "/viewtoken", owner).status, 429u);
  // Expired ones neither, and the purge deletes them.
  now += 7 * 24 * 3600 + 1;
  // Asked for before the purge, so the expired rows are still stored: the caps must leave them out
  // by their time and not rely on their being deleted.
  EXPECT_EQ(call("POST", "/viewtoken", owner).status, 200u);
  EXPECT_EQ(call("POST", "/invites", owner).status, 200u);
  // The two made just now are still valid and must stay. The second purge finds nothing, so the
  // first left no expired row behind.
  const auto purged = storage->purge_expired(now);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 5 + 2) << "five invites (two spent) and two board links had expired";
  EXPECT_EQ(*storage->purge_expired(now), 0);
}

// Neither "deeper" nor "data" exists yet, so opening the store has to create both folders.
TEST(BoardStorage, DataFolderAndDatabaseAreTheOwnersOnly) {
  TempDir dir;
  const auto data = dir / "deeper" / "data";
  {
    auto opened = board::open_sqlite_storage(data);
    ASSERT_TRUE(opened) << opened.error();
    auto& storage = *opened;
    // The write comes before the checks so that SQLite has its "-wal" and "-shm" files beside the
    // database. It normally deletes them when the last connection closes, so the checks must stay
    // in the block where the store is open.
    ASSERT_TRUE(storage->create_project("r", {"ana", "id1", "digest1"}, {"code1", "", 10}, 1));
    const auto mode = [](const std::filesystem::path& p) {
      struct stat st {};
      // A missing file fails here too. Its mode then reads as 0, since the struct starts zeroed,
      // and fails the comparison as well.
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(data), 0700u);
    EXPECT_EQ(mode(data / "board.sqlite3"), 0600u);
    EXPECT_EQ(mode(data / "board.sqlite3-wal"), 0600u);
    EXPECT_EQ(mode(data / "board.sqlite3-shm"), 0600u);
  }
}

TEST(BoardStorage, AnOlderDatabaseKeepsItsReportsWhenUpgraded) {
  TempDir dir;
  const auto data = dir / "data";
  // SQLite creates a missing database file but not the folder it goes in.
  std::filesystem::create_directories(data);
  {
    // The first schema, where a member's paths were one JSON text.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "board.sqlite3").c_str(), &db), SQLITE_OK);
    // ana has three paths and bo four, in an order that is not alphabetical, so that a lost order
    // shows. The user_version at the end marks the schema as the first one; a database that never
    // had it set reads as 0.
    const char* old = R"sql(
      CREATE TABLE projects (id INTEGER PRIMARY KEY, repo TEXT NOT NULL, created_at INTEGER NOT NULL);
      CREATE TABLE members (id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL REFERENCES projects(id),
        name TEXT NOT NULL, public_id TEXT NOT NULL UNIQUE, token_digest TEXT UNIQUE,
        is_owner INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0, joined_at INTEGER NOT NULL,
        repo TEXT NOT NULL DEFAULT '', branch TEXT NOT NULL DEFAULT '',
        files TEXT NOT NULL DEFAULT '[]', reported_at INTEGER NOT NULL DEFAULT 0);
      CREATE INDEX members_by_project ON members(project_id, id);
      CREATE TABLE invites (code_digest TEXT PRIMARY KEY, project_id INTEGER NOT NULL REFERENCES projects(id),
        invitee TEXT NOT NULL, expires_at INTEGER NOT NULL, used_at INTEGER);
      CREATE TABLE view_tokens (token_digest TEXT PRIMARY KEY, member_id INTEGER NOT NULL REFERENCES members(id),
        expires_at INTEGER NOT NULL);
      INSERT INTO projects VALUES (1, 'r', 1);
      INSERT INTO members(id, project_id, name, public_id, token_digest, is_owner, joined_at, branch, files, reported_at)
        VALUES (1, 1, 'ana', 'a1', 'd1', 1, 1, 'main', '["src/a.cpp","b.md","lib/x.c"]', 5),
               (2, 1, 'bo', 'b1', 'd2', 0, 1, 'dev', '["b.md","src/a.cpp","c","lib/"]', 6);
      PRAGMA user_version = 1;
    )sql";
    ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Closed before the store opens the same file, so the upgrade works on what is on disk, with
    // no other connection open.
    sqlite3_close(db);
  }
  auto opened = board::open_sqlite_storage(data);
  ASSERT_TRUE(opened) << opened.error();
  auto& storage = *opened;
  const auto members = storage->project_members(1);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  // The old table had no count, only the JSON text, so 4 shows that bo's list was taken apart into
  // its paths.
  EXPECT_EQ((*members)[1].file_count, 4);
  EXPECT_EQ((*members)[1].branch, "dev");
  // The store looks members up by the stored digest, so the value from the old row is passed as it
  // is.
  const auto ana = storage->member_by_token("d1");
  ASSERT_TRUE(ana);
  const auto shared = storage->shared_paths(*ana, 100);
  ASSERT_TRUE(shared);
  std::vector<std::string> paths;
  for (const auto& p : shared->paths) paths.push_back(p.path);
  // "lib/" is in the result because ana's "lib/x.c" lies inside that folder, and "c" is not
  // because she has nothing that matches it.
  EXPECT_EQ(paths, (std::vector<std::string>{"b.md", "src/a.cpp", "lib/"}))
      << "bo's order; a stored folder is known as one";
  const auto all = storage->project_paths(1, 100, 0);
  ASSERT_TRUE(all);
  // Three paths of ana's and four of bo's: a path that both have counts once for each of them.
  EXPECT_EQ(all->size(), 7u);
}

}  // namespace
}  // namespace kelvane::testing
