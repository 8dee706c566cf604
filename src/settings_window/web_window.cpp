// The web windows: each declared window that shows a page, made from its declaration with
// its page on the application's scheme, the web context they share, and the
// graphics-driver environment they run in.
#include <memory>
#include <optional>
#include <string>

#include "settings_window/settings_window.h"
#include "shell_page_api.h"

namespace kelvane {

namespace {

constexpr const char* kHandlerName = "kelvane";

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_transparent_draw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

// The graphics-driver environment. None of the windows draws with GL: the pages are
// drawn without acceleration and this process only paints the bitmaps the web process
// sends. Yet three parts would load a GL driver (with software rendering, Mesa's LLVM)
// or compile code for nothing, and none of them has an API to turn that off, so each is
// told through its environment variable:
// - GTK probes GLX while it opens the display, to pick visuals for GL drawing:
//   GDK_GL=disable.
// - The two pages run little script; without the JavaScript JIT each process keeps about
//   1.5 MB less of compiled code and its pools. JavaScriptCore only takes this from the
//   environment, which the web processes inherit: JSC_useJIT=0.
// - The web context looks for an OpenGL display in this process as it is built, which
//   loads the whole GL driver. The GL vendor libraries are hidden from this process
//   (__EGL_VENDOR_LIBRARY_DIRS, before any thread starts) and handed back once the
//   context is built, before the web process, which needs them, is started. The GL
//   loader reads the variable once, on first use.
// Values the user has set for GDK_GL or JSC_useJIT are kept.
constexpr const char* kEglVendors = "__EGL_VENDOR_LIBRARY_DIRS";

}  // namespace

void SettingsWindow::prepare_graphics_environment() {
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("JSC_useJIT", "0", FALSE);
  if (const gchar* before = g_getenv(kEglVendors)) saved_gl_vendors = before;
  g_setenv(kEglVendors, "/nonexistent", TRUE);  // a folder with no vendor file in it
}

WebKitWebContext* SettingsWindow::new_web_context() {
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  // Threads run by now: replacing the value of a variable that exists, or removing it,
  // leaves the environment's table where it is, so a concurrent getenv stays safe.
  if (saved_gl_vendors)
    g_setenv(kEglVendors, saved_gl_vendors->c_str(), TRUE);
  else
    g_unsetenv(kEglVendors);
  return ctx;
}

Result<void> SettingsWindow::create_windows() {
  context = new_web_context();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, &SettingsWindow::on_scheme_request, this,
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
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                              nullptr)) {
    return Fail("cannot register the command bridge");
  }
  g_signal_connect(content, "script-message-with-reply-received::kelvane",
                   G_CALLBACK(&SettingsWindow::on_script_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);

  WebKitWebView* first = nullptr;
  for (const auto& decl : declarations.windows) {
    if (decl.page.empty()) continue;  // drawn natively by the tray process
    auto w = std::make_unique<PageWindow>();
    w->decl = decl;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!win) {
      g_object_unref(settings);
      return Fail("cannot create window " + decl.label);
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
      g_signal_connect(win, "draw", G_CALLBACK(&on_transparent_draw), nullptr);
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
    g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission_request), nullptr);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    std::string uri = std::string(kOrigin) + "/" + decl.page;
    webkit_web_view_load_uri(view, uri.c_str());
    windows.push_back(std::move(w));
  }
  g_object_unref(settings);
  return Ok();
}

}  // namespace kelvane
