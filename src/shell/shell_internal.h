// What the shell's own source files share: the state behind Shell (one Impl per
// application) and the windows made from the declarations. Not for use outside src/shell.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
#include "shell/shell.h"

namespace kelvane {

// The application's own origin: pages are served on this scheme from the embedded bundle.
inline constexpr const char* kScheme = "kelvane";
inline constexpr const char* kOrigin = "kelvane://app";

// True when `uri` lies under the application's own origin.
bool same_origin(const char* uri);

struct PageWindow {
  WindowDecl decl;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The last button press on the page, needed to start a native move or resize.
  guint press_button = 0;
  double press_x = 0;
  double press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
};

struct Shell::Impl {
  Shell* shell = nullptr;
  GtkApplication* app = nullptr;
  bool launched = false;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::vector<std::unique_ptr<PageWindow>> windows;
  std::unique_ptr<Tray> tray;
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

  PageWindow* find(std::string_view label);

  // ----- pages on the application's scheme (page_scheme.cpp) -----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer);

  // ----- command bridge (command_bridge.cpp) -----
  static void reply_with(WebKitScriptMessageReply* reply, JSCContext* ctx,
                         const nlohmann::ordered_json& r);
  static void reply_ok(WebKitScriptMessageReply* reply, JSCContext* ctx,
                       nlohmann::ordered_json value);
  static void reply_error(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& e);
  void pick_folder(PageWindow* from, WebKitScriptMessageReply* reply, JSCContext* ctx);
  void handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* ctx);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self_ptr);

  // ----- windows from the declarations (windows.cpp) -----
  std::optional<std::string> saved_gl_vendors;
  // Sets the graphics-driver environment before GTK opens the display and before any
  // thread starts.
  void prepare_graphics_environment();
  WebKitWebContext* new_web_context();
  Result<void> create_windows();

  // ----- test hook (test_hook.cpp, or nothing without test hooks) -----
  void start_test_hook();

  // ----- application (shell.cpp) -----
  static void on_activate(GApplication* application, gpointer self_ptr);
  [[noreturn]] static void fail_setup(const std::string& cause);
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
