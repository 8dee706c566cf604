// The reporter loop against a real HTTP server on 127.0.0.1, with real git working copies
// in a temporary folder and a recording desktop shell.
#include "reporter/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "git_env.h"
#include "http_server.h"
#include "recording_desktop.h"
#include "reporter/status.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using nlohmann::json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::RecordingDesktop;
using testing::TempDir;
using namespace std::chrono_literals;

// Runs a shell command line in `folder`; the tests only pass fixed texts and temporary paths.
void sh(const std::filesystem::path& folder, const std::string& command) {
  const std::string line = "cd '" + folder.string() + "' && (" + command + ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

// A working copy on branch "main" with one commit holding a.txt and b.txt, no remote.
std::filesystem::path make_repo(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  sh(folder,
     "git init -q -b main . && git config user.email t@example.com && "
     "git config user.name t && printf 'a\\n' > a.txt && printf 'b\\n' > b.txt && "
     "git add a.txt b.txt && git commit -q -m init");
  return folder;
}

// Serves /radar with a reply the test sets, and everything else with "{}".
class Board {
 public:
  Board()
      : server_([this](const HttpRequest& r) {
          std::lock_guard lock(mu_);
          if (r.path == "/radar") return radar_;
          return HttpResponse{};
        }) {}

  void set_radar(HttpResponse reply) {
    std::lock_guard lock(mu_);
    radar_ = std::move(reply);
  }
  void set_radar_body(std::string body) {
    HttpResponse reply;
    reply.body = std::move(body);
    set_radar(reply);
  }
  HttpServer& server() { return server_; }

  // "R" for a report, "Q" for a radar query, per request in order.
  std::string pattern() const {
    std::string out;
    for (const auto& r : server_.requests()) {
      if (r.path == "/health") continue;  // the board's limits, asked now and then
      out += r.path == "/report" ? 'R' : r.path == "/radar" ? 'Q' : '?';
    }
    return out;
  }
  std::vector<HttpRequest> of(const std::string& path) const {
    std::vector<HttpRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  HttpResponse radar_ = [] {
    HttpResponse r;
    r.body = R"({"peers":[],"memberCount":2})";
    return r;
  }();
  HttpServer server_;
};

class ReporterTest : public ::testing::Test {
 protected:
  ReporterTest()
      : repo_(make_repo(tmp_ / "proj")),
        state_(tmp_ / "config.json", Config{.url = board_.server().url(),
                                            .token = "tok-123",
                                            .user = "ana",
                                            .repo_path = repo_.string()}) {}

  static BoardClientOptions quick() {
    BoardClientOptions o;
    o.connect_timeout = 5s;
    o.request_timeout = 5s;
    return o;
  }

  void edit(const std::function<void(Config&)>& change) {
    ASSERT_TRUE(state_.settings.update(change));
  }
  void cycles(Reporter& reporter, int n) {
    for (int i = 0; i < n; ++i) reporter.run_cycle(state_, desktop_);
  }
  std::string last_tooltip() const { return desktop_.last_call_starting("tooltip "); }
  std::string last_title() const { return desktop_.last_call_starting("title "); }
  std::string last_image() const { return desktop_.last_call_starting("image "); }
  // A board that answers 413 to every report whose body holds `member` (its JSON key,
  // quoted) and takes every other; the bodies of all reports land in `reports_`.
  // `radar`: the radar's reply.
  void refuse_reports_holding(const std::string& member,
                              std::string radar = R"({"peers":[],"memberCount":2})") {
    board_.server().set_handler([this, key = "\"" + member + "\"", radar](const HttpRequest& r) {
      HttpResponse reply;
      if (r.path == "/report") {
        reports_.push_back(r.body);
        if (r.body.find(key) != std::string::npos) reply.status = 413;
      }
      if (r.path == "/radar") reply.body = radar;
      return reply;
    });
  }
  // A radar reply in which Bo changes a.txt and b.txt too.
  static constexpr const char* kBoChangesBoth =
      R"({"peers":[{"user":"bo","files":["a.txt","b.txt"]}],"memberCount":2})";

  TempDir tmp_;
  std::filesystem::path repo_;
  Board board_;
  AppState state_;
  RecordingDesktop desktop_;
  std::vector<std::string> reports_;
};

TEST_F(ReporterTest, FirstCycleReportsThenQueriesAndPublishes) {
  sh(repo_, "printf 'changed\\n' >> a.txt && touch new.txt");
  Reporter reporter(quick());
  reporter.run_cycle(state_, desktop_);

  EXPECT_EQ(board_.pattern(), "RQ");
  std::vector<HttpRequest> reqs;
  for (const auto& r : board_.server().requests()) {
    if (r.path != "/health") reqs.push_back(r);
  }
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  // No teammate is known to change these files yet: no lines leave.
  EXPECT_EQ(reqs[0].body, R"({"branch":"main","files":["a.txt","new.txt"],)"
                          R"("pathForm":"raw","repo":"proj","user":"ana"})");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/radar?user=ana&repo=proj");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok-123");
  for (const auto& r : reqs) EXPECT_EQ(r.target.find("tok-123"), std::string::npos);
  EXPECT_EQ(reporter.last_sent_signature(), "proj|main|a.txt\nnew.txt");

  const std::vector<std::string> published = {
      "image green",
      "title ",
      "tooltip kelvane \u00B7 \U0001F7E2 dry \u00B7 0/1 teammate(s) active",
      R"(event status {"count":0,"light":"green"})",
  };
  EXPECT_EQ(desktop_.calls(), published);
  EXPECT_EQ(state_.copy_status(), (StatusLight{Light::green, 0}));
}

TEST_F(ReporterTest, CyclesShowWhoChangesWhichFileAndNotifyOncePerNewPath) {
  sh(repo_, "printf 'changed\\n' >> a.txt && printf 'changed\\n' >> b.txt");
  Reporter reporter(quick());
  const std::string marno_a = R"({"user":"Marno","branch":"main","files":["a.txt"]})";
  board_.set_radar_body(R"({"memberCount":2,"peers":[)" + marno_a + "]}");
  cycles(reporter, 2);
  board_.set_radar_body(
      R"({"memberCount":2,"peers":[{"user":"Marno","branch":"dev","files":["a.txt","b.txt"]}]})");
  cycles(reporter, 2);
  edit([](Config& c) { c.notify = false; });
  board_.set_radar_body(R"({"memberCount":2,"peers":[{"user":"Ada","files":["zzz"]}]})");
  cycles(reporter, 1);
  board_.set_radar_body(R"({"memberCount":2,"peers":[)" + marno_a + "]}");
  cycles(reporter, 1);  // red again, but muted

  // A path shared anew is told in the cycle after, which reads its lines (and follows at
  // once in the loop), so that the notice can say whether the changes meet.
  const std::string dev =
      std::string("details a.txt \u2014 Marno (dev)\nb.txt \u2014 Marno (dev)") +
      "|a.txt \u2014 Marno (dev)|b.txt \u2014 Marno (dev)";
  const std::vector<std::string> expected = {
      "badge 1",
      "details a.txt \u2014 Marno (main)|a.txt \u2014 Marno (main)",
      "badge 1",
      "details a.txt \u2014 Marno (main)|a.txt \u2014 Marno (main)",
      "notify Marno is also changing a.txt",
      "badge 2",
      dev,
      "badge 2",
      dev,
      "notify Marno is also changing b.txt",
      "badge 1",
      "details Ada",
      "badge 1",
      "details a.txt \u2014 Marno (main)|a.txt \u2014 Marno (main)",
  };
  EXPECT_EQ(desktop_.extras(), expected);

  // Out of reach: no badge, no details.
  board_.server().stop();
  cycles(reporter, 1);
  EXPECT_EQ(desktop_.extras().at(expected.size()), "badge 0");
  EXPECT_EQ(desktop_.extras().back(), "details ");
}

TEST_F(ReporterTest, UnchangedCopyReportsInCycles1_17_33AndQueriesEveryCycle) {
  sh(repo_, "touch new.txt");
  Reporter reporter(quick());
  std::string expected;
  for (int cycle = 1; cycle <= 34; ++cycle) {
    reporter.run_cycle(state_, desktop_);
    expected += (cycle == 1 || cycle == 17 || cycle == 33) ? "RQ" : "Q";
  }
  EXPECT_EQ(board_.pattern(), expected);
  EXPECT_EQ(desktop_.events().size(), 34u);
  // One client, one connection for the loop's whole life.
  EXPECT_EQ(board_.server().connections_accepted(), 1u);
}

TEST_F(ReporterTest, ContentAndTokenChangesReportNextCycleButUserChangesDoNot) {
  sh(repo_, "touch new.txt secret.pem");
  Reporter reporter(quick());
  cycles(reporter, 2);
  ASSERT_EQ(board_.pattern(), "RQQ");

  struct Step {
    const char* name;
    std::function<void()> change;
    bool reports;
  };
  const std::vector<Step> steps = {
      {"branch change", [&] { sh(repo_, "git checkout -q -b feature"); }, true},
      {"nothing", [] {}, false},
      {"pattern hides a path", [&] { edit([](Config& c) { c.ignore = "*.pem"; }); }, true},
      {"pattern that hides nothing more", [&] { edit([](Config& c) { c.ignore = "*.pem, x"; }); },
       false},
      {"user alone", [&] { edit([](Config& c) { c.user = "bea"; }); }, false},
      // A new token (a rejoin, a rotation) may be a new member to the board: what the old
      // one was sent is sent again.
      {"token alone", [&] { edit([](Config& c) { c.token = "tok-456"; }); }, true},
      {"new file", [&] { sh(repo_, "touch other.txt"); }, true},
      {"file content only (same path list)", [&] { sh(repo_, "printf 'x\\n' >> other.txt"); },
       false},
      {"pattern reveals a path again", [&] { edit([](Config& c) { c.ignore.clear(); }); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    board_.server().clear_requests();
    step.change();
    reporter.run_cycle(state_, desktop_);
    EXPECT_EQ(board_.pattern(), step.reports ? "RQ" : "Q");
  }

  // The queries used the new user and token at once; the reports the current content.
  const auto queries = board_.of("/radar");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].target, "/radar?user=bea&repo=proj");
  EXPECT_EQ(queries[0].header("authorization"), "Bearer tok-456");
  const auto last = json::parse(board_.of("/report").at(0).body);
  EXPECT_EQ(last["branch"], "feature");
  EXPECT_EQ(last["user"], "bea");
  EXPECT_EQ(last["files"], json({"new.txt", "other.txt", "secret.pem"}));
}

TEST_F(ReporterTest, HiddenPathIsNeitherReportedNorCountedTowardRed) {
  sh(repo_, "touch notes.txt secret.pem");
  edit([](Config& c) { c.ignore = " *.pem , "; });
  board_.set_radar_body(
      R"({"memberCount":3,"peers":[{"user":"bea","files":["secret.pem"]},{"files":["x"]}]})");
  Reporter reporter(quick());
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(json::parse(board_.of("/report").at(0).body)["files"], json({"notes.txt"}));
  EXPECT_EQ(state_.copy_status(), (StatusLight{Light::yellow, 2}));
  EXPECT_EQ(last_title(), " 2");
  EXPECT_EQ(last_image(), "yellow");
  EXPECT_EQ(last_tooltip(),
            "kelvane \u00B7 \U0001F7E1 kelvane nearby \u00B7 2/2 teammate(s) active");

  board_.set_radar_body(R"({"memberCount":3,"peers":[{"files":["notes.txt","secret.pem"]}]})");
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(state_.copy_status(), (StatusLight{Light::red, 1}));
  EXPECT_EQ(last_title(), " 1");
  EXPECT_EQ(last_image(), "red");
  EXPECT_EQ(desktop_.events().back(), R"({"count":1,"light":"red"})");
}

TEST_F(ReporterTest, IncompleteSettingsSendNothingAndShowNotSetUpOnce) {
  const std::vector<std::pair<const char*, std::function<void(Config&)>>> cases = {
      {"no token", [](Config& c) { c.token.clear(); }},
      {"no working copy", [](Config& c) { c.repo_path.clear(); }},
      {"no user", [](Config& c) { c.user.clear(); }},
  };
  const std::vector<std::string> not_set_up = {
      "image grey",
      "title ",
      "tooltip kelvane \u00B7 not set up - open Settings to share or join a project",
      R"(event status {"count":0,"light":"offline",)"
      R"("reason":"not set up - open Settings to share or join a project"})",
  };
  Reporter reporter(quick());
  // A status with a count in the title, which must not stay up once idle.
  board_.set_radar_body(R"({"peers":[{"files":[]},{"files":[]}],"memberCount":3})");
  reporter.run_cycle(state_, desktop_);
  ASSERT_EQ(state_.copy_status(), (StatusLight{Light::yellow, 2}));
  ASSERT_EQ(last_title(), " 2");
  const Config complete = state_.settings.copy();
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    board_.server().clear_requests();
    desktop_.clear();
    edit(change);
    cycles(reporter, 3);
    // Nothing is sent, except that a dropped token is asked about once (was it refused?).
    EXPECT_EQ(board_.pattern(), std::string(name) == "no token" ? "Q" : "");
    EXPECT_EQ(desktop_.calls(), not_set_up);  // once, not every cycle
    EXPECT_EQ(state_.copy_status(), (StatusLight{Light::offline, 0}));

    // Another change of the incomplete settings shows it again.
    desktop_.clear();
    edit([](Config& c) { c.ignore += ",x"; });
    cycles(reporter, 2);
    EXPECT_EQ(desktop_.calls(), not_set_up);
    edit([&](Config& c) { c = complete; });
    reporter.run_cycle(state_, desktop_);
    EXPECT_EQ(state_.copy_status(), (StatusLight{Light::yellow, 2}));
  }
  // Back to complete settings: the content was sent before, so only the query goes out.
  board_.server().clear_requests();
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(board_.pattern(), "Q");
}

// Only a 2xx reply holding an object with a "peers" array gives a light; anything else is
// "offline" with a tooltip that says why.
TEST_F(ReporterTest, RepliesThatAreNoBoardAnswerGiveOfflineWithTheReason) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string tooltip;
    bool signed_out = false;
  };
  const std::string offline = "kelvane \u00B7 can't reach the server";
  const std::string signed_out =
      "kelvane \u00B7 signed out of this project - open Settings to join again";
  const std::string not_a_board =
      "kelvane \u00B7 " + board_.server().url() + " does not answer as a kelvane board";
  auto answer = [&](unsigned status, const std::string& body,
                    const std::string& type = "application/json") {
    return [this, status, body, type] {
      HttpResponse reply;
      reply.status = status;
      reply.body = body;
      reply.content_type = type;
      board_.set_radar(reply);
    };
  };
  std::string closed_url;
  {
    HttpServer gone;
    closed_url = gone.url();
  }
  const std::vector<Case> cases = {
      {"401", answer(401, R"({"error":"unknown token"})"), signed_out, true},
      {"403", answer(403, R"({"error":"revoked","memberCount":3,"peers":[]})"), signed_out, true},
      {"401 without a body", answer(401, ""), signed_out, true},
      {"500 with an error object", answer(500, R"({"error":"storage failed"})"),
       "kelvane \u00B7 board server error (HTTP 500)"},
      {"404 of a web server", answer(404, "<html>not found</html>", "text/html"),
       "kelvane \u00B7 board server error (HTTP 404)"},
      {"502 with peers", answer(502, R"({"peers":[]})"),
       "kelvane \u00B7 board server error (HTTP 502)"},
      {"HTML page", answer(200, "<html>welcome</html>", "text/html"), not_a_board},
      {"object without peers", answer(200, R"({"memberCount":3})"), not_a_board},
      {"peers not an array", answer(200, R"({"peers":{"files":["a.txt"]}})"), not_a_board},
      {"empty body", answer(200, ""), not_a_board},
      {"JSON but not an object", answer(200, "[1,2]"), not_a_board},
      {"JSON cut short", answer(200, R"({"peers":[{"files":["a.txt"]})"), not_a_board},
      {"body cut short in transit",
       [&] {
         HttpResponse reply;
         reply.body = R"({"peers":[{"files":["a.txt"]}],"memberCount":2})";
         reply.cut_body_at = 12;
         board_.set_radar(reply);
       },
       offline},
      {"server down", [&] { edit([&](Config& c) { c.url = closed_url; }); }, offline},
      {"server never answers",
       [&] {
         HttpResponse silent;
         silent.never_answer = true;
         board_.set_radar(silent);
       },
       offline},
      {"empty url", [&] { edit([](Config& c) { c.url.clear(); }); }, offline},
      {"url without scheme",
       [&] {
         edit([&](Config& c) { c.url = "127.0.0.1:" + std::to_string(board_.server().port()); });
       },
       offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config before = state_.settings.copy();
    // A red status first, so that every field visibly changes.
    board_.set_radar_body(R"({"peers":[{"files":["a.txt"]}],"memberCount":2})");
    sh(repo_, "printf 'x\\n' >> a.txt");
    Reporter reporter([] {
      BoardClientOptions o;
      o.connect_timeout = 2s;
      o.request_timeout = 2s;
      return o;
    }());
    reporter.run_cycle(state_, desktop_);
    ASSERT_EQ(state_.copy_status(), (StatusLight{Light::red, 1}));

    c.arrange();
    desktop_.clear();
    const auto start = std::chrono::steady_clock::now();
    reporter.run_cycle(state_, desktop_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const StatusLight expected{Light::offline, 0, c.signed_out};
    EXPECT_EQ(state_.copy_status(), expected);
    EXPECT_EQ(last_tooltip(), c.tooltip);
    EXPECT_EQ(last_image(), "grey");
    EXPECT_EQ(last_title(), "");
    // The page is told why, in the tooltip's words.
    EXPECT_EQ(desktop_.events(),
              std::vector<std::string>{status_to_json(expected, grey_reason(c.tooltip)).dump()});
    EXPECT_EQ(state_.copy_status_and_reason().second, grey_reason(c.tooltip));
    edit([&](Config& cfg) { cfg = before; });
    board_.set_radar_body(R"({"peers":[],"memberCount":2})");
  }
}

TEST_F(ReporterTest, BoardAnswerWithoutMemberCountStillGivesALight) {
  board_.set_radar_body(R"({"peers":[]})");
  Reporter reporter(quick());
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(state_.copy_status(), (StatusLight{Light::green, 0}));
  EXPECT_EQ(last_tooltip(), "kelvane");
  EXPECT_EQ(last_image(), "green");
}

// A refusal that arrives after the page saved another token is not about that token.
TEST_F(ReporterTest, RefusalOfATokenReplacedMeanwhileIsNotPublished) {
  board_.server().set_handler([&](const HttpRequest& r) {
    HttpResponse reply;
    if (r.path == "/radar") {
      edit([](Config& c) { c.token = "tok-new"; });
      reply.status = 401;
    }
    return reply;
  });
  Reporter reporter(quick());
  reporter.run_cycle(state_, desktop_);
  EXPECT_TRUE(desktop_.calls().empty());
  EXPECT_EQ(state_.copy_status(), StatusLight{});
}

// The page signs out after a refusal (clearing the token); the tray keeps saying why until
// a project is set up again, while a voluntary switch reads "not set up".
TEST_F(ReporterTest, ASignOutStaysSaidAfterThePageClearsTheToken) {
  const std::string signed_out =
      "kelvane \u00B7 signed out of this project - open Settings to join again";
  const std::string not_set_up =
      "kelvane \u00B7 not set up - open Settings to share or join a project";
  HttpResponse refused;
  refused.status = 401;
  board_.set_radar(refused);
  Reporter reporter(quick());
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(last_tooltip(), signed_out);
  edit([](Config& c) { c.token.clear(); });
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(last_tooltip(), signed_out);
  EXPECT_EQ(state_.copy_status().light, Light::offline);

  board_.set_radar_body(R"({"peers":[]})");
  edit([](Config& c) { c.token = "tok-2"; });
  reporter.run_cycle(state_, desktop_);
  edit([](Config& c) { c.token.clear(); });
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(last_tooltip(), not_set_up);
}

// The settings page met the refusal before the tray did and cleared the token: the
// dropped token is asked about once, so the tray still says why.
TEST_F(ReporterTest, ATokenDroppedByThePageAfterARefusalReadsSignedOut) {
  board_.set_radar_body(R"({"peers":[]})");
  Reporter reporter(quick());
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(state_.copy_status().light, Light::green);
  HttpResponse refused;
  refused.status = 403;
  board_.set_radar(refused);
  edit([](Config& c) { c.token.clear(); });
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(last_tooltip(),
            "kelvane \u00B7 signed out of this project - open Settings to join again");
  EXPECT_EQ(state_.copy_status().light, Light::offline);
  // Asked once: idle cycles after it send nothing.
  const auto asked = board_.server().requests().size();
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(board_.server().requests().size(), asked);
}

// A removal is told in the tooltip, the menu's first line and one notification; the cycles
// after it, and the page clearing the token, tell nobody again. Only a new sign-in that is
// refused in turn is told again.
TEST_F(ReporterTest, ARemovalIsToldOnceUntilTheNextSignIn) {
  const std::string removed = "kelvane \u00B7 removed from proj - open Settings to join again";
  const auto notices = [&] {
    std::vector<std::string> out;
    for (const auto& e : desktop_.extras()) {
      if (e.starts_with("notify ")) out.push_back(e.substr(7));
    }
    return out;
  };
  const auto menu = [&] {
    std::string last;
    for (const auto& e : desktop_.extras()) {
      if (e.starts_with("details ")) last = e.substr(8);
    }
    return last;
  };
  HttpResponse refused;
  refused.status = 401;
  refused.body = R"({"error":"removed from this project"})";
  Reporter reporter(quick());
  reporter.run_cycle(state_, desktop_);
  ASSERT_EQ(state_.copy_status().light, Light::green);

  board_.set_radar(refused);
  cycles(reporter, 3);
  EXPECT_EQ(state_.copy_status(), (StatusLight{Light::offline, 0, true, true}));
  EXPECT_EQ(last_tooltip(), removed);
  EXPECT_EQ(last_image(), "grey");
  EXPECT_EQ(menu(), "|" + removed) << "no body, one menu line";
  EXPECT_EQ(notices(), std::vector<std::string>{removed});
  EXPECT_EQ(desktop_.last_call_starting("event status "),
            R"({"count":0,"light":"offline","signed_out":true,"removed":true,)"
            R"("reason":"removed from proj - open Settings to join again"})");

  // The page signs out: the tray keeps saying why, and tells nobody again.
  edit([](Config& c) { c.token.clear(); });
  cycles(reporter, 2);
  EXPECT_EQ(last_tooltip(), removed);
  EXPECT_EQ(menu(), "|" + removed);
  EXPECT_EQ(notices().size(), 1u);

  // A new project joined: its light, no line of the old refusal; then removed from it too.
  board_.set_radar_body(R"({"peers":[]})");
  edit([](Config& c) { c.token = "tok-2"; });
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(state_.copy_status().light, Light::green);
  EXPECT_EQ(menu(), "");
  board_.set_radar(refused);
  cycles(reporter, 2);
  EXPECT_EQ(notices(), (std::vector<std::string>{removed, removed}));
}

// A plain sign-out reads as such in all three places; a user who turned notifications off
// gets the tooltip and the menu line without one. A board away for a cycle in between is no
// new sign-out.
TEST_F(ReporterTest, ASignOutIsToldOnceAndOnlyToThoseWhoWantNotifications) {
  const std::string signed_out =
      "kelvane \u00B7 signed out of this project - open Settings to join again";
  HttpResponse refused;
  refused.status = 401;
  refused.body = R"({"error":"unknown token"})";
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "notifications on" : "notifications off");
    const auto earlier = desktop_.extras().size();
    edit([&](Config& c) {
      c.notify = wanted;
      c.token = wanted ? "tok-on" : "tok-off";
    });
    board_.set_radar(refused);
    Reporter reporter(quick());
    cycles(reporter, 2);
    HttpResponse down;
    down.status = 503;
    board_.set_radar(down);
    reporter.run_cycle(state_, desktop_);
    board_.set_radar(refused);
    reporter.run_cycle(state_, desktop_);
    EXPECT_EQ(last_tooltip(), signed_out);
    EXPECT_EQ(state_.copy_status(), (StatusLight{Light::offline, 0, true, false}));
    const auto extras = desktop_.extras();
    EXPECT_EQ(extras.back(), "details |" + signed_out);
    const auto told = std::count(extras.begin() + static_cast<std::ptrdiff_t>(earlier),
                                 extras.end(), "notify " + signed_out);
    EXPECT_EQ(told, wanted ? 1 : 0);
  }
}

TEST_F(ReporterTest, FailedReportIsSentAgainNextCycle) {
  sh(repo_, "touch new.txt");
  struct Case {
    const char* name;
    HttpResponse failure;
    std::string note;
  };
  HttpResponse too_large;
  too_large.status = 413;
  HttpResponse refused;
  refused.status = 500;
  HttpResponse silent;
  silent.never_answer = true;
  const std::vector<Case> cases = {
      {"413", too_large, "HTTP 413"},
      {"500", refused, "HTTP 500"},
      {"no reply", silent, "no connection"},
  };
  const std::string dry = "kelvane \u00B7 \U0001F7E2 dry \u00B7 0/1 teammate(s) active";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board_.server().clear_requests();
    int failures_left = 2;
    board_.server().set_handler([&](const HttpRequest& r) {
      if (r.path == "/report" && failures_left > 0) {
        --failures_left;
        return c.failure;
      }
      HttpResponse reply;
      if (r.path == "/radar") reply.body = R"({"peers":[],"memberCount":2})";
      return reply;
    });
    BoardClientOptions o = quick();
    o.request_timeout = 1s;
    Reporter reporter(o);
    reporter.run_cycle(state_, desktop_);
    EXPECT_EQ(reporter.last_sent_signature(), "");
    // The radar works, so the light shows, and says that the changes are not getting through.
    EXPECT_EQ(state_.copy_status(), (StatusLight{Light::green, 0}));
    EXPECT_EQ(last_tooltip(),
              dry + " \u00B7 your changes are not reaching the board (" + c.note + ")");
    reporter.run_cycle(state_, desktop_);
    reporter.run_cycle(state_, desktop_);  // this one gets through
    EXPECT_EQ(reporter.last_sent_signature(), "proj|main|new.txt");
    EXPECT_EQ(last_tooltip(), dry);
    reporter.run_cycle(state_, desktop_);
    EXPECT_EQ(board_.pattern(), "RQRQRQQ");
    const auto reports = board_.of("/report");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].body, reports[0].body);
  }
}

TEST_F(ReporterTest, FailedHeartbeatIsSentAgainNextCycle) {
  int fail_report = 0;
  board_.server().set_handler([&](const HttpRequest& r) {
    HttpResponse reply;
    if (r.path == "/report" && fail_report > 0) {
      --fail_report;
      reply.status = 503;
    }
    if (r.path == "/radar") reply.body = R"({"peers":[]})";
    return reply;
  });
  Reporter reporter(quick());
  cycles(reporter, 16);  // reports in cycle 1; the heartbeat is due in cycle 17
  fail_report = 1;
  board_.server().clear_requests();
  cycles(reporter, 3);
  EXPECT_EQ(board_.pattern(), "RQRQQ");
  EXPECT_EQ(reporter.unchanged_cycles(), 1u);
}

TEST_F(ReporterTest, ReportDueWhileOfflineIsSentOnceTheServerIsBack) {
  HttpResponse silent;
  silent.never_answer = true;
  board_.server().set_handler([&](const HttpRequest&) { return silent; });
  BoardClientOptions o;
  o.connect_timeout = 2s;
  o.request_timeout = 2s;
  Reporter reporter(o);
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(state_.copy_status().light, Light::offline);
  EXPECT_EQ(last_image(), "grey");
  EXPECT_EQ(last_tooltip(), "kelvane \u00B7 can't reach the server");

  board_.server().set_handler([](const HttpRequest& r) {
    HttpResponse reply;
    if (r.path == "/radar") reply.body = R"({"peers":[]})";
    return reply;
  });
  board_.server().clear_requests();
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(board_.pattern(), "RQ");
  EXPECT_EQ(state_.copy_status(), (StatusLight{Light::green, 0}));
  EXPECT_EQ(last_image(), "green");
  EXPECT_EQ(last_tooltip(), "kelvane");
}

TEST_F(ReporterTest, HttpsServerWhoseCertificateDoesNotVerifyGivesOffline) {
  testing::TestCa ca(tmp_ / "ca");
  const auto answer = [](const HttpRequest&) {
    HttpResponse a;
    a.body = R"({"peers":[{"files":[]}],"memberCount":2})";
    return a;
  };
  HttpServer trusted(answer, ca.issue("board", {"IP:127.0.0.1"}));
  HttpServer untrusted(answer, ca.self_signed("rogue", {"IP:127.0.0.1"}));
  BoardClientOptions o = quick();
  o.test_only_ca_file = ca.ca_certificate().string();

  edit([&](Config& c) { c.url = trusted.url(); });
  Reporter reporter(o);
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(state_.copy_status(), (StatusLight{Light::yellow, 1}));
  EXPECT_EQ(trusted.request_count(), 3u);  // the limits, the report, the radar

  edit([&](Config& c) { c.url = untrusted.url(); });
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(state_.copy_status(), (StatusLight{Light::offline, 0}));
  EXPECT_EQ(last_tooltip(), "kelvane \u00B7 can't reach the server");
  EXPECT_EQ(last_image(), "grey");
  EXPECT_EQ(untrusted.request_count(), 0u);

  // By default only the system's trust store counts: the test authority is unknown there.
  edit([&](Config& c) { c.url = trusted.url(); });
  Reporter with_system_store(quick());
  with_system_store.run_cycle(state_, desktop_);
  EXPECT_EQ(state_.copy_status(), (StatusLight{Light::offline, 0}));
  EXPECT_EQ(trusted.request_count(), 3u);
}

TEST_F(ReporterTest, TrailingSlashesGiveTheSameRequests) {
  sh(repo_, "touch new.txt");
  std::vector<std::vector<std::string>> seen;
  for (const std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    board_.server().clear_requests();
    edit([&](Config& c) { c.url = board_.server().url() + suffix; });
    Reporter reporter(quick());
    reporter.run_cycle(state_, desktop_);
    std::vector<std::string> requests;
    for (const auto& r : board_.server().requests()) {
      requests.push_back(r.method + " " + r.target + " " + r.body);
    }
    seen.push_back(requests);
  }
  ASSERT_EQ(seen[0].size(), 3u);  // the limits, the report, the radar
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
}

TEST_F(ReporterTest, UserNameIsEncodedInTheQueryAndSentUnchangedInTheBody) {
  const auto folder = make_repo(tmp_ / "my r\u00e9po");
  edit([&](Config& c) {
    c.user = "Ana Mar\u00eda O'Neil";
    c.repo_path = folder.string();
  });
  Reporter reporter(quick());
  reporter.run_cycle(state_, desktop_);
  const auto reports = board_.of("/report");
  const auto queries = board_.of("/radar");
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].target, "/radar?user=Ana%20Mar%C3%ADa%20O%27Neil&repo=my%20r%C3%A9po");
  const auto body = json::parse(reports[0].body);
  EXPECT_EQ(body["user"], "Ana Mar\u00eda O'Neil");
  EXPECT_EQ(body["repo"], "my r\u00e9po");
  EXPECT_NE(reports[0].body.find("Mar\u00eda"), std::string::npos);  // raw UTF-8, not \u escapes
}

TEST_F(ReporterTest, ThousandsOfPathsAreSentWhole) {
  sh(repo_, "mkdir many && cd many && seq -f 'f%04g.txt' 1 5000 | xargs touch");
  Reporter reporter(quick());
  reporter.run_cycle(state_, desktop_);
  const auto reports = board_.of("/report");
  ASSERT_EQ(reports.size(), 1u);
  const auto files = json::parse(reports[0].body)["files"];
  ASSERT_EQ(files.size(), 5000u);
  EXPECT_EQ(files.front(), "many/f0001.txt");
  EXPECT_EQ(files.back(), "many/f5000.txt");
}

// A cycle in which git fails or is stopped at its time limit sends no report (the board
// keeps the last full list) and still shows a light, judged by the last full list.
TEST_F(ReporterTest, CycleWhoseGitFailsOrHangsSendsNoReportButStillQueries) {
  sh(repo_, "touch new.txt");
  board_.set_radar_body(R"({"peers":[{"files":["new.txt"]}],"memberCount":2})");
  Reporter reporter(quick(), 500ms);
  reporter.run_cycle(state_, desktop_);
  ASSERT_EQ(board_.pattern(), "RQ");
  ASSERT_EQ(reporter.last_sent_signature(), "proj|main|new.txt");
  sh(repo_, "touch other.pem");  // a report is due from now on
  edit([](Config& c) { c.ignore = "*.pem"; });
  sh(repo_, "touch other.txt");

  // `$cmd` is the git command asked for, whatever options come before it.
  const std::string find =
      "for a; do case \"$a\" in status|rev-parse|config) cmd=$a; break;; esac; done; ";
  const std::string pass_on = " esac; exec /usr/bin/git \"$@\"";
  struct Case {
    const char* name;
    std::string script;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {"status refuses the repository",
       find +
           "case \"$cmd\" in status) echo \"fatal: detected dubious ownership in repository at "
           "'/srv/app'\" >&2; exit 128;;" +
           pass_on,
       "kelvane \u00B7 git: detected dubious ownership in repository at '/srv/app'"},
      {"status stuck in the middle of a name",
       find + "case \"$cmd\" in status) printf '? other.p'; sleep 30;;" + pass_on,
       "kelvane \u00B7 git: did not finish within its time limit and was stopped"},
      {"git fails without a word", "exit 3", "kelvane \u00B7 git: failed with exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGit fake(c.script);
    board_.server().clear_requests();
    desktop_.clear();
    reporter.run_cycle(state_, desktop_);
    // No report, but the radar is asked so that the member stays present; the light is
    // never an all-clear, and says why.
    EXPECT_EQ(board_.pattern(), "Q");
    EXPECT_EQ(reporter.last_sent_signature(), "proj|main|new.txt");
    EXPECT_EQ(state_.copy_status(), (StatusLight{Light::offline, 0}));
    EXPECT_EQ(last_tooltip(), c.tooltip);
    EXPECT_EQ(desktop_.events().size(), 1u);
  }
  board_.server().clear_requests();
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(board_.pattern(), "RQ");
  EXPECT_EQ(json::parse(board_.of("/report").at(0).body)["files"], json({"new.txt", "other.txt"}));
  EXPECT_EQ(state_.copy_status(), (StatusLight{Light::red, 1}));
}

// What the board says of its limits shapes the report; what it refuses is shown in its words.
TEST_F(ReporterTest, BoardLimitsFoldAndCutTheReportAndRefusalsShowTheirReason) {
  sh(repo_,
     "printf 'changed\\n' >> a.txt && mkdir -p deps/x deps/y && touch deps/x/1 deps/x/2 "
     "deps/y/3 top.txt");
  HttpResponse health;
  health.body = R"({"service":"kelvane-board","maxReportPaths":3,"maxPathBytes":1024})";
  std::atomic<bool> refuse = false;
  board_.server().set_handler([&](const HttpRequest& r) {
    HttpResponse reply;
    if (r.path == "/health") return health;
    if (r.path == "/report" && refuse) {
      reply.status = 413;
      reply.body = R"({"error":"a report may list at most 3 paths"})";
    }
    if (r.path == "/radar") reply.body = R"({"peers":[],"memberCount":2})";
    return reply;
  });
  Reporter reporter(quick());
  reporter.run_cycle(state_, desktop_);
  // Five changed paths, three allowed: untracked files fold into their folder.
  auto reports = board_.of("/report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::parse(reports[0].body)["files"], json({"a.txt", "deps/", "top.txt"}));
  EXPECT_EQ(last_tooltip(), "kelvane \u00B7 \U0001F7E2 dry \u00B7 0/1 teammate(s) active");

  // Refused: the board's own words, and the report goes again next cycle.
  refuse = true;
  sh(repo_, "printf 'more\\n' >> b.txt");
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(last_tooltip(),
            "kelvane \u00B7 \U0001F7E2 dry \u00B7 0/1 teammate(s) active \u00B7 "
            "your changes are not reaching the board (a report may list at most 3 "
            "paths) \u00B7 reporting 3 of 6 changed paths");
  refuse = false;

  // Still too many after folding: the first ones, and the tooltip says so.
  Reporter strict(quick());
  health.body = R"({"maxReportPaths":2})";
  board_.server().clear_requests();
  strict.run_cycle(state_, desktop_);
  reports = board_.of("/report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::parse(reports[0].body)["files"], json({"a.txt", "b.txt"}));
  EXPECT_EQ(last_tooltip(),
            "kelvane \u00B7 \U0001F7E2 dry \u00B7 0/1 teammate(s) active \u00B7 "
            "reporting 2 of 6 changed paths");
}

// A board that does not know which paths are committed may refuse the longer report: it
// gets the same report without them.
TEST_F(ReporterTest, ReportWithCommittedPathsIsSentAgainWithoutThemWhenRefused) {
  const auto remote = tmp_ / "remote.git";
  sh(repo_, "git clone -q --bare . '" + remote.string() + "' && git remote add origin '" +
                remote.string() +
                "' && git fetch -q origin && git remote set-head origin main && "
                "printf 'later\\n' >> b.txt && git commit -q -am later && touch new.txt");
  auto& bodies = reports_;
  // The first report is taken (a board that changed hands since, say); every later one
  // that holds "committed" is refused.
  board_.server().set_handler([&](const HttpRequest& r) {
    HttpResponse reply;
    if (r.path == "/report") {
      bodies.push_back(r.body);
      if (bodies.size() > 1 && r.body.find("\"committed\"") != std::string::npos) {
        reply.status = 413;
      }
    }
    if (r.path == "/radar") reply.body = kBoChangesBoth;
    return reply;
  });
  Reporter reporter(quick());
  // The first cycle learns that Bo changes b.txt too; the second reads its lines.
  reporter.run_cycle(state_, desktop_);
  ASSERT_EQ(bodies.size(), 1u);
  bodies.clear();
  bodies.push_back("{}");  // keeps the count of reports past the first
  reporter.run_cycle(state_, desktop_);
  bodies.erase(bodies.begin());
  // With changed lines, then without them (refused as well: the lines were not the
  // reason), then without the committed list.
  ASSERT_EQ(bodies.size(), 3u);
  const auto first = json::parse(bodies[0]);
  EXPECT_EQ(first["files"], json({"b.txt", "new.txt"}));
  EXPECT_EQ(first["committed"], json({"b.txt"}));
  EXPECT_TRUE(first.contains("lines"));
  EXPECT_FALSE(json::parse(bodies[1]).contains("lines"));
  const auto last = json::parse(bodies[2]);
  EXPECT_EQ(last["files"], json({"b.txt", "new.txt"}));
  EXPECT_FALSE(last.contains("committed"));
  // The board took it: nothing more to say, and no more committed lists for this board,
  // which still gets changed lines.
  EXPECT_THAT(last_tooltip(), ::testing::Not(::testing::HasSubstr("not reaching")));
  sh(repo_, "touch another.txt");
  reporter.run_cycle(state_, desktop_);
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_FALSE(json::parse(bodies[3]).contains("committed"));
  EXPECT_TRUE(json::parse(bodies[3]).contains("lines"));
}

// A board that limits reports (429 with Retry-After): the report waits for the pause the
// board asked for instead of being sent again every cycle, and a short pause is not a
// problem the tooltip tells of.
TEST_F(ReporterTest, ARateLimitedReportWaitsForTheBoardsPause) {
  sh(repo_, "touch new.txt");
  int reports = 0;
  board_.server().set_handler([&](const HttpRequest& r) {
    HttpResponse reply;
    if (r.path == "/report" && ++reports == 1) {
      reply.status = 429;
      reply.body = R"({"error":"too many reports"})";
      reply.headers = {{"Retry-After", "3600"}};
    }
    if (r.path == "/radar") reply.body = R"({"peers":[],"memberCount":2})";
    return reply;
  });
  Reporter reporter(quick());
  reporter.run_cycle(state_, desktop_);
  EXPECT_EQ(board_.pattern(), "RQ");
  EXPECT_EQ(last_tooltip(), "kelvane \u00B7 \U0001F7E2 dry \u00B7 0/1 teammate(s) active");
  cycles(reporter, 2);
  EXPECT_EQ(board_.pattern(), "RQQQ") << "no report before the board's pause is over";
  EXPECT_EQ(reporter.last_sent_signature(), "");
}

// Lines leave only for the files a teammate changes too, from the cycle right after the
// radar told of them; the verdict shows then.
TEST_F(ReporterTest, LinesOnlyOfSharedFilesAndFromTheNextCycle) {
  sh(repo_, "printf 'changed\\n' >> a.txt && printf 'changed\\n' >> b.txt");
  auto blob = git(repo_, {"rev-parse", "HEAD:a.txt"});
  ASSERT_TRUE(blob);
  const std::string base = blob->substr(0, 40);
  refuse_reports_holding("nothing", R"({"peers":[{"user":"bo","files":["a.txt"],"lines":)"
                                    R"({"a.txt":{"base":")" +
                                        base + R"(","ranges":[[2,2]]}}}],"memberCount":2})");
  Reporter reporter(quick());
  reporter.run_cycle(state_, desktop_);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_FALSE(json::parse(reports_[0]).contains("lines"));
  EXPECT_EQ(last_tooltip().find("conflict likely"), std::string::npos);
  reporter.run_cycle(state_, desktop_);
  ASSERT_EQ(reports_.size(), 2u);
  const auto lines = json::parse(reports_[1])["lines"];
  ASSERT_EQ(lines.size(), 1u) << "b.txt is nobody else's: its lines stay here";
  EXPECT_EQ(lines["a.txt"]["base"], base);
  EXPECT_EQ(lines["a.txt"]["ranges"], json::parse("[[2,2]]"));
  EXPECT_EQ(lines["a.txt"]["result"].get<std::string>().size(), 40u);
  const auto extras = desktop_.extras();
  EXPECT_TRUE(std::any_of(extras.begin(), extras.end(), [](const std::string& e) {
    return e.starts_with("details a.txt \u2014 bo, line 2 (conflict likely)");
  })) << ::testing::PrintToString(extras);
}

// A board that does not know changed lines gets the paths alone from the first refusal on;
// settings that keep line numbers private never send them.
TEST_F(ReporterTest, ChangedLinesTravelOnlyToBoardsThatTakeThemAndOnlyWhenShared) {
  sh(repo_, "printf 'changed\\n' >> a.txt");
  refuse_reports_holding("lines", kBoChangesBoth);
  auto& bodies = reports_;
  Reporter reporter(quick());
  // Only the lines of a file a teammate changes too ever leave: the first report, sent
  // before the radar told of Bo, has none.
  reporter.run_cycle(state_, desktop_);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(json::parse(bodies[0]).contains("lines"));
  bodies.clear();
  reporter.run_cycle(state_, desktop_);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(json::parse(bodies[0])["lines"]["a.txt"]["ranges"], json::parse("[[2,2]]"));
  EXPECT_FALSE(json::parse(bodies[1]).contains("lines"));
  EXPECT_THAT(last_tooltip(), ::testing::Not(::testing::HasSubstr("not reaching")));
  sh(repo_, "printf 'again\\n' >> a.txt");
  reporter.run_cycle(state_, desktop_);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_FALSE(json::parse(bodies[2]).contains("lines")) << "asked once per board";

  // Kept private: never sent, to any board.
  ASSERT_TRUE(state_.settings.update([](Config& c) { c.share_lines = false; }));
  board_.server().set_handler([&](const HttpRequest& r) {
    HttpResponse reply;
    if (r.path == "/report") bodies.push_back(r.body);
    if (r.path == "/radar") reply.body = kBoChangesBoth;
    return reply;
  });
  Reporter private_lines(quick());
  private_lines.run_cycle(state_, desktop_);
  sh(repo_, "printf 'more\\n' >> a.txt");
  private_lines.run_cycle(state_, desktop_);
  ASSERT_GE(bodies.size(), 4u);
  for (std::size_t i = 3; i < bodies.size(); ++i) {
    EXPECT_FALSE(json::parse(bodies[i]).contains("lines"));
  }
}

// The loop itself: pauses after every cycle, idle ones included, and survives a shell
// that throws.
TEST_F(ReporterTest, LoopPausesAfterEveryCycle) {
  desktop_.show_throws = true;
  std::vector<std::chrono::milliseconds> pauses;
  ReporterOptions options;
  options.client = quick();
  options.max_cycles = 4;
  options.pause = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    if (pauses.size() == 2) edit([](Config& c) { c.token.clear(); });
    if (pauses.size() == 3) throw std::runtime_error("timer failed");
  };
  options.cycle_pause = 20ms;  // what a thrown pause falls back to
  reporter_loop(state_, desktop_, options);
  EXPECT_EQ(pauses.size(), 4u);
  for (auto d : pauses) EXPECT_EQ(d, 20ms);
  // The dropped token is asked about once (the last Q).
  EXPECT_EQ(board_.pattern(), "RQQQ");
  // Two cycles' lights, then "not set up" once for the two idle cycles.
  EXPECT_EQ(desktop_.events().size(), 3u);
  EXPECT_EQ(ReporterOptions{}.cycle_pause, 20s);
}

// The application stops its loop when it quits: a stop ends the pause at once, so the
// join below returns long before the hour is up.
TEST_F(ReporterTest, AStopCutsThePauseShortAndEndsTheLoop) {
  ReporterOptions options;
  options.client = quick();
  options.cycle_pause = std::chrono::hours(1);
  std::jthread loop(
      [&](const std::stop_token& stop) { reporter_loop(state_, desktop_, options, stop); });
  for (int i = 0; i < 600 && desktop_.events().empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(desktop_.events().size(), 1u) << "the first cycle published its status";
  loop.request_stop();
  loop.join();
  EXPECT_EQ(board_.pattern(), "RQ") << "one cycle, then the pause, cut short";
}

// The loop on a thread of its own, stopped when the test ends.
class RunningLoop {
 public:
  RunningLoop(AppState& state, Desktop& desktop, const ReporterOptions& options)
      : thread_([&state, &desktop, options](const std::stop_token& stop) {
          reporter_loop(state, desktop, options, stop);
        }) {}
  // Returns how long the loop took to end.
  std::chrono::steady_clock::duration stop() {
    const auto asked = std::chrono::steady_clock::now();
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return std::chrono::steady_clock::now() - asked;
  }

 private:
  std::jthread thread_;
};

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class WatchingLoopTest : public ReporterTest {
 protected:
  ReporterOptions loop_options(std::chrono::milliseconds pause = std::chrono::hours(1)) {
    ReporterOptions options;
    options.client = quick();
    options.cycle_pause = pause;
    return options;
  }
  // Starts the loop and waits for its start to be over: the first cycle, and the one that
  // reads again what changed while the watch was being set up. Then nothing is pending.
  std::unique_ptr<RunningLoop> start(const ReporterOptions& options) {
    auto loop = std::make_unique<RunningLoop>(state_, desktop_, options);
    EXPECT_TRUE(eventually([&] { return board_.pattern() == "RQQ"; })) << board_.pattern();
    board_.server().clear_requests();
    return loop;
  }
  std::vector<std::string> radar_targets() const {
    std::vector<std::string> out;
    for (const auto& r : board_.of("/radar")) out.push_back(r.target);
    return out;
  }
};

TEST_F(WatchingLoopTest, AWriteStartsACycleAndABurstOfWritesMakesOneReport) {
  auto loop = start(loop_options());
  auto wrote = std::chrono::steady_clock::now();
  sh(repo_, "printf 'x\\n' > fresh.txt");
  ASSERT_TRUE(eventually([&] { return !board_.of("/report").empty(); }));
  // Well before the hour's pause is over: about a second after the write.
  EXPECT_LT(std::chrono::steady_clock::now() - wrote, 2s);
  EXPECT_EQ(json::parse(board_.of("/report").at(0).body)["files"], json({"fresh.txt"}));

  // Twenty new files in a second: one cycle once they settle, one report with all of them.
  ASSERT_TRUE(eventually([&] { return board_.pattern() == "RQ"; }));
  board_.server().clear_requests();
  json files = json::array();
  for (int i = 10; i < 30; ++i) {
    const std::string name = "burst" + std::to_string(i) + ".txt";
    sh(repo_, "printf 'x\\n' > " + name);
    files.push_back(name);
    std::this_thread::sleep_for(50ms);
  }
  files.push_back("fresh.txt");
  ASSERT_TRUE(eventually([&] { return !board_.of("/report").empty(); }));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(board_.pattern(), "RQ");
  EXPECT_EQ(json::parse(board_.of("/report").at(0).body)["files"], files);
  loop->stop();
}

TEST_F(WatchingLoopTest, ChangesGitIgnoresStartNoCycle) {
  sh(repo_,
     "printf 'build/\\n*.log\\n' > .gitignore && git add .gitignore && git commit -q -m ignore "
     "&& mkdir -p build/obj && touch run.log");
  auto loop = start(loop_options());
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    sh(repo_, "touch build/obj/f" + n + ".o && mkdir -p build/d" + n + " && printf x >> run.log");
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(board_.server().request_count(), 0u);

  sh(repo_, "touch seen.txt");
  ASSERT_TRUE(eventually([&] { return !board_.of("/report").empty(); }));
  EXPECT_EQ(json::parse(board_.of("/report").at(0).body)["files"], json({"seen.txt"}));
  loop->stop();
}

// Without a watch nothing tells a change: git is read every cycle, and that is said once.
TEST_F(WatchingLoopTest, RunningOutOfWatchesFallsBackToReadingEveryCycle) {
  ReporterOptions limited = loop_options();
  limited.watch.add_watch = [](int, const char*, std::uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  configure_log({{}, true});  // the log, mirrored to standard error
  ::testing::internal::CaptureStderr();
  Reporter reporter(limited);
  cycles(reporter, 4);
  const std::string said = ::testing::internal::GetCapturedStderr();
  configure_log({});
  EXPECT_EQ(reporter.git_reads(), 4u);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("max_user_watches"), std::string::npos) << said;
  EXPECT_NE(said.find(repo_.filename().string()), std::string::npos) << said;

  // Watched: read at first, once more for what changed while the watch was set up, then
  // only after a change: however long nothing changes, git is not read again.
  Reporter reader(loop_options());
  cycles(reader, 4);
  EXPECT_EQ(reader.git_reads(), 2u);
  sh(repo_, "printf 'x\\n' >> a.txt");
  cycles(reader, 3);
  EXPECT_EQ(reader.git_reads(), 3u);
  cycles(reader, 6);
  EXPECT_EQ(reader.git_reads(), 3u);
}

// A board without versions cannot hold a question: it is asked again after the pause.
TEST_F(WatchingLoopTest, ABoardWithoutVersionsIsAskedAfterEachPause) {
  auto loop = std::make_unique<RunningLoop>(state_, desktop_, loop_options(500ms));
  std::this_thread::sleep_for(3s);
  loop->stop();
  const auto targets = radar_targets();
  EXPECT_GE(targets.size(), 3u);
  EXPECT_LE(targets.size(), 8u);
  for (const auto& t : targets) EXPECT_EQ(t, "/radar?user=ana&repo=proj");
}

// The held question carries the version of the reply shown; each reply shows at once, and
// the next question waits on the version it brought.
TEST_F(WatchingLoopTest, ABoardWithVersionsHoldsTheQuestionAndGetsItsVersionBack) {
  sh(repo_, "printf 'changed\\n' >> a.txt");
  // Lines kept private: a shared file's lines would be a report of their own.
  edit([](Config& c) { c.share_lines = false; });
  std::atomic<int> held = 0;
  board_.server().set_handler([&](const HttpRequest& r) {
    HttpResponse reply;
    if (r.path != "/radar") return reply;
    if (r.query.find("wait=") == std::string::npos) {
      reply.body = R"({"peers":[],"memberCount":2,"version":"v 1"})";
      return reply;
    }
    const int n = ++held;
    reply.delay = 300ms;
    reply.body = R"({"memberCount":2,"version":"v)" + std::to_string(n + 1) +
                 R"(","peers":[{"user":"Marno","files":[)" + (n % 2 == 1 ? R"("a.txt")" : "") +
                 "]}]}";
    return reply;
  });
  RunningLoop loop(state_, desktop_, loop_options());
  ASSERT_TRUE(eventually([&] { return desktop_.events().size() >= 4; }));
  const auto stopped_in = loop.stop();
  EXPECT_LT(stopped_in, 3s);
  const auto targets = radar_targets();
  ASSERT_GE(targets.size(), 4u);
  const std::string base = "/radar?user=ana&repo=proj";
  EXPECT_EQ(targets[0], base);
  EXPECT_EQ(targets[1], base + "&wait=20&version=v%201");
  EXPECT_EQ(targets[2], base + "&wait=20&version=v2");
  EXPECT_EQ(targets[3], base + "&wait=20&version=v3");
  EXPECT_EQ(board_.of("/report").size(), 1u);
  // Each held reply was shown: red (Marno on a.txt), yellow, red.
  const auto events = desktop_.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], R"({"count":0,"light":"green"})");
  EXPECT_EQ(events[1], R"({"count":1,"light":"red"})");
  EXPECT_EQ(events[2], R"({"count":1,"light":"yellow"})");
  EXPECT_EQ(events[3], R"({"count":1,"light":"red"})");
}

// A project set up while the loop rests (a join, a join again after a removal) is reported
// at once, not after the pause.
TEST_F(WatchingLoopTest, ASetUpWhileIdleIsReportedAtOnce) {
  sh(repo_, "printf 'changed\\n' >> a.txt");
  const std::string token = state_.settings.copy().token;
  edit([](Config& c) { c.token.clear(); });
  RunningLoop loop(state_, desktop_, loop_options());  // an hour's pause
  ASSERT_TRUE(eventually([&] { return !desktop_.events().empty(); }));
  ASSERT_TRUE(board_.of("/report").empty());
  const auto joined = std::chrono::steady_clock::now();
  edit([&](Config& c) { c.token = token; });
  ASSERT_TRUE(eventually([&] { return !board_.of("/report").empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - joined, 10s);
  EXPECT_LT(loop.stop(), 3s);
}

// A board that answers a held question with 304 (the reply it was told of is still the one)
// sends no body: what is shown stays, never grey.
TEST_F(WatchingLoopTest, AnUnchangedHeldReplyWithoutItsBodyKeepsTheLight) {
  sh(repo_, "printf 'changed\\n' >> a.txt");
  edit([](Config& c) { c.share_lines = false; });
  std::mutex mutex;
  std::vector<std::string> asked_with;
  board_.server().set_handler([&](const HttpRequest& r) {
    HttpResponse reply;
    if (r.path != "/radar") return reply;
    if (r.query.find("wait=") == std::string::npos) {
      reply.body = R"({"memberCount":2,"ownPaths":1,"version":"v1",)"
                   R"("peers":[{"user":"Marno","files":["a.txt"]}]})";
      return reply;
    }
    {
      std::lock_guard lock(mutex);
      asked_with.push_back(r.header("if-none-match"));
    }
    // Held for its whole (shortened) wait, as a board does.
    reply.delay = 1s;
    reply.status = 304;
    return reply;
  });
  ReporterOptions options = loop_options();
  options.radar_wait = 1s;
  RunningLoop loop(state_, desktop_, options);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return asked_with.size() >= 3;
  }));
  loop.stop();
  for (const auto& e : desktop_.events()) EXPECT_EQ(e, R"({"count":1,"light":"red"})");
  std::lock_guard lock(mutex);
  for (const auto& tag : asked_with) EXPECT_EQ(tag, "\"v1\"");
  // The board tells what it holds of this copy: no heartbeat reports, however many cycles.
  EXPECT_EQ(board_.of("/report").size(), 1u);
}

// A held question that fails, or that a board answers at once with the version it was
// told of, never makes the loop ask again and again: the next question waits for the pause.
TEST_F(WatchingLoopTest, AHeldQuestionThatFailsOrIsNotHeldWaitsForThePause) {
  struct Case {
    const char* name;
    HttpResponse held;
  };
  HttpResponse same;
  same.body = R"({"peers":[],"version":"v1"})";
  HttpResponse error;
  error.status = 500;
  HttpResponse cut;
  cut.body = R"({"peers":[],"version":"v2"})";
  cut.cut_body_at = 3;
  for (const auto& c : std::vector<Case>{
           {"same version at once", same}, {"server error", error}, {"reply cut short", cut}}) {
    SCOPED_TRACE(c.name);
    board_.server().clear_requests();
    board_.server().set_handler([&](const HttpRequest& r) {
      if (r.path == "/radar" && r.query.find("wait=") != std::string::npos) return c.held;
      HttpResponse plain;
      plain.body = R"({"peers":[],"version":"v1"})";
      return plain;
    });
    RunningLoop loop(state_, desktop_, loop_options(1s));
    std::this_thread::sleep_for(3500ms);
    loop.stop();
    const auto targets = radar_targets();
    EXPECT_GE(targets.size(), 2u);
    EXPECT_LE(targets.size(), 8u);
  }
}

// A change here ends a held question at once; nothing is shown for the question cut short.
TEST_F(WatchingLoopTest, AChangeHereCutsAHeldQuestionShort) {
  board_.server().set_handler([&](const HttpRequest& r) {
    HttpResponse reply;
    if (r.path != "/radar") return reply;
    if (r.query.find("wait=") != std::string::npos) {
      reply.never_answer = true;
      return reply;
    }
    reply.body = R"({"peers":[],"memberCount":2,"version":"v1"})";
    return reply;
  });
  RunningLoop loop(state_, desktop_, loop_options());
  const auto held_questions = [&] {
    std::size_t n = 0;
    for (const auto& t : radar_targets()) n += t.find("wait=") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return held_questions() == 1; }));
  const auto wrote = std::chrono::steady_clock::now();
  sh(repo_, "printf 'x\\n' > fresh.txt");
  ASSERT_TRUE(eventually([&] { return !board_.of("/report").empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - wrote, 3s);
  // The next cycle asks at once, then waits on the board again.
  ASSERT_TRUE(eventually([&] { return held_questions() == 2; }));
  EXPECT_LT(loop.stop(), 3s);
  for (const auto& e : desktop_.events()) EXPECT_EQ(e, R"({"count":0,"light":"green"})");
}

}  // namespace
}  // namespace kelvane
