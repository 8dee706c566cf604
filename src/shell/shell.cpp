#include "shell/shell.h"

#include <gtk/gtk.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#ifdef KELVANE_TEST_HOOKS
#include <gdk/gdkx.h>
#endif

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/commands.h"
#include "shell_page_api.h"
#include "shell_pages.h"

namespace kelvane {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kScheme = "kelvane";
constexpr const char* kOrigin = "kelvane://app";
constexpr const char* kPagesPrefix = "/com/tallowmere/kelvane/pages";
constexpr const char* kHandlerName = "kelvane";

bool same_origin(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kOrigin) + "/";
  return u.rfind(prefix, 0) == 0;
}

GResource* pages_resource() {
  static GResource* resource = [] {
    GBytes* bytes = g_bytes_new_static(kelvane_pages_gresource, kelvane_pages_gresource_size);
    GResource* r = g_resource_new_from_data(bytes, nullptr);
    g_bytes_unref(bytes);
    return r;
  }();
  return resource;
}

std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

bool lookup_page(std::string_view path, std::string& bytes, std::string& mime_type) {
  GResource* resource = pages_resource();
  if (!resource || path.empty() || path.front() != '/' || path.find("..") != std::string::npos)
    return false;
  std::string name = std::string(kPagesPrefix) + std::string(path);
  GBytes* data =
      g_resource_lookup_data(resource, name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!data) return false;
  gsize size = 0;
  const auto* p = static_cast<const char*>(g_bytes_get_data(data, &size));
  bytes.assign(p ? p : "", size);
  g_bytes_unref(data);
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html"))
    mime_type = "text/html";
  else if (ends(".js"))
    mime_type = "text/javascript";
  else if (ends(".css"))
    mime_type = "text/css";
  else if (ends(".svg"))
    mime_type = "image/svg+xml";
  else if (ends(".png"))
    mime_type = "image/png";
  else
    mime_type = "application/octet-stream";
  return true;
}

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
  CommandContext commands;

  std::mutex restart_mutex;
  bool restart_requested = false;
  std::string restart_program;
  std::vector<std::string> restart_args;

  guint test_hook_id = 0;

  explicit Impl(Shell* s)
      : shell(s),
        commands{s->state_, [] { return config_path(); },
                 [s](const std::string& url) { s->open_url(url); }} {}

  PageWindow* find(std::string_view label) {
    for (auto& w : windows)
      if (w->decl.label == label) return w.get();
    return nullptr;
  }

  // ----- pages on the application's scheme -----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string bytes;
    std::string mime;
    if (!same_origin(uri) ||
        !lookup_page(webkit_uri_scheme_request_get_path(request), bytes, mime)) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    gsize size = bytes.size();
    gpointer copy = g_memdup2(bytes.data(), size);
    GInputStream* stream =
        g_memory_input_stream_new_from_data(copy, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime.c_str());
    g_object_unref(stream);
  }

  // ----- command bridge -----

  static void reply_with(WebKitScriptMessageReply* reply, JSCContext* ctx, const ordered_json& r) {
    std::string text = dump(r);
    JSCValue* value = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  static void reply_ok(WebKitScriptMessageReply* reply, JSCContext* ctx, ordered_json value) {
    ordered_json r;
    r["ok"] = true;
    r["value"] = std::move(value);
    reply_with(reply, ctx, r);
  }
  static void reply_error(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& e) {
    ordered_json r;
    r["ok"] = false;
    r["error"] = e;
    reply_with(reply, ctx, r);
  }

  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  void pick_folder(PageWindow* from, WebKitScriptMessageReply* reply, JSCContext* ctx) {
    GtkWindow* parent = nullptr;
    if (from && gtk_widget_get_visible(from->window)) parent = GTK_WINDOW(from->window);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    auto* pending =
        new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(ctx))};
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* p = static_cast<PendingReply*>(data);
          ordered_json result = nullptr;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              result = std::string(path);
              g_free(path);
            }
          }
          reply_ok(p->reply, p->context, std::move(result));
          webkit_script_message_reply_unref(p->reply);
          g_object_unref(p->context);
          delete p;
          g_object_unref(dialog);
        }),
        pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static std::optional<GdkWindowEdge> edge_from_name(std::string_view name) {
    if (name == "top-left") return GDK_WINDOW_EDGE_NORTH_WEST;
    if (name == "top") return GDK_WINDOW_EDGE_NORTH;
    if (name == "top-right") return GDK_WINDOW_EDGE_NORTH_EAST;
    if (name == "left") return GDK_WINDOW_EDGE_WEST;
    if (name == "right") return GDK_WINDOW_EDGE_EAST;
    if (name == "bottom-left") return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (name == "bottom") return GDK_WINDOW_EDGE_SOUTH;
    if (name == "bottom-right") return GDK_WINDOW_EDGE_SOUTH_EAST;
    return std::nullopt;
  }

  // The press to start a drag from: the last one on the page, else the pointer as it is.
  static void drag_origin(PageWindow* w, guint& button, gint& x, gint& y, guint32& time) {
    if (w->press_button) {
      button = w->press_button;
      x = static_cast<gint>(std::lround(w->press_x));
      y = static_cast<gint>(std::lround(w->press_y));
      time = w->press_time;
      return;
    }
    button = 1;
    time = GDK_CURRENT_TIME;
    x = 0;
    y = 0;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
      gdk_device_get_position(pointer, nullptr, &x, &y);
  }

  void handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* ctx) {
    json message = json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
      reply_error(reply, ctx, "malformed request");
      return;
    }
    std::string page = message.value("page", std::string());
    std::string label = shell->declarations_.label_for_page(page);
    PageWindow* from = label.empty() ? nullptr : find(label);
    if (!from) {
      reply_error(reply, ctx, "this page has no access to the application");
      return;
    }
    const std::string kind = message["kind"].get<std::string>();
    if (kind == "invoke") {
      auto command_it = message.find("command");
      if (command_it == message.end() || !command_it->is_string()) {
        reply_error(reply, ctx, "malformed request");
        return;
      }
      std::string command = command_it->get<std::string>();
      json args = message.contains("args") ? message["args"] : json::object();
      if (command == "pick_folder") {
        if (!args.is_null() && !args.is_object()) {
          reply_error(reply, ctx,
                      "invalid args for command `pick_folder`: the arguments must be an object");
          return;
        }
        pick_folder(from, reply, ctx);
        return;
      }
      CommandOutcome out = run_command(commands, command, args);
      if (out.ok)
        reply_ok(reply, ctx, std::move(out.value));
      else
        reply_error(reply, ctx, out.error);
      return;
    }
    auto request = page_request_from_name(kind);
    if (!request || !is_allowed(shell->declarations_, label, *request)) {
      reply_error(reply, ctx, kind + " not allowed on window " + label);
      return;
    }
    GtkWindow* win = GTK_WINDOW(from->window);
    switch (*request) {
      case PageRequest::listen:
        break;
      case PageRequest::toggle_maximize:
        if (gtk_window_is_maximized(win))
          gtk_window_unmaximize(win);
        else
          gtk_window_maximize(win);
        break;
      case PageRequest::start_move:
      case PageRequest::start_resize: {
        guint button = 0;
        gint x = 0;
        gint y = 0;
        guint32 time = 0;
        drag_origin(from, button, x, y, time);
        if (*request == PageRequest::start_move) {
          gtk_window_begin_move_drag(win, static_cast<gint>(button), x, y, time);
        } else {
          auto edge = edge_from_name(message.value("edge", std::string("bottom-right")));
          if (!edge) {
            reply_error(reply, ctx, "unknown window edge");
            return;
          }
          if (!gtk_window_get_resizable(win)) {
            reply_error(reply, ctx, "the window is not resizable");
            return;
          }
          gtk_window_begin_resize_drag(win, *edge, static_cast<gint>(button), x, y, time);
        }
        break;
      }
    }
    reply_ok(reply, ctx, nullptr);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    JSCContext* ctx = jsc_value_get_context(value);
    if (!jsc_value_is_string(value)) {
      reply_error(reply, ctx, "malformed request");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    self->handle_message(message, reply, ctx);
    return TRUE;
  }

  // ----- windows -----

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && same_origin(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<PageWindow*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
      w->press_button = event->button;
      w->press_x = event->x_root;
      w->press_y = event->y_root;
      w->press_time = event->time;
    }
    return FALSE;
  }

  static gboolean on_transparent_draw(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
  }

  // The web context looks for an OpenGL display in this process as it is built, which loads
  // the whole GL driver (with software rendering, Mesa's LLVM) although these pages are
  // drawn without acceleration and this process only paints the bitmaps the web process
  // sends. No API turns that look-up off, so the GL vendor libraries are hidden from this
  // process (hide_gl_vendors, before any thread starts) and handed back once the context
  // is built, before the web process, which needs them, is started. The GL loader reads
  // the variable once, on first use.
  static constexpr const char* kEglVendors = "__EGL_VENDOR_LIBRARY_DIRS";
  std::optional<std::string> saved_gl_vendors;

  void hide_gl_vendors() {
    if (const gchar* before = g_getenv(kEglVendors)) saved_gl_vendors = before;
    g_setenv(kEglVendors, "/nonexistent", TRUE);  // a folder with no vendor file in it
  }

  WebKitWebContext* new_web_context() {
    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    // Threads run by now: replacing the value of a variable that exists, or removing it,
    // leaves the environment's table where it is, so a concurrent getenv stays safe.
    if (saved_gl_vendors)
      g_setenv(kEglVendors, saved_gl_vendors->c_str(), TRUE);
    else
      g_unsetenv(kEglVendors);
    return ctx;
  }

  bool create_windows(std::string& error) {
    context = new_web_context();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kScheme, &Impl::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    content = webkit_user_content_manager_new();
    std::string source(reinterpret_cast<const char*>(kelvane_page_api), kelvane_page_api_size);
    std::string allow = std::string(kOrigin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, kHandlerName, nullptr)) {
      error = "cannot register the command bridge";
      return false;
    }
    g_signal_connect(content, "script-message-with-reply-received::kelvane",
                     G_CALLBACK(&Impl::on_script_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);

    WebKitWebView* first = nullptr;
    for (const auto& decl : shell->declarations_.windows) {
      auto w = std::make_unique<PageWindow>();
      w->decl = decl;
      GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      if (!win) {
        error = "cannot create window " + decl.label;
        return false;
      }
      w->window = win;
      GtkWindow* gw = GTK_WINDOW(win);
      gtk_window_set_role(gw, decl.label.c_str());
      if (!decl.title.empty()) gtk_window_set_title(gw, decl.title.c_str());
      gtk_window_set_default_size(gw, decl.width, decl.height);
      gtk_window_set_resizable(gw, decl.resizable);
      gtk_window_set_decorated(gw, decl.decorations);
      gtk_window_set_deletable(gw, decl.closable);
      gtk_window_set_keep_above(gw, decl.always_on_top);
      gtk_window_set_skip_taskbar_hint(gw, decl.skip_taskbar);
      gtk_window_set_skip_pager_hint(gw, decl.skip_taskbar);
      gtk_window_set_accept_focus(gw, decl.focus);
      gtk_window_set_focus_on_map(gw, decl.focus);
      GdkGeometry geometry{};
      int hints = 0;
      if (decl.min_width > 0 || decl.min_height > 0) {
        geometry.min_width = decl.min_width;
        geometry.min_height = decl.min_height;
        hints |= GDK_HINT_MIN_SIZE;
      }
      if (decl.max_width > 0 || decl.max_height > 0) {
        geometry.max_width = decl.max_width > 0 ? decl.max_width : G_MAXINT16;
        geometry.max_height = decl.max_height > 0 ? decl.max_height : G_MAXINT16;
        hints |= GDK_HINT_MAX_SIZE;
      }
      if (hints)
        gtk_window_set_geometry_hints(gw, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
      if (decl.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(win);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
          gtk_widget_set_visual(win, visual);
        gtk_widget_set_app_paintable(win, TRUE);
        g_signal_connect(win, "draw", G_CALLBACK(&Impl::on_transparent_draw), nullptr);
      }

      WebKitWebView* view = nullptr;
      if (!first) {
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            nullptr));
        first = view;
      } else {
        view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(first));
      }
      w->view = view;
      if (decl.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
      }
      g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
      g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission_request),
                       nullptr);
      g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::on_button_press), w.get());
      gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
      gtk_widget_show(GTK_WIDGET(view));
      std::string uri = std::string(kOrigin) + "/" + decl.page;
      webkit_web_view_load_uri(view, uri.c_str());
      windows.push_back(std::move(w));
    }
    g_object_unref(settings);
    return true;
  }

  // ----- test hook -----
#ifdef KELVANE_TEST_HOOKS
  static void on_hook_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* inv = static_cast<GDBusMethodInvocation*>(data);
    GError* err = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &err);
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(inv, "com.tallowmere.kelvane.Error.Script",
                                                 err ? err->message : "script failed");
      if (err) g_error_free(err);
      return;
    }
    gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", text ? text : "null"));
    g_free(text);
    g_object_unref(value);
  }

  static void on_hook_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                             gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (g_strcmp0(method, "Eval") == 0) {
      const gchar* label = nullptr;
      const gchar* body = nullptr;
      g_variant_get(params, "(&s&s)", &label, &body);
      PageWindow* w = self->find(label);
      if (!w) {
        g_dbus_method_invocation_return_dbus_error(inv, "com.tallowmere.kelvane.Error.NoWindow",
                                                   "no such window");
        return;
      }
      webkit_web_view_call_async_javascript_function(w->view, body, -1, nullptr, nullptr, nullptr,
                                                     nullptr, &Impl::on_hook_eval_done, inv);
    } else if (g_strcmp0(method, "WindowId") == 0) {
      const gchar* label = nullptr;
      g_variant_get(params, "(&s)", &label);
      PageWindow* w = self->find(label);
      guint64 xid = 0;
      GdkWindow* gdk = w ? gtk_widget_get_window(w->window) : nullptr;
      if (gdk && GDK_IS_X11_WINDOW(gdk)) xid = gdk_x11_window_get_xid(gdk);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(t)", xid));
    } else if (g_strcmp0(method, "Restart") == 0) {
      // As the updater does after an install: from a background thread, into the same
      // executable with the same arguments.
      g_dbus_method_invocation_return_value(inv, nullptr);
      g_dbus_connection_flush_sync(g_dbus_method_invocation_get_connection(inv), nullptr, nullptr);
      Shell* shell = self->shell;
      std::thread([shell] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        shell->restart(exe.string(), {});
      }).detach();
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
    }
  }

  void start_test_hook() {
    const char* enabled = g_getenv("KELVANE_TEST_HOOK");
    if (!enabled || g_strcmp0(enabled, "1") != 0) return;
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
    if (!bus) return;
    static const char* xml =
        "<node><interface name='com.tallowmere.kelvane.TestHook'>"
        "<method name='Eval'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='out'/></method>"
        "<method name='WindowId'><arg type='s' direction='in'/><arg type='t' "
        "direction='out'/></method>"
        "<method name='Restart'/>"
        "</interface></node>";
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::on_hook_method, nullptr, nullptr, {}};
    test_hook_id =
        g_dbus_connection_register_object(bus, "/com/tallowmere/kelvane/TestHook",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
  }
#else
  void start_test_hook() {}
#endif

  // ----- application -----

  static void on_activate(GApplication* application, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->launched) {
      // Another copy was started: it hands over and exits; this one comes forward.
      self->shell->show_settings();
      return;
    }
    self->launched = true;
    g_application_hold(application);
    std::string error;
    if (!self->create_windows(error)) self->fail_setup(error);
    if (self->shell->hooks_.setup) {
      error = self->shell->hooks_.setup();
      if (!error.empty()) self->fail_setup(error);
    }
    self->start_test_hook();
  }

  [[noreturn]] static void fail_setup(const std::string& cause) {
    std::fprintf(stderr, "Failed to setup app: %s\n", cause.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }

  void flush_all() {
    if (GDBusConnection* bus =
            app ? g_application_get_dbus_connection(G_APPLICATION(app)) : nullptr)
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    std::fflush(stdout);
    std::fflush(stderr);
  }

  [[noreturn]] void finish_restart() {
    std::string program;
    std::vector<std::string> args;
    {
      std::lock_guard lock(restart_mutex);
      program = restart_program;
      args = restart_args;
    }
    // Give up the single-instance name first, so that the new process becomes the
    // running instance instead of handing over to this one.
    if (GDBusConnection* bus =
            app ? g_application_get_dbus_connection(G_APPLICATION(app)) : nullptr) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", shell->declarations_.identifier.c_str()), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    flush_all();
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    (void)posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    std::_Exit(0);
  }
};

Shell::Shell(Declarations declarations, AppState& state, Hooks hooks)
    : declarations_(std::move(declarations)),
      state_(state),
      hooks_(std::move(hooks)),
      impl_(std::make_unique<Impl>(this)) {}

Shell::~Shell() = default;

void Shell::run(int argc, char** argv) {
  // The floating sign must stay above other windows; GTK 3 can only ask for that under
  // X11, so a Wayland session runs the application through XWayland when it can.
  gdk_set_allowed_backends("x11,*");
  // GTK probes GLX while it opens the display, to pick visuals for GL drawing, which loads
  // the GL driver; no window of this application draws with GL. There is no API for it.
  g_setenv("GDK_GL", "disable", FALSE);
  // The two pages run little script; without the JavaScript JIT each process keeps about
  // 1.5 MB less of compiled code and its pools. JavaScriptCore only takes this from the
  // environment, which the web processes inherit.
  g_setenv("JSC_useJIT", "0", FALSE);
  impl_->hide_gl_vendors();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running kelvane: cannot open a display\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (!g_application_id_is_valid(declarations_.identifier.c_str())) {
    std::fprintf(stderr, "error while running kelvane: invalid application identifier\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  impl_->app = gtk_application_new(declarations_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
  // The application takes no command-line arguments of its own.
  char* program_only[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  int status = g_application_run(G_APPLICATION(impl_->app), argc > 0 ? 1 : 0, program_only);
  bool restarting = false;
  {
    std::lock_guard lock(impl_->restart_mutex);
    restarting = impl_->restart_requested;
  }
  if (restarting) impl_->finish_restart();
  // A second copy ends here, after handing over; nothing is left to clean up.
  impl_->flush_all();
  std::_Exit(status);
}

bool Shell::build_tray(bool float_on, std::span<const std::uint8_t> image, std::uint32_t width,
                       std::uint32_t height, std::string& error) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->app));
  if (!bus) {
    error = "cannot create the tray icon: no session bus";
    return false;
  }
  std::vector<TrayMenuItem> menu = {
      {"settings", "Settings\u2026", TrayMenuItem::Kind::normal, false},
      {"board", "Open board", TrayMenuItem::Kind::normal, false},
      {"float", "Floating sign", TrayMenuItem::Kind::check, float_on},
      {"update", "Check for updates\u2026", TrayMenuItem::Kind::normal, false},
      {"", "", TrayMenuItem::Kind::separator, false},
      {"quit", "Quit kelvane", TrayMenuItem::Kind::normal, false},
  };
  auto tray = Tray::create(
      bus, "main", std::move(menu),
      [this](const std::string& id) {
        if (id == "quit") quit();
        if (hooks_.on_menu) hooks_.on_menu(id);
      },
      error);
  if (!tray) {
    error = "cannot create the tray icon: " + error;
    return false;
  }
  tray->set_tooltip("kelvane");
  if (!tray->set_image(image, width, height)) {
    error = "cannot create the tray icon: unusable image";
    return false;
  }
  impl_->tray = std::move(tray);
  return true;
}

void Shell::attach_settings_close_handler() {
  PageWindow* w = impl_->find("main");
  if (!w) return;
  g_signal_connect(w->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);
}

void Shell::show_settings() {
  run_on_main([this] {
    PageWindow* w = impl_->find("main");
    if (!w) return;
    gtk_widget_show(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
  });
}

void Shell::set_float(bool on) {
  run_on_main([this, on] {
    PageWindow* w = impl_->find("float");
    if (!w) return;
    if (!on) {
      gtk_widget_hide(w->window);
      return;
    }
    double width = 0;
    double height = 0;
    {
      std::lock_guard lock(state_.config_mutex);
      width = state_.config.float_w;
      height = state_.config.float_h;
    }
    if (width >= 56 && height >= 130 && width < 1e6 && height < 1e6)
      gtk_window_resize(GTK_WINDOW(w->window), static_cast<gint>(std::lround(width)),
                        static_cast<gint>(std::lround(height)));
    gtk_widget_show(w->window);
  });
}

void Shell::open_url(const std::string& url) {
  if (!is_web_url(url)) return;
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void Shell::quit() {
  impl_->flush_all();
  std::_Exit(0);
}

// Runs `fn` on the main thread with the tray icon `id`; false when there is none.
static bool with_tray(Shell& shell, const std::unique_ptr<Tray>& tray, std::string_view id,
                      const std::function<bool(Tray&)>& fn) {
  bool ok = false;
  shell.run_on_main([&] { ok = tray && tray->id() == id && fn(*tray); });
  return ok;
}

bool Shell::tray_exists(std::string_view id) {
  return with_tray(*this, impl_->tray, id, [](Tray&) { return true; });
}

bool Shell::set_tray_image(std::string_view id, std::span<const std::uint8_t> rgba,
                           std::uint32_t width, std::uint32_t height) {
  return with_tray(*this, impl_->tray, id,
                   [&](Tray& tray) { return tray.set_image(rgba, width, height); });
}

bool Shell::set_tray_title(std::string_view id, std::string_view title) {
  return with_tray(*this, impl_->tray, id, [&](Tray& tray) {
    tray.set_title(std::string(title));
    return true;
  });
}

bool Shell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  return with_tray(*this, impl_->tray, id, [&](Tray& tray) {
    tray.set_tooltip(std::string(tooltip));
    return true;
  });
}

bool Shell::emit_event(std::string_view event, std::string_view json_payload) {
  json payload = json::parse(json_payload, nullptr, false);
  if (payload.is_discarded()) return false;
  json args = json::array({std::string(event), payload.dump(-1, ' ', true)});
  std::string call_args = args.dump(-1, ' ', true);
  // "[event, payload]" spread into the page's event entry point.
  std::string script = "window.__kelvaneEmit && window.__kelvaneEmit(..." + call_args + ");";
  bool ok = false;
  run_on_main([&] {
    for (auto& w : impl_->windows) {
      if (!same_origin(webkit_web_view_get_uri(w->view))) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
    ok = true;
  });
  return ok;
}

bool Shell::run_on_main(const std::function<void()>& work) {
  GMainContext* main_context = g_main_context_default();
  if (g_main_context_is_owner(main_context)) {
    work();
    return true;
  }
  struct Call {
    const std::function<void()>* work;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  } call{&work, {}, {}, false};
  g_main_context_invoke(
      main_context,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->work)();
        {
          std::lock_guard lock(c->mutex);
          c->done = true;
        }
        c->done_cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.mutex);
  call.done_cv.wait(lock, [&] { return call.done; });
  return true;
}

void Shell::restart(const std::string& program, const std::vector<std::string>& args) {
  {
    std::lock_guard lock(impl_->restart_mutex);
    impl_->restart_requested = true;
    impl_->restart_program = program;
    impl_->restart_args = args;
  }
  if (g_main_context_is_owner(g_main_context_default()) || !impl_->app) impl_->finish_restart();
  GApplication* application = G_APPLICATION(impl_->app);
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        g_application_release(G_APPLICATION(data));
        g_application_quit(G_APPLICATION(data));
        return G_SOURCE_REMOVE;
      },
      application);
  for (;;) pause();
}

}  // namespace kelvane
