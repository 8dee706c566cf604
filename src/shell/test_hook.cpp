// The test hook, built only with KELVANE_TEST_HOOKS: with KELVANE_TEST_HOOK=1 in its
// environment the application exports a D-Bus object through which the end-to-end tests
// run script in a page, find a window's X11 id and ask for a restart, and its update
// checks go to KELVANE_TEST_UPDATE_ENDPOINT (a loopback server) when that is set, and the
// reporter pauses KELVANE_TEST_CYCLE_PAUSE_MS between cycles when that is set.
#include "shell/test_hook.h"

#include <gdk/gdkx.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "shell/shell_internal.h"

namespace kelvane {

namespace {

TestInstaller& test_installer() {
  static TestInstaller installer;
  return installer;
}

bool test_hook_enabled() {
  const char* enabled = g_getenv("KELVANE_TEST_HOOK");
  return enabled && std::string_view(enabled) == "1";
}

void on_hook_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* inv = static_cast<GDBusMethodInvocation*>(data);
  GError* err = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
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

void on_hook_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
  auto* self = static_cast<Shell::Impl*>(self_ptr);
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
                                                   nullptr, &on_hook_eval_done, inv);
  } else if (g_strcmp0(method, "WindowId") == 0) {
    const gchar* label = nullptr;
    g_variant_get(params, "(&s)", &label);
    PageWindow* w = self->find(label);
    guint64 xid = 0;
    GdkWindow* gdk = w ? gtk_widget_get_window(w->window) : nullptr;
    if (gdk && GDK_IS_X11_WINDOW(gdk)) xid = gdk_x11_window_get_xid(gdk);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(t)", xid));
  } else if (g_strcmp0(method, "Install") == 0) {
    // As the updater does: on a thread of its own, while the main loop goes on.
    const gchar* package = nullptr;
    const gchar* folder = nullptr;
    g_variant_get(params, "(&s&s)", &package, &folder);
    std::thread([installer = test_installer(), package = std::string(package),
                 folder = std::string(folder)] {
      if (installer) installer(package, folder);
    }).detach();
    g_dbus_method_invocation_return_value(inv, nullptr);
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

}  // namespace

std::optional<std::string> test_update_endpoint() {
  if (!test_hook_enabled()) return std::nullopt;
  if (const char* endpoint = g_getenv("KELVANE_TEST_UPDATE_ENDPOINT")) return endpoint;
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> test_cycle_pause() {
  if (!test_hook_enabled()) return std::nullopt;
  const char* text = g_getenv("KELVANE_TEST_CYCLE_PAUSE_MS");
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || ms < 1 || ms > 600'000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

void set_test_installer(TestInstaller installer) {
  test_installer() = std::move(installer);
}

void Shell::Impl::start_test_hook() {
  if (!test_hook_enabled()) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
  if (!bus) return;
  static const char* xml =
      "<node><interface name='com.tallowmere.kelvane.TestHook'>"
      "<method name='Eval'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='out'/></method>"
      "<method name='WindowId'><arg type='s' direction='in'/><arg type='t' "
      "direction='out'/></method>"
      "<method name='Restart'/>"
      "<method name='Install'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "</method>"
      "</interface></node>";
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  static const GDBusInterfaceVTable vtable = {&on_hook_method, nullptr, nullptr, {}};
  test_hook_id =
      g_dbus_connection_register_object(bus, "/com/tallowmere/kelvane/TestHook",
                                        node->interfaces[0], &vtable, this, nullptr, nullptr);
}

}  // namespace kelvane
