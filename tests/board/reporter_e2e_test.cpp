// The real reporter of two working copies of one repository against a real board server:
// both turn red with the number of shared changed paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "board_fixture.h"
#include "reporter/overlap.h"
#include "reporter/reporter.h"
#include "reporter/status.h"
#include "repository/repository.h"
#include "stores.h"
#include "temp_dir.h"

namespace kelvane::testing {
namespace {

class RecordingDesktop final : public Desktop {
 public:
  bool show_status(const StatusView& view) override {
    title = view.title;
    tooltip = view.tooltip;
    last_event = status_event_payload(view);
    details = view.tooltip_body;
    menu_lines = view.menu_lines;
    return true;
  }
  bool run_on_main(const std::function<void()>& work) override {
    work();
    return true;
  }
  [[noreturn]] void restart(const std::string&, const std::vector<std::string>&) override {
    std::abort();
  }
  std::string title, tooltip, last_event, details;
  std::vector<std::string> menu_lines;
};

void sh(const std::string& command) {
  ASSERT_EQ(std::system(("set -e; " + command + " >/dev/null 2>&1").c_str()), 0) << command;
}

void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(BoardWithReporter, TwoWorkingCopiesOfOneRepositoryTurnRed) {
  TempDir dir;
  const auto origin = dir / "origin.git";
  const auto seed = dir / "seed";
  const std::string git =
      "git -c user.name=t -c user.email=t@example.com "
      "-c init.defaultBranch=main -c protocol.file.allow=always";
  sh(git + " init -q --bare " + origin.string());
  sh(git + " init -q " + seed.string());
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) write(seed / f, "one\n");
  sh("cd " + seed.string() + " && " + git + " add . && " + git + " commit -qm seed && " + git +
     " remote add origin " + origin.string() + " && " + git + " push -q origin main");
  const auto ana_copy = dir / "ana";
  const auto bo_copy = dir / "bo";
  sh(git + " clone -q " + origin.string() + " " + ana_copy.string());
  sh(git + " clone -q " + origin.string() + " " + bo_copy.string());

  // Both change a.txt and b.txt; each also changes something of their own.
  for (const auto& copy : {ana_copy, bo_copy}) {
    write(copy / "a.txt", "two\n");
    write(copy / "b.txt", "two\n");
  }
  write(ana_copy / "c.txt", "two\n");
  write(bo_copy / "new.txt", "new\n");

  BoardServer server(dir / "data", generous_limits());
  const std::string repo = repo_id(ana_copy);
  ASSERT_EQ(repo, repo_id(bo_copy));
  const Project project = make_project(server, "ana", repo);
  const std::string bo_token = join(server, project.code, "bo");
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";

  AppState ana(
      dir / "ana.json",
      Config{.url = url, .token = project.token, .user = "ana", .repo_path = ana_copy.string()});
  AppState bo(dir / "bo.json",
              Config{.url = url, .token = bo_token, .user = "bo", .repo_path = bo_copy.string()});
  RecordingDesktop ana_desktop, bo_desktop;
  Reporter ana_reporter, bo_reporter;

  ana_reporter.run_cycle(ana, ana_desktop);
  EXPECT_EQ(ana.copy_status(), (StatusLight{Light::green, 0})) << "bo has not reported yet";
  bo_reporter.run_cycle(bo, bo_desktop);
  ana_reporter.run_cycle(ana, ana_desktop);

  EXPECT_EQ(ana.copy_status(), (StatusLight{Light::red, 2}));
  EXPECT_EQ(bo.copy_status(), (StatusLight{Light::red, 2}));
  EXPECT_EQ(ana_desktop.title, " 2");
  EXPECT_EQ(bo_desktop.last_event, R"({"count":2,"light":"red"})");
  EXPECT_EQ(ana_desktop.tooltip,
            "kelvane · 🔴 kelvane — don't touch · 2 file(s) · 1/1 teammate(s) active");

  // bo hides b.txt from reports: one overlap left on the next cycles.
  ASSERT_TRUE(bo.settings.update([](Config& c) { c.ignore = "b.txt"; }));
  bo_reporter.run_cycle(bo, bo_desktop);
  ana_reporter.run_cycle(ana, ana_desktop);
  EXPECT_EQ(ana.copy_status(), (StatusLight{Light::red, 1}));
  EXPECT_EQ(bo.copy_status(), (StatusLight{Light::red, 1}));
}

// Rounds of cycles of two teammates' reporters, enough for the line verdicts to settle: a
// shared file's lines leave in the cycle after the radar told of the teammate.
void settle(Reporter& first, AppState& first_state, Desktop& first_desktop, Reporter& second,
            AppState& second_state, Desktop& second_desktop, int rounds = 3) {
  for (int i = 0; i < rounds; ++i) {
    first.run_cycle(first_state, first_desktop);
    second.run_cycle(second_state, second_desktop);
  }
}

// The board's address on the loopback interface.
std::string local_url(const BoardServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port);
}

// A working copy of a repository with one commit and one changed file.
std::filesystem::path changed_copy(const TempDir& dir) {
  const auto copy = dir / "work";
  std::filesystem::create_directories(copy);
  sh("cd " + copy.string() +
     " && git init -q -b main . && touch a.txt && git add a.txt && "
     "git -c user.name=t -c user.email=t@example.com commit -qm seed");
  write(copy / "a.txt", "changed\n");
  return copy;
}

// The owner ana and the member bo of one project, both reporting from one working copy.
struct AnaAndBo {
  AnaAndBo(BoardServer& server, const std::filesystem::path& copy)
      : project(make_project(server, "ana", repo_id(copy))),
        ana(copy.parent_path() / "ana.json", Config{.url = local_url(server),
                                                    .token = project.token,
                                                    .user = "ana",
                                                    .repo_path = copy.string()}),
        bo(copy.parent_path() / "bo.json", Config{.url = local_url(server),
                                                  .token = join(server, project.code, "bo"),
                                                  .user = "bo",
                                                  .repo_path = copy.string()}) {}
  Project project;
  AppState ana, bo;
  RecordingDesktop ana_desktop, bo_desktop;
  Reporter ana_reporter, bo_reporter;
};

// The owner revokes a member: the member's next cycle shows the grey light and says that
// they were removed from the project, and tells the settings page so; the owner goes on as
// before.
TEST(BoardWithReporter, RevokedMemberIsSignedOut) {
  TempDir dir;
  const auto copy = changed_copy(dir);
  BoardServer server(dir / "data", generous_limits());
  AnaAndBo t(server, copy);
  auto& [project, ana, bo, ana_desktop, bo_desktop, ana_reporter, bo_reporter] = t;
  bo_reporter.run_cycle(bo, bo_desktop);
  ana_reporter.run_cycle(ana, ana_desktop);
  ASSERT_EQ(ana.copy_status(), (StatusLight{Light::red, 1}));
  bo_reporter.run_cycle(bo, bo_desktop);
  ASSERT_EQ(bo.copy_status(), (StatusLight{Light::red, 1}));

  const json members = server.get("/members", project.token).json();
  ASSERT_EQ(members["members"].size(), 2u);
  const std::string bo_hash = members["members"][1]["hash"];
  ASSERT_EQ(server.post("/revoke", {{"hash", bo_hash}}, project.token).status, 200u);

  bo_reporter.run_cycle(bo, bo_desktop);
  EXPECT_EQ(bo.copy_status(), (StatusLight{Light::offline, 0, true, true}));
  EXPECT_EQ(bo_desktop.tooltip, "kelvane \u00B7 removed from work - open Settings to join again");
  EXPECT_EQ(bo_desktop.title, "");
  EXPECT_EQ(bo_desktop.last_event,
            R"({"count":0,"light":"offline","signed_out":true,"removed":true,)"
            R"("reason":"removed from work - open Settings to join again"})");

  ana_reporter.run_cycle(ana, ana_desktop);
  EXPECT_EQ(ana.copy_status(), (StatusLight{Light::green, 0}));
  EXPECT_EQ(ana_desktop.tooltip,
            "kelvane \u00B7 just you here - invite a teammate to start comparing");
}

// A board that lists only some of the shared paths counts the rest in "more": the light
// counts them as files, and the details end with how many more there are.
TEST(BoardWithReporter, SharedPathsTheBoardLeavesOutStillCount) {
  TempDir dir;
  const auto copy = dir / "work";
  std::filesystem::create_directories(copy);
  std::string names;
  for (int i = 0; i < 30; ++i) names += " f" + std::to_string(10 + i) + ".txt";
  sh("cd " + copy.string() + " && git init -q -b main . && touch" + names + " && git add . && " +
     "git -c user.name=t -c user.email=t@example.com commit -qm seed");
  for (int i = 0; i < 30; ++i) write(copy / ("f" + std::to_string(10 + i) + ".txt"), "changed\n");
  board::BoardOptions options = generous_limits();
  options.max_radar_paths = 10;
  BoardServer server(dir / "data", options);
  AnaAndBo t(server, copy);
  auto& [project, ana, bo, ana_desktop, bo_desktop, ana_reporter, bo_reporter] = t;
  settle(bo_reporter, bo, bo_desktop, ana_reporter, ana, ana_desktop);

  EXPECT_EQ(ana.copy_status(), (StatusLight{Light::red, 30}));
  EXPECT_EQ(ana_desktop.title, " 30");
  ASSERT_EQ(ana_desktop.menu_lines.size(), 9u);
  // Both made the same change of it (the board carries each one's changed lines and the
  // file they made to the other).
  EXPECT_EQ(ana_desktop.menu_lines[0], "f10.txt \u2014 bo (main), same change");
  EXPECT_EQ(ana_desktop.menu_lines.back(), "and 22 more") << "2 listed beyond eight, 20 left out";
}

// "more" counts only as the board means it: a whole number, not negative, not absurd.
TEST(BoardWithReporter, OnlyAPlausibleMoreCounts) {
  const std::vector<std::string> mine{"a", "b"};
  struct Case {
    const char* peers;
    StatusLight light;
    std::uint64_t unlisted;
  };
  const Case cases[] = {
      {R"([{"files":["a"],"more":4,"user":"bo"}])", {Light::red, 5}, 4},
      {R"([{"files":[],"more":3,"user":"bo"},{"files":["b"],"more":0}])", {Light::red, 4}, 3},
      {R"([{"files":[],"more":2,"user":"bo"}])", {Light::red, 2}, 2},
      {R"([{"files":["a"],"more":-4}])", {Light::red, 1}, 0},
      {R"([{"files":["a"],"more":"4"}])", {Light::red, 1}, 0},
      {R"([{"files":["a"],"more":2.5}])", {Light::red, 1}, 0},
      {R"([{"files":["a"],"more":1e300}])", {Light::red, 1}, 0},
      {R"([{"files":["a"],"more":18446744073709551615}])", {Light::red, 1}, 0},
      {R"([{"files":[],"more":0,"user":"bo"}])", {Light::yellow, 1}, 0},
  };
  for (const auto& c : cases) {
    const auto peers = json::parse(c.peers);
    EXPECT_EQ(compute_status(mine, peers), c.light) << c.peers;
    EXPECT_EQ(unlisted_paths(peers), c.unlisted) << c.peers;
  }
  const auto details =
      details_for({Light::red, 2}, {}, active_teammate_list(json::parse(cases[2].peers)), 2);
  EXPECT_EQ(details.lines, std::vector<std::string>{"2 shared path(s)"});
}

// On a board whose database goes away, the light turns grey and says why; it never shows
// green for the teammates it can no longer see, and turns red again once the board is back.
TEST(BoardWithReporter, ADatabaseAwayTurnsTheLightGreyNeverGreen) {
  if (const auto why = PostgresServer::missing(); !why.empty()) GTEST_SKIP() << why;
  PostgresServer database;
  ASSERT_TRUE(database.ok()) << database.error();
  TempDir dir;
  const auto copy = changed_copy(dir);
  BoardServer server(StoreLocation{StoreKind::postgres, {}, database.uri()}.open(),
                     generous_limits());
  AnaAndBo t(server, copy);
  auto& [project, ana, bo, ana_desktop, bo_desktop, ana_reporter, bo_reporter] = t;
  bo_reporter.run_cycle(bo, bo_desktop);
  ana_reporter.run_cycle(ana, ana_desktop);
  ASSERT_EQ(ana.copy_status(), (StatusLight{Light::red, 1}));

  ASSERT_TRUE(database.stop());
  ana_reporter.run_cycle(ana, ana_desktop);
  EXPECT_EQ(ana.copy_status(), (StatusLight{Light::offline, 0}));
  EXPECT_NE(ana_desktop.tooltip.find("board server error (HTTP 503)"), std::string::npos)
      << ana_desktop.tooltip;

  ASSERT_TRUE(database.start()) << database.error();
  ana_reporter.run_cycle(ana, ana_desktop);
  EXPECT_EQ(ana.copy_status(), (StatusLight{Light::red, 1}));
}

// Two clones of one repository beside a bare "remote", for the tests below.
struct TwoClones {
  explicit TwoClones(const TempDir& dir, const std::vector<std::string>& files = {"README.md"},
                     const std::string& text = "one\n") {
    const auto seed = dir / "seed";
    std::filesystem::create_directories(seed);
    for (const auto& f : files) write(seed / f, text);
    sh("cd " + seed.string() + " && " + git + " init -q . && " + git + " add -A && " + git +
       " commit -qm seed && " + git + " clone -q --bare . ../origin.git");
    ana_copy = dir / "ana";
    bo_copy = dir / "bo";
    sh(git + " clone -q " + (dir / "origin.git").string() + " " + ana_copy.string());
    sh(git + " clone -q " + (dir / "origin.git").string() + " " + bo_copy.string());
  }
  const std::string git =
      "git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main";
  std::filesystem::path ana_copy, bo_copy;
};

// The two with their own working copies, on one board.
struct AnaAndBoApart {
  AnaAndBoApart(BoardServer& server, const TwoClones& clones)
      : project(make_project(server, "ana", repo_id(clones.ana_copy))),
        ana(clones.ana_copy.parent_path() / "ana.json",
            Config{.url = local_url(server),
                   .token = project.token,
                   .user = "ana",
                   .repo_path = clones.ana_copy.string()}),
        bo(clones.bo_copy.parent_path() / "bo.json",
           Config{.url = local_url(server),
                  .token = join(server, project.code, "bo"),
                  .user = "bo",
                  .repo_path = clones.bo_copy.string()}) {}
  Project project;
  AppState ana, bo;
  RecordingDesktop ana_desktop, bo_desktop;
  Reporter ana_reporter, bo_reporter;
};

// Names are compared as the files are named, whatever either side's git would quote, and a
// teammate on an older kelvane (which sends git's quoted form) still meets them.
TEST(BoardWithReporter, NamesOutsideAsciiOverlapWhateverGitQuotes) {
  TempDir dir;
  const std::string cafe = "caf\xC3\xA9.txt";
  const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC.txt";
  TwoClones clones(dir, {cafe, nihon, "plain.txt"});
  sh("cd " + clones.bo_copy.string() + " && git config core.quotePath true");
  sh("cd " + clones.ana_copy.string() + " && git config core.quotePath false");
  for (const auto& copy : {clones.ana_copy, clones.bo_copy}) {
    write(copy / cafe, "two\n");
    write(copy / nihon, "two\n");
  }
  BoardServer server(dir / "data", generous_limits());
  AnaAndBoApart t(server, clones);
  settle(t.bo_reporter, t.bo, t.bo_desktop, t.ana_reporter, t.ana, t.ana_desktop);
  t.bo_reporter.run_cycle(t.bo, t.bo_desktop);
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 2}));
  EXPECT_EQ(t.bo.copy_status(), (StatusLight{Light::red, 2}));
  // Both wrote the same text: the same change, which a merge takes as it is.
  EXPECT_EQ(t.ana_desktop.details,
            cafe + " \u2014 bo (main), same change\n" + nihon + " \u2014 bo (main), same change");

  // An older client reports git's quoted form, without "pathForm".
  const auto invite = server.post("/invites", json::object(), t.project.token);
  ASSERT_EQ(invite.status, 200u);
  const std::string old_token = join(server, invite.json()["code"], "old");
  const auto reported =
      server.post("/report",
                  {{"branch", "main"},
                   {"files", {"\"caf\\303\\251.txt\"", "\"\\346\\227\\245\\346\\234\\254.txt\""}},
                   {"repo", repo_id(clones.ana_copy)},
                   {"user", "old"}},
                  old_token);
  ASSERT_EQ(reported.status, 200u);
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 4}));
  // The older client sends no changed lines: nothing is said of its lines.
  EXPECT_EQ(t.ana_desktop.details, cafe + " \u2014 bo (main), same change; old (main)\n" + nihon +
                                       " \u2014 bo (main), same change; old (main)");
}

// 100,000 untracked files fold into their folder, so the report fits the board and the
// real edit beside them still reaches the teammate.
TEST(BoardWithReporter, LargeUntrackedFolderStillLetsTheRealEditThrough) {
  TempDir dir;
  TwoClones clones(dir, {"src/app.c", "README.md"});
  write(clones.ana_copy / "src" / "app.c", "ana's edit\n");
  for (int p = 0; p < 100; ++p) {
    const auto pkg = clones.ana_copy / "node_modules" / ("pkg" + std::to_string(p));
    std::filesystem::create_directories(pkg);
    for (int f = 0; f < 1000; ++f) std::ofstream(pkg / ("f" + std::to_string(f) + ".js")) << "x";
  }
  write(clones.bo_copy / "src" / "app.c", "bo's edit\n");
  BoardServer server(dir / "data", generous_limits());
  AnaAndBoApart t(server, clones);
  settle(t.ana_reporter, t.ana, t.ana_desktop, t.bo_reporter, t.bo, t.bo_desktop);
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  EXPECT_EQ(t.bo.copy_status(), (StatusLight{Light::red, 1}));
  EXPECT_EQ(t.bo_desktop.details, "src/app.c \u2014 ana (main), line 1 (conflict likely)");
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 1}));
  EXPECT_EQ(t.ana_desktop.tooltip.find("not reaching"), std::string::npos) << t.ana_desktop.tooltip;
  // A teammate's file inside the folded folder overlaps it.
  write(clones.bo_copy / "node_modules" / "pkg7" / "mine.js", "bo's too\n");
  t.bo_reporter.run_cycle(t.bo, t.bo_desktop);
  EXPECT_EQ(t.bo.copy_status(), (StatusLight{Light::red, 2}));
}

// Work that will collide at the merge keeps the light red: a commit not pushed, a teammate
// whose kelvane stopped. Teammates with nothing changed are no reason for yellow.
TEST(BoardWithReporter, CommittedWorkAndAwayTeammatesStayRedCleanCopiesAreGreen) {
  TempDir dir;
  TwoClones clones(dir, {"README.md", "other.txt"});
  BoardServer server(dir / "data", generous_limits());
  auto& now = server.now;  // the board's clock
  AnaAndBoApart t(server, clones);
  auto cycle_both = [&] {
    settle(t.bo_reporter, t.bo, t.bo_desktop, t.ana_reporter, t.ana, t.ana_desktop);
  };

  // Both clean and both running: green, not yellow.
  cycle_both();
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::green, 0}));
  EXPECT_EQ(t.bo.copy_status(), (StatusLight{Light::green, 0}));

  write(clones.ana_copy / "README.md", "ana's change\n");
  write(clones.bo_copy / "README.md", "bo's change\n");
  cycle_both();
  ASSERT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 1}));

  // Bo commits without pushing: still red, and the details say so.
  sh("cd " + clones.bo_copy.string() + " && " + clones.git + " commit -qam bo");
  cycle_both();
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 1}));
  EXPECT_EQ(t.ana_desktop.details,
            "README.md \u2014 bo (main, committed), line 1 (conflict likely)");

  // Bo's kelvane stops (no more cycles); an hour later ana is still red, bo marked away.
  now += 3600;
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 1})) << t.ana_desktop.tooltip;
  EXPECT_NE(t.ana_desktop.details.find("README.md \u2014 bo (main, committed, away since "),
            std::string::npos)
      << t.ana_desktop.details << " | " << t.ana_desktop.tooltip;

  // Bo comes back and pushes; ana's change is the only one left: yellow for neither, green.
  sh("cd " + clones.bo_copy.string() + " && git push -q origin main");
  write(clones.ana_copy / "README.md", "one\n");
  cycle_both();
  t.bo_reporter.run_cycle(t.bo, t.bo_desktop);  // after ana's empty report
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::green, 0}))
      << t.ana_desktop.details << " | " << t.ana_desktop.tooltip;
  EXPECT_EQ(t.bo.copy_status(), (StatusLight{Light::green, 0}))
      << t.bo_desktop.details << " | " << t.bo_desktop.tooltip;

  // Past the away window a stopped teammate's changes are forgotten.
  write(clones.bo_copy / "other.txt", "bo again\n");
  write(clones.ana_copy / "other.txt", "ana again\n");
  cycle_both();
  ASSERT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 1}));
  now += 13 * 3600;
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::green, 0}));
}

// A 20-line file whose lines `changed` are written by `who`, the others "line N".
std::string story(const std::vector<int>& changed, const std::string& who) {
  std::string text;
  for (int i = 1; i <= 20; ++i) {
    const bool mine = std::find(changed.begin(), changed.end(), i) != changed.end();
    text += (mine ? who : std::string("line")) + " " + std::to_string(i) + "\n";
  }
  return text;
}

// Two teammates change one file from the same base: the radar carries each one's changed
// lines to the other, whose details tell other lines apart from lines that meet.
TEST(BoardWithReporter, OneFileFromOneBaseTellsWhetherTheLinesMeet) {
  TempDir dir;
  TwoClones clones(dir, {"story.txt"}, story({}, ""));
  BoardServer server(dir / "data", generous_limits());
  AnaAndBoApart t(server, clones);
  const auto cycle_both = [&] {
    settle(t.bo_reporter, t.bo, t.bo_desktop, t.ana_reporter, t.ana, t.ana_desktop);
    t.bo_reporter.run_cycle(t.bo, t.bo_desktop);
  };

  write(clones.ana_copy / "story.txt", story({3}, "ana"));
  write(clones.bo_copy / "story.txt", story({15}, "bo"));
  cycle_both();
  const json peer = radar(server, t.project.token)["peers"][0];
  ASSERT_TRUE(peer.contains("lines")) << peer;
  EXPECT_EQ(peer["lines"]["story.txt"]["ranges"], json::array({json::array({15, 16})}));
  EXPECT_EQ(peer["lines"]["story.txt"]["base"].get<std::string>().size(), 40u);
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 1}));
  EXPECT_EQ(t.ana_desktop.details, "story.txt \u2014 bo (main), other lines");
  EXPECT_EQ(t.bo_desktop.details, "story.txt \u2014 ana (main), other lines");

  // Bo changes ana's line as well: now they meet.
  write(clones.bo_copy / "story.txt", story({3, 15}, "bo"));
  cycle_both();
  EXPECT_EQ(t.ana_desktop.details, "story.txt \u2014 bo (main), line 3 (conflict likely)");
  EXPECT_EQ(t.bo_desktop.details, "story.txt \u2014 ana (main), line 3 (conflict likely)");
}

// Both applications' loops as they run: a save in bo's working copy reaches ana's light
// within seconds, though either loop pauses 20 s between cycles when nothing happens. bo's
// watch starts a cycle once the save has settled, and ana's radar question, held by the
// board, is answered as soon as bo's report lands.
TEST(BoardWithReporter, ASaveInOneWorkingCopyTurnsTheOtherRedWithinSeconds) {
  TempDir dir;
  const auto origin = dir / "origin.git";
  const auto seed = dir / "seed";
  const std::string git =
      "git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main";
  sh(git + " init -q --bare " + origin.string());
  sh(git + " init -q " + seed.string());
  write(seed / "a.txt", "one\n");
  sh("cd " + seed.string() + " && " + git + " add . && " + git + " commit -qm seed && " + git +
     " remote add origin " + origin.string() + " && " + git + " push -q origin main");
  const auto ana_copy = dir / "ana";
  const auto bo_copy = dir / "bo";
  sh(git + " clone -q " + origin.string() + " " + ana_copy.string());
  sh(git + " clone -q " + origin.string() + " " + bo_copy.string());
  write(ana_copy / "a.txt", "ana's\n");

  BoardServer server(dir / "data", generous_limits());
  const Project project = make_project(server, "ana", repo_id(ana_copy));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port);
  AppState ana(
      dir / "ana.json",
      Config{.url = url, .token = project.token, .user = "ana", .repo_path = ana_copy.string()});
  AppState bo(dir / "bo.json", Config{.url = url,
                                      .token = join(server, project.code, "bo"),
                                      .user = "bo",
                                      .repo_path = bo_copy.string()});
  RecordingDesktop ana_desktop, bo_desktop;
  std::jthread ana_loop(
      [&](const std::stop_token& stop) { reporter_loop(ana, ana_desktop, {}, stop); });
  std::jthread bo_loop(
      [&](const std::stop_token& stop) { reporter_loop(bo, bo_desktop, {}, stop); });
  const auto wait_for = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  // Both have shown a light and are past their start (a second read of git after the
  // watch is set up).
  ASSERT_TRUE(wait_for(
      [&] {
        return ana.copy_status().light != Light::offline &&
               bo.copy_status().light != Light::offline;
      },
      std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_NE(ana.copy_status().light, Light::red);

  const auto saved = std::chrono::steady_clock::now();
  write(bo_copy / "a.txt", "bo's\n");
  ASSERT_TRUE(
      wait_for([&] { return ana.copy_status().light == Light::red; }, std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - saved, std::chrono::seconds(3));
  ASSERT_TRUE(
      wait_for([&] { return bo.copy_status().light == Light::red; }, std::chrono::seconds(30)));

  // Put back: ana's light leaves red as quickly.
  const auto undone = std::chrono::steady_clock::now();
  write(bo_copy / "a.txt", "one\n");
  ASSERT_TRUE(
      wait_for([&] { return ana.copy_status().light != Light::red; }, std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - undone, std::chrono::seconds(3));
  ana_loop.request_stop();
  bo_loop.request_stop();
}

// A teammate removed and back from a new invite, whose working copy still holds the same
// changes: the first cycle with the new token reports them in full, so the others see them
// at once (not at the next heartbeat, nor at the next edit).
TEST(BoardWithReporter, ARejoinedTeammateIsSeenAtOnce) {
  TempDir dir;
  TwoClones clones(dir, {"README.md"});
  write(clones.ana_copy / "README.md", "ana's\n");
  write(clones.bo_copy / "README.md", "bo's\n");
  BoardServer server(dir / "data", generous_limits());
  AnaAndBoApart t(server, clones);
  t.bo_reporter.run_cycle(t.bo, t.bo_desktop);
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  ASSERT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 1}));

  const json members = server.get("/members", t.project.token).json();
  ASSERT_EQ(
      server.post("/revoke", {{"hash", members["members"][1]["hash"]}}, t.project.token).status,
      200u);
  t.bo_reporter.run_cycle(t.bo, t.bo_desktop);
  ASSERT_TRUE(t.bo.copy_status().signed_out);
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  ASSERT_EQ(t.ana.copy_status().light, Light::green);

  const std::string code = server.post("/invites", json::object(), t.project.token).json()["code"];
  const std::string token = join(server, code, "bo");
  ASSERT_TRUE(t.bo.settings.update([&](Config& c) { c.token = token; }));
  t.bo_reporter.run_cycle(t.bo, t.bo_desktop);
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 1})) << t.ana_desktop.tooltip;
}

// Bo commits and quits before pushing; his work is pushed and ana fetches and merges it.
// Once her target holds his commit, his committed paths are merged work: her light stops
// counting them, though the board still holds his report. Work no commit can show (a
// squash, work thrown away) the owner clears, and a cleared teammate who still holds
// changes reports them again when he is back.
TEST(BoardWithReporter, MergedWorkClearsAndTheOwnerClearsTheRest) {
  TempDir dir;
  TwoClones clones(dir, {"README.md", "other.txt"});
  BoardServer server(dir / "data", generous_limits());
  AnaAndBoApart t(server, clones);
  const std::string ana = "cd " + clones.ana_copy.string() + " && " + clones.git + " ";
  const std::string bo = "cd " + clones.bo_copy.string() + " && " + clones.git + " ";

  write(clones.bo_copy / "README.md", "bo's change\n");
  sh(bo + "commit -qam bo");
  t.bo_reporter.run_cycle(t.bo, t.bo_desktop);
  write(clones.ana_copy / "README.md", "ana's change\n");
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  ASSERT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 1})) << t.ana_desktop.details;

  // A commit ana has not fetched changes nothing; neither does one she fetched but that is
  // not in her target.
  sh(bo + "push -q origin main:refs/heads/side");
  sh(ana + "fetch -q origin");
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 1}));

  // Pushed to main (bo's kelvane no longer runs); ana fetches and merges, keeping hers.
  sh(bo + "push -q origin main");
  sh(ana + "stash -q && " + clones.git + " fetch -q origin && " + clones.git +
     " merge -q --ff-only origin/main && " + clones.git + " stash pop -q || true");
  write(clones.ana_copy / "README.md", "ana's change on top of bo's\n");
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  EXPECT_EQ(t.ana.copy_status().light, Light::yellow)
      << "bo's merged commit no longer overlaps: " << t.ana_desktop.details;

  // Bo's working copy still holds an edit of other.txt that ana changes too; his report
  // of it is cleared by the owner while he is away, and comes back with him.
  write(clones.bo_copy / "other.txt", "bo's other\n");
  t.bo_reporter.run_cycle(t.bo, t.bo_desktop);
  write(clones.ana_copy / "other.txt", "ana's other\n");
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  ASSERT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 1})) << t.ana_desktop.details;
  server.now += 3600;
  const json members = server.get("/members", t.project.token).json();
  ASSERT_EQ(members["members"][1]["state"], "away");
  ASSERT_EQ(
      server.post("/clear", {{"hash", members["members"][1]["hash"]}}, t.project.token).status,
      200u);
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::green, 0})) << t.ana_desktop.details;
  t.bo_reporter.run_cycle(t.bo, t.bo_desktop);  // back: the board holds none of his changes
  t.bo_reporter.run_cycle(t.bo, t.bo_desktop);  // so they go out again
  t.ana_reporter.run_cycle(t.ana, t.ana_desktop);
  EXPECT_EQ(t.ana.copy_status(), (StatusLight{Light::red, 1})) << t.ana_desktop.details;
}

// A desktop whose details the test reads while a loop writes them.
class SharedDesktop final : public Desktop {
 public:
  bool show_status(const StatusView& view) override {
    std::lock_guard lock(mutex_);
    details_ = view.tooltip_body;
    return true;
  }
  bool run_on_main(const std::function<void()>& work) override {
    work();
    return true;
  }
  bool notify(std::string_view text) override {
    std::lock_guard lock(mutex_);
    notices_.emplace_back(text);
    return true;
  }
  [[noreturn]] void restart(const std::string&, const std::vector<std::string>&) override {
    std::abort();
  }
  std::string details() const {
    std::lock_guard lock(mutex_);
    return details_;
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  mutable std::mutex mutex_;
  std::string details_;
  std::vector<std::string> notices_;
};

// Both applications' loops as they run: how two teammates' changes of one file meet is
// settled on both sides by the exchange a save starts, without waiting for a pause; a file
// that became a symbolic link counts as a whole and leaves the other file's verdict alone.
TEST(BoardWithReporter, BothSidesSeeHowTheirLinesMeetAsTheySave) {
  TempDir dir;
  TwoClones clones(dir, {"story.txt", "kind.txt"}, story({}, ""));
  write(clones.ana_copy / "story.txt", story({3}, "ana"));
  sh("cd " + clones.ana_copy.string() + " && rm kind.txt && ln -s story.txt kind.txt");
  write(clones.bo_copy / "story.txt", story({15}, "bo"));
  write(clones.bo_copy / "kind.txt", "bo's kind\n");
  BoardServer server(dir / "data", generous_limits());
  AnaAndBoApart t(server, clones);
  SharedDesktop ana_desktop, bo_desktop;
  std::jthread ana_loop(
      [&](const std::stop_token& stop) { reporter_loop(t.ana, ana_desktop, {}, stop); });
  std::jthread bo_loop(
      [&](const std::stop_token& stop) { reporter_loop(t.bo, bo_desktop, {}, stop); });
  const auto both_show = [&](const std::string& for_ana, const std::string& for_bo) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (ana_desktop.details() == for_ana && bo_desktop.details() == for_bo) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "ana: " << ana_desktop.details() << "\nbo: " << bo_desktop.details();
    return false;
  };
  ASSERT_TRUE(both_show("kind.txt \u2014 bo (main)\nstory.txt \u2014 bo (main), other lines",
                        "kind.txt \u2014 ana (main)\nstory.txt \u2014 ana (main), other lines"));

  // Bo changes ana's line too: both are told at once, and ana by a notification of its own.
  write(clones.bo_copy / "story.txt", story({3, 15}, "bo"));
  ASSERT_TRUE(both_show(
      "kind.txt \u2014 bo (main)\nstory.txt \u2014 bo (main), line 3 (conflict likely)",
      "kind.txt \u2014 ana (main)\nstory.txt \u2014 ana (main), line 3 (conflict likely)"));
  const auto notices = ana_desktop.notices();
  EXPECT_NE(
      std::find(notices.begin(), notices.end(), "bo's changes now meet yours in story.txt, line 3"),
      notices.end())
      << ::testing::PrintToString(notices);

  // Ana takes bo's version of the file: the same change.
  write(clones.ana_copy / "story.txt", story({3, 15}, "bo"));
  ASSERT_TRUE(both_show("kind.txt \u2014 bo (main)\nstory.txt \u2014 bo (main), same change",
                        "kind.txt \u2014 ana (main)\nstory.txt \u2014 ana (main), same change"));
}

}  // namespace
}  // namespace kelvane::testing
