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
#include "status_bus/status_bus.h"

namespace kelvane {

struct Shell::Impl {
  Shell* shell = nullptr;
  GtkApplication* app = nullptr;
  bool launched = false;
  std::unique_ptr<Tray> tray;
  // Made on the first notification.
  std::unique_ptr<Notifier> notifier;
  // The status interface on the session bus, made with the first status.
  std::unique_ptr<StatusService> status_service;
  bool status_service_failed = false;
  // The Settings window lives in a process of its own, started on demand.
  std::unique_ptr<SettingsHost> settings;
  // The floating sign, drawn here; made when it is first shown.
  std::unique_ptr<FloatSign> float_sign;
  std::map<std::string, std::function<void()>, std::less<>> menu_handlers;
  // The application's menu, shown by the tray icon and by the floating sign: its items with
  // their marks as they are now, and the latest status's lines shown above them. The tray
  // keeps marks of its own, set to the same.
  std::vector<TrayMenuItem> menu_items;
  std::vector<std::string> menu_lines;
  // The latest status's tooltip, as the tray shows it: its title and body.
  std::string tooltip_title = "kelvane";
  std::string tooltip_body;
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
  // The menu as the floating sign shows it: the status lines, a separator, the items.
  std::vector<SignMenuItem> sign_menu() const;
  // Runs the handler of the menu item `id`, chosen on the tray (which has flipped its own
  // mark) or on the floating sign (whose mark is flipped here and on the tray).
  void menu_item_chosen(const std::string& id, bool on_tray);

  // ----- test hook (test_hook.cpp, or nothing without test hooks) -----
  void start_test_hook();

  // ----- application (shell.cpp) -----
  static void on_activate(GApplication* application, gpointer self_ptr);
  [[noreturn]] static void fail_setup(const std::string& cause);
  // The application's own bus connection while it is registered, else null.
  GDBusConnection* registered_bus() const;
  // Offers the status interface's JSON on the session bus (made on first use).
  void offer_status(std::string status_json);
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
