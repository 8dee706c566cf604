// The Settings window process: one web view showing the settings page on the
// application's own scheme, its command bridge (commands go to the tray process over the
// session bus), and the life of the process (it ends a while after its window is hidden,
// or as soon as the tray process is gone).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_common/declarations.h"
#include "base/result.h"

namespace kelvane {

// The application's own origin: pages are served on this scheme from the embedded bundle.
inline constexpr const char* kScheme = "kelvane";
inline constexpr const char* kOrigin = "kelvane://app";

// True when `uri` lies under the application's own origin.
bool same_origin(const char* uri);

// The embedded page behind `path` ("/index.html"), or false when there is none.
bool lookup_page(std::string_view path, std::string& bytes, std::string& mime_type);

struct PageWindow {
  WindowDecl decl;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct SettingsWindow {
  Declarations declarations;
  GDBusConnection* bus = nullptr;
  std::string host_name;  // the tray process's unique bus name
  GMainLoop* loop = nullptr;
  // How long the window may stay hidden before the process ends.
  std::chrono::milliseconds linger{30'000};
  guint linger_source = 0;
  // Set when the window is asked forward after the lingering ended the loop but before the
  // process left: the loop then runs again rather than leaving with a promise unkept.
  bool revived = false;

  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::vector<std::unique_ptr<PageWindow>> windows;

  PageWindow* find(std::string_view label);

  // ----- pages on the application's scheme (page_scheme.cpp) -----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer);

  // ----- command bridge (command_bridge.cpp) -----
  static void reply_with(WebKitScriptMessageReply* reply, JSCContext* ctx,
                         const nlohmann::ordered_json& r);
  static void reply_ok(WebKitScriptMessageReply* reply, JSCContext* ctx,
                       nlohmann::ordered_json value);
  static void reply_error(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& e);
  // The folder chooser, opened on the working copy of the settings (else the home folder);
  // answers the page with the chosen path, or null when cancelled.
  void pick_folder(PageWindow* from, WebKitScriptMessageReply* reply, JSCContext* ctx);
  void open_folder_chooser(PageWindow* from, const std::string& start,
                           WebKitScriptMessageReply* reply, JSCContext* ctx);
  // Passes an application command on to the tray process and answers the page with its
  // reply.
  void invoke_in_host(const std::string& label, const std::string& command,
                      const nlohmann::json& args, WebKitScriptMessageReply* reply, JSCContext* ctx);
  void handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* ctx);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self_ptr);
  // Delivers an event from the tray process to every page.
  void deliver_event(const std::string& event, const std::string& json_payload);

  // ----- the web windows (web_window.cpp) -----
  std::optional<std::string> saved_gl_vendors;
  // Sets the graphics-driver environment before GTK opens the display and before any
  // thread starts.
  void prepare_graphics_environment();
  WebKitWebContext* new_web_context();
  // Makes a window for every declared window that shows a page.
  Result<void> create_windows();

  // ----- life of the process (main.cpp) -----
  // Shows the settings window and brings it to the front; stops the hidden countdown.
  void present();
  // The window was hidden: the process ends after `linger` unless it is shown again.
  void start_linger();

  // ----- test hook (test_hook.cpp, or nothing without test hooks) -----
  void start_test_hook();
};

}  // namespace kelvane
