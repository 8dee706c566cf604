/*
 * Runs the Settings window as a separate process and talks to it over D-Bus. Two members carry the
 * state: child_ is zero while no process runs, and window_name_ stays empty until that process has
 * attached. show() either spawns the process or asks the attached one to present itself, and a
 * failed answer leads to a replacement. Once attached, the window's calls pass through on_method()
 * to the Invoke callback, while emit() sends events the other way. The asynchronous answers come
 * back through the main loop and check that the host still exists before touching it.
 */
#include "shell/settings_host.h"

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strict_json.h"
#include "settings_window/protocol.h"

namespace kelvane {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kProgramName = "kelvane-settings-window";

// A callback's view of the host: the host, unless it has been destroyed meanwhile.
struct Pending {
  // Weak, so a call in flight doesn't prolong the flag's life. An expired pointer and a flag set
  // to false both mean that host must not be dereferenced.
  std::weak_ptr<bool> alive;
  SettingsHost* host;
  // In attach() the caller asking to be accepted; in present() the window that was called, kept to
  // tell whether it is still the attached one when the answer comes.
  std::string sender;
  // Null for present(), which has no caller to answer.
  GDBusMethodInvocation* invocation;
};

}  // namespace

SettingsHost::SettingsHost(GDBusConnection* bus, std::filesystem::path program, Invoke invoke)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      program_(std::move(program)),
      invoke_(std::move(invoke)) {}

SettingsHost::~SettingsHost() {
  *alive_ = false;
  // The watch holds a raw pointer to this host, so it must go before the host does.
  if (child_watch_) g_source_remove(child_watch_);
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  // The window process ends by itself once this process has left the bus.
  if (child_) g_spawn_close_pid(child_);
  g_object_unref(bus_);
}

// For an executable /opt/x/bin/app this tries /opt/x/bin first, then /opt/x/libexec/kelvane, with
// the ".." folded away. The error_code overload makes an unreadable directory count as no match
// instead of throwing. When neither file exists the first path is returned anyway, and spawn()
// then logs the failure.
std::filesystem::path SettingsHost::find_program(const std::filesystem::path& executable) {
  auto dir = executable.parent_path();
  std::error_code ec;
  for (const auto& candidate :
       {dir / kProgramName, dir / ".." / "libexec" / "kelvane" / kProgramName})
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.lexically_normal();
  return dir / kProgramName;
}

Result<void> SettingsHost::start() {
  // Parsed once per process and kept, so a later host reuses the same description.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(settings_link::kHostXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&SettingsHost::on_method, nullptr, nullptr, {}};
  GError* err = nullptr;
  registration_ = g_dbus_connection_register_object(
      bus_, settings_link::kHostPath, node->interfaces[0], &vtable, this, nullptr, &err);
  if (!registration_) {
    std::string why = err ? err->message : "cannot export the settings object";
    g_clear_error(&err);
    return Fail(why);
  }
  return Ok();
}

void SettingsHost::show() {
  if (!child_) {
    spawn();
    return;
  }
  // Started but not attached yet: it shows its window as it starts.
  if (window_name_.empty()) return;
  present();
}

void SettingsHost::emit(std::string_view event, std::string_view json_payload) {
  if (window_name_.empty()) return;
  // The views need not end in a NUL, which the C calls below rely on.
  std::string e(event);
  std::string p(json_payload);
  g_dbus_connection_emit_signal(bus_, window_name_.c_str(), settings_link::kHostPath,
                                settings_link::kHostInterface, "Event",
                                g_variant_new("(ss)", e.c_str(), p.c_str()), nullptr);
}

void SettingsHost::spawn() {
  // The child gets this name on its command line, so that it knows which connection to attach to.
  const gchar* unique = g_dbus_connection_get_unique_name(bus_);
  if (!unique) {
    log_line("shell", "the Settings window could not be started: no name on the session bus");
    return;
  }
  std::string program = program_.string();
  std::vector<gchar*> argv = {program.data(), const_cast<gchar*>(settings_link::kHostOption),
                              const_cast<gchar*>(unique), nullptr};
  GPid pid = 0;
  GError* err = nullptr;
  // DO_NOT_REAP_CHILD leaves the exit status to the child watch below; without it GLib would
  // detach the child and its exit would go unseen.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                     &pid, &err)) {
    log_line("shell", std::string("the Settings window could not be started: ") +
                          (err != nullptr ? err->message : "unknown error"));
    g_clear_error(&err);
    return;
  }
  child_ = pid;
  child_watch_ = g_child_watch_add(
      pid,
      [](GPid, gint, gpointer self) {
        auto* host = static_cast<SettingsHost*>(self);
        // GLib removes a child watch after its callback, so the id is forgotten here; otherwise
        // the destructor would remove a source that no longer exists.
        host->child_watch_ = 0;
        host->on_child_exit();
      },
      this);
}

// Both state members are reset before any respawn, because a new process has to attach afresh. If
// spawn() fails, child_ stays zero and the next show() tries again.
void SettingsHost::on_child_exit() {
  g_spawn_close_pid(child_);
  child_ = 0;
  window_name_.clear();
  if (respawn_) {
    // Cleared first, so that a later ordinary exit doesn't bring the window back.
    respawn_ = false;
    spawn();
  }
}

// Only sends the signal. child_ and window_name_ keep their values until the child watch reports
// the exit, and on_child_exit() does the rest.
void SettingsHost::kill_window() {
  if (!child_) return;
  ::kill(child_, SIGKILL);
}

void SettingsHost::present() {
  auto* pending = new Pending{alive_, this, window_name_, nullptr};
  g_dbus_connection_call(
      bus_, window_name_.c_str(), settings_link::kWindowPath, settings_link::kWindowInterface,
      "Present", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      settings_link::kPresentTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* err = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        if (answer) g_variant_unref(answer);
        bool failed = answer == nullptr;
        g_clear_error(&err);
        auto alive = p->alive.lock();
        if (failed && alive && *alive) {
          // The name still matches, so the window that failed to answer is the current one. If a
          // newer process has taken its place, neither branch applies and it is left alone.
          if (p->host->window_name_ == p->sender) {
            // Hung or broken: replace it with a fresh one.
            p->host->respawn_ = true;
            p->host->kill_window();
          } else if (!p->host->child_) {
            // It ended (its lingering ran out) while the call was on its way: the window
            // was asked for all the same.
            p->host->spawn();
          }
        }
        delete p;
      },
      pending);
}

void SettingsHost::attach(const std::string& sender, GDBusMethodInvocation* invocation) {
  if (!child_ || !window_name_.empty()) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.AccessDenied", "no Settings window was started");
    return;
  }
  // Only the process this one started may attach: ask the bus who the caller is.
  auto* pending = new Pending{alive_, this, sender, invocation};
  g_dbus_connection_call(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, settings_link::kPresentTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* err = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        guint32 pid = 0;
        if (answer) {
          g_variant_get(answer, "(u)", &pid);
          g_variant_unref(answer);
        }
        g_clear_error(&err);
        auto host_alive = p->alive.lock();
        bool alive = host_alive && *host_alive;
        // The state is checked again because it may have changed during the query: the child may
        // have exited, or another attach may have been accepted. A failed query leaves pid at 0,
        // which would equal child_ after an exit, hence the explicit test for zero.
        if (alive && pid != 0 && static_cast<pid_t>(pid) == p->host->child_ &&
            p->host->window_name_.empty()) {
          p->host->window_name_ = p->sender;
          g_dbus_method_invocation_return_value(p->invocation, nullptr);
        } else {
          g_dbus_method_invocation_return_dbus_error(
              p->invocation, "org.freedesktop.DBus.Error.AccessDenied",
              "not the Settings window this kelvane started");
        }
        delete p;
      },
      pending);
}

void SettingsHost::invoke(const std::string& sender, GVariant* params,
                          GDBusMethodInvocation* invocation) {
  // The first test matters for a caller without a name, whose empty string would equal an empty
  // window_name_.
  if (window_name_.empty() || sender != window_name_) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.AccessDenied", "not the attached Settings window");
    return;
  }
  const gchar* label = nullptr;
  const gchar* command = nullptr;
  const gchar* args_text = nullptr;
  // The & formats borrow the strings from params, which the invocation owns, so they stay valid
  // until the reference is dropped at the end.
  g_variant_get(params, "(&s&s&s)", &label, &command, &args_text);
  auto parsed = parse_json(args_text);
  if (!parsed) {
    // A request that can't be read is answered as a rejection, FALSE with a text, in the same form
    // as a failed command; D-Bus errors are kept for callers that aren't attached.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(bs)", FALSE, "malformed request"));
    return;
  }
  // The call is answered once; one never answered (the application ended first) is let go
  // with the reply, and the window process's wait for it runs out.
  std::shared_ptr<GDBusMethodInvocation> call(
      G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)),
      [](GDBusMethodInvocation* pending) { g_object_unref(pending); });
  invoke_(label, command, *parsed, [call](Result<ordered_json> outcome) {
    if (!outcome) {
      // Returning a value consumes one reference, so an extra one is taken and the shared pointer
      // keeps its own to release later.
      g_dbus_method_invocation_return_value(G_DBUS_METHOD_INVOCATION(g_object_ref(call.get())),
                                            g_variant_new("(bs)", FALSE, outcome.error().c_str()));
      return;
    }
    // The replace handler substitutes invalid UTF-8 bytes; the default handler would throw, and a
    // D-Bus string must be valid UTF-8.
    std::string text = outcome->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    g_dbus_method_invocation_return_value(G_DBUS_METHOD_INVOCATION(g_object_ref(call.get())),
                                          g_variant_new("(bs)", TRUE, text.c_str()));
  });
  // Drops the reference handed to the method handler. From here the invocation lives as long as
  // some copy of the reply callback does.
  g_object_unref(invocation);
}

void SettingsHost::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* params,
                             GDBusMethodInvocation* invocation, gpointer self) {
  auto* host = static_cast<SettingsHost*>(self);
  std::string from = sender ? sender : "";
  if (g_strcmp0(method, "Attach") == 0)
    host->attach(from, invocation);
  else if (g_strcmp0(method, "Invoke") == 0)
    host->invoke(from, params, invocation);
  else
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
}

}  // namespace kelvane
