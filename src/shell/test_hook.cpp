// The test hook, built only with KELVANE_TEST_HOOKS: with KELVANE_TEST_HOOK=1 in its
// environment the application exports a D-Bus object through which the end-to-end tests
// run script in the settings page (passed on to the Settings window process's own hook),
// find a window's X11 id, read what the floating sign shows (FloatSign: its tooltip on
// screen, accessible name and description, open menu), find the Settings window process and
// ask for a restart, and its
// update checks go to KELVANE_TEST_UPDATE_ENDPOINT (a loopback server) when that is set, and
// the reporter pauses KELVANE_TEST_CYCLE_PAUSE_MS between cycles when that is set.
#include "shell/test_hook.h"

#include <gdk/gdkx.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "settings_window/protocol.h"
#include "shell/shell_internal.h"

namespace kelvane {

namespace {

TestInstaller& test_installer() {
  static TestInstaller installer;
  return installer;
}

bool test_hook_enabled() {
  const char* enabled = g_getenv(settings_link::kTestHookEnvironment);
  return enabled && std::string_view(enabled) == "1";
}

// What the floating sign shows, as JSON: whether it is on screen, the tooltip shown and
// where it stands (x, y, width, height; null when none is), its accessible name and description,
// whether it has the focus, whether a click waits, and the open menu's entries with where they are
// on the screen (null when no menu is open).
std::string float_sign_state(Shell::Impl* self) {
  nlohmann::json state = nlohmann::json::object();
  FloatSign* sign = self->float_sign.get();
  state["shown"] = sign && sign->visible();
  if (!sign) return state.dump();
  const auto tip = sign->shown_tip();
  state["tooltip"] = tip ? nlohmann::json(tip->text) : nlohmann::json();
  state["tooltip_rect"] =
      tip ? nlohmann::json{tip->x, tip->y, tip->width, tip->height} : nlohmann::json();
  AtkObject* accessible = gtk_widget_get_accessible(sign->sign_widget());
  const char* name = atk_object_get_name(accessible);
  const char* description = atk_object_get_description(accessible);
  state["name"] = name ? name : "";
  state["description"] = description ? description : "";
  state["focus"] =
      gtk_widget_has_focus(sign->sign_widget()) && gtk_window_is_active(sign->window());
  state["click_pending"] = sign->click_pending();
  nlohmann::json menu;
  if (GtkMenu* open = sign->open_menu_widget()) {
    menu = nlohmann::json::array();
    GList* children = gtk_container_get_children(GTK_CONTAINER(open));
    for (GList* c = children; c; c = c->next) {
      GtkWidget* item = GTK_WIDGET(c->data);
      nlohmann::json entry = nlohmann::json::object();
      entry["label"] = gtk_menu_item_get_label(GTK_MENU_ITEM(item))
                           ? gtk_menu_item_get_label(GTK_MENU_ITEM(item))
                           : "";
      entry["separator"] = GTK_IS_SEPARATOR_MENU_ITEM(item) != FALSE;
      entry["enabled"] = gtk_widget_is_sensitive(item) != FALSE;
      if (GTK_IS_CHECK_MENU_ITEM(item))
        entry["checked"] = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
      // The item's middle on the screen.
      GtkWidget* top = gtk_widget_get_toplevel(item);
      int x = 0;
      int y = 0;
      int origin_x = 0;
      int origin_y = 0;
      GtkAllocation a{};
      gtk_widget_get_allocation(item, &a);
      if (gtk_widget_translate_coordinates(item, top, a.width / 2, a.height / 2, &x, &y) &&
          gtk_widget_get_window(top)) {
        gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
        entry["x"] = origin_x + x;
        entry["y"] = origin_y + y;
      }
      menu.push_back(std::move(entry));
    }
    g_list_free(children);
  }
  state["menu"] = menu;
  return state.dump();
}

// Passes a call on to the Settings window process's own test hook and its answer back.
void forward_to_settings_window(Shell::Impl* self, const gchar* method, GVariant* params,
                                const GVariantType* reply_type, GDBusMethodInvocation* inv) {
  const std::string& name = self->settings ? self->settings->window_name() : std::string();
  if (name.empty()) {
    g_dbus_method_invocation_return_dbus_error(inv, "com.tallowmere.kelvane.Error.NoWindow",
                                               "no such window");
    return;
  }
  g_dbus_connection_call(
      g_dbus_method_invocation_get_connection(inv), name.c_str(), settings_link::kTestHookPath,
      settings_link::kTestHookInterface, method, g_variant_ref(params), reply_type,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<GDBusMethodInvocation*>(data);
        GError* err = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        if (answer) {
          g_dbus_method_invocation_return_value(call, answer);
        } else {
          gchar* remote = g_dbus_error_get_remote_error(err);
          g_dbus_error_strip_remote_error(err);
          g_dbus_method_invocation_return_dbus_error(
              call, remote ? remote : "com.tallowmere.kelvane.Error.Script", err->message);
          g_free(remote);
          g_error_free(err);
        }
      },
      inv);
}

void on_hook_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
  auto* self = static_cast<Shell::Impl*>(self_ptr);
  if (g_strcmp0(method, "Eval") == 0) {
    forward_to_settings_window(self, method, params, G_VARIANT_TYPE("(s)"), inv);
  } else if (g_strcmp0(method, "WindowId") == 0) {
    const gchar* label = nullptr;
    g_variant_get(params, "(&s)", &label);
    if (g_strcmp0(label, "float") != 0) {
      forward_to_settings_window(self, method, params, G_VARIANT_TYPE("(t)"), inv);
      return;
    }
    guint64 xid = 0;
    GdkWindow* gdk =
        self->float_sign ? gtk_widget_get_window(GTK_WIDGET(self->float_sign->window())) : nullptr;
    if (gdk && GDK_IS_X11_WINDOW(gdk)) xid = gdk_x11_window_get_xid(gdk);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(t)", xid));
  } else if (g_strcmp0(method, "FloatSign") == 0) {
    g_dbus_method_invocation_return_value(inv,
                                          g_variant_new("(s)", float_sign_state(self).c_str()));
  } else if (g_strcmp0(method, "SettingsWindowPid") == 0) {
    guint32 pid = self->settings ? static_cast<guint32>(self->settings->window_pid()) : 0;
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", pid));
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

bool test_package_manager_updater() {
  return test_hook_enabled() && g_strcmp0(g_getenv("KELVANE_TEST_UPDATER"), "package-manager") == 0;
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
  using namespace settings_link;
  static const std::string xml =
      std::string("<node><interface name='") + kTestHookInterface + "'>" + kTestHookCommonMethods +
      "<method name='SettingsWindowPid'><arg type='u' direction='out'/></method>"
      "<method name='FloatSign'><arg type='s' direction='out'/></method>"
      "<method name='Restart'/>"
      "<method name='Install'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "</method>"
      "</interface></node>";
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  static const GDBusInterfaceVTable vtable = {&on_hook_method, nullptr, nullptr, {}};
  test_hook_id = g_dbus_connection_register_object(bus, kTestHookPath, node->interfaces[0], &vtable,
                                                   this, nullptr, nullptr);
}

}  // namespace kelvane
