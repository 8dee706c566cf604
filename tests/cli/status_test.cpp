// kelvane-cli status against a status interface on a private session bus, offered the way
// the application offers it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "status_bus_fixture.h"

namespace kelvane {
namespace {

using testing::CliRun;
using testing::StatusBusTest;

// Hands status texts to a service on the private bus and checks what kelvane-cli prints for them
// and which exit status it gives. start_application has to come before set_status, which runs on
// the service's thread and waits until the text is set, so a following cli() sees it. kRed serves
// as input and, with a line break added, as the expected --json output. The last test calls
// follow_status in this process while a second thread changes the status and ends the application.
const std::string kRed =
    R"j({"schema":1,"light":"red","count":2,"headline":"kelvane — don't touch · 2 file(s)",)j"
    R"("projects":[{"path":"/w/app","repo":"acme/app","light":"red","overlaps":[)"
    R"({"path":"README.md","user":"Bo","branch":"main","committed":false,"away":false,)"
    R"("verdict":"conflict likely","ranges":[[40,59]]},)"
    R"({"path":"src/a.c","user":"Cy","branch":"dev","committed":true,"away":true,)"
    R"("verdict":null}]}]})";

TEST_F(StatusBusTest, PrintsWhatTheApplicationShowsAndExitsByTheLight) {
  start_application();
  struct Case {
    std::string status;
    std::vector<std::string> args;
    int exit;
    std::string out;
  };
  const std::string yellow =
      R"({"schema":1,"light":"yellow","count":1,"headline":"kelvane nearby","projects":[]})";
  const std::string green =
      R"({"schema":1,"light":"green","count":0,"headline":"kelvane — all clear","projects":[]})";
  const std::string grey =
      R"({"schema":1,"light":"offline","count":0,"reason":"can't reach the server",)"
      R"("headline":"kelvane · can't reach the server","projects":[]})";
  // The light gives the exit status: 1 for red, 0 for yellow and green, 3 for offline. The range
  // [40,59] ends before 59 and prints as 40–58, and a null verdict prints nothing. In the last
  // case the escape and bell characters each become a space, while U+202E is removed.
  const Case cases[] = {
      {kRed,
       {"status"},
       1,
       "kelvane — don't touch · 2 file(s)\n"
       "  README.md — Bo (main), lines 40–58 (conflict likely)\n"
       "  src/a.c — Cy (dev, committed, away)\n"},
      {kRed, {"status", "--json"}, 1, kRed + "\n"},
      {kRed, {"status", "--prompt"}, 1, "●2\n"},
      {yellow, {"status", "--prompt"}, 0, "○\n"},
      {green, {"status", "--prompt"}, 0, ""},
      {green, {"status"}, 0, "kelvane — all clear\n"},
      {grey, {"status", "--prompt"}, 3, "?\n"},
      {grey, {"status"}, 3, "kelvane · can't reach the server\n"},
      // A file name's control and bidirectional characters never reach the terminal.
      {R"({"schema":1,"light":"red","count":1,"headline":"h","projects":[{"overlaps":[)"
       R"({"path":"a\u001b[31m\u202e.txt","user":"Bo\u0007","verdict":null}]}]})",
       {"status"},
       1,
       "h\n  a [31m.txt — Bo \n"},
  };
  for (const auto& c : cases) {
    set_status(c.status);
    const CliRun r = cli(c.args);
    EXPECT_EQ(r.status, c.exit) << c.args.back() << ' ' << c.status << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back() << ' ' << c.status;
  }
}

TEST_F(StatusBusTest, NoApplicationNoLight) {
  // start_application was not called, so nobody owns the application's name. That exits with 3, as
  // offline does.
  const CliRun r = cli({"status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("kelvane is not running"), std::string::npos) << r.err;
  const CliRun prompt = cli({"status", "--prompt"});
  EXPECT_EQ(prompt.status, 3);
  EXPECT_EQ(prompt.out, "?\n");
  for (const auto& bad : std::vector<std::vector<std::string>>{{"status", "--json", "--prompt"},
                                                               {"status", "--colour"}}) {
    EXPECT_EQ(cli(bad).status, 2) << bad.back();
  }
}

TEST_F(StatusBusTest, FollowingSeesEveryChangeUntilTheApplicationEnds) {
  start_application();
  set_status(kRed);
  std::vector<std::string> seen;
  std::atomic<std::size_t> count = 0;
  std::stop_source stop;  // ends the following should a change never be seen
  // Each step waits until the one before was seen: the red text, then the green one, then the end.
  // Without the waits a change could be replaced, or the application gone, before it was noticed.
  std::thread changer([&] {
    if (!testing::within_a_minute([&] { return count >= 1; })) {
      stop.request_stop();
      return;
    }
    set_status(R"({"schema":1,"light":"green","count":0,"headline":"g","projects":[]})");
    if (!testing::within_a_minute([&] { return count >= 2; })) {
      stop.request_stop();
      return;
    }
    stop_application();
  });
  const auto followed = follow_status(
      [&](const std::string& s) {
        seen.push_back(s);
        ++count;
      },
      stop.get_token());
  // The join comes first so that stop_application has finished here before TearDown calls it
  // again.
  changer.join();
  EXPECT_FALSE(followed) << "the application went away";
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], kRed);
  EXPECT_NE(seen[1].find("\"green\""), std::string::npos);
}

}  // namespace
}  // namespace kelvane
