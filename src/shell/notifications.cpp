#include "shell/notifications.h"

#include <optional>
#include <utility>

namespace kelvane {
namespace {

constexpr int kCallTimeoutMs = 10'000;

}  // namespace

// Shared with the calls in flight, so that an answer arriving after the notifier is gone
// finds its state still there (and does nothing more).
struct Notifier::State {
  GDBusConnection* bus = nullptr;
  bool connecting = false;
  bool in_flight = false;
  bool alive = true;
  guint32 last_id = 0;
  std::optional<std::string> pending;
  GVariant* image = nullptr;  // "image-data" in place of the theme's icon

  ~State() {
    if (bus != nullptr) g_object_unref(bus);
    if (image != nullptr) g_variant_unref(image);
  }
};

namespace {

using StatePtr = std::shared_ptr<Notifier::State>;

void send(const StatePtr& state);

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StatePtr> held(static_cast<StatePtr*>(data));
  const StatePtr& state = *held;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &state->last_id);
    g_variant_unref(reply);
  } else {
    g_error_free(error);  // no server, or it refused: nothing to show
  }
  state->in_flight = false;
  if (state->alive && state->pending) send(state);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StatePtr> held(static_cast<StatePtr*>(data));
  const StatePtr& state = *held;
  state->connecting = false;
  GError* error = nullptr;
  state->bus = g_bus_get_finish(result, &error);
  if (state->bus == nullptr) {
    g_error_free(error);
    state->in_flight = false;
    state->pending.reset();  // no session bus: nothing can be shown
    return;
  }
  if (state->alive && state->pending) send(state);
}

void send(const StatePtr& state) {
  state->in_flight = true;
  if (state->bus == nullptr) {
    if (!state->connecting) {
      state->connecting = true;
      g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new StatePtr(state));
    }
    return;
  }
  // The text goes into the body, which servers wrap onto as many lines as it needs (a
  // summary is cut to one line, and a failure's reason with it). Servers read the body
  // as markup.
  gchar* body = g_markup_escape_text(state->pending->c_str(), -1);
  state->pending.reset();

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kNotifyAppIcon));
  if (state->image != nullptr) g_variant_builder_add(&hints, "{sv}", "image-data", state->image);
  GVariant* args = g_variant_new("(susssasa{sv}i)", kNotifyAppName, state->last_id,
                                 state->image != nullptr ? "" : kNotifyAppIcon, kNotifyAppName,
                                 body, nullptr, &hints, -1);
  g_free(body);
  g_dbus_connection_call(state->bus, "org.freedesktop.Notifications",
                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr, on_reply, new StatePtr(state));
}

}  // namespace

Notifier::Notifier(GDBusConnection* bus) : state_(std::make_shared<State>()) {
  if (bus != nullptr) state_->bus = G_DBUS_CONNECTION(g_object_ref(bus));
}

Notifier::~Notifier() {
  state_->alive = false;
}

void Notifier::show(std::string text) {
  // A text must be valid UTF-8 for D-Bus; texts here are built from UTF-8 pieces, but a
  // bad byte must not make the call fail.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = fixed;
    g_free(fixed);
  }
  state_->pending = std::move(text);
  if (!state_->in_flight) send(state_);
}

void Notifier::set_image(GVariant* image_data) {
  if (image_data == nullptr) return;
  if (state_->image != nullptr) g_variant_unref(state_->image);
  state_->image = g_variant_ref_sink(image_data);
}

}  // namespace kelvane
