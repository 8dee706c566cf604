// What the shell's own source files share: the state behind Shell (one Impl per
// application). Not for use outside src/shell.
#pragma once

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/commands.h"
#include "shell/notifications.h"
#include "shell/settings_host.h"
#include "shell/shell.h"
#include "sign/float_sign.h"

namespace kelvane {

struct Shell::Impl {
  Shell* shell = nullptr;
  GtkApplication* app = nullptr;
  bool launched = false;
  std::unique_ptr<Tray> tray;
  // Made on the first notification.
  std::unique_ptr<Notifier> notifier;
  // The Settings window lives in a process of its own, started on demand.
  std::unique_ptr<SettingsHost> settings;
  // The floating sign, drawn here; made when it is first shown.
  std::unique_ptr<FloatSign> float_sign;
  std::map<std::string, std::function<void()>, std::less<>> menu_handlers;
  CommandContext commands;

  // Set on the main thread once the event loop has ended; wakes run_on_main's waiters.
  std::mutex loop_mutex;
  std::condition_variable loop_cv;
  bool loop_ended = false;
  bool loop_ending = false;  // main thread only

  std::mutex restart_mutex;
  bool restart_requested = false;
  bool restart_running = false;
  std::string restart_program;
  std::vector<std::string> restart_args;

  guint test_hook_id = 0;

  explicit Impl(Shell* s);

  // The floating sign, made on first use from its declaration.
  FloatSign& float_window();
  // Remembers where the user left the floating sign (settings.h's save_float_geometry).
  void save_float_geometry(const FloatGeometry& geometry);

  // ----- test hook (test_hook.cpp, or nothing without test hooks) -----
  void start_test_hook();

  // ----- application (shell.cpp) -----
  static void on_activate(GApplication* application, gpointer self_ptr);
  [[noreturn]] static void fail_setup(const std::string& cause);
  // The application's own bus connection while it is registered, else null.
  GDBusConnection* registered_bus() const;
  void flush_all();
  // Gives up the single-instance name on the session bus.
  void release_name();
  // Releases the application and ends its event loop (main thread; once).
  void end_loop();
  // Marks the loop as ended and hides what the user sees, before the background tasks
  // are stopped.
  void close_down();
  [[noreturn]] void finish_restart();
};

}  // namespace kelvane
