// A private session bus, and on it a stand-in for the running application offering its
// status the way the application does, for the tests of kelvane-cli's status and hooks.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "status_bus/status_bus.h"

namespace kelvane::testing {

// Waits until `done` holds, at most a minute (generous for a busy machine); whether it held.
template <class Done>
bool within_a_minute(Done&& done) {
  for (int i = 0; i < 60'000 && !done(); ++i) g_usleep(1'000);
  return done();
}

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
    ASSERT_TRUE(within_a_minute([&] { return owned.load(); })) << "the name was never owned";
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
    ASSERT_TRUE(within_a_minute([&] { return call.done.load(); })) << "the status was never set";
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

}  // namespace kelvane::testing
