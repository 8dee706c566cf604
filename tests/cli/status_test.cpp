// kelvane-cli status against a status interface on a private session bus, offered the way
// the application offers it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "status_bus/status_bus.h"

namespace kelvane {
namespace {

using testing::CliRun;
using testing::run_cli;

// A private session bus, and on it a stand-in for the application: the status service
// under the application's name, on a thread with a main loop of its own.
class StatusBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
  }
  void TearDown() override {
    stop_application();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  void start_application() {
    std::atomic<bool> owned = false;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, &owned] {
      g_main_context_push_thread_default(context_);
      GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      auto started = StatusService::start(connection);
      ASSERT_TRUE(started) << started.error();
      service_ = std::move(*started);
      const guint name = g_bus_own_name_on_connection(
          connection, kStatusBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<std::atomic<bool>*>(data)->store(true);
          },
          nullptr, &owned, nullptr);
      g_main_loop_run(loop_);
      service_.reset();
      g_bus_unown_name(name);
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_object_unref(connection);
      g_main_context_pop_thread_default(context_);
    });
    while (!owned) g_usleep(10'000);
  }
  void stop_application() {
    if (!thread_.joinable()) return;
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  // Sets the status on the application's thread and waits until it is set.
  void set_status(const std::string& json) {
    struct Call {
      StatusBusTest* test;
      std::string json;
      std::atomic<bool> done = false;
    } call{this, json};
    g_main_context_invoke(
        context_,
        [](gpointer data) {
          auto* c = static_cast<Call*>(data);
          c->test->service_->set(c->json);
          c->done = true;
          return G_SOURCE_REMOVE;
        },
        &call);
    while (!call.done) g_usleep(1'000);
  }
  CliRun cli(const std::vector<std::string>& args) {
    return run_cli(args, {"DBUS_SESSION_BUS_ADDRESS=" + address_});
  }

  GTestDBus* bus_ = nullptr;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::unique_ptr<StatusService> service_;
};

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
  std::thread changer([&] {
    while (count < 1) g_usleep(1'000);
    set_status(R"({"schema":1,"light":"green","count":0,"headline":"g","projects":[]})");
    while (count < 2) g_usleep(1'000);
    stop_application();
  });
  std::stop_source stop;
  const auto followed = follow_status(
      [&](const std::string& s) {
        seen.push_back(s);
        ++count;
      },
      stop.get_token());
  changer.join();
  EXPECT_FALSE(followed) << "the application went away";
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], kRed);
  EXPECT_NE(seen[1].find("\"green\""), std::string::npos);
}

}  // namespace
}  // namespace kelvane
