// kelvane-settings-window: the Settings window, in a process of its own so that the tray
// process never loads the web engine. Started by the tray process, which it serves until
// its window has stayed hidden for a while or the tray process is gone.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app_common/app_icon.h"
#include "base/build_info.h"
#include "settings_window/protocol.h"
#include "settings_window/settings_window.h"

namespace kelvane {

// Runs the process from its start option to its exit, around one main loop. main prepares the
// environment, connects to the bus, exports the window object and creates the windows before it
// shows one and calls Attach. From then on callbacks drive everything: Present shows the window,
// closing it hides it and starts a countdown, and the countdown, a failed Attach or the loss of
// the host's bus name quits the loop. The linger_source and revived fields tie these callbacks
// together, and all of them rely on running on the main loop's thread.
PageWindow* SettingsWindow::find(std::string_view label) {
  for (auto& w : windows)
    if (w->decl.label == label) return w.get();
  return nullptr;
}

void SettingsWindow::present() {
  if (linger_source) {
    g_source_remove(linger_source);
    linger_source = 0;
  }
  // The loop is not running when the countdown has just ended it, in which case main must run it
  // again. The same holds at start-up, where main clears the flag before its first run.
  if (!g_main_loop_is_running(loop)) revived = true;
  PageWindow* w = find("main");
  if (!w) return;
  gtk_widget_show(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
}

void SettingsWindow::start_linger() {
  // Hiding the window again restarts the countdown, so at most one timer is pending.
  if (linger_source) g_source_remove(linger_source);
  linger_source = g_timeout_add(
      static_cast<guint>(linger.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<SettingsWindow*>(data);
        // Returning G_SOURCE_REMOVE destroys this timer, so its id is cleared first; otherwise
        // present would try to remove a source that no longer exists.
        self->linger_source = 0;
        g_main_loop_quit(self->loop);
        return G_SOURCE_REMOVE;
      },
      this);
}

namespace {

[[noreturn]] void fail(const std::string& cause) {
  std::fprintf(stderr, "kelvane-settings-window: %s\n", cause.c_str());
  std::fflush(stderr);
  // Leaves without running static destructors or exit handlers, hence the explicit flush before
  // it.
  std::_Exit(1);
}

void on_window_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant*, GDBusMethodInvocation* inv, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  // The bus fills in the sender with a unique name such as :1.42. The comparison works because
  // main accepts nothing but a unique name as the host.
  if (g_strcmp0(sender, self->host_name.c_str()) != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                               "only kelvane may call this");
    return;
  }
  if (g_strcmp0(method, "Present") == 0) {
    self->present();
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "unknown method");
}

void on_event(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
              GVariant* params, gpointer data) {
  // Unpacking a variant of another type would be a programming error in GLib, so the shape is
  // tested first. The two strings are borrowed from params and are valid only during this call.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return;
  const gchar* event = nullptr;
  const gchar* payload = nullptr;
  g_variant_get(params, "(&s&s)", &event, &payload);
  static_cast<SettingsWindow*>(data)->deliver_event(event, payload);
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  gtk_widget_hide(widget);
  static_cast<SettingsWindow*>(data)->start_linger();
  // TRUE stops GTK's default handling, which would destroy the window. It stays loaded, and a
  // later Present only has to show it.
  return TRUE;
}

void on_attached(GObject* source, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  GError* err = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (!answer) {
    // Not started by a running kelvane, or refused by it: nothing to serve.
    g_clear_error(&err);
    g_main_loop_quit(self->loop);
    return;
  }
  g_variant_unref(answer);
}

}  // namespace

}  // namespace kelvane

int main(int argc, char** argv) {
  using namespace kelvane;
  std::string host;
  // Stops one short of the end so that the option always has a value after it. With "--host :1.42"
  // argc is 3, i is 1 and host becomes argv[2]; if the option is repeated, the last one wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == settings_link::kHostOption) host = argv[i + 1];
  if (host.empty() || !g_dbus_is_unique_name(host.c_str()))
    fail("this program is started by kelvane");

  // Static, so the capture-less callback below can name it.
  static SettingsWindow self;
  auto declared = parse_declarations(declarations_text());
  if (!declared) fail(declared.error());
  self.declarations = std::move(*declared);
  self.host_name = host;
  if (const char* linger = std::getenv("KELVANE_SETTINGS_LINGER_MS"); linger && *linger) {
    char* end = nullptr;
    long ms = std::strtol(linger, &end, 10);
    // Takes whole numbers from 1 to 3600000, one hour. "5000" gives five seconds, while "5s"
    // leaves end at the s and the default stays.
    if (end && *end == '\0' && ms > 0 && ms <= 3'600'000)
      self.linger = std::chrono::milliseconds(ms);
  }

  // The application's windows belong together under one name and class.
  g_set_prgname(self.declarations.identifier.c_str());
  // Prefers X11 and falls back to any other backend. Like the environment set up next, it has to
  // be in place before GTK opens the display.
  gdk_set_allowed_backends("x11,*");
  self.prepare_graphics_environment();
  if (!gtk_init_check(&argc, &argv)) fail("cannot open a display");
  set_default_window_icon(self.declarations.identifier);

  GError* err = nullptr;
  self.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!self.bus) fail(err ? err->message : "no session bus");
  self.loop = g_main_loop_new(nullptr, FALSE);

  // The tray process gone means nobody is left to serve.
  g_bus_watch_name_on_connection(
      self.bus, host.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer) { g_main_loop_quit(self.loop); }, nullptr,
      nullptr);

  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(settings_link::kWindowXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&on_window_method, nullptr, nullptr, {}};
  if (!g_dbus_connection_register_object(self.bus, settings_link::kWindowPath, node->interfaces[0],
                                         &vtable, &self, nullptr, &err))
    fail(err ? err->message : "cannot export the window object");
  // Subscribing with the host's name as sender means the same signal from any other connection is
  // not delivered.
  g_dbus_connection_signal_subscribe(self.bus, host.c_str(), settings_link::kHostInterface, "Event",
                                     settings_link::kHostPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     &on_event, &self, nullptr);

  if (auto made = self.create_windows(); !made) fail(made.error());
  for (auto& w : self.windows)
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&on_delete), &self);
  self.start_test_hook();
  self.present();

  // Sent last, when the object is exported and the signal subscribed, so a Present or Event that
  // follows at once finds a receiver.
  g_dbus_connection_call(self.bus, host.c_str(), settings_link::kHostPath,
                         settings_link::kHostInterface, "Attach", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, settings_link::kPresentTimeoutMs, nullptr,
                         &on_attached, &self);
  do {
    // Cleared before each run, so that only a Present arriving after this run was told to quit can
    // cause another.
    self.revived = false;
    g_main_loop_run(self.loop);
    // A Present taken in the loop's last turn has been answered: keep that promise.
  } while (self.revived);

  // The web processes go with this one; nothing is saved here.
  g_dbus_connection_flush_sync(self.bus, nullptr, nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
