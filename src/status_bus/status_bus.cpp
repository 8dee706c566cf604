/*
 * Serves one status string over D-Bus and reads it from another process. On the serving side json_
 * links the two entry points: set stores the new text before it emits the signal, and on_method
 * answers from the same field. On the reading side both functions go through session_bus and ask;
 * read_status makes a single call, while follow_status subscribes first, asks once and then runs a
 * main loop of its own to deliver changes. GLib errors become failed Results by way of error_text.
 */
#include "status_bus/status_bus.h"

#include <utility>

namespace kelvane {
namespace {

// The interface, method and signal names are written out again here: start looks the interface up
// by kStatusInterface, and on_method compares with "GetStatus", so a rename must touch all of
// them.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="com.tallowmere.kelvane.Status1">
    <method name="GetStatus"><arg type="s" name="json" direction="out"/></method>
    <signal name="Changed"><arg type="s" name="json"/></signal>
  </interface>
</node>)xml";

// Takes ownership of `err` and frees it, so a caller must not use the pointer afterwards. The
// message is copied first; `fallback` serves when there is no error or no message.
std::string error_text(GError* err, const char* fallback) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : fallback;
  if (err != nullptr) g_error_free(err);
  return text;
}

}  // namespace

Result<std::unique_ptr<StatusService>> StatusService::start(GDBusConnection* bus) {
  GError* err = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &err);
  if (node == nullptr) return Fail(error_text(err, "bad interface description"));
  // The connection is kept as a plain pointer without a reference of its own, so it must outlive
  // the service, whose destructor still uses it.
  std::unique_ptr<StatusService> service(new StatusService(bus));
  static const GDBusInterfaceVTable vtable = {&StatusService::on_method, nullptr, nullptr, {}};
  // The service's own address is the callback data. It lives on the heap, so handing the
  // unique_ptr to the caller does not move it, and the destructor unregisters before the address
  // goes stale.
  service->registration_ = g_dbus_connection_register_object(
      bus, kStatusPath, g_dbus_node_info_lookup_interface(node, kStatusInterface), &vtable,
      service.get(), nullptr, &err);
  g_dbus_node_info_unref(node);
  // Zero means the registration failed; the destructor then sees 0 and has nothing to unregister.
  if (service->registration_ == 0) return Fail(error_text(err, "cannot register the status"));
  return service;
}

StatusService::~StatusService() {
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
}

void StatusService::set(std::string json) {
  // json_ starts empty, so setting an empty text first sends no signal.
  if (json == json_) return;
  json_ = std::move(json);
  g_dbus_connection_emit_signal(bus_, nullptr, kStatusPath, kStatusInterface, "Changed",
                                g_variant_new("(s)", json_.c_str()), nullptr);
}

void StatusService::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                              gpointer self) {
  auto* service = static_cast<StatusService*>(self);
  // An empty json_ counts as "nothing set yet" and gets an error reply instead of an empty string.
  if (g_strcmp0(method, "GetStatus") != 0 || service->json_.empty()) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.tallowmere.kelvane.Error.NoStatus",
                                               "no status yet");
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", service->json_.c_str()));
}

namespace {

GDBusConnection* session_bus(std::string& why) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) why = error_text(err, "no session bus");
  return bus;
}

Result<std::string> ask(GDBusConnection* bus, int timeout_ms) {
  GError* err = nullptr;
  // The no-auto-start flag keeps a mere query from launching the application. A reply of a type
  // other than (s) comes back as an error, so the unpacking below can rely on the type.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kStatusBusName, kStatusPath, kStatusInterface, "GetStatus", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &err);
  if (reply == nullptr) return Fail(error_text(err, "no answer"));
  const gchar* text = nullptr;
  // "&s" borrows the text from `reply`, so it is copied before the unref.
  g_variant_get(reply, "(&s)", &text);
  std::string json = text != nullptr ? text : "";
  g_variant_unref(reply);
  return json;
}

}  // namespace

Result<std::string> read_status(std::chrono::milliseconds timeout) {
  std::string why;
  GDBusConnection* bus = session_bus(why);
  if (bus == nullptr) return Fail(why);
  auto json = ask(bus, static_cast<int>(timeout.count()));
  g_object_unref(bus);
  return json;
}

Result<void> follow_status(const std::function<void(const std::string&)>& each,
                           const std::stop_token& stop) {
  std::string why;
  GDBusConnection* bus = session_bus(why);
  if (bus == nullptr) return Fail(why);
  GMainContext* context = g_main_context_new();
  // Subscriptions deliver on the context that is thread-default when they are made, so this push
  // must come before both of them.
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  struct Watch {
    const std::function<void(const std::string&)>* each;
    GMainLoop* loop;
    bool gone = false;
  } watch{&each, loop};
  // Subscribed before the first ask: a change that arrives during that call waits in the context
  // and is delivered once the loop runs, instead of being lost.
  const guint changed = g_dbus_connection_signal_subscribe(
      bus, kStatusBusName, kStatusInterface, "Changed", kStatusPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        const gchar* text = nullptr;
        g_variant_get(parameters, "(&s)", &text);
        if (text != nullptr) (*static_cast<Watch*>(data)->each)(text);
      },
      &watch, nullptr);
  const guint owner = g_bus_watch_name_on_connection(
      bus, kStatusBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        w->gone = true;
        g_main_loop_quit(w->loop);
      },
      &watch, nullptr);
  Result<void> outcome = Ok();
  if (auto first = ask(bus, 5000)) {
    each(*first);
    // Destroyed at the end of this block, before the loop is released; its destructor waits for a
    // callback running on another thread, so that callback never holds a dead loop.
    std::stop_callback on_stop(stop, [loop] { g_main_loop_quit(loop); });
    if (!stop.stop_requested()) g_main_loop_run(loop);
    if (watch.gone) outcome = Fail("kelvane stopped running");
  } else {
    outcome = Fail(first.error());
  }
  // Both watches point at the local `watch`, so they are removed before it goes out of scope.
  g_bus_unwatch_name(owner);
  g_dbus_connection_signal_unsubscribe(bus, changed);
  // What the watches leave to be freed runs on this context: let it, before it goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(bus);
  return outcome;
}

}  // namespace kelvane
