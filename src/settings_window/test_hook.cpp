// The test hook, built only with KELVANE_TEST_HOOKS: with KELVANE_TEST_HOOK=1 in its
// environment the Settings window process exports a D-Bus object through which the
// end-to-end tests run script in its page and find its window's X11 id.
#include <gdk/gdkx.h>

#include <string>
#include <string_view>

#include "settings_window/protocol.h"
#include "settings_window/settings_window.h"

namespace kelvane {

namespace {

// Lets a bus caller run script in a page and read the result. start_test_hook registers the
// object, on_hook_method receives the calls, and on_eval_done finishes an Eval once the script has
// ended. The invocation itself is the callback's data, so the caller waits until one of the two
// branches here answers it, which also gives up this process's hold on it.
void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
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
  // JSON has no undefined, so a script that returns nothing is reported as null.
  gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", text ? text : "null"));
  g_free(text);
  g_object_unref(value);
}

void on_hook_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
  auto* self = static_cast<SettingsWindow*>(self_ptr);
  const gchar* label = nullptr;
  if (g_strcmp0(method, "Eval") == 0) {
    const gchar* body = nullptr;
    g_variant_get(params, "(&s&s)", &label, &body);
    PageWindow* w = self->find(label);
    if (!w) {
      g_dbus_method_invocation_return_dbus_error(inv, "com.tallowmere.kelvane.Error.NoWindow",
                                                 "no such window");
      return;
    }
    // The text runs as the body of an async function: it needs a return statement to give a value,
    // and it may await promises before the callback is called.
    webkit_web_view_call_async_javascript_function(w->view, body, -1, nullptr, nullptr, nullptr,
                                                   nullptr, &on_eval_done, inv);
  } else if (g_strcmp0(method, "WindowId") == 0) {
    g_variant_get(params, "(&s)", &label);
    PageWindow* w = self->find(label);
    // Zero stands for no id: an unknown label, a window not yet realized, or a display that is not
    // X11.
    guint64 xid = 0;
    GdkWindow* gdk = w ? gtk_widget_get_window(w->window) : nullptr;
    if (gdk && GDK_IS_X11_WINDOW(gdk)) xid = gdk_x11_window_get_xid(gdk);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(t)", xid));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
  }
}

}  // namespace

void SettingsWindow::start_test_hook() {
  using namespace settings_link;
  const char* enabled = g_getenv(kTestHookEnvironment);
  // Only the exact value 1 enables the hook; "true" or an empty value leaves it off.
  if (!enabled || std::string_view(enabled) != "1") return;
  // Static like the node and the vtable below, because the registered object goes on using the
  // vtable after this function returns.
  static const std::string xml = std::string("<node><interface name='") + kTestHookInterface +
                                 "'>" + kTestHookCommonMethods + "</interface></node>";
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  static const GDBusInterfaceVTable vtable = {&on_hook_method, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, kTestHookPath, node->interfaces[0], &vtable, this, nullptr,
                                    nullptr);
}

}  // namespace kelvane
